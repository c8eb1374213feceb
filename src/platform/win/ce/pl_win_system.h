// The Windows family's system calls that differ between desktop Windows and
// CE, as CE has them.  The build picks this folder or ../desktop/.
//
// The x86 Windows DLL can be built with this profile too (the build's CE
// profile): it then makes the same calls as the CE DLL, except the three
// below that CE has as macros over its kernel's data, which only a CE
// kernel has.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/wince/pl_wince_text.h"

#if defined(_WIN32_WCE)
// The system's own: SetEvent, ResetEvent and PulseEvent are this call on CE.
extern "C" __declspec(dllimport) BOOL WINAPI EventModify(HANDLE event, DWORD function);
#else
// The x86 DLL of this profile: desktop Windows has the three calls instead,
// and EventModify is built from them (pl_win_ce.cpp).
BOOL EventModify(HANDLE event, DWORD function);
#endif

inline BOOL PlSysSetEvent(HANDLE event) { return EventModify(event, 3); }
inline BOOL PlSysResetEvent(HANDLE event) { return EventModify(event, 2); }
inline BOOL PlSysPulseEvent(HANDLE event) { return EventModify(event, 1); }

#if defined(_WIN32_WCE)
// Not coredll exports: CE's pseudo handles are fixed values above the
// system handle base (64), the current thread 1 and the current process 2,
// and the current thread's id is the kernel data page's thread slot (the
// page at 0xFFFFC800 on ARM, its handle table 4 bytes in, slot 1).
inline HANDLE PlCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(64 + 1)); }
inline HANDLE PlCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(64 + 2)); }
inline DWORD PlCurrentThreadId() { return *reinterpret_cast<volatile const DWORD *>(UINT_PTR{0xFFFFC800u} + 4 + 4); }
#define GetCurrentThread PlCurrentThread
#define GetCurrentProcess PlCurrentProcess
#define GetCurrentThreadId PlCurrentThreadId

// CE's directory-search record: one word (the object store's id) where
// desktop Windows has two reserved ones, and no short name, so the name
// sits 4 bytes earlier than in the desktop record the headers here declare.
struct PlCeFindData {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
};
static_assert(offsetof(PlCeFindData, cFileName) == 40 && sizeof(PlCeFindData) == 560, "CE's WIN32_FIND_DATAW");
#define WIN32_FIND_DATAW PlCeFindData
inline BOOL FindNextFileW(HANDLE search, PlCeFindData *data)
{
    return ::FindNextFileW(search, reinterpret_cast<LPWIN32_FIND_DATAW>(data));
}
#endif

// Releases a read the thread is blocked in on the port.  CE has no
// CancelSynchronousIo; the serial driver ends a pending read when the
// receive side is purged.  A read not released (a driver that does not)
// still ends at the port's read timeout.
inline void PlReleaseBlockedRead(HANDLE, HANDLE port) { PurgeComm(port, PURGE_RXABORT); }

// A thread being ended at a safe point: CE cannot cancel another thread's
// synchronous I/O, so a thread blocked in the system reaches its next
// platform call when that call returns by itself (a serial read at its
// timeout, released by the GPS stop's purge) or is ended where it is.
inline void PlCancelThreadIo(HANDLE) {}

// A copy of a handle of this process that can be waited on: CE ignores the
// access asked for and takes the source's with DUPLICATE_SAME_ACCESS.
inline BOOL PlDuplicateForWait(HANDLE handle, HANDLE *copy)
{
    return DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
}

// MsgWaitForMultipleObjects is the Ex form on CE.
inline DWORD PlMsgWait(DWORD count, const HANDLE *handles, DWORD milliseconds, DWORD wakeMask)
{
    return MsgWaitForMultipleObjectsEx(count, const_cast<HANDLE *>(handles), milliseconds, wakeMask, 0);
}

// The handles the process has open, for the tests; -1 where they cannot be
// counted.
int PlProbeHandleCount();

// ---- The C runtime's parts CE lacks -------------------------------------------

// strnlen is not in CE's C runtime.
inline size_t PlStrnlen(const char *text, size_t most)
{
    size_t n = 0;
    while (n < most && text[n] != 0)
        ++n;
    return n;
}
#undef strnlen
#define strnlen PlStrnlen

// Bounded formatting (pl_wince_format.cpp), and fprintf built on it: to a
// file through fwrite, to the diagnostics stream (stderr, which a CE GUI
// process does not have) through OutputDebugStringW.  A text longer than
// kPlFprintfMax is cut there and the call returns -1.
constexpr int kPlFprintfMax = 512;
FILE *PlDiagnostics();
int PlFprintf(FILE *file, const char *format, ...) __attribute__((format(printf, 2, 3)));
#undef snprintf
#undef vsnprintf
#undef fprintf
#undef stderr
#define snprintf PlFormat
#define vsnprintf PlFormatV
#define fprintf PlFprintf
#define stderr PlDiagnostics()
