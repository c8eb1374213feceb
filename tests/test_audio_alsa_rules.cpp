// The ALSA output's rules for how a stream starts, when a device counts as
// dead and how a sound ends, against a sound server played by the test on
// the virtual clock.  The PCM is ALSA's "null" plugin, which opens and
// configures like a device without any server, named in a configuration
// of the test's own (a machine's configuration may load plugins that a
// 32-bit build does not have, and then names no PCM at all); the calls that report what
// a server did (write, delay, room, state) and the calls that start and end a
// stream (start, drop, drain) are answered through the system-call table
// by a model of the server, which can also go away (opens refused, its
// PCMs disconnected) or stop answering (opens and drops wait until it goes
// on) for a while.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/play_out.h"
#include "notify/voice_lease.h"
#include "platform/audio/pl_audio_internal.h"
#include "platform/pl_syscall.h"
#include "platform/platform.h"
#include "platform/thread/pl_clock.h"
#include "support/alsa_null_pcm.h"
#include "support/audio_fixture.h"
#include "support/lease_taker.h"
#include "support/module_fixture.h"
#include "support/window_fixture.h"

#if CUSDLL_HAVE_ALSA

#include <alsa/asoundlib.h>

namespace {

enum ServerKind {
    kSteady,     // plays at the stream's rate from the moment it starts
    kMixedAhead, // plays one period, then nothing for kAheadMs (what it had mixed ahead is playing), then steadily
    kStopped,    // never plays
    // Plays steadily, but its delay always counts kTailMs of its own
    // latency on top of the ring, so once the ring is empty it stays above
    // zero; only the state says the stream ran out, and only after a look
    // at the room in the ring (as a plugin learns where its server stands).
    kHoldsTail,
    // Counts what it takes into its ring as played: its delay is always 0.
    kCountsAhead,
    // Reports a delay of 0 throughout, and begins to take a new stream only
    // kLateStartMs after it started (it is playing what it had mixed ahead).
    kStartsLate,
    // Plays steadily, but once it has been left without any stream (its
    // last PCM's stream dropped) it mixes kAheadMs ahead, and the stream
    // that joins it next begins that much later; a stream that joins while
    // another is still there begins at once.  Its first stream joins an
    // idle server.
    kIdleAhead,
    // Takes a stream into its mix at once and says so (the ring empties,
    // then the stream ran out), though it plays it at the stream's pace.
    kTakesAtOnce,
};
const uint64_t kLateStartMs = 1000;
const uint64_t kAheadMs = 2000;
const uint64_t kTailMs = 40;

// The server as a PCM sees it: a ring of the configured size that the
// server empties at its pace once the stream runs.  One stream at a time.
struct Server {
    std::mutex lock;
    ServerKind kind = kSteady;
    bool learned = false;
    uint64_t ring = 0, threshold = 0, period = 0, rate = 0;
    bool running = false;
    bool ranOut = false; // seen by a look at the room
    uint64_t written = 0, played = 0, startMs = 0, lastMs = 0, credit = 0;
    // What the output asked for.
    int starts = 0, drops = 0, drains = 0;
    uint64_t writtenAtStart = 0, dropMs = 0, playedAtDrop = 0;
    uint64_t drainHoldMs = 0; // how long the server takes to play what it holds at a drain
    uint64_t drainEndMs = 0;
    uint64_t firstDropMs = 0;
    uint64_t writtenTotal = 0;   // frames taken over every stream and PCM
    bool gone = false;           // killed: opens are refused, open PCMs are disconnected
    bool frozen = false;         // stopped: opens and drops wait until it goes on
    _snd_pcm *current = nullptr; // the PCM of the stream above; older ones are only let go
    bool idle = true;            // no stream since the last was dropped
    bool lateStart = false;      // the stream above joined an idle server

    void Reset(ServerKind k)
    {
        std::lock_guard<std::mutex> g(lock);
        kind = k;
        learned = running = ranOut = false;
        written = played = startMs = lastMs = credit = 0;
        starts = drops = drains = 0;
        writtenAtStart = dropMs = playedAtDrop = drainHoldMs = drainEndMs = firstDropMs = writtenTotal = 0;
        gone = frozen = false;
        current = nullptr;
        idle = true;
        lateStart = false;
    }
    // The ring and start threshold the output configured on the real PCM.
    void Learn(snd_pcm_t *pcm)
    {
        if (learned)
            return;
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_sw_params_t *sw;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_uframes_t b = 0, p = 0, t = 0;
        unsigned r = 0;
        int dir = 0;
        if (snd_pcm_hw_params_current(pcm, hw) < 0 || snd_pcm_sw_params_current(pcm, sw) < 0)
            return;
        snd_pcm_hw_params_get_buffer_size(hw, &b);
        snd_pcm_hw_params_get_period_size(hw, &p, &dir);
        snd_pcm_hw_params_get_rate(hw, &r, &dir);
        snd_pcm_sw_params_get_start_threshold(sw, &t);
        ring = b;
        period = p;
        rate = r;
        threshold = t;
        learned = true;
    }
    bool Plays(uint64_t ms) const
    {
        if (kind == kStopped)
            return false;
        if (kind == kSteady || kind == kHoldsTail || kind == kCountsAhead || kind == kTakesAtOnce)
            return true;
        if (kind == kStartsLate)
            return ms - startMs >= kLateStartMs;
        if (kind == kIdleAhead)
            return !lateStart || ms - startMs >= kAheadMs;
        uint64_t periodMs = period * 1000 / rate, since = ms - startMs;
        return since < periodMs || since >= periodMs + kAheadMs;
    }
    // Plays what the time since the last look allows.
    void Advance(uint64_t now)
    {
        if (!running) {
            lastMs = now;
            return;
        }
        for (uint64_t ms = lastMs; ms < now; ++ms) {
            if (!Plays(ms))
                continue;
            credit += rate;
            uint64_t frames = credit / 1000;
            credit %= 1000;
            uint64_t take = frames < written - played ? frames : written - played;
            played += take;
            if (take < frames)
                credit = 0; // starved: nothing saved up
        }
        lastMs = now;
    }
    void Start(uint64_t now)
    {
        running = true;
        startMs = lastMs = now;
    }
};

Server server;

long FakeWritei(_snd_pcm *pcm, const void *, unsigned long frames)
{
    std::lock_guard<std::mutex> g(server.lock);
    server.Learn(pcm);
    uint64_t now = PlNowMs();
    server.Advance(now);
    if (server.ranOut)
        return -EPIPE;
    uint64_t room = server.ring - (server.written - server.played);
    uint64_t n = frames < room ? frames : room;
    if (n == 0)
        return -EAGAIN;
    server.written += n;
    server.writtenTotal += n;
    if (!server.running && server.written >= server.threshold)
        server.Start(now);
    return static_cast<long>(n);
}

int FakeDelay(_snd_pcm *, long *delay)
{
    std::lock_guard<std::mutex> g(server.lock);
    server.Advance(PlNowMs());
    uint64_t tail = server.kind == kHoldsTail && server.running ? kTailMs * server.rate / 1000 : 0;
    bool noDelay = server.kind == kCountsAhead || server.kind == kStartsLate;
    *delay = noDelay ? 0 : static_cast<long>(server.written - server.played + tail);
    return 0;
}

long FakeAvailUpdate(_snd_pcm *)
{
    std::lock_guard<std::mutex> g(server.lock);
    server.Advance(PlNowMs());
    if (server.kind == kHoldsTail && server.running && server.played == server.written)
        server.ranOut = true;
    if (server.kind == kTakesAtOnce && server.running)
        server.ranOut = true;
    if (server.ranOut)
        return -EPIPE;
    return static_cast<long>(server.ring - (server.written - server.played));
}

int FakeState(_snd_pcm *)
{
    std::lock_guard<std::mutex> g(server.lock);
    if (server.gone)
        return SND_PCM_STATE_DISCONNECTED;
    if (server.ranOut)
        return SND_PCM_STATE_XRUN;
    return server.running ? SND_PCM_STATE_RUNNING : SND_PCM_STATE_PREPARED;
}

// A stopped server holds every call that needs its answer.
void WaitWhileFrozen()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(server.lock);
            if (!server.frozen)
                return;
        }
        Sleep(10);
    }
}

