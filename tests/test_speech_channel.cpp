// The speech channel end to end: jobs through the worker, the double-
// buffered wave output as the capture backend records it, and the
// notifications as the head unit's endpoint receives them, all on the
// virtual clock.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/host_config.h"
#include "cusdll.h"
#include "platform/platform.h"
#include "prompt/voice_notify.h"
#include "speech/speech.h"
#include "speech/speech_internal.h"
#include "speech/speech_staging.h"
#include "support/fake_host.h"
#include "support/fake_tts_engine.h"
#include "support/play_probe.h"
#include "support/speech_fixture.h"
#include "support/window_fixture.h"

namespace {

using namespace speechtest;

class SpeechChannelTest : public SpeechFixture {};

TEST_F(SpeechChannelTest, WaveFilesPlayBlockByBlockWithTheirTail)
{
    Start();
    Bytes exact = Pattern(2 * kBlock, 1);
    Bytes tail = Pattern(2 * kBlock + 5000, 2);
    Bytes tiny = Pattern(600, 3); // shorter than the 70 % retry, too
    for (const Bytes *b : {&exact, &tail, &tiny}) {
        ASSERT_GT(SubmitPath(Path("s.wav", *b)), 0);
        EXPECT_EQ(CusDLL_GetPlayingStatus(), 1);
        Finish();
        EXPECT_EQ(CusDLL_GetPlayingStatus(), 0);
    }
    EXPECT_EQ(Played(), Concat({exact, Blocks(tail), Blocks(tiny)}));
    EXPECT_EQ(fakehost::Files().openNow, 1); // only the voice pack
}

TEST_F(SpeechChannelTest, VoicePackSegmentsAndItemLists)
{
    Start();
    // Three blocks, the last holding 100 bytes: its rest is silence, not
    // what the device buffer held two blocks before.
    const uint32_t offset = 1000;
    const int32_t segment = static_cast<int32_t>(2 * kBlock + 100);
    ASSERT_GT(Submit(&offset, segment, kVoicePackSegment), 0);
    Finish();

    // kind 7 (skipped), kind 0 and kind 2 (an unbound engine speaks
    // nothing) each with an item's worth of bytes stepped over (a kind-4
    // item that must not play), kind 4 at or below one block (nothing),
    // kind 4 one block + 100 (100 bytes from 44 past its offset).
    Bytes wav = Pattern(3000, 4);
    std::string path = Path("item.wav", wav);
    std::u16string text = u"Turn left";
    const SpeechJobItem decoy = {kItemVoicePack, 0, static_cast<int32_t>(kBlock + 4000)};
    const int32_t decoySize = static_cast<int32_t>(sizeof decoy);
    Bytes list;
    auto add = [&](int32_t kind, uintptr_t pointer, int32_t size, const Bytes &after) {
        SpeechJobItem item = {kind, pointer, size};
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&item);
        list.insert(list.end(), p, p + sizeof item);
        list.insert(list.end(), after.begin(), after.end());
    };
    Bytes decoyBytes(reinterpret_cast<const uint8_t *>(&decoy), reinterpret_cast<const uint8_t *>(&decoy) + decoySize);
    add(7, 0, 0, {});
    add(kItemWave, reinterpret_cast<uintptr_t>(path.c_str()), decoySize, decoyBytes);
    add(kItemText, reinterpret_cast<uintptr_t>(text.c_str()), decoySize, decoyBytes);
    add(kItemVoicePack, 5000, static_cast<int32_t>(kBlock), {});
    add(kItemVoicePack, 9000, static_cast<int32_t>(kBlock + 100), {});
    add(kItemWave, 0, 0, {}); // a null path plays nothing
    ASSERT_GT(Submit(list.data(), static_cast<int32_t>(list.size()), kItemList), 0);
    Finish();

    Bytes fromOffset(voicePack.begin() + offset, voicePack.begin() + offset + segment);
    Bytes item4(voicePack.begin() + 9044, voicePack.begin() + 9144);
    EXPECT_EQ(Played(), Concat({Blocks(fromOffset), Blocks(wav), Blocks(item4)}));
}

