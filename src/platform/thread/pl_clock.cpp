// The real clock: the system's monotonic clock, or the virtual clock's time
// while tests have it on (pl_virtual_clock.cpp).
#include "platform/thread/pl_thread_internal.h"

#include <time.h>

#include "platform/thread/pl_clock.h"

namespace plcore {

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t NowLocked()
{
    if (core.virtualClock)
        return core.virtualNow;
    return static_cast<uint64_t>(static_cast<int64_t>(MonotonicMs()) + core.realOffset.load());
}

} // namespace plcore

using namespace plcore;

uint64_t PlNowMs()
{
    // Every serial read asks the time: on the real clock that takes no lock.
    if (!core.virtualClock.load(std::memory_order_acquire))
        return static_cast<uint64_t>(static_cast<int64_t>(MonotonicMs()) +
                                     core.realOffset.load(std::memory_order_relaxed));
    Lock();
    uint64_t now = NowLocked();
    Unlock();
    return now;
}

DWORD GetTickCount() { return static_cast<DWORD>(PlNowMs()); }

uint32_t PlMsUntil(uint64_t deadline)
{
    uint64_t now = PlNowMs();
    if (now >= deadline)
        return 0;
    uint64_t left = deadline - now;
    return left >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(left);
}