int FakeOpen(_snd_pcm **pcm, const char *name, int stream, int mode)
{
    WaitWhileFrozen();
    {
        std::lock_guard<std::mutex> g(server.lock);
        if (server.gone)
            return -ECONNREFUSED;
        // A new PCM: a new stream of the server.
        server.running = server.ranOut = false;
        server.written = server.played = server.credit = 0;
    }
    int r = snd_pcm_open(pcm, name, static_cast<snd_pcm_stream_t>(stream), mode);
    std::lock_guard<std::mutex> g(server.lock);
    if (r >= 0) {
        server.current = *pcm;
        server.lateStart = server.idle;
        server.idle = false;
    }
    return r;
}

int FakeStart(_snd_pcm *)
{
    std::lock_guard<std::mutex> g(server.lock);
    server.starts++;
    server.writtenAtStart = server.written;
    server.Start(PlNowMs());
    return 0;
}

int FakeDrop(_snd_pcm *pcm)
{
    WaitWhileFrozen();
    std::lock_guard<std::mutex> g(server.lock);
    if (pcm != server.current)
        return 0; // an older PCM let go: the stream above is another's
    // The server's only stream goes; the one that follows joins it idle.
    server.idle = server.lateStart = true;
    uint64_t now = PlNowMs();
    server.Advance(now);
    server.drops++;
    server.dropMs = now;
    if (server.firstDropMs == 0)
        server.firstDropMs = now;
    server.playedAtDrop = server.played;
    server.running = server.ranOut = false;
    server.written = server.played = server.credit = 0;
    return 0;
}

int FakeDrain(_snd_pcm *)
{
    uint64_t hold;
    {
        std::lock_guard<std::mutex> g(server.lock);
        server.drains++;
        hold = server.drainHoldMs;
    }
    if (hold > 0)
        Sleep(static_cast<DWORD>(hold));
    std::lock_guard<std::mutex> g(server.lock);
    server.drainEndMs = PlNowMs();
    return 0;
}

// Holds the output thread in the wake-up of the host's queue that brings a
// header back, until the host's close of the output has been asked for:
// the close then comes after the buffer's return and before the thread's
// next look at the queue, whatever the scheduler does.
struct HeldReturn {
    std::atomic<WAVEHDR *> header{nullptr}; // armed while set
    std::atomic<HWAVEOUT> device{nullptr};
    std::atomic<DWORD> hostThread{0};
    std::atomic<bool> heldUntilClose{false};
    HANDLE reached = nullptr; // set once the thread is held
} heldReturn;