TEST_F(SpeechChannelTest, JobsTheRecordCannotHoldAreRefusedAtTheBoundary)
{
    Start();
    Bytes wav = Pattern(100, 5);
    std::string file = Path("limit.wav", wav);
    auto longPath = [&](size_t chars) {
        // Extra slashes keep the path valid at any length.
        std::string dir = fakehost::TempDir();
        return dir + std::string(chars - dir.size() - 10, '/') + "/limit.wav";
    };
    auto listOf = [&](size_t bytes, const std::string &path) {
        Bytes list(bytes, 0);
        SpeechJobItem item = {kItemWave, reinterpret_cast<uintptr_t>(path.c_str()),
                              static_cast<int32_t>(bytes - sizeof item)};
        memcpy(list.data(), &item, sizeof item);
        return list;
    };
    std::string p2047 = longPath(2047), p2048 = longPath(2048);
    ASSERT_EQ(p2047.size(), 2047u);
    Bytes l2048 = listOf(2048, file), l2049 = listOf(2049, file);
    std::u16string t1023(1023, u'x'), t1024(1024, u'x');
    struct Case {
        const char *what;
        const void *data;
        int32_t length, type;
        bool taken; // else refused: -1, no notification, nothing plays
    } cases[] = {
        {"path of 2047", p2047.c_str(), 1, kWaveFile, true},
        {"path of 2048", p2048.c_str(), 1, kWaveFile, false},
        {"list of 2048", l2048.data(), 2048, kItemList, true},
        {"list of 2049", l2049.data(), 2049, kItemList, false},
        {"list of -1", l2048.data(), -1, kItemList, false},
        {"text of 1023", t1023.c_str(), 1, kText, true},
        {"text of 1024", t1024.c_str(), 1, kText, false},
        {"type 5", p2047.c_str(), 1, 5, false},
        {"type -2", p2047.c_str(), 1, -2, false},
        {"type 0x10000", p2047.c_str(), 1, 0x10000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = Played().size();
        const uint8_t *job = CurrentChannel()->jobData;
        Bytes record(job, job + kJobDataBytes);
        int32_t result = Submit(c.data, c.length, c.type);
        if (c.taken) {
            ASSERT_GT(result, 0);
            Finish();
        } else {
            EXPECT_EQ(result, -1);
            Sleep(1500);
            EXPECT_TRUE(hmi->Drain().empty());
            EXPECT_EQ(CusDLL_GetPlayingStatus(), 0);
        }
        if (!c.taken) {
            EXPECT_EQ(Bytes(job, job + kJobDataBytes), record) << "a refused job overwrote the record";
        } else if (c.type == kText) {
            // The engine is not bound here, so what was copied is looked at.
            EXPECT_TRUE(job[0] == 'x' && job[2 * 1022] == 'x' && job[2 * 1023] == 0);
        }
        if (c.type != kText) {
            EXPECT_EQ(Played().size() - before, c.taken ? kBlock : 0u);
        }
    }

    // A refused job leaves the running one alone.
    Bytes three = Pattern(3 * kBlock, 6);
    size_t before = Played().size();
    ASSERT_GT(SubmitPath(Path("three.wav", three)), 0);
    Sleep(300);
    EXPECT_EQ(Submit(p2048.c_str(), 1, kWaveFile), -1);
    EXPECT_EQ(CusDLL_GetPlayingStatus(), 1);
    std::vector<windowtest::Received> got = UntilEnd();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].wparam, kStartW);
    Sleep(1500);
    Bytes played = Played();
    EXPECT_EQ(Bytes(played.begin() + static_cast<long>(before), played.end()), three);
}

