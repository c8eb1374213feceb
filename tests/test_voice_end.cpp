// The voice end follows the sound it ends, on the virtual clock: for every
// prompt path, start delay, end delay and kind of silence, the end is posted
// after the device has played the prompt's last sample, and within the end
// timer's poll plus the end delay; an output slow to start neither lets the
// end come before it nor leaves the prompt's start where it was; a prompt
// played in the speech arrangement is ended too.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cusdll.h"
#include "notify/play_out.h"
#include "support/play_probe.h"
#include "support/prompt_fixture.h"
#include "support/speech_fixture.h"

using prompttest::MakeImage;
using prompttest::PromptTest;
using prompttest::Ramp;
using windowtest::Received;

namespace {

struct Path {
    const char *what;
    int32_t waveMode, directWaveOut, secondChannel;
};

// Every output a timed prompt can take.  A second-channel request is timed
// when it is announced (preAnnounce).
const Path kPaths[] = {
    {"sound player", 0, 0, 0},
    {"single wave-out", 0, 1, 0},
    {"paired wave-out", 4, 0, 0},
    {"second channel, single wave-out", 0, 0, 1},
    {"second channel, sound player", 0, 1, 1},
    {"second channel, paired second slot", 4, 0, 1},
};

class VoiceEnd : public PromptTest {
  protected:
    void SetUp() override
    {
        PromptTest::SetUp();
        config.notifyMessage = 0x401;
        config.startWParam = 1;
        config.endWParam = 2;
        playprobe::Install();
    }
    void TearDown() override
    {
        playprobe::Remove();
        PromptTest::TearDown();
    }

    // A fresh module state, outputs and probe for the next case.
    void Fresh()
    {
        StopEndTimer();
        PromptStateReset();
        PlaySoundW(nullptr, nullptr, 0);
        Apply();
        StoreVolume(0xFFFFFFFFu);
        playprobe::Install();
        base = PlNowMs();
        uint64_t b = base;
        fakehost::SetTickSource([b] { return static_cast<uint32_t>(PlNowMs() - b + 1000); });
        StartEndTimer();
    }
};

constexpr uint64_t kBytesPerMs = 32; // 16 kHz mono 16-bit
constexpr uint64_t kPollMs = 100;

TEST_F(VoiceEnd, EndFollowsTheLastSampleOnEveryPathForEveryDelay)
{
    const int32_t delays[] = {0, 100, 300, 1000};
    // padMode: none, two blocks before, one after, three before and after
    // (of which the second-channel limit keeps fewer).
    const int32_t pads[] = {0, 22, 13, 34};
    struct Row {
        int32_t startDelay, endDelay, padMode;
    };
    // Every path with every start delay; the end delays and the silence go
    // round so that each path meets each of them.  Last, negative settings,
    // which mean no delay and no silence.
    int row = 0;
    for (const Path &p : kPaths) {
        std::vector<Row> rows;
        for (int32_t startDelay : delays) {
            rows.push_back(Row{startDelay, delays[(row + row / 4) % 4], pads[row % 4]});
            row++;
        }
        rows.push_back(Row{-1, -100, -34});
        for (const Row &r : rows) {
            const int32_t startDelay = r.startDelay, endDelay = r.endDelay, padMode = r.padMode;
            const uint64_t startWait = startDelay > 0 ? static_cast<uint64_t>(startDelay) : 0;
            const uint64_t endWait = endDelay > 0 ? static_cast<uint64_t>(endDelay) : 0;
            SCOPED_TRACE(std::string(p.what) + ", startDelayMs " + std::to_string(startDelay) + ", endDelayMs " +
                         std::to_string(endDelay) + ", padMode " + std::to_string(padMode));
            config.waveMode = p.waveMode;
            config.directWaveOut = p.directWaveOut;
            config.startDelayMs = startDelay;
            config.endDelayMs = endDelay;
            config.padMode = padMode;
            Fresh();
            std::vector<unsigned char> image = MakeImage(16000, Ramp(4000), 524288); // 250 ms
            uint64_t requested = Elapsed();                                          // the start is posted now
            Play(image, 8000, p.secondChannel, p.secondChannel);
            uint64_t returned = Elapsed();
            Received start, end;
            ASSERT_TRUE(hmi->Next(&start, 0));
            ASSERT_EQ(start.wparam, 1u);
            ASSERT_TRUE(hmi->Next(&end, 20000));
            ASSERT_EQ(end.wparam, 2u);
            // The device played the whole (padded) image, and nothing else.
            uint64_t bytes = prompttest::Get32(image, 40);
            ASSERT_EQ(playprobe::TotalBytes(), bytes);
            uint64_t first = playprobe::FirstWriteAt();
            uint64_t last = playprobe::PlayedAt(bytes - 1, kBytesPerMs);
            EXPECT_EQ(first - base, returned) << "the sound starts when PlaySound returns";
            EXPECT_GE(first - base - requested, p.secondChannel != 0 ? 0u : startWait);
            EXPECT_GE(end.at, last + endWait) << "end " << end.at - last << " ms after";
            EXPECT_LE(end.at, last + kPollMs + endWait);
            EXPECT_TRUE(hmi->Drain().empty());
        }
    }
}

// An image whose data ends in part of a frame: the device plays the whole
// frames and no more, and the end follows them as it follows any sound,
// not the 2 s give-up of a device that never plays the last part-frame.
TEST_F(VoiceEnd, PartFrameAtTheEndEndsOnTime)
{
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.what);
        config.waveMode = p.waveMode;
        config.directWaveOut = p.directWaveOut;
        config.startDelayMs = 0;
        config.endDelayMs = 0;
        config.padMode = 0;
        Fresh();
        // 4000 frames and half of one: 8001 bytes, 250 ms of whole frames.
        std::vector<unsigned char> image = MakeImage(16000, Ramp(4001), 524288);
        const uint32_t riff = 36 + 8001, data = 8001;
        memcpy(&image[4], &riff, 4);
        memcpy(&image[40], &data, 4);
        Play(image, 8001, p.secondChannel, p.secondChannel);
        Received start, end;
        ASSERT_TRUE(hmi->Next(&start, 0));
        ASSERT_TRUE(hmi->Next(&end, 5000));
        ASSERT_EQ(end.wparam, 2u);
        ASSERT_EQ(playprobe::TotalBytes(), 8000u) << "the device plays whole frames";
        uint64_t last = playprobe::PlayedAt(7999, kBytesPerMs);
        EXPECT_GE(end.at, last);
        EXPECT_LE(end.at, last + kPollMs) << "end " << end.at - last << " ms after the last frame";
    }
}