int HeldWake(int fd, eventfd_t value)
{
    WAVEHDR *h = heldReturn.header.load();
    if (h != nullptr && GetCurrentThreadId() != heldReturn.hostThread.load() &&
        (__atomic_load_n(&h->dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE) != 0 &&
        heldReturn.header.compare_exchange_strong(h, nullptr)) {
        SetEvent(heldReturn.reached);
        // Real time: the virtual clock stands still while this thread runs.
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        DWORD volume;
        while (waveOutGetVolume(heldReturn.device.load(), &volume) == MMSYSERR_NOERROR &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        heldReturn.heldUntilClose = waveOutGetVolume(heldReturn.device.load(), &volume) == MMSYSERR_INVALHANDLE;
    }
    return eventfd_write(fd, value);
}

template <typename Call> void Override(const char *name, Call call)
{
    ASSERT_TRUE(PlSetSystemCall(name, reinterpret_cast<PlSystemCall>(call))) << name;
}

const unsigned kRate = 16000;
const uint64_t kCallBoundMs = 300;   // the longest an entry may wait for the device
const uint64_t kDrainBoundMs = 2500; // the longest a close or exit waits for a drain

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// The null PCM on the virtual clock, with the server model answering.
class AlsaRules : public ModuleFixture {
  protected:
    alsatest::NullPcm pcm;
    WAVEFORMATEX mono = audiotest::Format(kRate, 1, 16);

    void SetUp() override
    {
        ModuleFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(pcm.Name());
        PlClockUseVirtual(true);
        PlClockJoin();
        server.Reset(kSteady);
        pcm.Use({{"snd_pcm_writei", &FakeWritei},
                 {"snd_pcm_delay", &FakeDelay},
                 {"snd_pcm_avail_update", &FakeAvailUpdate},
                 {"snd_pcm_state", &FakeState},
                 {"snd_pcm_start", &FakeStart},
                 {"snd_pcm_drop", &FakeDrop},
                 {"snd_pcm_drain", &FakeDrain},
                 {"snd_pcm_open", &FakeOpen}});
    }
    void TearDown() override
    {
        pcm.Remove();
        MSG m;
        while (PeekMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE, PM_REMOVE))
            ;
        PlClockLeave();
        PlClockUseVirtual(false);
        ModuleFixture::TearDown();
    }

    // An output on the null PCM, its open message taken.
    HWAVEOUT Open()
    {
        HWAVEOUT dev = nullptr;
        EXPECT_EQ(waveOutOpen(&dev, 0, &mono, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
        EXPECT_STREQ(PlAudioBackendName(dev), "alsa") << "ALSA's null PCM did not open";
        MSG m{};
        EXPECT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
        EXPECT_EQ(m.message, MM_WOM_OPEN);
        return dev;
    }
    MSG Next()
    {
        MSG m{};
        EXPECT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
        return m;
    }
};

} // namespace

// A stream of several buffers against each kind of server.  A server that
// plays one period and then nothing for two seconds (it is playing what it
// had mixed ahead) is slow, not dead: the output stays on the device and
// every buffer comes back once it has played.  A server that plays nothing
// at all is given up four seconds into the stream, said once with the
// reason and counted, and the output plays the rest without sound; the
// device, asked again, opens but plays nothing, which is no recovery and
// is not said again.  A
// sound shorter than the ring never reaches the start threshold and is
// started once all of it is written.  A server whose delay never comes
// down to zero, and which says the stream ran out only when asked for
// room, has the buffer back when it ran out, not at a give-up.  One that
// says nothing is left to play (a delay of 0) but has not begun to take the
// ring has the buffer back once it has taken and played it.
TEST_F(AlsaRules, StreamAgainstServerTable)
{
    struct Case {
        const char *legend;
        ServerKind kind;
        unsigned buffers, bufferMs;
        bool fallsBack;
        int explicitStarts;
    } cases[] = {
        {"mixed ahead: a period, then nothing for 2 s", kMixedAhead, 3, 1000, false, 0},
        {"stopped server", kStopped, 3, 1000, true, 0},
        {"shorter than the ring", kSteady, 1, 100, false, 1},
        {"delay stays above zero, run out only when asked", kHoldsTail, 1, 1000, false, 0},
        {"delay stays above zero, a short sound", kHoldsTail, 1, 100, false, 1},
        {"no delay ever, begins a second late", kStartsLate, 1, 300, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        PlAudioTestReset("alsa");
        server.Reset(c.kind);
        testing::internal::CaptureStderr();
        HWAVEOUT dev = Open();
        std::vector<uint8_t> data = audiotest::Ramp16(kRate * c.bufferMs / 1000 * c.buffers);
        size_t each = data.size() / c.buffers;
        std::vector<WAVEHDR> h(c.buffers);
        uint64_t t0 = PlNowMs();
        for (unsigned i = 0; i < c.buffers; ++i) {
            h[i] = WAVEHDR{};
            h[i].lpData = reinterpret_cast<LPSTR>(data.data() + i * each);
            h[i].dwBufferLength = static_cast<DWORD>(each);
            waveOutPrepareHeader(dev, &h[i], sizeof h[i]);
            uint64_t before = PlNowMs();
            EXPECT_EQ(waveOutWrite(dev, &h[i], sizeof h[i]), MMSYSERR_NOERROR);
            EXPECT_LT(PlNowMs() - before, kCallBoundMs) << "waveOutWrite";
        }
        std::vector<uint64_t> doneMs;
        for (unsigned i = 0; i < c.buffers; ++i) {
            MSG m = Next();
            EXPECT_EQ(m.message, MM_WOM_DONE);
            EXPECT_EQ(reinterpret_cast<WAVEHDR *>(m.lParam), &h[i]) << "in order";
            EXPECT_TRUE(h[i].dwFlags & WHDR_DONE);
            doneMs.push_back(PlNowMs() - t0);
        }
        // The position a prompt's end waits for has come with the last buffer.
        MMTIME position{};
        position.wType = TIME_BYTES;
        EXPECT_EQ(waveOutGetPosition(dev, &position, sizeof position), MMSYSERR_NOERROR);
        EXPECT_EQ(position.u.cb, data.size() - data.size() % 2);
        const char *backendAfter = PlAudioBackendName(dev);
        uint64_t before = PlNowMs();
        for (WAVEHDR &x : h)
            waveOutUnprepareHeader(dev, &x, sizeof x);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        EXPECT_LT(PlNowMs() - before, kCallBoundMs) << "waveOutClose";
        EXPECT_EQ(Next().message, MM_WOM_CLOSE);
        std::string said = testing::internal::GetCapturedStderr();

        std::lock_guard<std::mutex> g(server.lock);
        ASSERT_TRUE(server.learned) << "the output never wrote";
        uint64_t soundMs = uint64_t{c.buffers} * c.bufferMs, periodMs = server.period * 1000 / server.rate;
        if (!c.fallsBack) {
            EXPECT_EQ(server.starts, c.explicitStarts);
        }
        if (c.explicitStarts > 0) {
            EXPECT_EQ(server.writtenAtStart, data.size() / 2) << "started before all of the sound was written";
        }
        if (!c.fallsBack) {
            EXPECT_STREQ(backendAfter, "alsa");
            EXPECT_EQ(PlAudioFallbacks(), 0u);
            EXPECT_EQ(said, "");
            uint64_t heardMs =
                soundMs + (c.kind == kMixedAhead ? kAheadMs : 0) + (c.kind == kStartsLate ? kLateStartMs : 0);
            // Back once played, and no later than a wake-up after it.
            EXPECT_GE(doneMs.back(), heardMs);
            EXPECT_LE(doneMs.back(), heardMs + periodMs + 20);
        } else {
            EXPECT_STREQ(backendAfter, "null");
            EXPECT_EQ(PlAudioFallbacks(), 1u);
            EXPECT_EQ(Count(said, "cusdll: no sound:"), 1u) << said;
            EXPECT_EQ(Count(said, "audio output (alsa, wave-out device) stopped playing and goes on without sound: "
                                  "the device played nothing for "),
                      1u)
                << said;
            EXPECT_EQ(PlAudioRecoveries(), 0u);
            EXPECT_EQ(Count(said, "cusdll: sound back:"), 0u) << said;
            // Given up once four seconds behind, within a wake-up (half the
            // ring while it is full); the rest plays at its pace on the
            // null output, but for the device's trials.
            uint64_t wakeMs = server.ring / 2 * 1000 / server.rate;
            EXPECT_GE(server.firstDropMs - t0, 4000u);
            EXPECT_LE(server.firstDropMs - t0, 4000 + wakeMs + 20);
            EXPECT_GE(doneMs.back(), soundMs);
            EXPECT_LE(doneMs.back(), 4000 + soundMs + 2000) << "the trials held the job up";
        }
        printf("%s: buffers back at", c.legend);
        for (uint64_t ms : doneMs)
            printf(" %llu", static_cast<unsigned long long>(ms));
        printf(" ms; ring %llu frames, period %llu, start threshold %llu\n",
               static_cast<unsigned long long>(server.ring), static_cast<unsigned long long>(server.period),
               static_cast<unsigned long long>(server.threshold));
    }
}

// A host that writes one 100 ms buffer at a time, the next once the last is
// back: every stream runs out before the next begins.  Each comes back
// once it has played and within a wake-up after it, none is counted as an
// underrun, and none comes back before its own length, also from a server
// that takes a stream into its mix at once and says it ran out.  A server
// left without any stream for a moment mixes two seconds ahead, and a
// stream that joins it then waits behind that: only the first does (it
// joins the server idle, as any player's first stream does there).
TEST_F(AlsaRules, StreamsOneAfterAnotherTable)
{
    struct Case {
        const char *legend;
        ServerKind kind;
        uint64_t firstLateMs;
    } cases[] = {
        {"steady", kSteady, 0},
        {"run out only when asked", kHoldsTail, 0},
        {"takes a stream in at once", kTakesAtOnce, 0},
        {"mixes ahead when left without a stream", kIdleAhead, kAheadMs},
    };
    const uint64_t lengthMs = 100;
    std::vector<uint8_t> data = audiotest::Ramp16(kRate * lengthMs / 1000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        PlAudioTestReset("alsa");
        server.Reset(c.kind);
        HWAVEOUT dev = Open();
        WAVEHDR h{};
        h.lpData = reinterpret_cast<LPSTR>(data.data());
        h.dwBufferLength = static_cast<DWORD>(data.size());
        waveOutPrepareHeader(dev, &h, sizeof h);
        std::vector<uint64_t> took;
        for (int i = 0; i < 5; ++i) {
            uint64_t t0 = PlNowMs();
            ASSERT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_NOERROR);
            ASSERT_EQ(Next().message, MM_WOM_DONE);
            took.push_back(PlNowMs() - t0);
        }
        uint64_t periodMs;
        {
            std::lock_guard<std::mutex> g(server.lock);
            periodMs = server.period * 1000 / server.rate;
        }
        for (size_t i = 0; i < took.size(); ++i) {
            uint64_t heardMs = lengthMs + (i == 0 ? c.firstLateMs : 0);
            EXPECT_GE(took[i], heardMs) << "buffer " << i;
            EXPECT_LE(took[i], heardMs + periodMs + 20) << "buffer " << i;
        }
        EXPECT_EQ(PlAudioUnderruns(), 0u);
        EXPECT_EQ(PlAudioFallbacks(), 0u);
        waveOutUnprepareHeader(dev, &h, sizeof h);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        EXPECT_EQ(Next().message, MM_WOM_CLOSE);
        printf("%s: buffers back after", c.legend);
        for (uint64_t ms : took)
            printf(" %llu", static_cast<unsigned long long>(ms));
        printf(" ms\n");
    }
}

// A buffer queued after the server has said the stream ran out (it took
// the last buffer into its mix at once), while that buffer still has time
// to play: the stream goes on, on a new PCM started once the last buffer
// has had its time (not over it), and each buffer comes back once it has
// played, with no underrun.
TEST_F(AlsaRules, BufferQueuedAsTheStreamRunsOut)
{
    server.Reset(kTakesAtOnce);
    HWAVEOUT dev = Open();
    std::vector<uint8_t> data = audiotest::Ramp16(kRate / 10); // 100 ms
    WAVEHDR h[2] = {};
    for (WAVEHDR &x : h) {
        x.lpData = reinterpret_cast<LPSTR>(data.data());
        x.dwBufferLength = static_cast<DWORD>(data.size());
        waveOutPrepareHeader(dev, &x, sizeof x);
    }
    uint64_t t0 = PlNowMs();
    ASSERT_EQ(waveOutWrite(dev, &h[0], sizeof h[0]), MMSYSERR_NOERROR);
    Sleep(50);
    ASSERT_EQ(waveOutWrite(dev, &h[1], sizeof h[1]), MMSYSERR_NOERROR);
    uint64_t back[2];
    for (uint64_t &ms : back) {
        MSG m = Next();
        ASSERT_EQ(m.message, MM_WOM_DONE);
        ms = PlNowMs() - t0;
    }
    uint64_t periodMs;
    {
        std::lock_guard<std::mutex> g(server.lock);
        periodMs = server.period * 1000 / server.rate;
        EXPECT_GE(server.startMs - t0, 100u) << "the second PCM started over the first buffer";
    }
    EXPECT_GE(back[0], 100u);
    EXPECT_LE(back[0], 100 + periodMs + 20);
    EXPECT_GE(back[1], 200u);
    EXPECT_LE(back[1], 200 + periodMs + 20);
    EXPECT_EQ(PlAudioUnderruns(), 0u);
    EXPECT_EQ(PlAudioFallbacks(), 0u);
    for (WAVEHDR &x : h)
        waveOutUnprepareHeader(dev, &x, sizeof x);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
}

// How a sound ends.  A sound server may still hold what it reports played,
// so a sound that ends by itself is drained before its PCM is closed, never
// dropped; a cut is dropped at once, before waveOutReset returns and
// without a wait on the clock in between.  The drain is the drainer's: the
// close returns within an entry's bound however long the server takes, and
// a new prompt that starts meanwhile (its sound, the wave-out calls, the
// stop) is not held up by it; module exit gives a drain still running the
// rest of its bound.
//
// A host may close the output as soon as it sees its last buffer back,
// before the output thread has looked at the empty queue: the first case
// closes at exactly that point, and the sound has ended all the same.
TEST_F(AlsaRules, EndOfSoundTable)
{
    struct Case {
        const char *legend;
        bool cut;
        unsigned soundMs;
        uint64_t drainHoldMs;
        bool promptWhileDraining;
        bool closeAsReturned;
    } cases[] = {
        {"ends by itself, closed as its buffer comes back", false, 300, 0, false, true},
        {"ends by itself, drained in 2 s", false, 300, 2000, false, false},
        {"drained in 6 s while a new prompt starts", false, 300, 6000, true, false},
        {"cut", true, 2000, 0, false, false},
    };
    std::vector<uint8_t> promptData = audiotest::Ramp16(kRate / 2);
    std::vector<uint8_t> prompt = audiotest::WavImage(mono, promptData);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        PlAudioTestReset("alsa");
        server.Reset(kSteady);
        server.drainHoldMs = c.drainHoldMs;
        HWAVEOUT dev = Open();
        std::vector<uint8_t> data = audiotest::Ramp16(kRate * c.soundMs / 1000);
        WAVEHDR h{};
        h.lpData = reinterpret_cast<LPSTR>(data.data());
        h.dwBufferLength = static_cast<DWORD>(data.size());
        waveOutPrepareHeader(dev, &h, sizeof h);
        if (c.closeAsReturned) {
            heldReturn.reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            heldReturn.device = dev;
            heldReturn.hostThread = GetCurrentThreadId();
            heldReturn.heldUntilClose = false;
            heldReturn.header = &h;
            Override("eventfd_write", &HeldWake);
        }
        ASSERT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_NOERROR);
        uint64_t cutMs = 0;
        if (c.cut) {
            Sleep(500);
            cutMs = PlNowMs();
            EXPECT_EQ(waveOutReset(dev), MMSYSERR_NOERROR);
            std::lock_guard<std::mutex> g(server.lock);
            EXPECT_EQ(server.drops, 1) << "dropped by the time the reset returns";
            EXPECT_LT(server.dropMs - cutMs, 20u);
            EXPECT_LT(server.playedAtDrop, data.size() / 2) << "the cut came before the sound's end";
        }
        if (c.closeAsReturned) {
            ASSERT_EQ(WaitForSingleObject(heldReturn.reached, 5000), WAIT_OBJECT_0) << "the buffer never came back";
            EXPECT_TRUE(h.dwFlags & WHDR_DONE);
        } else {
            EXPECT_EQ(Next().message, MM_WOM_DONE);
        }
        waveOutUnprepareHeader(dev, &h, sizeof h);
        uint64_t closeMs = PlNowMs();
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        uint64_t closedMs = PlNowMs();
        if (c.closeAsReturned) {
            EXPECT_TRUE(heldReturn.heldUntilClose) << "the close did not come before the thread's next look";
            PlSetSystemCall("eventfd_write", nullptr);
            CloseHandle(heldReturn.reached);
            EXPECT_EQ(Next().message, MM_WOM_DONE);
        }
        EXPECT_EQ(Next().message, MM_WOM_CLOSE);
        EXPECT_LT(closedMs - closeMs, kCallBoundMs) << "waveOutClose";
        if (c.promptWhileDraining) {
            Sleep(100); // the drain is under way
            {
                std::lock_guard<std::mutex> g(server.lock);
                ASSERT_EQ(server.drains, 1);
            }
            uint64_t at = PlNowMs();
            EXPECT_TRUE(PlaySoundW(reinterpret_cast<LPCWSTR>(prompt.data()), nullptr, SND_MEMORY | SND_ASYNC));
            EXPECT_LT(PlNowMs() - at, kCallBoundMs) << "PlaySound";
            Sleep(200);
            at = PlNowMs();
            EXPECT_TRUE(PlaySoundW(reinterpret_cast<LPCWSTR>(prompt.data()), nullptr, SND_MEMORY | SND_ASYNC));
            EXPECT_LT(PlNowMs() - at, kCallBoundMs) << "PlaySound cutting the last";
            while (PlSoundIsPlaying())
                Sleep(10);
            at = PlNowMs();
            EXPECT_TRUE(PlaySoundW(nullptr, nullptr, 0));
            EXPECT_LT(PlNowMs() - at, kCallBoundMs) << "PlaySound stopping";
            HWAVEOUT next = Open();
            WAVEHDR n{};
            n.lpData = reinterpret_cast<LPSTR>(promptData.data());
            n.dwBufferLength = static_cast<DWORD>(promptData.size());
            waveOutPrepareHeader(next, &n, sizeof n);
            at = PlNowMs();
            EXPECT_EQ(waveOutWrite(next, &n, sizeof n), MMSYSERR_NOERROR);
            EXPECT_EQ(Next().message, MM_WOM_DONE);
            waveOutUnprepareHeader(next, &n, sizeof n);
            at = PlNowMs();
            EXPECT_EQ(waveOutClose(next), MMSYSERR_NOERROR);
            EXPECT_LT(PlNowMs() - at, kCallBoundMs) << "waveOutClose behind a drain";
            EXPECT_EQ(Next().message, MM_WOM_CLOSE);
            std::lock_guard<std::mutex> g(server.lock);
            EXPECT_EQ(server.drainEndMs, 0u) << "the first drain was to be still running";
            // The cut sound's ring, the second sound and the wave-out's.
            EXPECT_GE(server.writtenTotal, data.size() / 2 + 2 * promptData.size() / 2);
        }
        uint64_t exitMs = PlNowMs();
        PlAudioTestReset("alsa");
        uint64_t exitedMs = PlNowMs();
        EXPECT_LE(exitedMs - exitMs, kDrainBoundMs + 20) << "exit";
        bool pastBound = c.drainHoldMs > kDrainBoundMs;
        EXPECT_EQ(PlRunningThreadCount(), pastBound ? 1 : 0) << "module threads after the exit";
        EXPECT_EQ(PlAudioThreadsLeftBehind(), pastBound ? 1u : 0u);
        if (c.drainHoldMs > 0 && !pastBound) {
            std::lock_guard<std::mutex> g(server.lock);
            EXPECT_EQ(server.drainEndMs, closeMs + c.drainHoldMs) << "the drain was cut short";
            EXPECT_LE(server.drainEndMs, exitedMs) << "exit left the drain running";
        }
        if (pastBound) {
            // Past exit's bound the drainer is left to its drain, which
            // still plays the server's sound to its end; then it ends.
            Sleep(static_cast<DWORD>(closeMs + c.drainHoldMs + 20 - PlNowMs()));
            EXPECT_EQ(PlRunningThreadCount(), 0) << "the drainer left behind did not end";
            std::lock_guard<std::mutex> g(server.lock);
            EXPECT_EQ(server.drainEndMs, closeMs + c.drainHoldMs);
        }
        std::lock_guard<std::mutex> g(server.lock);
        if (c.cut) {
            EXPECT_EQ(server.drains, 0) << "a cut sound was played out";
        } else if (!c.promptWhileDraining) {
            EXPECT_EQ(server.drops, 0) << "what the server held was thrown away";
            EXPECT_EQ(server.drains, 1);
        }
        EXPECT_EQ(PlAudioFallbacks(), 0u);
    }
}