TEST_F(SpeechChannelTest, SegmentsThatCannotBeReachedOrSizedPlayNothing)
{
    Start();
    const uint32_t minusOne = 0xFFFFFFFFu, past = 0x80000000u, refused = 4096;
    std::string wav = Path("header.wav", Pattern(kBlock, 1));
    auto itemList = [](uintptr_t pointer, int32_t size) {
        SpeechJobItem item = {kItemVoicePack, pointer, size};
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&item);
        return Bytes(p, p + sizeof item);
    };
    // Past one block the size is what plays, so a size whose difference
    // wraps would play the pack to its end; an offset the seek cannot
    // reach would play from wherever the pack's position was.
    Bytes lowest = itemList(1000, INT32_MIN), wrapsSeek = itemList(0x7FFFFFD4u, static_cast<int32_t>(kBlock + 100)),
          allOnes = itemList(UINTPTR_MAX, static_cast<int32_t>(kBlock + 100));
    struct Case {
        const char *what;
        const void *data;
        int32_t length, type;
        int32_t seekFails; // the host refuses a seek to this position
    } cases[] = {
        {"segment at -1", &minusOne, static_cast<int32_t>(kBlock), kVoicePackSegment, 0},
        {"segment the host cannot seek to", &refused, static_cast<int32_t>(kBlock), kVoicePackSegment, 4096},
        {"wave file the host cannot seek into", wav.c_str(), 1, kWaveFile, 44},
        {"segment at 2^31", &past, static_cast<int32_t>(kBlock), kVoicePackSegment, 0},
        {"item of size INT32_MIN", lowest.data(), static_cast<int32_t>(lowest.size()), kItemList, 0},
        {"item whose offset + 44 passes 2^31", wrapsSeek.data(), static_cast<int32_t>(wrapsSeek.size()), kItemList, 0},
        {"item whose offset + 44 wraps", allOnes.data(), static_cast<int32_t>(allOnes.size()), kItemList, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fakehost::FailSeeksTo(c.seekFails != 0 ? c.seekFails : -1);
        size_t before = Played().size();
        ASSERT_GT(Submit(c.data, c.length, c.type), 0);
        std::vector<windowtest::Received> got = UntilEnd();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].wparam, kEndW);
        Sleep(600);
        EXPECT_EQ(Played().size(), before);
    }
}

TEST_F(SpeechChannelTest, BackgroundIsMixedAtFiveSeventhsUntilItEnds)
{
    Start();
    // Speech over background: the rounding cases, the clamp, and 700
    // over 0 everywhere else.
    struct Pair {
        int16_t speech, background, mixed;
    } pairs[] = {
        {7000, 0, 5000}, {10, 0, 7},     {-10, 0, -7},          {1, 0, 0},
        {-1, 0, 0},      {100, 40, 100}, {30000, 30000, 32767}, {-30000, -30000, -32768},
    };
    const size_t n = 2 * kBlock / 2 + 100; // samples: two blocks and a bit
    std::vector<int16_t> speech(n, 700), background(10000, 0), expect(n, 700);
    for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
        speech[i] = pairs[i].speech;
        background[i] = pairs[i].background;
    }
    // 20000 background bytes: the whole first block (8192 + 8192 bytes),
    // then 3616 bytes (1808 samples) of the second; nothing after.
    for (size_t i = 0; i < 8192 + 1808; i++)
        expect[i] = i < sizeof pairs / sizeof pairs[0] ? pairs[i].mixed : 500;
    std::string bg = Path("bg.wav", Samples(background));
    std::string other = Path("other.wav", Samples(background));

    int32_t stateBefore = GetChannelState();
    EXPECT_EQ(SubmitPath(other, kBackground), -1);
    EXPECT_EQ(SubmitPath(bg, kBackground), -1); // closes the first
    EXPECT_EQ(fakehost::Files().closes, 1);
    EXPECT_EQ(GetChannelState(), stateBefore);
    EXPECT_TRUE(hmi->Drain().empty());

    ASSERT_GT(SubmitPath(Path("speech.wav", Samples(speech))), 0);
    Finish();
    EXPECT_EQ(Played(), Blocks(Samples(expect)));
    EXPECT_EQ(fakehost::Files().openNow, 1); // the short read closed the background
}

TEST_F(SpeechChannelTest, EngineOutputIsStagedInBlocks)
{
    Start();
    // The worker drains an empty job; meanwhile this thread is the only
    // producer, as the engine's output sink would be.
    Bytes piece = Pattern(40000, 6), exact = Pattern(kBlock, 7), small = Pattern(100, 8);
    auto stage = [](const Bytes &b) {
        return StageSamples(reinterpret_cast<const int16_t *>(b.data()), static_cast<int>(b.size()));
    };
    ASSERT_GT(Submit(u"", 1, kStopOnly), 0);
    EXPECT_EQ(stage(piece), 0);
    EXPECT_EQ(StageSamples(nullptr, 0), 0); // 7232 staged: 9152 bytes of silence follow
    Finish();
    EXPECT_EQ(stage(small), -1); // stopped: refused, nothing staged

    ASSERT_GT(Submit(u"", 1, kStopOnly), 0);
    EXPECT_EQ(stage(exact), 0); // handed over at once
    EXPECT_EQ(stage(small), 0); // waits for the next block
    EXPECT_EQ(StageSamples(nullptr, 0), 0);
    Finish();

    ASSERT_GT(Submit(u"", 1, kStopOnly), 0);
    EXPECT_EQ(StageSamples(nullptr, 0), 0); // an empty block: silence
    Finish();
    EXPECT_EQ(Played(), Concat({Blocks(piece), exact, Blocks(small), Bytes(kBlock, 0)}));
}

