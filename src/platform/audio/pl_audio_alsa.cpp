// The ALSA output: real playback through the PCM named by
// CUSDLL_ALSA_DEVICE (default "default"), and the system volume through
// that device's mixer where it has a playback volume control.
//
// The PCM is non-blocking: the output thread writes what fits and sleeps on
// the platform clock, so a reset (snd_pcm_drop) takes effect at once.  The
// calls that can still wait for a sound server run on an agent thread with
// a deadline (see below).  A buffer counts as played when the device
// reports it consumed (what was written minus snd_pcm_delay).  An xrun
// while data was still waiting to be written is an underrun: it is
// recovered and counted.  An xrun after the last queued byte was written is
// just the stream running out.
//
// A sound server's plugin learns where the server stands only when asked
// for the room in the ring (snd_pcm_avail_update): until then its state
// stays "running" after the stream has run out, and its delay keeps
// swinging above zero (PipeWire's stays at its own latency even once the
// state says run out), so a sound's end would never be seen.  Every look
// asks for the room first, and a stream that has run out has played out:
// its last sample has been heard by then (what aplay's drain waits for
// ends there too).
//
// A sound server may hold sound it reports consumed: mixed ahead, not yet
// heard.  So a stream that ends by itself is never dropped; it runs out, and
// its PCM is drained before it is closed (on a second agent).  Only a cut
// drops.  Neither a close nor a drain is waited for: the PCM is handed to
// its agent, so a server that is slow to drain, or has stopped, never holds
// up the next sound's open or any entry.
//
// Without ALSA at build time the backend exists but never opens.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "platform/audio/pl_audio_internal.h"
#include "platform/pl_syscall.h"

namespace {

std::atomic<unsigned> underruns{0};  // recovered since the selection
std::atomic<unsigned> leftBehind{0}; // agent threads exit went on without, since the selection

} // namespace

unsigned PlAudioUnderruns() { return underruns.load(); }
unsigned PlAudioThreadsLeftBehind() { return leftBehind.load(); }

const char *PlAlsaDeviceName()
{
    const char *d = getenv("CUSDLL_ALSA_DEVICE");
    return d != nullptr && d[0] != '\0' ? d : "default";
}

#if CUSDLL_HAVE_ALSA

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_thread.h"

namespace {

// The ring is sized as players size theirs: what the device offers near
// 400 ms, in four periods, and the stream starts when the ring is full or
// everything queued is in it.  One wake-up per period feeds it.  A cut does
// not wait for the ring: snd_pcm_drop discards it.
constexpr unsigned kBufferUs = 400000;
constexpr unsigned kPeriods = 4;
// Longest wait for one ALSA call that talks to a sound server.  An entry
// waits for at most one of them (a reset's stop, or the next output's
// open): once a call has been abandoned, later ones fail at once until the
// server answers it, so an entry is never held past its 300 ms bound.
constexpr DWORD kCallMs = 200;
constexpr int kPendingCloses = 16;
// How long module exit waits for the drains and drops still in hand, from
// when exit asks: PulseAudio may hold two seconds.
constexpr DWORD kDrainMs = 2500;

void CountUnderrun() { underruns.fetch_add(1); }

// An output's own record in its slot.
struct AlsaState {
    snd_pcm_t *pcm; // null once the device is gone
    uint64_t framesWritten;
    uint32_t periodFrames;
    uint32_t bufferFrames;
    // The stream came to its end and was left to play out: the server may
    // still hold its last samples, which a drop would throw away.
    bool finished;
    // The stream ran out with everything written (the device said xrun):
    // no underrun, and the PCM is left as it is until the next stream.
    bool ranOut;
    // Where the stream began on the platform clock, or began again once
    // everything before had had its time, and what had been written before.
    uint64_t startMs;
    uint64_t startFrames;
    // A PCM renewed while the last one's sound still has time to play is
    // started no sooner than this, or the two would sound at once.
    uint64_t holdUntilMs;
};

AlsaState *StateOf(PlAudioBackendState *st) { return PlAudioStateOf<AlsaState>(st); }
snd_pcm_t *Pcm(AlsaState *st) { return st->pcm; }
snd_pcm_state_t PcmState(snd_pcm_t *pcm) { return static_cast<snd_pcm_state_t>(PlSysPcmState(pcm)); }

bool Configure(snd_pcm_t *pcm, const PlAudioFormat *fmt, uint32_t *periodFrames, uint32_t *bufferFrames)
{
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0)
        return false;
    snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, fmt->bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, fmt->channels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, hw, fmt->rate, 0) < 0)
        return false;
    // The device's own limits first, then the nearest it offers.
    unsigned maxUs = 0;
    int dir = 0;
    unsigned bufferUs = kBufferUs;
    if (snd_pcm_hw_params_get_buffer_time_max(hw, &maxUs, &dir) >= 0 && maxUs > 0 && maxUs < bufferUs)
        bufferUs = maxUs;
    dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, &dir);
    unsigned periodUs = bufferUs / kPeriods;
    dir = 0;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, &dir);
    if (snd_pcm_hw_params(pcm, hw) < 0)
        return false;

    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (period == 0)
        period = 1;
    if (buffer < period)
        buffer = period;
    *periodFrames = static_cast<uint32_t>(period);
    *bufferFrames = static_cast<uint32_t>(buffer);
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm, sw) < 0)
        return false;
    // A full ring starts the stream by itself; a sound shorter than the
    // ring is started by the output thread once all of it is written
    // (AlsaConsumed), so neither waits for more sound that is not coming.
    snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer);
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    return snd_pcm_sw_params(pcm, sw) >= 0;
}

