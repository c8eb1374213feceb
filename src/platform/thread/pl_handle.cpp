// The handle table, the thread records and the one way a thread blocks.
#include "platform/thread/pl_thread_internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace plcore {

Core core;
pthread_mutex_t coreMu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t schedCond = PTHREAD_COND_INITIALIZER;
pthread_once_t coreOnce = PTHREAD_ONCE_INIT;

namespace {

// Threads the module did not create (the host's, a test's) get a record on
// their first platform wait; it goes back to the pool when they exit.
void ForeignThreadExit(void *value)
{
    ThreadRec *rec = static_cast<ThreadRec *>(value);
    Lock();
    if (rec->participant) {
        rec->participant = false;
        core.participants--;
        if (!rec->blocked)
            core.running--;
        core.changes++;
        pthread_cond_broadcast(&schedCond);
    }
    ReleaseThreadRec(rec);
    Unlock();
}

// The calling foreign thread's record if it has one.
ThreadRec *CurrentRecIfAny()
{
    pthread_once(&coreOnce, MakeKey);
    return static_cast<ThreadRec *>(pthread_getspecific(core.key));
}

// The calling thread's record, made on first use for foreign threads.
ThreadRec *CurrentRec()
{
    pthread_once(&coreOnce, MakeKey);
    ThreadRec *rec = static_cast<ThreadRec *>(pthread_getspecific(core.key));
    if (rec != nullptr)
        return rec;
    Lock();
    rec = AllocThreadRecLocked();
    if (rec != nullptr)
        rec->tid = static_cast<pid_t>(syscall(SYS_gettid));
    Unlock();
    if (rec != nullptr)
        pthread_setspecific(core.key, rec);
    return rec;
}

void RemoveWaiter(ThreadRec **list, ThreadRec *rec)
{
    for (ThreadRec **p = list; *p != nullptr; p = &(*p)->nextWaiter) {
        if (*p == rec) {
            *p = rec->nextWaiter;
            break;
        }
    }
    rec->nextWaiter = nullptr;
}

} // namespace

void MakeKey() { pthread_key_create(&core.key, ForeignThreadExit); }

ThreadRec *AllocThreadRecLocked()
{
    for (ThreadRec &rec : core.threads) {
        if (rec.inUse)
            continue;
        if (rec.wakeFd <= 0) {
            rec.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (rec.wakeFd < 0) {
                rec.wakeFd = 0;
                return nullptr;
            }
        }
        int fd = rec.wakeFd;
        rec.inUse = true;
        rec.moduleThread = false;
        rec.participant = false;
        rec.wakeFd = fd;
        rec.threadId = ++core.nextThreadId + 1000;
        rec.tid = 0;
        rec.objectIndex = -1;
        rec.terminate.store(0);
        rec.terminateCode = 0;
        rec.ioCancel.store(0);
        rec.blocked = false;
        rec.deadline = kNoDeadline;
        rec.waitFd = -1;
        rec.waitObject = -1;
        rec.nextWaiter = nullptr;
        rec.ownedCount = 0;
        uint64_t drain;
        while (read(fd, &drain, sizeof drain) > 0) {
        }
        return &rec;
    }
    return nullptr;
}

void ReleaseThreadRec(ThreadRec *rec) { rec->inUse = false; }

pthread_key_t moduleKey;
// Made before the first module thread starts: while it is not, no thread is
// one, and the check every platform call makes costs one load.
std::atomic<bool> moduleKeyMade{false};

ThreadRec *SelfModuleRec()
{
    if (!moduleKeyMade.load(std::memory_order_acquire))
        return nullptr;
    return static_cast<ThreadRec *>(pthread_getspecific(moduleKey));
}

// The thread has finished its routine and is on its way out; it waits for
// nothing of ours, so the join is short.
void JoinEndedThread(pthread_t thread)
{
    if (pthread_equal(thread, pthread_self()))
        pthread_detach(thread);
    else
        pthread_join(thread, nullptr);
}

ThreadRec *Self()
{
    ThreadRec *rec = SelfModuleRec();
    return rec != nullptr ? rec : CurrentRec();
}

Object *LookupLocked(HANDLE handle)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    uintptr_t index = (value & ((1u << kIndexBits) - 1)) - 1;
    if (value == 0 || index >= static_cast<uintptr_t>(kMaxObjects))
        return nullptr;
    Object &obj = core.objects[index];
    if (obj.type == PL_OBJ_NONE || !obj.handleOpen || obj.generation != (value >> kIndexBits))
        return nullptr;
    return &obj;
}

int IndexOf(const Object *obj) { return static_cast<int>(obj - core.objects); }

HANDLE HandleOf(const Object *obj)
{
    return reinterpret_cast<HANDLE>((static_cast<uintptr_t>(obj->generation) << kIndexBits) |
                                    static_cast<uintptr_t>(IndexOf(obj) + 1));
}

Object *AllocObjectLocked(PlObjectType type)
{
    for (Object &obj : core.objects) {
        if (obj.type != PL_OBJ_NONE)
            continue;
        uint32_t generation = obj.generation;
        memset(static_cast<void *>(&obj), 0, sizeof obj);
        obj.generation = (generation + 1) & ((1u << (31 - kIndexBits)) - 1);
        if (obj.generation == 0)
            obj.generation = 1;
        obj.type = type;
        obj.handleOpen = true;
        obj.threadRec = -1;
        return &obj;
    }
    return nullptr;
}

