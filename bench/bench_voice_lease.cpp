// Voice lease figures: what renewing costs the module, how soon the
// receiver sees a lapsed lease, and (with CUSDLL_BENCH_DUCK=1, under
// scripts/duck-pulse-tests.sh --bench) how soon 'cusdll-host duck' moves the
// other streams after a voice start and back after its end, its sender's
// death and its stall.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "notify/voice_lease.h"
#include "platform/platform.h"
#include "support/stats.h"
#include "support/window_fixture.h"
#include "window_wire.h"

namespace {

// Milliseconds on the monotonic clock. StallLatency subtracts an event's renewed_ms from this
// value, so both have to count from the same clock and in the same unit.
double NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Counts only the CPU time of the calling thread: sleeping, and work done by other threads, does
// not show up in the differences.
double ThreadCpuUs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// What the lease's reader does while a voice is open: one look at the
// audio family's progress per interval, and a renewal posted when the
// devices played more.
void RenewalCost()
{
    windowtest::PrivateWindowDir dir;
    cusdll_receiver *r = cusdll_receiver_open("BenchLease", "");
    cusdll_receiver_watch_senders(r, 0);
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(cusdll_receiver_handle(r)));
    VoiceLeaseOpen(window);
    bench::Stats quiet, posting;
    const int rounds = 200000;
    // A look is timed as a mean over all rounds, which spreads the cost of the clock reads over
    // 200000 calls.
    double t = ThreadCpuUs();
    for (int i = 0; i < rounds; i++)
        (void)PlAudioProgressNow(); // a look that finds nothing new: no post
    double perQuiet = (ThreadCpuUs() - t) / rounds;
    for (int i = 0; i < 2000; i++) {
        double a = ThreadCpuUs();
        VoiceLeaseExtend(1); // one renewal on the wire
        posting.values.push_back(ThreadCpuUs() - a);
        cusdll_event ev;
        // Drained after the sample is taken, so receiving adds nothing to the figure and the
        // renewals do not pile up unread.
        while (cusdll_receiver_next(r, &ev, 0) == 1) {
        }
    }
    VoiceLeaseClose();
    cusdll_receiver_close(r);
    std::sort(posting.values.begin(), posting.values.end());
    // With 2000 sorted samples this is index 1000, the upper median; a few slow posts do not sway
    // the per-second figure built on it.
    double post = posting.values[posting.values.size() / 2];
    printf("renewal: %.3f us a look at the progress, %.1f us a renewal posted (p50 CPU)\n", perQuiet, post);
    printf("renewal: %.1f us CPU per second of voice (4 looks, 4 renewals at the default 250 ms)\n",
           4 * perQuiet + 4 * post);
    posting.Print("renewal posted (CPU)");
}

