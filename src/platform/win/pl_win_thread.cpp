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

} // namespace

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
