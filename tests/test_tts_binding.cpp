// The TTS engine binding, against a fake engine that reads its resources
// through the callbacks it is given and speaks known samples in pieces,
// through the speech channel on the capture backend and the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/host_config.h"
#include "cusdll.h"
#include "speech/speech.h"
#include "speech/tts_binding.h"
#include "support/fake_host.h"
#include "support/fake_tts_engine.h"
#include "support/play_probe.h"
#include "support/speech_fixture.h"
#include "tts_flite.h"

namespace {

using namespace speechtest;

constexpr int32_t kHeap = 4096;
constexpr int32_t kCacheCount = 3;
constexpr int32_t kCacheBlockSize = 100;
constexpr int32_t kExtra = 28;
constexpr int32_t kCacheBlock = kCacheBlockSize + kExtra;
constexpr int32_t kResident = 2048;

const char *const kVoicePayloads[5] = {"yp voice", "xm voice", "xr voice", "xl voice", "yf voice"};

class TtsBindingTest : public SpeechFixture {
  protected:
    void SetUp() override
    {
        SpeechFixture::SetUp();
        fakeengine::Reset();
        fakeengine::Install(config);
        config.ttsHeapSize = kHeap;
        config.ttsCacheCount = kCacheCount;
        config.ttsCacheBlockSize = kCacheBlockSize;
        config.ttsCacheBlockExtra = kExtra;
        dir = fakehost::TempDir() + "/res";
        fakehost::WriteFile("res/Resource.irf", fakeengine::MakeResource("streamed resource"));
        fakehost::WriteFile("res/dic1.irf", fakeengine::MakeResource("dic1 image"));
        fakehost::WriteFile("res/dic2.irf", fakeengine::MakeResource("dic2 stream"));
        for (int i = 0; i < 5; i++)
            fakehost::WriteFile(voiceFiles[i], fakeengine::MakeResource(kVoicePayloads[i]));
    }
    void TearDown() override
    {
        // The binding's blocks (the streamed cache areas too) go back first;
        // the fixture then sees every memAlloc block returned.
        TtsBindingReset();
        CusDLL_ExitNavi();
        SpeechFixture::TearDown();
    }
    // Starts the module with its speech channel; what the channel holds is
    // left out of the binding's counts below.
    void Start(int32_t residentSize)
    {
        config.ttsResidentSize = residentSize;
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 2);
        channelRequests = fakehost::Memory().sizes.size();
        channelLive = fakehost::Memory().live;
        channelFiles = fakehost::Files().openNow;
    }
    std::vector<uint32_t> BindingRequests() const
    {
        std::vector<uint32_t> sizes = fakehost::Memory().sizes;
        return std::vector<uint32_t>(sizes.begin() + static_cast<long>(channelRequests), sizes.end());
    }
    int BindingLive() const { return fakehost::Memory().live - channelLive; }
    int BindingFiles() const { return fakehost::Files().openNow - channelFiles; }
    // Speaks text as a job of CusDLL_PlaySoundEx and returns what the device
    // played for it.
    Bytes Speak(const std::u16string &text)
    {
        size_t before = Played().size();
        EXPECT_GT(Submit(text.c_str(), 1, kText), 0);
        Finish();
        Bytes played = Played();
        return Bytes(played.begin() + static_cast<long>(std::min(before, played.size())), played.end());
    }
    static std::vector<uint32_t> SetParamNumbers(const std::vector<fakeengine::Call> &calls)
    {
        std::vector<uint32_t> numbers;
        for (const fakeengine::Call &c : calls)
            if (c.entry == "setParam")
                numbers.push_back(c.parameter);
        return numbers;
    }
    static Bytes Expected(const std::u16string &text, const char *voice)
    {
        return Blocks(fakeengine::ExpectedSamples(text, voice));
    }
    std::string dir;
    size_t channelRequests = 0;
    int channelLive = 0, channelFiles = 0;
};

