// Prompt playback: silence, duration and gain as tables, and the output
// paths checked on what the capture backend recorded.
#include <climits>

#include "cusdll.h"
#include "support/prompt_fixture.h"

using prompttest::CaptureFile;
using prompttest::Get32;
using prompttest::MakeImage;
using prompttest::PromptTest;
using prompttest::Ramp;
using prompttest::SamplesOf;
using windowtest::Received;

namespace {

class PromptPlayback : public PromptTest {};

constexpr size_t kPromptLimit = 524288;

struct SilenceCase {
    int32_t padMode;
    int32_t channel;
    uint32_t dataLength;
    bool prepend;
    int32_t added;
};

TEST_F(PromptPlayback, SilenceSizesAndLimits)
{
    const SilenceCase cases[] = {
        {31, 0, 40000, false, 30720},        // three blocks fit under 524,288
        {34, 1, 50000, true, 30720},         // 80,772 is below 102,400
        {34, 1, 80720, false, 20480},        // three would give 111,492: two
        {12, 1, 100000, true, 0},            // one would give 110,292
        {500, 0, 0, false, 512000},          // fifty blocks
        {600, 0, 0, true, 522240},           // at most 51 blocks fit
        {600, 2, 0, false, 522240},          // only exactly 1 takes the small limit
        {600, 1, 0, false, 92160},           // nine blocks under 102,400
        {50, 0, 513996, false, 0},           // would reach the limit exactly
        {50, 0, 513994, true, 10240},        // one sample below it
        {9, 0, 0, false, 0},                 // tens 0: no blocks
        {-20, 0, 0, true, 0},                // negative: none
        {INT32_MAX, 0, 1000, false, 522240}, // a huge count is cut to what fits
        {INT32_MAX, 1, 1000, true, 92160},
    };
    for (const SilenceCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.padMode) + "/" + std::to_string(c.channel) + "/" + std::to_string(c.dataLength));
        config.padMode = c.padMode;
        Apply();
        std::vector<int16_t> samples = Ramp(c.dataLength / 2, 100);
        std::vector<unsigned char> image = MakeImage(16000, samples, kPromptLimit + 4096);
        std::fill(image.begin() + 44 + c.dataLength, image.end(), 0xEE);
        uint32_t riff = Get32(image, 4);
        int32_t added = c.prepend ? PrependSilence(image.data(), c.channel) : AppendSilence(image.data(), c.channel);
        EXPECT_EQ(added, c.added);
        uint32_t length = Get32(image, 40);
        EXPECT_EQ(length, c.dataLength + static_cast<uint32_t>(c.added));
        EXPECT_EQ(Get32(image, 4), riff + static_cast<uint32_t>(c.added));
        // The host's buffer is only promised up to the limit.
        size_t limit = c.channel == 1 ? 102400 : kPromptLimit;
        EXPECT_LT(length + 52, limit);
        for (size_t i = 44 + length; i < image.size(); i++)
            ASSERT_EQ(image[i], 0xEE) << "written at " << i;
        std::vector<int16_t> now = SamplesOf(image);
        size_t zeros = static_cast<size_t>(c.added) / 2;
        size_t first = c.prepend ? zeros : 0;
        for (size_t i = 0; i < samples.size(); i++)
            ASSERT_EQ(now[first + i], samples[i]) << i;
        size_t silenceAt = c.prepend ? 0 : samples.size();
        for (size_t i = 0; i < zeros; i++)
            ASSERT_EQ(now[silenceAt + i], 0) << i;
    }
}

TEST_F(PromptPlayback, LengthsFromTheImageCannotCauseWritesOrOverflow)
{
    config.padMode = 54;
    Apply();
    std::vector<unsigned char> image = MakeImage(16000, Ramp(16), 1024);
    for (uint32_t bogus : {0xFFFFFFF0u, 0x80000000u, 0x7FFFFFFFu, 524237u}) {
        uint32_t v = bogus;
        memcpy(&image[40], &v, 4);
        std::vector<unsigned char> before = image;
        EXPECT_EQ(PrependSilence(image.data(), 0), 0);
        EXPECT_EQ(AppendSilence(image.data(), 0), 0);
        EXPECT_EQ(image, before);
    }
}

