/*
 * Keeps one mutex-guarded record that StageSamples and SpeechCutAndWaitIdle write and the
 * stagingdouble functions set up and read back. Threads may therefore stage while a test looks on.
 * The record outlives each test, so Reset must clear the previous one's bytes, counts, limit and
 * hook.
 */
#include "support/tts_staging_double.h"

#include <mutex>

#include "speech/tts_staging_link.h"

namespace stagingdouble {
namespace {

struct State {
    std::mutex mu;
    std::vector<uint8_t> staged;
    int64_t refuseAfter = -1;
    int pieces = 0, refusals = 0, flushes = 0, cuts = 0;
    std::function<void()> cutHook;
};

State &S()
{
    // Never deleted, so a thread still running at process exit finds the mutex intact.
    static State *state = new State;
    return *state;
}

} // namespace

void Reset()
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().staged.clear();
    S().refuseAfter = -1;
    S().pieces = S().refusals = S().flushes = S().cuts = 0;
    S().cutHook = nullptr;
}

void RefuseAfter(int64_t bytes)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().refuseAfter = bytes;
}

std::vector<uint8_t> Staged()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().staged;
}

int Pieces()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().pieces;
}

int Refusals()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().refusals;
}

int Flushes()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().flushes;
}

int Cuts()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().cuts;
}

void SetCutHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().cutHook = std::move(hook);
}

} // namespace stagingdouble

int32_t StageSamples(const void *samples, int32_t byteCount)
{
    stagingdouble::State &s = stagingdouble::S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Tested before adding, so the piece that crosses the limit is taken whole: with limit 100 and
    // 60-byte pieces, two pass (120 staged) and the third is refused.
    if (s.refuseAfter >= 0 && static_cast<int64_t>(s.staged.size()) >= s.refuseAfter) {
        s.refusals++;
        return -1;
    }
    if (samples == nullptr && byteCount == 0) {
        s.flushes++;
        return 0;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(samples);
    s.staged.insert(s.staged.end(), bytes, bytes + byteCount);
    s.pieces++;
    return 0;
}

void SpeechCutAndWaitIdle()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(stagingdouble::S().mu);
        stagingdouble::S().cuts++;
        // Copied out and run unlocked: a hook waiting for a thread inside StageSamples would
        // otherwise deadlock.
        hook = stagingdouble::S().cutHook;
    }
    if (hook)
        hook();
}