// A prompt whose output is slow to start (the sound before it is slow to
// stop: its device holds a step 400 ms): the end timer leaves it alone until
// its output has started, the prompt's start moves by the time the start
// took, and the end follows the sound.  The prompt is shorter than the
// hold, so an end timed from the request would come before any of it.
TEST_F(VoiceEnd, SlowOutputStartMovesTheStartAndHoldsTheEnd)
{
    for (const Path &p : {kPaths[0], kPaths[1], kPaths[2]}) {
        SCOPED_TRACE(p.what);
        config.waveMode = p.waveMode;
        config.directWaveOut = p.directWaveOut;
        config.startDelayMs = 50;
        config.endDelayMs = 0;
        config.padMode = 0;
        Fresh();
        std::vector<unsigned char> first = MakeImage(16000, Ramp(32000), 524288);    // 2 s
        std::vector<unsigned char> second = MakeImage(16000, Ramp(1600, 3), 524288); // 100 ms
        Play(first, 64000);
        Received m;
        ASSERT_TRUE(hmi->Next(&m, 0));
        Sleep(300);
        playprobe::HoldNextWrite(400); // the first sound's next step
        Sleep(10);
        uint64_t requested = Elapsed();
        Play(second, 3200);
        uint64_t returned = Elapsed();
        ASSERT_GT(returned - requested, 50u + 300u) << "the output did not start slowly";
        // Moved by what the start took beyond the start delay: it now counts
        // from when the sound began.
        EXPECT_EQ(promptTiming.promptStartTick.load(), 1000u + returned - 50u);
        EXPECT_EQ(PromptPlayingStatus(), 1);
        Received start, end;
        ASSERT_TRUE(hmi->Next(&start, 0));
        ASSERT_TRUE(hmi->Next(&end, 5000));
        ASSERT_EQ(end.wparam, 2u);
        uint64_t before = playprobe::TotalBytes() - 3200;
        uint64_t secondFirst = playprobe::PlayedAt(before, kBytesPerMs);
        uint64_t last = playprobe::PlayedAt(before + 3199, kBytesPerMs);
        EXPECT_GE(secondFirst - base, returned) << "the second sound began when PlaySound returned";
        EXPECT_GE(end.at, last);
        EXPECT_LE(end.at, last + kPollMs);
    }
}