// libasound reports every failed lookup on standard error; on a machine
// without a sound card that would be every open.  We report once ourselves.
void QuietAlsa(const char *, int, const char *, int, const char *, ...) {}

void Quieten()
{
    static bool done = [] {
        snd_lib_error_set_handler(QuietAlsa);
        return true;
    }();
    (void)done;
}

std::atomic<bool> reportedFailure{false};
std::atomic<bool> reportedMixerStall{false};

// ---- The mixer (its agent thread only) -------------------------------------

struct MixerState {
    bool tried;
    snd_mixer_t *mixer;
    snd_mixer_elem_t *elem;
    // The last word set and the element levels it became: while the mixer
    // still shows those levels, the word reads back as it was set, also on
    // a mixer coarser than 16 bits.
    bool remembered;
    DWORD lastWord;
    long lastLeft;
    long lastRight;
};

// A 16-bit level to the element's range and back, each rounded to nearest,
// so that a range of 16 bits or more gives every level back unchanged.
long ElementLevel(DWORD level, long lo, long hi)
{
    long long range = static_cast<long long>(hi) - lo;
    return lo + static_cast<long>((static_cast<long long>(level) * range + 32767) / 65535);
}

DWORD WordLevel(long raw, long lo, long hi)
{
    if (hi <= lo)
        return 0xFFFF;
    long long range = static_cast<long long>(hi) - lo;
    long long v = ((static_cast<long long>(raw) - lo) * 65535 + range / 2) / range;
    return static_cast<DWORD>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

snd_mixer_elem_t *FindElement(snd_mixer_t *m)
{
    static const char *const preferred[] = {"Master", "PCM", "Speaker", "Headphone"};
    for (const char *name : preferred) {
        for (snd_mixer_elem_t *e = snd_mixer_first_elem(m); e != nullptr; e = snd_mixer_elem_next(e))
            if (snd_mixer_selem_is_active(e) && snd_mixer_selem_has_playback_volume(e) &&
                strcmp(snd_mixer_selem_get_name(e), name) == 0)
                return e;
    }
    for (snd_mixer_elem_t *e = snd_mixer_first_elem(m); e != nullptr; e = snd_mixer_elem_next(e))
        if (snd_mixer_selem_is_active(e) && snd_mixer_selem_has_playback_volume(e))
            return e;
    return nullptr;
}

bool TryAttach(snd_mixer_t *m, const char *card)
{
    return snd_mixer_attach(m, card) >= 0 && snd_mixer_selem_register(m, nullptr, nullptr) >= 0 &&
           snd_mixer_load(m) >= 0;
}

// The mixer element, opened on first use; null when there is none.
snd_mixer_elem_t *Element(MixerState *mix)
{
    if (mix->tried)
        return mix->elem;
    mix->tried = true;
    Quieten();
    const char *device = PlAlsaDeviceName();
    const char *cards[] = {device, "default"};
    for (const char *card : cards) {
        snd_mixer_t *m = nullptr;
        if (snd_mixer_open(&m, 0) < 0)
            return nullptr;
        snd_mixer_elem_t *e = TryAttach(m, card) ? FindElement(m) : nullptr;
        if (e != nullptr) {
            mix->mixer = m;
            mix->elem = e;
            return e;
        }
        snd_mixer_close(m);
        if (strcmp(device, "default") == 0)
            break;
    }
    return nullptr;
}

bool MixerGet(MixerState *mix, DWORD *volume)
{
    snd_mixer_elem_t *e = Element(mix);
    if (e == nullptr)
        return false;
    snd_mixer_handle_events(mix->mixer);
    long lo = 0, hi = 0, left = 0, right = 0;
    snd_mixer_selem_get_playback_volume_range(e, &lo, &hi);
    if (snd_mixer_selem_is_playback_mono(e)) {
        snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_MONO, &left);
        right = left;
    } else {
        snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &left);
        snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_RIGHT, &right);
    }
    if (mix->remembered && left == mix->lastLeft && right == mix->lastRight)
        *volume = mix->lastWord;
    else
        *volume = WordLevel(left, lo, hi) | WordLevel(right, lo, hi) << 16;
    return true;
}

bool MixerSet(MixerState *mix, DWORD volume)
{
    snd_mixer_elem_t *e = Element(mix);
    if (e == nullptr)
        return false;
    long lo = 0, hi = 0;
    snd_mixer_selem_get_playback_volume_range(e, &lo, &hi);
    long left = ElementLevel(volume & 0xFFFF, lo, hi), right = ElementLevel(volume >> 16, lo, hi);
    bool ok;
    if (snd_mixer_selem_is_playback_mono(e)) {
        right = left;
        ok = snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_MONO, left) >= 0;
    } else {
        ok = snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, left) >= 0 &&
             snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_RIGHT, right) >= 0;
    }
    mix->remembered = ok;
    mix->lastWord = volume;
    mix->lastLeft = left;
    mix->lastRight = right;
    return ok;
}

void MixerRelease(MixerState *mix)
{
    if (mix->mixer != nullptr)
        snd_mixer_close(mix->mixer);
    mix->mixer = nullptr;
    mix->elem = nullptr;
    mix->tried = false;
    mix->remembered = false;
}

