// The Windows family's system calls that differ between desktop Windows and
// CE, as CE has them.  The build picks this folder or ../desktop/.
#pragma once

#include <windows.h>

// The system's own: SetEvent, ResetEvent and PulseEvent are this call on CE.
extern "C" __declspec(dllimport) BOOL WINAPI EventModify(HANDLE event, DWORD function);

inline BOOL PlSysSetEvent(HANDLE event) { return EventModify(event, 3); }
inline BOOL PlSysResetEvent(HANDLE event) { return EventModify(event, 2); }
inline BOOL PlSysPulseEvent(HANDLE event) { return EventModify(event, 1); }

// Releases a read the thread is blocked in on the port.  CE has no
// CancelSynchronousIo; the serial driver ends a pending read when the
// receive side is purged.  A read not released (a driver that does not)
// still ends at the port's read timeout.
inline void PlReleaseBlockedRead(HANDLE, HANDLE port) { PurgeComm(port, PURGE_RXABORT); }

// MsgWaitForMultipleObjects is the Ex form on CE.
inline DWORD PlMsgWait(DWORD count, const HANDLE *handles, DWORD milliseconds, DWORD wakeMask)
{
    return MsgWaitForMultipleObjectsEx(count, const_cast<HANDLE *>(handles), milliseconds, wakeMask, 0);
}

// The handles the process has open, for the tests; -1 where they cannot be
// counted.
int PlProbeHandleCount();