TEST_F(TtsBindingTest, StreamedArrangementReadsResourceIrfThroughItsCache)
{
    Start(0);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    ASSERT_EQ(fakeengine::Creates().size(), 1u);
    fakeengine::CreateCall create = fakeengine::Creates()[0];
    EXPECT_EQ(create.resourceCount, 1u);
    EXPECT_EQ(create.workSize, static_cast<uint32_t>(kHeap));
    EXPECT_NE(create.workMemory, nullptr);
    EXPECT_EQ(create.reserved1, 0u);
    EXPECT_EQ(create.reserved2, 0u);
    EXPECT_FALSE(create.engineArgument.empty());
    const TtsResource &entry = create.table[0];
    EXPECT_EQ(entry.readProc, &ReadFileResource);
    EXPECT_EQ(entry.reserved8, 0u);
    EXPECT_EQ(entry.reserved12, 0u);
    EXPECT_EQ(entry.cacheCount, kCacheCount);
    EXPECT_EQ(entry.cacheExtra, kExtra);
    EXPECT_EQ(entry.cacheBlockSize, kCacheBlockSize);
    ASSERT_EQ(create.reads.size(), 1u);
    EXPECT_EQ(create.reads[0].headerResult, 1); // whole range read
    EXPECT_EQ(create.reads[0].payloadResult, 1);
    EXPECT_EQ(create.reads[0].payload, "streamed resource");
    EXPECT_EQ(BindingRequests(), (std::vector<uint32_t>{kHeap, kCacheBlock, kCacheCount * kCacheBlock}));
    EXPECT_EQ(BindingFiles(), 1);

    // The cache areas outlive the binding and serve the next one.
    EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
    EXPECT_EQ(BindingLive(), 2);
    EXPECT_EQ(BindingFiles(), 0);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    ASSERT_EQ(fakeengine::Creates().size(), 2u);
    EXPECT_EQ(fakeengine::Creates()[1].table[0].cacheArea1, entry.cacheArea1);
    EXPECT_EQ(fakeengine::Creates()[1].table[0].cacheArea2, entry.cacheArea2);
    EXPECT_EQ(BindingRequests(), (std::vector<uint32_t>{kHeap, kCacheBlock, kCacheCount * kCacheBlock, kHeap}));
    EXPECT_EQ(fakeengine::Creates()[1].reads[0].payload, "streamed resource");
}

TEST_F(TtsBindingTest, ResidentArrangementHoldsDic1AndTheVoiceAndStreamsDic2)
{
    Start(kResident);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 2), 0);
    ASSERT_EQ(fakeengine::Creates().size(), 1u);
    fakeengine::CreateCall create = fakeengine::Creates()[0];
    EXPECT_EQ(create.resourceCount, 3u);
    ASSERT_EQ(create.reads.size(), 3u);
    const char *const payloads[3] = {"dic1 image", "dic2 stream", "xr voice"};
    const CusDllTtsReadProc procs[3] = {&ReadMemoryResource, &ReadStreamResource, &ReadMemoryResource};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(create.table[i].readProc, procs[i]);
        EXPECT_EQ(create.reads[i].headerResult, -1);
        EXPECT_EQ(create.reads[i].payloadResult, -1);
        EXPECT_EQ(create.reads[i].payload, payloads[i]);
    }
    for (int i : {0, 2}) {
        const TtsResource &e = create.table[i];
        EXPECT_EQ(e.reserved8 | e.reserved12, 0u);
        EXPECT_EQ(e.cacheArea1, nullptr);
        EXPECT_EQ(e.cacheArea2, nullptr);
        EXPECT_EQ(e.cacheCount | e.cacheExtra | e.cacheBlockSize, 0);
    }
    const TtsResource &dic2 = create.table[1];
    EXPECT_EQ(dic2.cacheCount, kCacheCount);
    EXPECT_EQ(dic2.cacheExtra, kExtra);
    EXPECT_EQ(dic2.cacheBlockSize, kCacheBlockSize);
    EXPECT_NE(dic2.cacheArea1, nullptr);
    EXPECT_NE(dic2.cacheArea2, nullptr);
    // Work memory, resident buffer, the dic1 image, then dic2's two areas.
    const uint32_t dic1Size = static_cast<uint32_t>(fakeengine::MakeResource("dic1 image").size());
    EXPECT_EQ(BindingRequests(),
              (std::vector<uint32_t>{kHeap, kResident, dic1Size, 4 * kCacheBlock, kCacheCount * kCacheBlock}));
    EXPECT_EQ(BindingFiles(), 1); // dic2 only

    // Uninit returns everything in this arrangement.
    EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
    EXPECT_EQ(BindingLive(), 0);
    EXPECT_EQ(BindingFiles(), 0);
}

TEST_F(TtsBindingTest, SixteenParametersFollowEveryCreateInOrder)
{
    Start(0);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    const std::vector<uint32_t> order = {512, 515, 1025, 1026, 1027, 518,  0,    257,
                                         256, 258, 259,  1281, 1284, 1536, 1282, 770};
    std::vector<fakeengine::Call> calls = fakeengine::Calls();
    std::vector<std::string> expected = {"create"};
    expected.insert(expected.end(), 16, "setParam");
    expected.insert(expected.end(), {"stop", "destroy", "create"});
    expected.insert(expected.end(), 16, "setParam");
    EXPECT_EQ(fakeengine::Entries(), expected);
    std::vector<uint32_t> twice = order;
    twice.insert(twice.end(), order.begin(), order.end());
    EXPECT_EQ(SetParamNumbers(calls), twice);

    // Values of the second round, on the second instance.
    ASSERT_EQ(calls.size(), 36u);
    uintptr_t first = calls[0].handle, second = calls[19].handle;
    EXPECT_NE(first, second);
    EXPECT_EQ(calls[17].handle, first); // the old instance is stopped and destroyed
    EXPECT_EQ(calls[18].handle, first);
    const intptr_t numbers[16] = {1, 0, 0, 1, 0, 0, 0, 1200, 1, 1, 0, 1, 32767, 0, 6553, 1};
    for (int i = 0; i < 16; i++) {
        const fakeengine::Call &c = calls[20 + i];
        SCOPED_TRACE(c.parameter);
        EXPECT_EQ(c.handle, second);
        switch (c.parameter) {
        case 515:
            EXPECT_EQ(reinterpret_cast<CusDllTtsConstantProc>(c.value)(0), 1);
            break;
        case 1025:
            EXPECT_EQ(reinterpret_cast<CusDllTtsOutputProc>(c.value), &TtsOutputSink);
            break;
        case 1027:
        case 518:
        case 0:
            ASSERT_NE(c.value, 0);
            EXPECT_EQ(reinterpret_cast<CusDllTtsConstantProc>(c.value)(0), 0);
            break;
        default:
            EXPECT_EQ(c.value, numbers[i]);
        }
    }
    // ttsGetParam only has to be present.
    for (const fakeengine::Call &c : calls)
        EXPECT_NE(c.entry, "getParam");
}

