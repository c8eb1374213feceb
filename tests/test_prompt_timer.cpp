// The end timer on the virtual clock: when the end notification comes, what
// it clears, and both ways of stopping the timer.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "cusdll.h"
#include "support/clock_pusher.h"
#include "support/prompt_fixture.h"

using prompttest::PromptTest;
using windowtest::Received;

namespace {

class PromptTimer : public PromptTest {
  protected:
    void SetUp() override
    {
        PromptTest::SetUp();
        config.notifyMessage = 0x401;
        config.startWParam = 1;
        config.endWParam = 2;
        config.busyFlagMode = 1;
    }
    // A prompt of exactly ms milliseconds at 16 kHz.
    void PlayMs(uint32_t ms)
    {
        images.push_back(prompttest::MakeImage(16000, prompttest::Ramp(16 * ms)));
        Play(images.back(), static_cast<int32_t>(32 * ms));
    }
    void SleepUntil(uint64_t t) // t relative to base
    {
        uint64_t now = Elapsed();
        ASSERT_LE(now, t);
        Sleep(static_cast<DWORD>(t - now));
    }
    int32_t HostFlag() { return __atomic_load_n(fakehost::HostPlayingFlag(), __ATOMIC_ACQUIRE); }
    std::vector<std::vector<unsigned char>> images;
};

TEST_F(PromptTimer, EndFollowsTheFirstPollAfterTheDurationPlusTheDelay)
{
    config.endDelayMs = 250;
    Apply();
    *fakehost::HostPlayingFlag() = 1;
    StartEndTimer(); // polls at 0, 100, 200, ...
    ASSERT_NE(EndTimerHandle(), nullptr);
    SleepUntil(50);
    PlayMs(1000);
    EXPECT_EQ(promptTiming.promptStartTick.load(), 1050u);
    EXPECT_EQ(promptTiming.promptDurationMs.load(), 1000u);
    EXPECT_EQ(promptTiming.promptState.load(), 1);
    EXPECT_EQ(CusDLL_IsPlaySound(), 1);

    Received start;
    ASSERT_TRUE(hmi->Next(&start, 10));
    EXPECT_EQ(start.at - base, 50u);
    EXPECT_EQ(start.wparam, 1u);
    EXPECT_EQ(start.lparam, 1);

    SleepUntil(1049);
    EXPECT_EQ(PromptPlayingStatus(), 1);
    SleepUntil(1050); // the duration has passed: playing no more ...
    EXPECT_EQ(PromptPlayingStatus(), 0);
    EXPECT_EQ(promptTiming.promptState.load(), 1); // ... but not yet ended
    EXPECT_EQ(CusDLL_IsPlaySound(), 1);

    Received end;
    ASSERT_TRUE(hmi->Next(&end, 2000));
    EXPECT_EQ(end.at - base, 1100u + 250u); // poll at 1100, then the delay
    EXPECT_EQ(end.message, 0x401u);
    EXPECT_EQ(end.wparam, 2u);
    EXPECT_EQ(end.lparam, 2);
    Sleep(1); // the flags are cleared right after the post
    EXPECT_EQ(CusDLL_IsPlaySound(), 0);
    EXPECT_EQ(HostFlag(), 0);
    EXPECT_EQ(promptTiming.promptState.load(), 0);
    Sleep(1000);
    EXPECT_TRUE(hmi->Drain().empty());
}

TEST_F(PromptTimer, PromptDuringTheEndDelayGivesStartStartEndEnd)
{
    config.endDelayMs = 500;
    Apply();
    StartEndTimer();
    SleepUntil(50);
    std::vector<Received> got;
    Received m;
    PlayMs(1000); // seen over at the poll at 1100, ended at 1600
    if (hmi->Next(&m, 0))
        got.push_back(m);
    SleepUntil(1200);
    PlayMs(1000); // seen over at 2200, ended at 2700
    *fakehost::HostPlayingFlag() = 1;
    while (got.size() < 4 && hmi->Next(&m, 3000))
        got.push_back(m);
    ASSERT_EQ(got.size(), 4u);
    // The second sound ends at 2200, on a poll: the timer may see it played
    // out there or at its next look 10 ms on.
    const uint64_t at[4] = {50, 1200, 1600, 2700};
    const uint64_t slack[4] = {0, 0, 0, 10};
    const uint64_t w[4] = {1, 1, 2, 2};
    for (int i = 0; i < 4; i++) {
        EXPECT_GE(got[i].at - base, at[i]) << i;
        EXPECT_LE(got[i].at - base, at[i] + slack[i]) << i;
        EXPECT_EQ(got[i].wparam, w[i]) << i;
    }
    Sleep(1);
    EXPECT_EQ(CusDLL_IsPlaySound(), 0);
    EXPECT_EQ(HostFlag(), 0);
}

// An idle timer sleeps until a prompt is timed, then polls on the steps it
// would have polled on all along: the end still comes at the first 100 ms
// step (counted from the timer's start) at or after the duration.
TEST_F(PromptTimer, AfterIdleTheEndKeepsThePollGrid)
{
    const uint64_t starts[] = {1, 99, 100, 101, 5050, 123456};
    for (uint64_t start : starts) {
        SCOPED_TRACE(start);
        StopEndTimer();
        VoiceNotifyReset();
        Apply();
        base = PlNowMs();
        StartEndTimer();
        SleepUntil(start);
        PlayMs(1000);
        Received m;
        ASSERT_TRUE(hmi->Next(&m, 10)); // the start
        EXPECT_EQ(m.at - base, start);
        ASSERT_TRUE(hmi->Next(&m, 3000));
        // A sound that ends on a poll may be seen played out there or at
        // the timer's next look 10 ms on.
        uint64_t grid = (start + 1000 + 99) / 100 * 100;
        EXPECT_GE(m.at - base, grid);
        EXPECT_LE(m.at - base, grid + ((start + 1000) % 100 == 0 ? 10 : 0));
        EXPECT_EQ(m.wparam, 2u);
    }
}

// A long prompt is not looked at on every 100 ms step: the timer sleeps to
// the step at which its time can have passed and asks the host's tick only
// there, yet the end comes at the same step.  A host tick that runs slower
// than the platform clock is followed up step by step.
TEST_F(PromptTimer, ALongPromptIsLookedAtOnlyWhereItCanEnd)
{
    struct Case {
        const char *what;
        uint32_t ms;     // the prompt, played at 50
        uint32_t slowBy; // the host's tick runs at 1/slowBy of the clock
        uint64_t endAt;  // the step its end is seen at
        int mostLooks;   // host tick reads on the timer's side
    };
    const Case cases[] = {
        {"10 s", 10000, 1, 10100, 14},
        {"30 s", 30000, 1, 30100, 34},
        // The tick reaches start + 1000 at 2050: the step at 2100.
        {"half-speed tick", 1000, 2, 2100, 14},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StopEndTimer();
        VoiceNotifyReset();
        Apply();
        base = PlNowMs();
        uint64_t b = base;
        std::atomic<int> reads{0};
        std::atomic<bool> counting{false};
        uint32_t slow = c.slowBy;
        fakehost::SetTickSource([b, slow, &reads, &counting] {
            if (counting.load())
                reads++;
            return static_cast<uint32_t>((PlNowMs() - b) / slow + 1000);
        });
        StartEndTimer();
        SleepUntil(50);
        PlayMs(c.ms);
        counting = true;
        Received m;
        ASSERT_TRUE(hmi->Next(&m, 10)); // the start
        ASSERT_TRUE(hmi->Next(&m, c.ms * c.slowBy + 3000));
        counting = false;
        EXPECT_EQ(m.wparam, 2u);
        EXPECT_EQ(m.at - base, c.endAt);
        // Every step would be ms / 100 of them.
        EXPECT_LE(reads.load(), c.mostLooks);
        EXPECT_GE(reads.load(), 1);
    }
    fakehost::SetTickSource(nullptr);
}

TEST_F(PromptTimer, BusyFlagOffStillClearsTheHostFlag)
{
    config.busyFlagMode = 0;
    Apply();
    *fakehost::HostPlayingFlag() = 1;
    StartEndTimer();
    PlayMs(300);
    EXPECT_EQ(CusDLL_IsPlaySound(), 0);
    Received m;
    ASSERT_TRUE(hmi->Next(&m, 10));
    ASSERT_TRUE(hmi->Next(&m, 1000));
    EXPECT_EQ(m.wparam, 2u);
    Sleep(1);
    EXPECT_EQ(CusDLL_IsPlaySound(), 0);
    EXPECT_EQ(HostFlag(), 0);
}

TEST_F(PromptTimer, WithoutATickAPromptNeverEnds)
{
    // A tick that reads 0, and no tick entry at all, both leave the prompt
    // timed for ever; the next prompt with a real tick replaces it.
    for (bool missing : {false, true}) {
        SCOPED_TRACE(missing);
        config.tickCount = missing ? nullptr : fakehost::MakeConfig().tickCount;
        if (!missing)
            fakehost::SetTickSource([] { return 0u; });
        Apply();
        StartEndTimer();
        PlayMs(200);
        Sleep(2000);
        EXPECT_EQ(promptTiming.promptState.load(), 1);
        EXPECT_EQ(promptTiming.promptStartTick.load(), 0u);
        EXPECT_EQ(PromptPlayingStatus(), 0);
        EXPECT_EQ(CusDLL_IsPlaySound(), 1);
        std::vector<Received> got = hmi->Drain();
        ASSERT_EQ(got.size(), 1u); // the start only
        StopEndTimer();
        VoiceNotifyReset();
    }
    uint64_t b = base;
    fakehost::SetTickSource([b] { return static_cast<uint32_t>(PlNowMs() - b + 1000); });
    config.tickCount = fakehost::MakeConfig().tickCount;
    Apply();
    StartEndTimer();
    PlayMs(200);
    Received m;
    ASSERT_TRUE(hmi->Next(&m, 10));
    ASSERT_TRUE(hmi->Next(&m, 1000));
    EXPECT_EQ(m.wparam, 2u);
}

struct StopCase {
    const char *what;
    int32_t deviceCode;
    int32_t endDelayMs;
    bool prompt;        // a 1000 ms prompt at 50, seen over at the poll at 1100
    uint64_t stopAt;    // when StopEndTimer is called
    uint64_t stopTakes; // how long it takes
    bool endPosted;     // the pending end notification still comes
    int32_t stateAfter; // promptState
};

TEST_F(PromptTimer, StopVariants)
{
    const StopCase cases[] = {
        // Idle: the plain stop waits out its grace.
        {"plain idle", 0, 0, false, 50, 200, false, 0},
        {"negative code is plain", -3000, 0, false, 50, 200, false, 0},
        // Idle, cooperative: the request wakes the idle timer, which ends
        // without acknowledging; then the grace follows.
        {"cooperative idle", 3000, 0, false, 50, 200, false, 0},
        {"cooperative idle, 13xxx", 13999, 0, false, 50, 200, false, 0},
        // Stopped while a prompt is timed: the request wakes the timer,
        // which ends without acknowledging and leaves the prompt timed.
        {"plain while timed", 0, 0, true, 550, 200, false, 1},
        {"cooperative while timed", 3000, 0, true, 550, 200, false, 1},
        // Stopped while the timer sleeps through the end delay (till 1400).
        {"plain in end delay", 0, 300, true, 1150, 200, false, 0},
        {"cooperative in end delay", 3000, 300, true, 1150, 250, true, 2},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.what);
        VoiceNotifyReset();
        config.deviceCode = c.deviceCode;
        config.endDelayMs = c.endDelayMs;
        Apply();
        *fakehost::HostPlayingFlag() = 1;
        base = PlNowMs();
        uint64_t b = base;
        fakehost::SetTickSource([b] { return static_cast<uint32_t>(PlNowMs() - b + 1000); });
        StartEndTimer();
        SleepUntil(50);
        if (c.prompt)
            PlayMs(1000);
        SleepUntil(c.stopAt);
        StopEndTimer();
        EXPECT_EQ(Elapsed() - c.stopAt, c.stopTakes);
        EXPECT_EQ(EndTimerHandle(), nullptr);
        VoiceLeaseRelease(); // the lease's reader is kept between voices
        // A prompt stopped while timed may still be sounding.
        if (c.stateAfter != 1) {
            EXPECT_EQ(PlRunningThreadCount(), 0);
        }
        Sleep(2000);
        VoiceLeaseRelease();
        EXPECT_EQ(PlRunningThreadCount(), 0);
        std::vector<Received> got = hmi->Drain();
        size_t want = (c.prompt ? 1u : 0u) + (c.endPosted ? 1u : 0u);
        EXPECT_EQ(got.size(), want);
        EXPECT_EQ(promptTiming.promptState.load(), c.stateAfter);
        if (c.prompt) {
            EXPECT_EQ(HostFlag(), c.endPosted ? 0 : 1);
            EXPECT_EQ(CusDLL_IsPlaySound(), c.endPosted ? 0 : 1);
        }
    }
    // A timer started again after a stop runs, and ends a prompt.
    StartEndTimer();
    ASSERT_NE(EndTimerHandle(), nullptr);
    EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(EndTimerHandle()), 1000), WAIT_TIMEOUT);
    PlayMs(300);
    Sleep(500);
    EXPECT_EQ(hmi->Drain().size(), 2u) << "start and end";
    StopEndTimer();
    VoiceLeaseRelease(); // the lease's reader is kept between voices
    EXPECT_EQ(PlRunningThreadCount(), 0);
}

