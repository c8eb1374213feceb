// The receiver watches the processes that post to it and reports each one's
// end once, with its last message: real child processes, real signals.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/module_fixture.h"
#include "support/test_clock.h"
#include "support/window_fixture.h"
#include "window_wire.h"

using windowtest::PrivateWindowDir;

namespace {

struct Post {
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
};

// What the module's PostMessageW puts on the wire, posted by hand so that a
// forked child needs nothing but a socket.  Like it, never waits: a full
// receiver loses the message (and the child says so).
int PostRaw(const sockaddr_un &to, const Post &p)
{
    unsigned char record[PLW_RECORD_SIZE];
    plw_encode(record, p.message, p.wparam, p.lparam);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    ssize_t n = sendto(s, record, sizeof record, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    close(s);
    return n == static_cast<ssize_t>(sizeof record) ? 0 : -1;
}

struct Sender {
    pid_t pid = -1;
    int posted = -1; // read end: one byte once everything is posted
};

// The child posts, says so, then waits to be killed (stay) or exits.
// Runs in a forked child: no allocation, no test framework.
void SenderBody(const sockaddr_un &to, const Post *posts, size_t count, bool stay, int posted)
{
    int bad = 0;
    for (size_t i = 0; i < count; i++)
        bad |= PostRaw(to, posts[i]);
    char c = bad ? 'x' : 'k';
    if (write(posted, &c, 1) != 1)
        bad = 1;
    while (stay)
        pause();
    _exit(bad);
}

Sender Spawn(const sockaddr_un &to, const std::vector<Post> &posts, bool stay)
{
    Sender s;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return s;
    s.pid = fork();
    if (s.pid == 0) {
        close(p[0]);
        SenderBody(to, posts.data(), posts.size(), stay, p[1]);
    }
    close(p[1]);
    s.posted = p[0];
    return s;
}

// Blocks until the sender has posted everything (or died: end of file).
bool Posted(Sender &s)
{
    char c = 0;
    ssize_t n;
    do
        n = read(s.posted, &c, 1);
    while (n < 0 && errno == EINTR);
    close(s.posted);
    s.posted = -1;
    return n == 1 && c == 'k';
}

// Waits as a head unit's main loop would: poll the wait descriptor, then
// take with timeout 0.  The bound only keeps a broken receiver from hanging
// the test; nothing here depends on how long an event takes.
bool Await(cusdll_receiver *r, cusdll_event *ev, int ms)
{
    uint64_t deadline = MonoMs() + static_cast<uint64_t>(ms);
    for (;;) {
        int got = cusdll_receiver_next(r, ev, 0);
        if (got != 0)
            return got == 1;
        uint64_t now = MonoMs();
        if (now >= deadline)
            return false;
        pollfd p = {cusdll_receiver_wait_fd(r), POLLIN, 0};
        poll(&p, 1, static_cast<int>(deadline - now));
    }
}

int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

constexpr int kBoundMs = 10000;
constexpr uint32_t kStart = 0xC001, kEnd = 0xC002;

class WatchedSenders : public ModuleFixture, public ::testing::WithParamInterface<unsigned> {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        r = cusdll_receiver_open("HeadUnit", "");
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(plw_socket_path(&addr, dir.path.c_str(), cusdll_receiver_handle(r)), 0);
        int how = cusdll_receiver_watch_senders(r, GetParam());
        if (GetParam() == CUSDLL_WATCH_PROC)
            ASSERT_EQ(how, CUSDLL_WATCH_PROCFS);
        else if (HavePidfd())
            ASSERT_EQ(how, CUSDLL_WATCH_PIDFD);
        else
            ASSERT_EQ(how, CUSDLL_WATCH_PROCFS);
    }
    void TearDown() override
    {
        cusdll_receiver_close(r);
        ModuleFixture::TearDown();
    }
    static bool HavePidfd()
    {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }
    void ExpectMessage(const cusdll_event &ev, pid_t from, const Post &p)
    {
        EXPECT_EQ(ev.kind, static_cast<uint32_t>(CUSDLL_EVENT_MESSAGE));
        EXPECT_EQ(ev.flags, 0u); // watched
        EXPECT_EQ(ev.message.sender_pid, static_cast<uint32_t>(from));
        EXPECT_EQ(ev.message.message, p.message);
        EXPECT_EQ(ev.message.wparam, p.wparam);
        EXPECT_EQ(ev.message.lparam, p.lparam);
    }
    PrivateWindowDir dir;
    cusdll_receiver *r = nullptr;
    sockaddr_un addr{};
};

// How a sender's life ends, and where the receiver is when it does.
struct Life {
    const char *legend;
    bool postsEnd;   // start and end, else start only
    bool killed;     // SIGKILL, else it exits by itself
    bool takenFirst; // the receiver takes its messages before the end
    bool reaped;     // the pid is released before the receiver looks
};

const Life kLives[] = {
    {"posts start and end, SIGKILLed after they are taken", true, true, true, false},
    {"posts start and end, exits after they are taken", true, false, true, false},
    {"posts a start, SIGKILLed and reaped before it is taken", false, true, false, true},
    {"posts a start, SIGKILLed before it is taken, a zombie", false, true, false, false},
    {"posts start and end, exits and is reaped before they are taken", true, false, false, true},
};

TEST_P(WatchedSenders, EverySenderLifeEndsInExactlyOnePeerLost)
{
    for (const Life &life : kLives) {
        SCOPED_TRACE(life.legend);
        std::vector<Post> posts = {{kStart, 0, 0}};
        if (life.postsEnd)
            posts.push_back({kEnd, 7, -7});
        Sender s = Spawn(addr, posts, life.killed);
        ASSERT_GT(s.pid, 0);
        ASSERT_TRUE(Posted(s));
        cusdll_event ev;
        // Each take bracketed on the receiver's clock; a pause before the
        // second makes its time differ from the first's.
        uint64_t takeFrom = 0, takeTo = 0, endFrom = 0;
        if (life.takenFirst) {
            for (const Post &p : posts) {
                if (&p != &posts[0])
                    usleep(20000);
                takeFrom = MonoMs();
                ASSERT_TRUE(Await(r, &ev, kBoundMs));
                takeTo = MonoMs();
                ExpectMessage(ev, s.pid, p);
            }
            if (life.killed) { // alive: nothing to report yet
                EXPECT_EQ(cusdll_receiver_next(r, &ev, 100), 0);
            }
        }
        if (life.killed) {
            endFrom = MonoMs();
            ASSERT_EQ(kill(s.pid, SIGKILL), 0);
        }
        int status = 0;
        if (life.reaped) {
            ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
        } else if (!life.takenFirst) {
            siginfo_t info;
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT), 0);
        }
        if (!life.takenFirst) {
            for (const Post &p : posts) {
                if (&p != &posts[0])
                    usleep(20000);
                takeFrom = MonoMs();
                ASSERT_TRUE(Await(r, &ev, kBoundMs));
                takeTo = MonoMs();
                ExpectMessage(ev, s.pid, p);
            }
        }
        ASSERT_TRUE(Await(r, &ev, kBoundMs));
        uint64_t lostTo = MonoMs();
        EXPECT_EQ(ev.kind, static_cast<uint32_t>(CUSDLL_EVENT_PEER_LOST));
        EXPECT_EQ(ev.peer_lost.pid, static_cast<uint32_t>(s.pid));
        EXPECT_EQ(ev.peer_lost.last.message, posts.back().message);
        EXPECT_EQ(ev.peer_lost.last.wparam, posts.back().wparam);
        EXPECT_EQ(ev.peer_lost.last.lparam, posts.back().lparam);
        EXPECT_EQ(ev.peer_lost.last.sender_pid, static_cast<uint32_t>(s.pid));
        // The last message's time is its take; the end is seen no earlier
        // than the kill or that take, and no later than its report.
        EXPECT_GE(ev.peer_lost.last_ms, takeFrom);
        EXPECT_LE(ev.peer_lost.last_ms, takeTo);
        EXPECT_GE(ev.peer_lost.lost_ms, std::max(endFrom, ev.peer_lost.last_ms));
        EXPECT_LE(ev.peer_lost.lost_ms, lostTo);
        EXPECT_EQ(cusdll_receiver_next(r, &ev, 200), 0) << "a second event, kind " << ev.kind;
        if (!life.reaped) {
            ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
        }
    }
}

