// cusdll-host monitor: an endpoint that prints every window message it
// receives, standing in for the head unit's HMI.
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "cusdll_receiver.h"
#include "host.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnSignal(int) { stopRequested = 1; }

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::string JsonString(const char *text)
{
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

// A watched sender ended: one record, JSON or a line a person reads.
void PrintPeerLost(const cusdll_peer_lost &lost, uint64_t t, bool json)
{
    char name[256];
    bool named = cusdll_message_name(lost.last.message, name, sizeof name) == 1;
    if (json) {
        printf("{\"class\":\"peer-lost\",\"t\":%" PRIu64 ",\"pid\":%" PRIu32 ",\"message\":%" PRIu32
               ",\"wParam\":%" PRIu64 ",\"lParam\":%" PRId64 "%s%s}\n",
               t, lost.pid, lost.last.message, lost.last.wparam, lost.last.lparam, named ? ",\"name\":" : "",
               named ? JsonString(name).c_str() : "");
    } else {
        printf("%8" PRIu64 " ms  sender %" PRIu32 " ended; its last message was 0x%04" PRIX32 "%s%s  wParam %" PRIu64
               "  lParam %" PRId64 "\n",
               t, lost.pid, lost.last.message, named ? " " : "", named ? name : "", lost.last.wparam, lost.last.lparam);
    }
}

void MonitorUsage(FILE *out)
{
    fprintf(
        out,
        "usage: cusdll-host monitor --class NAME [--title T] [--json] [--count N] [--timeout MS]\n"
        "  Runs a window endpoint with the given class name (and title) and prints\n"
        "  every message it receives until interrupted: the message number,\n"
        "  wParam, lParam and milliseconds since start; registered messages with\n"
        "  their names.  When a process that posted here ends, prints that too,\n"
        "  with its last message (a head unit ends any voice it started).\n"
        "  --json        one JSON object a line: {\"t\":..,\"message\":..,\"wParam\":..,\"lParam\":..[,\"name\":..]}\n"
        "                and for an ended sender {\"class\":\"peer-lost\",\"t\":..,\"pid\":..,\"message\":.. ...}\n"
        "  --count N     stop after N messages\n"
        "  --timeout MS  stop after MS milliseconds\n");
}

} // namespace

int CmdMonitor(int argc, char **argv)
{
    const char *cls = nullptr;
    const char *title = "";
    bool json = false;
    long count = -1;
    long timeoutMs = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--class" && hasValue)
            cls = argv[++i];
        else if (a == "--title" && hasValue)
            title = argv[++i];
        else if (a == "--json")
            json = true;
        else if (a == "--count" && hasValue)
            count = strtol(argv[++i], nullptr, 0);
        else if (a == "--timeout" && hasValue)
            timeoutMs = strtol(argv[++i], nullptr, 0);
        else if (a == "--help" || a == "-h") {
            MonitorUsage(stdout);
            return kExitOk;
        } else {
            fprintf(stderr, "cusdll-host monitor: unexpected argument %s\n", argv[i]);
            MonitorUsage(stderr);
            return kExitUsage;
        }
    }
    if (cls == nullptr || cls[0] == '\0') {
        fprintf(stderr, "cusdll-host monitor: --class NAME is required\n");
        MonitorUsage(stderr);
        return kExitUsage;
    }
    cusdll_receiver *receiver = cusdll_receiver_open(cls, title);
    if (receiver == nullptr) {
        char dir[256] = "?";
        cusdll_window_dir(dir, sizeof dir);
        fprintf(stderr, "cusdll-host monitor: cannot open an endpoint in %s: %s%s\n", dir, strerror(errno),
                errno == EPERM ? " (the directory must belong to you and have mode 0700)" : "");
        return kExitUsage;
    }
    if (cusdll_receiver_watch_senders(receiver, 0) < 0)
        fprintf(stderr, "cusdll-host monitor: senders are not watched: %s\n", strerror(errno));
    char dir[256] = "";
    cusdll_window_dir(dir, sizeof dir);
    fprintf(stderr, "monitor: class \"%s\" title \"%s\" (handle 0x%08" PRIx32 ") in %s\n", cls, title,
            cusdll_receiver_handle(receiver), dir);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    uint64_t start = MonotonicMs();
    long seen = 0;
    while (!stopRequested && (count < 0 || seen < count)) {
        uint64_t now = MonotonicMs();
        if (timeoutMs >= 0 && now - start >= static_cast<uint64_t>(timeoutMs))
            break;
        cusdll_event ev;
        int got = cusdll_receiver_next(receiver, &ev, 200); // short, so signals and time-outs are seen
        if (got < 0 && errno != EINTR) {
            fprintf(stderr, "cusdll-host monitor: %s\n", strerror(errno));
            break;
        }
        if (got != 1)
            continue;
        if (ev.kind == CUSDLL_EVENT_PEER_LOST) {
            PrintPeerLost(ev.peer_lost, ev.peer_lost.lost_ms - start, json);
            continue;
        }
        const cusdll_message &m = ev.message;
        seen++;
        uint64_t t = MonotonicMs() - start;
        char name[256];
        bool named = cusdll_message_name(m.message, name, sizeof name) == 1;
        if (json) {
            printf("{\"t\":%" PRIu64 ",\"message\":%" PRIu32 ",\"wParam\":%" PRIu64 ",\"lParam\":%" PRId64 "%s%s}\n", t,
                   m.message, m.wparam, m.lparam, named ? ",\"name\":" : "", named ? JsonString(name).c_str() : "");
        } else {
            printf("%8" PRIu64 " ms  message 0x%04" PRIX32 "%s%s  wParam %" PRIu64 "  lParam %" PRId64 "\n", t,
                   m.message, named ? " " : "", named ? name : "", m.wparam, m.lparam);
        }
    }
    cusdll_receiver_close(receiver);
    return kExitOk;
}