// A host tickCount that does not return within the stop's grace: the stop
// returns but keeps the timer (no second one starts while it lives); the
// timer leaves as soon as tickCount returns, posting nothing more, and the
// next start finds it gone and starts afresh.
TEST_F(PromptTimer, TimerHeldInTheHostPastTheGraceStaysOwned)
{
    Apply();
    std::mutex mu;
    std::condition_variable cv;
    bool inTick = false, release = false;
    fakehost::SetTickSource([&]() -> uint32_t {
        std::unique_lock<std::mutex> lock(mu);
        inTick = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return 1;
    });
    StartEndTimer();
    HANDLE timer = static_cast<HANDLE>(EndTimerHandle());
    ASSERT_NE(timer, nullptr);
    promptTiming.promptStartTick.store(1);
    promptTiming.promptDurationMs.store(1);
    promptTiming.promptState.store(1); // the timer's next poll asks the host for the tick
    WakeEndTimer();                    // as playback does: an idle timer sleeps until told
    {
        // The timer may take a poll step on the clock before it asks for the
        // tick, and a thread blocked on a plain condition variable does not
        // count as waiting there, so the clock is pushed meanwhile.
        cusdlltest::ClockPusher pusher;
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inTick; }));
    }
    {
        cusdlltest::ClockPusher pusher;
        StopEndTimer();
        EXPECT_EQ(EndTimerHandle(), timer);
        EXPECT_EQ(PlRunningThreadCount(), 1);
        StartEndTimer();
        EXPECT_EQ(EndTimerHandle(), timer);
        EXPECT_EQ(PlRunningThreadCount(), 1);
        {
            std::lock_guard<std::mutex> lock(mu);
            release = true;
            cv.notify_all();
        }
        ASSERT_EQ(WaitForSingleObject(timer, 60000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(promptTiming.promptState.load(), 1); // it ended nothing after the host returned
    EXPECT_TRUE(hmi->Drain().empty());
    fakehost::SetTickSource(nullptr);
    int handles = PlOpenHandleCount();
    StartEndTimer(); // closes the old handle, makes a new timer
    EXPECT_EQ(PlOpenHandleCount(), handles);
    EXPECT_NE(EndTimerHandle(), nullptr);
    EXPECT_NE(EndTimerHandle(), timer);
}

} // namespace
