// In-process thread message queues.  See pl_message_queue.h.
#include "platform/thread/pl_message_queue.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/pl_syscall.h"
#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_thread.h"

namespace {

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
        int r = PlSysEventfdWrite(q->wakeFd, 1);
        (void)r; // a counter already at its limit is readable anyway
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

void PlMessageQueuesReset()
{
    pthread_mutex_lock(&queueState.lock);
    for (ThreadQueue &q : queueState.queues)
        if (q.threadId != 0)
            ClearQueue(&q);
    pthread_mutex_unlock(&queueState.lock);
}

void PlMessageQueuesRelease()
{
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
