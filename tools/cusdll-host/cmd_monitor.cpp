// cusdll-host monitor: an endpoint that prints every window message it
// receives, standing in for the head unit's HMI.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cusdll_receiver.h"
#include "host.h"
#include "window_dir.h"
#include "window_messages.h"

namespace {

// A watched sender ended: one record, JSON or a line a person reads.
void PrintPeerLost(const cusdll_peer_lost &lost, uint64_t t, bool json)
{
    // Filled only when the lookup below returns 1, so each later use of it is behind the named
    // flag.
    char name[256];
    bool named = cusdll_message_name(lost.last.message, name, sizeof name) == 1;
    if (json) {
        JsonRecord record("peer-lost");
        record.Field("t", t)
            .Field("pid", lost.pid)
            .Field("message", lost.last.message)
            .Field("wparam", lost.last.wparam)
            .Field("lparam", lost.last.lparam);
        if (named)
            record.Field("name", name);
        record.Print(stdout);
        return;
    }
    printf("%8" PRIu64 " ms  sender %" PRIu32 " ended; its last message was 0x%04" PRIX32 "%s%s  wParam %" PRIu64
           "  lParam %" PRId64 "\n",
           t, lost.pid, lost.last.message, named ? " " : "", named ? name : "", lost.last.wparam, lost.last.lparam);
    // Output to a pipe or file is held back in stdio's buffer, so without the flush a reader would
    // learn of the ended sender much later.
    fflush(stdout);
}

// Times here are unsigned, so a plain subtraction would wrap for a moment before the start. With
// ms 900 and start 1000 this gives 0, not 18446744073709551516.
uint64_t Since(uint64_t ms, uint64_t start) { return ms >= start ? ms - start : 0; }

// A sender's open voice went unrenewed past its lease, or such a sender
// showed life again.
void PrintPeerStall(const cusdll_event &ev, uint64_t start, bool json)
{
    const cusdll_peer_stall &st = ev.peer_stall;
    bool resumed = ev.kind == CUSDLL_EVENT_PEER_RESUMED;
    // The record carries the moment of the event itself, which is the resumption for a resumed
    // sender and the stall otherwise, not the moment it is printed.
    uint64_t t = Since(resumed ? st.resumed_ms : st.stalled_ms, start);
    char name[256];
    bool named = cusdll_message_name(st.last.message, name, sizeof name) == 1;
    if (json) {
        JsonRecord record(resumed ? "peer-resumed" : "peer-stalled");
        record.Field("t", t)
            .Field("pid", st.pid)
            .Field("message", st.last.message)
            .Field("wparam", st.last.wparam)
            .Field("lparam", st.last.lparam);
        if (named)
            record.Field("name", name);
        // These times share the zero point of "t", so a reader can subtract one from another. One
        // that lies before the monitor's start shows as 0, because Since clamps it.
        record.Field("last_t", Since(st.last_ms, start))
            .Field("renewed_t", Since(st.renewed_ms, start))
            .Field("lease_ms", st.lease_ms)
            .Field("stalled_t", Since(st.stalled_ms, start));
        record.Print(stdout);
        return;
    }
    // The text form gives spans between two of the event's own times, so the start plays no part.
    // Stalled at 9000 and resumed at 12500 prints "3500 ms stalled".
    if (resumed)
        printf("%8" PRIu64 " ms  sender %" PRIu32 " resumed after %" PRIu64 " ms stalled\n", t, st.pid,
               st.resumed_ms - st.stalled_ms);
    else
        printf("%8" PRIu64 " ms  sender %" PRIu32 " stalled: its open voice was last renewed %" PRIu64
               " ms ago (lease %" PRIu32 " ms); its last message was 0x%04" PRIX32 "%s%s\n",
               t, st.pid, st.stalled_ms - st.renewed_ms, st.lease_ms, st.last.message, named ? " " : "",
               named ? name : "");
    fflush(stdout);
}

// The endpoint, watching its senders; nullptr (and why, on stderr) when none opens.
cusdll_receiver *OpenMonitorEndpoint(const char *cls, const char *title)
{
    cusdll_receiver *receiver = cusdll_receiver_open(cls, title);
    if (receiver == nullptr) {
        // Saved at once, because the directory inspection may make system calls of its own that
        // overwrite errno before it is printed.
        int err = errno;
        WindowDirState where = InspectWindowDir();
        // A problem found in the directory says more than the errno text and comes with its
        // remedy. The errno text is used only when the inspection names none.
        if (!where.problem.empty())
            fprintf(stderr, "cusdll-host monitor: cannot open an endpoint in %s: it %s (%s)\n", where.path.c_str(),
                    where.problem.c_str(), where.fix.c_str());
        else
            fprintf(stderr, "cusdll-host monitor: cannot open an endpoint in %s: %s\n", where.path.c_str(),
                    strerror(err));
        return nullptr;
    }
    // Failing to watch is only a warning. The endpoint is open by now, and the monitor goes on to
    // print the messages that reach it.
    if (cusdll_receiver_watch_senders(receiver, 0) < 0)
        fprintf(stderr, "cusdll-host monitor: senders are not watched: %s\n", strerror(errno));
    // Starts as an empty string, so the line below has something terminated to print even if the
    // call writes nothing.
    char dir[256] = "";
    cusdll_window_dir(dir, sizeof dir);
    // Goes to stderr, so that stdout holds nothing but records and can be piped into a JSON
    // reader.
    fprintf(stderr, "monitor: class \"%s\" title \"%s\" (handle 0x%08" PRIx32 ") in %s\n", cls, title,
            cusdll_receiver_handle(receiver), dir);
    // The caller now owns the endpoint; RunMonitor closes it after the print loop.
    return receiver;
}

// Prints what arrives until count messages, the time-out or an interrupt;
// count and timeoutMs below 0 do not end it.
int PrintMessages(cusdll_receiver *receiver, int64_t count, int64_t timeoutMs, bool json)
{
    int rc = kExitOk;
    uint64_t start = MonotonicMs();
    long seen = 0;
    // A negative count makes the first test true for good, so only the time-out, an interrupt or a
    // receive error ends the loop.
    while (count < 0 || seen < count) {
        if (InterruptCount() > 0) {
            rc = kExitInterrupted;
            break;
        }
        uint64_t now = MonotonicMs();
        // A time-out of 0 ends the loop on its first pass, before anything is received. Running
        // out of time is a normal end, so rc stays kExitOk. As one receive waits up to 200 ms, a
        // limit of 500 may be noticed at nearly 700 when nothing arrives.
        if (timeoutMs >= 0 && now - start >= static_cast<uint64_t>(timeoutMs))
            break;
        cusdll_event ev;
        int got = cusdll_receiver_next(receiver, &ev, 200); // short, so signals and time-outs are seen
        // A signal that breaks the wait is no failure. It falls through to the next test and back
        // to the top, where the interrupt count is looked at.
        if (got < 0 && errno != EINTR) {
            fprintf(stderr, "cusdll-host monitor: receiving failed: %s\n", strerror(errno));
            rc = kExitFailure;
            break;
        }
        // Nothing arrived within the wait, so ev holds no event and must not be read.
        if (got != 1)
            continue;
        if (ev.kind == CUSDLL_EVENT_PEER_LOST) {
            PrintPeerLost(ev.peer_lost, ev.peer_lost.lost_ms - start, json);
            continue;
        }
        // Like the lost record above, these skip the counter below: with --count 3, two messages
        // and a stall still leave one message to wait for.
        if (ev.kind == CUSDLL_EVENT_PEER_STALLED || ev.kind == CUSDLL_EVENT_PEER_RESUMED) {
            PrintPeerStall(ev, start, json);
            continue;
        }
        const cusdll_message &m = ev.message;
        seen++;
        // A message is stamped with the clock at printing, unlike the sender records, which take
        // their time from the event.
        PrintWindowMessage(stdout, m, MonotonicMs() - start, json);
    }
    return rc;
}

int RunMonitor(const ParsedArgs &args)
{
    const char *cls = args.Value("class");
    const char *title = args.Value("title") != nullptr ? args.Value("title") : "";
    bool json = args.Has("json");
    // -1 is what PrintMessages reads as no limit. The lower bounds of 1 and 0 below keep the
    // command line from giving a negative value itself.
    int64_t count = -1, timeoutMs = -1;
    if (!args.Number("count", 1, INT32_MAX, &count) || !args.Number("timeout", 0, INT32_MAX, &timeoutMs))
        return kExitUsage;
    if (!args.operands.empty())
        return args.Usage("takes no operands (got %s); the class is given with --class", args.operands[0].c_str());
    if (cls == nullptr || cls[0] == '\0')
        return args.Usage("--class NAME is required (the name the host gives as notifyWindowName)");
    // Done before the endpoint opens, so that an interrupt is counted and ends the print loop, and
    // the receiver still gets closed.
    CatchInterrupts();
    cusdll_receiver *receiver = OpenMonitorEndpoint(cls, title);
    if (receiver == nullptr)
        return kExitUsage;
    int rc = PrintMessages(receiver, count, timeoutMs, json);
    cusdll_receiver_close(receiver);
    return rc;
}

// RunMonitor looks these up by the same strings, so a renamed option has to change in both places.
const HostOption kMonitorOptions[] = {
    {"class", kValue, "NAME", "the endpoint's class name (required)"},
    {"title", kValue, "T", "its title (the module finds a window by class, else by title)"},
    {"json", kNoValue, nullptr, "one JSON record a line (class \"message\")"},
    {"count", kValue, "N", "stop after N messages"},
    {"timeout", kValue, "MS", "stop after MS milliseconds"},
};

} // namespace

