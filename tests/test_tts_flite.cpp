// The reference host's flite engine, driven through its entries the way the
// module drives them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/module_fixture.h"
#include "support/tts_output.h"
#include "tts_flite.h"

namespace {

// Memory resources for the engine: the source is the address of a string.
int32_t ReadString(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    // The size check guards against wrap-around: offset is compared first, so size() - offset
    // cannot go below zero. With a 10-byte image, offset 8 and count 3 fails because 3 > 2. A
    // refused read copies nothing.
    const std::string &image = *reinterpret_cast<const std::string *>(source);
    if (dst == nullptr || offset > image.size() || count > image.size() - offset)
        return 0;
    memcpy(dst, image.data() + offset, count);
    return -1;
}

// File resources: the source is a FILE*; 1 for a whole read, as the module's
// file callback answers.
int32_t ReadStdioFile(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    FILE *f = reinterpret_cast<FILE *>(source);
    if (f == nullptr || fseek(f, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    // Reading one item of count bytes makes the result all or nothing: a short read gives 0, not
    // the number of bytes read.
    return static_cast<int32_t>(fread(dst, count, 1, f));
}

using ttstest::Collect;
using ttstest::Output;
using ttstest::output;

// Holds one engine instance, the strings its resources are read from and the sink for its samples.
// A test calls Create first, then Speak as often as it likes; handle stays 0 until Create
// succeeds.
class FliteEngine : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        if (!FliteEngineAvailable())
            GTEST_SKIP() << "built without flite";
        output = &out;
    }
    void TearDown() override
    {
        // TearDown also runs after a skip and for tests that never call Create, when there is no
        // handle to destroy. The engine is destroyed while output still points at the sink.
        if (handle != 0) {
            EXPECT_EQ(FliteTtsDestroy(handle), 0);
        }
        output = nullptr;
        ModuleFixture::TearDown();
    }
    // A resident-style table: defaults with the role table, then a voice.
    void Create(const std::string &voice)
    {
        // The last number of a role sets its pace, and the role test depends on it: 1.4 must give
        // over 1.2 times the samples, 0.7 under 0.8 times.
        images[0] = FliteResourceBytes("voice=base\npitch=100\nrole.1=hi 160 20 1.0\nrole.3=fast 120 14 0.7\n"
                                       "role.4=slow 95 8 1.4\n");
        images[1] = FliteResourceBytes("range=12\n");
        images[2] = FliteResourceBytes(voice);
        TtsResource table[3] = {};
        for (int i = 0; i < 3; i++) {
            // The table holds addresses of the fixture's own strings, which stay put until the
            // test ends.
            table[i].source = reinterpret_cast<uintptr_t>(&images[i]);
            table[i].readProc = ReadString;
        }
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_EQ(FliteTtsCreate(&handle, nullptr, 0, 0, table, 3, 0, "cusdll"), 0);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(FliteTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&Collect)), 0);
    }
    size_t Speak(const std::u16string &text)
    {
        {
            // The lock covers the reset alone and is dropped before synthesis, so output code can
            // take the same mutex meanwhile.
            std::lock_guard<std::mutex> lock(out.mu);
            out.samples.clear();
            // Only the samples and these two counters are cleared. refuseFrom, pauseFirst and
            // released keep what the test set.
            out.pieces = out.offered = 0;
        }
        FliteTtsSynthText(handle, text.c_str(), -1);
        std::lock_guard<std::mutex> lock(out.mu);
        return out.samples.size();
    }
    Output out;
    std::string images[3];
    uintptr_t handle = 0;
};

TEST_F(FliteEngine, SettingsComeFromTheResourcesLaterEntriesWinning)
{
    // The voice replaces "base" and the pitch replaces 100, while range, absent here, survives
    // from the second entry.
    Create("voice=xm\npitch=150\nstretch=0.9\n");
    FliteVoiceSettings s;
    ASSERT_TRUE(FliteInstanceSettings(handle, &s));
    EXPECT_EQ(s.voice, "xm");
    EXPECT_FLOAT_EQ(s.pitch, 150.0f);
    EXPECT_FLOAT_EQ(s.range, 12.0f); // from the second resource
    EXPECT_FLOAT_EQ(s.stretch, 0.9f);

    // The shipped voice files select their variants.
    const char *const names[5] = {"yp", "xm", "xr", "xl", "yf"};
    for (const char *name : names) {
        std::string path = std::string(CUSDLL_SOURCE_DIR) + "/data/tts/voice_" + name + ".irf";
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        TtsResource entry = {};
        entry.source = reinterpret_cast<uintptr_t>(f);
        entry.readProc = ReadStdioFile;
        uintptr_t h = 0;
        EXPECT_EQ(FliteTtsCreate(&h, nullptr, 0, 0, &entry, 1, 0, ""), 0);
        // The file is closed before the settings are queried, so they must have been read during
        // creation.
        fclose(f);
        FliteVoiceSettings v;
        ASSERT_TRUE(FliteInstanceSettings(h, &v));
        EXPECT_EQ(v.voice, name);
        EXPECT_EQ(FliteTtsDestroy(h), 0);
    }
}

