// Window messages over local datagram sockets.  The wire and the endpoint
// directory are in wire/window_wire.h, shared with the receiver library.
#include "platform/window/pl_window.h"

#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform/pl_syscall.h"
#include "platform/text/pl_wchar.h"
#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_thread.h"
#include "window_wire.h"

namespace {

// ---- Text -----------------------------------------------------------------

// A name as endpoints and the registry store it: UTF-8, bounded.
bool InterfaceName(const char16_t *text, char (&out)[PLW_NAME_MAX + 1])
{
    return PlUtf16ToUtf8(text, out, sizeof out, PlUtf8Form::kText) && plw_name_ok(out);
}

// ---- Endpoints --------------------------------------------------------------

// Endpoint tokens start at 0x10000, so no window handle collides with null
// or HWND_BROADCAST.
bool TokenOf(HWND window, uint32_t *token)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(window);
    if (value < 0x10000u || value > 0xFFFFFFFFu)
        return false;
    *token = static_cast<uint32_t>(value);
    return true;
}

// ---- The endpoint directory ------------------------------------------------

// The directory is opened once (without following a link at its last
// component) and checked on the descriptor, so what was checked is what is
// used: every later access goes through the descriptor (openat, and
// /proc/self/fd/N/... as the socket path).  The path is looked at again on
// each call only to notice that it now names another directory (a changed
// CUSDLL_WINDOW_DIR, or one removed and made again); that one is opened and
// checked the same way.
//
// Finding an endpoint does not scan the directory each time: the live
// endpoints seen by the last scan are kept with the directory's change
// stamp (modification and change times, size).  Every endpoint that opens or closes changes the directory, so
// while the stamp stays the same the list is still true, except that a
// receiver may die without closing: a hit is therefore checked on its own
// file (O(1)).  File times have a granularity, so a list is trusted only
// once the directory's modification time is older than kSettledSec; until
// then each lookup scans.
constexpr int kCachedEndpoints = 64;
constexpr time_t kSettledSec = 2;

struct CachedEndpoint {
    uint32_t token;
    char cls[PLW_NAME_MAX + 1];
    char title[PLW_NAME_MAX + 1];
};

struct DirState {
    pthread_mutex_t lock;
    int fd; // -1: not open
    char path[PLW_DIR_MAX];
    dev_t dev;
    ino_t ino;
    char refused[PLW_DIR_MAX]; // the last path reported as refused
    // The endpoint list.
    bool listValid;
    bool listComplete; // every live endpoint fitted
    struct timespec stampM, stampC;
    off_t stampSize;
    int count;
    CachedEndpoint list[kCachedEndpoints];
};
std::atomic<unsigned> scanCount{0};

DirState dirState = {PTHREAD_MUTEX_INITIALIZER, -1, {0}, 0, 0, {0}, false, false, {}, {}, 0, 0, {}};

void ReportRefusedLocked(const char *path, const char *reason)
{
    if (strcmp(dirState.refused, path) == 0)
        return;
    snprintf(dirState.refused, sizeof dirState.refused, "%s", path);
    // The shared fallback is refused only when every spare name is taken
    // by someone else; say how to get out of that.
    bool fallback = strncmp(path, "/tmp/cusdll-windows-", 20) == 0 && getenv("CUSDLL_WINDOW_DIR") == nullptr;
    fprintf(stderr, "cusdll: window directory %s refused: %s; no window messages are sent%s%s%s\n", path, reason,
            fallback ? " (set XDG_RUNTIME_DIR or CUSDLL_WINDOW_DIR to a directory of your own with mode 0700, or have "
                       "root remove "
                     : "",
            fallback ? path : "", fallback ? ")" : "");
}

void CloseDirLocked()
{
    if (dirState.fd >= 0)
        close(dirState.fd);
    dirState.fd = -1;
    dirState.path[0] = '\0';
    dirState.listValid = false;
}

// Why a directory cannot be used, or empty when it can.
void CheckDir(const struct stat &st, char (&reason)[96])
{
    reason[0] = '\0';
    if (!S_ISDIR(st.st_mode))
        snprintf(reason, sizeof reason, "not a directory");
    else if (st.st_uid != geteuid())
        snprintf(reason, sizeof reason, "owned by user %u, not by this user", static_cast<unsigned>(st.st_uid));
    else if ((st.st_mode & 077) != 0)
        snprintf(reason, sizeof reason, "open to others (mode %03o; 700 is needed)",
                 static_cast<unsigned>(st.st_mode & 0777));
}