// ---- The agents ---------------------------------------------------------------
//
// Every ALSA call that may wait for a sound server (open, prepare, start,
// recover, drop, close, the mixer) runs on one agent thread, and its caller
// waits for it at most kCallMs on the platform clock.  A call that does not
// come back in time is abandoned to the agent: the caller goes on without
// the PCM, which the agent closes once the call returns, and the output
// falls back to null.  While the agent is stuck in an abandoned call, later
// calls fail at once: the server has not answered, and each caller waiting
// its full bound behind it would add up past an entry's bound.  Closes and
// drains are not calls: they are queued for the agent, which carries them
// out between calls.  Writes, delay and state queries do not wait in
// non-blocking mode and stay on the output thread.
//
// Module exit waits, within its bound, until both agents have carried out
// what they hold, then ends them.  An agent still inside a server's call at
// that bound cannot be ended: a thread killed inside libasound or the
// server's client library would leave their locks taken.  It is left
// behind, said and counted, with everything it touches from then on its
// own: its record (PCMs, mixer, events) is taken out of use, the next life
// of the module starts agents of its own, and when the call returns the
// thread closes what it holds, frees its record and ends.  The code it
// returns into stays mapped: the library is never unloaded once a thread
// has been left behind (see PinModule), and the sound libraries it is in
// stay loaded with it.

enum AgentOp {
    OP_OPEN,
    OP_STOP,
    OP_PREPARE,
    OP_START,
    OP_RECOVER,
    OP_CLOSE,
    OP_MIXER_GET,
    OP_MIXER_SET,
    OP_MIXER_RELEASE
};

struct AgentRequest {
    AgentOp op;
    snd_pcm_t *pcm; // in (and out for OP_OPEN)
    PlAudioFormat fmt;
    int err;      // in: the error to recover from; out: result
    DWORD volume; // mixer in/out
    bool opened;  // OP_OPEN: the device opened (a failure after it is the format's)
    bool unknown; // OP_OPEN: ALSA's configuration names no such device
    bool ok;
    uint32_t periodFrames, bufferFrames; // OP_OPEN: the ring as configured
};

// A PCM the agent is to close: drained first (what the server holds is
// heard), or dropped.
struct PendingClose {
    snd_pcm_t *pcm;
    bool drain;
};

struct Agent {
    pthread_mutex_t mu;
    bool inUse; // under rolesMu: a role's, or a left-behind thread's
    HANDLE thread;
    HANDLE wake; // auto-reset: a request or a stop
    HANDLE done; // auto-reset: a request finished
    HANDLE idle; // auto-reset: the agent took its next free moment
    bool busy;   // a request is in flight
    bool finished;
    bool abandoned;
    bool stop;
    bool inHand;            // a queued close or drain is being carried out
    bool ending;            // past its last call: the thread returns without another
    bool leftBehind;        // exit went on without it: it frees its own record
    const char *threadName; // as ps and /proc show the thread
    // The server call under way, for what exit says of a thread it leaves.
    const char *call;
    uint64_t callSinceMs;
    AgentRequest req;
    PendingClose pendingClose[kPendingCloses];
    int pendingCount;
    MixerState mix;
};

// The records: one per role, and room for threads left behind in calls
// that never came back (a server stopped for good, exit after exit).  With
// none free, no agent starts and every call fails at once: the outputs
// play on null.
enum AgentRole { kCallAgent, kDrainer, kRoles };
const char *const kRoleNames[kRoles] = {"agent", "drainer"};
const char *const kThreadNames[kRoles] = {"cusdll-alsa", "cusdll-drainer"};
constexpr int kAgentRecords = 6;
Agent records[kAgentRecords];
pthread_mutex_t rolesMu = PTHREAD_MUTEX_INITIALIZER;
Agent *roles[kRoles]; // under rolesMu
bool recordsReady;    // under rolesMu

// Drains at a sound's end wait for the server to play what it holds, which
// takes as long as the server is ahead: on an agent of their own (the
// drainer), so that the next output's open is not held up behind them.

// Whether ALSA's configuration defines the PCM (a name with arguments by
// its base): a device it does not name is a mistake in the settings, not a
// device that is away for now.  Unsure counts as defined.
bool Defined(const char *name)
{
    snd_config_t *top = nullptr, *definition = nullptr;
    if (snd_config_update_ref(&top) < 0)
        return true;
    int err = snd_config_search_definition(top, "pcm", name, &definition);
    if (err >= 0)
        snd_config_delete(definition);
    snd_config_unref(top);
    return err >= 0;
}

void Calling(Agent *a, const char *what)
{
    pthread_mutex_lock(&a->mu);
    a->call = what;
    a->callSinceMs = PlNowMs();
    pthread_mutex_unlock(&a->mu);
}