// Silence goes only where the chunk sizes stay true to the buffer: format
// chunk of 16 bytes at 12, data chunk at 36.  An image whose RIFF size
// already spans the host's buffer and whose chunks lie elsewhere is played
// as it is, and the sound player reads nothing past the buffer (ASan).
TEST_F(PromptPlayback, SilenceGoesOnlyIntoTheCanonicalLayout)
{
    struct Layout {
        const char *what;
        const char *tag12;
        uint32_t size16;
        const char *tag36;
    } layouts[] = {
        {"list chunk first", "LIST", 16, "data"},
        {"longer format chunk", "fmt ", 18, "data"},
        {"no data chunk at 36", "fmt ", 16, "LIST"},
        // Its chunk walk would end 4 bytes before the buffer's end, and go
        // past it once silence grew the RIFF size.
        {"unknown chunk spanning the buffer", "JUNK", static_cast<uint32_t>(kPromptLimit - 24), "data"},
    };
    config.padMode = 33; // three blocks appended
    Apply();
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.what);
        std::vector<unsigned char> image = MakeImage(16000, Ramp(8000, 5), kPromptLimit);
        memcpy(&image[12], l.tag12, 4);
        memcpy(&image[16], &l.size16, 4);
        memcpy(&image[36], l.tag36, 4);
        uint32_t spans = static_cast<uint32_t>(image.size() - 8);
        memcpy(&image[4], &spans, 4);
        std::vector<unsigned char> before = image;
        EXPECT_EQ(AppendSilence(image.data(), 0), 0);
        EXPECT_EQ(PrependSilence(image.data(), 0), 0);
        EXPECT_EQ(image, before);
        Play(image, 16000); // system sound player
        PlaySoundW(nullptr, nullptr, 0);
        EXPECT_EQ(image, before);
    }
}

TEST_F(PromptPlayback, DurationTable)
{
    struct {
        int64_t bytes;
        int32_t rate;
        int32_t ms;
    } cases[] = {
        {44100, 22050, 1000},
        {32000, 16000, 1000},
        {1000, 11025, 45},
        {123456, 0, 0},
        {0, 16000, 0},
        {1, 16000, 0},
        {-32000, 16000, -1000},
        // Counts past 2,147,483 bytes: computed wide, not wrapped.
        {3000000, 16000, 93750},
        {2147483647, 8000, 134217727},
        // Beyond 32 bits of milliseconds: clamped.
        {INT64_C(10000000000000), 1, INT32_MAX},
        {INT64_C(10000000000000), -1, INT32_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PromptDuration(c.bytes, c.rate), c.ms) << c.bytes << " at " << c.rate;
}

struct GainCase {
    uint32_t gain;
    std::vector<int16_t> in, out;
};

TEST_F(PromptPlayback, GainTable)
{
    const GainCase cases[] = {
        {65535, {1000, -1, 1, 32767, -32768}, {1000, -1, 1, 32767, -32768}},
        {65528, {1000, -1, 1}, {1000, -1, 1}}, // q = 8 from 65,528 ...
        {73718, {1000, -1, 1}, {1000, -1, 1}}, // ... to 73,718
        {8191, {1000, -1, 1, -1000}, {125, -1, 0, -125}},
        {8190, {1000, -1, 32767}, {0, 0, 0}}, // below 8191: silence
        {0, {1000, -32768}, {0, 0}},
        {131070, {20000, -20000, 100, -3}, {32767, -32768, 200, -6}},
        // Products that overflow 32 bits: computed wide, then clamped.
        {0xFFFFFFFFu, {1, -1, 0, 32767}, {32767, -32768, 0, 32767}},
        {1u << 28, {32767, -32768, 1, -1}, {32767, -32768, 4096, -4097}},
    };
    config.waveMode = 3;
    Apply();
    for (const GainCase &c : cases) {
        SCOPED_TRACE(c.gain);
        fakehost::SetSampleGain(c.gain);
        std::vector<unsigned char> image = MakeImage(16000, c.in);
        image[40] += 1; // an odd last byte is left alone
        image.push_back(0x5A);
        ApplySampleGain(image.data());
        image[40] -= 1;
        EXPECT_EQ(SamplesOf(image), c.out);
        EXPECT_EQ(image.back(), 0x5A);
    }
    // Outside waveMode 3, or without a gain entry, nothing changes.
    fakehost::SetSampleGain(0);
    for (int mode : {0, 3}) {
        config.waveMode = mode;
        config.sampleGain = mode == 3 ? nullptr : config.sampleGain;
        Apply();
        std::vector<unsigned char> image = MakeImage(16000, {1000, -1000});
        ApplySampleGain(image.data());
        EXPECT_EQ(SamplesOf(image), (std::vector<int16_t>{1000, -1000}));
    }
}

struct PathCase {
    int32_t waveMode, directWaveOut, channel;
    const char *kind;
    bool gain;
};

TEST_F(PromptPlayback, OutputPathByModeAndChannel)
{
    const PathCase cases[] = {
        {4, 0, 0, "waveout", false}, {4, 1, 1, "waveout", false}, {3, 1, 0, "waveout", true},
        {3, 1, 1, "sound", true},    {3, 0, 0, "sound", false},   {3, 0, 1, "waveout", true},
        {0, 1, 0, "waveout", false}, {0, 1, 1, "sound", false},   {0, 0, 0, "sound", false},
        {0, 0, 1, "waveout", false}, {7, 0, 0, "sound", false},   {7, 2, 2, "waveout", false},
    };
    fakehost::SetSampleGain(131070); // doubles
    for (const PathCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.waveMode) + "/" + std::to_string(c.directWaveOut) + "/" +
                     std::to_string(c.channel));
        ClearCaptures();
        config.waveMode = c.waveMode;
        config.directWaveOut = c.directWaveOut;
        Apply();
        StoreVolume(0xFFFFFFFFu);
        std::vector<int16_t> samples = Ramp(1600, -800);
        std::vector<unsigned char> image = MakeImage(16000, samples);
        Play(image, 3200, c.channel);
        std::vector<int16_t> expected = samples;
        if (c.gain)
            for (int16_t &s : expected)
                s = static_cast<int16_t>(s * 2);
        EXPECT_EQ(SamplesOf(image), expected); // the gain goes into the image itself
        std::vector<CaptureFile> files = FinishedCaptures(500);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].kind, c.kind);
        EXPECT_EQ(files[0].samples(), expected);
        // Only prompt-channel requests notify.
        EXPECT_EQ(hmi->Drain().size(), c.channel == 0 ? 1u : 0u);
    }
}

