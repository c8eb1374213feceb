// The thread family's additions on Windows: EventModify, blocks freed when
// a thread ends, and threads that have their message queue before they run.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/win/pl_win.h"

namespace {

// Blocks handed over by PlFreeWhenThreadEnds: a duplicate of the thread's
// handle, so the slot can be looked at after the owner closed its own.
constexpr int kPendingBlocks = 8;
struct PendingBlock {
    HANDLE thread;
    void *block;
};

// The threads CreateThread made, by a duplicate of their handle, for
// PlRunningThreadCount; those made past the table's end are counted as
// never ending.
constexpr int kMadeThreads = 32;

struct ThreadFamilyState {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    CRITICAL_SECTION lock;
    PendingBlock pending[kPendingBlocks];
    HANDLE made[kMadeThreads];
    int madeUntracked;
};
ThreadFamilyState threadFamily;

BOOL CALLBACK InitLock(PINIT_ONCE, PVOID, PVOID *)
{
    InitializeCriticalSection(&threadFamily.lock);
    return TRUE;
}

void Lock()
{
    InitOnceExecuteOnce(&threadFamily.once, InitLock, nullptr, nullptr);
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

// Forgets the made threads that have ended; under the lock.
void ReapMadeLocked()
{
    for (HANDLE &slot : threadFamily.made) {
        if (slot != nullptr && WaitForSingleObject(slot, 0) == WAIT_OBJECT_0) {
            CloseHandle(slot);
            slot = nullptr;
        }
    }
}

// What a new thread needs before its routine runs, shared by the creator
// and the thread: whichever of them is done with it last frees it, so
// neither sets or waits on a closed event whatever the other does.
struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    void *clockToken; // the thread's place on the virtual clock, else null
    HANDLE queueMade; // set once the thread's queue exists; null if suspended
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
    void *clockToken = PlClockThreadMade();
    *start = ThreadStart{routine, parameter, clockToken, queueMade, 2};
    // On the virtual clock the thread is known by its handle before it runs
    // (whoever waits for its end is woken when it ends).
    DWORD createFlags = clockToken != nullptr ? flags | CREATE_SUSPENDED : flags;
    HANDLE thread = CreateThread(attributes, stackSize, ThreadTrampoline, start, createFlags, threadId);
    PlClockThreadStarted(clockToken, thread);
    if (thread == nullptr) {
        start->users = 1;
        Release(start);
        return nullptr;
    }
    if (clockToken != nullptr && !suspended)
        ResumeThread(thread);
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    Lock();
    ReapMadeLocked();
    bool kept = false;
    for (HANDLE &slot : threadFamily.made) {
        if (copy != nullptr && slot == nullptr) {
            slot = copy;
            kept = true;
            break;
        }
    }
    if (!kept) {
        threadFamily.madeUntracked++;
        if (copy != nullptr)
            CloseHandle(copy);
    }
    LeaveCriticalSection(&threadFamily.lock);
    if (queueMade != nullptr) {
        HANDLE both[2] = {queueMade, thread};
        WaitForMultipleObjects(2, both, FALSE, kQueueWaitMs);
    }
    Release(start);
    return thread;
}

BOOL EventModify(HANDLE event, DWORD function)
{
    switch (function) {
    case EVENT_SET:
        return PlSetEvent(event);
    case EVENT_RESET:
        return ResetEvent(event);
    case EVENT_PULSE:
        return PulseEvent(event);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL PlFreeWhenThreadEnds(HANDLE thread, void *block)
{
    if (thread == nullptr || block == nullptr || WaitForSingleObject(thread, 0) != WAIT_TIMEOUT)
        return FALSE;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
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
    for (HANDLE slot : threadFamily.made)
        if (slot != nullptr)
            running++;
    LeaveCriticalSection(&threadFamily.lock);
    return running;
}

// Counted by probing the handle values (multiples of 4) below 64 K:
// GetProcessHandleCount answers 0 under Wine.
int PlOpenHandleCount()
{
    // Not counting the copies kept of threads that have ended.
    Lock();
    ReapMadeLocked();
    LeaveCriticalSection(&threadFamily.lock);
    int count = 0;
    DWORD flags = 0;
    for (UINT_PTR value = 4; value < 0x10000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            count++;
    return count;
}

// ---- Ending a thread at a safe point --------------------------------------------

#undef TerminateThread
#undef WaitForSingleObject
#undef GetTickCount

namespace {

// The threads asked to end, by id; pending counts them, so that a thread
// nobody asks looks at one word per platform call.
constexpr int kTerminateSlots = 8;
// How long a thread is given to reach a platform call before it is ended
// where it is.
constexpr DWORD kTerminateGraceMs = 1000;
constexpr DWORD kTerminateLookMs = 10;
// A slot being filled in: no thread has an odd id.
constexpr DWORD kClaimed = 1;

struct TerminateRequests {
    std::atomic<int> pending;
    std::atomic<DWORD> thread[kTerminateSlots];
    std::atomic<DWORD> code[kTerminateSlots];
};
TerminateRequests terminateRequests;

// The sections each thread holds, in a slot of its own.
INIT_ONCE heldOnce = INIT_ONCE_STATIC_INIT;
DWORD heldIndex = TLS_OUT_OF_INDEXES;

BOOL CALLBACK InitHeld(PINIT_ONCE, PVOID, PVOID *)
{
    heldIndex = TlsAlloc();
    return TRUE;
}

uintptr_t SectionsHeld()
{
    InitOnceExecuteOnce(&heldOnce, InitHeld, nullptr, nullptr);
    if (heldIndex == TLS_OUT_OF_INDEXES)
        return 0;
    return reinterpret_cast<uintptr_t>(TlsGetValue(heldIndex));
}

void SetSectionsHeld(uintptr_t n)
{
    if (heldIndex != TLS_OUT_OF_INDEXES)
        TlsSetValue(heldIndex, reinterpret_cast<LPVOID>(n));
}

// Queued to a thread asked to end: its alertable wait or sleep returns.
void CALLBACK WakeToEnd(ULONG_PTR) {}

// Claims a slot for the thread; -1 when every slot is taken.
int Ask(DWORD id, DWORD exitCode)
{
    for (int i = 0; i < kTerminateSlots; ++i) {
        DWORD free = 0;
        if (terminateRequests.thread[i].compare_exchange_strong(free, kClaimed)) {
            terminateRequests.code[i].store(exitCode);
            terminateRequests.thread[i].store(id, std::memory_order_release);
            terminateRequests.pending.fetch_add(1);
            return i;
        }
    }
    return -1;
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
    DWORD self = GetCurrentThreadId();
    for (int i = 0; i < kTerminateSlots; ++i) {
        if (terminateRequests.thread[i].load(std::memory_order_acquire) == self) {
            if (SectionsHeld() != 0)
                return; // it leaves when it has left them
            ExitThread(terminateRequests.code[i].load());
        }
    }
}

DWORD PlSystemWait(HANDLE object, DWORD milliseconds)
{
    PlCheckTerminate();
    DWORD from = ::GetTickCount();
    for (;;) {
        DWORD waited = ::GetTickCount() - from;
        DWORD left = milliseconds == INFINITE ? INFINITE : (waited < milliseconds ? milliseconds - waited : 0);
        DWORD result = ::WaitForSingleObjectEx(object, left, TRUE);
        if (result != WAIT_IO_COMPLETION)
            return result;
        PlCheckTerminate();
    }
}

void PlSystemSleep(DWORD milliseconds)
{
    PlCheckTerminate();
    DWORD from = ::GetTickCount();
    // At least once: Sleep(0) gives up the rest of the time slice.
    for (DWORD left = milliseconds;;) {
        if (::SleepEx(left, TRUE) != WAIT_IO_COMPLETION)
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
    DWORD id = GetThreadId(thread);
    if (id == GetCurrentThreadId())
        ExitThread(exitCode);
    // On the virtual clock (tests of the clock itself) a thread asked to end
    // would wait for time that only moves once it waits.
    if (id == 0 || PlClockOn())
        return ::TerminateThread(thread, exitCode);
    if (::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0)
        return TRUE;
    int slot = Ask(id, exitCode);
    if (slot < 0)
        return ::TerminateThread(thread, exitCode);
    QueueUserAPC(WakeToEnd, thread, 0);
    bool ended = false;
    for (DWORD waited = 0; !ended && waited < kTerminateGraceMs; waited += kTerminateLookMs) {
        CancelSynchronousIo(thread);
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