void FreeObjectLocked(Object *obj) { obj->type = PL_OBJ_NONE; }

void PostWake(ThreadRec *rec)
{
    uint64_t one = 1;
    ssize_t n = write(rec->wakeFd, &one, sizeof one);
    (void)n;
}

// Makes a blocked thread runnable; counted as running from this instant.
void WakeLocked(ThreadRec *rec)
{
    if (!rec->blocked)
        return;
    rec->blocked = false;
    if (rec->participant)
        core.running++;
    core.changes++;
    PostWake(rec);
}

void WakeWaitersLocked(ThreadRec *list)
{
    for (ThreadRec *rec = list; rec != nullptr; rec = rec->nextWaiter)
        WakeLocked(rec);
}

// Blocks the calling thread (coreMu held on entry and on return) until it
// is woken, its descriptor is ready or its deadline passes on the real
// clock.  On the virtual clock only a wake or the descriptor ends it.
// Returns the descriptor's poll events (0 when it was not ready).  The wake
// counter is read only when it fired: a wake-up by the descriptor alone
// costs the one poll.
short BlockDropsLock(ThreadRec *self, ThreadRec **waitList, int fd, short fdEvents, uint64_t deadline)
{
    self->blocked = true;
    self->deadline = deadline;
    self->waitFd = fd;
    self->waitFdEvents = fdEvents;
    if (waitList != nullptr) {
        self->nextWaiter = *waitList;
        *waitList = self;
    }
    if (self->participant)
        core.running--;
    core.changes++;
    if (core.virtualClock)
        pthread_cond_broadcast(&schedCond);
    int timeout = -1;
    if (!core.virtualClock && deadline != kNoDeadline) {
        uint64_t now = NowLocked();
        uint64_t left = deadline > now ? deadline - now : 0;
        timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    Unlock();

    pollfd fds[2] = {{self->wakeFd, POLLIN, 0}, {fd, fdEvents, 0}};
    int n = poll(fds, fd >= 0 ? 2 : 1, timeout);
    if (n > 0 && fds[0].revents != 0) {
        uint64_t drain;
        while (read(self->wakeFd, &drain, sizeof drain) > 0) {
        }
    }

    Lock();
    if (waitList != nullptr)
        RemoveWaiter(waitList, self);
    self->waitFd = -1;
    self->deadline = kNoDeadline;
    if (self->blocked) {
        self->blocked = false;
        if (self->participant)
            core.running++;
        core.changes++;
    }
    return n > 0 && fd >= 0 ? fds[1].revents : 0;
}

} // namespace plcore

using namespace plcore;

// ---- Handles ------------------------------------------------------------------

BOOL CloseHandle(HANDLE handle)
{
    Lock();
    Object *obj = LookupLocked(handle);
    if (obj == nullptr) {
        Unlock();
        return FALSE;
    }
    obj->handleOpen = false;
    WakeWaitersLocked(obj->waiters);
    void *payload = obj->payload;
    void (*closeFn)(void *) = obj->closeFn;
    bool join = obj->type == PL_OBJ_THREAD && obj->exited;
    pthread_t thread = obj->pthread;
    if (obj->type != PL_OBJ_THREAD || obj->exited)
        FreeObjectLocked(obj);
    Unlock();
    if (join)
        JoinEndedThread(thread);
    if (closeFn != nullptr)
        closeFn(payload);
    return TRUE;
}

HANDLE PlHandleCreate(PlObjectType type, void *payload, void (*closeFn)(void *))
{
    if (type == PL_OBJ_NONE || type == PL_OBJ_EVENT || type == PL_OBJ_THREAD)
        return nullptr;
    Lock();
    Object *obj = AllocObjectLocked(type);
    HANDLE handle = nullptr;
    if (obj != nullptr) {
        obj->payload = payload;
        obj->closeFn = closeFn;
        handle = HandleOf(obj);
    }
    Unlock();
    return handle;
}

void *PlHandlePayload(HANDLE handle, PlObjectType type)
{
    Lock();
    Object *obj = LookupLocked(handle);
    void *payload = obj != nullptr && obj->type == type ? obj->payload : nullptr;
    Unlock();
    return payload;
}

void *PlHandlePayloadPinned(HANDLE handle, PlObjectType type, void (*pin)(void *payload))
{
    Lock();
    Object *obj = LookupLocked(handle);
    void *payload = obj != nullptr && obj->type == type ? obj->payload : nullptr;
    if (payload != nullptr)
        pin(payload);
    Unlock();
    return payload;
}

int PlOpenHandleCount()
{
    Lock();
    int count = 0;
    for (const Object &obj : core.objects)
        if (obj.type != PL_OBJ_NONE && obj.handleOpen)
            count++;
    Unlock();
    return count;
}

// ---- Release at module exit ------------------------------------------------

void PlThreadReleaseIdle()
{
    ThreadRec *caller = SelfModuleRec() == nullptr ? CurrentRecIfAny() : nullptr;
    Lock();
    // The calling host thread's own record, unless it takes part in the
    // virtual clock or holds a lock: it is made again at its next wait.
    if (caller != nullptr && !caller->participant && !caller->blocked && caller->ownedCount == 0) {
        pthread_setspecific(core.key, nullptr);
        ReleaseThreadRec(caller);
    }
    for (ThreadRec &rec : core.threads) {
        if (!rec.inUse && rec.wakeFd > 0) {
            close(rec.wakeFd);
            rec.wakeFd = -1;
        }
    }
    Unlock();
}