TEST_F(TtsBindingTest, RoleSelectsTheVoiceFileAndTheVoiceSpeaks)
{
    Start(kResident);
    struct Case {
        int32_t role;
        int voice;
    };
    const Case cases[] = {{0, 0}, {1, 1},       {2, 2},      {3, 3},      {4, 4},
                          {7, 4}, {0x10001, 1}, {0x7FFF, 4}, {0xFFFF, 0}, {0x8000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.role);
        // A second init while bound reloads the voice of the current role.
        ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), c.role), 0);
        EXPECT_EQ(hostConfig.ttsRole, c.role);
        EXPECT_EQ(fakeengine::Creates().back().reads[2].payload, kVoicePayloads[c.voice]);
        EXPECT_EQ(Speak(u"left"), Expected(u"left", kVoicePayloads[c.voice]));
    }
    EXPECT_EQ(fakehost::Files().openedPaths.back(), fakehost::TempDir() + "/voice_yp.irf");
}

TEST_F(TtsBindingTest, TextJobsSpeakEveryPieceAndTheFlushedTail)
{
    Start(0);
    fakeengine::SetPieceBytes(1234);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    const std::u16string text = u"In 300 metres, turn left";
    const std::vector<uint8_t> samples = fakeengine::ExpectedSamples(text, "streamed resource");
    int before = fakehost::Memory().allocations;
    // The last block is only partly filled: without the flush its samples
    // would never sound.
    ASSERT_NE(samples.size() % kBlock, 0u);
    EXPECT_EQ(Speak(text), Blocks(samples));
    EXPECT_EQ(fakeengine::PiecesDelivered(), static_cast<int>((samples.size() + 1233) / 1234));
    EXPECT_EQ(fakehost::Memory().allocations, before); // nothing per text or piece
    std::vector<fakeengine::Call> calls = fakeengine::Calls();
    auto isSynth = [](const fakeengine::Call &c) { return c.entry == "synth"; };
    ASSERT_EQ(std::count_if(calls.begin(), calls.end(), isSynth), 1);
    fakeengine::Call synth = *std::find_if(calls.begin(), calls.end(), isSynth);
    EXPECT_EQ(synth.text, text);
    EXPECT_EQ(synth.length, -1);
    EXPECT_EQ(synth.handle, fakeengine::Calls()[0].handle);

    // A text item of a list speaks the same way.
    SpeechJobItem item = {kItemText, reinterpret_cast<uintptr_t>(text.c_str()), 0};
    size_t at = Played().size();
    ASSERT_GT(Submit(&item, sizeof item, kItemList), 0);
    Finish();
    Bytes played = Played();
    ASSERT_GE(played.size(), at);
    EXPECT_EQ(Bytes(played.begin() + static_cast<long>(at), played.end()), Blocks(samples));
}

// A spoken text ends when the device has played its last sample: a text
// that fills its last block exactly (the flush then hands over an empty
// block) does not wait for that block of silence, a partial one is not ended
// before it sounds.
TEST_F(TtsBindingTest, ASpokenTextEndsWhenItsLastSampleHasPlayed)
{
    Start(0);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    const std::u16string text = u"ab";
    struct Case {
        const char *what;
        uint32_t samplesPerUnit;
    } cases[] = {{"exactly two blocks", 8192}, {"a partly filled last block", 5000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fakeengine::SetSamplesPerUnit(c.samplesPerUnit);
        const std::vector<uint8_t> samples = fakeengine::ExpectedSamples(text, "streamed resource");
        ASSERT_EQ(samples.size(), 4u * c.samplesPerUnit);
        playprobe::Install();
        ASSERT_GT(Submit(text.c_str(), 1, kText), 0);
        std::vector<windowtest::Received> got = UntilEnd(10000);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back().wparam, kEndW);
        std::vector<playprobe::Write> writes = playprobe::Writes();
        ASSERT_FALSE(writes.empty());
        uint64_t last = playprobe::PlayedAt(writes.front().before + samples.size() - 1, 32);
        ASSERT_NE(last, 0u);
        EXPECT_GE(got.back().at, last);
        EXPECT_LE(got.back().at, last + 40);
        Sleep(1500);
        playprobe::Remove();
    }
}

