// The voice lease's policy: when a lease record goes to the head unit and
// for how long it holds.  The window family only sends the records.
//
// Two locks, always taken in this order and never the other way:
// controlLock for what opens and closes (the reader's start and stop),
// postLock for the records, so that they leave in the order they were
// made, each knowing what the one before promised.  The reader takes only
// postLock, so the release that waits for it to end never waits for itself.
//
// The reader is made at the first voice and kept until the module's exit:
// between voices it waits on its event without a time-out, so a prompt
// costs no thread start and an idle module no wake-up.
#include "notify/voice_lease.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr DWORD kDefaultRenewMs = 250;
constexpr DWORD kMinRenewMs = 10;
constexpr DWORD kMaxRenewMs = 60000;
constexpr DWORD kLeaseIntervals = 4;
// How long exit may take before a voice it cuts has been ended: the GPS
// reader's and speech worker's stops, the outputs' stops and the end
// timer's (a second's cooperative wait and its grace) are each bounded, and
// together well within this.
constexpr DWORD kExitHoldMs = 5000;
// The reader waits only on its wake event and posts without blocking, so
// it ends at once when asked; this bounds the wait all the same.
constexpr DWORD kReaderStopMs = 1000;

struct VoiceLeaseState {
    // Written under postLock; read without it by the reader's wait.
    std::atomic<bool> open{false};
    std::atomic<DWORD> renewMs{kDefaultRenewMs};
    // Under postLock.
    HWND window = nullptr;
    uint64_t voice = 0; // the open (or last) voice's number, never reused within the process
    uint64_t renewal = 0;
    uint64_t heldUntilMs = 0; // platform clock: the latest end a record of the open voice promised
    // Under controlLock.
    HANDLE reader = nullptr;
    HANDLE wake = nullptr; // auto-reset: a voice opened, or the reader is to stop
    std::atomic<bool> stop{false};
    // Bumped at each open, so that the reader counts progress from there.
    std::atomic<uint64_t> opened{0};
    std::atomic<uint64_t> looks{0}; // the reader's wake-ups, for tests
    bool saidNoReader = false;
};
VoiceLeaseState lease;

struct Locks {
    CRITICAL_SECTION control;
    CRITICAL_SECTION post;
};

Locks &LeaseLocks()
{
    static Locks locks;
    static bool ready = [] {
        InitializeCriticalSection(&locks.control);
        InitializeCriticalSection(&locks.post);
        return true;
    }();
    (void)ready;
    return locks;
}

struct Held {
    explicit Held(CRITICAL_SECTION *s) : section(s) { EnterCriticalSection(section); }
    ~Held() { LeaveCriticalSection(section); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    CRITICAL_SECTION *section;
};

DWORD RenewSetting()
{
    char text[24];
    if (!PlSetting("CUSDLL_VOICE_RENEW_MS", text, sizeof text) || text[0] == '\0')
        return kDefaultRenewMs;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (*end != '\0' || v < kMinRenewMs || v > kMaxRenewMs) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            fprintf(stderr, "cusdll: CUSDLL_VOICE_RENEW_MS=%s is not a number of ms in %u..%u; %u is used\n", text,
                    static_cast<unsigned>(kMinRenewMs), static_cast<unsigned>(kMaxRenewMs),
                    static_cast<unsigned>(kDefaultRenewMs));
        return kDefaultRenewMs;
    }
    return static_cast<DWORD>(v);
}

DWORD LeaseMs() { return lease.renewMs.load(std::memory_order_relaxed) * kLeaseIntervals; }

// Under postLock, with a voice open: a record that holds for ms from now,
// or for what an earlier one promised if that is longer.
void PostOpenLocked(DWORD ms)
{
    uint64_t now = PlNowMs();
    if (lease.heldUntilMs > now && lease.heldUntilMs - now > ms)
        ms = static_cast<DWORD>(lease.heldUntilMs - now);
    lease.heldUntilMs = now + ms;
    PlPostVoiceLease(lease.window, true, ms, lease.voice, lease.renewal++);
}

// A renewal that holds for a lease from when sound was last played
// (sinceMs ago), so that the head unit learns of a stop within a lease of
// it, however the look fell within the interval.
void Renew(uint64_t sinceMs)
{
    Held held(&LeaseLocks().post);
    if (!lease.open.load(std::memory_order_relaxed))
        return;
    DWORD interval = lease.renewMs.load(std::memory_order_relaxed);
    PostOpenLocked(LeaseMs() - static_cast<DWORD>(sinceMs < interval ? sinceMs : interval));
}

