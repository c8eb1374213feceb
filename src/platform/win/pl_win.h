// The platform layer on Windows: the module's platform is Win32 itself, so
// this family is mostly the system's own headers.  What is ours is what
// Win32 lacks from the platform the module was designed against
// (EventModify), the layer's own services the Linux family also has
// (PlCallHost, PlFreeWhenThreadEnds, the clock, the registration of the
// voice messages), and UTF-16 text as the module keeps it: char16_t, which
// Win32 spells wchar_t (also 16-bit).  The overloads below hand the
// module's text to the wide Win32 calls as it is, without a copy.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h after these: the multimedia and window services.
#include <mmsystem.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "platform/text/pl_wchar.h"
#include "platform/thread/pl_clock.h"
// What differs between desktop Windows and CE (desktop/ or ce/, as built).
#include "pl_win_system.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

// The module's UTF-16 text as Win32 takes it, and back: the same units.
inline const wchar_t *PlWide(const char16_t *text) { return reinterpret_cast<const wchar_t *>(text); }
inline const char16_t *PlUtf16(const wchar_t *text) { return reinterpret_cast<const char16_t *>(text); }

// ---- Threads and events ------------------------------------------------------

// EventModify's functions, from the platform that has it.
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3

// Every event call goes through the system's form (pl_win_system.h).
#define ResetEvent PlSysResetEvent
#define PulseEvent PlSysPulseEvent

// CreateThread, with a message queue made for the thread before its routine
// runs: a device opened with CALLBACK_THREAD for a thread just made posts it
// MM_WOM_OPEN at once, and a thread without a queue yet would lose that.
// Returns when the queue exists (a thread made suspended: at once).
HANDLE PlCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                      LPVOID parameter, DWORD flags, LPDWORD threadId);
#undef CreateThread
#define CreateThread PlCreateThread

// TerminateThread as the Linux family has it.  The system's call ends a
// thread wherever it is, and a thread ended inside the C runtime, the heap
// or the system's own libraries leaves their locks held for ever: the next
// thread made, or the host's next allocation, then waits without end.  So
// the thread is asked to end, its blocking I/O cancelled and its sleep or
// wait in the platform layer cut short, and it leaves at its next platform
// call (a wait, a sleep, PlCheckTerminate) that finds it holding none of
// the module's sections.  Only a thread that reaches none within a second
// (a host callback that does not return) is ended where it is.
BOOL PlTerminateThread(HANDLE thread, DWORD exitCode);
#undef TerminateThread
#define TerminateThread PlTerminateThread
// Leaves the calling thread if it has been asked to end and holds no
// section; otherwise returns at once.
void PlCheckTerminate();
// A module thread's sections, counted so that it never leaves holding one.
void PlSectionEntered();
void PlSectionLeft();

// The byte-at-a-time read.  The Linux family serves a line's bytes from its
// own read-ahead in one call; here the driver holds them, and each is one
// ReadFile, as the read method was written.
inline BOOL PlReadCommThrough(HANDLE file, char *dst, DWORD count, char, DWORD *bytesRead)
{
    return ReadFile(file, dst, count == 0 ? 0 : 1, bytesRead, nullptr);
}

// Calls a host entry on a module thread (the Linux family's leaving point).
template <typename Fn, typename... Args> auto PlCallHost(Fn fn, Args... args) { return fn(args...); }

// Hands a malloc'd block to a thread that may still use it: the block is
// freed once the thread has ended (looked at by later calls and at the
// module's exit).  FALSE when the thread has already ended or the table of
// such blocks is full: the caller keeps the block.
BOOL PlFreeWhenThreadEnds(HANDLE thread, void *block);

// Frees the blocks of threads that have ended.  For the module's exit.
void PlThreadReleaseIdle();

// Test support, as in the Linux family: the threads made by CreateThread
// that have not ended, and the handles the process has open.
int PlRunningThreadCount();
int PlOpenHandleCount();

