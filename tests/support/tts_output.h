// The output callback (parameter 1025) a TTS engine under test hands its
// samples to: it keeps them, refuses from a chosen piece on, or holds the
// first piece until the test releases it, so a stop can be made while the
// engine is mid-sentence.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ttstest {

struct Output {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int16_t> samples;
    int offered = 0;     // pieces offered, taken or not
    int pieces = 0;      // pieces taken
    int refuseFrom = -1; // refuse the piece with this index and later ones
    // Pause: the first piece blocks until released.
    bool pauseFirst = false, paused = false, released = false;
    int offeredAfterRelease = 0;
};

// Where Collect keeps what it is given; the test points it at its own.
inline Output *output = nullptr;

inline int32_t Collect(uintptr_t, uintptr_t, const void *samples, uint32_t byteCount)
{
    std::unique_lock<std::mutex> lock(output->mu);
    int index = output->offered++;
    if (output->released)
        output->offeredAfterRelease++;
    if (output->refuseFrom >= 0 && index >= output->refuseFrom)
        return -1;
    EXPECT_EQ(byteCount % 2, 0u);
    const int16_t *s = static_cast<const int16_t *>(samples);
    output->samples.insert(output->samples.end(), s, s + byteCount / 2);
    output->pieces++;
    if (output->pauseFirst && index == 0) {
        output->paused = true;
        output->cv.notify_all();
        output->cv.wait_for(lock, std::chrono::seconds(20), [] { return output->released; });
    }
    return 0;
}

} // namespace ttstest