TEST_F(FliteEngine, UnreadableFirstResourceCreatesNothing)
{
    std::string junk = "not a resource";
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(&junk);
    entry.readProc = ReadString;
    // Starting from a nonzero value proves that a failed create writes 0 to the handle.
    uintptr_t h = 99;
    EXPECT_EQ(FliteTtsCreate(&h, nullptr, 0, 0, &entry, 1, 0, ""), -1);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(FliteTtsSynthText(0, u"left", -1), -1);
    EXPECT_EQ(FliteTtsSetParam(0, 1280, 1), -1);
    EXPECT_EQ(FliteTtsDestroy(0), -1);
}

TEST_F(FliteEngine, SpeaksSixteenKilohertzSamplesInPieces)
{
    Create("voice=yp\n");
    size_t samples = Speak(u"In 300 metres, turn left");
    // Somewhere between half a second and ten seconds of speech, in more
    // than one piece, and not silence.
    EXPECT_GT(samples, 8000u);
    EXPECT_LT(samples, 160000u);
    EXPECT_GT(out.pieces, 1);
    int peak = 0;
    for (int16_t s : out.samples)
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_GT(peak, 1000);
}

TEST_F(FliteEngine, RoleParameterChangesTheVoice)
{
    Create("voice=yp\n");
    size_t normal = Speak(u"turn left now");
    // A copy is needed because the next Speak clears out.samples.
    std::vector<int16_t> normalSamples = out.samples;
    EXPECT_EQ(FliteTtsSetParam(handle, 1280, 4), 0); // slow
    size_t slow = Speak(u"turn left now");
    EXPECT_EQ(FliteTtsSetParam(handle, 1280, 0x10003), 0); // fast; only the low 16 bits count
    size_t fast = Speak(u"turn left now");
    // Multiplying first keeps the integer arithmetic exact enough: 20000 normal samples put the
    // limit at 24000.
    EXPECT_GT(slow, normal * 12 / 10);
    EXPECT_LT(fast, normal * 8 / 10);
    // Same pace, higher pitch: about as long, other samples.
    EXPECT_EQ(FliteTtsSetParam(handle, 1280, 1), 0);
    size_t high = Speak(u"turn left now");
    EXPECT_GT(high, normal * 9 / 10);
    EXPECT_LT(high, normal * 11 / 10);
    EXPECT_NE(out.samples, normalSamples);
    EXPECT_EQ(FliteTtsSetParam(handle, 1280, 2), -1); // no such role in the table
    FliteVoiceSettings s;
    ASSERT_TRUE(FliteInstanceSettings(handle, &s));
    // The refused role 2 leaves role 1's voice in force.
    EXPECT_EQ(s.voice, "hi");
}

TEST_F(FliteEngine, RefusedPieceEndsTheSynthesis)
{
    Create("voice=yp\n");
    // Two pieces are accepted and the third is offered but refused, hence the differing counts
    // below.
    out.refuseFrom = 2;
    Speak(u"In 300 metres, turn left, then keep right");
    EXPECT_EQ(out.pieces, 2);
    EXPECT_EQ(out.offered, 3); // nothing is offered after the refusal
}

TEST_F(FliteEngine, StopFromAnotherThreadEndsTheSynthesis)
{
    Create("voice=yp\n");
    out.pauseFirst = true;
    std::thread worker([&] { FliteTtsSynthText(handle, u"In 300 metres, turn left, then keep right", -1); });
    {
        std::unique_lock<std::mutex> lock(out.mu);
        ASSERT_TRUE(out.cv.wait_for(lock, std::chrono::seconds(20), [&] { return out.paused; }));
    }
    // Stop must return while the worker is still held in its first piece, since the release comes
    // only afterwards.
    EXPECT_EQ(FliteTtsStop(handle), 0);
    {
        std::lock_guard<std::mutex> lock(out.mu);
        out.released = true;
        out.cv.notify_all();
    }
    worker.join();
    // After the join no other thread touches the counters, so they are read without the lock.
    EXPECT_EQ(out.pieces, 1);
    EXPECT_EQ(out.offeredAfterRelease, 0);
    // The next text speaks again.
    out.pauseFirst = false;
    out.released = false;
    EXPECT_GT(Speak(u"left"), 0u);
}

TEST_F(FliteEngine, TextItCannotSpeakIsSkipped)
{
    Create("voice=yp\n");
    // Each Speak starts from an empty sink, so the order in which the two arguments are evaluated
    // does not matter.
    EXPECT_EQ(Speak(u"前方300米左转"), Speak(u"300"));
    EXPECT_EQ(Speak(u"\u4f60\u597d\U0001F600"), 0u);
    // Text with nothing speakable counts as success, not as an error.
    EXPECT_EQ(FliteTtsSynthText(handle, u"\u4f60\u597d", -1), 0);
    EXPECT_GT(Speak(u"turn \u5de6 left"), 0u);
}

} // namespace
