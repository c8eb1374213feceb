// The thread family's additions on Windows: EventModify, blocks freed when
// a thread ends, and threads that have their message queue before they run.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/win/pl_win.h"
#include "platform/win/pl_win_once.h"

namespace {

// Blocks handed over by PlFreeWhenThreadEnds: a duplicate of the thread's
// handle, so the slot can be looked at after the owner closed its own.
constexpr int kPendingBlocks = 8;
struct PendingBlock {
    HANDLE thread;
    void *block;
};

// The threads CreateThread made, by a duplicate of their handle, for
// PlRunningThreadCount and for ending one at a safe point; those made past
// the table's end are counted as never ending.
constexpr int kMadeThreads = 32;
struct MadeThread {
    HANDLE copy;  // null: a free slot
    HANDLE given; // the handle the creator was given, to find the thread by
    HANDLE wake;  // set to cut the thread's platform wait or sleep short;
                  // the thread knows itself by it (CE has no exported
                  // GetCurrentThreadId)
};

struct ThreadFamilyState {
    PlOnce once;
    CRITICAL_SECTION lock;
    PendingBlock pending[kPendingBlocks];
    MadeThread made[kMadeThreads];
    int madeUntracked;
};
ThreadFamilyState threadFamily;

void InitLock() { InitializeCriticalSection(&threadFamily.lock); }

void Lock()
{
    PlRunOnce(&threadFamily.once, InitLock);
    EnterCriticalSection(&threadFamily.lock);
}

// Frees the blocks whose thread has ended; under the lock.
void ReapLocked()
{
    for (PendingBlock &p : threadFamily.pending) {
        if (p.thread != nullptr && WaitForSingleObject(p.thread, 0) == WAIT_OBJECT_0) {
            CloseHandle(p.thread);
            free(p.block);
            p = PendingBlock{nullptr, nullptr};
        }
    }
}

bool AskedToEnd(HANDLE wake);

// Forgets the made threads that have ended; under the lock.  A slot still
// being filled in (copy null, wake set) is left alone, and so is one whose
// end is still being asked for: a new thread must not get the same wake
// event value and take the request as its own.
void ReapMadeLocked()
{
    for (MadeThread &slot : threadFamily.made) {
        if (slot.copy != nullptr && !AskedToEnd(slot.wake) && WaitForSingleObject(slot.copy, 0) == WAIT_OBJECT_0) {
            CloseHandle(slot.copy);
            if (slot.wake != nullptr)
                CloseHandle(slot.wake);
            slot = MadeThread{nullptr, nullptr, nullptr};
        }
    }
}

// The slot of a running thread by the handle its creator was given; under
// the lock.  The latest made wins should a closed handle's value come back.
MadeThread *FindMadeLocked(HANDLE thread)
{
    MadeThread *found = nullptr;
    for (MadeThread &slot : threadFamily.made)
        if (slot.copy != nullptr && slot.given == thread)
            found = &slot;
    return found;
}

// The calling thread's wake event (its slot's), in a slot of its own
// storage; null for a thread the module did not make.
PlOnce wakeOnce;
DWORD wakeIndex = TLS_OUT_OF_INDEXES;

void InitWake() { wakeIndex = TlsAlloc(); }

HANDLE OwnWake()
{
    PlRunOnce(&wakeOnce, InitWake);
    return wakeIndex == TLS_OUT_OF_INDEXES ? nullptr : static_cast<HANDLE>(TlsGetValue(wakeIndex));
}

// What a new thread needs before its routine runs, shared by the creator
// and the thread: whichever of them is done with it last frees it, so
// neither sets or waits on a closed event whatever the other does.
struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    void *clockToken; // the thread's place on the virtual clock, else null
    HANDLE queueMade; // set once the thread's queue exists; null if suspended
    HANDLE wake;      // its slot's wake event, or null
    LONG users;
};

void Release(ThreadStart *start)
{
    if (InterlockedDecrement(&start->users) == 0) {
        if (start->queueMade != nullptr)
            CloseHandle(start->queueMade);
        free(start);
    }
}

