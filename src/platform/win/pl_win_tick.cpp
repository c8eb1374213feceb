// GetTickCount extended to 64 bits (pl_win_tick.h).
#include "platform/win/pl_win_tick.h"

#include <atomic>

#include "platform/win/pl_win.h"

#undef GetTickCount

namespace {
// The last 64-bit tick handed out; the next is built on it.
std::atomic<uint64_t> lastTick{0};
} // namespace

uint64_t PlTick64()
{
    uint64_t last = lastTick.load();
    for (;;) {
        uint64_t next = PlTickAfter(last, ::GetTickCount());
        // Another thread may have moved it on meanwhile: its reading is
        // then as new as ours, and the later of the two stays.
        if (next <= last)
            return last;
        if (lastTick.compare_exchange_weak(last, next))
            return next;
    }
}
