// Voice leases at the receiver: a sender's open voice that goes unrenewed
// is reported once as stalled, and as resumed when the sender shows life.
// The leases here are posted by hand with short terms, from this process
// (a sender that never ends), so each case takes a fraction of a second;
// the module's own lease is exercised with a real process and real signals
// at the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_host.h"
#include "support/module_fixture.h"
#include "support/test_clock.h"
#include "support/window_fixture.h"
#include "window_wire.h"

using windowtest::PrivateWindowDir;

namespace {

constexpr uint32_t kStart = 0xC001, kEnd = 0xC002;
constexpr uint32_t kLeaseMs = 120;

class Leases : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        r = cusdll_receiver_open("LeaseHMI", "");
        ASSERT_NE(r, nullptr);
        ASSERT_GT(cusdll_receiver_watch_senders(r, 0), 0);
        ASSERT_EQ(plw_socket_path(&to, dir.path.c_str(), cusdll_receiver_handle(r)), 0);
        ASSERT_EQ(plw_socket_path_of(&leaseTo, dir.path.c_str(), cusdll_receiver_handle(r), PLW_LEASE_SUFFIX), 0);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        close(fd);
        cusdll_receiver_close(r);
        ModuleFixture::TearDown();
    }
    // As the module posts: never waiting; a full queue loses the record.
    bool Send(const unsigned char (&record)[PLW_RECORD_SIZE], const sockaddr_un &at)
    {
        return sendto(fd, record, sizeof record, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&at), sizeof at) ==
               static_cast<ssize_t>(sizeof record);
    }
    void Message(uint32_t message)
    {
        unsigned char record[PLW_RECORD_SIZE];
        plw_encode(record, message, 0, 0);
        ASSERT_TRUE(Send(record, to));
    }
    bool Lease(bool open, uint64_t voice, uint32_t ms = kLeaseMs)
    {
        unsigned char record[PLW_RECORD_SIZE];
        plw_encode_lease(record, open ? 1 : 0, ms, voice, 0);
        return Send(record, leaseTo);
    }
    // Every event within ms, waiting on the wait descriptor as a head unit
    // does (poll without a time-out of its own but this bound).
    std::vector<cusdll_event> Events(int ms)
    {
        std::vector<cusdll_event> all;
        uint64_t deadline = MonoMs() + static_cast<uint64_t>(ms);
        for (;;) {
            cusdll_event ev;
            while (cusdll_receiver_next(r, &ev, 0) == 1)
                all.push_back(ev);
            uint64_t now = MonoMs();
            if (now >= deadline)
                return all;
            pollfd p = {cusdll_receiver_wait_fd(r), POLLIN, 0};
            poll(&p, 1, static_cast<int>(deadline - now));
        }
    }
    static std::string Kinds(const std::vector<cusdll_event> &events)
    {
        std::string s;
        for (const cusdll_event &e : events)
            s += e.kind == CUSDLL_EVENT_MESSAGE        ? (e.message.message == kStart ? "start " : "end ")
                 : e.kind == CUSDLL_EVENT_PEER_STALLED ? "stalled "
                 : e.kind == CUSDLL_EVENT_PEER_RESUMED ? "resumed "
                                                       : "other ";
        return s;
    }
    PrivateWindowDir dir;
    cusdll_receiver *r = nullptr;
    sockaddr_un to{}, leaseTo{};
    int fd = -1;
};

TEST_F(Leases, ASenderThatOnlyPostsIsNeverReported)
{
    Message(kStart);
    Message(kEnd);
    EXPECT_EQ(Kinds(Events(4 * kLeaseMs)), "start end ");
    // A lease that closed, then renewals of it arriving late (they raced
    // the close in the sender): nothing is open.
    Message(kStart);
    Lease(true, 7);
    Lease(false, 7);
    Lease(true, 7);
    Lease(true, 6);
    EXPECT_EQ(Kinds(Events(4 * kLeaseMs)), "start ");
}

TEST_F(Leases, RenewedInTimeNeverStalls)
{
    Message(kStart);
    Lease(true, 1);
    uint64_t until = MonoMs() + 6 * kLeaseMs;
    std::vector<cusdll_event> seen;
    while (MonoMs() < until) {
        std::vector<cusdll_event> some = Events(kLeaseMs / 4);
        seen.insert(seen.end(), some.begin(), some.end());
        Lease(true, 1);
    }
    Lease(false, 1);
    Message(kEnd);
    std::vector<cusdll_event> rest = Events(3 * kLeaseMs);
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_EQ(Kinds(seen), "start end ");
}