DWORD WINAPI ThreadTrampoline(LPVOID raw)
{
    auto *start = static_cast<ThreadStart *>(raw);
    LPTHREAD_START_ROUTINE routine = start->routine;
    LPVOID parameter = start->parameter;
    void *clockToken = start->clockToken;
    if (start->wake != nullptr) // the creator has the slot index set up
        TlsSetValue(wakeIndex, start->wake);
    MSG m;
    PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (start->queueMade != nullptr)
        SetEvent(start->queueMade);
    Release(start);
    PlClockThreadRuns(clockToken);
    DWORD code = routine(parameter);
    PlClockThreadEnds();
    return code;
}

// The longest a creator waits for its thread's queue: a thread the system
// has made runs at once, so only a system in trouble takes this long.
constexpr DWORD kQueueWaitMs = 5000;

} // namespace

#undef CreateThread

HANDLE PlCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                      LPVOID parameter, DWORD flags, LPDWORD threadId)
{
    auto *start = static_cast<ThreadStart *>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    bool suspended = (flags & CREATE_SUSPENDED) != 0;
    HANDLE queueMade = suspended ? nullptr : CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!suspended && queueMade == nullptr) {
        free(start);
        return nullptr;
    }
    // A slot is taken before the thread exists, so that the thread has its
    // wake event from its first wait on; without a slot it has none (and is
    // ended where it is when asked to end).
    OwnWake();
    HANDLE wake = wakeIndex != TLS_OUT_OF_INDEXES ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    MadeThread *slot = nullptr;
    Lock();
    ReapMadeLocked();
    for (MadeThread &m : threadFamily.made) {
        if (wake != nullptr && m.copy == nullptr && m.wake == nullptr) {
            m.wake = wake;
            slot = &m;
            break;
        }
    }
    LeaveCriticalSection(&threadFamily.lock);
    if (slot == nullptr && wake != nullptr) {
        CloseHandle(wake);
        wake = nullptr;
    }
    void *clockToken = PlClockThreadMade();
    *start = ThreadStart{routine, parameter, clockToken, queueMade, nullptr, 2};
    // Made suspended and let go once its slot is filled in: the thread
    // knows from its first instruction whether it has a wake event, and on
    // the virtual clock it is known by its handle before it runs (whoever
    // waits for its end is woken when it ends).
    HANDLE thread = CreateThread(attributes, stackSize, ThreadTrampoline, start, flags | CREATE_SUSPENDED, threadId);
    PlClockThreadStarted(clockToken, thread);
    HANDLE copy = nullptr;
    if (thread != nullptr)
        PlDuplicateForWait(thread, &copy);
    Lock();
    if (slot != nullptr && copy != nullptr) {
        *slot = MadeThread{copy, thread, wake};
        start->wake = wake;
    } else {
        if (slot != nullptr) {
            *slot = MadeThread{nullptr, nullptr, nullptr};
            CloseHandle(wake);
        }
        if (thread != nullptr) {
            threadFamily.madeUntracked++;
            if (copy != nullptr)
                CloseHandle(copy);
        }
    }
    LeaveCriticalSection(&threadFamily.lock);
    if (thread == nullptr) {
        start->users = 1;
        Release(start);
        return nullptr;
    }
    if (!suspended)
        ResumeThread(thread);
    if (queueMade != nullptr) {
        HANDLE both[2] = {queueMade, thread};
        WaitForMultipleObjects(2, both, FALSE, kQueueWaitMs);
    }
    Release(start);
    return thread;
}

BOOL PlFreeWhenThreadEnds(HANDLE thread, void *block)
{
    if (thread == nullptr || block == nullptr || WaitForSingleObject(thread, 0) != WAIT_TIMEOUT)
        return FALSE;
    HANDLE copy = nullptr;
    if (!PlDuplicateForWait(thread, &copy))
        return FALSE;
    Lock();
    ReapLocked();
    for (PendingBlock &p : threadFamily.pending) {
        if (p.thread == nullptr) {
            p = PendingBlock{copy, block};
            LeaveCriticalSection(&threadFamily.lock);
            return TRUE;
        }
    }
    LeaveCriticalSection(&threadFamily.lock);
    CloseHandle(copy);
    return FALSE;
}

