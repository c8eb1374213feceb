// One-time set-up (pl_win_once.h).
#include "platform/win/pl_win_once.h"

#include "platform/win/pl_win.h"

// The system's own sleep: the virtual clock's would set itself up first.
#undef Sleep

void PlRunOnce(PlOnce *once, void (*setUp)())
{
    if (InterlockedCompareExchange(&once->state, 0, 0) == 2)
        return;
    if (InterlockedCompareExchange(&once->state, 1, 0) == 0) {
        setUp();
        InterlockedExchange(&once->state, 2);
        return;
    }
    // Another thread sets it up; its set-up is short (a lock, an event).
    while (InterlockedCompareExchange(&once->state, 0, 0) != 2)
        ::Sleep(1);
}