// While a voice is open, renews once per interval when the outputs'
// devices have played more since the last look, or a stream is in its
// start on a sound server.  Without one it waits for the next.
DWORD WINAPI ReaderMain(LPVOID)
{
    uint64_t seen = 0, opened = 0;
    for (;;) {
        // An open after this look sets the event, so the wait ends at once.
        bool open = lease.open.load(std::memory_order_acquire);
        uint64_t openedNow = lease.opened.load(std::memory_order_acquire);
        if (open && openedNow != opened) {
            // The open's record holds for a whole lease: the interval starts here.
            opened = openedNow;
            seen = PlAudioProgressNow().played;
        }
        WaitForSingleObject(lease.wake, open ? lease.renewMs.load(std::memory_order_relaxed) : INFINITE);
        if (lease.stop.load(std::memory_order_acquire))
            return 0;
        lease.looks.fetch_add(1, std::memory_order_relaxed);
        if (!lease.open.load(std::memory_order_acquire) || lease.opened.load(std::memory_order_acquire) != opened)
            continue;
        PlAudioProgress p = PlAudioProgressNow();
        bool advanced = p.played != seen;
        seen = p.played;
        uint64_t now = PlNowMs();
        if (advanced)
            Renew(now > p.playedAtMs ? now - p.playedAtMs : 0);
        else if (p.starting)
            Renew(0);
    }
}

// Under controlLock.  False when the reader could not be made to end; it
// is then kept, to be waited for again.
bool StopReaderLocked()
{
    HANDLE thread = lease.reader;
    if (thread == nullptr)
        return true;
    lease.stop.store(true, std::memory_order_release);
    SetEvent(lease.wake);
    DWORD r = WaitForSingleObject(thread, kReaderStopMs);
    if (r != WAIT_OBJECT_0 && TerminateThread(thread, 1))
        r = WaitForSingleObject(thread, kReaderStopMs);
    if (r != WAIT_OBJECT_0) {
        fprintf(stderr, "cusdll: the voice lease's reader did not end within %u ms\n",
                static_cast<unsigned>(2 * kReaderStopMs));
        return false;
    }
    CloseHandle(thread);
    lease.reader = nullptr;
    lease.stop.store(false, std::memory_order_release);
    return true;
}

// Under controlLock.  Without a reader the lease is never renewed: it
// lapses at the receiver, which reports that, and this says why.
void StartReaderLocked()
{
    if (lease.reader != nullptr) {
        if (!lease.stop.load(std::memory_order_relaxed)) {
            SetEvent(lease.wake); // running: its interval starts with the voice
            return;
        }
        if (!StopReaderLocked())
            return; // one that would not end is waited for again first
    }
    if (lease.wake == nullptr)
        lease.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (lease.wake != nullptr)
        lease.reader = CreateThread(nullptr, 0, ReaderMain, nullptr, 0, nullptr);
    if (lease.reader == nullptr && !lease.saidNoReader) {
        lease.saidNoReader = true;
        fprintf(stderr, "cusdll: the voice lease cannot be renewed (no thread for it); the head unit will "
                        "report its voices stalled\n");
    }
}

} // namespace

void VoiceLeaseOpen(HWND window)
{
    if (!kPlVoiceLeaseOnWire || window == nullptr)
        return;
    Locks &locks = LeaseLocks();
    Held control(&locks.control);
    DWORD renew = RenewSetting();
    {
        Held post(&locks.post);
        lease.renewMs.store(renew, std::memory_order_relaxed);
        lease.window = window;
        lease.voice++;
        lease.renewal = 0;
        lease.heldUntilMs = 0;
        lease.opened.fetch_add(1, std::memory_order_release);
        lease.open.store(true, std::memory_order_release);
        PostOpenLocked(LeaseMs());
    }
    // A start while a voice is open replaces it: the reader goes on.
    StartReaderLocked();
}

void VoiceLeaseExtend(DWORD ms)
{
    if (ms == 0)
        return;
    Held post(&LeaseLocks().post);
    if (!lease.open.load(std::memory_order_relaxed))
        return;
    DWORD term = LeaseMs();
    PostOpenLocked(ms < UINT32_MAX - term ? ms + term : UINT32_MAX);
}

void VoiceLeaseClose()
{
    Locks &locks = LeaseLocks();
    Held control(&locks.control);
    {
        Held post(&locks.post);
        if (!lease.open.load(std::memory_order_relaxed))
            return;
        lease.open.store(false, std::memory_order_relaxed);
        PlPostVoiceLease(lease.window, false, 0, lease.voice, 0);
    }
    // The reader sees the close at its next look and waits for a voice.
}

void VoiceLeaseHoldForExit() { VoiceLeaseExtend(kExitHoldMs); }

void VoiceLeaseRelease()
{
    Locks &locks = LeaseLocks();
    Held control(&locks.control);
    {
        Held post(&locks.post);
        lease.open.store(false, std::memory_order_relaxed);
    }
    if (StopReaderLocked() && lease.wake != nullptr) {
        CloseHandle(lease.wake);
        lease.wake = nullptr;
    }
}

uint64_t VoiceLeaseReaderLooks() { return lease.looks.load(std::memory_order_relaxed); }
