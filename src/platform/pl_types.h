// Basic types and result codes of the platform layer.
//
// The module is written against the names of the platform it was designed
// for (HANDLE, DWORD, WAIT_OBJECT_0, ...).  This header gives those names
// Linux meanings; nothing here is exported from the library.
#pragma once

#include <cstddef>
#include <cstdint>

// The module's arithmetic is IEEE double.  On 32-bit x86 that takes the
// SSE2 registers (cmake/m32.cmake); the x87 unit rounds twice.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "32-bit x86 builds compute doubles in SSE2: -msse2 -mfpmath=sse"
#endif

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef char16_t WCHAR;
typedef const char16_t *LPCWSTR;
typedef char16_t *LPWSTR;
typedef void *HANDLE;
typedef void *LPVOID;

// A window: an endpoint of another program (window/pl_window.h).  Thread
// messages carry one too, always null.
typedef struct PlWindow *HWND;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu
#define MAXDWORD 0xFFFFFFFFu

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

// Thread priorities of the original platform: 0 is the highest, 3 normal,
// 7 idle.
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7

#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3

// The calling convention of thread routines on Windows; the default here.
#define WINAPI

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