// A device that has stopped (its first step is held far past the sound):
// the end is not held back for ever.  It comes at the give-up, two seconds
// past the sound's playing time, said once with its reason and counted.
TEST_F(VoiceEnd, AStoppedDeviceIsGivenUpOnceSaidAndCounted)
{
    for (const Path &p : {kPaths[0], kPaths[1], kPaths[2]}) {
        SCOPED_TRACE(p.what);
        config.waveMode = p.waveMode;
        config.directWaveOut = p.directWaveOut;
        config.startDelayMs = 0;
        config.endDelayMs = 0;
        config.padMode = 0;
        Fresh();
        unsigned before = PlayOutGiveUps();
        std::vector<unsigned char> image = MakeImage(16000, Ramp(4000), 524288); // 250 ms
        testing::internal::CaptureStderr();
        playprobe::HoldNextWrite(5000);
        Play(image, 8000);
        uint64_t returned = Elapsed();
        Received start, end;
        ASSERT_TRUE(hmi->Next(&start, 0));
        ASSERT_TRUE(hmi->Next(&end, 20000));
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(end.wparam, 2u);
        EXPECT_GE(end.at - base, returned + 250 + 2000);
        EXPECT_LE(end.at - base, returned + 250 + 2000 + kPollMs);
        EXPECT_EQ(PlayOutGiveUps(), before + 1);
        size_t first = said.find("cusdll: prompt: the voice end is posted without the device's word: ");
        EXPECT_NE(first, std::string::npos) << said;
        EXPECT_EQ(said.find("cusdll: prompt:", first + 1), std::string::npos) << "said more than once: " << said;
        Sleep(3000); // the held step goes through before the next case
    }
}

// The speech arrangement: prompts play and are announced there too, and
// their end comes after their sound, not at the exit.
TEST_F(VoiceEnd, APromptInTheSpeechArrangementIsEnded)
{
    config.speechMode = 1;
    config.ttsCreate = speechtest::TtsCreateStub;
    config.ttsSetParam = speechtest::TtsSetParamStub;
    config.ttsGetParam = speechtest::TtsGetParamStub;
    config.ttsSynthText = speechtest::TtsSynthStub;
    config.ttsStop = speechtest::TtsHandleStub;
    config.ttsDestroy = speechtest::TtsHandleStub;
    config.startDelayMs = 100;
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 2);
    CusDLL_AfterSysInit();
    playprobe::Install(); // the speech device has been opened: only the prompt's bytes from here
    std::vector<unsigned char> image = MakeImage(16000, Ramp(8000), 524288); // 500 ms
    PlaySoundRequest request = {image.data(), 16000, 0, 0};
    CusDLL_PlaySound(&request);
    Received start, end;
    ASSERT_TRUE(hmi->Next(&start, 0));
    ASSERT_TRUE(hmi->Next(&end, 5000)) << "no end before the exit";
    EXPECT_EQ(end.message, start.message);
    EXPECT_NE(end.wparam, start.wparam);
    uint64_t last = playprobe::PlayedAt(15999, kBytesPerMs);
    ASSERT_NE(last, 0u);
    EXPECT_GE(end.at, last);
    EXPECT_LE(end.at, last + kPollMs);
    CusDLL_ExitNavi();
    // The channel's shutdown says its own end (lParam 0); the prompt's end
    // (lParam = endWParam) is not posted again.
    for (const Received &m : hmi->Drain())
        EXPECT_EQ(m.lparam, 0) << "a second prompt end";
    EXPECT_EQ(PlRunningThreadCount(), 0);
}

// The same on the capture backend in real time, which paces its output
// like a sound card: each case runs in a process of its own, all at once, so
// the table takes as long as its longest case.  The sound's last sample is
// due its length after the capture took its first bytes; the capture can
// report it played no earlier.
struct RealTimeResult {
    int32_t ok;       // 1: start and end received, the whole sound written
    int64_t leadMs;   // first bytes taken - start notification
    int64_t lagMs;    // end notification - last sample due
    int64_t endDelay; // the case's endDelayMs
    int64_t startDelay;
};

