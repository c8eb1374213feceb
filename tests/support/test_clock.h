// The system's monotonic clock, for tests that wait on something outside
// the module (a child process, a sound server, a peer on a socket), where
// the platform clock may be the virtual one.
#pragma once

#include <time.h>

#include <cstdint>

inline uint64_t MonoMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

inline double MonoSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
