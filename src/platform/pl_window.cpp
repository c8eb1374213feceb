// Window messages over local datagram sockets, and in-process thread
// message queues.  The wire and the endpoint directory are in
// pl_window_wire.h, shared with the receiver library.
#include "pl_window.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <syslog.h>

#include "pl_clock.h"
#include "pl_thread.h"
#include "pl_wchar.h"
#include "pl_window_wire.h"

namespace {

// ---- Text -----------------------------------------------------------------

// UTF-16 to UTF-8 into out (capacity bytes, terminated).  A lone surrogate
// becomes U+FFFD.  False when the text did not fit (out holds what did).
bool Utf16ToUtf8(const char16_t *text, char *out, size_t capacity)
{
    size_t used = 0;
    bool fits = true;
    for (size_t i = 0; text[i] != 0; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        unsigned char bytes[4];
        size_t n;
        if (c < 0x80) {
            bytes[0] = static_cast<unsigned char>(c);
            n = 1;
        } else if (c < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 4;
        }
        if (used + n >= capacity) {
            fits = false;
            break;
        }
        memcpy(out + used, bytes, n);
        used += n;
    }
    if (capacity > 0)
        out[used < capacity ? used : capacity - 1] = '\0';
    return fits;
}

// A name as endpoints and the registry store it: UTF-8, bounded.
bool InterfaceName(const char16_t *text, char (&out)[PLW_NAME_MAX + 1])
{
    return Utf16ToUtf8(text, out, sizeof out) && plw_name_ok(out);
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

struct FindRequest {
    const char *cls;   // null: any
    const char *title; // null: any
    uint32_t token;
};

int MatchEndpoint(void *ctx, uint32_t token, const char *cls, const char *title)
{
    FindRequest *request = static_cast<FindRequest *>(ctx);
    if (request->cls != nullptr && strcmp(request->cls, cls) != 0)
        return 0;
    if (request->title != nullptr && strcmp(request->title, title) != 0)
        return 0;
    request->token = token;
    return 1;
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
    const char *dir;
    unsigned char record[PLW_RECORD_SIZE];
    int fd;
    int sent;
};

// Never waits: a receiver whose queue is full, or that has gone, loses the
// message, as a post to a dead window does.
bool SendTo(Post *post, uint32_t token)
{
    sockaddr_un addr;
    if (plw_socket_path(&addr, post->dir, token) != 0)
        return false;
    ssize_t n = sendto(post->fd, post->record, sizeof post->record, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (n == static_cast<ssize_t>(sizeof post->record))
        post->sent++;
    return n == static_cast<ssize_t>(sizeof post->record);
}

int SendToEach(void *ctx, uint32_t token, const char *, const char *)
{
    SendTo(static_cast<Post *>(ctx), token);
    return 0;
}

// ---- Thread message queues ------------------------------------------------

constexpr int kQueueCount = 32;
constexpr unsigned kQueueDepth = 64;

// A reader waits on its queue's eventfd through PlWait, so the wait counts
// for the virtual clock and a termination request wakes it, and the queues
// take no platform handles.  The eventfd is made once per slot and kept.
struct ThreadQueue {
    DWORD threadId; // 0 = free slot
    bool hasFd;     // wakeFd made (on the slot's first use)
    int wakeFd;     // eventfd
    unsigned head;
    unsigned count;
    MSG ring[kQueueDepth];
};

struct QueueState {
    pthread_mutex_t lock;
    pthread_once_t keyOnce;
    pthread_key_t readerKey; // set in threads that read their queue
    ThreadQueue queues[kQueueCount];
};
QueueState queueState = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_ONCE_INIT, 0, {}};

void ClearQueue(ThreadQueue *q)
{
    q->threadId = 0;
    q->head = 0;
    q->count = 0;
    if (q->hasFd) {
        uint64_t drain;
        while (read(q->wakeFd, &drain, sizeof drain) > 0) {
        }
    }
}

// Runs when a reader thread ends: its queue goes back to the pool.  Only
// memory and the process's own mutex are touched here.
void ReaderEnded(void *value)
{
    DWORD threadId = static_cast<DWORD>(reinterpret_cast<uintptr_t>(value));
    pthread_mutex_lock(&queueState.lock);
    for (ThreadQueue &q : queueState.queues)
        if (q.threadId == threadId)
            ClearQueue(&q);
    pthread_mutex_unlock(&queueState.lock);
}

void MakeReaderKey() { pthread_key_create(&queueState.readerKey, ReaderEnded); }

void NoteReader(DWORD threadId)
{
    pthread_once(&queueState.keyOnce, MakeReaderKey);
    if (pthread_getspecific(queueState.readerKey) == nullptr)
        pthread_setspecific(queueState.readerKey, reinterpret_cast<void *>(static_cast<uintptr_t>(threadId)));
}

// Caller holds the lock.  The queue of threadId, made if missing; null when
// every slot is taken.
ThreadQueue *QueueFor(DWORD threadId)
{
    ThreadQueue *free = nullptr;
    for (ThreadQueue &q : queueState.queues) {
        if (q.threadId == threadId)
            return &q;
        if (q.threadId == 0 && free == nullptr)
            free = &q;
    }
    if (free == nullptr)
        return nullptr;
    if (!free->hasFd) {
        free->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (free->wakeFd < 0)
            return nullptr;
        free->hasFd = true;
    }
    ClearQueue(free);
    free->threadId = threadId;
    return free;
}

bool Matches(UINT message, UINT filterMin, UINT filterMax)
{
    return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

// Caller holds the lock.  Takes (or copies) the first matching message.
bool TakeMessage(ThreadQueue *q, LPMSG out, UINT filterMin, UINT filterMax, bool remove)
{
    for (unsigned i = 0; i < q->count; i++) {
        MSG &m = q->ring[(q->head + i) % kQueueDepth];
        if (!Matches(m.message, filterMin, filterMax))
            continue;
        *out = m;
        if (remove) {
            for (unsigned j = i; j + 1 < q->count; j++)
                q->ring[(q->head + j) % kQueueDepth] = q->ring[(q->head + j + 1) % kQueueDepth];
            q->count--;
        }
        return true;
    }
    return false;
}

} // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName)
{
    PlCheckTerminate();
    char cls[PLW_NAME_MAX + 1];
    char title[PLW_NAME_MAX + 1];
    char dir[PLW_DIR_MAX];
    FindRequest request = {nullptr, nullptr, 0};
    if (className == nullptr && windowName == nullptr)
        return nullptr;
    if (className != nullptr) {
        if (!InterfaceName(className, cls))
            return nullptr;
        request.cls = cls;
    }
    if (windowName != nullptr) {
        if (!InterfaceName(windowName, title))
            return nullptr;
        request.title = title;
    }
    if (plw_resolve_dir(dir, sizeof dir) != 0)
        return nullptr;
    if (!plw_each_endpoint(dir, MatchEndpoint, &request))
        return nullptr;
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(request.token));
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    PlCheckTerminate();
    // A post to no window is a message for the calling thread.
    if (window == nullptr)
        return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    char dir[PLW_DIR_MAX];
    uint32_t token = 0;
    if (window != HWND_BROADCAST && !TokenOf(window, &token))
        return FALSE;
    if (plw_resolve_dir(dir, sizeof dir) != 0)
        return FALSE;
    Post post;
    post.dir = dir;
    post.fd = SenderSocket();
    post.sent = 0;
    if (post.fd < 0)
        return FALSE;
    plw_encode(post.record, message, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam));
    if (window == HWND_BROADCAST) {
        plw_each_endpoint(dir, SendToEach, &post);
        return TRUE;
    }
    return SendTo(&post, token) ? TRUE : FALSE;
}

