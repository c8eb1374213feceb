/*
 * Stands in for the navigation host: MakeConfig fills a HostConfig with entries that do real work
 * on the heap and file system, record what they were asked, and fail or misbehave on request.
 * Entries and test-side functions meet in one process-wide State behind one mutex. An entry notes
 * its call and copies the hook it needs under the lock, then runs the hook or the file operation
 * after letting go, so a hook may call back into these functions. FakeHostReset comes first in a
 * test, then the setters and MakeConfig, then the module's run, then the getters, which hand out
 * copies.
 */
#include "support/fake_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>

#include "platform/platform.h"
#include "support/portable.h"

namespace fakehost {
namespace {

// A multiple of the strictest usual alignment, so the address handed out, base + 64, is aligned as
// well as malloc's own.
constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

// Bookkeeping for one live route allocation, found by the address the module holds. For a size of
// 10 the front guard is bytes 0 to 63, the module's part 64 to 73 and the rear guard 74 to 137.
struct RouteBlock {
    unsigned char *base; // guard + size + guard
    uint32_t size;
};

// Everything the entries and the test share; mu guards it all except playingFlag, which is handed
// out by address. A field added here needs a line in FakeHostReset as well, because the object
// lives on from test to test.
struct State {
    std::mutex mu;
    std::string tempDir;
    MemoryStats memory;
    MemoryStats routeMemory;
    // Countdown to one failing request: with 2 the next two succeed, the third fails, and the
    // value falls back to -1, which means no failure is due.
    int failMemoryAt = -1;
    int failRouteAt = -1;
    std::map<void *, RouteBlock> routeBlocks;
    std::vector<std::string> failOpenSuffixes;
    uint32_t maxReadChunk = 0;
    std::function<void()> readHook;
    int32_t failSeekTo = -1;
    FileStats files;
    std::function<uint32_t()> tickSource;
    uint32_t sampleGain = 65535;
    int sampleGainCalls = 0;
    // In order of arrival, from whichever thread called the sink.
    std::vector<Sentence> sentences;
    std::function<void(const char *, int32_t)> sinkHook;
    std::vector<std::string> logNames;
    int logNameCalls = 0;
    std::vector<DecodeCall> decodeCalls;
    std::vector<AdjustCall> adjustCalls;
    std::function<void(const char *, int32_t *, int32_t *)> decoder;
    std::function<void(int32_t, PointAdjustRecord *)> adjuster;
    int32_t playingFlag = 0;
};

State &S()
{
    static State *state = new State; // never destroyed: module threads may outlive a test
    return *state;
}

// ---- Entries -----------------------------------------------------------------

void *MemAlloc(uint32_t size)
{
    // The request is recorded before its outcome is known, so sizes also lists the failed ones and
    // can be longer than the count of successful allocations.
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.memory.sizes.push_back(size);
    if (s.failMemoryAt == 0) {
        s.failMemoryAt = -1;
        s.memory.failed++;
        return nullptr;
    }
    if (s.failMemoryAt > 0)
        s.failMemoryAt--;
    // malloc(0) may return null, which the module could not tell from a failure, so an empty
    // request gets one byte.
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        s.memory.failed++;
        return nullptr;
    }
    s.memory.allocations++;
    s.memory.live++;
    return p;
}

void MemFree(void *address)
{
    if (address == nullptr)
        return;
    State &s = S();
    {
        // Blocks are counted, not tracked: one allocated before FakeHostReset and freed after it
        // takes live to -1.
        std::lock_guard<std::mutex> lock(s.mu);
        s.memory.frees++;
        s.memory.live--;
    }
    free(address);
}

void *RouteAlloc(uint32_t size)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.routeMemory.sizes.push_back(size);
    if (s.failRouteAt == 0) {
        s.failRouteAt = -1;
        s.routeMemory.failed++;
        return nullptr;
    }
    if (s.failRouteAt > 0)
        s.failRouteAt--;
    // The result is one block with a guard on each side; only the middle belongs to the module,
    // and the map leads from its address back to the base that free needs.
    unsigned char *base = static_cast<unsigned char *>(malloc(size + 2 * kGuard));
    if (base == nullptr) {
        s.routeMemory.failed++;
        return nullptr;
    }
    memset(base, kGuardByte, kGuard);
    memset(base + kGuard, 0xCD, size); // not zero: the module must clear what it relies on
    memset(base + kGuard + size, kGuardByte, kGuard);
    void *user = base + kGuard;
    s.routeBlocks[user] = RouteBlock{base, size};
    s.routeMemory.allocations++;
    s.routeMemory.live++;
    return user;
}

