// The voice end against a driver that counts what it has buffered as
// played: its position runs ahead of the sound by as much as it holds.  The
// PCM is ALSA's "null" plugin, named in a configuration of the test's own;
// the calls that say what was played (write, delay, state, drain) are
// answered by a model of a sound server that plays what it is given in
// order at the stream's rate, on the virtual clock, and reports nothing as
// still to play.  What the listener hears is the model's time line, and the
// end must come after it, however far ahead the position is.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cusdll.h"
#include "platform/pl_syscall.h"
#include "platform/platform.h"
#include "support/alsa_null_pcm.h"
#include "support/prompt_fixture.h"
#include "support/speech_fixture.h"

#if CUSDLL_HAVE_ALSA

#include <alsa/asoundlib.h>

namespace aheaddriver {

constexpr uint64_t kRate = 16000;       // frames per second; mono 16-bit
constexpr uint64_t kHoldFrames = kRate; // the most the server takes ahead of its playing: 1 s
constexpr uint64_t kEndPollMs = 100;    // the prompt end timer's poll
constexpr uint64_t kSpeechLookMs = 40;  // the speech drain's last look

// What the server was given, in order: each write's frames are heard from
// when the frames before them have been, or from when they came.
struct Heard {
    uint64_t firstFrame, frames;
    uint64_t fromUs; // when its first frame begins to sound, microseconds
};

struct AheadServer {
    std::mutex lock;
    std::vector<Heard> heard;
    uint64_t frames = 0; // given so far, over every stream
    uint64_t endUs = 0;  // when everything given so far has sounded
    uint64_t writes = 0;

    void Reset()
    {
        std::lock_guard<std::mutex> g(lock);
        heard.clear();
        frames = endUs = writes = 0;
    }
    static uint64_t NowUs() { return PlNowMs() * 1000; }
    // Frames given but not yet heard.
    uint64_t HeldLocked(uint64_t nowUs) const { return endUs > nowUs ? (endUs - nowUs) * kRate / 1000000 : 0; }
    // When the frame at stream offset `frame` (over every write) has
    // sounded, in ms; 0 if never given.
    uint64_t HeardAtMs(uint64_t frame)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const Heard &h : heard)
            if (frame >= h.firstFrame && frame < h.firstFrame + h.frames)
                return (h.fromUs + (frame - h.firstFrame + 1) * 1000000 / kRate + 999) / 1000;
        return 0;
    }
    uint64_t Frames()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames;
    }
};

AheadServer server;

long AheadWritei(_snd_pcm *, const void *, unsigned long count)
{
    std::lock_guard<std::mutex> g(server.lock);
    uint64_t now = AheadServer::NowUs();
    uint64_t held = server.HeldLocked(now);
    uint64_t n = std::min<uint64_t>(count, held < kHoldFrames ? kHoldFrames - held : 0);
    if (n == 0)
        return -EAGAIN;
    uint64_t from = std::max(server.endUs, now);
    server.heard.push_back(Heard{server.frames, n, from});
    server.frames += n;
    server.endUs = from + n * 1000000 / kRate;
    server.writes++;
    return static_cast<long>(n);
}

// Everything given counts as played: the position runs ahead.
int AheadDelay(_snd_pcm *, long *delay)
{
    *delay = 0;
    return 0;
}

int AheadState(_snd_pcm *) { return SND_PCM_STATE_RUNNING; }
int AheadStart(_snd_pcm *) { return 0; }

// What was given plays out whatever the output does next: the driver's
// position, not its sound, is what is wrong with it.
int AheadDrop(_snd_pcm *) { return 0; }

// A drain returns once the server has played what it holds.
int AheadDrain(_snd_pcm *)
{
    uint64_t untilMs;
    {
        std::lock_guard<std::mutex> g(server.lock);
        untilMs = (server.endUs + 999) / 1000;
    }
    uint64_t now = PlNowMs();
    if (untilMs > now)
        Sleep(static_cast<DWORD>(untilMs - now));
    return 0;
}

// The null PCM with the model answering, for a test's audio.
struct AheadDriver {
    alsatest::NullPcm pcm;

    void Install()
    {
        ASSERT_NO_FATAL_FAILURE(pcm.Name());
        server.Reset();
        pcm.Use({{"snd_pcm_writei", &AheadWritei},
                 {"snd_pcm_delay", &AheadDelay},
                 {"snd_pcm_state", &AheadState},
                 {"snd_pcm_start", &AheadStart},
                 {"snd_pcm_drop", &AheadDrop},
                 {"snd_pcm_drain", &AheadDrain}});
    }
    void Remove() { pcm.Remove(); }
};