void PlThreadReleaseIdle()
{
    Lock();
    ReapLocked();
    LeaveCriticalSection(&threadFamily.lock);
}

int PlRunningThreadCount()
{
    Lock();
    ReapMadeLocked();
    int running = threadFamily.madeUntracked;
    for (const MadeThread &slot : threadFamily.made)
        if (slot.copy != nullptr)
            running++;
    LeaveCriticalSection(&threadFamily.lock);
    return running;
}

int PlOpenHandleCount()
{
    // Not counting the copies kept of threads that have ended.
    Lock();
    ReapMadeLocked();
    LeaveCriticalSection(&threadFamily.lock);
    return PlProbeHandleCount();
}

// ---- Ending a thread at a safe point --------------------------------------------

#undef TerminateThread
#undef WaitForSingleObject
#undef GetTickCount
#undef Sleep

namespace {

// The threads asked to end, by their wake event; pending counts them, so
// that a thread nobody asks looks at one word per platform call.
constexpr int kTerminateSlots = 8;
// How long a thread is given to reach a platform call before it is ended
// where it is.
constexpr DWORD kTerminateGraceMs = 1000;
constexpr DWORD kTerminateLookMs = 10;
// A slot being filled in: no handle is odd.
constexpr uintptr_t kClaimed = 1;

struct TerminateRequests {
    std::atomic<int> pending;
    std::atomic<uintptr_t> thread[kTerminateSlots];
    std::atomic<DWORD> code[kTerminateSlots];
};
TerminateRequests terminateRequests;

// The sections each thread holds, in a slot of its own.
PlOnce heldOnce;
DWORD heldIndex = TLS_OUT_OF_INDEXES;

void InitHeld() { heldIndex = TlsAlloc(); }

uintptr_t SectionsHeld()
{
    PlRunOnce(&heldOnce, InitHeld);
    if (heldIndex == TLS_OUT_OF_INDEXES)
        return 0;
    return reinterpret_cast<uintptr_t>(TlsGetValue(heldIndex));
}

void SetSectionsHeld(uintptr_t n)
{
    if (heldIndex != TLS_OUT_OF_INDEXES)
        TlsSetValue(heldIndex, reinterpret_cast<LPVOID>(n));
}

// Claims a slot for the thread; -1 when every slot is taken.
int Ask(HANDLE wake, DWORD exitCode)
{
    for (int i = 0; i < kTerminateSlots; ++i) {
        uintptr_t free = 0;
        if (terminateRequests.thread[i].compare_exchange_strong(free, kClaimed)) {
            terminateRequests.code[i].store(exitCode);
            terminateRequests.thread[i].store(reinterpret_cast<uintptr_t>(wake), std::memory_order_release);
            terminateRequests.pending.fetch_add(1);
            return i;
        }
    }
    return -1;
}

bool AskedToEnd(HANDLE wake)
{
    // Every slot: pending is counted after a slot is filled in.
    if (wake == nullptr)
        return false;
    for (const std::atomic<uintptr_t> &t : terminateRequests.thread)
        if (t.load(std::memory_order_acquire) == reinterpret_cast<uintptr_t>(wake))
            return true;
    return false;
}

void Forget(int slot)
{
    terminateRequests.thread[slot].store(0);
    terminateRequests.pending.fetch_sub(1);
}

} // namespace

void PlSectionEntered() { SetSectionsHeld(SectionsHeld() + 1); }

void PlSectionLeft()
{
    uintptr_t held = SectionsHeld();
    SetSectionsHeld(held > 0 ? held - 1 : 0);
    if (held <= 1)
        PlCheckTerminate();
}