void RouteFree(void *address)
{
    if (address == nullptr)
        return;
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // An address that is not in the map, such as one already freed or released by FakeHostReset,
    // is ignored and not counted, so frees equals the number of blocks really given back. The
    // guards are not looked at here: a test must call RouteGuardsIntact while the block is still
    // live.
    auto it = s.routeBlocks.find(address);
    if (it == s.routeBlocks.end())
        return;
    free(it->second.base);
    s.routeBlocks.erase(it);
    s.routeMemory.frees++;
    s.routeMemory.live--;
}

void RouteReserved() {}

// Logs the call, then lets the test's decoder produce the point. Without one, "AB" gives x = 1002
// and y = 2065, so a test can tell from the point which text was decoded.
int32_t RouteDecodeCoord(int32_t code, const char *text, int32_t *x, int32_t *y)
{
    State &s = S();
    std::function<void(const char *, int32_t *, int32_t *)> decoder;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.decodeCalls.push_back(DecodeCall{code, text != nullptr ? text : "", false});
        decoder = s.decoder;
    }
    if (decoder) {
        decoder(text, x, y);
    } else {
        *x = 1000 + static_cast<int32_t>(strlen(text));
        *y = 2000 + static_cast<unsigned char>(text[0]);
    }
    return 1;
}

// Shares the decoder and the log with RouteDecodeCoord; the true flag in the record is what
// separates the two entries.
int32_t RouteConvertPoint(const char *text, int32_t *x, int32_t *y)
{
    State &s = S();
    std::function<void(const char *, int32_t *, int32_t *)> decoder;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.decodeCalls.push_back(DecodeCall{0, text != nullptr ? text : "", true});
        decoder = s.decoder;
    }
    if (decoder) {
        decoder(text, x, y);
    } else {
        *x = 1000 + static_cast<int32_t>(strlen(text));
        *y = 2000 + static_cast<unsigned char>(text[0]);
    }
    return 1;
}

// The words are copied before the adjuster runs, so AdjustCalls shows the record as the module
// passed it and not as the adjuster left it. The record must hold at least the 12 words of
// AdjustCall.
int32_t RouteAdjustPoint(int32_t mode, PointAdjustRecord *record, const HostConfig *)
{
    State &s = S();
    std::function<void(int32_t, PointAdjustRecord *)> adjuster;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        AdjustCall call;
        call.mode = mode;
        memcpy(call.words, record->words, sizeof call.words);
        s.adjustCalls.push_back(call);
        adjuster = s.adjuster;
    }
    if (adjuster)
        adjuster(mode, record);
    return 1;
}

// The module may build paths with backslashes, which are ordinary name characters on Linux; they
// become slashes so that fopen finds the file.
std::string HostPath(const char *path)
{
    std::string p(path);
    for (char &c : p)
        if (c == '\\')
            c = '/';
    return p;
}

// The path is logged in its slash form even when the open fails. Injected and real failures both
// return 0 and count in failedOpens; a success returns the FILE pointer itself as the token.
CusDllFile FileOpen(const char *path, const char *mode)
{
    State &s = S();
    std::string p = HostPath(path);
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.files.openedPaths.push_back(p);
        for (const std::string &suffix : s.failOpenSuffixes) {
            // The length test comes first because the subtraction would wrap for a path shorter
            // than the suffix. An empty suffix matches every path.
            if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
                s.files.failedOpens++;
                return 0;
            }
        }
    }
    FILE *f = fopen(p.c_str(), mode);
    std::lock_guard<std::mutex> lock(s.mu);
    if (f == nullptr) {
        s.files.failedOpens++;
        return 0;
    }
    s.files.opens++;
    s.files.openNow++;
    return reinterpret_cast<CusDllFile>(f);
}

uint32_t FileRead(void *dst, uint32_t size, uint32_t count, CusDllFile file)
{
    State &s = S();
    uint32_t chunk;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.files.reads++;
        chunk = s.maxReadChunk;
        hook = s.readHook;
    }
    // Run without the lock: a slow hook would otherwise hold up every other entry and getter.
    if (hook)
        hook();
    FILE *f = reinterpret_cast<FILE *>(file);
    // The product is formed in 64 bits so that a large request cannot wrap and slip under the
    // limit, and size 0 is sent this way to keep it out of the division below. With a chunk of 10,
    // 5 elements of 4 bytes ask for 20, so only 10 / 4 = 2 are read.
    if (chunk == 0 || size == 0 || static_cast<uint64_t>(size) * count <= chunk)
        return static_cast<uint32_t>(fread(dst, size, count, f));
    // A short read: as many whole elements as fit the chunk (at least none).
    uint32_t elements = chunk / size;
    return static_cast<uint32_t>(fread(dst, size, elements, f));
}

