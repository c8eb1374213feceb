// The reference host's services: what a real navigation host lends the
// module through HostConfig, built on the C library.
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "route_host.h"
#include "tts_voices.h"

#include "window_wire.h"

#ifndef CUSDLL_INSTALL_LIBDIR
// A string literal, since LoadModule joins it to its neighbours at compile time: the default gives
// "../lib/libcusdll.so.1" after the program's directory.
#define CUSDLL_INSTALL_LIBDIR "lib"
#endif
#ifndef CUSDLL_INSTALL_DATADIR
#define CUSDLL_INSTALL_DATADIR "share"
#endif
#ifndef CUSDLL_DATA_DIR
// HostDataDir's last resort. This default is relative, so it is looked up from the current
// directory.
#define CUSDLL_DATA_DIR "data"
#endif

// Filled by LoadModule; until then each pointer is null, as static storage starts at zero.
ModuleEntries module;

// The whole list of names, while LoadModule resolves only the 17 that ModuleEntries has a slot
// for.
const char *const kExportNames[32] = {
    "CusDLL_BeforSysInit",     "CusDLL_AfterSysInit",      "CusDLL_ExitNavi",
    "CusDLL_StartUpGPSThread", "CusDLL_ShutDownGPSThread", "CusDLL_RestGPSCom",
    "CusDLL_HMIReserve1",      "CusDLL_ProcMess",          "CusDLL_PlaySound",
    "CusDLL_IsPlaySound",      "CusDLL_GetPlayingStatus",  "CusDLL_GetVolume",
    "CusDLL_SetVolume",        "CusDLL_PlaySoundEx",       "CusDLL_QRT_InitTTS",
    "CusDLL_QRT_UnInitTTS",    "CusDLL_ivTTS_SetRole",     "CusDLL_RUD_GetRouteParams",
    "CusDLL_GetDLLVersion",    "CusDLL_GetSysRomVersion",  "CusDLL_Mode_Init",
    "CusDLL_Mode_Exit",        "CusDLL_SetSysTime",        "CusDLL_qxm_Timer",
    "CusDLL_QXM_Quit_New",     "CusDLL_SetMinimize",       "CusDLL_IfNeedExitInterfaceInMMode",
    "CusDLL_TouchCalibrate",   "CusDLL_HMIReserve2",       "CusDLL_HMIReserve3",
    "CusDLL_HMIReserve4",      "CusDLL_HMIReserve5",
};