TEST_F(SpeechChannelTest, ANewJobCutsTheRunningOne)
{
    Start();
    Bytes first = Pattern(10 * kBlock, 1), second = Pattern(kBlock, 2);
    std::string a = Path("a.wav", first), b = Path("b.wav", second);
    ASSERT_GT(SubmitPath(a), 0);
    windowtest::Received m;
    ASSERT_TRUE(hmi->Next(&m, 0));
    EXPECT_EQ(m.wparam, kStartW);
    Sleep(1300);
    size_t soFar = Played().size();
    ASSERT_GT(SubmitPath(b), 0);
    EXPECT_EQ(CusDLL_GetPlayingStatus(), 1);
    std::vector<windowtest::Received> got = UntilEnd();
    ASSERT_EQ(got.size(), 1u) << "no start for the cutting job, one end after it";
    EXPECT_EQ(got[0].wparam, kEndW);
    Sleep(1500);
    EXPECT_TRUE(hmi->Drain().empty());

    // What played: a prefix of the first job, then the second whole; the
    // first job's queued audio (up to two blocks on the device) did not
    // sound after the cut: the prefix is what had played by the cut's
    // 10 ms probe, give or take one output step.
    Bytes played = Played();
    ASSERT_GT(played.size(), kBlock);
    size_t prefix = played.size() - kBlock;
    EXPECT_GE(prefix + 640, soFar);
    EXPECT_LE(prefix, soFar + 2 * 640);
    EXPECT_TRUE(std::equal(played.begin(), played.begin() + prefix, first.begin()));
    EXPECT_TRUE(std::equal(played.begin() + prefix, played.end(), second.begin()));
}

TEST_F(SpeechChannelTest, StopOnlyAndTheDrainOnTheClock)
{
    Start();
    // Idle: a start now, the end after the 1000 ms drain.
    uint64_t at = PlNowMs();
    ASSERT_GT(Submit(u"", 1, kStopOnly), 0);
    std::vector<windowtest::Received> got = UntilEnd();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].wparam, kStartW);
    EXPECT_EQ(got[0].message, kNotify);
    EXPECT_EQ(got[0].at - at, 0u);
    EXPECT_EQ(got[1].at - at, 1000u);

    // Busy: it cuts the speech; its own empty run ends a second later.
    Bytes wav = Pattern(8 * kBlock, 3);
    ASSERT_GT(SubmitPath(Path("long.wav", wav)), 0);
    Sleep(700);
    size_t soFar = Played().size();
    at = PlNowMs();
    ASSERT_GT(Submit(u"", 1, kStopOnly), 0);
    got = UntilEnd();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].wparam, kStartW); // the long job's
    EXPECT_EQ(got[1].wparam, kEndW);
    EXPECT_GE(got[1].at - at, 1000u);
    EXPECT_LE(got[1].at - at, 1020u);
    Sleep(1500);
    Bytes played = Played();
    EXPECT_LT(played.size(), soFar + 2 * 640) << "the cut job kept sounding";
    EXPECT_TRUE(std::equal(played.begin(), played.end(), wav.begin()));
}