TEST_P(WatchedSenders, ThousandSendersLeaveNoDescriptorBehind)
{
    int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    // A batch stays within the socket's default queue of 10 datagrams.
    constexpr int kSenders = 1000, kBatch = 8;
    std::set<uint64_t> lost;
    int messages = 0;
    for (int first = 0; first < kSenders; first += kBatch) {
        std::vector<Sender> batch;
        for (int i = first; i < first + kBatch; i++) {
            // Every other one is killed; the rest exit on their own.
            batch.push_back(Spawn(addr, {{kStart, static_cast<uint64_t>(i), 0}}, i % 2 == 0));
            ASSERT_GT(batch.back().pid, 0);
        }
        for (Sender &s : batch)
            ASSERT_TRUE(Posted(s));
        for (int i = first; i < first + kBatch; i += 1)
            if (i % 2 == 0)
                kill(batch[static_cast<size_t>(i - first)].pid, SIGKILL);
        size_t want = lost.size() + kBatch;
        cusdll_event ev;
        while (lost.size() < want && Await(r, &ev, kBoundMs)) {
            if (ev.kind == CUSDLL_EVENT_MESSAGE) {
                messages++;
                EXPECT_EQ(ev.flags, 0u) << "sender " << ev.message.wparam << " not watched";
            } else {
                EXPECT_TRUE(lost.insert(ev.peer_lost.last.wparam).second) << ev.peer_lost.last.wparam;
            }
        }
        ASSERT_EQ(lost.size(), want);
        for (Sender &s : batch) {
            int status;
            ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
        }
    }
    EXPECT_EQ(messages, kSenders);
    EXPECT_EQ(*lost.rbegin(), static_cast<uint64_t>(kSenders - 1));
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_P(WatchedSenders, RecvTakesMessagesAndLeavesPeerLostForNext)
{
    Sender s = Spawn(addr, {{kStart, 1, 1}}, false);
    ASSERT_TRUE(Posted(s));
    int status;
    ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
    cusdll_message m;
    ASSERT_EQ(cusdll_receiver_recv(r, &m, kBoundMs), 1);
    EXPECT_EQ(m.sender_pid, static_cast<uint32_t>(s.pid));
    EXPECT_EQ(cusdll_receiver_recv(r, &m, 100), 0);
    cusdll_event ev;
    ASSERT_EQ(cusdll_receiver_next(r, &ev, 0), 1);
    EXPECT_EQ(ev.kind, static_cast<uint32_t>(CUSDLL_EVENT_PEER_LOST));
    EXPECT_EQ(ev.peer_lost.pid, static_cast<uint32_t>(s.pid));
}

// ---- A pid reused by a new process -------------------------------------
//
// The pid space cannot be steered from outside, so the scenario runs in a
// user and pid namespace of its own, where clone3 may choose the new pid:
// the receiver sees the real reuse of a pid, nothing is simulated.

struct CloneArgs {
    uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize;
};

// fork through clone3: with namespace flags, or with the pid to take in
// the caller's pid namespace (want > 0).
pid_t Clone3(uint64_t flags, pid_t want)
{
#ifdef SYS_clone3
    CloneArgs a{};
    a.flags = flags;
    a.exitSignal = SIGCHLD;
    if (want > 0) {
        a.setTid = reinterpret_cast<uintptr_t>(&want);
        a.setTidSize = 1;
    }
    return static_cast<pid_t>(syscall(SYS_clone3, &a, sizeof a));
#else
    errno = ENOSYS;
    return -1;
#endif
}

void Say(int out, const char *fmt, unsigned a = 0, unsigned long long b = 0)
{
    char line[128];
    int n = snprintf(line, sizeof line, fmt, a, b);
    if (n > 0 && write(out, line, static_cast<size_t>(n)) != n)
        _exit(3);
}

// A sender with the given pid that posts wParam w, then waits to be killed.
pid_t SenderWithPid(pid_t want, const sockaddr_un &to, uint64_t w)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    Post post = {kStart, w, 0};
    pid_t pid = Clone3(0, want);
    if (pid == 0) {
        close(p[0]);
        SenderBody(to, &post, 1, true, p[1]);
    }
    close(p[1]);
    Sender s;
    s.pid = pid;
    s.posted = p[0];
    return pid > 0 && Posted(s) ? pid : -1;
}

