// Threads, events, critical sections and waits.
//
// Every blocking call of the platform layer ends up in PlWait, which is
// where two things the module relies on are implemented:
//
//  * the clock: waits run on the platform clock (pl_clock.h), which is the
//    monotonic clock or, in tests, a virtual clock that only moves when every
//    participating thread is blocked;
//  * termination: TerminateThread cannot kill a POSIX thread safely, so it
//    asks the thread to leave; the thread is woken from whatever platform wait
//    it is in, or notices at its next platform call, and exits there without
//    running the rest of its routine.  A host callback that is running is not
//    interrupted; the thread leaves as soon as it returns (PlCallHost).
#pragma once

#include <type_traits>

#include "platform/pl_types.h"

typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, size_t stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD flags, DWORD *threadId);
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD *exitCode);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
// Ends a serial read or WaitCommEvent the thread is blocked in (it fails, as
// an aborted operation does); a thread that is not in one is not affected.
// FALSE when the handle is no running thread.
BOOL CancelSynchronousIo(HANDLE thread);
DWORD GetCurrentThreadId();
BOOL CloseHandle(HANDLE object);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL EventModify(HANDLE event, DWORD function);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
void Sleep(DWORD milliseconds);
DWORD GetTickCount();

// Recursive, like the platform's.  Storage is the caller's; no allocation.
struct CRITICAL_SECTION {
    alignas(8) unsigned char opaque[64];
};
typedef CRITICAL_SECTION *LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// ---- For other families of the platform layer ----------------------------

enum PlWaitResult {
    PL_WAIT_OBJECT = 0,   // the object was signalled (and consumed if auto-reset)
    PL_WAIT_FD = 1,       // the descriptor is ready for fdEvents (or has an error/hang-up)
    PL_WAIT_TIMEOUT = 2,  // the time-out passed
    PL_WAIT_FAILED = 3,   // invalid object
    PL_WAIT_CANCELLED = 4 // CancelSynchronousIo (PlWaitIo only)
};

// Waits for an event or thread handle (object may be null), a descriptor
// (fd < 0 for none; fdEvents are poll(2) events) and a time-out in
// milliseconds on the platform clock (INFINITE for none), whichever comes
// first.  A termination request makes the calling thread leave from here.
PlWaitResult PlWait(HANDLE object, int fd, short fdEvents, DWORD timeoutMs);

// PlWait for a synchronous I/O call: also ends, with PL_WAIT_CANCELLED, once
// CancelSynchronousIo has been called for this thread after cancelMark was
// taken with PlIoCancelMark() at the start of the call.  fdJustEmpty: the
// caller has just found the descriptor without data (a read gave EAGAIN, or
// took all there was), so it is not polled before blocking.
unsigned PlIoCancelMark();
PlWaitResult PlWaitIo(HANDLE object, int fd, short fdEvents, DWORD timeoutMs, unsigned cancelMark, bool fdJustEmpty);

// Leaves the calling thread at once if TerminateThread has asked it to.
// Every platform call that does not block calls this on entry.
void PlCheckTerminate();

// Calls a host entry on a module thread.  A thread that TerminateThread
// asked to leave while it was in the host's code leaves here, as soon as the
// host returns, so it runs nothing more of its own routine.
template <typename Fn, typename... Args> auto PlCallHost(Fn fn, Args... args)
{
    if constexpr (std::is_void_v<decltype(fn(args...))>) {
        fn(args...);
        PlCheckTerminate();
    } else {
        auto result = fn(args...);
        PlCheckTerminate();
        return result;
    }
}

// Hands a malloc'd block to a thread that may still use it: the block is
// freed when the thread has ended.  FALSE when the thread has already ended,
// is no thread or already holds a block: the caller keeps the block.
BOOL PlFreeWhenThreadEnds(HANDLE thread, void *block);

// A small typed handle table for the other families (files, serial ports,
// directory searches, ...).  The payload is the family's own storage;
// closeFn runs when CloseHandle closes the handle.
enum PlObjectType {
    PL_OBJ_NONE = 0,
    PL_OBJ_EVENT,
    PL_OBJ_THREAD,
    PL_OBJ_FILE,
    PL_OBJ_FIND,
    PL_OBJ_WAVEOUT,
    PL_OBJ_OTHER
};
HANDLE PlHandleCreate(PlObjectType type, void *payload, void (*closeFn)(void *payload));
void *PlHandlePayload(HANDLE handle, PlObjectType type); // null when not open or of another type
// The slot of the handle table a handle value names, 0..kPlHandleSlots-1,
// or -1 for a value that names none.  Arithmetic only, without the table's
// lock: it says nothing of whether the handle is open.  A family that keeps
// its own index by slot can then resolve its handles without that lock.
constexpr int kPlHandleSlots = 256;
constexpr unsigned kPlHandleSlotBits = 9; // handle = generation << 9 | (slot + 1)
inline int PlHandleSlot(HANDLE handle)
{
    uintptr_t index = (reinterpret_cast<uintptr_t>(handle) & ((uintptr_t{1} << kPlHandleSlotBits) - 1)) - 1;
    return index < static_cast<uintptr_t>(kPlHandleSlots) ? static_cast<int>(index) : -1;
}
// PlHandlePayload that also runs pin(payload) under the table's lock when the
// handle is open and of the type.  A CloseHandle of it has then not passed
// its lookup yet, so its closeFn runs after the pin and can wait for it.
void *PlHandlePayloadPinned(HANDLE handle, PlObjectType type, void (*pin)(void *payload));

// Closes the wake descriptors of thread records not in use and gives back
// the calling host thread's record (made again at its next wait).  For the
// module's exit, when its own threads have ended.
void PlThreadReleaseIdle();

// Test support: number of handle objects open and of module threads still
// running (leak checks).
int PlOpenHandleCount();
int PlRunningThreadCount();
// Test support: whether TerminateThread has asked this thread to leave (and
// it has not left yet).  Never a leaving point.
bool PlTerminationRequested(HANDLE thread);