TEST_F(TtsBindingTest, ACuttingJobStopsTheEngineMidText)
{
    struct Case {
        const char *what;
        bool paused;     // the engine waits between pieces (else it is inside one)
        int firstPieces; // pieces of the cut text the channel took
    };
    const Case cases[] = {{"between pieces: ttsStop ends it", true, 1},
                          {"inside a piece: the channel refuses it", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Start(0);
        ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
        const std::u16string first = u"a long text that the next job cuts short", second = u"ab";
        const std::vector<uint8_t> cut = fakeengine::ExpectedSamples(first, "streamed resource");
        // 40000 bytes: two blocks go to the device and a third is staged
        // before the pause; one piece of everything blocks on the device.
        fakeengine::SetPieceBytes(c.paused ? 40000 : static_cast<uint32_t>(cut.size()));
        fakeengine::PauseAfterFirstPiece(c.paused);
        ASSERT_GT(Submit(first.c_str(), 1, kText), 0);
        if (c.paused) {
            ASSERT_TRUE(fakeengine::WaitSpeaking());
        } else {
            Sleep(600);
        }
        size_t soFar = Played().size();
        ASSERT_GT(Submit(second.c_str(), 1, kText), 0);
        std::vector<windowtest::Received> got = UntilEnd();
        ASSERT_EQ(got.size(), 2u) << "no start for the cutting job, one end after it";
        EXPECT_EQ(got[0].wparam, kStartW);
        EXPECT_EQ(got[1].wparam, kEndW);
        Sleep(1500);
        EXPECT_TRUE(hmi->Drain().empty());

        // The engine heard the cut while it spoke: one stop between the two
        // texts, and no piece after it.
        std::vector<std::string> entries = fakeengine::Entries();
        auto firstSynth = std::find(entries.begin(), entries.end(), "synth");
        auto secondSynth = std::find(firstSynth + 1, entries.end(), "synth");
        ASSERT_NE(secondSynth, entries.end());
        EXPECT_EQ(std::vector<std::string>(firstSynth + 1, secondSynth), std::vector<std::string>{"stop"});
        EXPECT_EQ(fakeengine::PiecesDelivered(), c.firstPieces + 1);

        // What played: a prefix of the cut text, as far as it had played by
        // the cut's 10 ms probe (give or take one output step; nothing of
        // what was staged or queued at the cut), then the second text whole,
        // from the start of its first block.
        Bytes played = Played();
        ASSERT_GT(played.size(), kBlock);
        size_t prefix = played.size() - kBlock;
        EXPECT_GE(prefix + 640, soFar);
        EXPECT_LE(prefix, soFar + 2 * 640);
        EXPECT_LT(prefix, cut.size());
        EXPECT_TRUE(std::equal(played.begin(), played.begin() + static_cast<long>(prefix), cut.begin()));
        EXPECT_EQ(Bytes(played.begin() + static_cast<long>(prefix), played.end()),
                  Expected(second, "streamed resource"));
    }
}

TEST_F(TtsBindingTest, InitAndUninitCutARunningTextBeforeTheyReplaceTheEngine)
{
    Start(kResident);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    for (bool uninit : {false, true}) {
        SCOPED_TRACE(uninit);
        fakeengine::PauseAfterFirstPiece(true);
        ASSERT_GT(Submit(u"still speaking", 1, kText), 0);
        ASSERT_TRUE(fakeengine::WaitSpeaking());
        size_t cutAt = fakeengine::Calls().size();
        if (uninit)
            EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
        else
            EXPECT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 1), 0);
        // The text was cut and the worker is idle before the engine went.
        EXPECT_EQ(CusDLL_GetPlayingStatus(), 0);
        std::vector<std::string> entries = fakeengine::Entries();
        ASSERT_GE(entries.size(), cutAt + 3);
        // The cut's stop, then the binding's own stop and destroy.
        EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(cutAt),
                                           entries.begin() + static_cast<long>(cutAt) + 3),
                  (std::vector<std::string>{"stop", "stop", "destroy"}));
        std::vector<windowtest::Received> got = hmi->Drain();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].wparam, kStartW);
        EXPECT_EQ(got[1].wparam, kEndW);
        Sleep(1500);
        EXPECT_TRUE(hmi->Drain().empty()) << "one end only";
        EXPECT_TRUE(Played().empty()) << "the cut text's staged piece sounded";
    }
}

