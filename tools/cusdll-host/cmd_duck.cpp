// cusdll-host duck: a head unit's stand-in on a real sound server.  It
// receives the voice notifications like 'monitor' and lowers every other
// stream of the user's PulseAudio (or PipeWire through pipewire-pulse)
// while a voice is open, through libpulse.
//
// Everything runs on one libpulse main loop: the receiver's wait
// descriptor is an I/O event of it, the ramp a timer, SIGINT and SIGTERM
// its signal events, so no volume is ever set from two places at once.
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "cusdll_receiver.h"
#include "host.h"

#if CUSDLL_HOST_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

namespace {

// The defaults and ranges quoted here are written out again in RunDuck, which does the checking,
// so a changed limit has to be changed in both places.
const HostOption kDuckOptions[] = {
    {"class", kValue, "NAME", "the endpoint's class name (required)"},
    {"title", kValue, "T", "its title"},
    {"level", kValue, "DB", "how far other streams go down, in dB (default -20; -100 .. 0)"},
    {"ramp", kValue, "MS", "how long going down and coming back take (default 150; 0 .. 10000)"},
    {"message", kValue, "N", "notifyMessage the host uses (default 0: registered NAVI_VOICE_START/END)"},
    {"start-wparam", kValue, "N", "its startWParam"},
    {"end-wparam", kValue, "N", "its endWParam"},
    {"json", kNoValue, nullptr, "one JSON record a line for each thing done"},
};

#if CUSDLL_HOST_HAVE_PULSE

// Time between two ramp steps. Each step sends one volume request per affected stream, so the
// default 150 ms ramp costs about 15 requests for each of them.
constexpr int64_t kStepMs = 10;
constexpr uint64_t kExitWaitMs = 2000; // for the server to take the restored volumes

struct Stream {
    uint32_t pid = 0; // application.process.id, 0 when unknown
    // The volume before any duck. Each lowered volume is computed from this one and not from the
    // last one set, so rounding never adds up over a ramp and the way back ends exactly here.
    pa_cvolume original;
    bool writable = false;
    bool touched = false; // a volume of ours is on it
};

struct Duck {
    pa_mainloop *loop = nullptr;
    pa_mainloop_api *api = nullptr;
    pa_context *context = nullptr;
    cusdll_receiver *receiver = nullptr;
    pa_io_event *receiverEvent = nullptr;
    pa_time_event *rampEvent = nullptr;
    bool json = false;
    uint64_t start = 0;
    // What counts as a voice start and end.
    uint32_t message = 0;
    uint64_t startW = 0, endW = 0;
    bool registered = true;
    // 0 means the name has no number; IsStart and IsEnd then match nothing.
    uint32_t startNumber = 0, endNumber = 0;
    // The voice.
    bool voiceOpen = false;
    // Keeps its value after the voice has ended, so that the ramp back up still leaves the
    // sender's own streams alone.
    uint32_t voicePid = 0;
    // The depth in dB every other stream is at, ramping from rampFrom to
    // rampTo between rampStartMs and rampStartMs + rampMs.
    double level = -20.0;
    uint64_t rampMs = 150;
    // The value of the latest step. Exactly 0.0 stands for "streams have their own volume", and
    // SetStream and OnStreamInfo compare against it without a tolerance.
    double depth = 0.0;
    double rampFrom = 0.0, rampTo = 0.0;
    uint64_t rampStartMs = 0;
    bool ramping = false;
    // The first step of an action, until the server has taken it.
    const char *action = nullptr;
    const char *cause = nullptr;
    uint32_t causePid = 0;
    uint64_t causeMs = 0;
    // Requests of the first step still unanswered. Report holds its record back until this is down
    // to 0.
    int actionPending = 0;
    // Starts as true so that Report has nothing to say before the first RampTo.
    bool actionReported = true;
    // Keyed by the server's sink input index, the number subscription events carry.
    std::map<uint32_t, Stream> streams;
    // Volume requests of any step that are still unanswered. The subscription and the stream
    // queries are not counted, so only volumes can delay the exit.
    int pendingOps = 0;
    int rc = kExitOk;
    bool leaving = false;
    uint64_t leaveBy = 0;
};

Duck duck;

// Milliseconds since startup. A time before the start gives 0 instead of wrapping: with a start of
// 5000, 5200 becomes 200 and 4990 becomes 0.
uint64_t Rel(uint64_t ms) { return ms >= duck.start ? ms - duck.start : 0; }

bool Excluded(const Stream &s);

// Counts each known stream that is not the sender's, including those whose volume cannot be
// written and which SetStream therefore passes over.
size_t OtherStreams()
{
    size_t n = 0;
    for (const auto &entry : duck.streams)
        n += Excluded(entry.second) ? 0 : 1;
    return n;
}

// Called both by RampTo and by each answer to a first-step request; whichever call first finds
// nothing pending prints, and the flag stops the rest. With no stream to change, the record comes
// straight from RampTo.
void Report()
{
    if (duck.actionReported || duck.actionPending > 0)
        return;
    duck.actionReported = true;
    uint64_t now = MonotonicMs();
    size_t others = OtherStreams();
    if (duck.json) {
        JsonRecord record(duck.action);
        record.Field("t", Rel(now))
            .Field("cause", duck.cause)
            .Field("pid", duck.causePid)
            .Field("event_t", Rel(duck.causeMs))
            .Field("streams", static_cast<uint64_t>(others))
            .Fixed("level", duck.rampTo, 1)
            .Field("ramp_ms", duck.rampMs);
        record.Print(stdout);
    } else {
        printf("%8" PRIu64 " ms  %s (%s of sender %" PRIu32 ", %" PRIu64 " ms after it came): %zu other stream%s, "
               "to %.1f dB over %" PRIu64 " ms\n",
               Rel(now), duck.action, duck.cause, duck.causePid, now - duck.causeMs, others, others == 1 ? "" : "s",
               duck.rampTo, duck.rampMs);
        fflush(stdout);
    }
}

// userdata is only a mark: &duck for a request of an action's first step, null for later ones. A
// request the server refuses is counted down as well, so the exit does not hang on it.
void OperationDone(pa_context *, int, void *userdata)
{
    duck.pendingOps--;
    if (userdata != nullptr) {
        duck.actionPending--;
        Report();
    }
    // While leaving, the last answer ends the loop; OnSignal quits itself only if nothing was
    // outstanding.
    if (duck.leaving && duck.pendingOps == 0)
        duck.api->quit(duck.api, duck.rc);
}

// The test for 0 matters because 0 also marks a stream of unknown process: without it, all such
// streams would count as the sender's until a first voice gives a pid.
bool Excluded(const Stream &s) { return duck.voicePid != 0 && s.pid == duck.voicePid; }

// Puts stream index at depth (its own volume exactly at 0 dB).
void SetStream(uint32_t index, Stream &s, bool firstStep)
{
    // A stream that never got a volume of ours is not written at 0 dB either, so passing through 0
    // dB cannot overwrite what its user has set.
    if (!s.writable || Excluded(s) || (!s.touched && duck.depth == 0.0))
        return;
    // One factor is applied to all channels, so the balance stays. PulseAudio volumes are cubic:
    // -20 dB is an amplitude of 0.1 and a volume factor of about 0.46, so a stream at 100% goes to
    // about 46% and one at 50% to about 23%.
    pa_cvolume v = s.original;
    if (duck.depth != 0.0)
        pa_sw_cvolume_multiply_scalar(&v, &s.original, pa_sw_volume_from_dB(duck.depth));
    pa_operation *op =
        pa_context_set_sink_input_volume(duck.context, index, &v, OperationDone, firstStep ? &duck : nullptr);
    // No request went out, so no answer will come: the counters must stay as they are, or the exit
    // would wait for it.
    if (op == nullptr)
        return;
    // Gives up only our reference; the context keeps the operation until it is answered. The
    // answer arrives from a later turn of the loop, so counting after the call is early enough.
    pa_operation_unref(op);
    duck.pendingOps++;
    if (firstStep)
        duck.actionPending++;
    // Going back to 0 dB clears the mark, and from then on OnStreamInfo may adopt the stream's
    // volume as its own again.
    s.touched = duck.depth != 0.0;
}

void SetAll(bool firstStep)
{
    for (auto &entry : duck.streams)
        SetStream(entry.first, entry.second, firstStep);
}

// The timer fires once and is armed again for each step. The depth follows from the clock and not
// from a count of steps, so a late call catches up: from 0 to -20 dB over 150 ms, a call after 75
// ms sets -10 dB however many came before.
void RampStep(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *)
{
    uint64_t now = MonotonicMs();
    uint64_t gone = now - duck.rampStartMs;
    // A timer armed earlier can still fire after RampTo or OnSignal has cleared the flag; going on
    // would move streams away from the depth just set.
    if (!duck.ramping)
        return;
    // The last step takes rampTo itself, not a computed value, because the tests for 0.0 elsewhere
    // need it exact.
    if (duck.rampMs == 0 || gone >= duck.rampMs) {
        duck.depth = duck.rampTo;
        duck.ramping = false;
    } else {
        duck.depth = duck.rampFrom + (duck.rampTo - duck.rampFrom) * static_cast<double>(gone) / duck.rampMs;
    }
    SetAll(false);
    if (duck.ramping)
        pa_context_rttime_restart(duck.context, duck.rampEvent, pa_rtclock_now() + kStepMs * 1000);
}

// Starts going to depth `to` from where the streams are now.
void RampTo(double to, const char *action, const char *cause, uint32_t pid, uint64_t eventMs)
{
    // Taken before depth changes, so a reversal has no jump: if the voice ends when the streams
    // are at -10 dB, they rise from -10 to 0, again over the full ramp time.
    duck.rampFrom = duck.depth;
    duck.rampTo = to;
    duck.rampStartMs = MonotonicMs();
    duck.action = action;
    duck.cause = cause;
    duck.causePid = pid;
    duck.causeMs = eventMs;
    duck.actionReported = false;
    duck.actionPending = 0;
    // With a ramp time of 0, or when the streams are already at the target, a single step does it
    // and the timer is not armed.
    duck.ramping = duck.rampMs > 0 && to != duck.depth;
    // The first step goes out at once: a ramp begins when the voice does.
    if (duck.ramping) {
        // The first step counts as 10 ms into the ramp: towards -20 dB over 150 ms that is about
        // -1.3 dB. A ramp shorter than a step, say 5 ms, reaches its target right here.
        uint64_t first = duck.rampMs < static_cast<uint64_t>(kStepMs) ? duck.rampMs : kStepMs;
        duck.depth = duck.rampFrom + (to - duck.rampFrom) * static_cast<double>(first) / duck.rampMs;
        pa_context_rttime_restart(duck.context, duck.rampEvent, pa_rtclock_now() + kStepMs * 1000);
    } else {
        duck.depth = to;
    }
    // The requests must be sent before Report is called, since it tells from actionPending whether
    // there is an answer to wait for.
    SetAll(true);
    Report();
}

void Lower(const char *cause, uint32_t pid, uint64_t eventMs) { RampTo(duck.level, "duck", cause, pid, eventMs); }
void Restore(const char *cause, uint32_t pid, uint64_t eventMs) { RampTo(0.0, "restore", cause, pid, eventMs); }

// Registered messages are known by their number alone and their wParam is ignored. Otherwise start
// and end may share one message number and the wParam tells them apart, as in 1024 with 1 and 1024
// with 2.
bool IsStart(const cusdll_message &m)
{
    return duck.registered ? m.message == duck.startNumber && duck.startNumber != 0
                           : m.message == duck.message && m.wparam == duck.startW;
}
bool IsEnd(const cusdll_message &m)
{
    return duck.registered ? m.message == duck.endNumber && duck.endNumber != 0
                           : m.message == duck.message && m.wparam == duck.endW;
}

void OnEvent(const cusdll_event &ev)
{
    // Messages are timed here, as they are taken; peer events bring their own times, so the delay
    // Report prints covers more for those.
    uint64_t now = MonotonicMs();
    switch (ev.kind) {
    case CUSDLL_EVENT_MESSAGE:
        // A start during an open voice makes its sender the current one; an end from the earlier
        // sender is then ignored.
        if (IsStart(ev.message)) {
            duck.voiceOpen = true;
            duck.voicePid = ev.message.sender_pid;
            Lower("start", ev.message.sender_pid, now);
        } else if (IsEnd(ev.message) && duck.voiceOpen && ev.message.sender_pid == duck.voicePid) {
            duck.voiceOpen = false;
            Restore("end", ev.message.sender_pid, now);
        }
        break;
    case CUSDLL_EVENT_PEER_LOST:
        if (duck.voiceOpen && ev.peer_lost.pid == duck.voicePid) {
            duck.voiceOpen = false;
            Restore("peer-lost", ev.peer_lost.pid, ev.peer_lost.lost_ms);
        }
        break;
    // The voice stays open here, unlike after a lost peer, so that a resume can lower the streams
    // again and a late end from the sender is still accepted.
    case CUSDLL_EVENT_PEER_STALLED:
        if (duck.voiceOpen && ev.peer_stall.pid == duck.voicePid)
            Restore("peer-stalled", ev.peer_stall.pid, ev.peer_stall.stalled_ms);
        break;
    case CUSDLL_EVENT_PEER_RESUMED:
        if (duck.voiceOpen && ev.peer_stall.pid == duck.voicePid)
            Lower("peer-resumed", ev.peer_stall.pid, ev.peer_stall.resumed_ms);
        break;
    default:
        break;
    }
}

// One wakeup may stand for several events, so they are taken until none is left. An interrupted
// call is no failure: the loop simply calls back later.
void OnReceiver(pa_mainloop_api *, pa_io_event *, int, pa_io_event_flags_t, void *)
{
    cusdll_event ev;
    int got;
    while ((got = cusdll_receiver_next(duck.receiver, &ev, 0)) == 1)
        OnEvent(ev);
    if (got < 0 && errno != EINTR) {
        fprintf(stderr, "cusdll-host duck: receiving failed: %s\n", strerror(errno));
        duck.rc = kExitFailure;
        duck.api->quit(duck.api, duck.rc);
    }
}

// Gives 0 for a missing property, for trailing characters and for values beyond 32 bits: "4321" is
// 4321, "4321x" is 0. A stream with 0 is never taken for the sender's, so it is ducked.
uint32_t ProcessId(const pa_proplist *props)
{
    const char *pid = props != nullptr ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (pid == nullptr)
        return 0;
    char *end = nullptr;
    unsigned long v = strtoul(pid, &end, 10);
    return *end == '\0' && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
}

// Receives both the initial list and the single queries from OnSubscription. A nonzero eol marks
// the end of a list or an error and carries no stream.
void OnStreamInfo(pa_context *, const pa_sink_input_info *info, int eol, void *)
{
    if (eol != 0 || info == nullptr)
        return;
    // The lookup has to come before operator[], which creates the entry and would make every
    // stream look known.
    auto found = duck.streams.find(info->index);
    bool fresh = found == duck.streams.end();
    Stream &s = duck.streams[info->index];
    s.writable = info->has_volume && info->volume_writable;
    s.pid = ProcessId(info->proplist);
    // While we are at 0 dB the stream's volume is its own (a change a
    // user makes then is kept); under a duck it is ours.
    if (fresh || (duck.depth == 0.0 && !duck.ramping && !s.touched))
        s.original = info->volume;
    // A stream that starts during a duck goes straight to the duck's depth.
    if (fresh && duck.depth != 0.0)
        SetStream(info->index, s, false);
}

// New and changed streams are both queried afresh. Our own volume requests come back as changes
// too; the condition in OnStreamInfo keeps those ducked volumes from being stored as the original.
void OnSubscription(pa_context *c, pa_subscription_event_type_t type, uint32_t index, void *)
{
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
        return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
        duck.streams.erase(index);
        return;
    }
    pa_operation *op = pa_context_get_sink_input_info(c, index, OnStreamInfo, nullptr);
    if (op != nullptr)
        pa_operation_unref(op);
}

