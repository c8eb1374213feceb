// The thread family's additions on Windows: EventModify, blocks freed when
// a thread ends, and the platform clock.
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

struct ThreadFamilyState {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    CRITICAL_SECTION lock;
    PendingBlock pending[kPendingBlocks];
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

// What a new thread needs before its routine runs, shared by the creator
// and the thread: whichever of them is done with it last frees it, so
// neither sets or waits on a closed event whatever the other does.
struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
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
    MSG m;
    PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (start->queueMade != nullptr)
        SetEvent(start->queueMade);
    Release(start);
    return routine(parameter);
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
    *start = ThreadStart{routine, parameter, queueMade, 2};
    HANDLE thread = CreateThread(attributes, stackSize, ThreadTrampoline, start, flags, threadId);
    if (thread == nullptr) {
        start->users = 1;
        Release(start);
        return nullptr;
    }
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
        return SetEvent(event);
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

// ---- The clock -----------------------------------------------------------------
//
// The system's tick count, which no one sets.  The waits of the module are
// the system's own, so the virtual clock of the Linux family has no
// counterpart here yet: a test that needs it says so and stops.

uint64_t PlNowMs() { return GetTickCount64(); }

uint32_t PlMsUntil(uint64_t deadline)
{
    uint64_t now = PlNowMs();
    if (deadline <= now)
        return 0;
    uint64_t left = deadline - now;
    return left >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(left);
}

void PlClockUseVirtual(bool on)
{
    if (on) {
        fprintf(stderr, "cusdll: the Windows build has no virtual clock\n");
        abort();
    }
}
bool PlClockIsVirtual() { return false; }
void PlClockJoin() {}
void PlClockLeave() {}
void PlClockAdvanceTo(uint64_t) {}