// The end of a job comes once the device has played its last sample,
// however full the job's last block is: a whole last block adds no half
// second of waiting, a partial one is not ended while it still sounds, and
// the status reads 1 until then.
TEST_F(SpeechChannelTest, TheEndFollowsTheJobsLastPlayedSample)
{
    struct Case {
        const char *what;
        size_t bytes;
        bool voicePack;
    } cases[] = {
        {"last block full", 2 * kBlock, false},
        {"last block nearly full", 2 * kBlock + 16000, false},
        {"last block partly filled", 2 * kBlock + 600, false},
        {"one short block", 600, false},
        {"voice-pack segment with a remainder", kBlock + 100, true},
        {"voice-pack segment of whole blocks", 3 * kBlock, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SpeechChannelShutdown();
        hmi->Drain();
        Start();
        playprobe::Install();
        Bytes data = c.voicePack ? Bytes(voicePack.begin(), voicePack.begin() + static_cast<long>(c.bytes))
                                 : Pattern(c.bytes, 4);
        const uint32_t offset = 0;
        if (c.voicePack)
            ASSERT_GT(Submit(&offset, static_cast<int32_t>(c.bytes), kVoicePackSegment), 0);
        else
            ASSERT_GT(SubmitPath(Path("j.wav", data)), 0);
        std::vector<windowtest::Received> got = UntilEnd(10000);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back().wparam, kEndW);
        uint64_t last = playprobe::PlayedAt(c.bytes - 1, 32);
        ASSERT_NE(last, 0u) << "the last sample was never played";
        EXPECT_GE(got.back().at, last);
        EXPECT_LE(got.back().at, last + 40);
        Sleep(1);
        EXPECT_EQ(CusDLL_GetPlayingStatus(), 0);
        playprobe::Remove();
    }
}

// A host that chains the next job as soon as the status reads 0 loses
// nothing of the job before: its last block was played out first.
TEST_F(SpeechChannelTest, ChainingOnTheStatusLosesNoSamples)
{
    Start();
    Bytes first = Pattern(2 * kBlock + 16000, 1), second = Pattern(3000, 2);
    std::string a = Path("a.wav", first), b = Path("b.wav", second);
    ASSERT_GT(SubmitPath(a), 0);
    // The status turns 0 with the end notification: the host chains then.
    ASSERT_FALSE(UntilEnd().empty());
    Sleep(1);
    ASSERT_EQ(CusDLL_GetPlayingStatus(), 0);
    ASSERT_GT(SubmitPath(b), 0);
    Finish();
    Bytes played = Played();
    ASSERT_GE(played.size(), first.size() + second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), played.begin())) << "the first job was cut short";
    // Then the rest of its last block's silence, then the second job.
    size_t at = first.size();
    while (at < played.size() && played[at] == 0)
        at++;
    EXPECT_EQ(Bytes(played.begin() + static_cast<long>(at), played.end()), Blocks(second));
}

// A cut that comes while a job waits for its last sample takes effect at
// once: the submission returns after its 10 ms look for an idle worker,
// wherever in the wait the cut falls.
TEST_F(SpeechChannelTest, ACutDuringTheDrainIsPrompt)
{
    Start();
    std::string one = Path("one.wav", Pattern(kBlock, 5));
    for (DWORD into : {150u, 187u, 223u, 261u, 299u, 338u}) {
        SCOPED_TRACE(into);
        ASSERT_GT(SubmitPath(one), 0);
        Sleep(into); // fed at 10 ms; the block plays until about 522 ms
        ASSERT_EQ(CusDLL_GetPlayingStatus(), 1);
        uint64_t at = PlNowMs();
        ASSERT_GT(Submit(u"", 1, kStopOnly), 0);
        EXPECT_LE(PlNowMs() - at, 11u);
        Finish();
    }
}

TEST_F(SpeechChannelTest, NoDeviceOrNoVoicePackPlaysNothingButStillNotifies)
{
    struct Case {
        const char *what;
        bool noDevice;
    } cases[] = {{"wave-out open fails", true}, {"voice pack missing", false}};
    for (const Case &c : cases) {
        if (c.noDevice) {
            // A capture that cannot make its file plays on null; a PCM that
            // does not exist refuses the open.
            setenv("CUSDLL_ALSA_DEVICE", "cusdll_test_no_such_pcm", 1);
            PlAudioTestReset("alsa");
        } else
            unlink((fakehost::TempDir() + "/VOICEWAVE.VPK").c_str());
        Start();
        const uint32_t offset = 0;
        ASSERT_GT(Submit(&offset, 3 * static_cast<int32_t>(kBlock), kVoicePackSegment), 0) << c.what;
        if (c.noDevice) {
            ASSERT_GT(SubmitPath(Path("x.wav", Pattern(kBlock, 1))), 0);
        }
        uint64_t at = PlNowMs();
        std::vector<windowtest::Received> got = UntilEnd();
        ASSERT_EQ(got.size(), 2u) << c.what;
        EXPECT_EQ(got[0].wparam, kStartW);
        EXPECT_EQ(got[1].at - at, 1000u) << c.what;
        SpeechChannelShutdown();
        EXPECT_TRUE(Played().empty()) << c.what;
        unsetenv("CUSDLL_ALSA_DEVICE");
        PlAudioTestReset(("capture:" + captureDir).c_str());
        hmi->Drain();
    }
}