// The directory's descriptor, opened and checked if needed, with its
// current status in *st; -1 when it is refused.  Caller holds dirState.lock.
int DirLocked(struct stat *st)
{
    char path[PLW_DIR_MAX];
    char reason[96];
    int shared;
    if (plw_dir_path(path, sizeof path, &shared) != 0) {
        ReportRefusedLocked("(too long)", "the path does not fit a socket address");
        return -1;
    }
    if (dirState.fd >= 0 && strcmp(path, dirState.path) == 0) {
        struct stat named;
        if (fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == dirState.dev &&
            named.st_ino == dirState.ino && fstat(dirState.fd, st) == 0) {
            // Still ours and still closed: a mode opened later counts too.
            CheckDir(*st, reason);
            if (reason[0] == '\0')
                return dirState.fd;
            CloseDirLocked();
            ReportRefusedLocked(path, reason);
            return -1;
        }
    }
    CloseDirLocked();
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        ReportRefusedLocked(path, strerror(errno));
        return -1;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ReportRefusedLocked(path, errno == ELOOP || errno == ENOTDIR ? "not a directory (or a symbolic link)"
                                                                     : strerror(errno));
        return -1;
    }
    if (fstat(fd, st) != 0)
        snprintf(reason, sizeof reason, "%s", strerror(errno));
    else
        CheckDir(*st, reason);
    if (reason[0] != '\0') {
        close(fd);
        ReportRefusedLocked(path, reason);
        return -1;
    }
    dirState.fd = fd;
    snprintf(dirState.path, sizeof dirState.path, "%s", path);
    dirState.dev = st->st_dev;
    dirState.ino = st->st_ino;
    dirState.refused[0] = '\0';
    dirState.listValid = false;
    return fd;
}

bool SameStamp(const struct stat &st)
{
    return st.st_mtim.tv_sec == dirState.stampM.tv_sec && st.st_mtim.tv_nsec == dirState.stampM.tv_nsec &&
           st.st_ctim.tv_sec == dirState.stampC.tv_sec && st.st_ctim.tv_nsec == dirState.stampC.tv_nsec &&
           st.st_size == dirState.stampSize;
}

int CollectEndpoint(void *, uint32_t token, const char *cls, const char *title)
{
    if (dirState.count >= kCachedEndpoints) {
        dirState.listComplete = false;
        return 1;
    }
    CachedEndpoint &e = dirState.list[dirState.count++];
    e.token = token;
    snprintf(e.cls, sizeof e.cls, "%s", cls);
    snprintf(e.title, sizeof e.title, "%s", title);
    return 0;
}