void Perform(Agent *a, AgentRequest *r)
{
    switch (r->op) {
    case OP_OPEN: {
        Quieten();
        Calling(a, "snd_pcm_open");
        snd_pcm_t *pcm = nullptr;
        int err = PlSysPcmOpen(&pcm, PlAlsaDeviceName(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        r->opened = err >= 0;
        if (err >= 0 && !Configure(pcm, &r->fmt, &r->periodFrames, &r->bufferFrames)) {
            snd_pcm_close(pcm);
            pcm = nullptr;
            err = -EINVAL;
        }
        r->pcm = err >= 0 ? pcm : nullptr;
        r->err = err;
        r->ok = err >= 0;
        r->unknown = err < 0 && !r->opened && !Defined(PlAlsaDeviceName());
        break;
    }
    case OP_STOP:
        Calling(a, "snd_pcm_drop");
        PlSysPcmDrop(r->pcm);
        r->ok = snd_pcm_prepare(r->pcm) >= 0;
        break;
    case OP_PREPARE:
        Calling(a, "snd_pcm_prepare");
        r->ok = snd_pcm_prepare(r->pcm) >= 0;
        break;
    case OP_START:
        Calling(a, "snd_pcm_start");
        r->ok = PlSysPcmStart(r->pcm) >= 0;
        break;
    case OP_RECOVER:
        Calling(a, "snd_pcm_recover");
        r->ok = snd_pcm_recover(r->pcm, r->err, 1) >= 0;
        break;
    case OP_CLOSE:
        Calling(a, "snd_pcm_drop");
        PlSysPcmDrop(r->pcm);
        Calling(a, "snd_pcm_close");
        snd_pcm_close(r->pcm);
        r->pcm = nullptr;
        r->ok = true;
        break;
    case OP_MIXER_GET:
        Calling(a, "the mixer");
        r->ok = MixerGet(&a->mix, &r->volume);
        break;
    case OP_MIXER_SET:
        Calling(a, "the mixer");
        r->ok = MixerSet(&a->mix, r->volume);
        break;
    case OP_MIXER_RELEASE:
        Calling(a, "the mixer");
        MixerRelease(&a->mix);
        r->ok = true;
        break;
    }
    Calling(a, nullptr);
}

// A left-behind agent's last act: what it holds goes, and its record is
// free again.  Nothing else of the module is touched.
void FreeLeftBehind(Agent *a)
{
    MixerRelease(&a->mix);
    CloseHandle(a->wake);
    CloseHandle(a->done);
    CloseHandle(a->idle);
    pthread_mutex_lock(&rolesMu);
    pthread_mutex_lock(&a->mu);
    a->thread = a->wake = a->done = a->idle = nullptr;
    a->inUse = false;
    pthread_mutex_unlock(&a->mu);
    pthread_mutex_unlock(&rolesMu);
}

DWORD AgentMain(LPVOID parameter)
{
    Agent *a = static_cast<Agent *>(parameter);
    pthread_setname_np(pthread_self(), a->threadName);
    for (;;) {
        pthread_mutex_lock(&a->mu);
        // PCMs handed over to be closed, oldest first, and those whose
        // callers gave up on them.  Once the agent is to stop, what is
        // still to drain is dropped: exit has given the drains their time.
        while (a->pendingCount > 0) {
            PendingClose p = a->pendingClose[0];
            a->pendingCount--;
            memmove(a->pendingClose, a->pendingClose + 1, sizeof a->pendingClose[0] * a->pendingCount);
            bool drain = p.drain && !a->stop;
            a->inHand = true;
            pthread_mutex_unlock(&a->mu);
            // A drain blocks (also on a non-blocking PCM, through a sound
            // server's plugin) until the server has played what it holds.
            Calling(a, drain ? "snd_pcm_drain" : "snd_pcm_drop");
            if (drain)
                PlSysPcmDrain(p.pcm);
            else
                PlSysPcmDrop(p.pcm);
            Calling(a, "snd_pcm_close");
            snd_pcm_close(p.pcm);
            Calling(a, nullptr);
            pthread_mutex_lock(&a->mu);
            a->inHand = false;
        }
        bool work = a->busy && !a->finished;
        bool stop = a->stop && !a->busy;
        bool left = a->leftBehind;
        if (stop)
            a->ending = true;
        AgentRequest r = a->req;
        pthread_mutex_unlock(&a->mu);
        if (stop) {
            if (left)
                FreeLeftBehind(a);
            return 0;
        }
        if (!work) {
            PlWait(a->wake, -1, 0, INFINITE);
            continue;
        }
        Perform(a, &r);
        pthread_mutex_lock(&a->mu);
        if (a->abandoned) {
            // The caller went on without this PCM.
            if (r.pcm != nullptr && r.op != OP_CLOSE && a->pendingCount < kPendingCloses)
                a->pendingClose[a->pendingCount++] = PendingClose{r.pcm, false};
            a->busy = false;
            a->abandoned = false;
            pthread_mutex_unlock(&a->mu);
            SetEvent(a->idle);
            continue;
        }
        a->req = r;
        a->finished = true;
        pthread_mutex_unlock(&a->mu);
        SetEvent(a->done);
    }
}

// Starts a thread on a record taken for a role; false when it cannot run
// (the record is free again).  Under rolesMu.
bool StartLocked(Agent *a)
{
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE idle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = nullptr;
    if (wake != nullptr && done != nullptr && idle != nullptr) {
        pthread_mutex_lock(&a->mu);
        a->wake = wake;
        a->done = done;
        a->idle = idle;
        pthread_mutex_unlock(&a->mu);
        thread = CreateThread(nullptr, 0, AgentMain, a, 0, nullptr);
    }
    if (thread == nullptr) {
        HANDLE made[3] = {wake, done, idle};
        for (HANDLE h : made)
            if (h != nullptr)
                CloseHandle(h);
        pthread_mutex_lock(&a->mu);
        a->wake = a->done = a->idle = nullptr;
        a->inUse = false;
        pthread_mutex_unlock(&a->mu);
        return false;
    }
    pthread_mutex_lock(&a->mu);
    a->thread = thread;
    pthread_mutex_unlock(&a->mu);
    return true;
}

// The running agent of a role, started if needed; null when none can run.
Agent *AgentFor(AgentRole role)
{
    pthread_mutex_lock(&rolesMu);
    if (!recordsReady) {
        for (Agent &r : records)
            pthread_mutex_init(&r.mu, nullptr);
        recordsReady = true;
    }
    Agent *a = roles[role];
    if (a == nullptr) {
        for (Agent &r : records) {
            if (r.inUse)
                continue;
            pthread_mutex_lock(&r.mu);
            r.inUse = true;
            r.thread = r.wake = r.done = r.idle = nullptr;
            r.busy = r.finished = r.abandoned = r.stop = r.inHand = r.ending = r.leftBehind = false;
            r.threadName = kThreadNames[role];
            r.call = nullptr;
            r.callSinceMs = 0;
            r.req = AgentRequest{};
            r.pendingCount = 0;
            r.mix = MixerState{false, nullptr, nullptr, false, 0, 0, 0};
            pthread_mutex_unlock(&r.mu);
            a = StartLocked(&r) ? &r : nullptr;
            break;
        }
        roles[role] = a;
    }
    pthread_mutex_unlock(&rolesMu);
    return a;
}

// The agent of a role if one runs, without starting one.
Agent *RunningAgent(AgentRole role)
{
    pthread_mutex_lock(&rolesMu);
    Agent *a = roles[role];
    pthread_mutex_unlock(&rolesMu);
    return a;
}

// Runs a request on an agent; false when it did not finish within ms
// (then the request's PCM is the agent's to close).
bool Call(AgentRole role, AgentRequest *r, DWORD ms)
{
    Agent *a = AgentFor(role);
    if (a == nullptr)
        return false;
    uint64_t deadline = PlNowMs() + ms;
    pthread_mutex_lock(&a->mu);
    while (a->busy) {
        bool stuck = a->abandoned; // an earlier caller gave up on the server
        pthread_mutex_unlock(&a->mu);
        uint64_t now = PlNowMs();
        if (now >= deadline || stuck) {
            // Stuck on an earlier call: this PCM goes the same way.
            pthread_mutex_lock(&a->mu);
            if (r->op != OP_OPEN && r->pcm != nullptr && a->pendingCount < kPendingCloses && r->op < OP_MIXER_GET)
                a->pendingClose[a->pendingCount++] = PendingClose{r->pcm, false};
            pthread_mutex_unlock(&a->mu);
            return false;
        }
        PlWait(a->idle, -1, 0, static_cast<DWORD>(deadline - now));
        pthread_mutex_lock(&a->mu);
    }
    a->busy = true;
    a->finished = false;
    a->abandoned = false;
    a->req = *r;
    HANDLE wake = a->wake, done = a->done;
    pthread_mutex_unlock(&a->mu);
    SetEvent(wake);
    for (;;) {
        pthread_mutex_lock(&a->mu);
        if (a->finished) {
            *r = a->req;
            a->busy = false;
            a->finished = false;
            pthread_mutex_unlock(&a->mu);
            SetEvent(a->idle);
            return true;
        }
        uint64_t now = PlNowMs();
        if (now >= deadline) {
            a->abandoned = true;
            pthread_mutex_unlock(&a->mu);
            return false;
        }
        pthread_mutex_unlock(&a->mu);
        PlWait(done, -1, 0, static_cast<DWORD>(deadline - now));
    }
}

bool Call(AgentRequest *r) { return Call(kCallAgent, r, kCallMs); }

// Hands a PCM to an agent to close (drained or dropped) and returns at
// once; false when its queue is full or it cannot run.
bool HandOver(AgentRole role, snd_pcm_t *pcm, bool drain)
{
    Agent *a = AgentFor(role);
    if (a == nullptr)
        return false;
    pthread_mutex_lock(&a->mu);
    bool room = a->pendingCount < kPendingCloses;
    if (room)
        a->pendingClose[a->pendingCount++] = PendingClose{pcm, drain};
    HANDLE wake = a->wake;
    pthread_mutex_unlock(&a->mu);
    if (room)
        SetEvent(wake);
    return room;
}

// Why an output goes without sound when the device does not answer.
void NoteStall(PlAudioBackendState *bst, const char *what)
{
    PlAudioNoteFailure(bst, "ALSA device %s does not answer (%s within %u ms)", PlAlsaDeviceName(), what,
                       static_cast<unsigned>(kCallMs));
}

// A PCM call through the agent; on a time-out the PCM is gone.
bool PcmCall(PlAudioBackendState *bst, AgentOp op, int err, const char *what)
{
    AlsaState *st = StateOf(bst);
    AgentRequest r = {};
    r.op = op;
    r.pcm = Pcm(st);
    r.err = err;
    if (Call(&r)) {
        if (!r.ok)
            PlAudioNoteFailure(bst, "ALSA device %s failed to %s", PlAlsaDeviceName(), what);
        return r.ok;
    }
    st->pcm = nullptr;
    NoteStall(bst, what);
    return false;
}

void ReportMixerStall()
{
    if (!reportedMixerStall.exchange(true))
        fprintf(stderr, "cusdll: the mixer of ALSA device %s does not answer within %u ms\n", PlAlsaDeviceName(),
                static_cast<unsigned>(kCallMs));
}

PlAudioOpenResult AlsaOpen(PlAudioBackendState *bst, const PlAudioFormat *fmt, PlAudioKind)
{
    AlsaState *st = PlAudioStateInit<AlsaState>(bst);
    AgentRequest r = {};
    r.op = OP_OPEN;
    r.fmt = *fmt;
    if (!Call(&r)) {
        NoteStall(bst, "open");
        return PL_AUDIO_NO_ANSWER;
    }
    if (!r.ok) {
        // A device that does not open is not a format problem: say which.
        if (!r.opened)
            PlAudioNoteFailure(bst, "ALSA device %s cannot be opened (%s)", PlAlsaDeviceName(), snd_strerror(r.err));
        PlAudioOpenResult result = r.opened || r.unknown ? PL_AUDIO_REFUSED : PL_AUDIO_ABSENT;
        // Named, a device that is not there is an outage, which the
        // output's fall-back says, once an outage.
        PlAudioLock();
        bool named = plAudio.chosen == &plAudioAlsaBackend;
        PlAudioUnlock();
        if ((named && result == PL_AUDIO_ABSENT) || reportedFailure.exchange(true))
            return result;
        if (!r.opened)
            fprintf(stderr, "cusdll: ALSA device %s cannot be opened (%s)\n", PlAlsaDeviceName(), snd_strerror(r.err));
        else
            fprintf(stderr, "cusdll: ALSA device %s does not play %u Hz %u-bit %u-channel sound\n", PlAlsaDeviceName(),
                    fmt->rate, fmt->bits, fmt->channels);
        return result;
    }
    st->pcm = r.pcm;
    st->framesWritten = 0;
    st->periodFrames = r.periodFrames;
    st->bufferFrames = r.bufferFrames;
    return PL_AUDIO_OPENED;
}

// Brings the PCM back after an xrun or suspend; false when it cannot be.
bool Recover(PlAudioBackendState *bst, int err) { return PcmCall(bst, OP_RECOVER, err, "recover"); }

// A stream that follows one that ran out goes on a PCM of its own, opened
// before the last one lets go of the server.  A sound server's plugin
// makes a new server stream at every prepare, and a server left without
// any stream for that moment mixes ahead as far as its sink allows
// (PulseAudio's null sink: about two seconds); the stream that joins it
// then waits behind all of that before its first sample is heard.  The PCM
// that ran out goes to the drainer, so that what its server still holds
// is heard.  A device that cannot be opened twice (a card's own PCM) has
// its stream prepared again instead.
bool Renew(PlAudioBackendState *bst, const PlAudioFormat *fmt)
{
    AlsaState *st = StateOf(bst);
    AgentRequest r = {};
    r.op = OP_OPEN;
    r.fmt = *fmt;
    if (!Call(&r)) {
        // The server does not answer: the output goes on without the device.
        NoteStall(bst, "open");
        HandOver(kCallAgent, Pcm(st), false);
        st->pcm = nullptr;
        return false;
    }
    if (r.ok) {
        if (HandOver(kDrainer, Pcm(st), true) || HandOver(kCallAgent, Pcm(st), false)) {
            // What was written has played out on the old PCM: the count goes
            // on, so that the stream's own count of what was played does.
            st->pcm = r.pcm;
            st->periodFrames = r.periodFrames;
            st->bufferFrames = r.bufferFrames;
            return true;
        }
        // The agent has its hands full: the new PCM goes back (within a
        // call's bound) and the old one goes on.
        AgentRequest c = {};
        c.op = OP_CLOSE;
        c.pcm = r.pcm;
        Call(&c);
    }
    return PcmCall(bst, OP_STOP, 0, "stop");
}

long AlsaWrite(PlAudioBackendState *bst, const PlAudioFormat *fmt, const uint8_t *data, size_t len)
{
    AlsaState *st = StateOf(bst);
    snd_pcm_t *pcm = Pcm(st);
    if (pcm == nullptr)
        return -1;
    // When what was written so far is due to have played, at the earliest.
    uint64_t now = PlNowMs();
    uint64_t dueEndMs = st->startMs + (st->framesWritten - st->startFrames) * 1000 / fmt->rate;
    // There is sound to write, so an xrun here ran the device dry, unless
    // it is the last stream running out.
    if (PcmState(pcm) == SND_PCM_STATE_XRUN) {
        if (!st->finished && !st->ranOut)
            CountUnderrun();
        if (!Renew(bst, fmt))
            return -1;
        st->holdUntilMs = st->framesWritten > 0 ? dueEndMs : 0;
    } else if (st->finished) {
        // The last stream ran out without the device saying so (a sound
        // server's plugin stays running).  Once it has played everything a
        // new stream starts afresh: sound written into a stream that ran
        // dry waits for the server to buffer a ring's worth again.
        snd_pcm_sframes_t delay = 0;
        if ((PlSysPcmDelay(pcm, &delay) < 0 || delay <= 0) && !Renew(bst, fmt))
            return -1;
    }
    if (st->framesWritten == 0 || dueEndMs <= now) {
        st->startMs = now;
        st->startFrames = st->framesWritten;
    }
    st->finished = false;
    st->ranOut = false;
    snd_pcm_uframes_t frames = len / fmt->blockAlign;
    for (int attempt = 0; attempt < 3; ++attempt) {
        snd_pcm_sframes_t r = PlSysPcmWritei(Pcm(st), data, frames);
        if (r >= 0) {
            st->framesWritten += static_cast<uint64_t>(r);
            return static_cast<long>(r) * static_cast<long>(fmt->blockAlign);
        }
        if (r == -EAGAIN)
            return 0;
        if (r == -EPIPE)
            CountUnderrun();
        if (!Recover(bst, static_cast<int>(r)))
            return -1;
    }
    PlAudioNoteFailure(bst, "ALSA device %s does not take sound (%s)", PlAlsaDeviceName(), "write failed three times");
    return -1;
}

int64_t AlsaConsumed(PlAudioBackendState *bst, const PlAudioFormat *fmt, bool draining)
{
    AlsaState *st = StateOf(bst);
    snd_pcm_t *pcm = Pcm(st);
    if (pcm == nullptr)
        return -1;
    uint64_t written = st->framesWritten;
    // No server plays faster than the clock: what it says it took beyond
    // the stream's own time it has mixed ahead, not played (PulseAudio's
    // plugin says a short stream ran out as soon as its sink took it in).
    uint64_t due = st->startFrames + (PlNowMs() - st->startMs) * fmt->rate / 1000;
    uint64_t bound = written < due ? written : due;
    // The plugin's pointer and state are brought up to date by this call.
    long room = PlSysPcmAvailUpdate(pcm);
    snd_pcm_state_t state = PcmState(pcm);
    if (state == SND_PCM_STATE_XRUN || room == -EPIPE) {
        // Everything written has been played out.  A stream that ran out
        // is left as it is, to be renewed by the next write (see Renew).
        if (draining || st->finished || st->ranOut) {
            st->ranOut = true;
            return static_cast<int64_t>(bound * fmt->blockAlign);
        }
        CountUnderrun();
        if (!PcmCall(bst, OP_PREPARE, 0, "prepare"))
            return -1;
        return static_cast<int64_t>(written * fmt->blockAlign);
    }
    if (state == SND_PCM_STATE_PREPARED && draining && written > 0 && PlNowMs() >= st->holdUntilMs) {
        // Shorter than the start threshold: nothing else will start it.
        if (!PcmCall(bst, OP_START, 0, "start"))
            return -1;
    }
    if (state == SND_PCM_STATE_DISCONNECTED) {
        PlAudioNoteFailure(bst, "ALSA device %s went away", PlAlsaDeviceName());
        return -1;
    }
    if (state == SND_PCM_STATE_SUSPENDED && !Recover(bst, -ESTRPIPE))
        return -1;
    snd_pcm_sframes_t delay = 0;
    int err = PlSysPcmDelay(Pcm(st), &delay);
    if (err == -EPIPE) {
        if (!draining && !st->finished)
            CountUnderrun();
        if (!PcmCall(bst, OP_PREPARE, 0, "prepare"))
            return -1;
        return static_cast<int64_t>(written * fmt->blockAlign);
    }
    if (err < 0)
        delay = 0;
    if (delay < 0)
        delay = 0;
    // What is still in the ring has not been played, whatever the delay
    // says: a server that has not begun to take a new stream (PulseAudio's
    // default sink, while it plays what it had mixed ahead) reports a delay
    // of 0 with the ring full.  A millisecond's worth or less is the
    // plugin's rounding (PulseAudio's leaves a frame in the ring for good).
    uint64_t fill = room >= 0 && static_cast<uint64_t>(room) < st->bufferFrames
                        ? st->bufferFrames - static_cast<uint64_t>(room)
                        : 0;
    if (fill > fmt->rate / 1000 && static_cast<uint64_t>(delay) < fill)
        delay = static_cast<snd_pcm_sframes_t>(fill);
    uint64_t d = static_cast<uint64_t>(delay);
    uint64_t consumed = d >= written ? 0 : written - d;
    return static_cast<int64_t>((consumed < bound ? consumed : bound) * fmt->blockAlign);
}

void AlsaStop(PlAudioBackendState *bst, const PlAudioFormat *, uint64_t, uint64_t)
{
    AlsaState *st = StateOf(bst);
    st->finished = false;
    st->ranOut = false;
    if (Pcm(st) == nullptr)
        return;
    PcmCall(bst, OP_STOP, 0, "stop");
    st->framesWritten = 0;
}

// The stream has ended with everything consumed: it runs out by itself.
// What the device reports consumed a sound server may still hold, mixed
// ahead but not yet played; it is drained before the PCM is closed.
void AlsaFinish(PlAudioBackendState *bst, const PlAudioFormat *)
{
    AlsaState *st = StateOf(bst);
    if (Pcm(st) == nullptr)
        return;
    st->finished = st->framesWritten > 0 || st->finished;
    st->framesWritten = 0;
}

void AlsaClose(PlAudioBackendState *bst, const PlAudioFormat *)
{
    AlsaState *st = StateOf(bst);
    if (Pcm(st) == nullptr)
        return;
    // A stream that ran out is drained by the drainer, however long the
    // server takes; a cut one is dropped by the agent.  Only a full queue
    // makes the close wait (within its bound).
    if (!(st->finished && HandOver(kDrainer, Pcm(st), true)) && !HandOver(kCallAgent, Pcm(st), false))
        PcmCall(bst, OP_CLOSE, 0, "close");
    st->pcm = nullptr;
    st->finished = false;
}

bool MixerVolumeGet(DWORD *volume)
{
    AgentRequest r = {};
    r.op = OP_MIXER_GET;
    if (!Call(&r)) {
        ReportMixerStall();
        return false;
    }
    if (r.ok && volume != nullptr)
        *volume = r.volume;
    return r.ok;
}

bool MixerVolumeSet(DWORD volume)
{
    AgentRequest r = {};
    r.op = OP_MIXER_SET;
    r.volume = volume;
    if (!Call(&r)) {
        ReportMixerStall();
        return false;
    }
    return r.ok;
}

void ReleaseMixer()
{
    if (RunningAgent(kCallAgent) == nullptr)
        return; // nothing was opened
    AgentRequest r = {};
    r.op = OP_MIXER_RELEASE;
    Call(&r);
}

// Waits, until the deadline, while an agent has something in hand: a
// sound's drain still running at module exit is given the time it was
// promised, so that a host that exits once its last prompt has ended is
// heard to the end, and a cut sound's drop is carried out.
void Settle(Agent *a, uint64_t deadline)
{
    if (a == nullptr)
        return;
    for (;;) {
        pthread_mutex_lock(&a->mu);
        bool busy = a->busy || a->inHand || a->pendingCount > 0;
        pthread_mutex_unlock(&a->mu);
        uint64_t now = PlNowMs();
        if (!busy || now >= deadline)
            return;
        Sleep(static_cast<DWORD>(deadline - now < 10 ? deadline - now : 10));
    }
}

// The module stays loaded from now on: a thread left in a sound server's
// call returns into this code, whenever that is, also after the host has
// unloaded the library.  (It is linked to stay loaded; this holds it so
// whatever the link.)
void PinModule()
{
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&PinModule), &self) != 0 && self.dli_fname != nullptr)
        (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); // never closed
}

