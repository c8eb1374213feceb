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
// Thread message queues (PostThreadMessageW, GetMessageW, PeekMessageW) are
// in-process only; the wave-out devices post their MM_WOM_* messages there.
//
// The endpoint directory: $CUSDLL_WINDOW_DIR, else $XDG_RUNTIME_DIR/cusdll-windows,
// else /tmp/cusdll-windows-<uid>.  It must be a directory (not a symbolic
// link), belong to the user and be closed to everyone else (mode 0700),
// otherwise nothing is found or posted, and that is said once on standard
// error.  It is opened once and used through its descriptor.
#pragma once

#include "pl_types.h"

typedef struct PlWindow *HWND;

// Every endpoint of the user.
#define HWND_BROADCAST ((HWND)(uintptr_t)0xFFFF)

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// Numbers RegisterWindowMessageW hands out.
#define PL_REGISTERED_MESSAGE_FIRST 0xC000u
#define PL_REGISTERED_MESSAGE_LAST 0xFFFFu

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2

struct MSG {
    HWND hwnd; // always null: only thread messages are queued in-process
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time; // platform clock, milliseconds, when posted
};
typedef MSG *LPMSG;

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

// Queues a message for a thread of this process.  The queue is made on
// first use, by the poster or the reader.  FALSE when the queue is full or
// no queue is left.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// Takes the calling thread's first message within filterMin..filterMax
// (both 0: any), waiting for one through PlWait.  0 for WM_QUIT, -1 on
// failure, else non-zero.  window must be null.
BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);

// As GetMessageW without waiting: FALSE when no message matches.
BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);

// Writes caption and text to standard error and the system log, and
// returns IDOK at once: there is nobody to dismiss a box.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// There is no foreground window; null.
HWND GetForegroundWindow();

// ---- The voice lease -------------------------------------------------------
//
// A voice start and its end are two datagrams; a sender that is stopped or
// whose sound has wedged in between would leave the head unit waiting for
// an end that does not come.  So while a voice is open its sender renews a
// lease on the wire (pl_window_wire.h), every CUSDLL_VOICE_RENEW_MS (default
// 250, read at each voice start) while its sound makes progress, each
// renewal holding for four intervals.  The renewals come from the output
// threads as they play (PlVoiceLeaseProgress), never from a timer, so a
// stopped process or an output that plays nothing lets the lease lapse; the
// receiver reports that.  One voice is open at a time: a start opens a new
// one, the next end closes it.

// A voice start has been posted to window: its lease opens there.
void PlVoiceLeaseOpen(HWND window);
// The open voice is about to wait ms on purpose (a start or end delay): one
// renewal that holds for that wait too.
void PlVoiceLeaseExtend(DWORD ms);
// The open voice's end has been posted: its lease closes.
void PlVoiceLeaseClose();
// An output has played more: renews the open voice's lease when an interval
// has passed since the last renewal.  For the audio family's output threads.
void PlVoiceLeaseProgress();
// Forgets the open voice without closing it (module exit, test reset): its
// lease lapses at the receiver.
void PlVoiceLeaseDrop();

// ---- For the platform layer and tests ------------------------------------

// Drops the queue of a thread that has ended (thread ids are reused).
void PlMessageQueueRelease(DWORD threadId);

// Closes what posting keeps open between calls (the sending socket, the
// endpoint directory), the calling thread's queue and the descriptors of
// unused queues; each is made again on its next use.  For the module's exit.
void PlWindowRelease();

// Test support: scans of the endpoint directory so far.
unsigned PlWindowScanCount();

// Test support: forgets every thread queue.  No thread may be using them.
// (The endpoint directory's path is looked at on every call, so a changed
// CUSDLL_WINDOW_DIR takes effect at once.)
void PlWindowReset();
