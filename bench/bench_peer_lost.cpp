// Peer-lost latency: from SIGKILL of a sender that posted a voice start to
// the receiver handing out its peer-lost event, through the wait
// descriptor as a head unit's main loop would see it; with pidfds and with
// the /proc checks.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cusdll_receiver.h"
#include "window_wire.h"

namespace {

// Monotonic time, so a wall-clock adjustment during a run cannot distort a latency or a deadline.
uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A child that posts one start the way the module does and waits to die.
pid_t SpawnSender(const sockaddr_un &to)
{
    pid_t pid = fork();
    // The child never returns from this branch: it leaves through _exit, which skips the parent's
    // inherited stdio buffers and exit handlers, or stays until it is killed.
    if (pid == 0) {
        unsigned char record[PLW_RECORD_SIZE];
        plw_encode(record, 0xC001, 0, 0);
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0 || sendto(s, record, sizeof record, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
                            sizeof to) != static_cast<ssize_t>(sizeof record))
            _exit(1);
        // pause returns after a handled signal, so the loop keeps the child alive until SIGKILL.
        for (;;)
            pause();
    }
    return pid;
}

// The next event, waiting on the wait descriptor; false after 5 s.
bool NextEvent(cusdll_receiver *r, cusdll_event *ev)
{
    uint64_t deadline = NowNs() + 5000000000u;
    for (;;) {
        // Asked before the first poll, so an event that is already waiting is handed out at once.
        // The result of poll is ignored, as each round asks again.
        if (cusdll_receiver_next(r, ev, 0) == 1)
            return true;
        uint64_t now = NowNs();
        if (now >= deadline)
            return false;
        pollfd p = {cusdll_receiver_wait_fd(r), POLLIN, 0};
        // The division rounds down, so 1 ms is added: with 0.4 ms left, poll waits 1 ms instead of
        // spinning on a zero timeout.
        poll(&p, 1, static_cast<int>((deadline - now) / 1000000u) + 1);
    }
}

// Each death ends up either as one latency in ns or as one count in lostOrWrong.
void Measure(const char *what, unsigned flags, int deaths)
{
    cusdll_receiver *r = cusdll_receiver_open("BenchPeerLost", "");
    sockaddr_un to;
    char dir[PLW_DIR_MAX];
    if (r == nullptr || cusdll_window_dir(dir, sizeof dir) != 0 ||
        plw_socket_path(&to, dir, cusdll_receiver_handle(r)) != 0 || cusdll_receiver_watch_senders(r, flags) < 0) {
        printf("%s: no receiver\n", what);
        cusdll_receiver_close(r);
        return;
    }
    std::vector<uint64_t> ns;
    int lostOrWrong = 0;
    for (int i = 0; i < deaths; i++) {
        pid_t child = SpawnSender(to);
        cusdll_event ev;
        if (child < 0 || !NextEvent(r, &ev) || ev.kind != CUSDLL_EVENT_MESSAGE) {
            lostOrWrong++;
            // After a failed fork child is -1, and kill(-1, SIGKILL) would signal every process
            // the user may signal.
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            continue;
        }
        uint64_t t0 = NowNs();
        kill(child, SIGKILL);
        bool got = NextEvent(r, &ev);
        uint64_t t1 = NowNs();
        if (got && ev.kind == CUSDLL_EVENT_PEER_LOST && ev.peer_lost.pid == static_cast<uint32_t>(child))
            ns.push_back(t1 - t0);
        else
            lostOrWrong++;
        // Reaped only after the event was awaited: until then the zombie keeps its pid, so no new
        // process can take it while the receiver is checking.
        waitpid(child, nullptr, 0);
    }
    cusdll_receiver_close(r);
    if (ns.empty()) {
        printf("%s: no samples\n", what);
        return;
    }
    std::sort(ns.begin(), ns.end());
    // Needs a sorted, non-empty ns. The index is truncated: with 200 samples p99 is 0.99 * 199 =
    // 197.01, so ns[197]. Dividing by 1e6 turns ns into ms.
    auto at = [&](double q) { return ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))] / 1e6; };
    printf("%s: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu deaths, %d missing or wrong)\n", what, at(0.50), at(0.99),
           ns.back() / 1e6, ns.size(), lostOrWrong);
}

} // namespace

int main(int argc, char **argv)
{
    int deaths = argc > 1 ? atoi(argv[1]) : 200;
    char tmpl[] = "/tmp/cusdll-bench-peer-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    setenv("CUSDLL_WINDOW_DIR", tmpl, 1);
    printf("bench_peer_lost (%d-bit): SIGKILL to peer-lost event\n", static_cast<int>(sizeof(void *) * 8));
    Measure("pidfd", 0, deaths);
    Measure("/proc checks", CUSDLL_WATCH_PROC, deaths);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", tmpl);
    return 0;
}