// Module exit while a sound's drop is still in the agent's hand: the server
// stopped answering as the sound was cut.  Exit waits, within its bound,
// until the drop has been carried out and the PCM closed, and no module
// thread runs after it.  A server that does not answer within the bound
// leaves the agent in its call: exit still keeps its bound, says which
// thread it left in which call and counts it; that thread ends by itself
// once the call returns, and the next life's output plays on agents of its
// own.
TEST_F(AlsaRules, ExitEndsTheAgentsTable)
{
    struct Case {
        const char *legend;
        uint64_t heldMs; // how long the server stays stopped after the cut
        bool leftBehind;
    } cases[] = {
        {"the drop returns 1 s into the exit", 1000, false},
        {"the drop returns 4 s after the cut, past exit's bound", 4000, true},
    };
    std::vector<uint8_t> data = audiotest::Ramp16(kRate * 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        PlAudioTestReset("alsa");
        server.Reset(kSteady);
        int handlesBefore = PlOpenHandleCount();
        HWAVEOUT dev = Open();
        WAVEHDR h{};
        h.lpData = reinterpret_cast<LPSTR>(data.data());
        h.dwBufferLength = static_cast<DWORD>(data.size());
        waveOutPrepareHeader(dev, &h, sizeof h);
        ASSERT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_NOERROR);
        Sleep(300);
        {
            std::lock_guard<std::mutex> g(server.lock);
            server.frozen = true;
        }
        uint64_t cutMs = PlNowMs();
        EXPECT_EQ(waveOutReset(dev), MMSYSERR_NOERROR);
        EXPECT_EQ(Next().message, MM_WOM_DONE);
        waveOutUnprepareHeader(dev, &h, sizeof h);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        EXPECT_EQ(Next().message, MM_WOM_CLOSE);
        EXPECT_LT(PlNowMs() - cutMs, 2 * kCallBoundMs) << "the cut and the close";
        // The server goes on at heldMs after the cut, on a thread of the
        // platform's so that the test clock waits for it.
        static uint64_t thawAtMs;
        thawAtMs = cutMs + c.heldMs;
        HANDLE thaw = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                Sleep(static_cast<DWORD>(thawAtMs - PlNowMs()));
                std::lock_guard<std::mutex> g(server.lock);
                server.frozen = false;
                return 0;
            },
            nullptr, 0, nullptr);
        ASSERT_NE(thaw, nullptr);
        testing::internal::CaptureStderr();
        uint64_t exitMs = PlNowMs();
        PlAudioTestReset("alsa");
        uint64_t exitedMs = PlNowMs();
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_LE(exitedMs - exitMs, kDrainBoundMs + 20) << "exit";
        // (The thaw has ended by then unless the exit went on without the
        // drop it released.)
        EXPECT_EQ(PlRunningThreadCount(), c.leftBehind ? 2 : 0) << "module threads after the exit";
        EXPECT_EQ(PlAudioThreadsLeftBehind(), c.leftBehind ? 1u : 0u);
        EXPECT_EQ(Count(said, "cusdll: exit leaves the ALSA agent thread in snd_pcm_drop on device null"),
                  c.leftBehind ? 1u : 0u)
            << said;
        if (!c.leftBehind) {
            std::lock_guard<std::mutex> g(server.lock);
            EXPECT_GE(server.drops, 2) << "the cut's drop and the close's";
        }
        EXPECT_EQ(WaitForSingleObject(thaw, 10000), WAIT_OBJECT_0);
        CloseHandle(thaw);
        // A thread left behind ends once its call has returned.
        for (int i = 0; i < 100 && PlRunningThreadCount() != 0; i++)
            Sleep(10);
        EXPECT_EQ(PlRunningThreadCount(), 0) << "a thread left behind did not end";
        // The next life plays on agents of its own.
        HWAVEOUT next = Open();
        WAVEHDR n{};
        n.lpData = reinterpret_cast<LPSTR>(data.data());
        n.dwBufferLength = static_cast<DWORD>(kRate / 5 * 2);
        waveOutPrepareHeader(next, &n, sizeof n);
        ASSERT_EQ(waveOutWrite(next, &n, sizeof n), MMSYSERR_NOERROR);
        EXPECT_EQ(Next().message, MM_WOM_DONE);
        waveOutUnprepareHeader(next, &n, sizeof n);
        EXPECT_EQ(waveOutClose(next), MMSYSERR_NOERROR);
        EXPECT_EQ(Next().message, MM_WOM_CLOSE);
        EXPECT_STREQ(PlAudioBackendName(nullptr), "alsa");
        PlAudioTestReset("alsa");
        EXPECT_EQ(PlRunningThreadCount(), 0);
        EXPECT_EQ(PlOpenHandleCount(), handlesBefore);
    }
}

