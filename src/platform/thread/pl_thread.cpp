// Threads, events, critical sections, waits and the platform clock.
//
// One process-wide lock (coreMu) guards every object, every thread's wait
// state and the clock.  A thread blocks only in BlockDropsLock(), which marks it
// blocked, drops the lock and polls its own wake descriptor (an eventfd)
// together with an optional descriptor of the caller's.  Whoever makes a
// blocked thread runnable again (an event being set, a time-out on the
// virtual clock, a termination request) clears its blocked mark under the
// lock before writing to its wake descriptor; this is what lets the virtual
// clock know, at every instant, whether any participant can still run.
#include "platform/thread/pl_thread.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/thread/pl_clock.h"

namespace {

constexpr int kMaxObjects = kPlHandleSlots;
constexpr int kMaxThreads = 128;
constexpr int kMaxOwnedSections = 8;
constexpr uint32_t kIndexBits = kPlHandleSlotBits;
constexpr DWORD kTerminateWaitMs = 5000;
constexpr uint64_t kNoDeadline = ~uint64_t{0};

struct CsImpl;

struct ThreadRec {
    bool inUse;
    bool moduleThread; // made by CreateThread
    bool participant;  // counted by the virtual clock
    int wakeFd;        // eventfd, made once per slot and kept
    DWORD threadId;
    pid_t tid;       // kernel thread id, for priorities
    int objectIndex; // the thread object (module threads), else -1
    std::atomic<int> terminate;
    DWORD terminateCode;
    std::atomic<unsigned> ioCancel; // bumped by CancelSynchronousIo
    // Wait state, under coreMu.
    bool blocked;
    uint64_t deadline; // kNoDeadline when untimed
    int waitFd;
    short waitFdEvents;
    int waitObject; // object index waited on, else -1
    ThreadRec *nextWaiter;
    // Critical sections held, released if the thread is made to leave.
    CsImpl *owned[kMaxOwnedSections];
    int ownedCount;
};

struct Object {
    uint32_t generation;
    PlObjectType type; // PL_OBJ_NONE = free
    bool handleOpen;
    ThreadRec *waiters;
    // Events.
    bool manualReset;
    bool signalled;
    // Threads.
    int threadRec; // -1 once the thread has left
    bool exited;
    DWORD exitCode;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    int priority;
    void *freeWhenEnded; // a block whose last user is this thread
    pthread_t pthread;   // joined when the handle closes after the thread ended
    // Other families.
    void *payload;
    void (*closeFn)(void *);
};

struct CsImpl {
    ThreadRec *owner;
    int recursion;
    ThreadRec *waiters;
    uint32_t magic;
};
static_assert(sizeof(CsImpl) <= sizeof(CRITICAL_SECTION), "critical section storage");
constexpr uint32_t kCsMagic = 0x43534543u;

struct Core {
    pthread_key_t key;
    Object objects[kMaxObjects];
    ThreadRec threads[kMaxThreads];
    uint32_t nextThreadId;
    // Clock.
    // Written under coreMu; PlNowMs reads the two atomics without it on the
    // real clock (the offset is stored before the flag is cleared).
    std::atomic<bool> virtualClock;
    uint64_t virtualNow;
    std::atomic<int64_t> realOffset; // keeps PlNowMs monotonic across a switch back to real time
    int participants;
    int running;      // participants not blocked
    uint64_t changes; // bumped whenever a thread blocks or unblocks
    bool schedStop;
    bool schedStarted;
    pthread_t schedThread;
};

Core core;
pthread_mutex_t coreMu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t schedCond = PTHREAD_COND_INITIALIZER;
pthread_once_t coreOnce = PTHREAD_ONCE_INIT;

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t NowLocked()
{
    if (core.virtualClock)
        return core.virtualNow;
    return static_cast<uint64_t>(static_cast<int64_t>(MonotonicMs()) + core.realOffset.load());
}

void Lock() { pthread_mutex_lock(&coreMu); }
void Unlock() { pthread_mutex_unlock(&coreMu); }

void ReleaseThreadRec(ThreadRec *rec);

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

bool AnyTimedWaiterLocked()
{
    for (const ThreadRec &rec : core.threads)
        if (rec.inUse && rec.blocked && rec.deadline != kNoDeadline)
            return true;
    return false;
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

void ReleaseOwnedSectionsLocked(ThreadRec *self);
void FinishThreadLocked(ThreadRec *rec, DWORD exitCode);

// Leaves the calling thread without returning to its routine.
[[noreturn]] void ExitNow(ThreadRec *self)
{
    Lock();
    ReleaseOwnedSectionsLocked(self);
    Unlock();
    pthread_exit(nullptr);
}

bool FdReady(int fd, short events)
{
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

bool SignalledLocked(Object *obj)
{
    if (obj->type == PL_OBJ_EVENT)
        return obj->signalled;
    return obj->exited;
}

void ConsumeLocked(Object *obj)
{
    if (obj->type == PL_OBJ_EVENT && !obj->manualReset)
        obj->signalled = false;
}

// ---- Virtual clock ------------------------------------------------------

void *Scheduler(void *)
{
    Lock();
    for (;;) {
        while (!core.schedStop && !(core.running <= 0 && AnyTimedWaiterLocked()))
            pthread_cond_wait(&schedCond, &coreMu);
        if (core.schedStop)
            break;
        uint64_t seen = core.changes;
        Unlock();
        // Data written by another process (a pty, a socket) may still be on
        // its way through the kernel; give it a moment before declaring
        // everyone idle and moving time on.
        usleep(200);
        Lock();
        if (core.changes != seen || core.running > 0)
            continue;
        // The look at the waiters' descriptors happens under the lock, with
        // each owner still blocked: a descriptor a waiter has left and closed
        // meanwhile would otherwise stay referenced by this poll, keeping its
        // device lock past the close (a reopen right after the close fails),
        // or be a reused number that belongs to something else.  A zero
        // time-out never blocks.
        pollfd fds[kMaxThreads];
        ThreadRec *owners[kMaxThreads];
        int count = 0;
        for (ThreadRec &rec : core.threads) {
            if (rec.inUse && rec.blocked && rec.waitFd >= 0) {
                fds[count] = {rec.waitFd, rec.waitFdEvents, 0};
                owners[count++] = &rec;
            }
        }
        int ready = count > 0 ? poll(fds, static_cast<nfds_t>(count), 0) : 0;
        if (ready > 0) {
            for (int i = 0; i < count; i++)
                if (fds[i].revents != 0)
                    WakeLocked(owners[i]);
            continue;
        }
        uint64_t next = kNoDeadline;
        for (const ThreadRec &rec : core.threads)
            if (rec.inUse && rec.blocked && rec.deadline < next)
                next = rec.deadline;
        if (next == kNoDeadline)
            continue;
        if (next > core.virtualNow)
            core.virtualNow = next;
        for (ThreadRec &rec : core.threads)
            if (rec.inUse && rec.blocked && rec.deadline <= core.virtualNow)
                WakeLocked(&rec);
    }
    Unlock();
    return nullptr;
}

// ---- Thread start and end ----------------------------------------------

void ApplyPriority(pid_t tid, int priority)
{
    // 3 is normal; each step away is five nice levels.  Raising needs
    // privileges the process may not have.
    int nice = (priority - THREAD_PRIORITY_NORMAL) * 5;
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

void FinishThreadLocked(ThreadRec *rec, DWORD exitCode)
{
    Object *obj = &core.objects[rec->objectIndex];
    obj->exited = true;
    obj->exitCode = exitCode;
    obj->threadRec = -1;
    free(obj->freeWhenEnded);
    obj->freeWhenEnded = nullptr;
    WakeWaitersLocked(obj->waiters);
    if (rec->participant) {
        core.participants--;
        core.running--;
        core.changes++;
        pthread_cond_broadcast(&schedCond);
    }
    ReleaseThreadRec(rec);
    if (!obj->handleOpen) {
        // Nobody is left to join it.
        pthread_detach(obj->pthread);
        FreeObjectLocked(obj);
    }
}

// A module thread that leaves through pthread_exit ends here.
void ModuleThreadExit(void *value)
{
    ThreadRec *rec = static_cast<ThreadRec *>(value);
    Lock();
    FinishThreadLocked(rec, rec->terminateCode);
    Unlock();
}

pthread_key_t moduleKey;
pthread_once_t moduleKeyOnce = PTHREAD_ONCE_INIT;
// Made before the first module thread starts: while it is not, no thread is
// one, and the check every platform call makes costs one load.
std::atomic<bool> moduleKeyMade{false};
void MakeModuleKey()
{
    pthread_key_create(&moduleKey, ModuleThreadExit);
    moduleKeyMade.store(true, std::memory_order_release);
}

void *ThreadMain(void *arg)
{
    ThreadRec *rec = static_cast<ThreadRec *>(arg);
    pthread_once(&coreOnce, MakeKey);
    pthread_setspecific(core.key, nullptr);
    pthread_setspecific(moduleKey, rec);
    Lock();
    rec->tid = static_cast<pid_t>(syscall(SYS_gettid));
    Object *obj = &core.objects[rec->objectIndex];
    LPTHREAD_START_ROUTINE routine = obj->routine;
    LPVOID parameter = obj->parameter;
    int priority = obj->priority;
    Unlock();
    if (priority != THREAD_PRIORITY_NORMAL)
        ApplyPriority(rec->tid, priority);
    DWORD code = 0;
    if (rec->terminate.load() == 0)
        code = routine(parameter);
    else
        code = rec->terminateCode;
    pthread_setspecific(moduleKey, nullptr);
    Lock();
    ReleaseOwnedSectionsLocked(rec);
    FinishThreadLocked(rec, code);
    Unlock();
    return nullptr;
}

ThreadRec *SelfModuleRec()
{
    if (!moduleKeyMade.load(std::memory_order_acquire))
        return nullptr;
    return static_cast<ThreadRec *>(pthread_getspecific(moduleKey));
}

ThreadRec *Self()
{
    ThreadRec *rec = SelfModuleRec();
    return rec != nullptr ? rec : CurrentRec();
}

// ---- Critical sections ----------------------------------------------------

void NoteOwnedLocked(ThreadRec *self, CsImpl *cs)
{
    if (self->ownedCount < kMaxOwnedSections)
        self->owned[self->ownedCount++] = cs;
}

void ForgetOwnedLocked(ThreadRec *self, CsImpl *cs)
{
    for (int i = 0; i < self->ownedCount; i++) {
        if (self->owned[i] == cs) {
            self->owned[i] = self->owned[--self->ownedCount];
            return;
        }
    }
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

void ReleaseOwnedSectionsLocked(ThreadRec *self)
{
    // A thread made to leave must not take a lock with it.
    for (int i = 0; i < self->ownedCount; i++) {
        CsImpl *cs = self->owned[i];
        cs->owner = nullptr;
        cs->recursion = 0;
        WakeWaitersLocked(cs->waiters);
    }
    self->ownedCount = 0;
}

} // namespace

// ---- Clock ------------------------------------------------------------------

uint64_t PlNowMs()
{
    // Every serial read asks the time: on the real clock that takes no lock.
    if (!core.virtualClock.load(std::memory_order_acquire))
        return static_cast<uint64_t>(static_cast<int64_t>(MonotonicMs()) +
                                     core.realOffset.load(std::memory_order_relaxed));
    Lock();
    uint64_t now = NowLocked();
    Unlock();
    return now;
}

DWORD GetTickCount() { return static_cast<DWORD>(PlNowMs()); }

uint32_t PlMsUntil(uint64_t deadline)
{
    uint64_t now = PlNowMs();
    if (now >= deadline)
        return 0;
    uint64_t left = deadline - now;
    return left >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(left);
}

void PlClockUseVirtual(bool on)
{
    Lock();
    if (on == core.virtualClock) {
        Unlock();
        return;
    }
    if (on) {
        core.virtualNow = NowLocked();
        core.virtualClock = true;
        if (!core.schedStarted) {
            core.schedStop = false;
            core.schedStarted = pthread_create(&core.schedThread, nullptr, Scheduler, nullptr) == 0;
        }
        Unlock();
        return;
    }
    uint64_t mono = MonotonicMs();
    if (core.virtualNow > mono + static_cast<uint64_t>(core.realOffset.load()))
        core.realOffset.store(static_cast<int64_t>(core.virtualNow - mono));
    core.virtualClock.store(false, std::memory_order_release);
    core.schedStop = true;
    bool started = core.schedStarted;
    core.schedStarted = false;
    pthread_cond_broadcast(&schedCond);
    // Waiters that slept on the virtual clock re-arm on the real one.
    for (ThreadRec &rec : core.threads)
        if (rec.inUse && rec.blocked)
            PostWake(&rec);
    Unlock();
    if (started)
        pthread_join(core.schedThread, nullptr);
}

bool PlClockIsVirtual()
{
    Lock();
    bool on = core.virtualClock;
    Unlock();
    return on;
}

void PlClockJoin()
{
    ThreadRec *self = Self();
    if (self == nullptr)
        return;
    Lock();
    if (!self->participant) {
        self->participant = true;
        core.participants++;
        core.running++;
        core.changes++;
    }
    Unlock();
}

void PlClockLeave()
{
    ThreadRec *self = Self();
    if (self == nullptr || self->moduleThread)
        return;
    Lock();
    if (self->participant) {
        self->participant = false;
        core.participants--;
        core.running--;
        core.changes++;
        pthread_cond_broadcast(&schedCond);
    }
    Unlock();
}

void PlClockAdvanceTo(uint64_t ms)
{
    Lock();
    if (core.virtualClock && ms > core.virtualNow) {
        core.virtualNow = ms;
        for (ThreadRec &rec : core.threads)
            if (rec.inUse && rec.blocked && rec.deadline <= ms)
                WakeLocked(&rec);
    }
    Unlock();
}

// ---- Waits --------------------------------------------------------------

void PlCheckTerminate()
{
    ThreadRec *self = SelfModuleRec();
    if (self != nullptr && self->terminate.load() != 0)
        ExitNow(self);
}

namespace {

// fdChecked: the caller has just found the descriptor not ready, so the
// first look at it is the blocking poll itself.
PlWaitResult WaitImpl(HANDLE object, int fd, short fdEvents, DWORD timeoutMs, bool io, unsigned cancelMark,
                      bool fdChecked)
{
    ThreadRec *self = Self();
    if (self == nullptr) {
        // Out of thread records: wait without the clock's bookkeeping.
        pollfd p = {fd, fdEvents, 0};
        int n = poll(&p, fd >= 0 ? 1 : 0, timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs));
        return n > 0 ? PL_WAIT_FD : PL_WAIT_TIMEOUT;
    }
    Lock();
    uint64_t deadline = timeoutMs == INFINITE ? kNoDeadline : NowLocked() + timeoutMs;
    short fdSeen = 0;         // what the last blocking poll saw on the descriptor
    bool fdKnown = fdChecked; // whether that (or the caller) is fresh
    for (;;) {
        if (self->terminate.load() != 0) {
            Unlock();
            ExitNow(self);
        }
        if (io && self->ioCancel.load() != cancelMark) {
            Unlock();
            return PL_WAIT_CANCELLED;
        }
        Object *obj = nullptr;
        if (object != nullptr) {
            obj = LookupLocked(object);
            if (obj == nullptr || (obj->type != PL_OBJ_EVENT && obj->type != PL_OBJ_THREAD)) {
                Unlock();
                return PL_WAIT_FAILED;
            }
            if (SignalledLocked(obj)) {
                ConsumeLocked(obj);
                Unlock();
                return PL_WAIT_OBJECT;
            }
        }
        if (fd >= 0 && (fdKnown ? fdSeen != 0 : FdReady(fd, fdEvents))) {
            Unlock();
            return PL_WAIT_FD;
        }
        if (deadline != kNoDeadline && NowLocked() >= deadline) {
            Unlock();
            return PL_WAIT_TIMEOUT;
        }
        fdSeen = BlockDropsLock(self, obj != nullptr ? &obj->waiters : nullptr, fd, fdEvents, deadline);
        // Ready by the poll: no second look.  Not ready: the wake that ended
        // the poll may have come for the descriptor (the virtual clock's
        // scheduler), so look again.
        fdKnown = fdSeen != 0;
    }
}

} // namespace

PlWaitResult PlWait(HANDLE object, int fd, short fdEvents, DWORD timeoutMs)
{
    return WaitImpl(object, fd, fdEvents, timeoutMs, false, 0, false);
}

unsigned PlIoCancelMark()
{
    ThreadRec *self = Self();
    return self != nullptr ? self->ioCancel.load() : 0;
}

PlWaitResult PlWaitIo(HANDLE object, int fd, short fdEvents, DWORD timeoutMs, unsigned cancelMark, bool fdJustEmpty)
{
    return WaitImpl(object, fd, fdEvents, timeoutMs, true, cancelMark, fdJustEmpty);
}

void PlWakeThread(DWORD threadId)
{
    Lock();
    for (ThreadRec &rec : core.threads)
        if (rec.inUse && rec.threadId == threadId)
            WakeLocked(&rec);
    Unlock();
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    if (object == nullptr)
        return WAIT_FAILED;
    switch (PlWait(object, -1, 0, milliseconds)) {
    case PL_WAIT_OBJECT:
        return WAIT_OBJECT_0;
    case PL_WAIT_TIMEOUT:
        return WAIT_TIMEOUT;
    default:
        return WAIT_FAILED;
    }
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        PlCheckTerminate();
        sched_yield();
        return;
    }
    PlWait(nullptr, -1, 0, milliseconds);
}

// ---- Threads --------------------------------------------------------------

// Calls that make or release a resource (threads, events, handles) are no
// leaving points for a terminated thread: other platform calls make them
// half-way through their own work, and leaving there would strand what they
// had already acquired.  The thread leaves at its next wait or query.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD,
                    DWORD *threadId)
{
    if (routine == nullptr)
        return nullptr;
    pthread_once(&moduleKeyOnce, MakeModuleKey);
    Lock();
    Object *obj = AllocObjectLocked(PL_OBJ_THREAD);
    ThreadRec *rec = obj != nullptr ? AllocThreadRecLocked() : nullptr;
    if (rec == nullptr) {
        if (obj != nullptr)
            FreeObjectLocked(obj);
        Unlock();
        return nullptr;
    }
    obj->routine = routine;
    obj->parameter = parameter;
    obj->priority = THREAD_PRIORITY_NORMAL;
    obj->threadRec = static_cast<int>(rec - core.threads);
    rec->moduleThread = true;
    rec->objectIndex = IndexOf(obj);
    // Counted as running from now, so the virtual clock cannot move before
    // the new thread has had its chance to run.
    rec->participant = true;
    core.participants++;
    core.running++;
    core.changes++;
    HANDLE handle = HandleOf(obj);
    DWORD id = rec->threadId;

    // Joinable: closing the handle of an ended thread waits until it has
    // left the module's code, not just its routine.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize >= 65536)
        pthread_attr_setstacksize(&attr, stackSize);
    int rc = pthread_create(&obj->pthread, &attr, ThreadMain, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        core.participants--;
        core.running--;
        ReleaseThreadRec(rec);
        FreeObjectLocked(obj);
        Unlock();
        return nullptr;
    }
    Unlock();
    if (threadId != nullptr)
        *threadId = id;
    return handle;
}

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    PlCheckTerminate();
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE)
        return FALSE;
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD) {
        Unlock();
        return FALSE;
    }
    obj->priority = priority;
    pid_t tid = obj->threadRec >= 0 ? core.threads[obj->threadRec].tid : 0;
    Unlock();
    if (tid != 0)
        ApplyPriority(tid, priority);
    return TRUE;
}