// The system keeps the thread message queues.
inline void PlMessageQueueRelease(DWORD) {}
inline void PlMessageQueuesRelease() {}

// ---- The clock's seam -------------------------------------------------------

// The virtual clock's switch (pl_clock.h).  While it is off, always outside
// tests, the waits below are the system's own behind one load of it; while
// it is on they run on the virtual clock (pl_win_clock.cpp).
extern std::atomic<bool> plClockVirtualOn;
inline bool PlClockOn() { return plClockVirtualOn.load(std::memory_order_relaxed); }

DWORD PlVirtualWait(HANDLE object, DWORD milliseconds);
void PlVirtualSleep(DWORD milliseconds);
BOOL PlVirtualSetEvent(HANDLE event);

// The system's wait and sleep, cut short for a thread asked to end.
DWORD PlSystemWait(HANDLE object, DWORD milliseconds);
void PlSystemSleep(DWORD milliseconds);

inline DWORD PlWaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    if (!PlClockOn())
        return PlSystemWait(object, milliseconds);
    PlCheckTerminate();
    DWORD result = PlVirtualWait(object, milliseconds);
    PlCheckTerminate();
    return result;
}
inline void PlSleep(DWORD milliseconds)
{
    if (!PlClockOn()) {
        PlSystemSleep(milliseconds);
        return;
    }
    PlCheckTerminate();
    PlVirtualSleep(milliseconds);
    PlCheckTerminate();
}
inline DWORD PlGetTickCount() { return PlClockOn() ? static_cast<DWORD>(PlNowMs()) : ::GetTickCount(); }
// Setting an event makes its waiters runnable: the virtual clock must not
// move before they have run.
inline BOOL PlSetEvent(HANDLE event) { return PlClockOn() ? PlVirtualSetEvent(event) : PlSysSetEvent(event); }
// A thread waiting for its messages is blocked on the virtual clock too; a
// message posted to it makes it runnable.
BOOL PlVirtualGetMessage(LPMSG message, HWND window, UINT first, UINT last);
BOOL PlVirtualPostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
inline BOOL PlGetMessage(LPMSG message, HWND window, UINT first, UINT last)
{
    return PlClockOn() ? PlVirtualGetMessage(message, window, first, last)
                       : ::GetMessageW(message, window, first, last);
}
inline BOOL PlPostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    return PlClockOn() ? PlVirtualPostThreadMessage(threadId, message, wParam, lParam)
                       : ::PostThreadMessageW(threadId, message, wParam, lParam);
}
// A thread waiting for a critical section is blocked on the virtual clock;
// leaving the section makes its waiters runnable.
void PlVirtualEnterCriticalSection(LPCRITICAL_SECTION section);
void PlVirtualLeaveCriticalSection(LPCRITICAL_SECTION section);
inline void PlEnterCriticalSection(LPCRITICAL_SECTION section)
{
    if (PlClockOn())
        PlVirtualEnterCriticalSection(section);
    else
        ::EnterCriticalSection(section);
    PlSectionEntered();
}
inline void PlLeaveCriticalSection(LPCRITICAL_SECTION section)
{
    if (PlClockOn())
        PlVirtualLeaveCriticalSection(section);
    else
        ::LeaveCriticalSection(section);
    PlSectionLeft();
}
#define WaitForSingleObject PlWaitForSingleObject
#define Sleep PlSleep
#define GetTickCount PlGetTickCount
#define SetEvent PlSetEvent
#define GetMessageW PlGetMessage
#define EnterCriticalSection PlEnterCriticalSection
#define LeaveCriticalSection PlLeaveCriticalSection
#define PostThreadMessageW PlPostThreadMessage

// A thread's place on the virtual clock, from CreateThread: taken by the
// creator (null while the clock is off), the handle noted once it is made,
// taken up by the thread before its routine and given back after it.
void *PlClockThreadMade();
void PlClockThreadStarted(void *token, HANDLE thread);
void PlClockThreadRuns(void *token);
void PlClockThreadEnds();

