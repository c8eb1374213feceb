// Drives what the window-message code reads from other processes: endpoint
// info files, the registered-message file and received datagrams.  The
// bytes go into a private directory of this process (the endpoint
// directory for the receiver too) before each call.  Besides the file
// readers themselves, the module's own lookups run over the files: window
// lookups through its list of live endpoints (kept between inputs, so its
// stale and trusted states are reached; the directory is kept old enough to
// be trusted), and message registration while another holder has the
// registry locked.
//
// Input: byte 0 picks the reader (low two bits) and, for info files,
// whether a live receiver holds the file (bit 2); the rest is the file or
// the datagram.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cusdll_receiver.h"
#include "platform/platform.h"
#include "platform/thread/pl_clock.h"
#include "platform/window/pl_window.h"
#include "window_wire.h"

namespace {

const char kInfoName[] = "0badf00d.win";
constexpr uint32_t kInfoToken = 0x0badf00du;
const char kReceiverClass[] = "fuzz-class";
const char kReceiverTitle[] = "fuzz-title";

struct State {
    char dir[PLW_DIR_MAX];
    int dirfd;
    cusdll_receiver *receiver;
    int sender;
    sockaddr_un receiverAddr;
};
State state;

void RemoveDir()
{
    cusdll_receiver_close(state.receiver);
    DIR *d = opendir(state.dir);
    if (d != nullptr) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    rmdir(state.dir);
}

void Setup()
{
    if (state.dirfd > 0)
        return;
    PlClockUseVirtual(true); // the bounded wait for a held registry
    PlClockJoin();
    snprintf(state.dir, sizeof state.dir, "/tmp/fuzz-window-XXXXXX");
    if (mkdtemp(state.dir) == nullptr || chmod(state.dir, 0700) != 0 || plw_check_dir(state.dir, 0) != 0)
        abort();
    state.dirfd = open(state.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state.dirfd < 0 || setenv("CUSDLL_WINDOW_DIR", state.dir, 1) != 0)
        abort();
    state.receiver = cusdll_receiver_open(kReceiverClass, kReceiverTitle);
    state.sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (state.receiver == nullptr || state.sender < 0 ||
        plw_socket_path(&state.receiverAddr, state.dir, cusdll_receiver_handle(state.receiver)) != 0)
        abort();
    atexit(RemoveDir);
}

// Replaces the file name in the directory with bytes; returns it open.
int WriteFile(const char *name, const uint8_t *bytes, size_t len)
{
    int fd = openat(state.dirfd, name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (len > 0 && write(fd, bytes, len) != static_cast<ssize_t>(len)))
        abort();
    return fd;
}

// An output buffer of exactly the documented size, filled with a byte the
// readers never write, so a missing terminator shows.
char *NameBuffer()
{
    char *b = static_cast<char *>(malloc(PLW_NAME_MAX + 1));
    memset(b, 0x7f, PLW_NAME_MAX + 1);
    return b;
}

void CheckName(const char *name)
{
    const void *end = memchr(name, '\0', PLW_NAME_MAX + 1);
    if (end == nullptr || memchr(name, '\n', static_cast<const char *>(end) - name) != nullptr)
        abort();
}

// A name as the module's callers give it; false when it is not plain ASCII
// (the module's own conversion is not what is fuzzed here).
bool Wide(const std::string &name, std::u16string *out)
{
    out->clear();
    for (char c : name) {
        if (c < 0x20 || c > 0x7e)
            return false;
        out->push_back(static_cast<char16_t>(c));
    }
    return !name.empty();
}

HWND Handle(uint32_t token) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(token)); }

// Keeps the directory's time stamps old, so that the module may trust the
// list it made of them.
void AgeDirectory()
{
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
    futimens(state.dirfd, times);
}

// ---- Info files ---------------------------------------------------------

struct Seen {
    bool receiver;
    bool fuzzed;
    std::string cls, title;
};