TEST_F(SpeechChannelTest, ShutdownAndRestart)
{
    Start();
    SpeechChannel *first = CurrentChannel();
    ASSERT_NE(first, nullptr);
    // A second start replaces the channel: one worker, one device.
    Start();
    EXPECT_EQ(fakehost::Memory().live, 3); // the record and two buffers
    EXPECT_EQ(PlRunningThreadCount(), 3);  // worker, output thread, device
    hmi->Drain();

    // State 4 is permanent and has no side effect.
    SpeechChannel *c = CurrentChannel();
    SetChannelState(c, kStateClosed);
    c->stagingBlock[0] = 0x77;
    SetChannelState(c, kStateRunning);
    SetChannelState(c, kStateStopped);
    EXPECT_EQ(GetChannelState(), kStateClosed);
    EXPECT_EQ(c->stagingBlock[0], 0x77) << "buffers cleared in state 4";

    SpeechChannelShutdown();
    std::vector<windowtest::Received> got = hmi->Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wparam, kEndW);
    int32_t word = 0;
    EXPECT_EQ(CusDLL_PlaySoundEx(&word, 4, kText), -1);
    EXPECT_EQ(CusDLL_GetPlayingStatus(), 0);
    EXPECT_EQ(fakehost::Memory().live, 0);
    Sleep(2000);
    EXPECT_TRUE(hmi->Drain().empty());
}

TEST_F(SpeechChannelTest, RefusedSubmissionsAndMissingEntries)
{
    int32_t word = 0;
    // Each of the thirteen entries is required, the present-only ones too,
    // and a missing one is named, once.
    const struct {
        const char *name;
        void (*clear)(HostConfig &);
    } entries[] = {
        {"memAlloc", [](HostConfig &h) { h.memAlloc = nullptr; }},
        {"memFree", [](HostConfig &h) { h.memFree = nullptr; }},
        {"fileSeek", [](HostConfig &h) { h.fileSeek = nullptr; }},
        {"fileOpen", [](HostConfig &h) { h.fileOpen = nullptr; }},
        {"fileClose", [](HostConfig &h) { h.fileClose = nullptr; }},
        {"fileRead", [](HostConfig &h) { h.fileRead = nullptr; }},
        {"fileWrite", [](HostConfig &h) { h.fileWrite = nullptr; }},
        {"ttsSynthText", [](HostConfig &h) { h.ttsSynthText = nullptr; }},
        {"ttsSetParam", [](HostConfig &h) { h.ttsSetParam = nullptr; }},
        {"ttsGetParam", [](HostConfig &h) { h.ttsGetParam = nullptr; }},
        {"ttsStop", [](HostConfig &h) { h.ttsStop = nullptr; }},
        {"ttsDestroy", [](HostConfig &h) { h.ttsDestroy = nullptr; }},
        {"ttsCreate", [](HostConfig &h) { h.ttsCreate = nullptr; }},
    };
    const std::string said = "cusdll: no speech channel: HostConfig entries missing: ";
    const HostConfig complete = config;
    for (const auto &e : entries) {
        SCOPED_TRACE(e.name);
        config = complete;
        e.clear(config);
        for (int i = 0; i < 2; i++) {
            testing::internal::CaptureStderr();
            Start();
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, i == 0 ? said + e.name + "\n" : "");
            EXPECT_FALSE(SpeechChannelExists());
            EXPECT_EQ(Submit(&word, 4, kText), -1);
        }
    }
    config = complete;
    config.fileWrite = nullptr;
    config.ttsGetParam = nullptr;
    testing::internal::CaptureStderr();
    Start();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + "fileWrite, ttsGetParam\n");

    config = complete;
    config.speechMode = 0; // no channel wanted: nothing is missing
    config.memAlloc = nullptr;
    testing::internal::CaptureStderr();
    Start();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    config = complete;
    Start();
    ASSERT_TRUE(SpeechChannelExists());
    EXPECT_EQ(Submit(nullptr, 4, kText), -1);
    EXPECT_EQ(Submit(&word, 0, kText), -1);
    EXPECT_EQ(GetChannelState(), kStateNew);
    EXPECT_TRUE(hmi->Drain().empty());
}