RealTimeResult RunRealTimeCase(const Path &p, int32_t startDelay, int32_t endDelay, int32_t padMode, int index)
{
    RealTimeResult r = {0, 0, 0, endDelay, startDelay};
    std::string cls = "HMI_rt_" + std::to_string(index);
    windowtest::Endpoint hmi(cls.c_str(), "");
    if (!hmi.ok())
        return r;
    std::string dir = fakehost::TempDir() + "/rt-" + std::to_string(index);
    mkdir(dir.c_str(), 0700);
    PlAudioTestReset(("capture:" + dir).c_str());
    HostConfig config = fakehost::MakeConfig();
    std::u16string wide(cls.begin(), cls.end());
    fakehost::SetWide(config.notifyWindowName, 64, wide.c_str());
    config.notifyMessage = 0x401;
    config.startWParam = 1;
    config.endWParam = 2;
    config.waveMode = p.waveMode;
    config.directWaveOut = p.directWaveOut;
    config.startDelayMs = startDelay;
    config.endDelayMs = endDelay;
    config.padMode = padMode;
    fakehost::SetTickSource([] { return static_cast<uint32_t>(PlNowMs()) | 1u; });
    CopyHostConfig(&config);
    StoreVolume(0xFFFFFFFFu);
    playprobe::Install();
    StartEndTimer();
    // 100 ms at 48 kHz: a block of silence is 107 ms.
    std::vector<unsigned char> image = MakeImage(48000, Ramp(4800), 524288);
    uint64_t requested = PlNowMs();
    PlaySoundRequest request = {image.data(), 9600, p.secondChannel, p.secondChannel};
    PlaySoundRequestRun(&request);
    Received start, end;
    bool got = hmi.Next(&start, 5000) && start.wparam == 1 && hmi.Next(&end, 10000) && end.wparam == 2;
    uint64_t bytes = prompttest::Get32(image, 40);
    Sleep(50);
    r.ok = got && playprobe::TotalBytes() == bytes ? 1 : 0;
    uint64_t first = playprobe::FirstWriteAt();
    uint64_t last = first + (bytes + 95) / 96; // 96 bytes a millisecond
    r.leadMs = static_cast<int64_t>(first) - static_cast<int64_t>(requested);
    r.lagMs = static_cast<int64_t>(end.at) - static_cast<int64_t>(last);
    StopEndTimer();
    PromptStateReset();
    PlaySoundW(nullptr, nullptr, 0);
    playprobe::Remove();
    return r;
}

[[maybe_unused]] int ThreadsInProcess()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

TEST(VoiceEndRealTime, EndFollowsTheLastSampleOnTheCaptureBackend)
{
    // The cases fork: no module thread may run here (ctest runs each test
    // alone), and the thread sanitizer wants no other thread at all (an
    // emulator's own threads are no concern).
    if (PlRunningThreadCount() != 0)
        GTEST_SKIP() << "module threads are running; run this test alone";
#if defined(__SANITIZE_THREAD__)
    if (ThreadsInProcess() != 1)
        GTEST_SKIP() << "needs a process of one thread to fork from under the thread sanitizer";
#endif
    fakehost::FakeHostReset();
    windowtest::PrivateWindowDir windowDir;
    const Path paths[] = {kPaths[0], kPaths[1], kPaths[2], kPaths[3]};
    const int32_t startDelays[] = {0, 100, 300, 1000};
    const int32_t endDelays[] = {0, 100, 300};
    const int32_t pads[] = {0, 12, 13, 14};
    struct Child {
        pid_t pid;
        int fd;
        std::string what;
        bool secondChannel; // played at once, without the start delay
    };
    std::vector<Child> children;
    int index = 0;
    for (const Path &p : paths) {
        for (int i = 0; i < 4; i++) {
            int32_t endDelay = endDelays[(i + index / 4) % 3];
            int32_t padMode = pads[(i + index / 4) % 4];
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                RealTimeResult r = RunRealTimeCase(p, startDelays[i], endDelay, padMode, index);
                _exit(write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
            }
            close(fds[1]);
            children.push_back(Child{pid, fds[0],
                                     std::string(p.what) + ", startDelayMs " + std::to_string(startDelays[i]) +
                                         ", endDelayMs " + std::to_string(endDelay) + ", padMode " +
                                         std::to_string(padMode),
                                     p.secondChannel != 0});
            index++;
        }
    }
    for (const Child &c : children) {
        SCOPED_TRACE(c.what);
        RealTimeResult r = {};
        ssize_t n = read(c.fd, &r, sizeof r);
        close(c.fd);
        int status = 0;
        waitpid(c.pid, &status, 0);
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof r));
        ASSERT_EQ(r.ok, 1) << "start, end and the whole sound";
        printf("%s: lead %lld ms, lag %lld ms\n", c.what.c_str(), static_cast<long long>(r.leadMs),
               static_cast<long long>(r.lagMs));
        // The order is what counts.  The reference (first byte taken +
        // length) lies at most a scheduling step after the moment the
        // capture counts the sound played from, hence 20 ms of room below;
        // the upper bound is a sanity bound for a loaded machine
        // (bench_prompt measures the figures).
        EXPECT_GE(r.leadMs, c.secondChannel ? 0 : r.startDelay) << "the sound before its start notification";
        EXPECT_GE(r.lagMs, r.endDelay - 20) << "the end came before the last sample";
        EXPECT_LE(r.lagMs, r.endDelay + 100 + 400);
    }
}

} // namespace