int GetThreadPriority(HANDLE thread)
{
    Lock();
    Object *obj = LookupLocked(thread);
    int priority = obj != nullptr && obj->type == PL_OBJ_THREAD ? obj->priority : 0x7FFFFFFF;
    Unlock();
    return priority;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD *exitCode)
{
    PlCheckTerminate();
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD || exitCode == nullptr) {
        Unlock();
        return FALSE;
    }
    *exitCode = obj->exited ? obj->exitCode : STILL_ACTIVE;
    Unlock();
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode)
{
    PlCheckTerminate();
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD) {
        Unlock();
        return FALSE;
    }
    if (obj->exited) {
        Unlock();
        return TRUE;
    }
    ThreadRec *target = &core.threads[obj->threadRec];
    if (target == SelfModuleRec()) {
        target->terminateCode = exitCode;
        target->terminate.store(1);
        Unlock();
        ExitNow(target);
    }
    target->terminateCode = exitCode;
    target->terminate.store(1);
    WakeLocked(target);
    Unlock();
    // The thread leaves at its next platform call; a host callback it is
    // running is let finish.
    return PlWait(thread, -1, 0, kTerminateWaitMs) == PL_WAIT_OBJECT ? TRUE : FALSE;
}

BOOL CancelSynchronousIo(HANDLE thread)
{
    PlCheckTerminate();
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD || obj->exited || obj->threadRec < 0) {
        Unlock();
        return FALSE;
    }
    ThreadRec *target = &core.threads[obj->threadRec];
    target->ioCancel.fetch_add(1);
    WakeLocked(target);
    Unlock();
    return TRUE;
}