// A server that goes away or stops answering for a while, during a long
// speech job on one wave-out device.  No entry waits past its bound for
// it; the output that fell back to null goes back to the device within a
// second or so of the server's return, from the next block on.  A prompt
// meanwhile plays without sound, also on the named device while its
// server is gone.  The outage is said once, by the first output it
// silences, with the cause, and its end once, by the first heard again;
// each is counted once, however many outputs it took.  A server that stops
// for a second without anyone waiting on it is just late: no fall-back.
TEST_F(AlsaRules, ServerHiccupTable)
{
    enum Fault { kKilled, kStoppedAtACut, kStoppedUnderAPrompt, kStoppedQuietly };
    struct Case {
        const char *legend;
        Fault fault;
        unsigned fallbacks; // of the job's output
        const char *said;   // the outage's one fall-back line; null: none
        const char *reason;
        // Or this one: the output that meets the outage first may be the
        // prompt's when the job's does not look at its device before the
        // prompt opens (its step is half the ring; a slow machine).
        const char *orSaid, *orReason;
    } cases[] = {
        {"killed during the job, back after 1 s", kKilled, 1, "(alsa, wave-out device) stopped playing", "went away",
         "(alsa, sound player) did not open", "cannot be opened"},
        {"stopped at a cut, back after 1 s", kStoppedAtACut, 1, "(alsa, wave-out device) stopped playing",
         "does not answer (stop within 200 ms)", nullptr, nullptr},
        {"stopped under a prompt that the next one cuts", kStoppedUnderAPrompt, 0,
         "(alsa, sound player) did not answer", "does not answer (open within 200 ms)", nullptr, nullptr},
        {"stopped for 1 s, nobody waiting on it", kStoppedQuietly, 0, nullptr, nullptr, nullptr, nullptr},
    };
    const unsigned kBuffers = 8, kBufferMs = 500;
    std::vector<uint8_t> data = audiotest::Ramp16(kRate * kBufferMs / 1000 * kBuffers);
    std::vector<uint8_t> promptData = audiotest::Ramp16(kRate / 4);
    std::vector<uint8_t> prompt = audiotest::WavImage(mono, promptData);
    const size_t each = data.size() / kBuffers;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        PlAudioTestReset("alsa");
        server.Reset(kSteady);
        testing::internal::CaptureStderr();
        HWAVEOUT dev = Open();
        std::vector<WAVEHDR> h(kBuffers);
        uint64_t slowest = 0;
        auto timed = [&](const char *what, auto call) {
            uint64_t at = PlNowMs();
            call();
            uint64_t took = PlNowMs() - at;
            EXPECT_LT(took, kCallBoundMs) << what;
            slowest = took > slowest ? took : slowest;
        };
        auto writeFrom = [&](unsigned first) {
            for (unsigned i = first; i < kBuffers; ++i) {
                h[i] = WAVEHDR{};
                h[i].lpData = reinterpret_cast<LPSTR>(data.data() + i * each);
                h[i].dwBufferLength = static_cast<DWORD>(each);
                waveOutPrepareHeader(dev, &h[i], sizeof h[i]);
                timed("waveOutWrite", [&] { EXPECT_EQ(waveOutWrite(dev, &h[i], sizeof h[i]), MMSYSERR_NOERROR); });
            }
        };
        writeFrom(0);
        unsigned back = 0;
        auto takeDone = [&](uint64_t untilMs) {
            MSG m;
            while (PlNowMs() < untilMs) {
                while (PeekMessageW(&m, nullptr, MM_WOM_DONE, MM_WOM_DONE, PM_REMOVE))
                    back++;
                Sleep(10);
            }
        };
        uint64_t t0 = PlNowMs();
        if (c.fault == kStoppedUnderAPrompt) {
            takeDone(t0 + 900);
            std::vector<uint8_t> longData = audiotest::Ramp16(kRate * 2);
            static std::vector<uint8_t> longPrompt;
            longPrompt = audiotest::WavImage(mono, longData);
            timed("PlaySound", [&] {
                EXPECT_TRUE(PlaySoundW(reinterpret_cast<LPCWSTR>(longPrompt.data()), nullptr, SND_MEMORY | SND_ASYNC));
            });
        }
        takeDone(t0 + 1000);
        uint64_t silentFromMs = PlNowMs(), jobWrittenFrom = 0;
        {
            std::lock_guard<std::mutex> g(server.lock);
            if (c.fault == kKilled)
                server.gone = true;
            else
                server.frozen = true, server.kind = kStopped;
        }
        if (c.fault == kStoppedAtACut) {
            // The job is cut and a new one starts while the server is stopped.
            Sleep(100);
            timed("waveOutReset", [&] { EXPECT_EQ(waveOutReset(dev), MMSYSERR_NOERROR); });
            MSG m;
            while (PeekMessageW(&m, nullptr, MM_WOM_DONE, MM_WOM_DONE, PM_REMOVE))
                ;
            back = 0;
            silentFromMs = PlNowMs();
            {
                std::lock_guard<std::mutex> g(server.lock);
                jobWrittenFrom = server.writtenTotal;
            }
            writeFrom(0);
        }
        if (c.fault != kStoppedQuietly) {
            // A prompt meanwhile, and its stop.
            Sleep(100);
            timed("PlaySound", [&] {
                EXPECT_TRUE(PlaySoundW(reinterpret_cast<LPCWSTR>(prompt.data()), nullptr, SND_MEMORY | SND_ASYNC));
            });
            Sleep(100);
            timed("PlaySound stopping", [&] { EXPECT_TRUE(PlaySoundW(nullptr, nullptr, 0)); });
        }
        takeDone(t0 + 2000);
        uint64_t returnMs = PlNowMs();
        {
            std::lock_guard<std::mutex> g(server.lock);
            server.gone = server.frozen = false;
            server.kind = kSteady;
        }
        // Back on the device within a retry, and from there every byte of
        // the job goes to the server.
        uint64_t recoveredMs = 0, takeoverMs = 0;
        unsigned outages = c.said != nullptr ? 1 : 0;
        while (recoveredMs == 0 && PlNowMs() < returnMs + 3000) {
            if (PlAudioRecoveries() == outages && takeoverMs != 0)
                recoveredMs = PlNowMs();
            if (takeoverMs == 0 && strcmp(PlAudioBackendName(dev), "alsa") == 0)
                takeoverMs = c.fallbacks == 0 ? silentFromMs : PlNowMs();
            MSG m;
            while (PeekMessageW(&m, nullptr, MM_WOM_DONE, MM_WOM_DONE, PM_REMOVE))
                back++;
            Sleep(10);
        }
        ASSERT_NE(recoveredMs, 0u) << "the output never went back to the device";
        EXPECT_LE(recoveredMs - returnMs, 1000u + 250u) << "back later than a retry and a period";
        while (back < kBuffers) {
            MSG m = Next();
            EXPECT_EQ(m.message, MM_WOM_DONE);
            back++;
        }
        {
            // What the server never got is what played on null, from the
            // fault to the device taking over again (to within a chunk).
            std::lock_guard<std::mutex> g(server.lock);
            uint64_t got = server.writtenTotal - jobWrittenFrom, job = data.size() / 2;
            uint64_t lost = job > got ? job - got : 0;
            EXPECT_LE(lost, (takeoverMs - silentFromMs) * kRate / 1000 + kRate / 50)
                << "frames of the job the server never got, of " << job;
        }
        for (WAVEHDR &x : h)
            waveOutUnprepareHeader(dev, &x, sizeof x);
        timed("waveOutClose", [&] { EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR); });
        EXPECT_EQ(Next().message, MM_WOM_CLOSE);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(PlAudioFallbacks(), outages);
        EXPECT_EQ(PlAudioRecoveries(), outages);
        EXPECT_EQ(Count(said, "cusdll: no sound: "), outages) << said;
        EXPECT_EQ(Count(said, "cusdll: sound back: "), outages) << said;
        if (c.said != nullptr) {
            bool first = Count(said, c.said) == 1 && Count(said, c.reason) == 1;
            bool other = c.orSaid != nullptr && Count(said, c.orSaid) == 1 && Count(said, c.orReason) == 1;
            EXPECT_TRUE(first || other) << said;
        }
        printf("%s: back on the device %llu ms after the server, slowest entry %llu ms\n", c.legend,
               static_cast<unsigned long long>(recoveredMs - returnMs), static_cast<unsigned long long>(slowest));
    }
}