// Ends a role's agent and frees its record.  An agent that is still in a
// server's call at the deadline (or, with nothing in hand, has not ended
// within a call's bound after it) is left behind: said, counted, and its
// record left to it.
void StopAgent(AgentRole role, uint64_t deadline)
{
    Agent *a = RunningAgent(role);
    if (a == nullptr)
        return;
    pthread_mutex_lock(&a->mu);
    a->stop = true;
    HANDLE thread = a->thread, wake = a->wake;
    pthread_mutex_unlock(&a->mu);
    SetEvent(wake);
    uint64_t asked = PlNowMs();
    for (;;) {
        if (WaitForSingleObject(thread, 10) == WAIT_OBJECT_0)
            break;
        pthread_mutex_lock(&rolesMu);
        pthread_mutex_lock(&a->mu);
        bool inCall = a->busy || a->inHand;
        uint64_t now = PlNowMs();
        bool leave = !a->ending && now >= deadline && (inCall || now - asked >= kCallMs);
        const char *call = a->call != nullptr ? a->call : "its own end";
        uint64_t sinceMs = a->call != nullptr ? a->callSinceMs : asked;
        if (leave) {
            a->leftBehind = true;
            roles[role] = nullptr;
        }
        pthread_mutex_unlock(&a->mu);
        pthread_mutex_unlock(&rolesMu);
        if (!leave)
            continue; // in time yet, or past its last call: it ends at once
        PinModule();
        CloseHandle(thread); // it is not joined: it ends by itself
        unsigned n = leftBehind.fetch_add(1) + 1;
        fprintf(stderr,
                "cusdll: exit leaves the ALSA %s thread in %s on device %s, unanswered for %llu ms; it ends when "
                "that call returns (%u left so far)\n",
                kRoleNames[role], call, PlAlsaDeviceName(), static_cast<unsigned long long>(now - sinceMs), n);
        return;
    }
    CloseHandle(thread);
    MixerRelease(&a->mix); // a mixer its release call did not reach
    pthread_mutex_lock(&rolesMu);
    pthread_mutex_lock(&a->mu);
    CloseHandle(a->wake);
    CloseHandle(a->done);
    CloseHandle(a->idle);
    a->thread = a->wake = a->done = a->idle = nullptr;
    a->inUse = false;
    pthread_mutex_unlock(&a->mu);
    roles[role] = nullptr;
    pthread_mutex_unlock(&rolesMu);
}