// ---- Files, ports and directory searches ------------------------------------

// Names are the system's: "COMn:" is a serial port, a path uses
// backslashes.
inline HANDLE CreateFileW(const char16_t *name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                          DWORD creation, DWORD flags, HANDLE templateFile)
{
    return ::CreateFileW(PlWide(name), access, shareMode, security, creation, flags, templateFile);
}
// The record is the system's own (CE's has another layout, pl_win_system.h).
inline HANDLE FindFirstFileW(const char16_t *pattern, WIN32_FIND_DATAW *data)
{
    return ::FindFirstFileW(PlWide(pattern), reinterpret_cast<LPWIN32_FIND_DATAW>(data));
}
// The name a search reported, as the module's text.
inline const char16_t *PlFoundName(const WIN32_FIND_DATAW &data) { return PlUtf16(data.cFileName); }

// The module's stdio streams (raw GPS logs): the system's fopen takes
// backslashes.
inline FILE *PlFopen(const char *path, const char *mode) { return fopen(path, mode); }
// Nothing is refused for what a name reaches: a failure is the name's.
inline bool PlFopenRefusedName() { return false; }

// What a port name reaches.  gpsd is a Linux service: here every port is
// a serial one.
enum PlPortKind { PL_PORT_SERIAL, PL_PORT_GPSD, PL_PORT_KINDS };
inline PlPortKind PlPortKindOf(const char16_t *) { return PL_PORT_SERIAL; }

// ---- Windows and messages ----------------------------------------------------

inline HWND FindWindowW(const char16_t *className, const char16_t *windowName)
{
    return ::FindWindowW(PlWide(className), PlWide(windowName));
}
inline int MessageBoxW(HWND owner, const char16_t *text, const char16_t *caption, UINT type)
{
    return ::MessageBoxW(owner, PlWide(text), PlWide(caption), type);
}

// Registers up to 8 names with RegisterWindowMessageW.  The system's
// registry is never held by another process, so the result is OK (numbers
// filled, 0 for a name that could not be registered) or FAILED.
enum PlRegisterResult { PL_REGISTER_OK = 0, PL_REGISTER_BUSY = 1, PL_REGISTER_FAILED = 2 };
PlRegisterResult PlRegisterWindowMessages(const char16_t *const *names, UINT *numbers, int count);

// The voice lease is the Linux endpoints' guard against an end datagram
// that never comes; a Win32 window has its messages from the system, and
// no lease goes anywhere.
constexpr bool kPlVoiceLeaseOnWire = false;
inline BOOL PlPostVoiceLease(HWND, bool, DWORD, uint64_t, uint64_t) { return FALSE; }
inline void PlWindowRelease() {}

// ---- Sound -------------------------------------------------------------------

// PlaySoundW, also noting how long the sound lasts (from its RIFF header),
// since the system player says nothing when a sound has played:
// PlSoundIsPlaying answers from that.  The sound is an image, a path as the
// module's text or null, so the call takes any of them; module code calls
// it by the system's name.
BOOL PlPlaySound(const void *sound, HMODULE module, DWORD flags);
#undef PlaySoundW
#define PlaySoundW PlPlaySound

// TRUE until the sound last given to PlaySoundW has had its playing time.
BOOL PlSoundIsPlaying();

// The playing time of a RIFF/WAVE image (its data at the format's byte
// rate), read no further than its RIFF size; 0 when the image is not one.
uint64_t PlWaveImagePlayingMs(const uint8_t *image);

// Nothing of the system's sound services is kept between calls.
inline void PlAudioRelease() {}

// What the devices have played, for the voice lease; with no lease on this
// system's windows nobody asks.
struct PlAudioProgress {
    uint64_t played;
    uint64_t playedAtMs;
    bool starting;
};
inline PlAudioProgress PlAudioProgressNow() { return PlAudioProgress{0, 0, false}; }