uint32_t FileWrite(const void *src, uint32_t size, uint32_t count, CusDllFile file)
{
    return static_cast<uint32_t>(fwrite(src, size, count, reinterpret_cast<FILE *>(file)));
}

int32_t FileSeek(CusDllFile file, int32_t offset, int32_t origin)
{
    State &s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.files.seeks++;
        // Only absolute seeks can be made to fail; a relative seek that lands on the same position
        // goes through. The real file is not touched, so its position stays, and the attempt still
        // counts as a seek.
        if (origin == 0 && offset == s.failSeekTo)
            return -1;
    }
    return fseek(reinterpret_cast<FILE *>(file), offset, origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET);
}

int32_t FileTell(CusDllFile file)
{
    State &s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.files.tells++;
    }
    return static_cast<int32_t>(ftell(reinterpret_cast<FILE *>(file)));
}

int32_t FileClose(CusDllFile file)
{
    State &s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Counted before fclose and whatever it returns, since the token is unusable afterwards in
        // either case.
        s.files.closes++;
        s.files.openNow--;
    }
    return fclose(reinterpret_cast<FILE *>(file));
}

// UTF-8 <-> UTF-16 stand in for the system code page.
size_t DecodeUtf8(const unsigned char *s, size_t n, size_t i, uint32_t *cp)
{
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > n) {
        *cp = '?';
        return 1;
    }
    // Drops the length marker from the lead byte; each following byte adds six bits. E2 82 AC
    // starts as 2, becomes 0x82 and ends as 0x20AC.
    uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (int k = 1; k < len; k++) {
        if ((s[i + static_cast<size_t>(k)] & 0xC0) != 0x80) {
            *cp = '?';
            return 1;
        }
        v = (v << 6) | (s[i + static_cast<size_t>(k)] & 0x3Fu);
    }
    *cp = v;
    return static_cast<size_t>(len);
}

// The capacity counts UTF-16 units and includes the terminator: with 4, at most 3 units are
// copied. A null source gives an empty string; a null target or a capacity below 1 writes nothing.
cusdll_wchar *ToWide(const char *src, cusdll_wchar *dst, int32_t capacity)
{
    if (dst == nullptr || capacity <= 0)
        return dst;
    std::u16string w = U16(src != nullptr ? src : "");
    size_t n = w.size() < static_cast<size_t>(capacity - 1) ? w.size() : static_cast<size_t>(capacity - 1);
    memcpy(dst, w.data(), n * sizeof(char16_t));
    dst[n] = 0;
    return dst;
}

// The mirror of ToWide, with the capacity in bytes.
char *ToNarrow(const cusdll_wchar *src, char *dst, int32_t capacity)
{
    if (dst == nullptr || capacity <= 0)
        return dst;
    std::string n = src != nullptr ? U8(src) : std::string();
    size_t len = n.size() < static_cast<size_t>(capacity - 1) ? n.size() : static_cast<size_t>(capacity - 1);
    memcpy(dst, n.data(), len);
    dst[len] = 0;
    return dst;
}

// Copies the source out before calling it, so a source may itself use the locked functions. The
// default keeps the low 32 bits of the platform clock and so wraps as a 32-bit tick does.
uint32_t TickCount()
{
    State &s = S();
    std::function<uint32_t()> source;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        source = s.tickSource;
    }
    return source ? source() : static_cast<uint32_t>(PlNowMs());
}

uint32_t SampleGain()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.sampleGainCalls++;
    return s.sampleGain;
}

void SentenceSink(const char *text, int32_t length)
{
    State &s = S();
    Sentence sentence;
    // The length is kept as given, even when it is zero or negative and no text is copied.
    sentence.length = length;
    if (text != nullptr && length > 0) {
        // Copied by length and not up to a zero byte, so a zero inside the sentence stays visible
        // to the test.
        sentence.text.assign(text, static_cast<size_t>(length));
        // What follows the text in the module's buffer, up to its terminator.
        for (int i = 0; i < 4 && text[length + i] != '\0'; i++)
            sentence.after.push_back(text[length + i]);
    }
    std::function<void(const char *, int32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Stored before the hook runs, so a hook that calls Sentences or SentenceCount already
        // finds this one.
        s.sentences.push_back(sentence);
        hook = s.sinkHook;
    }
    if (hook)
        hook(text, length);
}