// Module exit: the drains and drops in hand get kDrainMs from here in all,
// then both agents end (or are left behind, see StopAgent).
void AlsaRelease()
{
    uint64_t deadline = PlNowMs() + kDrainMs;
    ReleaseMixer();
    Settle(RunningAgent(kDrainer), deadline);
    Settle(RunningAgent(kCallAgent), deadline);
    StopAgent(kCallAgent, deadline);
    StopAgent(kDrainer, deadline);
    reportedMixerStall.store(false);
}

void AlsaForget()
{
    underruns.store(0);
    leftBehind.store(0);
}

// The output thread's step while the ring is full: half the ring, so that
// each wake-up writes two periods and half the ring is still queued when
// it comes (a wake-up per period cost as many of the server library's own,
// for nothing).
uint64_t AlsaPeriodBytes(PlAudioBackendState *bst, const PlAudioFormat *fmt)
{
    AlsaState *st = StateOf(bst);
    uint32_t step = st->bufferFrames / 2 > st->periodFrames ? st->bufferFrames / 2 : st->periodFrames;
    return uint64_t{step} * fmt->blockAlign;
}

constexpr PlAudioBackend Describe()
{
    PlAudioBackend b{};
    b.name = "alsa";
    b.pacing = &plAudioDevicePacing;
    b.automatic = true;
    b.forget = AlsaForget;
    b.open = AlsaOpen;
    b.write = AlsaWrite;
    b.consumed = AlsaConsumed;
    b.periodBytes = AlsaPeriodBytes;
    b.stop = AlsaStop;
    b.finish = AlsaFinish;
    b.close = AlsaClose;
    b.systemVolumeGet = MixerVolumeGet;
    b.systemVolumeSet = MixerVolumeSet;
    b.release = AlsaRelease;
    return b;
}

} // namespace

