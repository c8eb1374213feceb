// The Windows family's system calls that differ between desktop Windows and
// CE, as desktop Windows has them.  The build picks this folder or ../ce/.
#pragma once

#include <windows.h>

// Sets, resets or pulses an event (EventModify's functions): the family
// builds EventModify from these here.
inline BOOL PlSysSetEvent(HANDLE event) { return ::SetEvent(event); }
inline BOOL PlSysResetEvent(HANDLE event) { return ::ResetEvent(event); }
inline BOOL PlSysPulseEvent(HANDLE event) { return ::PulseEvent(event); }

// Sets, resets or pulses an event, as SetEvent, ResetEvent and PulseEvent
// (pl_win_thread.cpp).
BOOL EventModify(HANDLE event, DWORD function);

// Releases a read the thread is blocked in on the port: its ReadFile
// returns, failed, at once.
inline void PlReleaseBlockedRead(HANDLE thread, HANDLE) { CancelSynchronousIo(thread); }

// A thread being ended at a safe point: its blocking I/O returns, failed.
inline void PlCancelThreadIo(HANDLE thread) { CancelSynchronousIo(thread); }

// A copy of a handle of this process that can be waited on.
inline BOOL PlDuplicateForWait(HANDLE handle, HANDLE *copy)
{
    return DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy, SYNCHRONIZE, FALSE, 0);
}

// Waits for the objects or a message of the kinds given.
inline DWORD PlMsgWait(DWORD count, const HANDLE *handles, DWORD milliseconds, DWORD wakeMask)
{
    return MsgWaitForMultipleObjects(count, handles, FALSE, milliseconds, wakeMask);
}

// The handles the process has open, for the tests; -1 where they cannot be
// counted.
int PlProbeHandleCount();