// The voice lease against the server, on one wave-out stream: renewed once
// an interval while the device reports more played, and only then.  A
// server that plays a period and then nothing for two seconds (what it had
// mixed ahead is playing), or that begins a second late, is starting, not
// stalled.  One that stops playing for 2 s, quietly (it still answers, so
// the output stays on it), lets the lease lapse within a lease of the last
// look that found more played (the output looks once a period), and is
// renewed again within an interval and a period of playing again.  One that never plays holds the lease only for
// a start's allowance (2.5 s), though bytes are written to it meanwhile.
TEST_F(AlsaRules, LeaseFollowsTheServerTable)
{
    struct Case {
        const char *legend;
        ServerKind kind;
        uint64_t stopAtMs, stopForMs; // plays nothing for this while (0: never)
        unsigned lapses;
    } cases[] = {
        {"steady", kSteady, 0, 0, 0},
        {"mixed ahead: a period, then nothing for 2 s", kMixedAhead, 0, 0, 0},
        {"no delay ever, begins a second late", kStartsLate, 0, 0, 0},
        {"stops playing for 2 s, just after a renewal 1 s in", kSteady, 1010, 2000, 1},
        {"never plays", kStopped, 0, 0, 1},
    };
    const uint64_t kRenewMs = 250, kLeaseMs = 4 * kRenewMs, kStartAllowanceMs = 2500;
    const unsigned kBuffers = 8, kBufferMs = 500;
    std::vector<uint8_t> data = audiotest::Ramp16(kRate * kBufferMs / 1000 * kBuffers);
    const size_t each = data.size() / kBuffers;
    alsatest::EnvSetting renew{"CUSDLL_VOICE_RENEW_MS"};
    renew.Set("250");
    windowtest::PrivateWindowDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        PlAudioTestReset("alsa");
        server.Reset(c.kind);
        testing::internal::CaptureStderr();
        windowtest::Endpoint hu("LeaseHU", "");
        ASSERT_TRUE(hu.ok());
        leasetest::LeaseTaker taker;
        ASSERT_TRUE(taker.Start(dir.path, cusdll_receiver_handle(hu.r)));
        HWAVEOUT dev = Open();
        uint64_t t0 = PlNowMs();
        VoiceLeaseOpen(hu.handle());
        std::vector<WAVEHDR> h(kBuffers);
        for (unsigned i = 0; i < kBuffers; ++i) {
            h[i] = WAVEHDR{};
            h[i].lpData = reinterpret_cast<LPSTR>(data.data() + i * each);
            h[i].dwBufferLength = static_cast<DWORD>(each);
            waveOutPrepareHeader(dev, &h[i], sizeof h[i]);
            EXPECT_EQ(waveOutWrite(dev, &h[i], sizeof h[i]), MMSYSERR_NOERROR);
        }
        unsigned back = 0;
        bool stopped = false, going = false;
        while (back < kBuffers && PlNowMs() < t0 + 20000) {
            uint64_t at = PlNowMs() - t0;
            if (c.stopForMs > 0 && !stopped && at >= c.stopAtMs) {
                std::lock_guard<std::mutex> g(server.lock);
                server.Advance(PlNowMs());
                server.kind = kStopped;
                stopped = true;
            }
            if (stopped && !going && at >= c.stopAtMs + c.stopForMs) {
                std::lock_guard<std::mutex> g(server.lock);
                server.Advance(PlNowMs());
                server.kind = c.kind;
                going = true;
            }
            MSG m;
            while (PeekMessageW(&m, nullptr, MM_WOM_DONE, MM_WOM_DONE, PM_REMOVE))
                back++;
            Sleep(10);
        }
        EXPECT_EQ(back, kBuffers);
        uint64_t endMs = PlNowMs();
        VoiceLeaseClose();
        for (WAVEHDR &x : h)
            waveOutUnprepareHeader(dev, &x, sizeof x);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        EXPECT_EQ(Next().message, MM_WOM_CLOSE);
        std::vector<leasetest::LeaseSeen> seen = taker.Stop();
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.back().open, 0u) << "closed";
        std::vector<leasetest::Lapse> lapses = leasetest::Lapses(seen, PlNowMs());
        EXPECT_EQ(lapses.size(), c.lapses);
        // The output looks at its device once a step (half the ring while
        // the ring is full): what it saw played last is at most that old.
        uint64_t stepMs = std::max(server.ring / 2, server.period) * 1000 / server.rate;
        if (c.stopForMs > 0 && lapses.size() == 1) {
            uint64_t stopMs = t0 + c.stopAtMs, goMs = stopMs + c.stopForMs;
            EXPECT_GE(lapses[0].stalledAt, stopMs);
            EXPECT_LE(lapses[0].stalledAt, stopMs + stepMs + kLeaseMs + 20) << "lapsed later than a look and a lease";
            EXPECT_GE(lapses[0].resumedAt, goMs) << "renewed while nothing played";
            EXPECT_LE(lapses[0].resumedAt, goMs + kRenewMs + stepMs + 20) << "renewed late once it played";
            printf("%s: lapsed %llu ms after the stop, renewed %llu ms after it played again\n", c.legend,
                   static_cast<unsigned long long>(lapses[0].stalledAt - stopMs),
                   static_cast<unsigned long long>(lapses[0].resumedAt - goMs));
        }
        if (c.kind == kStopped && lapses.size() == 1) {
            EXPECT_LE(lapses[0].stalledAt, t0 + kStartAllowanceMs + kLeaseMs + kRenewMs);
            EXPECT_EQ(lapses[0].resumedAt, 0u) << "renewed though nothing played";
            EXPECT_EQ(PlAudioFallbacks(), 1u) << said;
        }
        if (c.lapses == 0) {
            // One renewal per interval of the voice, each as the one before ran.
            uint64_t intervals = (endMs - t0) / kRenewMs;
            EXPECT_GE(leasetest::Renewals(seen) + 2, intervals);
            EXPECT_LE(leasetest::Renewals(seen), intervals + 1);
        }
    }
    renew.Restore();
}