TEST_F(TtsBindingTest, AnEngineSlowToStopKeepsItsBindingAndTheSpeechStillEnds)
{
    // The engine takes longer to return after ttsStop than init and uninit
    // wait: they report it and leave the binding as it was, and the cut
    // text's end still comes, once, when the engine has returned.
    for (bool uninit : {false, true}) {
        SCOPED_TRACE(uninit ? "uninit" : "init");
        TearDown();
        SetUp();
        Start(0);
        ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
        const int live = BindingLive(), files = BindingFiles();
        const size_t calls = fakeengine::Calls().size();
        fakeengine::SetStopLinger(3000);
        fakeengine::PauseAfterFirstPiece(true);
        ASSERT_GT(Submit(u"still speaking", 1, kText), 0);
        ASSERT_TRUE(fakeengine::WaitSpeaking());
        uint64_t at = PlNowMs();
        EXPECT_EQ(uninit ? CusDLL_QRT_UnInitTTS() : CusDLL_QRT_InitTTS(dir.c_str(), 0), -1);
        EXPECT_GE(PlNowMs() - at, 2000u);
        EXPECT_EQ(BindingLive(), live);
        EXPECT_EQ(BindingFiles(), files);
        std::vector<std::string> entries = fakeengine::Entries();
        EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(calls), entries.end()),
                  (std::vector<std::string>{"stop", "synth", "stop"}));

        std::vector<windowtest::Received> got = UntilEnd();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].wparam, kStartW);
        EXPECT_EQ(got[1].wparam, kEndW);
        EXPECT_GE(got[1].at - at, 3000u);
        Sleep(1500);
        EXPECT_TRUE(hmi->Drain().empty()) << "one end only";
        EXPECT_TRUE(fakeengine::Overlaps().empty()) << fakeengine::Overlaps()[0];

        // The binding is whole: it speaks, and is then released.
        fakeengine::SetStopLinger(0);
        EXPECT_EQ(Speak(u"ab"), Expected(u"ab", "streamed resource"));
        EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 1);
    }
}

// A list job held in one of the host's reads for longer than uninit waits
// for it to stop: uninit reports it and leaves the engine bound (the job
// may go on into the engine once the read returns), and the job's end
// still comes, once.
TEST_F(TtsBindingTest, UninitDuringAListJobStuckInAHostReadKeepsTheBinding)
{
    Start(0);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    const size_t calls = fakeengine::Calls().size();
    std::atomic<bool> armed{false}, inRead{false};
    fakehost::SetReadHook([&] {
        if (!armed.exchange(false))
            return;
        inRead = true;
        Sleep(3000);
    });
    std::string path = Path("long.wav", Pattern(10 * kBlock, 5));
    SpeechJobItem item = {kItemWave, reinterpret_cast<uintptr_t>(path.c_str()), 0};
    ASSERT_GT(Submit(&item, sizeof item, kItemList), 0);
    Sleep(300);
    armed = true;
    while (!inRead)
        Sleep(1);
    // The binding's, and the job's own file and blocks.
    const int live = BindingLive(), files = BindingFiles();
    uint64_t at = PlNowMs();
    EXPECT_EQ(CusDLL_QRT_UnInitTTS(), -1);
    EXPECT_GE(PlNowMs() - at, 2000u);
    EXPECT_EQ(BindingLive(), live) << "the binding's memory went while the job could still reach the engine";
    EXPECT_EQ(BindingFiles(), files);
    std::vector<std::string> entries = fakeengine::Entries();
    for (size_t i = calls; i < entries.size(); ++i)
        EXPECT_NE(entries[i], "destroy") << "the engine was destroyed under the job";
    std::vector<windowtest::Received> got = UntilEnd();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].wparam, kStartW);
    EXPECT_EQ(got[1].wparam, kEndW);
    EXPECT_GE(got[1].at - at, 2900u) << "the end came before the stuck read returned";
    Sleep(1500);
    EXPECT_TRUE(hmi->Drain().empty()) << "one end only";
    fakehost::SetReadHook(nullptr);
    // The binding is whole: it speaks, and is then released.
    EXPECT_EQ(Speak(u"ab"), Expected(u"ab", "streamed resource"));
    EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 1);
}

TEST_F(TtsBindingTest, AnEndThatCannotUnbindReturnsNothingTheEngineHolds)
{
    // The end of a life whose text stays in the engine past the cut's wait
    // (a reset after a failed shutdown): the uninit inside it fails, and the
    // engine's cache areas must stay with it, not go back to the host.
    Start(0);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    ASSERT_NE(ttsBinding.streamCache1, nullptr);
    const TtsBindingState bound = ttsBinding;
    const int live = BindingLive();
    fakeengine::SetStopLinger(2500);
    fakeengine::PauseAfterFirstPiece(true);
    ASSERT_GT(Submit(u"still speaking", 1, kText), 0);
    ASSERT_TRUE(fakeengine::WaitSpeaking());
    TtsBindingReset();
    EXPECT_EQ(BindingLive(), live) << "memory given back while the engine was inside it";
    EXPECT_EQ(ttsBinding.ttsInstance, nullptr) << "the binding is forgotten all the same";

    // Once the engine has returned, the kept binding is released whole.
    UntilEnd();
    EXPECT_TRUE(fakeengine::Overlaps().empty()) << fakeengine::Overlaps()[0];
    ttsBinding = bound;
    fakeengine::SetStopLinger(0);
}