bool OpenEndpoint(const char *cls, const char *title)
{
    duck.receiver = cusdll_receiver_open(cls, title);
    if (duck.receiver == nullptr) {
        // Saved at once, since cusdll_window_dir may change errno before the message is printed.
        int err = errno;
        char dir[256] = "?";
        cusdll_window_dir(dir, sizeof dir);
        fprintf(stderr, "cusdll-host duck: cannot open an endpoint in %s: %s%s\n", dir, strerror(err),
                err == EPERM ? " (the directory must belong to you and have mode 0700)" : "");
        return false;
    }
    if (cusdll_receiver_watch_senders(duck.receiver, 0) < 0) {
        fprintf(stderr, "cusdll-host duck: senders cannot be watched: %s\n", strerror(errno));
        return false;
    }
    duck.receiverEvent =
        duck.api->io_new(duck.api, cusdll_receiver_wait_fd(duck.receiver), PA_IO_EVENT_INPUT, OnReceiver, nullptr);
    return duck.receiverEvent != nullptr;
}

// Set by RunDuck before the loop runs and read by OnContextState, which opens the endpoint only
// later from a callback.
const char *gClass = nullptr;
const char *gTitle = "";

void OnContextState(pa_context *c, void *)
{
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
        // An existing receiver means the setup below was done. The failure case uses the same test
        // to tell a server that was never reached from one that went away.
        if (duck.receiver != nullptr)
            return;
        // Subscribing comes before the listing: a stream that starts between the two would
        // otherwise be missed. One reported twice does no harm, as its index finds the same entry.
        pa_context_set_subscribe_callback(c, OnSubscription, nullptr);
        pa_operation *op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (op != nullptr)
            pa_operation_unref(op);
        op = pa_context_get_sink_input_info_list(c, OnStreamInfo, nullptr);
        if (op != nullptr)
            pa_operation_unref(op);
        // Created without a time, so it stays idle until RampTo arms it. It must exist before the
        // endpoint opens, because the first voice start already restarts it.
        duck.rampEvent = pa_context_rttime_new(c, PA_USEC_INVALID, RampStep, nullptr);
        // The endpoint opens once the server is ours: no voice comes in
        // before it can be ducked.
        if (!OpenEndpoint(gClass, gTitle)) {
            duck.rc = kExitUsage;
            duck.api->quit(duck.api, duck.rc);
            return;
        }
        const char *server = pa_context_get_server(c);
        fprintf(stderr, "duck: class \"%s\" on %s: other streams to %.1f dB over %" PRIu64 " ms during a voice\n",
                gClass, server != nullptr ? server : "the sound server", duck.level, duck.rampMs);
        if (duck.json)
            JsonRecord("ready").Field("t", Rel(MonotonicMs())).Print(stdout);
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // During a requested exit the end of the connection is no error, and rc keeps the value
        // OnSignal gave it.
        if (!duck.leaving) {
            fprintf(stderr, "cusdll-host duck: the sound server %s: %s\n",
                    duck.receiver == nullptr ? "cannot be reached" : "went away", pa_strerror(pa_context_errno(c)));
            duck.rc = kExitFailure;
        }
        duck.api->quit(duck.api, duck.rc);
        break;
    default:
        break;
    }
}