using prompttest::MakeImage;
using prompttest::Ramp;
using windowtest::Received;

class PromptEndOnAheadDriver : public prompttest::PromptTest {
  protected:
    void SetUp() override
    {
        PromptTest::SetUp();
        driver.Install();
        config.notifyMessage = 0x401;
        config.startWParam = 1;
        config.endWParam = 2;
    }
    void TearDown() override
    {
        StopEndTimer();
        PromptStateReset();
        PlaySoundW(nullptr, nullptr, 0);
        driver.Remove();
        PromptTest::TearDown();
    }
    AheadDriver driver;
};

// The play-out floor and the give-up both count from when the output
// started, not from the request: with a start delay the position says the
// prompt has played the moment it is written, so an end timed from the
// request comes as soon as the sound begins.  A delay beyond the give-up
// (2 s past the sound's length) shows a give-up timed from the request.
TEST_F(PromptEndOnAheadDriver, EndFollowsTheSoundWhateverTheStartDelay)
{
    const struct {
        const char *what;
        int32_t waveMode, directWaveOut;
    } paths[] = {
        {"single wave-out", 0, 1},
        {"paired wave-out", 4, 0},
        {"sound player", 0, 0},
    };
    for (const auto &p : paths) {
        for (int32_t startDelay : {300, 1000, 2500}) {
            SCOPED_TRACE(std::string(p.what) + ", startDelayMs " + std::to_string(startDelay));
            StopEndTimer();
            PromptStateReset();
            PlaySoundW(nullptr, nullptr, 0);
            config.waveMode = p.waveMode;
            config.directWaveOut = p.directWaveOut;
            config.startDelayMs = startDelay;
            config.endDelayMs = 0;
            config.padMode = 0;
            Apply();
            StoreVolume(0xFFFFFFFFu);
            StartEndTimer();
            hmi->Drain();
            uint64_t before = server.Frames();
            std::vector<unsigned char> image = MakeImage(16000, Ramp(4000), 524288); // 250 ms
            uint64_t requested = PlNowMs();
            Play(image, 8000);
            Received start, end;
            ASSERT_TRUE(hmi->Next(&start, 0));
            ASSERT_EQ(start.wparam, 1u);
            ASSERT_TRUE(hmi->Next(&end, 10000));
            ASSERT_EQ(end.wparam, 2u);
            ASSERT_EQ(server.Frames() - before, 4000u) << "the server was given the prompt and nothing else";
            uint64_t first = server.HeardAtMs(before);
            uint64_t last = server.HeardAtMs(before + 3999);
            EXPECT_GE(first, requested + static_cast<uint64_t>(startDelay)) << "the sound began before its delay";
            EXPECT_GE(end.at, last) << "the end came " << last - end.at << " ms before the last sample was heard";
            EXPECT_LE(end.at, last + kEndPollMs);
        }
    }
}

class SpeechEndOnAheadDriver : public speechtest::SpeechFixture {
  protected:
    void SetUp() override
    {
        SpeechFixture::SetUp();
        driver.Install();
    }
    void TearDown() override
    {
        SpeechChannelShutdown();
        driver.Remove();
        SpeechFixture::TearDown();
    }
    AheadDriver driver;
};

// Every job's end waits for its own sound: the least time a job takes is
// counted from that job's first block on the device.  Counted from the
// first job's, every later job would have had its time before it began,
// and the position (all of it played at once) would end it early.
TEST_F(SpeechEndOnAheadDriver, EveryJobEndsAfterItsOwnLastSample)
{
    using speechtest::kBlock;
    Start();
    const size_t sizes[] = {kBlock + 5000, 2 * kBlock + 600, 3000, kBlock};
    int job = 0;
    for (size_t bytes : sizes) {
        SCOPED_TRACE("job " + std::to_string(++job) + ", " + std::to_string(bytes) + " bytes");
        // A pause between the jobs, as a head unit has between prompts.
        Sleep(700);
        uint64_t before = server.Frames();
        speechtest::Bytes data = speechtest::Pattern(bytes, static_cast<uint8_t>(job));
        ASSERT_GT(SubmitPath(Path("job.wav", data)), 0);
        std::vector<Received> got = UntilEnd(10000);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back().wparam, speechtest::kEndW);
        uint64_t last = server.HeardAtMs(before + bytes / 2 - 1);
        ASSERT_NE(last, 0u) << "the job's last sample never reached the server";
        EXPECT_GE(got.back().at, last) << "the end came " << last - got.back().at
                                       << " ms before the last sample was heard";
        EXPECT_LE(got.back().at, last + kSpeechLookMs);
    }
}

} // namespace aheaddriver

#endif // CUSDLL_HAVE_ALSA