TEST_F(TtsBindingTest, NoEngineCallReachesAnInstanceBeingDestroyed)
{
    // A job that never speaks still stops the engine when it ends; here
    // that comes while init or uninit destroys the instance.
    struct Case {
        const char *what;
        bool wave; // else a voice-pack segment
        bool uninit;
    } cases[] = {{"wave job, uninit", true, true}, {"voice-pack job, init", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Start(0);
        ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
        fakeengine::SetDestroyTime(3000);
        const uint32_t offset = 0;
        if (c.wave) {
            ASSERT_GT(SubmitPath(Path("one.wav", Pattern(kBlock, 1))), 0);
        } else {
            ASSERT_GT(Submit(&offset, static_cast<int32_t>(kBlock), kVoicePackSegment), 0);
        }
        if (c.uninit) {
            EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 1);
        } else {
            EXPECT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
        }
        Finish();
        std::vector<std::string> entries = fakeengine::Entries();
        EXPECT_NE(std::find(entries.begin(), entries.end(), "destroy"), entries.end());
        EXPECT_TRUE(fakeengine::Overlaps().empty()) << fakeengine::Overlaps()[0];
        EXPECT_EQ(Played().size(), kBlock) << "the job played on";
    }
}

TEST_F(TtsBindingTest, TheExitReleasesTheBindingAndTheNextLifeStartsAfresh)
{
    struct Case {
        const char *what;
        int32_t resident;
        bool speaking; // a text is inside the engine at the exit
    } cases[] = {{"streamed", 0, false}, {"resident", kResident, false}, {"streamed, speaking", 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Start(c.resident);
        ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
        const uintptr_t handle = fakeengine::Calls()[0].handle;
        if (c.speaking) {
            fakeengine::PauseAfterFirstPiece(true);
            ASSERT_GT(Submit(u"still speaking", 1, kText), 0);
            ASSERT_TRUE(fakeengine::WaitSpeaking());
        }
        EXPECT_EQ(CusDLL_ExitNavi(), 1);
        EXPECT_EQ(fakehost::Memory().live, 0) << "host blocks kept after the exit";
        EXPECT_EQ(fakehost::Files().openNow, 0) << "host files kept after the exit";
        fakeengine::Call last = fakeengine::Calls().back();
        EXPECT_EQ(last.entry, "destroy");
        EXPECT_EQ(last.handle, handle);
        EXPECT_TRUE(fakeengine::Overlaps().empty()) << fakeengine::Overlaps()[0];

        // The next life binds from nothing: no stop or destroy of the old
        // instance, and new work memory.
        const size_t calls = fakeengine::Calls().size(), requests = fakehost::Memory().sizes.size();
        Start(c.resident);
        ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
        std::vector<std::string> entries = fakeengine::Entries();
        ASSERT_GT(entries.size(), calls);
        EXPECT_EQ(entries[calls], "create");
        std::vector<uint32_t> sizes = fakehost::Memory().sizes;
        EXPECT_NE(std::find(sizes.begin() + static_cast<long>(requests), sizes.end(), static_cast<uint32_t>(kHeap)),
                  sizes.end());
        ASSERT_GT(Submit(u"ab", 1, kText), 0);
        Finish();
        EXPECT_EQ(Played(2), Expected(u"ab", c.resident == 0 ? "streamed resource" : kVoicePayloads[0]));
    }
}

TEST_F(TtsBindingTest, WhatIsMissingLeavesNoEngineOrRefusesTexts)
{
    struct Case {
        const char *name;
        int32_t resident;
        const char *missing; // file made unopenable
        bool created;        // an engine instance exists afterwards
    };
    const Case cases[] = {
        {"Resource.irf missing", 0, "res/Resource.irf", false},
        {"dic1.irf missing", kResident, "res/dic1.irf", false},
        {"voice file missing", kResident, "voice_yp.irf", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        fakehost::FailOpenOf(c.missing);
        Start(c.resident);
        EXPECT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
        EXPECT_EQ(fakeengine::Creates().size(), c.created ? 1u : 0u);
        EXPECT_EQ(TtsSpeak(u"nothing"), -1);
        // A refused text is not flushed: its job plays no block at all.
        EXPECT_TRUE(Speak(u"nothing").empty());
        for (const fakeengine::Call &call : fakeengine::Calls())
            EXPECT_NE(call.entry, "synth");
        EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
        EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 0);
    }
}

TEST_F(TtsBindingTest, HazardsTheBindingRefuses)
{
    // A voice file larger than the resident buffer: no voice, texts refused,
    // and nothing is read past the buffer.
    std::string big = fakeengine::MakeResource(std::string(kResident, 'v'));
    fakehost::WriteFile(voiceFiles[0], big);
    Start(kResident);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    ASSERT_EQ(fakeengine::Creates().size(), 1u);
    EXPECT_EQ(fakeengine::Creates()[0].table[2].source, 0u);
    EXPECT_EQ(fakeengine::Creates()[0].reads[2].headerResult, 0);
    EXPECT_EQ(TtsSpeak(u"nothing"), -1);
    EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);

    // A directory too long for the 260-byte path: treated as missing, and no
    // cut-short path is opened (the voice file, in baseDir, still is).
    std::string longDir = dir + "/" + std::string(300, 'd');
    size_t opensBefore = fakehost::Files().openedPaths.size();
    EXPECT_EQ(CusDLL_QRT_InitTTS(longDir.c_str(), 0), 0);
    EXPECT_EQ(fakeengine::Creates().size(), 1u);
    std::vector<std::string> opened = fakehost::Files().openedPaths;
    for (size_t i = opensBefore; i < opened.size(); i++)
        EXPECT_EQ(opened[i].find("dddd"), std::string::npos) << opened[i];
    EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);

    // The engine reading outside the images it was given gets a failed read.
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 1), 0);
    TtsResource voice = fakeengine::Creates().back().table[2];
    uint32_t size = static_cast<uint32_t>(fakeengine::MakeResource(kVoicePayloads[1]).size());
    char out[64];
    EXPECT_EQ(ReadMemoryResource(voice.source, out, 0, size), -1);
    EXPECT_EQ(ReadMemoryResource(voice.source, out, 1, size), 0);
    EXPECT_EQ(ReadMemoryResource(voice.source, out, size + 1, 1), 0);
    EXPECT_EQ(ReadMemoryResource(voice.source + 8, out, 0, 1), 0); // not an image the binding loaded
}