// SIGINT, SIGTERM: every stream gets its own volume back before we go.
void OnSignal(pa_mainloop_api *, pa_signal_event *, int sig, void *)
{
    // A second signal changes nothing; the restore is already under way and leaveBy limits the
    // wait.
    if (duck.leaving)
        return;
    duck.leaving = true;
    duck.leaveBy = MonotonicMs() + kExitWaitMs;
    duck.rc = kExitInterrupted;
    // Keeps a timer that is still armed from lowering the streams again after the restore below.
    duck.ramping = false;
    if (pa_context_get_state(duck.context) != PA_CONTEXT_READY) {
        duck.api->quit(duck.api, duck.rc);
        return;
    }
    // No ramp on the way out: a single step puts each touched stream back to its original volume.
    duck.depth = 0.0;
    SetAll(false);
    if (duck.json)
        JsonRecord("exit").Field("t", Rel(MonotonicMs())).Field("signal", sig).Print(stdout);
    // If no request went out, OperationDone will not be called and nobody else would end the loop.
    if (duck.pendingOps == 0)
        duck.api->quit(duck.api, duck.rc);
}

// Connects to the sound server and runs the main loop; the loop ends on a
// failure or once the restore after a signal is taken; a server that never
// answers that is not waited for long.
int ConnectAndServe()
{
    // NOAUTOSPAWN keeps libpulse from starting a server of its own when none is running.
    if (pa_context_connect(duck.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fprintf(stderr, "cusdll-host duck: the sound server cannot be reached: %s\n",
                pa_strerror(pa_context_errno(duck.context)));
        return kExitFailure;
    }
    // Turned by hand instead of with pa_mainloop_run so that leaveBy is looked at between turns.
    // The poll waits at most 100 ms (given in microseconds), so the 2000 ms limit is noticed by
    // about 2100 ms. A quit makes one of the three calls return a negative value, which ends the
    // loop.
    for (;;) {
        if (pa_mainloop_prepare(duck.loop, 100 * 1000) < 0 || pa_mainloop_poll(duck.loop) < 0 ||
            pa_mainloop_dispatch(duck.loop) < 0)
            break;
        if (duck.leaving && MonotonicMs() >= duck.leaveBy) {
            fprintf(stderr, "cusdll-host duck: the sound server did not confirm every restored volume\n");
            break;
        }
    }
    return duck.rc;
}

// The order counts: events, context and signal handling all hang on the main loop and go before
// it, and the receiver is closed only after the I/O event watching its descriptor is freed.
void ReleaseDuck()
{
    if (duck.receiverEvent != nullptr)
        duck.api->io_free(duck.receiverEvent);
    if (duck.rampEvent != nullptr)
        duck.api->time_free(duck.rampEvent);
    pa_context_disconnect(duck.context);
    pa_context_unref(duck.context);
    pa_signal_done();
    pa_mainloop_free(duck.loop);
    cusdll_receiver_close(duck.receiver);
}

int RunDuck(const ParsedArgs &args)
{
    int64_t rampMs = 150, message = 0, startW = 0, endW = 0;
    if (!args.Number("ramp", 0, 10000, &rampMs) || !args.Number("message", 0, UINT32_MAX, &message) ||
        !args.Number("start-wparam", 0, UINT32_MAX, &startW) || !args.Number("end-wparam", 0, UINT32_MAX, &endW))
        return kExitUsage;
    double level = -20.0;
    if (const char *text = args.Value("level")) {
        char *end = nullptr;
        level = strtod(text, &end);
        // The range test is written as a negation so that "nan", which strtod accepts, is rejected
        // too: every comparison with it is false.
        if (end == text || *end != '\0' || !(level >= -100.0 && level <= 0.0))
            return args.Usage("--level: %s is not a level in dB from -100 to 0", text);
    }
    if (!args.operands.empty())
        return args.Usage("takes no operands (got %s)", args.operands[0].c_str());
    gClass = args.Value("class");
    if (gClass == nullptr || gClass[0] == '\0')
        return args.Usage("--class NAME is required (the name the host gives as notifyWindowName)");
    if (args.Value("title") != nullptr)
        gTitle = args.Value("title");
    duck.json = args.Has("json");
    duck.level = level;
    duck.rampMs = static_cast<uint64_t>(rampMs);
    duck.message = static_cast<uint32_t>(message);
    duck.startW = static_cast<uint64_t>(startW);
    duck.endW = static_cast<uint64_t>(endW);
    // Any nonzero value among the three switches to matching by number, even --start-wparam alone;
    // an explicit --message 0 is the same as giving none.
    duck.registered = message == 0 && startW == 0 && endW == 0;
    if (duck.registered) {
        duck.startNumber = cusdll_register_message("NAVI_VOICE_START");
        duck.endNumber = cusdll_register_message("NAVI_VOICE_END");
    }
    // Line buffering lets a program reading through a pipe get each record as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    duck.start = MonotonicMs();

    duck.loop = pa_mainloop_new();
    duck.api = pa_mainloop_get_api(duck.loop);
    // Must come before the pa_signal_new calls, which attach their handlers to the loop given
    // here.
    if (pa_signal_init(duck.api) != 0) {
        fprintf(stderr, "cusdll-host duck: cannot catch signals\n");
        return kExitFailure;
    }
    pa_signal_new(SIGINT, OnSignal, nullptr);
    pa_signal_new(SIGTERM, OnSignal, nullptr);
    duck.context = pa_context_new(duck.api, "cusdll-host duck");
    pa_context_set_state_callback(duck.context, OnContextState, nullptr);
    int rc = ConnectAndServe();
    ReleaseDuck();
    return rc;
}

#else

// Keeps the command present in a build without libpulse, where it says why it cannot run and fails
// without looking at its arguments.
int RunDuck(const ParsedArgs &)
{
    fprintf(stderr, "cusdll-host duck: this cusdll-host was built without libpulse\n");
    return kExitFailure;
}

#endif

} // namespace