UINT RegisterWindowMessageW(LPCWSTR name)
{
    PlCheckTerminate();
    char utf8[PLW_NAME_MAX + 1];
    char dir[PLW_DIR_MAX];
    if (name == nullptr || !InterfaceName(name, utf8) || plw_resolve_dir(dir, sizeof dir) != 0)
        return 0;
    return plw_register(dir, utf8);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    PlCheckTerminate();
    if (threadId == 0)
        return FALSE;
    BOOL posted = FALSE;
    pthread_mutex_lock(&queueState.lock);
    ThreadQueue *q = QueueFor(threadId);
    if (q != nullptr && q->count < kQueueDepth) {
        MSG &m = q->ring[(q->head + q->count) % kQueueDepth];
        m.hwnd = nullptr;
        m.message = message;
        m.wParam = wParam;
        m.lParam = lParam;
        m.time = static_cast<DWORD>(PlNowMs());
        q->count++;
        uint64_t one = 1;
        ssize_t n = write(q->wakeFd, &one, sizeof one);
        (void)n; // a counter already at its limit is readable anyway
        posted = TRUE;
    }
    pthread_mutex_unlock(&queueState.lock);
    return posted;
}

BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax)
{
    PlCheckTerminate();
    if (message == nullptr || window != nullptr)
        return -1;
    DWORD self = GetCurrentThreadId();
    NoteReader(self);
    for (;;) {
        pthread_mutex_lock(&queueState.lock);
        ThreadQueue *q = QueueFor(self);
        if (q == nullptr) {
            pthread_mutex_unlock(&queueState.lock);
            return -1;
        }
        bool got = TakeMessage(q, message, filterMin, filterMax, true);
        int fd = q->wakeFd;
        if (!got) {
            // Drained under the lock: a post after this makes it readable.
            uint64_t drain;
            while (read(fd, &drain, sizeof drain) > 0) {
            }
        }
        pthread_mutex_unlock(&queueState.lock);
        if (got)
            return message->message == WM_QUIT ? 0 : 1;
        if (PlWait(nullptr, fd, POLLIN, INFINITE) == PL_WAIT_FAILED)
            return -1;
    }
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    PlCheckTerminate();
    if (message == nullptr || window != nullptr)
        return FALSE;
    DWORD self = GetCurrentThreadId();
    NoteReader(self);
    pthread_mutex_lock(&queueState.lock);
    ThreadQueue *q = QueueFor(self);
    bool got = q != nullptr && TakeMessage(q, message, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0);
    pthread_mutex_unlock(&queueState.lock);
    return got ? TRUE : FALSE;
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT)
{
    PlCheckTerminate();
    char body[1024];
    char head[256];
    Utf16ToUtf8(text != nullptr ? text : u"", body, sizeof body);
    Utf16ToUtf8(caption != nullptr ? caption : u"", head, sizeof head);
    fprintf(stderr, "cusdll: %s%s%s\n", head, head[0] != '\0' ? ": " : "", body);
    syslog(LOG_USER | LOG_WARNING, "cusdll: %s%s%s", head, head[0] != '\0' ? ": " : "", body);
    return IDOK;
}