BOOL PlFreeWhenThreadEnds(HANDLE thread, void *block)
{
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD || obj->exited || obj->freeWhenEnded != nullptr) {
        Unlock();
        return FALSE;
    }
    obj->freeWhenEnded = block;
    Unlock();
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    ThreadRec *self = Self();
    return self != nullptr ? self->threadId : 0;
}

// ---- Events -----------------------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR)
{
    Lock();
    Object *obj = AllocObjectLocked(PL_OBJ_EVENT);
    HANDLE handle = nullptr;
    if (obj != nullptr) {
        obj->manualReset = manualReset != FALSE;
        obj->signalled = initialState != FALSE;
        handle = HandleOf(obj);
    }
    Unlock();
    return handle;
}

BOOL EventModify(HANDLE event, DWORD function)
{
    PlCheckTerminate();
    Lock();
    Object *obj = LookupLocked(event);
    if (obj == nullptr || obj->type != PL_OBJ_EVENT) {
        Unlock();
        return FALSE;
    }
    switch (function) {
    case EVENT_SET:
        obj->signalled = true;
        WakeWaitersLocked(obj->waiters);
        break;
    case EVENT_RESET:
        obj->signalled = false;
        break;
    case EVENT_PULSE:
        // Releases a waiter of an auto-reset event: it stays set until one
        // of the woken threads consumes it.
        if (obj->waiters != nullptr && !obj->manualReset)
            obj->signalled = true;
        WakeWaitersLocked(obj->waiters);
        break;
    default:
        Unlock();
        return FALSE;
    }
    Unlock();
    return TRUE;
}