void LogName(char *name64)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // The call number picks the name: with two names, calls 0, 1 and 2 give the first, the second
    // and the second again.
    int n = s.logNameCalls++;
    std::string name;
    if (s.logNames.empty()) {
        char buf[32];
        snprintf(buf, sizeof buf, "gps_%04d.log", n + 1);
        name = buf;
    } else {
        name = s.logNames[static_cast<size_t>(n) < s.logNames.size() ? static_cast<size_t>(n) : s.logNames.size() - 1];
    }
    // The caller's buffer must hold 64 bytes; a longer name is cut to 63 and terminated.
    snprintf(name64, 64, "%s", name.c_str());
}

std::string MakeTempDir() { return TestMakeTempDir(); }

} // namespace

// Must run while the module is idle: route blocks it still held are freed here, and a file or
// memory block it gave back later would push the fresh counters below zero.
void FakeHostReset()
{
    State &s = S();
    std::string oldDir;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (auto &block : s.routeBlocks)
            free(block.second.base);
        s.routeBlocks.clear();
        s.memory = MemoryStats();
        s.routeMemory = MemoryStats();
        s.failMemoryAt = -1;
        s.failRouteAt = -1;
        s.failOpenSuffixes.clear();
        s.maxReadChunk = 0;
        s.readHook = nullptr;
        s.failSeekTo = -1;
        s.files = FileStats();
        s.tickSource = nullptr;
        s.sampleGain = 65535;
        s.sampleGainCalls = 0;
        s.sentences.clear();
        s.sinkHook = nullptr;
        s.logNames.clear();
        s.logNameCalls = 0;
        s.decodeCalls.clear();
        s.adjustCalls.clear();
        s.decoder = nullptr;
        s.adjuster = nullptr;
        s.playingFlag = 0;
        oldDir = s.tempDir;
    }
    // The directory work is done without the lock. The test for /tmp keeps the tree removal away
    // from the shared directory itself.
    if (!oldDir.empty() && oldDir != "/tmp")
        TestRemoveTree(oldDir);
    std::string dir = MakeTempDir();
    std::lock_guard<std::mutex> lock(s.mu);
    s.tempDir = dir;
}

HostConfig MakeConfig()
{
    HostConfig config;
    // Entries not assigned below, such as the speech ones, stay null until something else fills
    // them in.
    memset(&config, 0, sizeof config);
    snprintf(config.baseDir, sizeof config.baseDir, "%s", TempDir().c_str());
    config.hostPlayingFlag = HostPlayingFlag();
    config.fileOpen = FileOpen;
    config.fileRead = FileRead;
    config.fileWrite = FileWrite;
    config.fileSeek = FileSeek;
    config.fileTell = FileTell;
    config.fileClose = FileClose;
    config.memAlloc = MemAlloc;
    config.memFree = MemFree;
    config.toWide = ToWide;
    config.toNarrow = ToNarrow;
    config.tickCount = TickCount;
    config.sampleGain = SampleGain;
    config.gpsSentenceSink = SentenceSink;
    config.gpsLogName = LogName;
    config.routeDecodeCoord = RouteDecodeCoord;
    config.routeAdjustPoint = RouteAdjustPoint;
    config.routeReserved = RouteReserved;
    config.routeFree = RouteFree;
    config.routeAlloc = RouteAlloc;
    config.routeConvertPoint = RouteConvertPoint;
    return config;
}

// Bytes that are not valid UTF-8 come out as '?', one for each byte DecodeUtf8 skips.
std::u16string U16(const std::string &utf8)
{
    std::u16string out;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(utf8.data());
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t cp;
        i += DecodeUtf8(s, utf8.size(), i, &cp);
        if (cp >= 0x10000) {
            // Beyond 16 bits a pair is needed: 0x1F600 less 0x10000 is 0xF600, whose upper bits
            // give D83D and whose lower ten give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string U8(const char16_t *utf16)
{
    std::u16string w;
    for (size_t i = 0; utf16 != nullptr && utf16[i] != 0; i++)
        w.push_back(utf16[i]);
    return U8(w);
}

std::string U8(const std::u16string &utf16)
{
    std::string out;
    for (size_t i = 0; i < utf16.size(); i++) {
        uint32_t cp = utf16[i];
        // Joins a high surrogate with the low one after it, and the extra i++ steps over that
        // second unit. A surrogate without its partner is encoded alone in three bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00u);
            i++;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The size counts units with the terminator, so a field of 8 takes 7 units of text. What lies
// beyond the terminator keeps its old content.
void SetWide(char16_t *field, size_t units, const std::u16string &text)
{
    if (units == 0)
        return;
    size_t n = text.size() < units - 1 ? text.size() : units - 1;
    memcpy(field, text.data(), n * sizeof(char16_t));
    field[n] = 0;
}

MemoryStats Memory()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().memory;
}

MemoryStats RouteMemory()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().routeMemory;
}

void FailMemoryAt(int n)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().failMemoryAt = n;
}

void FailRouteMemoryAt(int n)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().failRouteAt = n;
}