// A sender renews every interval, then stops at a random moment; the
// receiver's peer-stalled is timed from the lease's end and from the stop.
void StallLatency(int samples, uint32_t intervalMs)
{
    windowtest::PrivateWindowDir dir;
    const uint32_t lease = 4 * intervalMs;
    bench::Stats late, fromStop;
    late.unit = fromStop.unit = "ms";
    late.decimals = fromStop.decimals = 2;
    for (int i = 0; i < samples; i++) {
        cusdll_receiver *r = cusdll_receiver_open("BenchStall", "");
        cusdll_receiver_watch_senders(r, 0);
        sockaddr_un to;
        plw_socket_path_of(&to, dir.path.c_str(), cusdll_receiver_handle(r), PLW_LEASE_SUFFIX);
        int pipeFd[2];
        if (pipe(pipeFd) != 0)
            return;
        pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0); // stopped below: an orphaned group would get it SIGHUP
            int s = socket(AF_UNIX, SOCK_DGRAM, 0);
            unsigned char record[PLW_RECORD_SIZE];
            for (uint64_t n = 0;; n++) {
                plw_encode_lease(record, 1, lease, 1, n);
                sendto(s, record, sizeof record, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to);
                // The byte goes out once, after the first sendto, so the parent does not begin its
                // schedule before a lease record was sent.
                if (n == 0 && write(pipeFd[1], "k", 1) != 1)
                    _exit(1);
                usleep(intervalMs * 1000);
            }
        }
        char c;
        if (read(pipeFd[0], &c, 1) != 1)
            return;
        close(pipeFd[0]);
        close(pipeFd[1]);
        // The stop comes two to just under three intervals from now, so it can land anywhere
        // between two renewals: at 50 ms and a remainder of 500 the wait is 50 * 2.5 = 125 ms.
        double stopAt = NowMs() + intervalMs * (2 + (rand() % 1000) / 1000.0);
        double stopped = 0;
        for (;;) {
            double now = NowMs();
            if (stopped == 0 && now >= stopAt) {
                kill(child, SIGSTOP);
                stopped = NowMs();
            }
            pollfd p = {cusdll_receiver_wait_fd(r), POLLIN, 0};
            // The cast cuts off the fraction, so one millisecond is added to keep poll from waking
            // early and spinning on a zero timeout.
            poll(&p, 1, stopped == 0 ? static_cast<int>(stopAt - now) + 1 : 5000);
            cusdll_event ev;
            bool done = false;
            while (cusdll_receiver_next(r, &ev, 0) == 1)
                if (ev.kind == CUSDLL_EVENT_PEER_STALLED) {
                    double seen = NowMs();
                    // Lateness against the lease itself: renewed at 1000 with a 200 ms lease and
                    // seen at 1203 gives 3 ms. The figure from the stop also contains whatever was
                    // left of the lease at that moment.
                    late.values.push_back(seen -
                                          static_cast<double>(ev.peer_stall.renewed_ms + ev.peer_stall.lease_ms));
                    fromStop.values.push_back(seen - stopped);
                    done = true;
                }
            // Without a stall event the sample is given up five leases after the stop, 1000 ms for
            // a 200 ms lease. The test runs only when poll returns, so a silent descriptor can
            // stretch the wait to 5000 ms.
            if (done || (stopped != 0 && NowMs() - stopped > 5 * lease))
                break;
        }
        // SIGKILL ends even a stopped process, whereas SIGTERM would stay pending and leave
        // waitpid blocked.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        cusdll_receiver_close(r);
    }
    char what[96];
    snprintf(what, sizeof what, "stall seen after the lease ran out (%u ms lease)", lease);
    late.Print(what);
    snprintf(what, sizeof what, "stall seen after the sender stopped (%u ms lease)", lease);
    fromStop.Print(what);
}

// ---- duck on a real server ---------------------------------------------------

struct DuckProcess {
    pid_t pid = -1;
    int out = -1;
    std::string buffered;
};

// The time (ms) the next line containing want came, or -1.
double LineAt(DuckProcess &d, const char *want, int ms)
{
    double deadline = NowMs() + ms;
    for (;;) {
        size_t nl;
        while ((nl = d.buffered.find('\n')) != std::string::npos) {
            // Lines that do not match are discarded, so callers must wait for lines in the order
            // they come. Lines after the hit stay buffered for the next call.
            bool hit = d.buffered.substr(0, nl).find(want) != std::string::npos;
            d.buffered.erase(0, nl + 1);
            if (hit)
                return NowMs();
        }
        double now = NowMs();
        if (now >= deadline)
            return -1;
        pollfd p = {d.out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now) + 1) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(d.out, buf, sizeof buf);
        if (n <= 0)
            return -1;
        d.buffered.append(buf, static_cast<size_t>(n));
    }
}

