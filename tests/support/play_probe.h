// When the capture backend played what: it writes each step of sound to its
// file at the moment that step's playing time begins, so a probe in front of
// its write call (the platform layer's "write" entry) learns, on the
// platform clock, when every byte of an output was played.  Optionally the
// probe holds one write up for a while on the platform clock, as a device
// that is slow to take a step.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "platform/pl_syscall.h"
#include "platform/platform.h"

namespace playprobe {

struct Write {
    uint64_t at;     // platform clock, ms
    uint64_t before; // bytes the probe saw before this write
    uint64_t bytes;
};

struct State {
    std::mutex mu;
    std::vector<Write> writes;
    uint64_t total = 0;
    std::atomic<DWORD> holdNextMs{0};
};

inline State &Probe()
{
    static State s;
    return s;
}

inline ssize_t ProbedWrite(int fd, const void *buffer, size_t count)
{
    DWORD hold = Probe().holdNextMs.exchange(0);
    if (hold != 0)
        Sleep(hold);
    uint64_t at = PlNowMs();
    ssize_t n = write(fd, buffer, count);
    if (n > 0) {
        std::lock_guard<std::mutex> lock(Probe().mu);
        Probe().writes.push_back(Write{at, Probe().total, static_cast<uint64_t>(n)});
        Probe().total += static_cast<uint64_t>(n);
    }
    return n;
}

// Installs the probe (and forgets what it saw); Remove puts the real call back.
inline void Install()
{
    {
        std::lock_guard<std::mutex> lock(Probe().mu);
        Probe().writes.clear();
        Probe().total = 0;
    }
    Probe().holdNextMs.store(0);
    PlSetSystemCall("write", reinterpret_cast<PlSystemCall>(&ProbedWrite));
}
inline void Remove() { PlSetSystemCall("write", nullptr); }

// The next write is held up for ms on the platform clock.
inline void HoldNextWrite(DWORD ms) { Probe().holdNextMs.store(ms); }

inline std::vector<Write> Writes()
{
    std::lock_guard<std::mutex> lock(Probe().mu);
    return Probe().writes;
}

// When the byte at stream offset `offset` (counted over every write the
// probe saw) finished playing, for a sound of bytesPerMs; 0 if never.
inline uint64_t PlayedAt(uint64_t offset, uint64_t bytesPerMs)
{
    for (const Write &w : Writes())
        if (offset >= w.before && offset < w.before + w.bytes)
            return w.at + (offset - w.before + 1 + bytesPerMs - 1) / bytesPerMs;
    return 0;
}

inline uint64_t FirstWriteAt()
{
    std::vector<Write> w = Writes();
    return w.empty() ? 0 : w.front().at;
}

inline uint64_t TotalBytes()
{
    std::lock_guard<std::mutex> lock(Probe().mu);
    return Probe().total;
}

} // namespace playprobe
