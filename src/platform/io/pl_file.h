// Files and devices opened by name: CreateFileW, ReadFile, WriteFile.
//
// One handle type covers regular files and serial devices, as on the
// original platform, so a reader can treat a recorded log and a live port
// alike.  Names are UTF-16; a backslash is a path separator, a name that
// begins with "/" is a path, and "COMn:" (n = 1..9) is a serial device:
// the path in the environment variable CUSDLL_COMn when it is set, else
// /dev/ttyS{n-1}.  Opening without sharing takes an exclusive advisory
// lock (flock), so two openers never split one device's bytes; unlike
// TIOCEXCL this also holds against root.
#pragma once

#include <cstdio>

#include "platform/pl_types.h"
#include "platform/thread/pl_thread.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Opens a file or device.  Directories cannot be opened.  Returns
// INVALID_HANDLE_VALUE on failure; CloseHandle closes the handle.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD creation,
                   DWORD flags, HANDLE templateFile);

// Reads up to count bytes.  On a regular file a read at the end succeeds
// with 0 bytes.  On a serial device the port's time-outs decide how long it
// waits (see pl_serial.h); a device that has gone away makes it fail, and so
// does CancelSynchronousIo while it waits (*bytesRead then tells what had
// come).  overlapped must be null (no overlapped I/O).
BOOL ReadFile(HANDLE file, void *buffer, DWORD count, DWORD *bytesRead, void *overlapped);

// Writes count bytes; on a serial device bounded by the port's write
// time-outs (*bytesWritten then tells how many went out).
BOOL WriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *bytesWritten, void *overlapped);

// fopen for a path written with the original platform's separators
// (backslashes): the module's stdio streams (raw GPS logs) open through
// this.  Writing, it makes owner-only files and writes through nothing
// another user put in the way (a link, a fifo, a file of theirs or a
// second name of one of ours): those fail with ELOOP, ENXIO or EPERM,
// named on standard error.
FILE *PlFopen(const char *path, const char *mode);
// Right after a PlFopen that failed: true when it refused what the name
// reached (one of the above), not the name itself.
bool PlFopenRefusedName();