// When a voice's sound has played out, as the voice end asks the device:
// at the device's word, never before the sound can have played at its rate
// (a server that counts its ring as played says so at once), and at the
// give-up when the device plays nothing, said once and counted.
TEST_F(AlsaRules, PlayOutTable)
{
    struct Case {
        const char *legend;
        ServerKind kind;
        uint64_t endMs; // from the write: when the rule says played out
        bool givenUp;
    } cases[] = {
        {"steady", kSteady, 1000, false},
        {"delay stays above zero", kHoldsTail, 1000, false},
        {"counts its ring as played", kCountsAhead, 1000, false},
        {"stopped", kStopped, 3000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        PlAudioTestReset("alsa");
        server.Reset(c.kind);
        HWAVEOUT dev = Open();
        std::vector<uint8_t> data = audiotest::Ramp16(kRate);
        WAVEHDR h{};
        h.lpData = reinterpret_cast<LPSTR>(data.data());
        h.dwBufferLength = static_cast<DWORD>(data.size());
        waveOutPrepareHeader(dev, &h, sizeof h);
        uint32_t t0 = GetTickCount();
        ASSERT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_NOERROR);
        PlayOut p = {};
        p.what = "test sound";
        p.written = true;
        p.device = dev;
        p.endPosition = static_cast<uint32_t>(data.size());
        p.dueTick = t0 + 1000;
        p.giveUpTick = t0 + 3000;
        p.bytesPerSec = kRate * 2;
        unsigned before = PlayOutGiveUps();
        testing::internal::CaptureStderr();
        PlayOutState state = kPlayingOut;
        uint32_t now = t0;
        while (state == kPlayingOut && now - t0 < 5000) {
            uint32_t wait = 0;
            state = PlayOutAt(p, now = GetTickCount(), &wait);
            if (state == kPlayingOut)
                Sleep(wait < 10 ? wait : 10);
        }
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(state, c.givenUp ? kPlayOutGivenUp : kPlayedOut);
        EXPECT_GE(now - t0, c.endMs);
        EXPECT_LE(now - t0, c.endMs + 20);
        EXPECT_EQ(PlayOutGiveUps(), before + (c.givenUp ? 1 : 0));
        EXPECT_EQ(Count(said, "cusdll: test sound: the voice end is posted without the device's word"),
                  c.givenUp ? 1u : 0u)
            << said;
        EXPECT_EQ(waveOutReset(dev), MMSYSERR_NOERROR);
        EXPECT_TRUE(h.dwFlags & WHDR_DONE);
        waveOutUnprepareHeader(dev, &h, sizeof h);
        waveOutClose(dev);
        MSG m;
        while (PeekMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE, PM_REMOVE))
            ;
    }
}

#endif