// Looks only at blocks that are live now; with none it returns true.
bool RouteGuardsIntact()
{
    std::lock_guard<std::mutex> lock(S().mu);
    for (auto &entry : S().routeBlocks) {
        const RouteBlock &b = entry.second;
        for (size_t i = 0; i < kGuard; i++)
            if (b.base[i] != kGuardByte || b.base[kGuard + b.size + i] != kGuardByte)
                return false;
    }
    return true;
}

// Makes the directory on first use if FakeHostReset has not. It takes the lock, so code that holds
// the lock must not call it.
std::string TempDir()
{
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().tempDir.empty())
        S().tempDir = MakeTempDir();
    return S().tempDir;
}

std::string WriteFile(const std::string &path, const std::string &bytes)
{
    std::string full = !path.empty() && path[0] == '/' ? path : TempDir() + "/" + path;
    // Make the parent directories.
    for (size_t pos = full.find('/', 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
        std::string dir = full.substr(0, pos);
        TestMakeDir(dir);
    }
    FILE *f = fopen(full.c_str(), "wb");
    if (f != nullptr) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return full;
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string ReadWholeFile(const std::string &path)
{
    std::string full = !path.empty() && path[0] == '/' ? path : TempDir() + "/" + path;
    std::string out;
    FILE *f = fopen(full.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

void FailOpenOf(const std::string &pathSuffix)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().failOpenSuffixes.push_back(pathSuffix);
}

void SetMaxReadChunk(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().maxReadChunk = bytes;
}

// A read that has already copied the old hook still runs it after this returns, so whatever a hook
// refers to must outlive reads in progress. The same holds for the sink, tick, decoder and
// adjuster hooks.
void SetReadHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().readHook = std::move(hook);
}

void FailSeeksTo(int32_t position)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().failSeekTo = position;
}

FileStats Files()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().files;
}

void SetTickSource(std::function<uint32_t()> source)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().tickSource = std::move(source);
}

uint32_t Tick() { return TickCount(); }

void SetSampleGain(uint32_t gain)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().sampleGain = gain;
}

int SampleGainCalls()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().sampleGainCalls;
}

std::vector<Sentence> Sentences()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().sentences;
}

size_t SentenceCount()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().sentences.size();
}

size_t WaitSentences(size_t n, uint32_t timeoutMs)
{
    uint64_t deadline = PlNowMs() + timeoutMs;
    for (;;) {
        // Counted before the deadline is checked, so a timeout of 0 simply returns the present
        // count and a sentence that arrives during the last sleep is still included.
        size_t count = SentenceCount();
        if (count >= n)
            return count;
        uint64_t now = PlNowMs();
        if (now >= deadline)
            return count;
        // Short platform sleeps: on the virtual clock this thread counts as
        // blocked, so the module's threads' time can move on.
        Sleep(static_cast<DWORD>(deadline - now < 5 ? deadline - now : 5));
    }
}

void SetSinkHook(std::function<void(const char *, int32_t)> hook)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().sinkHook = std::move(hook);
}

void SetLogNames(const std::vector<std::string> &names)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().logNames = names;
}

int LogNameCalls()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().logNameCalls;
}

std::vector<DecodeCall> DecodeCalls()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().decodeCalls;
}

std::vector<AdjustCall> AdjustCalls()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().adjustCalls;
}

void SetDecoder(std::function<void(const char *, int32_t *, int32_t *)> decoder)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().decoder = std::move(decoder);
}

void SetAdjuster(std::function<void(int32_t, PointAdjustRecord *)> adjuster)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().adjuster = std::move(adjuster);
}

// The address stays valid for the whole process, as State is not destroyed; FakeHostReset sets the
// integer to 0 but does not move it.
int32_t *HostPlayingFlag() { return &S().playingFlag; }

} // namespace fakehost