TEST_F(TtsBindingTest, NullDirectoryAndUnboundCalls)
{
    Start(0);
    EXPECT_EQ(CusDLL_ivTTS_SetRole(3), -1); // no binding: nothing is set
    EXPECT_EQ(TtsStop(), -1);
    EXPECT_EQ(TtsSpeak(u"x"), -1);
    EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 0);
    EXPECT_EQ(CusDLL_QRT_InitTTS(nullptr, 7), -1);
    EXPECT_EQ(hostConfig.ttsRole, 7);
    EXPECT_TRUE(fakeengine::Calls().empty());
    EXPECT_EQ(TtsSpeak(u"x"), -1);
    EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
    EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 0);
    EXPECT_TRUE(fakeengine::Calls().empty());
}

TEST_F(TtsBindingTest, SetRoleSetsParameter1280Unchanged)
{
    Start(kResident);
    fakeengine::SetRoleResult(-5);
    ASSERT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 1), 0);
    EXPECT_EQ(CusDLL_ivTTS_SetRole(0x10003), -5);
    fakeengine::Call call = fakeengine::Calls().back();
    EXPECT_EQ(call.parameter, 1280u);
    EXPECT_EQ(call.value, 0x10003);
    EXPECT_EQ(hostConfig.ttsRole, 1); // the role and the loaded voice stay
    EXPECT_EQ(Speak(u"ab"), Expected(u"ab", kVoicePayloads[1]));
}

TEST_F(TtsBindingTest, MissingEngineEntriesYieldMinusOne)
{
    config.ttsCreate = nullptr;
    config.ttsStop = nullptr;
    config.ttsSetParam = nullptr;
    Start(0);
    EXPECT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
    EXPECT_EQ(TtsStop(), -1);
    EXPECT_EQ(TtsSetRole(3), -1);
    EXPECT_EQ(TtsSpeak(u"x"), -1); // no instance was created
    EXPECT_TRUE(fakeengine::Calls().empty());
    EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
}

TEST_F(TtsBindingTest, AllocationFailureShowsTheMessageAndCreatesNoEngine)
{
    struct Case {
        int32_t resident;
        int failAt; // which memAlloc request fails
        bool message;
    };
    // Streamed: work memory, cache 1, cache 2.  Resident: work memory,
    // resident buffer, dic1 image (no message: treated as missing), dic2's
    // two areas.
    const Case cases[] = {{0, 0, true},         {0, 1, true},          {0, 2, true},         {kResident, 0, true},
                          {kResident, 1, true}, {kResident, 2, false}, {kResident, 3, true}, {kResident, 4, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.resident << "/" << c.failAt);
        TearDown();
        SetUp();
        Start(c.resident);
        fakehost::FailMemoryAt(c.failAt);
        testing::internal::CaptureStderr();
        EXPECT_EQ(CusDLL_QRT_InitTTS(dir.c_str(), 0), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("TTS内存分配失败") != std::string::npos, c.message) << err;
        EXPECT_TRUE(fakeengine::Creates().empty());
        EXPECT_EQ(TtsSpeak(u"x"), -1);
        EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
    }
}