void Report(int out, const cusdll_event &ev)
{
    if (ev.kind == CUSDLL_EVENT_MESSAGE)
        Say(out, "message %u %llu\n", ev.message.sender_pid, static_cast<unsigned long long>(ev.message.wparam));
    else
        Say(out, "lost %u %llu\n", ev.peer_lost.pid, static_cast<unsigned long long>(ev.peer_lost.last.wparam));
}

// Pid 1 of the namespace: one sender posts and is killed, a second one gets
// its pid and posts; the receiver has not looked in between.
int ReuseScenario(int out, unsigned mode)
{
    // In a chroot "/" is not a mount point; making /proc private is enough
    // to keep the new proc from reaching the parent's namespace.
    bool isolated = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
                    (errno == EINVAL && mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    if (!isolated || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Say(out, "skip: cannot mount /proc in the namespace (errno %u)\n", static_cast<unsigned>(errno));
        return 0;
    }
    cusdll_receiver *r = cusdll_receiver_open("Reuse", "");
    char dirPath[PLW_DIR_MAX];
    sockaddr_un to;
    if (r == nullptr || cusdll_window_dir(dirPath, sizeof dirPath) != 0 ||
        plw_socket_path(&to, dirPath, cusdll_receiver_handle(r)) != 0 || cusdll_receiver_watch_senders(r, mode) < 0) {
        Say(out, "error: no receiver (errno %u)\n", static_cast<unsigned>(errno));
        return 1;
    }
    const pid_t kPid = 300;
    cusdll_event ev;
    pid_t a = SenderWithPid(kPid, to, 1);
    if (a != kPid) {
        Say(out, "skip: clone3 cannot choose the pid (errno %u)\n", static_cast<unsigned>(errno));
        return 0;
    }
    if (Await(r, &ev, kBoundMs))
        Report(out, ev);
    kill(a, SIGKILL);
    waitpid(a, nullptr, 0);
    // Start times are counted in clock ticks: let one pass, as it always
    // has when a pid comes round again in the ordinary way.
    usleep(30000);
    pid_t b = SenderWithPid(kPid, to, 2);
    if (b != kPid)
        Say(out, "error: the pid was not reused (errno %u)\n", static_cast<unsigned>(errno));
    for (int i = 0; i < 2 && Await(r, &ev, kBoundMs); i++)
        Report(out, ev);
    kill(b, SIGKILL);
    waitpid(b, nullptr, 0);
    if (Await(r, &ev, kBoundMs))
        Report(out, ev);
    if (cusdll_receiver_next(r, &ev, 200) == 1)
        Report(out, ev);
    cusdll_receiver_close(r);
    return 0;
}

bool WriteFile(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

TEST_P(WatchedSenders, AReusedPidIsANewSender)
{
    cusdll_receiver_close(r); // the scenario makes its own inside the namespace
    r = nullptr;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // One clone makes the namespaces and their pid 1 (unshare would refuse
    // a process with threads, as a sanitizer's runtime may have).
    // Root needs no user namespace, and cannot make one inside a chroot
    // (where CI runs): it makes the pid and mount namespaces directly.
    bool privileged = uid == 0;
    pid_t init = Clone3((privileged ? 0 : CLONE_NEWUSER) | CLONE_NEWPID | CLONE_NEWNS, 0);
    if (init == 0 && privileged) {
        close(p[0]);
        _exit(ReuseScenario(p[1], GetParam()));
    }
    if (init == 0) {
        close(p[0]);
        char map[64];
        snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
        bool mapped = WriteFile("/proc/self/uid_map", map) && WriteFile("/proc/self/setgroups", "deny");
        snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
        if (!mapped || !WriteFile("/proc/self/gid_map", map)) {
            Say(p[1], "skip: cannot map the user into the namespace (errno %u)\n", static_cast<unsigned>(errno));
            _exit(0);
        }
        _exit(ReuseScenario(p[1], GetParam()));
    }
    if (init < 0) {
        int e = errno;
        close(p[0]);
        close(p[1]);
        GTEST_SKIP() << "no user and pid namespace (errno " << e << ")";
    }
    close(p[1]);
    std::string said;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            said.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(init, &status, 0), init);
    if (said.rfind("skip:", 0) == 0)
        GTEST_SKIP() << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    // The first life's end comes before the second life's message, and each
    // life ends once with its own last message.
    EXPECT_EQ(said, "message 300 1\n"
                    "lost 300 1\n"
                    "message 300 2\n"
                    "lost 300 2\n");
}

INSTANTIATE_TEST_SUITE_P(Pidfd, WatchedSenders, ::testing::Values(0u));
INSTANTIATE_TEST_SUITE_P(Proc, WatchedSenders, ::testing::Values(static_cast<unsigned>(CUSDLL_WATCH_PROC)));

// The reference host's monitor prints an ended sender as its own record.
TEST(WindowMonitorTool, PrintsAPeerLostRecordWhenASenderDies)
{
    PrivateWindowDir dir;
    std::string cmd =
        std::string(CUSDLL_HOST_TOOL) + " monitor --class ToolHMI --json --count 2 --timeout 20000 2>/dev/null";
    FILE *out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    HWND window = nullptr;
    for (int i = 0; i < 2000 && window == nullptr; i++) {
        window = FindWindowW(u"ToolHMI", nullptr);
        if (window == nullptr)
            usleep(5000);
    }
    ASSERT_NE(window, nullptr);
    sockaddr_un to;
    ASSERT_EQ(plw_socket_path(&to, dir.path.c_str(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window))), 0);
    UINT start = RegisterWindowMessageW(u"NAVI_VOICE_START");
    Sender s = Spawn(to, {{start, 0, 0}}, true);
    ASSERT_TRUE(Posted(s));
    ASSERT_EQ(kill(s.pid, SIGKILL), 0);
    int status;
    ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
    char line[512];
    std::vector<std::string> lines;
    while (lines.size() < 2 && fgets(line, sizeof line, out) != nullptr)
        lines.push_back(line);
    // A second message from here ends the monitor's count.
    EXPECT_TRUE(PostMessageW(window, 0x401, 0, 0));
    while (fgets(line, sizeof line, out) != nullptr)
        lines.push_back(line);
    pclose(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].find("{\"class\":\"peer-lost\",\"t\":"), 0u) << lines[1];
    EXPECT_NE(lines[1].find(",\"pid\":" + std::to_string(s.pid) + ",\"message\":" + std::to_string(start) +
                            ",\"wparam\":0,\"lparam\":0,\"name\":\"NAVI_VOICE_START\"}"),
              std::string::npos)
        << lines[1];
}

} // namespace