TEST_F(Leases, OneStallWhenALeaseLapsesThenResumedAtTheNextRenewal)
{
    Message(kStart);
    uint64_t opened = MonoMs();
    Lease(true, 3);
    std::vector<cusdll_event> seen = Events(4 * kLeaseMs);
    ASSERT_EQ(Kinds(seen), "start stalled ");
    const cusdll_peer_stall st = seen[1].peer_stall;
    EXPECT_EQ(st.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(st.lease_ms, kLeaseMs);
    EXPECT_EQ(st.last.message, kStart);
    EXPECT_GE(st.renewed_ms, opened);
    EXPECT_GE(st.stalled_ms, st.renewed_ms + kLeaseMs);
    // Seen through the wait descriptor, soon after the lapse.
    EXPECT_LE(st.stalled_ms, st.renewed_ms + kLeaseMs + 100);
    EXPECT_EQ(st.resumed_ms, 0u);

    uint64_t renewed = MonoMs();
    Lease(true, 3);
    seen = Events(kLeaseMs / 2);
    ASSERT_EQ(Kinds(seen), "resumed ");
    EXPECT_EQ(seen[0].peer_stall.stalled_ms, st.stalled_ms);
    EXPECT_GE(seen[0].peer_stall.resumed_ms, renewed);
    // Lapsing again is a new stall; a close is life too.
    seen = Events(3 * kLeaseMs);
    Lease(false, 3);
    std::vector<cusdll_event> more = Events(3 * kLeaseMs);
    seen.insert(seen.end(), more.begin(), more.end());
    EXPECT_EQ(Kinds(seen), "stalled resumed ");
}

TEST_F(Leases, AMessageFromAStalledSenderComesAfterItsResume)
{
    Message(kStart);
    Lease(true, 1);
    ASSERT_EQ(Kinds(Events(3 * kLeaseMs)), "start stalled ");
    Message(kEnd);
    Lease(false, 1);
    EXPECT_EQ(Kinds(Events(3 * kLeaseMs)), "resumed end ");
}

TEST_F(Leases, ASlowReaderLosesNoMessageToRenewalsAndSeesNoStall)
{
    // Renewals keep coming while nobody reads, for many lease terms, more
    // than a socket queue holds: the messages still get through, and once
    // the reader looks the renewals queued count, so nothing lapsed.
    Message(kStart);
    ASSERT_TRUE(Lease(true, 1));
    EXPECT_EQ(Kinds(Events(kLeaseMs / 4)), "start ");
    int lost = 0;
    for (int i = 0; i < 15; i++) {
        struct timespec step = {0, static_cast<long>(kLeaseMs / 4) * 1000000L};
        nanosleep(&step, nullptr);
        lost += Lease(true, 1) ? 0 : 1;
    }
    Message(kEnd);
    Message(kStart);
    EXPECT_GT(lost, 0) << "the queue never filled: this case shows nothing";
    EXPECT_EQ(Kinds(Events(kLeaseMs / 4)), "end start ");
    // recv takes messages and leaves lease events for next.
    ASSERT_TRUE(Lease(false, 1));
    Message(kEnd);
    cusdll_message m;
    ASSERT_EQ(cusdll_receiver_recv(r, &m, 1000), 1);
    EXPECT_EQ(m.message, kEnd);
}

// The module's own lease, from a real sender that is stopped and continued.
TEST(ModuleLease, AStoppedSenderStallsOnceWithinItsLeaseAndResumes)
{
    PrivateWindowDir dir;
    std::string wav = dir.path + "/long.wav";
    {
        // 3 s of 16-bit mono silence at 8000 Hz.
        const uint32_t rate = 8000, bytes = rate * 2 * 3;
        unsigned char h[44] = {};
        memcpy(h, "RIFF", 4);
        memcpy(h + 8, "WAVEfmt ", 8);
        plw_put32(h + 16, 16);
        plw_put16(h + 20, 1); // PCM
        plw_put16(h + 22, 1); // mono
        plw_put16(h + 32, 2);
        plw_put16(h + 34, 16);
        memcpy(h + 36, "data", 4);
        plw_put32(h + 4, 36 + bytes);
        plw_put32(h + 24, rate);
        plw_put32(h + 28, rate * 2);
        plw_put32(h + 40, bytes);
        FILE *f = fopen(wav.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(h, 1, sizeof h, f);
        std::vector<unsigned char> silence(bytes, 0);
        fwrite(silence.data(), 1, silence.size(), f);
        fclose(f);
    }
    std::string log = dir.path + "/prompt.log";
    cusdll_receiver *r = cusdll_receiver_open("LeaseHU", "");
    ASSERT_NE(r, nullptr);
    ASSERT_GT(cusdll_receiver_watch_senders(r, 0), 0);
    uint32_t start = cusdll_register_message("NAVI_VOICE_START");
    uint32_t end = cusdll_register_message("NAVI_VOICE_END");
    pid_t child = fork();
    if (child == 0) {
        // A group of its own: were the prompt left in ours, a shell that
        // backgrounded this run and then left would orphan the group while
        // the prompt is stopped, and the kernel answers that with SIGHUP.
        setpgid(0, 0);
        // Captured: an output that plays nothing renews no lease.
        std::string capture = dir.path + "/capture";
        mkdir(capture.c_str(), 0700);
        setenv("CUSDLL_AUDIO", ("capture:" + capture).c_str(), 1);
        unsetenv("CUSDLL_VOICE_RENEW_MS"); // the default lease
        std::string cmd = std::string(CUSDLL_HOST_TOOL) + " prompt --window LeaseHU '" + wav + "' >'" + log + "' 2>&1";
        execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    auto next = [&](cusdll_event *ev, int ms) {
        uint64_t deadline = MonoMs() + static_cast<uint64_t>(ms);
        for (;;) {
            if (cusdll_receiver_next(r, ev, 0) == 1)
                return true;
            uint64_t now = MonoMs();
            if (now >= deadline)
                return false;
            pollfd p = {cusdll_receiver_wait_fd(r), POLLIN, 0};
            poll(&p, 1, static_cast<int>(deadline - now));
        }
    };
    cusdll_event ev;
    ASSERT_TRUE(next(&ev, 20000));
    ASSERT_EQ(ev.kind, static_cast<uint32_t>(CUSDLL_EVENT_MESSAGE));
    ASSERT_EQ(ev.message.message, start);
    pid_t sender = static_cast<pid_t>(ev.message.sender_pid);
    // Into the sound (taking its renewals as they come), then stopped.
    cusdll_event early;
    EXPECT_FALSE(next(&early, 400)) << early.kind;
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
        cusdll_receiver_close(r);
        FAIL() << "the prompt ended early (status " << status << "): " << fakehost::ReadWholeFile(log);
    }
    ASSERT_EQ(kill(sender, SIGSTOP), 0);
    uint64_t stopped = MonoMs();
    ASSERT_TRUE(next(&ev, 5000));
    EXPECT_EQ(ev.kind, static_cast<uint32_t>(CUSDLL_EVENT_PEER_STALLED));
    EXPECT_EQ(ev.peer_stall.pid, static_cast<uint32_t>(sender));
    EXPECT_EQ(ev.peer_stall.last.message, start);
    // A lease from when the sound last played, which the look found at most
    // an interval before.
    EXPECT_LE(ev.peer_stall.lease_ms, 1000u);
    EXPECT_GE(ev.peer_stall.lease_ms, 750u);
    EXPECT_LE(ev.peer_stall.stalled_ms, stopped + 1000 + 100);
    EXPECT_GE(ev.peer_stall.stalled_ms + 5, stopped + 1000 - 250); // renewed at most one interval before the stop
    // Nothing more while it stays stopped.
    cusdll_event extra;
    EXPECT_FALSE(next(&extra, 600)) << extra.kind;
    ASSERT_EQ(kill(sender, SIGCONT), 0);
    std::vector<uint32_t> kinds;
    bool ended = false, lost = false;
    while (!lost && next(&ev, 10000)) {
        kinds.push_back(ev.kind);
        if (ev.kind == CUSDLL_EVENT_MESSAGE && ev.message.message == end)
            ended = true;
        if (ev.kind == CUSDLL_EVENT_PEER_LOST)
            lost = true;
    }
    waitpid(child, &status, 0);
    cusdll_receiver_close(r);
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds[0], static_cast<uint32_t>(CUSDLL_EVENT_PEER_RESUMED));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(lost);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), static_cast<uint32_t>(CUSDLL_EVENT_PEER_STALLED)), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << fakehost::ReadWholeFile(log);
}

} // namespace