namespace {

// Null until a dlopen succeeds; the functions below take that as "no library". Nothing here closes
// it again, so the resolved entries stay valid.
void *libraryHandle;

// The slot's own type gives the cast, so the entry is stored with the signature that ModuleEntries
// declares. A missing name still writes the slot, as null, which is what ModuleVersion tests for.
template <typename T> bool Resolve(T &slot, const char *name)
{
    void *address = dlsym(libraryHandle, name);
    slot = reinterpret_cast<T>(address);
    if (address == nullptr) {
        fprintf(stderr, "cusdll-host: the library has no entry %s\n", name);
        return false;
    }
    return true;
}

// The conversions the host makes, each with one converter kept open for
// the program's life: opening one per call reloads iconv's module every
// time, which made text conversion the bulk of a route message's cost.
enum ConversionKind { kGbkToUtf16, kUtf16ToGbk, kUtf8ToUtf16, kUtf16ToUtf8, kGbkToUtf8, kConversionKinds };

struct Converter {
    const char *from;
    const char *to;
    iconv_t cd;
    pthread_mutex_t lock; // the GPS reader converts port names on its own thread
};

// Convert indexes this table by ConversionKind, so the rows must keep the order of the enum. The
// value -1 is iconv_open's own failure value and here also means "not opened yet". Naming the byte
// order in UTF-16LE keeps iconv from putting a byte order mark in front of the output.
Converter converters[kConversionKinds] = {
    {"GBK", "UTF-16LE", reinterpret_cast<iconv_t>(-1), PTHREAD_MUTEX_INITIALIZER},
    {"UTF-16LE", "GBK", reinterpret_cast<iconv_t>(-1), PTHREAD_MUTEX_INITIALIZER},
    {"UTF-8", "UTF-16LE", reinterpret_cast<iconv_t>(-1), PTHREAD_MUTEX_INITIALIZER},
    {"UTF-16LE", "UTF-8", reinterpret_cast<iconv_t>(-1), PTHREAD_MUTEX_INITIALIZER},
    {"GBK", "UTF-8", reinterpret_cast<iconv_t>(-1), PTHREAD_MUTEX_INITIALIZER},
};

// Converts into a fixed buffer; the result is always terminated within the
// capacity (in bytes), cut if it does not fit.  What cannot be converted
// becomes '?'.
size_t Convert(ConversionKind kind, const char *src, size_t srcBytes, char *dst, size_t dstBytes,
               size_t terminatorBytes)
{
    // With no room even for the terminator nothing is written at all.
    if (dstBytes < terminatorBytes)
        return 0;
    // Terminated before anything can fail, so a converter that cannot be opened leaves an empty
    // string.
    memset(dst, 0, terminatorBytes);
    // Every encoding here is ASCII-compatible, and route messages, paths
    // and sentences are mostly ASCII: such text needs no converter.
    const size_t inUnit = kind == kUtf16ToGbk || kind == kUtf16ToUtf8 ? 2 : 1;
    // The terminator is one output unit, so its size also tells narrow output (1) from UTF-16 (2).
    const size_t outUnit = terminatorBytes;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(src);
    const size_t units = srcBytes / inUnit;
    bool ascii = true;
    // A GBK character of two bytes may have a second byte below 0x80, but its first never is, so
    // the scan stops there. For UTF-16 the high byte must be zero as well.
    for (size_t i = 0; i < units && ascii; ++i)
        ascii = bytes[i * inUnit] < 0x80 && (inUnit == 1 || bytes[i * inUnit + 1] == 0);
    if (ascii) {
        // Room for the terminator comes off first: a 16-byte UTF-16 buffer takes (16 - 2) / 2 = 7
        // characters, and longer text is cut there.
        size_t n = std::min(units, (dstBytes - terminatorBytes) / outUnit);
        for (size_t i = 0; i < n; ++i) {
            dst[i * outUnit] = static_cast<char>(bytes[i * inUnit]);
            if (outUnit == 2)
                dst[i * outUnit + 1] = 0;
        }
        memset(dst + n * outUnit, 0, terminatorBytes);
        return n * outUnit;
    }
    Converter &c = converters[kind];
    // An iconv descriptor carries conversion state, so one thread at a time may use it. The lock
    // also covers the first opening; if that fails, cd stays -1 and the next call tries again.
    pthread_mutex_lock(&c.lock);
    if (c.cd == reinterpret_cast<iconv_t>(-1))
        c.cd = iconv_open(c.to, c.from);
    if (c.cd == reinterpret_cast<iconv_t>(-1)) {
        pthread_mutex_unlock(&c.lock);
        return 0;
    }
    iconv(c.cd, nullptr, nullptr, nullptr, nullptr); // a fresh shift state per call
    char *in = const_cast<char *>(src);
    size_t inLeft = srcBytes;
    char *out = dst;
    // iconv never sees the terminator's bytes, so the final memset always has room, even when the
    // text fills the buffer.
    size_t outLeft = dstBytes - terminatorBytes;
    while (inLeft > 0) {
        // iconv moves in and out along as it converts, also when it stops early, so after an error
        // the loop goes on from the exact place of the failure.
        if (iconv(c.cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1))
            break;
        // Only an unconvertible character is skipped, one input unit at a time, and only if a
        // whole '?' still fits.
        if (errno == EILSEQ && inLeft >= inUnit && outLeft >= terminatorBytes) {
            // Replace what cannot be converted and go on.
            in += inUnit;
            inLeft -= inUnit;
            *out++ = '?';
            outLeft--;
            if (terminatorBytes == 2) {
                *out++ = 0;
                outLeft--;
            }
            continue;
        }
        // What remains is a full buffer or a sequence cut off at the end of the input. The text
        // converted so far is kept.
        break;
    }
    pthread_mutex_unlock(&c.lock);
    // The count is in bytes and leaves out the terminator.
    size_t written = static_cast<size_t>(out - dst);
    memset(out, 0, terminatorBytes);
    return written;
}

// Counts 16-bit units up to the zero, so a surrogate pair counts as two. wcslen would not do, as
// wchar_t has 32 bits on Linux. The pointer must not be null.
size_t Wide16Length(const char16_t *s)
{
    size_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

// The module builds its paths with '\\' as the separator (baseDir + "\\" +
// name); this host's files use '/'.
CusDllFile HostFileOpen(const char *path, const char *mode)
{
    if (path == nullptr || mode == nullptr)
        return 0;
    std::string p = path;
    for (char &c : p)
        if (c == '\\')
            c = '/';
    // A directory opens for reading but reads nothing: the mark of a path
    // that reached the module as UTF-16 (its first character, then a zero).
    struct stat info;
    if (stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        fprintf(stderr, "cusdll-host: fileOpen(\"%s\") refused: a directory, not a file%s\n", p.c_str(),
                p.size() == 1 ? " (was a UTF-16 path given where an 8-bit one is due?)" : "");
        return 0;
    }
    // The handle is the FILE pointer carried as an integer. A failed fopen gives null and so 0,
    // the same answer as the refusals above.
    return reinterpret_cast<CusDllFile>(fopen(p.c_str(), mode));
}
uint32_t HostFileRead(void *dst, uint32_t size, uint32_t count, CusDllFile file)
{
    // Counts whole items, not bytes: with size 2, count 100 and 51 bytes left in the file the
    // result is 25.
    return static_cast<uint32_t>(fread(dst, size, count, reinterpret_cast<FILE *>(file)));
}
uint32_t HostFileWrite(const void *src, uint32_t size, uint32_t count, CusDllFile file)
{
    return static_cast<uint32_t>(fwrite(src, size, count, reinterpret_cast<FILE *>(file)));
}
int32_t HostFileSeek(CusDllFile file, int32_t offset, int32_t origin)
{
    // Origin 1 is the current position and 2 the end; any other value counts from the start.
    return fseek(reinterpret_cast<FILE *>(file), offset, origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET);
}
int32_t HostFileTell(CusDllFile file) { return static_cast<int32_t>(ftell(reinterpret_cast<FILE *>(file))); }
int32_t HostFileClose(CusDllFile file) { return fclose(reinterpret_cast<FILE *>(file)); }
void *HostMemAlloc(uint32_t size) { return malloc(size); }
void HostMemFree(void *address) { free(address); }

// The capacity is in UTF-16 units with the terminator included: 64 gives Convert 128 bytes and so
// at most 63 units of text. A null source gives an empty string.
cusdll_wchar *HostToWide(const char *src, cusdll_wchar *dst, int32_t capacity)
{
    if (dst == nullptr || capacity <= 0)
        return dst;
    if (src == nullptr) {
        dst[0] = 0;
        return dst;
    }
    Convert(kGbkToUtf16, src, strlen(src), reinterpret_cast<char *>(dst), static_cast<size_t>(capacity) * 2, 2);
    return dst;
}

// Here the capacity is in bytes, and a Chinese character takes two of them in GBK. A capacity of 8
// leaves 7 for text, so three such characters fit and a fourth is dropped whole, not split.
char *HostToNarrow(const cusdll_wchar *src, char *dst, int32_t capacity)
{
    if (dst == nullptr || capacity <= 0)
        return dst;
    if (src == nullptr) {
        dst[0] = 0;
        return dst;
    }
    Convert(kUtf16ToGbk, reinterpret_cast<const char *>(src), Wide16Length(src) * 2, dst, static_cast<size_t>(capacity),
            1);
    return dst;
}

uint32_t HostTickCount()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Only the low 32 bits are kept, so the tick starts again from 0 after about 49.7 days.
    // Elapsed time taken as an unsigned 32-bit difference stays right across that point.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint32_t HostSampleGain() { return 65535; }

void HostGpsSink(const char *text, int32_t length)
{
    if (text == nullptr || length <= 0)
        return;
    // Written by length, so the text needs no terminator. The last byte is looked at only to add a
    // newline where it is lacking.
    fwrite(text, 1, static_cast<size_t>(length), stdout);
    if (text[length - 1] != '\n')
        fputc('\n', stdout);
    // stdout into a pipe or file is buffered in blocks; the flush lets a reader see each sentence
    // as it comes.
    fflush(stdout);
}

int logNameCounter;

// The first name is gps_0001.log. The padding keeps the names in order of creation when sorted as
// text, up to 9999, and LastGateCounts picks its log by that sorting.
void HostGpsLogName(char *name64) { snprintf(name64, 64, "gps_%04d.log", ++logNameCounter); }

} // namespace

int32_t hostPlayingFlag;

bool LoadModule(const std::string &path)
{
    // Without --lib: next to the program (the build tree), then the installed
    // layout's library directory, then the loader's own search.
    std::vector<std::string> candidates;
    // A path that was asked for is the only candidate: if it does not load, the call fails instead
    // of quietly taking another library.
    if (!path.empty()) {
        candidates.push_back(path);
    } else {
        std::string dir = ProgramDir();
        if (!dir.empty()) {
            candidates.push_back(dir + "libcusdll.so");
            candidates.push_back(dir + "../" CUSDLL_INSTALL_LIBDIR "/libcusdll.so.1");
        }
        // Without a slash in the name dlopen searches the loader's own places, such as
        // LD_LIBRARY_PATH and the system's library cache.
        candidates.push_back("libcusdll.so.1");
    }
    std::string errors;
    for (const std::string &file : candidates) {
        // RTLD_NOW makes a library with unresolved functions fail here, where the next candidate
        // can still be tried, not at some later call.
        libraryHandle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (libraryHandle != nullptr)
            break;
        // dlerror describes the latest failure only, so each candidate's text is collected before
        // the next attempt. The texts are printed only if no candidate loads.
        errors += std::string("  ") + dlerror() + "\n";
    }
    if (libraryHandle == nullptr) {
        fprintf(stderr, "cusdll-host: cannot load the library:\n%s", errors.c_str());
        return false;
    }
    bool ok = true;
    // &= evaluates every call, where && would stop at the first failure, so one run lists all the
    // missing entries.
    ok &= Resolve(module.BeforSysInit, "CusDLL_BeforSysInit");
    ok &= Resolve(module.AfterSysInit, "CusDLL_AfterSysInit");
    ok &= Resolve(module.ExitNavi, "CusDLL_ExitNavi");
    ok &= Resolve(module.StartUpGPSThread, "CusDLL_StartUpGPSThread");
    ok &= Resolve(module.ShutDownGPSThread, "CusDLL_ShutDownGPSThread");
    ok &= Resolve(module.RestGPSCom, "CusDLL_RestGPSCom");
    ok &= Resolve(module.HMIReserve1, "CusDLL_HMIReserve1");
    ok &= Resolve(module.ProcMess, "CusDLL_ProcMess");
    ok &= Resolve(module.PlaySound, "CusDLL_PlaySound");
    ok &= Resolve(module.IsPlaySound, "CusDLL_IsPlaySound");
    ok &= Resolve(module.GetPlayingStatus, "CusDLL_GetPlayingStatus");
    ok &= Resolve(module.GetVolume, "CusDLL_GetVolume");
    ok &= Resolve(module.SetVolume, "CusDLL_SetVolume");
    ok &= Resolve(module.PlaySoundEx, "CusDLL_PlaySoundEx");
    ok &= Resolve(module.RUD_GetRouteParams, "CusDLL_RUD_GetRouteParams");
    ok &= Resolve(module.GetDLLVersion, "CusDLL_GetDLLVersion");
    ok &= Resolve(module.GetSysRomVersion, "CusDLL_GetSysRomVersion");
    return ok;
}

// Tells whether a library was opened, not whether all its entries were found: LoadModule can
// return false with the handle set.
bool ModuleLoaded() { return libraryHandle != nullptr; }

namespace {
std::string requestedLibrary;
}
const std::string &RequestedLibraryPath() { return requestedLibrary; }
void SetRequestedLibraryPath(const std::string &path) { requestedLibrary = path; }

std::string ModuleVersion()
{
    if (libraryHandle == nullptr || module.GetDLLVersion == nullptr)
        return std::string();
    char buffer[64];
    // Zeroed so that an entry which writes nothing still leaves an empty, terminated text to
    // convert.
    memset(buffer, 0, sizeof buffer);
    module.GetDLLVersion(buffer);
    return GbkToUtf8(buffer);
}

void *ModuleHandle() { return libraryHandle; }

// Asks the library itself, not the table, so it also answers for names that have no slot in
// ModuleEntries, such as CusDLL_SetMinimize.
bool ModuleExports(const char *name) { return libraryHandle != nullptr && dlsym(libraryHandle, name) != nullptr; }

HostConfig MakeHostConfig(const std::string &baseDir)
{
    HostConfig config;
    // Every field not set below stays zero or null, and a command adds what it needs to the
    // returned copy.
    memset(&config, 0, sizeof config);
    // snprintf cuts a directory that is too long for the field and still terminates it.
    snprintf(config.baseDir, sizeof config.baseDir, "%s", baseDir.c_str());
    // The address of a global, so it stays valid however the config is copied and after it is
    // gone.
    config.hostPlayingFlag = &hostPlayingFlag;
    config.fileOpen = HostFileOpen;
    config.fileRead = HostFileRead;
    config.fileWrite = HostFileWrite;
    config.fileSeek = HostFileSeek;
    config.fileTell = HostFileTell;
    config.fileClose = HostFileClose;
    config.memAlloc = HostMemAlloc;
    config.memFree = HostMemFree;
    config.toWide = HostToWide;
    config.toNarrow = HostToNarrow;
    config.tickCount = HostTickCount;
    config.sampleGain = HostSampleGain;
    config.gpsSentenceSink = HostGpsSink;
    config.gpsLogName = HostGpsLogName;
    config.routeDecodeCoord = HostRouteDecodeCoord;
    config.routeConvertPoint = HostRouteConvertPoint;
    config.routeAdjustPoint = HostRouteAdjustPoint;
    config.routeAlloc = HostRouteAlloc;
    config.routeFree = HostRouteFree;
    config.routeReserved = HostRouteReserved;
    return config;
}

bool InstallHostTtsEngine(HostConfig &config, bool resident)
{
    // Engine memory and resource caches this host lends the module.
    config.ttsHeapSize = 256 * 1024;
    config.ttsCacheCount = 16;
    config.ttsCacheBlockSize = 1024;
    config.ttsCacheBlockExtra = 64;
    // Zero means that no resident room is lent. The other sizes are the same for both
    // arrangements.
    config.ttsResidentSize = resident ? 64 * 1024 : 0;
    InstallHostVoices(config);
    return HostVoicesAvailable();
}

std::u16string Utf8ToUtf16(const std::string &text)
{
    // No UTF-8 byte yields more than one UTF-16 unit (a four-byte character becomes two), so the
    // byte count plus a terminator is always enough.
    std::u16string out(text.size() + 1, u'\0');
    Convert(kUtf8ToUtf16, text.data(), text.size(), reinterpret_cast<char *>(&out[0]), out.size() * 2, 2);
    // Cuts the buffer to the text in it. The length comes from the first zero, so text with a zero
    // inside ends there.
    out.resize(Wide16Length(out.c_str()));
    return out;
}

std::string Utf16ToUtf8(const char16_t *text)
{
    if (text == nullptr)
        return std::string();
    size_t units = Wide16Length(text);
    // One unit needs at most three UTF-8 bytes, as a Chinese character does; a surrogate pair
    // needs four for its two units, still under six.
    std::string out(units * 3 + 1, '\0');
    Convert(kUtf16ToUtf8, reinterpret_cast<const char *>(text), units * 2, &out[0], out.size(), 1);
    out.resize(strlen(out.c_str()));
    return out;
}

std::string GbkToUtf8(const char *text)
{
    if (text == nullptr)
        return std::string();
    size_t bytes = strlen(text);
    // A two-byte GBK character becomes three bytes in UTF-8 as a rule, so three for each source
    // byte is ample: 4 bytes of text get a buffer of 13 and fill about 6.
    std::string out(bytes * 3 + 1, '\0');
    Convert(kGbkToUtf8, text, bytes, &out[0], out.size(), 1);
    out.resize(strlen(out.c_str()));
    return out;
}

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before the multiplication, so this does not wrap as HostTickCount
    // does. Both read the same clock: where this gives 4294967301, the tick is 5.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t MonotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

namespace {

// A handler may interrupt the program anywhere; volatile sig_atomic_t is the type that can be
// written there and read outside in one piece.
volatile sig_atomic_t interrupts = 0;

void OnInterrupt(int) { interrupts = interrupts + 1; }

struct WindowQuery {
    const char *name;
};

// The callback for plw_each_endpoint, with the WindowQuery passed through ctx. WindowExists takes
// a nonzero result as a match. Class and title are compared whole and with case.
int MatchesName(void *ctx, uint32_t, const char *cls, const char *title)
{
    const char *name = static_cast<WindowQuery *>(ctx)->name;
    return strcmp(cls, name) == 0 || strcmp(title, name) == 0 ? 1 : 0;
}

bool IsDirectory(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

void CatchInterrupts()
{
    // No SA_RESTART: a blocking wait returns with EINTR and sees the flag.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Installed over an ignored disposition too (a script's background job
    // starts with SIGINT ignored), and unblocked: the command must still
    // shut the module down and announce the voice end.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The mask belongs to the calling thread and is inherited by the threads it starts afterwards.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// A count, not a flag, so a command can tell a second signal from the first.
int InterruptCount() { return interrupts; }

bool WindowExists(const std::string &name)
{
    char dir[PLW_DIR_MAX + 1];
    if (plw_resolve_dir(dir, sizeof dir) != 0)
        return false;
    WindowQuery query = {name.c_str()};
    return plw_each_endpoint(dir, MatchesName, &query) != 0;
}

std::string ProgramDir()
{
    char self[PATH_MAX];
    // The link names the program's real file, so starting it through a symbolic link still gives
    // the directory where the binary lies. readlink adds no terminator, hence the byte held back.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string();
    self[n] = '\0';
    std::string dir(self);
    // Keeps the last slash: /usr/bin/cusdll-host gives /usr/bin/, and callers append file names
    // directly.
    return dir.substr(0, dir.rfind('/') + 1);
}

std::string HostDataDir()
{
    std::string dir = ProgramDir();
    std::string installed = dir + "../" CUSDLL_INSTALL_DATADIR "/cusdll";
    // Looks for the gps_demo directory inside, so a share/cusdll without the demo logs does not
    // count as installed data. An empty dir would turn the path into one relative to the current
    // directory, so it is ruled out first.
    if (!dir.empty() && IsDirectory(installed + "/gps_demo"))
        return installed;
    return CUSDLL_DATA_DIR;
}
