// Shared by the thread family's files (handles and blocking, events,
// critical sections, waits, the clock, threads); not for other families.
//
// One process-wide lock (coreMu) guards every object, every thread's wait
// state and the clock.  A thread blocks only in BlockDropsLock(), which marks it
// blocked, drops the lock and polls its own wake descriptor (an eventfd)
// together with an optional descriptor of the caller's.  Whoever makes a
// blocked thread runnable again (an event being set, a time-out on the
// virtual clock, a termination request) clears its blocked mark under the
// lock before writing to its wake descriptor; this is what lets the virtual
// clock know, at every instant, whether any participant can still run.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/thread/pl_thread.h"

namespace plcore {

constexpr int kMaxObjects = kPlHandleSlots;
constexpr int kMaxThreads = 128;
constexpr int kMaxOwnedSections = 8;
constexpr uint32_t kIndexBits = kPlHandleSlotBits;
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

extern Core core;
extern pthread_mutex_t coreMu;
extern pthread_cond_t schedCond;
extern pthread_once_t coreOnce;

inline void Lock() { pthread_mutex_lock(&coreMu); }
inline void Unlock() { pthread_mutex_unlock(&coreMu); }

// ---- The clock (pl_clock.cpp) ----------------------------------------------
uint64_t MonotonicMs();
uint64_t NowLocked();

// ---- Thread records and blocking (pl_handle.cpp) -----------------------------
void MakeKey();
ThreadRec *AllocThreadRecLocked();
void ReleaseThreadRec(ThreadRec *rec);
// The calling thread's record, made on first use for foreign threads; null
// when the pool is exhausted.
ThreadRec *Self();
void PostWake(ThreadRec *rec);
void WakeLocked(ThreadRec *rec);
void WakeWaitersLocked(ThreadRec *list);
short BlockDropsLock(ThreadRec *self, ThreadRec **waitList, int fd, short fdEvents, uint64_t deadline);

// ---- The handle table (pl_handle.cpp) ------------------------------------------
Object *LookupLocked(HANDLE handle);
int IndexOf(const Object *obj);
HANDLE HandleOf(const Object *obj);
Object *AllocObjectLocked(PlObjectType type);
void FreeObjectLocked(Object *obj);

// The module's thread key (made by pl_thread.cpp before its first thread
// starts): each module thread's record.
extern pthread_key_t moduleKey;
extern std::atomic<bool> moduleKeyMade;
// The calling thread's record when it is a module thread, else null.
ThreadRec *SelfModuleRec();
void JoinEndedThread(pthread_t thread);

// ---- Critical sections (pl_critical_section.cpp) -------------------------------
void ReleaseOwnedSectionsLocked(ThreadRec *self);
// Leaves the calling thread, holding no section, without returning to its
// routine.
[[noreturn]] void ExitNow(ThreadRec *self);

} // namespace plcore