void PlCheckTerminate()
{
    if (terminateRequests.pending.load(std::memory_order_acquire) == 0)
        return;
    // Only the threads the module made can be asked.
    uintptr_t self = reinterpret_cast<uintptr_t>(OwnWake());
    if (self == 0)
        return;
    for (int i = 0; i < kTerminateSlots; ++i) {
        if (terminateRequests.thread[i].load(std::memory_order_acquire) == self) {
            if (SectionsHeld() != 0)
                return; // it leaves when it has left them
            ExitThread(terminateRequests.code[i].load());
        }
    }
}

// The platform's waits and sleeps also wait for the thread's wake event
// (set when it is asked to end): no alertable waits or queued calls, which
// CE does not have.
DWORD PlSystemWait(HANDLE object, DWORD milliseconds)
{
    PlCheckTerminate();
    HANDLE wake = OwnWake();
    if (wake == nullptr)
        return ::WaitForSingleObject(object, milliseconds);
    DWORD from = ::GetTickCount();
    for (;;) {
        DWORD waited = ::GetTickCount() - from;
        DWORD left = milliseconds == INFINITE ? INFINITE : (waited < milliseconds ? milliseconds - waited : 0);
        HANDLE both[2] = {object, wake};
        DWORD result = ::WaitForMultipleObjects(2, both, FALSE, left);
        if (result != WAIT_OBJECT_0 + 1)
            return result;
        // Asked to end while holding a section: it leaves once it has left
        // them, and waits on meanwhile.
        PlCheckTerminate();
    }
}

void PlSystemSleep(DWORD milliseconds)
{
    PlCheckTerminate();
    HANDLE wake = OwnWake();
    // Sleep(0) gives up the rest of the time slice, which no wait does.
    if (wake == nullptr || milliseconds == 0) {
        ::Sleep(milliseconds);
        return;
    }
    DWORD from = ::GetTickCount();
    for (DWORD left = milliseconds;;) {
        if (::WaitForSingleObject(wake, left) != WAIT_OBJECT_0)
            return;
        PlCheckTerminate();
        DWORD waited = ::GetTickCount() - from;
        if (milliseconds != INFINITE && waited >= milliseconds)
            return;
        left = milliseconds == INFINITE ? INFINITE : milliseconds - waited;
    }
}

BOOL PlTerminateThread(HANDLE thread, DWORD exitCode)
{
    HANDLE wake = nullptr;
    Lock();
    ReapMadeLocked();
    if (MadeThread *made = FindMadeLocked(thread))
        wake = made->wake;
    LeaveCriticalSection(&threadFamily.lock);
    if (wake != nullptr && wake == OwnWake())
        ExitThread(exitCode);
    // On the virtual clock (tests of the clock itself) a thread asked to end
    // would wait for time that only moves once it waits.  A thread the
    // table does not know cannot be asked.
    if (wake == nullptr || PlClockOn())
        return ::TerminateThread(thread, exitCode);
    if (::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0)
        return TRUE;
    int slot = Ask(wake, exitCode);
    if (slot < 0)
        return ::TerminateThread(thread, exitCode);
    // Under the lock: the slot, and its event, go only once the thread has
    // ended and the lock is free.
    Lock();
    if (MadeThread *made = FindMadeLocked(thread))
        PlSysSetEvent(made->wake);
    LeaveCriticalSection(&threadFamily.lock);
    bool ended = false;
    for (DWORD waited = 0; !ended && waited < kTerminateGraceMs; waited += kTerminateLookMs) {
        PlCancelThreadIo(thread);
        ended = ::WaitForSingleObject(thread, kTerminateLookMs) == WAIT_OBJECT_0;
    }
    // Inside a host callback, or a system call that nothing cancels, for
    // the whole grace: ended where it is after all.
    BOOL result = ended ? TRUE : ::TerminateThread(thread, exitCode);
    if (!ended && result)
        ::WaitForSingleObject(thread, kTerminateGraceMs);
    Forget(slot);
    return result;
}