int Visit(void *ctx, uint32_t token, const char *cls, const char *title)
{
    Seen *seen = static_cast<Seen *>(ctx);
    CheckName(cls);
    CheckName(title);
    if (token == cusdll_receiver_handle(state.receiver)) {
        if (seen->receiver || strcmp(cls, kReceiverClass) != 0 || strcmp(title, kReceiverTitle) != 0)
            abort();
        seen->receiver = true;
    } else if (token == kInfoToken && !seen->fuzzed) {
        seen->fuzzed = true;
        seen->cls = cls;
        seen->title = title;
    } else {
        abort();
    }
    return 0;
}

// What a well-formed info file says, found independently of the reader:
// the reader sees at most PLW_INFO_MAX - 1 bytes, as text.
bool ExpectedInfo(const uint8_t *bytes, size_t len, std::string *cls, std::string *title)
{
    std::string text(reinterpret_cast<const char *>(bytes), len < PLW_INFO_MAX - 1 ? len : PLW_INFO_MAX - 1);
    text = text.c_str();
    const std::string head = "cusdll-window 1\nclass=";
    if (text.compare(0, head.size(), head) != 0)
        return false;
    size_t c = head.size();
    size_t cEnd = text.find('\n', c);
    if (cEnd == std::string::npos || text.compare(cEnd + 1, 6, "title=") != 0)
        return false;
    size_t t = cEnd + 7;
    size_t tEnd = text.find('\n', t);
    if (tEnd == std::string::npos || cEnd - c > PLW_NAME_MAX || tEnd - t > PLW_NAME_MAX)
        return false;
    *cls = text.substr(c, cEnd - c);
    *title = text.substr(t, tEnd - t);
    return true;
}

void FuzzInfo(const uint8_t *bytes, size_t len, bool held)
{
    int fd = WriteFile(kInfoName, bytes, len);
    if (held && flock(fd, LOCK_EX) != 0)
        abort();
    char *cls = NameBuffer();
    char *title = NameBuffer();
    int ok = plw_read_info(state.dirfd, kInfoName, cls, title);
    std::string wantCls, wantTitle;
    bool want = held && ExpectedInfo(bytes, len, &wantCls, &wantTitle);
    if (ok != (want ? 1 : 0))
        abort();
    if (ok) {
        CheckName(cls);
        CheckName(title);
        if (wantCls != cls || wantTitle != title)
            abort();
    }
    // The directory scan finds the live receiver, and the fuzzed endpoint
    // exactly when its file reads.
    Seen seen{false, false, {}, {}};
    if (plw_each_endpoint(state.dir, Visit, &seen) != 0 || !seen.receiver || seen.fuzzed != want ||
        (want && (seen.cls != wantCls || seen.title != wantTitle)))
        abort();
    // The module's lookups: the live receiver by its names always, the
    // fuzzed endpoint by its names exactly when its file reads (unless it
    // shares a name with the receiver, which may then answer first).
    AgeDirectory();
    if (FindWindowW(u"fuzz-class", nullptr) != Handle(cusdll_receiver_handle(state.receiver)) ||
        FindWindowW(nullptr, u"fuzz-title") != Handle(cusdll_receiver_handle(state.receiver)))
        abort();
    std::u16string wide;
    if (want && wantCls != kReceiverClass && Wide(wantCls, &wide) &&
        FindWindowW(wide.c_str(), nullptr) != Handle(kInfoToken))
        abort();
    if (want && wantTitle != kReceiverTitle && Wide(wantTitle, &wide) &&
        FindWindowW(nullptr, wide.c_str()) != Handle(kInfoToken))
        abort();
    // Its receiver dies without closing: the directory does not change, and
    // the list the module trusts still names it, yet it is not found.
    if (want && wantCls != kReceiverClass && Wide(wantCls, &wide)) {
        if (flock(fd, LOCK_UN) != 0)
            abort();
        if (FindWindowW(wide.c_str(), nullptr) == Handle(kInfoToken))
            abort();
    }
    free(cls);
    free(title);
    close(fd);
}

// ---- The registry ---------------------------------------------------------

bool IsRegNumber(uint32_t n) { return n >= PLW_REG_FIRST && n <= 0xFFFFu; }