BOOL SetEvent(HANDLE event) { return EventModify(event, EVENT_SET); }
BOOL ResetEvent(HANDLE event) { return EventModify(event, EVENT_RESET); }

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

bool PlTerminationRequested(HANDLE thread)
{
    Lock();
    Object *obj = LookupLocked(thread);
    bool requested = obj != nullptr && obj->type == PL_OBJ_THREAD && !obj->exited && obj->threadRec >= 0 &&
                     core.threads[obj->threadRec].terminate.load() != 0;
    Unlock();
    return requested;
}

int PlRunningThreadCount()
{
    Lock();
    int count = 0;
    for (const ThreadRec &rec : core.threads)
        if (rec.inUse && rec.moduleThread)
            count++;
    Unlock();
    return count;
}

// ---- Critical sections ----------------------------------------------------------

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    CsImpl *cs = reinterpret_cast<CsImpl *>(section->opaque);
    cs->owner = nullptr;
    cs->recursion = 0;
    cs->waiters = nullptr;
    cs->magic = kCsMagic;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    CsImpl *cs = reinterpret_cast<CsImpl *>(section->opaque);
    Lock();
    cs->magic = 0;
    Unlock();
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    CsImpl *cs = reinterpret_cast<CsImpl *>(section->opaque);
    ThreadRec *self = Self();
    Lock();
    for (;;) {
        if (self != nullptr && self->terminate.load() != 0) {
            Unlock();
            ExitNow(self);
        }
        if (cs->owner == nullptr || (cs->owner == self && self != nullptr)) {
            if (cs->owner == nullptr && self != nullptr)
                NoteOwnedLocked(self, cs);
            cs->owner = self;
            cs->recursion++;
            Unlock();
            return;
        }
        if (self == nullptr) {
            // No thread record to block on: yield and try again.
            Unlock();
            sched_yield();
            Lock();
            continue;
        }
        BlockDropsLock(self, &cs->waiters, -1, 0, kNoDeadline);
    }
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    CsImpl *cs = reinterpret_cast<CsImpl *>(section->opaque);
    ThreadRec *self = Self();
    Lock();
    if (cs->owner == self && cs->recursion > 0 && --cs->recursion == 0) {
        cs->owner = nullptr;
        if (self != nullptr)
            ForgetOwnedLocked(self, cs);
        WakeWaitersLocked(cs->waiters);
    }
    Unlock();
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