const PlAudioBackend plAudioAlsaBackend = Describe();

void PlAlsaMixerRelease() { ReleaseMixer(); }

#else // no ALSA at build time

namespace {

PlAudioOpenResult NoOpen(PlAudioBackendState *, const PlAudioFormat *, PlAudioKind) { return PL_AUDIO_REFUSED; }
long NoWrite(PlAudioBackendState *, const PlAudioFormat *, const uint8_t *, size_t) { return -1; }
int64_t NoConsumed(PlAudioBackendState *, const PlAudioFormat *, bool) { return -1; }
void NoStop(PlAudioBackendState *, const PlAudioFormat *, uint64_t, uint64_t) {}
void NoClose(PlAudioBackendState *, const PlAudioFormat *) {}
void AlsaForget()
{
    underruns.store(0);
    leftBehind.store(0);
}

constexpr PlAudioBackend Describe()
{
    PlAudioBackend b{};
    b.name = "alsa";
    b.pacing = &plAudioDevicePacing;
    b.automatic = true;
    b.forget = AlsaForget;
    b.open = NoOpen;
    b.write = NoWrite;
    b.consumed = NoConsumed;
    b.stop = NoStop;
    b.close = NoClose;
    return b;
}

} // namespace

const PlAudioBackend plAudioAlsaBackend = Describe();

void PlAlsaMixerRelease() {}

#endif