// The lines of the file that look like entries: "HHHH name", four
// upper-case hex digits.
struct Entry {
    uint32_t number;
    std::string name; // as a C string: up to a zero byte
    size_t rawLen;    // bytes after the space
};

int Entries(const uint8_t *bytes, size_t len, Entry *out, int max)
{
    int count = 0;
    size_t at = 0;
    while (at < len && count < max) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(bytes + at, '\n', len - at));
        size_t end = nl == nullptr ? len : static_cast<size_t>(nl - bytes);
        if (end - at >= 6 && bytes[at + 4] == ' ') {
            uint32_t n = 0;
            bool hex = true;
            for (int i = 0; i < 4; ++i) {
                const char *digit = strchr("0123456789ABCDEF", bytes[at + i]);
                hex = hex && bytes[at + i] != 0 && digit != nullptr;
                n = n * 16 + (digit != nullptr ? static_cast<uint32_t>(digit - "0123456789ABCDEF") : 0);
            }
            if (hex) {
                out[count].number = n;
                out[count].rawLen = end - at - 5;
                out[count].name.assign(reinterpret_cast<const char *>(bytes + at + 5), end - at - 5);
                out[count].name = out[count].name.c_str();
                count++;
            }
        }
        at = end + 1;
    }
    return count;
}

// Whether the file has a line "HHHH name" followed by a line break, a
// zero byte (the reader hands names on as C strings) or the file's end.
bool HasLine(const std::string &file, uint32_t number, const char *name)
{
    char head[8];
    snprintf(head, sizeof head, "%04X ", static_cast<unsigned>(number));
    std::string line = std::string(head) + name;
    size_t at = 0;
    for (;;) {
        size_t stop = at + line.size();
        if (file.compare(at, line.size(), line) == 0 &&
            (stop == file.size() || file[stop] == '\n' || file[stop] == '\0'))
            return true;
        size_t nl = file.find('\n', at);
        if (nl == std::string::npos)
            return false;
        at = nl + 1;
    }
}

