// Window messages.
//
// There is no window system here.  The window that receives voice
// notifications belongs to another program (the head unit's HMI), so a
// "window" is an endpoint: a local datagram socket with a class name and a
// title, in a per-user directory, made with the receiver library
// (receiver/cusdll_receiver.h).  FindWindowW looks endpoints up, PostMessageW
// sends one datagram without waiting, HWND_BROADCAST reaches every endpoint,
// and RegisterWindowMessageW gives every process of the user the same number
// for the same name.
//
// Thread message queues (PostThreadMessageW, GetMessageW) are in-process
// and belong to the thread family (pl_message_queue.h).
//
// The endpoint directory: $CUSDLL_WINDOW_DIR, else $XDG_RUNTIME_DIR/cusdll-windows,
// else /tmp/cusdll-windows-<uid>.  It must be a directory (not a symbolic
// link), belong to the user and be closed to everyone else (mode 0700),
// otherwise nothing is found or posted, and that is said once on standard
// error.  It is opened once and used through its descriptor.
#pragma once

#include "platform/pl_types.h"
#include "platform/thread/pl_message_queue.h"

// Every endpoint of the user.
#define HWND_BROADCAST ((HWND)(uintptr_t)0xFFFF)

// Numbers RegisterWindowMessageW hands out.
#define PL_REGISTERED_MESSAGE_FIRST 0xC000u
#define PL_REGISTERED_MESSAGE_LAST 0xFFFFu

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2

// Finds an endpoint by class name or, with className null, by title.  Null
// when none is alive or the directory is not private to the user.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// Sends {message, wParam, lParam} to one endpoint, or to all of them with
// HWND_BROADCAST.  Never blocks: a full or vanished receiver loses the
// message.  FALSE when nothing could be sent.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The number registered for name (ASCII case ignored), the same in every
// process of the user, in 0xC000..0xFFFF; 0 on failure, or when another
// process holds the registry and the name is not in it yet.
UINT RegisterWindowMessageW(LPCWSTR name);

// Registers up to 8 names under one hold of the registry lock.  The lock is
// waited for at most 5 ms on the platform clock.  PL_REGISTER_OK: numbers
// filled (0 for a name that could not be registered).  When the lock is
// held by someone else, names already in the registry are read without it:
// PL_REGISTER_OK if all were there, else PL_REGISTER_BUSY (try again later;
// numbers not to be used).  PL_REGISTER_FAILED: no registry.
enum PlRegisterResult { PL_REGISTER_OK = 0, PL_REGISTER_BUSY = 1, PL_REGISTER_FAILED = 2 };
PlRegisterResult PlRegisterWindowMessages(const LPCWSTR *names, UINT *numbers, int count);

// Writes caption and text to standard error and the system log, and
// returns IDOK at once: there is nobody to dismiss a box.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// There is no foreground window; null.
HWND GetForegroundWindow();

// ---- The voice lease on the wire --------------------------------------------
//
// A voice start and its end are two datagrams; a sender that is stopped or
// whose sound has wedged in between would leave the head unit waiting for
// an end that does not come.  So while a voice is open its sender keeps a
// lease at the receiver (wire/window_wire.h); when and for how long is the
// module's voice lease policy (notify/voice_lease.h).  This only sends.

// Whether leases go on the wire (the Windows family has no such wire).
constexpr bool kPlVoiceLeaseOnWire = true;

// Sends one lease record to window's lease socket: open, held for leaseMs
// from its arrival, or closed (leaseMs and renewal go as 0).  Never blocks;
// FALSE when nothing could be sent.
BOOL PlPostVoiceLease(HWND window, bool open, DWORD leaseMs, uint64_t voice, uint64_t renewal);

// ---- For the platform layer and tests ------------------------------------

// Closes what posting keeps open between calls (the sending socket, the
// endpoint directory); each is made again on its next use.  For the
// module's exit.  Tests need no reset: the endpoint directory's path is
// looked at on every call, so a changed CUSDLL_WINDOW_DIR takes effect at
// once.
void PlWindowRelease();

// Test support: scans of the endpoint directory so far.
unsigned PlWindowScanCount();