TEST_F(PromptPlayback, NewPromptCutsOnlyItsOwnSlot)
{
    config.waveMode = 4;
    Apply();
    StoreVolume(0xFFFFFFFFu);
    std::vector<int16_t> a = Ramp(16000, 1), b = Ramp(16000, -5000), c = Ramp(16000, 3000);
    std::vector<unsigned char> ia = MakeImage(16000, a), ib = MakeImage(16000, b), ic = MakeImage(16000, c);
    Play(ia, 32000); // prompt slot, 1 s
    Sleep(100);
    Play(ib, 32000, 1); // second slot, goes on
    Sleep(200);
    Play(ic, 32000); // prompt slot again: cuts a at about 300 ms
    std::vector<CaptureFile> files = FinishedCaptures(2000);
    ASSERT_EQ(files.size(), 3u);
    std::vector<int16_t> cut = files[0].samples();
    EXPECT_GT(cut.size(), 0u);
    EXPECT_LT(cut.size(), a.size());
    EXPECT_NEAR(static_cast<double>(cut.size()), 4800.0, 800.0);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), a.begin()));
    EXPECT_EQ(files[1].samples(), b);
    EXPECT_EQ(files[2].samples(), c);

    // The same on the single device: a second-channel sound cuts the one
    // before it.
    config.waveMode = 0;
    Apply();
    ClearCaptures();
    Play(ia, 32000, 1);
    Sleep(100);
    Play(ib, 32000, 1);
    files = FinishedCaptures(2000);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_LT(files[0].samples().size(), a.size());
    EXPECT_EQ(files[1].samples(), b);
}

TEST_F(PromptPlayback, ZeroDurationNotifiesButPlaysNothing)
{
    config.busyFlagMode = 1;
    Apply();
    std::vector<unsigned char> image = MakeImage(0, Ramp(1600)); // rate 0
    Play(image, 3200);
    EXPECT_EQ(hmi->Drain().size(), 1u);
    EXPECT_EQ(promptTiming.promptState.load(), 0);
    EXPECT_EQ(CusDLL_IsPlaySound(), 1);
    std::vector<unsigned char> empty = MakeImage(16000, Ramp(1600));
    Play(empty, 0); // timedBytes 0, no silence
    EXPECT_EQ(hmi->Drain().size(), 1u);
    EXPECT_TRUE(FinishedCaptures(500).empty());
}

TEST_F(PromptPlayback, StartDelayComesBetweenTheStartAndTheSound)
{
    config.startDelayMs = 300;
    Apply();
    std::vector<unsigned char> image = MakeImage(16000, Ramp(1600));
    uint64_t before = Elapsed();
    Play(image, 3200);
    EXPECT_EQ(Elapsed() - before, 300u);
    EXPECT_EQ(promptTiming.promptStartTick.load(), before + 1000); // taken before the delay
    Received start;
    ASSERT_TRUE(hmi->Next(&start, 0));
    // A negative delay is no delay.
    config.startDelayMs = -1;
    Apply();
    before = Elapsed();
    Play(image, 3200);
    EXPECT_EQ(Elapsed(), before);
    FinishedCaptures(500); // the image must outlive its sound
}