std::string ReadRegistry()
{
    std::string s;
    char buf[4096];
    int fd = openat(state.dirfd, "registry", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

std::string FlipCase(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return r;
}

void FuzzRegistry(const uint8_t *bytes, size_t len)
{
    close(WriteFile("registry", bytes, len));
    Entry entries[4];
    int count = Entries(bytes, len, entries, 4);

    // Looking numbers up: a name comes from a line of the file with that
    // number; numbers outside the registered range have none.
    char *name = NameBuffer();
    std::string file = ReadRegistry();
    for (int i = 0; i < count; ++i) {
        uint32_t n = entries[i].number;
        int found = plw_registered_name(state.dir, n, name);
        if (found) {
            CheckName(name);
            if (!IsRegNumber(n) || !HasLine(file, n, name))
                abort();
        } else if (IsRegNumber(n) && entries[i].rawLen <= PLW_NAME_MAX) {
            abort(); // a short entry with a number in range is always found
        }
    }

    // Registering: names of the file's lines and one of our own.  A number
    // is in range or 0; the same name (in any ASCII case) keeps its number;
    // a name that was new is now on a line of its own.
    std::string names[5];
    uint32_t registered[5] = {0, 0, 0, 0, 0};
    int nameCount = 0;
    for (int i = 0; i < count; ++i)
        names[nameCount++] = entries[i].name;
    names[nameCount++] = "cusdll.fuzz.message";
    for (int i = 0; i < nameCount; ++i) {
        const char *candidate = names[i].c_str();
        std::string before = ReadRegistry();
        uint32_t n = plw_register(state.dir, candidate);
        bool valid = candidate[0] != '\0' && plw_name_ok(candidate);
        if (n != 0 && !IsRegNumber(n))
            abort();
        if (!valid) {
            if (n != 0 || ReadRegistry() != before)
                abort();
            continue;
        }
        if (n == 0)
            continue; // every number taken, or the file is unwritable
        registered[i] = n;
        std::string after = ReadRegistry();
        if (after.size() != before.size()) {
            // Appended, never rewritten, and findable by its number.
            if (after.compare(0, before.size(), before) != 0)
                abort();
            if (plw_registered_name(state.dir, n, name) != 1 || strcmp(name, candidate) != 0)
                abort();
        }
        if (plw_register(state.dir, candidate) != n || ReadRegistry() != after)
            abort();
        if (plw_register(state.dir, FlipCase(names[i]).c_str()) != n || ReadRegistry() != after)
            abort();
    }
    free(name);

    // Held by another: the module registers without the lock only names
    // the file already has, with the numbers the file gives them, and
    // otherwise reports the registry busy; the file stays as it is.
    std::string held = ReadRegistry();
    std::string lowered = FlipCase(held);
    bool absentInFile = held.find("cusdll.fuzz.absent") != std::string::npos ||
                        lowered.find("cusdll.fuzz.absent") != std::string::npos ||
                        FlipCase(lowered).find("cusdll.fuzz.absent") != std::string::npos;
    int holder = openat(state.dirfd, "registry", O_RDWR | O_CLOEXEC);
    if (holder < 0 || flock(holder, LOCK_EX) != 0)
        abort();
    // Each call waits out the bound for the lock (on the virtual clock):
    // one name the file has, then that name with one it does not.
    for (int i = 0; i < nameCount; ++i) {
        std::u16string wide;
        if (registered[i] == 0 || !Wide(names[i], &wide))
            continue;
        std::u16string absent = u"cusdll.fuzz.absent";
        LPCWSTR pair[2] = {wide.c_str(), absent.c_str()};
        UINT numbers[2] = {0, 0};
        if (PlRegisterWindowMessages(pair, numbers, 1) != PL_REGISTER_OK || numbers[0] != registered[i])
            abort(); // in the file: found without the lock
        if (!absentInFile && PlRegisterWindowMessages(pair, numbers, 2) != PL_REGISTER_BUSY)
            abort(); // a name not in the file cannot be added while it is held
        break;
    }
    if (ReadRegistry() != held)
        abort();
    close(holder);
}

// ---- Datagrams --------------------------------------------------------------

void FuzzDatagram(const uint8_t *bytes, size_t len)
{
    bool want = len == PLW_RECORD_SIZE && plw_get32(bytes) == PLW_MAGIC && plw_get16(bytes + 4) == PLW_VERSION &&
                plw_get16(bytes + 6) == PLW_RECORD_SIZE;
    uint32_t message = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
    // Exactly the bytes: an over-read shows.
    uint8_t *copy = static_cast<uint8_t *>(malloc(len == 0 ? 1 : len));
    memcpy(copy, bytes, len);
    int decoded = plw_decode(copy, len, &message, &wparam, &lparam);
    if ((decoded == 0) != want)
        abort();
    if (want) {
        // Encoding what was decoded gives the bytes back, but for the
        // reserved word, which the reader does not look at.
        unsigned char again[PLW_RECORD_SIZE];
        plw_encode(again, message, wparam, lparam);
        if (memcmp(again, bytes, 12) != 0 || memcmp(again + 16, bytes + 16, 16) != 0)
            abort();
    }
    free(copy);

    // The receiver takes it (as the same user) exactly when it decodes.
    if (sendto(state.sender, bytes, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&state.receiverAddr),
               sizeof state.receiverAddr) != static_cast<ssize_t>(len))
        return; // larger than the socket takes
    cusdll_message m;
    memset(&m, 0, sizeof m);
    int got = cusdll_receiver_recv(state.receiver, &m, 0);
    if (got != (want ? 1 : 0))
        abort();
    if (got == 1 && (m.message != message || m.wparam != wparam || m.lparam != lparam ||
                     m.sender_pid != static_cast<uint32_t>(getpid())))
        abort();
    if (cusdll_receiver_recv(state.receiver, &m, 0) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Setup();
    switch (data[0] & 3) {
    case 0:
        FuzzInfo(data + 1, size - 1, (data[0] & 4) == 0);
        break;
    case 1:
        FuzzRegistry(data + 1, size - 1);
        break;
    default:
        FuzzDatagram(data + 1, size - 1);
        break;
    }
    return 0;
}
