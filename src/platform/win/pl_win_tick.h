// The system's millisecond tick as 64 bits, from the 32-bit GetTickCount
// every Windows has (GetTickCount64 is missing on some): the 32 bits wrap
// every 49.7 days, and each reading carries the wraps seen so far.
#pragma once

#include <cstdint>

// The 64-bit tick that follows `last` when the 32-bit tick reads `now`:
// `now` is taken as at most one wrap after `last`, which holds while the
// tick is read at least once in 49.7 days.
inline uint64_t PlTickAfter(uint64_t last, uint32_t now)
{
    uint64_t high = last & ~uint64_t{0xFFFFFFFFu};
    uint32_t low = static_cast<uint32_t>(last);
    return (high | now) + (now < low ? uint64_t{1} << 32 : 0);
}

// GetTickCount extended to 64 bits; never goes back, from any thread.
uint64_t PlTick64();