// Posts voice messages to a running duck tool and times the lines it reports. Each sample runs
// from the post, the kill or the lease's end to the moment the line was read here, so it includes
// the trip through the pipe; a wait that times out adds no sample.
void DuckFigures(int rounds)
{
    windowtest::PrivateWindowDir dir;
    std::string tool = std::string(CUSDLL_SOURCE_DIR) + "/build/tools/cusdll-host";
    if (const char *t = getenv("CUSDLL_BENCH_HOST_TOOL"))
        tool = t;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    DuckProcess d;
    d.pid = fork();
    if (d.pid == 0) {
        dup2(p[1], 1);
        execl(tool.c_str(), tool.c_str(), "duck", "--class", "BenchDuck", "--json", static_cast<char *>(nullptr));
        _exit(127);
    }
    // With the write end still open here, read would never report end of file, and a tool that
    // failed to start would cost the full 10 seconds.
    close(p[1]);
    d.out = p[0];
    if (LineAt(d, "\"ready\"", 10000) < 0) {
        printf("duck: %s did not start\n", tool.c_str());
        return;
    }
    pid_t radio = fork();
    if (radio == 0) {
        // The shell's exec lets pacat take over its pid, so the SIGKILL at the end hits the player
        // itself and not just a shell around it.
        execlp("sh", "sh", "-c", "exec pacat --property=media.role=music </dev/zero", static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(500 * 1000);
    HWND window = FindWindowW(u"BenchDuck", nullptr);
    UINT start = RegisterWindowMessageW(u"NAVI_VOICE_START");
    UINT end = RegisterWindowMessageW(u"NAVI_VOICE_END");
    bench::Stats ducked, afterEnd, afterDeath, afterStall;
    for (auto *s : {&ducked, &afterEnd, &afterDeath, &afterStall}) {
        s->unit = "ms";
        s->decimals = 2;
    }
    for (int i = 0; i < rounds; i++) {
        // Start and end from here.
        double t = NowMs();
        PostMessageW(window, start, 0, 0);
        double at = LineAt(d, "\"duck\"", 5000);
        if (at >= 0)
            ducked.values.push_back(at - t);
        usleep(200 * 1000);
        t = NowMs();
        PostMessageW(window, end, 0, 0);
        at = LineAt(d, "\"restore\"", 5000);
        if (at >= 0)
            afterEnd.values.push_back(at - t);
        usleep(200 * 1000);
        // A sender that dies, and one whose lease lapses.
        for (int kind = 0; kind < 2; kind++) {
            int ready[2];
            if (pipe(ready) != 0)
                return;
            pid_t child = fork();
            if (child == 0) {
                PlWindowRelease();
                PostMessageW(window, start, 0, 0);
                if (kind == 1)
                    VoiceLeaseOpen(window); // and never renewed
                if (write(ready[1], "k", 1) != 1)
                    _exit(1);
                // The sender stays alive until it is killed, so in the lease case the restore
                // cannot come from its death.
                pause();
                _exit(0);
            }
            char c;
            if (read(ready[0], &c, 1) != 1)
                return;
            // The lease is counted from here, just after the child reported, not from the child's
            // own call. Opened at 5000 and restored at 6012 gives 12 ms past the 1000 ms lease.
            double opened = NowMs();
            close(ready[0]);
            close(ready[1]);
            LineAt(d, "\"duck\"", 5000);
            if (kind == 0) {
                usleep(100 * 1000);
                t = NowMs();
                kill(child, SIGKILL);
                at = LineAt(d, "\"restore\"", 5000);
                if (at >= 0)
                    afterDeath.values.push_back(at - t);
            } else {
                at = LineAt(d, "\"restore\"", 5000);
                if (at >= 0)
                    afterStall.values.push_back(at - (opened + 1000)); // the default lease
                kill(child, SIGKILL);
            }
            waitpid(child, nullptr, 0);
            // When no such line comes this waits out the full 300 ms, which also keeps the next
            // voice start apart from this sender's death.
            LineAt(d, "\"restore\"", 300); // the peer-lost after the stall restores nothing more
        }
    }
    kill(radio, SIGKILL);
    waitpid(radio, nullptr, 0);
    kill(d.pid, SIGTERM);
    waitpid(d.pid, nullptr, 0);
    close(d.out);
    ducked.Print("duck: first step taken after the voice start");
    afterEnd.Print("duck: restore taken after the voice end");
    afterDeath.Print("duck: restore taken after the sender's SIGKILL");
    afterStall.Print("duck: restore taken after the lease ran out");
}

} // namespace

int main()
{
    // Set before the first call into the module, and inherited by the processes forked later.
    setenv("CUSDLL_AUDIO", "null", 1);
    RenewalCost();
    StallLatency(40, 50);
    StallLatency(5, 250);
    if (getenv("CUSDLL_BENCH_DUCK") != nullptr)
        DuckFigures(20);
    else
        printf("duck: not measured (run scripts/duck-pulse-tests.sh BUILD --bench for the figures)\n");
    return 0;
}