TEST_F(TtsBindingTest, ReadCallbacksResults)
{
    char out[16];
    const char image[] = "0123456789";
    EXPECT_EQ(ReadMemoryResource(reinterpret_cast<uintptr_t>(image), nullptr, 0, 4), 0);
    EXPECT_EQ(ReadMemoryResource(reinterpret_cast<uintptr_t>(image), out, 0, 0), -1);
    EXPECT_EQ(ReadStreamResource(0, out, 0, 0), -1);
    EXPECT_EQ(ReadStreamResource(0, out, 0, 10), 0);
    EXPECT_EQ(ReadFileResource(0, out, 0, 10), 0);

    Start(0);
    std::string path = fakehost::WriteFile("ten.bin", "abcdefghij");
    CusDllFile file = config.fileOpen(path.c_str(), "rb");
    ASSERT_NE(file, 0u);
    EXPECT_EQ(ReadFileResource(file, out, 2, 8), 1);
    EXPECT_EQ(std::string(out, 8), "cdefghij");
    EXPECT_EQ(ReadFileResource(file, out, 2, 9), 0);
    EXPECT_EQ(ReadStreamResource(file, out, 6, 4), -1);
    EXPECT_EQ(std::string(out, 4), "ghij");
    EXPECT_EQ(ReadStreamResource(file, out, 6, 5), 0);
    config.fileClose(file);

    // No job runs: the channel refuses samples (taken ones are shown by the
    // texts spoken above).
    int16_t samples[3] = {1, 2, 3};
    EXPECT_EQ(TtsOutputSink(0, 0, samples, sizeof samples), -1);
    EXPECT_EQ(TtsOutputSink(0, 0, samples, 0x80000000u), -1);
}

// Between the reference engine and the module's output callback: every
// piece the channel took, so the device's output can be compared with it.
struct Taken {
    std::mutex mu;
    CusDllTtsOutputProc sink = nullptr;
    std::vector<uint8_t> bytes;
    int pieces = 0;
} taken;

int32_t RecordingSink(uintptr_t a, uintptr_t b, const void *samples, uint32_t byteCount)
{
    int32_t result = taken.sink(a, b, samples, byteCount);
    std::lock_guard<std::mutex> lock(taken.mu);
    if (result == 0 && samples != nullptr) {
        const uint8_t *p = static_cast<const uint8_t *>(samples);
        taken.bytes.insert(taken.bytes.end(), p, p + byteCount);
        taken.pieces++;
    }
    return result;
}

int32_t FliteSetParamRecording(uintptr_t handle, uint32_t parameter, intptr_t value)
{
    if (parameter == 1025) {
        taken.sink = reinterpret_cast<CusDllTtsOutputProc>(value);
        value = reinterpret_cast<intptr_t>(&RecordingSink);
    }
    return FliteTtsSetParam(handle, parameter, value);
}

TEST_F(TtsBindingTest, TheReferenceEngineSpeaksTheShippedResourcesInBothArrangements)
{
    if (!FliteEngineAvailable()) {
        GTEST_SKIP() << "built without flite";
    }
    const std::string shipped = std::string(CUSDLL_SOURCE_DIR) + "/data/tts";
    const std::u16string text = u"In 300 metres, turn left";
    size_t lengths[2][5] = {};
    for (int32_t resident : {0, kResident * 32}) {
        SCOPED_TRACE(resident);
        TearDown();
        SetUp();
        InstallFliteEngine(config);
        config.ttsSetParam = FliteSetParamRecording;
        snprintf(config.baseDir, sizeof config.baseDir, "%s", shipped.c_str());
        Start(resident);
        for (int32_t role = 0; role < 5; role++) {
            SCOPED_TRACE(role);
            // Resident: the voice file of the role; streamed: the role
            // parameter picks the variant from Resource.irf's table.
            ASSERT_EQ(CusDLL_QRT_InitTTS(shipped.c_str(), role), 0);
            if (resident == 0) {
                EXPECT_EQ(CusDLL_ivTTS_SetRole(role), 0);
            }
            {
                std::lock_guard<std::mutex> lock(taken.mu);
                taken.bytes.clear();
                taken.pieces = 0;
            }
            Bytes played = Speak(text);
            std::lock_guard<std::mutex> lock(taken.mu);
            lengths[resident != 0][role] = taken.bytes.size();
            EXPECT_GT(taken.pieces, 1);
            // Every sample the engine spoke reached the device, in order.
            EXPECT_EQ(played, Blocks(taken.bytes));
        }
        EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
    }
    for (int arrangement = 0; arrangement < 2; arrangement++) {
        // xl speaks faster than yp, yf slower.
        EXPECT_LT(lengths[arrangement][3], lengths[arrangement][0]);
        EXPECT_GT(lengths[arrangement][4], lengths[arrangement][0]);
    }
    // Both arrangements give each role the same voice.
    for (int role = 0; role < 5; role++)
        EXPECT_EQ(lengths[0][role], lengths[1][role]) << role;
}

} // namespace
