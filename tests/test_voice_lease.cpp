// The module's voice lease on the wire, on the virtual clock: opened with
// the voice start, renewed only while sound plays, held across the
// deliberate start and end delays, closed after the voice end.
#include <poll.h>
#include <sys/socket.h>

#include "cusdll.h"

#include "support/lease_taker.h"
#include "support/prompt_fixture.h"
#include "window_wire.h"

using prompttest::PromptTest;

namespace {

using leasetest::LeaseSeen;

class VoiceLease : public PromptTest {
  protected:
    void SetUp() override
    {
        PromptTest::SetUp();
        // The head unit follows leases: a socket beside its endpoint.
        sockaddr_un addr;
        ASSERT_EQ(plw_socket_path_of(&addr, windowDir.path.c_str(), cusdll_receiver_handle(hmi->r), PLW_LEASE_SUFFIX),
                  0);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    void TearDown() override
    {
        close(fd);
        PromptTest::TearDown();
    }
    // Every lease taken within ms of the platform clock.
    std::vector<LeaseSeen> Take(DWORD ms)
    {
        std::vector<LeaseSeen> all;
        uint64_t deadline = PlNowMs() + ms;
        for (;;) {
            unsigned char record[PLW_RECORD_SIZE + 1];
            ssize_t n;
            while ((n = recv(fd, record, sizeof record, 0)) > 0) {
                LeaseSeen l;
                if (plw_decode_lease(record, static_cast<size_t>(n), &l.open, &l.leaseMs, &l.voice, &l.renewal) == 0) {
                    l.at = PlNowMs();
                    all.push_back(l);
                }
            }
            uint64_t now = PlNowMs();
            if (now >= deadline)
                return all;
            PlWait(nullptr, fd, POLLIN, static_cast<DWORD>(deadline - now));
        }
    }
    int fd = -1;
};

TEST_F(VoiceLease, RenewedWhileThePromptPlaysAndHeldAcrossItsDelays)
{
    config.startDelayMs = 1500;
    config.endDelayMs = 1500;
    Apply();
    StartEndTimer();
    std::vector<unsigned char> image = prompttest::MakeImage(8000, prompttest::Ramp(8000 * 2)); // 2 s
    uint64_t t0 = PlNowMs();
    Play(image, 8000 * 2 * 2);
    std::vector<LeaseSeen> seen = Take(8000);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].open, 1u);
    EXPECT_EQ(seen[0].leaseMs, 1000u);
    EXPECT_EQ(seen[0].renewal, 0u);
    // The start delay is announced with the open (both are taken once
    // Play has slept through it).
    EXPECT_EQ(seen[1].leaseMs, 1500u + 1000u);
    EXPECT_GE(seen[1].at - t0, 1500u);
    const LeaseSeen &close = seen.back();
    EXPECT_EQ(close.open, 0u);
    // From the start delay to the close, every record came within the
    // lease the one before it gave.
    int renewals = 0, extensions = 0;
    for (size_t i = 0; i + 1 < seen.size(); i++) {
        EXPECT_EQ(seen[i].voice, seen[0].voice);
        EXPECT_EQ(seen[i].open, 1u) << i;
        if (i > 0) {
            EXPECT_LE(seen[i + 1].at - seen[i].at, seen[i].leaseMs) << i;
        }
        // A renewal holds for the lease from when the sound last played,
        // which the look found at most an interval before.
        if (i > 0 && seen[i].leaseMs <= 1000u && seen[i].leaseMs >= 750u) {
            renewals++;
            // Not faster than the interval (the first ones were queued).
            if (i > 2) {
                EXPECT_GE(seen[i].at - seen[i - 1].at, 250u) << i;
            }
        }
        extensions += seen[i].leaseMs == 2500u ? 1 : 0;
    }
    // 2 s of sound at one renewal per 250 ms; the end delay is announced.
    EXPECT_GE(renewals, 6);
    EXPECT_LE(renewals, 8);
    EXPECT_EQ(extensions, 2);
    EXPECT_EQ(close.voice, seen[0].voice);
    EXPECT_TRUE(Take(2000).empty());
}