// The help text spells out the fields that PrintPeerLost and PrintPeerStall write. A field added
// or renamed there has to follow here.
const HostCommand kMonitorCommand = {
    "monitor",
    "monitor --class NAME [--title T] [--json] [--count N] [--timeout MS]",
    "receive voice notifications like a head unit (see 'monitor --help')",
    "Runs a window endpoint with the given class name (and title) and prints every message\n"
    "it receives until interrupted: the milliseconds since start, the message number,\n"
    "wParam and lParam, and the name of a registered message (NAVI_VOICE_START, ...).\n"
    "When a process that posted here ends, it prints that too, with the last message that\n"
    "process posted (a head unit ends any voice it started).  When a sender's open voice\n"
    "goes unrenewed past its lease (the sender is stopped, or its sound no longer plays) it\n"
    "prints that once, and again when the sender resumes.\n"
    "JSON records: "
    "{\"class\":\"message\",\"t\":MS,\"message\":N,\"wparam\":N,\"lparam\":N[,\"name\":S],\"clock_ms\":MS}\n"
    "{\"class\":\"peer-lost\",\"t\":MS,\"pid\":N,\"message\":N,\"wparam\":N,\"lparam\":N[,\"name\":S]},\n"
    "and {\"class\":\"peer-stalled\"|\"peer-resumed\",\"t\":MS,\"pid\":N,\"message\":N,\"wparam\":N,\"lparam\":N\n"
    "[,\"name\":S],\"last_t\":MS,\"renewed_t\":MS,\"lease_ms\":N,\"stalled_t\":MS} (message: the sender's last;\n"
    "last_t: when it came; renewed_t: its last renewal before the stall; clock_ms: CLOCK_MONOTONIC).\n",
    kMonitorOptions,
    sizeof kMonitorOptions / sizeof kMonitorOptions[0],
    false,
    RunMonitor,
};
