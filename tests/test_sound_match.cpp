// The hearing check of a played sound, on a sink of another rate and layout
// than the sound's: a desktop's 48 kHz stereo sink plays a 16 kHz mono
// prompt converted, and the check compares at the sink's own rate.  It holds
// when the sound is complete and fails when a stretch of it is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/sound_match.h"

namespace {

using namespace soundmatch;

// What a server records from its 48 kHz stereo monitor: the sound
// converted by a cheaper converter than the check's, both channels alike
// (ReadWav averages them), between stretches of silence; cut samples from
// cutAt are lost.
std::vector<int16_t> Played(const std::vector<int16_t> &sound, unsigned from, unsigned to, size_t cutAt, size_t cut)
{
    std::vector<int16_t> converted = Resample(sound, from, to, true);
    for (size_t i = cutAt; i < std::min(cutAt + cut, converted.size()); i++)
        converted[i] = 0;
    std::vector<int16_t> recording(to / 5, 0);
    recording.insert(recording.end(), converted.begin(), converted.end());
    recording.insert(recording.end(), to / 5, 0);
    return recording;
}

TEST(SoundMatch, ComparesAtTheSinksOwnRate)
{
    std::vector<int16_t> sound = Sweep(16000, 600);
    if (Resample(sound, 16000, 48000).empty())
        GTEST_SKIP() << "built without libsamplerate (libsamplerate0-dev): no conversion to compare at 48 kHz";
    struct Case {
        const char *what;
        size_t cutAt, cut; // at 48 kHz
        bool complete;
    } const cases[] = {
        {"complete", 0, 0, true},
        {"20 ms missing in the middle", 48000 * 300 / 1000, 48000 * 20 / 1000, false},
        {"the last 10 ms missing", 48000 * 590 / 1000, 48000, false},
    };
    for (const Case &c : cases) {
        std::vector<int16_t> recording = Played(sound, 16000, 48000, c.cutAt, c.cut);
        Match m = Find(Resample(sound, 16000, 48000), recording);
        EXPECT_EQ(Complete(m), c.complete) << c.what << ": " << Describe(m, 48000);
        EXPECT_TRUE(m.found) << c.what;
    }
}

} // namespace