TEST_F(VoiceLease, AVoiceWithNoSoundIsNotRenewed)
{
    Apply();
    NotifyVoice(0); // a start with nothing playing: nothing makes progress
    std::vector<LeaseSeen> seen = Take(3000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].open, 1u);
    uint64_t first = seen[0].voice;
    EXPECT_EQ(PlRunningThreadCount(), 1) << "the lease's reader, while the voice is open";
    NotifyVoice(1);
    NotifyVoice(1); // a second end closes nothing more
    seen = Take(100);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].open, 0u);
    EXPECT_EQ(seen[0].voice, first);
    // Between voices the reader is kept, and waits without waking: a look
    // after the close at most.
    uint64_t looks = VoiceLeaseReaderLooks();
    EXPECT_TRUE(Take(3000).empty());
    EXPECT_LE(VoiceLeaseReaderLooks(), looks + 1) << "the reader wakes while no voice is open";
    EXPECT_EQ(PlRunningThreadCount(), 1) << "one reader, kept between voices";
    // A new voice has a new number, so a late renewal of the old one is
    // told apart.
    NotifyVoice(0);
    seen = Take(100);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].voice, first + 1);
    NotifyVoice(1);
    VoiceLeaseRelease();
    EXPECT_EQ(PlRunningThreadCount(), 0) << "the reader ends with the module";
}

// Silence is no voice: a prompt played to the null output (no server, or
// chosen so) opens its voice and closes it, and renews nothing in between,
// so the head unit learns within the lease that nothing is heard.
TEST_F(VoiceLease, AnOutputThatPlaysNothingRenewsNothing)
{
    PlAudioTestReset("null");
    Apply();
    StartEndTimer();
    std::vector<unsigned char> image = prompttest::MakeImage(8000, prompttest::Ramp(8000 * 2)); // 2 s
    uint64_t t0 = PlNowMs();
    Play(image, 8000 * 2 * 2);
    std::vector<LeaseSeen> seen = Take(4000);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].open, 1u);
    EXPECT_EQ(seen[1].open, 0u);
    EXPECT_GE(seen[1].at - t0, 2000u) << "closed at the voice end, after the sound's time";
}

// The module's exit cuts a prompt that is playing, stops its threads and
// only then posts the cut voice's end; with any renewal interval every lease
// record still comes within the one before it, so the head unit sees the
// end and never a stall before it.
TEST_F(VoiceLease, ExitClosesTheLeaseBeforeItCouldLapse)
{
    const char *had = getenv("CUSDLL_VOICE_RENEW_MS");
    std::string saved = had != nullptr ? had : "";
    close(fd); // the records are taken as they come, while exit runs
    fd = -1;
    for (const char *interval : {"10", "50", "250", "1000"}) {
        SCOPED_TRACE(std::string("renewed every ") + interval + " ms");
        setenv("CUSDLL_VOICE_RENEW_MS", interval, 1);
        leasetest::LeaseTaker taker;
        ASSERT_TRUE(taker.Start(windowDir.path, cusdll_receiver_handle(hmi->r)));
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_AfterSysInit();
        auto image = prompttest::MakeImage(16000, prompttest::Ramp(16000 * 3)); // 3 s
        PlaySoundRequest request = {image.data(), 16000 * 3 * 2, 0, 0};
        CusDLL_PlaySound(&request);
        Sleep(500);
        EXPECT_EQ(CusDLL_ExitNavi(), 1);
        Sleep(100);
        std::vector<leasetest::LeaseSeen> seen = taker.Stop();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0].open, 1u);
        EXPECT_EQ(seen[0].leaseMs, 4u * static_cast<uint32_t>(atoi(interval)));
        EXPECT_EQ(seen.back().open, 0u) << "the cut voice's lease was closed";
        EXPECT_TRUE(leasetest::Lapses(seen, PlNowMs()).empty()) << "the lease lapsed before the close";
        EXPECT_EQ(PlRunningThreadCount(), 0) << "a module thread outlived the exit";
    }
    if (had != nullptr)
        setenv("CUSDLL_VOICE_RENEW_MS", saved.c_str(), 1);
    else
        unsetenv("CUSDLL_VOICE_RENEW_MS");
}

} // namespace