// The help text spells out the records printed by Report, OnContextState and OnSignal, and the
// causes passed in OnEvent; a field or cause changed there has to be changed here.
const HostCommand kDuckCommand = {
    "duck",
    "duck --class NAME [--title T] [--level DB] [--ramp MS] [--message N --start-wparam N --end-wparam N] [--json]",
    "duck the other streams of the sound server during a voice, as a head unit (see 'duck --help')",
    "Runs a window endpoint like 'monitor' and acts as a head unit on the user's PulseAudio\n"
    "(PipeWire serves it through pipewire-pulse): on a voice start every other stream (all but\n"
    "the sender's own) goes down to LEVEL dB over RAMP ms, and back to its own volume on the\n"
    "voice end, when the sender dies (peer-lost) or stalls (peer-stalled: its voice lease\n"
    "lapsed); a stalled sender that resumes while its voice is open is ducked again.  Streams\n"
    "that start during a duck start ducked.  SIGINT and SIGTERM give every stream its volume\n"
    "back before it leaves.  Voice messages are the registered NAVI_VOICE_START/END unless\n"
    "--message and the wParams name the host's own.\n"
    "JSON records: {\"class\":\"ready\",\"t\":MS}, {\"class\":\"duck\"|\"restore\",\"t\":MS,\"cause\":S,\"pid\":N,\n"
    "\"event_t\":MS,\"streams\":N,\"level\":DB,\"ramp_ms\":N} once the server has taken the first step\n"
    "(cause: start, end, peer-lost, peer-stalled, peer-resumed; event_t: when the cause came)\n"
    "and {\"class\":\"exit\",\"t\":MS,\"signal\":N}.\n",
    kDuckOptions,
    sizeof kDuckOptions / sizeof kDuckOptions[0],
    false,
    RunDuck,
};