TEST_F(SpeechChannelTest, ACutThatGivesUpOnASlowReadStillEndsTheSpeechOnce)
{
    // The running job is inside a host read that outlasts the cut's
    // 2000 ms: the cutting job is refused, the read's block never sounds,
    // and the end still follows when the cut job has ended.
    const uint32_t offset = 0;
    struct Case {
        const char *what;
        bool wave; // else a voice-pack segment
    } cases[] = {{"wave file", true}, {"voice-pack segment", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Start();
        std::atomic<bool> armed{false}, inRead{false};
        fakehost::SetReadHook([&] {
            if (!armed.exchange(false))
                return;
            inRead = true;
            Sleep(2700);
        });
        if (c.wave) {
            ASSERT_GT(SubmitPath(Path("long.wav", Pattern(10 * kBlock, 1))), 0);
        } else {
            ASSERT_GT(Submit(&offset, static_cast<int32_t>(10 * kBlock), kVoicePackSegment), 0);
        }
        std::vector<windowtest::Received> got = hmi->Drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].wparam, kStartW);
        Sleep(700);
        armed = true;
        while (!inRead)
            Sleep(1);
        size_t soFar = Played().size();
        uint64_t at = PlNowMs();
        EXPECT_EQ(SubmitPath(Path("next.wav", Pattern(kBlock, 2))), -1);
        EXPECT_GE(PlNowMs() - at, 2000u);
        got = UntilEnd();
        ASSERT_EQ(got.size(), 1u) << "one end for the one start";
        EXPECT_EQ(got[0].wparam, kEndW);
        EXPECT_GE(got[0].at - at, 2600u) << "the end came before the cut job had ended";
        Sleep(1500);
        EXPECT_TRUE(hmi->Drain().empty());
        EXPECT_LE(Played().size(), soFar + 2 * 640) << "the block read after the cut sounded";

        // The next job is a new run of speech: announced and ended.
        ASSERT_GT(SubmitPath(Path("after.wav", Pattern(kBlock, 3))), 0);
        got = UntilEnd();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].wparam, kStartW);
        fakehost::SetReadHook(nullptr);
    }
}

TEST_F(SpeechChannelTest, EngineReplacementCutsASpokenTextOnly)
{
    Start();
    // A list job that speaks: the hook cuts it, waits for the worker and
    // tells the listener the speech ended.
    std::u16string text = u"Hello";
    Bytes wav = Pattern(6 * kBlock, 2);
    std::string path = Path("list.wav", wav);
    SpeechJobItem items[2] = {{kItemWave, reinterpret_cast<uintptr_t>(path.c_str()), 0},
                              {kItemText, reinterpret_cast<uintptr_t>(text.c_str()), 0}};
    ASSERT_GT(Submit(items, sizeof items, kItemList), 0);
    Sleep(600);
    SpeechCutAndWaitIdle();
    EXPECT_EQ(CusDLL_GetPlayingStatus(), 0);
    std::vector<windowtest::Received> got = hmi->Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].wparam, kEndW);
    // The channel takes the next job at once and announces it.
    ASSERT_GT(Submit(u"", 1, kStopOnly), 0);
    got = UntilEnd();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].wparam, kStartW);

    // A wave job is not the engine's: it plays on.
    ASSERT_GT(SubmitPath(path), 0);
    Sleep(600);
    SpeechCutAndWaitIdle();
    EXPECT_EQ(CusDLL_GetPlayingStatus(), 1);
    Finish();
}

// A host read that does not return until the test lets it.
struct StuckRead {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> entered{false};
};
StuckRead stuck;

uint32_t ReadThatHangs(void *dst, uint32_t size, uint32_t count, CusDllFile file)
{
    stuck.entered = true;
    std::unique_lock<std::mutex> lock(stuck.mu);
    stuck.cv.wait(lock, [] { return stuck.release; });
    return static_cast<uint32_t>(fread(dst, size, count, reinterpret_cast<FILE *>(file)));
}

