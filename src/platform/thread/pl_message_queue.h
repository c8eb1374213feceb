// In-process thread message queues: PostThreadMessageW, GetMessageW,
// PeekMessageW.  The wave-out devices post their MM_WOM_* messages here; a
// reader waits through PlWait, so the platform clock and thread termination
// apply.
#pragma once

#include "platform/pl_types.h"

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

struct MSG {
    HWND hwnd; // always null: only thread messages are queued in-process
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time; // platform clock, milliseconds, when posted
};
typedef MSG *LPMSG;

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

// ---- For the platform layer and tests ------------------------------------

// Drops the queue of a thread that has ended (thread ids are reused).
void PlMessageQueueRelease(DWORD threadId);

// Closes the calling thread's queue and the descriptors of unused queues;
// each is made again on its next use.  For the module's exit.
void PlMessageQueuesRelease();

// Test support: forgets every thread queue.  No thread may be using them.
void PlMessageQueuesReset();