// The list of live endpoints, scanned again unless the directory is
// unchanged since a settled scan.  False when the directory is refused.
bool EndpointListLocked()
{
    struct stat st;
    int fd = DirLocked(&st);
    if (fd < 0)
        return false;
    if (dirState.listValid && SameStamp(st))
        return true;
    dirState.listValid = false;
    dirState.count = 0;
    dirState.listComplete = true;
    plw_each_endpoint_at(fd, CollectEndpoint, nullptr);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    dirState.stampM = st.st_mtim;
    dirState.stampC = st.st_ctim;
    dirState.stampSize = st.st_size;
    // A change within the timestamps' granularity of the stamp would not
    // show: such a list is used for this call only.
    dirState.listValid = st.st_mtim.tv_sec + kSettledSec < now.tv_sec;
    scanCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A listed endpoint is still held by its receiver, under the same names.
bool StillLiveLocked(const CachedEndpoint &e)
{
    char name[32];
    char cls[PLW_NAME_MAX + 1];
    char title[PLW_NAME_MAX + 1];
    snprintf(name, sizeof name, "%08x.win", static_cast<unsigned>(e.token));
    return plw_read_info(dirState.fd, name, cls, title) && strcmp(cls, e.cls) == 0 && strcmp(title, e.title) == 0;
}

// The token of the first live endpoint with that class (cls non-null) or
// title; 0 when there is none.
uint32_t FindEndpoint(const char *cls, const char *title)
{
    pthread_mutex_lock(&dirState.lock);
    uint32_t token = 0;
    for (int attempt = 0; attempt < 2 && token == 0; attempt++) {
        if (!EndpointListLocked())
            break;
        bool stale = false;
        for (int i = 0; i < dirState.count; i++) {
            const CachedEndpoint &e = dirState.list[i];
            if ((cls != nullptr && strcmp(cls, e.cls) != 0) || (title != nullptr && strcmp(title, e.title) != 0))
                continue;
            if (StillLiveLocked(e)) {
                token = e.token;
                break;
            }
            stale = true;
        }
        if (token != 0 || (!stale && dirState.listComplete))
            break;
        // A receiver died (or the list was cut short): look again.
        dirState.listValid = false;
        if (!dirState.listComplete && attempt == 0) {
            // More endpoints than the list holds: a plain scan finds it.
            struct Match {
                const char *cls, *title;
                uint32_t token;
            } match = {cls, title, 0};
            plw_each_endpoint_at(
                dirState.fd,
                [](void *ctx, uint32_t t, const char *c, const char *n) -> int {
                    Match *m = static_cast<Match *>(ctx);
                    if ((m->cls != nullptr && strcmp(m->cls, c) != 0) ||
                        (m->title != nullptr && strcmp(m->title, n) != 0))
                        return 0;
                    m->token = t;
                    return 1;
                },
                &match);
            token = match.token;
            break;
        }
    }
    pthread_mutex_unlock(&dirState.lock);
    return token;
}

struct SendState {
    pthread_mutex_t lock;
    int fd; // one unbound datagram socket for every post, made on first use
};
SendState sendState = {PTHREAD_MUTEX_INITIALIZER, -1};

int SenderSocket()
{
    pthread_mutex_lock(&sendState.lock);
    if (sendState.fd < 0)
        sendState.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int fd = sendState.fd;
    pthread_mutex_unlock(&sendState.lock);
    return fd;
}

struct Post {
    const char *suffix; // of the socket: ".sock" for messages, ".lease" for leases
    int dirfd;
    unsigned char record[PLW_RECORD_SIZE];
    int fd;
    int sent;
};

// Never waits: a receiver whose queue is full, or that has gone, loses the
// message, as a post to a dead window does.  The socket is reached through
// the directory's descriptor.  Caller holds dirState.lock.
bool SendTo(Post *post, uint32_t token)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%08x%s", post->dirfd,
                     static_cast<unsigned>(token), post->suffix);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof addr.sun_path)
        return false;
    ssize_t sent = PlSysSendto(post->fd, post->record, sizeof post->record, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (sent == static_cast<ssize_t>(sizeof post->record))
        post->sent++;
    return sent == static_cast<ssize_t>(sizeof post->record);
}

int SendToEach(void *ctx, uint32_t token, const char *, const char *)
{
    SendTo(static_cast<Post *>(ctx), token);
    return 0;
}

// ---- Registered messages ------------------------------------------------------

constexpr DWORD kRegistryLockMs = 5;

} // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName)
{
    PlCheckTerminate();
    char cls[PLW_NAME_MAX + 1];
    char title[PLW_NAME_MAX + 1];
    if (className == nullptr && windowName == nullptr)
        return nullptr;
    if (className != nullptr && !InterfaceName(className, cls))
        return nullptr;
    if (windowName != nullptr && !InterfaceName(windowName, title))
        return nullptr;
    uint32_t token = FindEndpoint(className != nullptr ? cls : nullptr, windowName != nullptr ? title : nullptr);
    return token != 0 ? reinterpret_cast<HWND>(static_cast<uintptr_t>(token)) : nullptr;
}

namespace {

// Sends one record to one endpoint, or to all of them with HWND_BROADCAST.
bool PostRecord(HWND window, const unsigned char (&record)[PLW_RECORD_SIZE], const char *suffix)
{
    uint32_t token = 0;
    if (window != HWND_BROADCAST && !TokenOf(window, &token))
        return false;
    Post post;
    post.suffix = suffix;
    post.fd = SenderSocket();
    post.sent = 0;
    if (post.fd < 0)
        return false;
    memcpy(post.record, record, sizeof post.record);
    pthread_mutex_lock(&dirState.lock);
    bool ok = false;
    if (window != HWND_BROADCAST) {
        struct stat st;
        post.dirfd = DirLocked(&st);
        ok = post.dirfd >= 0 && SendTo(&post, token);
    } else if (EndpointListLocked()) {
        post.dirfd = dirState.fd;
        if (dirState.listComplete) {
            for (int i = 0; i < dirState.count; i++)
                SendTo(&post, dirState.list[i].token);
        } else {
            plw_each_endpoint_at(dirState.fd, SendToEach, &post);
        }
        ok = true;
    }
    pthread_mutex_unlock(&dirState.lock);
    return ok;
}

} // namespace

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    PlCheckTerminate();
    // A post to no window is a message for the calling thread.
    if (window == nullptr)
        return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    unsigned char record[PLW_RECORD_SIZE];
    plw_encode(record, message, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam));
    return PostRecord(window, record, PLW_SOCKET_SUFFIX) ? TRUE : FALSE;
}