// On the real clock: the worker is inside a host entry, where no platform
// wait is, so virtual time could not move.
TEST(SpeechChannelStuckHost, ExitReturnsAndKeepsWhatTheWorkerMayTouch)
{
    fakehost::FakeHostReset();
    fakeengine::Reset();
    PlAudioTestReset("null");
    HostConfig config = fakehost::MakeConfig();
    config.speechMode = 1;
    fakeengine::Install(config);
    config.ttsHeapSize = 4096;
    config.ttsCacheCount = 1;
    config.ttsCacheBlockSize = 64;
    fakehost::WriteFile("Resource.irf", fakeengine::MakeResource("resource"));
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 2);
    ASSERT_EQ(CusDLL_QRT_InitTTS(fakehost::TempDir().c_str(), 0), 0);
    ASSERT_EQ(fakeengine::Creates().size(), 1u);
    const fakeengine::CreateCall bound = fakeengine::Creates()[0];
    const int bindingBlocks = fakehost::Memory().live - 3;
    ASSERT_EQ(bindingBlocks, 3); // work memory and the two cache areas
    hostConfig.fileRead = ReadThatHangs;
    Bytes wav = WaveFile(Pattern(kBlock, 1));
    std::string path = fakehost::WriteFile("hang.wav", std::string(wav.begin(), wav.end()));
    ASSERT_GT(CusDLL_PlaySoundEx(path.c_str(), 1, kWaveFile), 0);
    for (int i = 0; i < 5000 && !stuck.entered; i++)
        usleep(1000);
    ASSERT_TRUE(stuck.entered);

    // The exit returns although the worker is in the host.  The worker
    // could as well be inside the engine: the binding is forgotten, not
    // destroyed or freed under it.
    size_t calls = fakeengine::Calls().size();
    EXPECT_EQ(CusDLL_ExitNavi(), 1);
    EXPECT_TRUE(SpeechLeftMemory());
    EXPECT_EQ(fakehost::Memory().live, 3 + bindingBlocks) << "the record and both buffers stay for the worker";
    std::vector<std::string> entries = fakeengine::Entries();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(calls), entries.end()),
              std::vector<std::string>{"stop"}); // the shutdown's cut
    EXPECT_EQ(CusDLL_PlaySoundEx(path.c_str(), 1, kWaveFile), -1);
    EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 0) << "the next life starts unbound";
    // The host reclaims the binding's blocks and its file.
    config.memFree(bound.workMemory);
    config.memFree(bound.table[0].cacheArea1);
    config.memFree(bound.table[0].cacheArea2);
    config.fileClose(bound.table[0].source);

    {
        std::lock_guard<std::mutex> lock(stuck.mu);
        stuck.release = true;
    }
    stuck.cv.notify_all();
    for (int i = 0; i < 5000 && PlRunningThreadCount() != 0; i++)
        usleep(1000);
    EXPECT_EQ(PlRunningThreadCount(), 0) << "the worker leaves at its next platform call";
    SpeechStateReset();
    EXPECT_EQ(fakehost::Memory().live, 0);
    PlAudioTestReset(nullptr);
    HostConfig zero;
    memset(&zero, 0, sizeof zero);
    CopyHostConfig(&zero);
}

TEST(SpeechWaveFormat, SubstituteFormatFromCapabilities)
{
    struct Case {
        DWORD formats;
        DWORD rate;
        WORD channels, bits;
    } cases[] = {
        {0x0, 11025, 1, 8},         // v = 1
        {0x3, 11025, 1, 16},        // v = 4
        {0x7, 11025, 2, 16},        // v = 8
        {0xF, 22050, 1, 8},         // v = 0x10
        {0x3FF, 44100, 1, 16},      // v = 0x400
        {0x4, 16000, 1, 16},        // v = 5: any other w
        {0xFFFFFFFF, 16000, 1, 16}, // v = 0: nothing found
        {0x000FFFFF, 16000, 1, 8},  // v = 0x100000: group 5, w = 1, previous rate
    };
    for (const Case &c : cases) {
        WAVEFORMATEX f = {};
        f.nSamplesPerSec = 16000;
        DeriveSubstituteFormat(c.formats, &f);
        EXPECT_EQ(f.nSamplesPerSec, c.rate) << std::hex << c.formats;
        EXPECT_EQ(f.nChannels, c.channels) << std::hex << c.formats;
        EXPECT_EQ(f.wBitsPerSample, c.bits) << std::hex << c.formats;
    }
}

} // namespace