TEST_F(PromptPlayback, LeadInPlaysFirstAndInsertsNoSilence)
{
    std::vector<unsigned char> leadIn = MakeImage(8000, Ramp(800, 7)); // 100 ms
    fakehost::WriteFile("empty.wav", std::string(leadIn.begin(), leadIn.end()));
    config.padMode = 21;
    Apply();
    std::vector<unsigned char> image = MakeImage(16000, Ramp(1600));
    uint64_t before = Elapsed();
    Play(image, 3200);
    EXPECT_GE(Elapsed() - before, 100u); // returned when the lead-in had played
    EXPECT_EQ(Get32(image, 40), 3200u);
    std::vector<CaptureFile> files = FinishedCaptures(500);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].kind, "sound");
    EXPECT_EQ(files[0].samples(), Ramp(800, 7));
    EXPECT_EQ(files[1].samples(), Ramp(1600));

    // Missing file: the prompt goes ahead.  Missing conversion: no lead-in.
    for (bool noConversion : {false, true}) {
        ClearCaptures();
        if (noConversion)
            config.toWide = nullptr;
        else
            unlink((fakehost::TempDir() + "/empty.wav").c_str());
        Apply();
        std::vector<unsigned char> again = MakeImage(16000, Ramp(1600));
        Play(again, 3200);
        files = FinishedCaptures(500);
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(files.back().samples(), Ramp(1600));
    }
}

TEST_F(PromptPlayback, PreAnnounceOnThePromptChannel)
{
    config.padMode = 23;
    Apply();
    std::vector<int16_t> samples = Ramp(8000); // 500 ms
    std::vector<unsigned char> image = MakeImage(16000, samples, kPromptLimit);
    Play(image, 16000, 0, 1);
    // Both appends happened: 16,000 + 20,480 + 20,480.
    EXPECT_EQ(Get32(image, 40), 56960u);
    // PlayPrompt's timing replaced PreAnnounce's: timedBytes + its own silence.
    EXPECT_EQ(promptTiming.promptDurationMs.load(), (16000u + 20480u) * 500u / 16000u);
    std::vector<Received> got = hmi->Drain();
    ASSERT_EQ(got.size(), 2u); // the start twice
    EXPECT_EQ(got[0].message, got[1].message);
    std::vector<CaptureFile> files = FinishedCaptures(2000);
    ASSERT_EQ(files.size(), 1u);
    std::vector<int16_t> played = files[0].samples();
    ASSERT_EQ(played.size(), 56960u / 2);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + 8000, played.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(PromptPlayback, PreAnnounceOnTheSecondChannelIsTimedAndEnded)
{
    config.padMode = 33;
    config.notifyMessage = 0x401;
    config.startWParam = 1;
    config.endWParam = 2;
    Apply();
    StartEndTimer();
    std::vector<unsigned char> image = MakeImage(16000, Ramp(8000), kPromptLimit);
    uint64_t t = Elapsed();
    Play(image, 999999, 1, 1);
    // PreAnnounce appends under 524,288 and times from dataLength; then the
    // padMode silence goes in under 102,400.
    EXPECT_EQ(promptTiming.promptDurationMs.load(), (16000u + 30720u) * 500u / 16000u);
    EXPECT_EQ(Get32(image, 40), 16000u + 30720u + 30720u);
    EXPECT_EQ(Elapsed(), t); // played at once
    Received m;
    ASSERT_TRUE(hmi->Next(&m, 0));
    EXPECT_EQ(m.wparam, 1u);
    // The end waits for the sound, padMode silence included (2420 ms), not
    // only for the announced 1460 ms.
    ASSERT_TRUE(hmi->Next(&m, 3000));
    EXPECT_EQ(m.wparam, 2u);
    EXPECT_GE(m.at - base, t + 2420);
    EXPECT_LE(m.at - base, t + 2420 + 10);
    std::vector<CaptureFile> files = FinishedCaptures(2000);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].kind, "waveout");
    EXPECT_EQ(files[0].samples().size(), (16000u + 61440u) / 2);
}

TEST_F(PromptPlayback, RequestWithoutImageDoesNothing)
{
    Apply();
    PlaySoundRequest request = {nullptr, 3200, 0, 1};
    EXPECT_EQ(CusDLL_PlaySound(&request), 1);
    EXPECT_EQ(CusDLL_PlaySound(nullptr), 1);
    EXPECT_TRUE(hmi->Drain().empty());
}

} // namespace