BOOL PlPostVoiceLease(HWND window, bool open, DWORD leaseMs, uint64_t voice, uint64_t renewal)
{
    PlCheckTerminate();
    if (window == nullptr)
        return FALSE;
    unsigned char record[PLW_RECORD_SIZE];
    plw_encode_lease(record, open ? 1u : 0u, open ? leaseMs : 0, voice, open ? renewal : 0);
    return PostRecord(window, record, PLW_LEASE_SUFFIX) ? TRUE : FALSE;
}

PlRegisterResult PlRegisterWindowMessages(const LPCWSTR *names, UINT *numbers, int count)
{
    PlCheckTerminate();
    char utf8[8][PLW_NAME_MAX + 1];
    if (count < 1 || count > 8)
        return PL_REGISTER_FAILED;
    for (int i = 0; i < count; i++)
        if (names[i] == nullptr || !InterfaceName(names[i], utf8[i]) || utf8[i][0] == '\0')
            return PL_REGISTER_FAILED;
    pthread_mutex_lock(&dirState.lock);
    struct stat st;
    int dirfd = DirLocked(&st);
    int fd = dirfd >= 0 ? openat(dirfd, "registry", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    pthread_mutex_unlock(&dirState.lock);
    if (fd < 0)
        return PL_REGISTER_FAILED;
    // Another process may hold the registry for as long as it likes; the
    // wait for it is bounded.
    uint64_t deadline = PlNowMs() + kRegistryLockMs;
    bool locked = false;
    bool held = false; // by someone else
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        held = errno == EWOULDBLOCK || errno == EINTR;
        if (!held || PlNowMs() >= deadline)
            break;
        Sleep(1);
    }
    PlRegisterResult result = PL_REGISTER_OK;
    if (locked) {
        for (int i = 0; i < count; i++)
            numbers[i] = plw_register_locked(fd, utf8[i]);
    } else if (held) {
        // Names already registered are final: they are read without the lock.
        for (int i = 0; i < count && result == PL_REGISTER_OK; i++) {
            numbers[i] = plw_registry_lookup_unlocked(fd, utf8[i]);
            if (numbers[i] == 0)
                result = PL_REGISTER_BUSY;
        }
    } else {
        result = PL_REGISTER_FAILED;
    }
    close(fd); // releases the lock
    return result;
}

UINT RegisterWindowMessageW(LPCWSTR name)
{
    UINT number = 0;
    return PlRegisterWindowMessages(&name, &number, 1) == PL_REGISTER_OK ? number : 0;
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT)
{
    PlCheckTerminate();
    char body[1024];
    char head[256];
    PlUtf16ToUtf8(text != nullptr ? text : u"", body, sizeof body, PlUtf8Form::kText);
    PlUtf16ToUtf8(caption != nullptr ? caption : u"", head, sizeof head, PlUtf8Form::kText);
    fprintf(stderr, "cusdll: %s%s%s\n", head, head[0] != '\0' ? ": " : "", body);
    syslog(LOG_USER | LOG_WARNING, "cusdll: %s%s%s", head, head[0] != '\0' ? ": " : "", body);
    return IDOK;
}

HWND GetForegroundWindow()
{
    PlCheckTerminate();
    return nullptr;
}

void PlWindowRelease()
{
    pthread_mutex_lock(&sendState.lock);
    if (sendState.fd >= 0)
        close(sendState.fd);
    sendState.fd = -1;
    pthread_mutex_unlock(&sendState.lock);
    pthread_mutex_lock(&dirState.lock);
    CloseDirLocked();
    dirState.refused[0] = '\0';
    pthread_mutex_unlock(&dirState.lock);
}

unsigned PlWindowScanCount() { return scanCount.load(); }