HWND GetForegroundWindow()
{
    PlCheckTerminate();
    return nullptr;
}

void PlMessageQueueRelease(DWORD threadId)
{
    if (threadId == 0)
        return;
    pthread_mutex_lock(&queueState.lock);
    for (ThreadQueue &q : queueState.queues)
        if (q.threadId == threadId)
            ClearQueue(&q);
    pthread_mutex_unlock(&queueState.lock);
}

void PlWindowReset()
{
    pthread_mutex_lock(&queueState.lock);
    for (ThreadQueue &q : queueState.queues)
        if (q.threadId != 0)
            ClearQueue(&q);
    pthread_mutex_unlock(&queueState.lock);
}

void PlWindowRelease()
{
    pthread_mutex_lock(&sendState.lock);
    if (sendState.fd >= 0)
        close(sendState.fd);
    sendState.fd = -1;
    pthread_mutex_unlock(&sendState.lock);
    DWORD self = GetCurrentThreadId();
    pthread_mutex_lock(&queueState.lock);
    for (ThreadQueue &q : queueState.queues) {
        if (q.threadId == self)
            ClearQueue(&q);
        if (q.threadId == 0 && q.hasFd) {
            close(q.wakeFd);
            q.hasFd = false;
        }
    }
    pthread_mutex_unlock(&queueState.lock);
}
