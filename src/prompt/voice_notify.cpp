// Voice notifications and the end timer.
//
// The end timer is the only thread here.  It shares the prompt timing record
// with playback on the host's thread without locks: the record's fields are
// atomics so the plain word handover stays well defined.  It looks at the
// host's tick only on a 100 ms step grid, and only at the steps where an end
// can be: idle, it sleeps on an event until a prompt is timed; timing one,
// it sleeps (on the same event, so a new prompt or a stop still wakes it)
// to the first step at which the prompt's time can have passed.  The end is
// therefore seen at the step it would have been seen by looking at every
// step.
#include "prompt/voice_notify.h"

#include <cstdio>
#include <cstring>

#include "config/host_config.h"
#include "notify/notify.h"
#include "notify/voice_lease.h"
#include "platform/platform.h"
#include "prompt/prompt.h"

namespace {

constexpr uint32_t kUnregistered = kUnregisteredMessage;
constexpr DWORD kPollMs = 100;
// Once a prompt's time has passed but its sound is still being played out,
// the timer looks this often, so the end follows the sound closely.
constexpr DWORD kPlayOutPollMs = 10;
constexpr DWORD kCooperativeWaitMs = 1000;
constexpr DWORD kStopGraceMs = 200;

VoiceNotifyState &voiceNotify = promptState.notify;

// A negative setting is no delay, not a wait of some 49 days.
DWORD DelaySetting(int32_t ms) { return ms > 0 ? static_cast<DWORD>(ms) : 0; }

// Registers both names; false when the registry is held by another
// process and the names are not in it yet: nothing is kept, and the next
// registered-style notification tries again.  Any other failure keeps the
// numbers it gave (0) for the module's life.
bool RegisterVoiceMessages()
{
    const char16_t *names[2] = {u"NAVI_VOICE_START", u"NAVI_VOICE_END"};
    UINT numbers[2] = {0, 0};
    PlRegisterResult r = PlRegisterWindowMessages(names, numbers, 2);
    if (r == PL_REGISTER_BUSY) {
        if (!voiceNotify.busyReported.exchange(true))
            fprintf(stderr, "cusdll: the message registry is held by another process; voice notifications are "
                            "not posted until it can be taken\n");
        return false;
    }
    if (r != PL_REGISTER_OK)
        numbers[0] = numbers[1] = 0;
    voiceNotify.endMessage.store(numbers[1], std::memory_order_release);
    voiceNotify.startMessage.store(numbers[0], std::memory_order_release);
    return true;
}

// The lease follows the notifications: a start opens the voice's lease at
// its window, an end closes it (after the message, so that the end is never
// without a lease before it).
void LeaseFollows(bool end, HWND target)
{
    if (end)
        VoiceLeaseClose();
    else
        VoiceLeaseOpen(target);
}

bool StopRequested() { return voiceNotify.timerStopRequest.load(std::memory_order_acquire) != 0; }

void EndPrompt()
{
    promptTiming.promptState.store(0, std::memory_order_release);
    VoiceLeaseExtend(DelaySetting(hostConfig.endDelayMs));
    Sleep(DelaySetting(hostConfig.endDelayMs));
    NotifyVoice(1);
    if (KeepsPlayingFlag())
        promptTiming.playingFlag.store(0, std::memory_order_release);
    if (hostConfig.hostPlayingFlag != nullptr)
        __atomic_store_n(hostConfig.hostPlayingFlag, 0, __ATOMIC_RELEASE);
}

// The pause to the step at which a timed prompt can have ended is measured
// on the platform clock; a host tick that runs slower is followed up step
// by step.  One that runs faster would be seen late, so a timed prompt is
// looked at after at most this many steps.
constexpr DWORD kLongestPauseSteps = 10;

// What the last look found.
struct Look {
    bool playingOut; // the time has passed, the sound is still heard
    bool timed;      // a prompt is timed and its time has not passed
    uint32_t leftMs; // ... by this much on the host's tick
    bool neverEnds;  // timed from a tick of 0
};

// The step of the poll grid (counted from the pause's start) on or after
// since; a wake at the very start belongs to the next step.
DWORD GridStepAfter(DWORD since) { return since == 0 ? kPollMs : (since + kPollMs - 1) / kPollMs * kPollMs; }

// The pause between two looks: to the next step of the poll grid that
// starts here, or, while a prompt is timed, to the step at which its time
// can have passed; idle, until a prompt is timed.  A prompt timed meanwhile
// brings the look forward to the next step; a stop ends the pause at once.
void PollPause(const Look &look)
{
    if (look.playingOut) {
        Sleep(kPlayOutPollMs);
        return;
    }
    HANDLE wake = voiceNotify.endTimerWake.load(std::memory_order_acquire);
    bool timed = promptTiming.promptState.load(std::memory_order_acquire) != 0;
    if (wake == nullptr) {
        Sleep(kPollMs);
        return;
    }
    // A prompt timed from a tick of 0 never ends; only a new prompt, which
    // wakes the timer, replaces it.
    DWORD until = INFINITE;
    if (timed && !look.neverEnds) {
        DWORD steps = look.timed ? (look.leftMs + kPollMs - 1) / kPollMs : 1;
        if (steps < 1)
            steps = 1;
        if (steps > kLongestPauseSteps)
            steps = kLongestPauseSteps;
        until = steps * kPollMs;
    }
    DWORD from = GetTickCount();
    for (;;) {
        DWORD since = GetTickCount() - from;
        if (until != INFINITE && since >= until)
            return;
        DWORD r = WaitForSingleObject(wake, until == INFINITE ? INFINITE : until - since);
        if (StopRequested())
            return;
        if (r == WAIT_OBJECT_0) {
            DWORD next = GridStepAfter(GetTickCount() - from);
            if (until == INFINITE || next < until)
                until = next;
        }
    }
}

DWORD WINAPI EndTimerMain(LPVOID)
{
    if (StopRequested())
        return 0;
    for (;;) {
        Look look = {false, false, 0, false};
        if (promptTiming.promptState.load(std::memory_order_acquire) != 0 &&
            !promptTiming.outputStarting.load(std::memory_order_acquire)) {
            uint32_t now = HostTick();
            uint32_t start = promptTiming.promptStartTick.load(std::memory_order_acquire);
            uint32_t duration = promptTiming.promptDurationMs.load(std::memory_order_acquire);
            // The sound must also have been played out: a start delay, a
            // slow device or a host length shorter than the sound would
            // otherwise end the prompt while it is still heard.
            if (start != 0 && now - start >= duration) {
                if (PromptOutputPlayed(now))
                    EndPrompt();
                else
                    look.playingOut = true;
            } else if (start != 0) {
                look.timed = true;
                look.leftMs = duration - (now - start);
            } else {
                look.neverEnds = true;
            }
        }
        if (CooperativeStops() && StopRequested()) {
            promptTiming.promptState.store(2, std::memory_order_release);
            return 0;
        }
        if (StopRequested())
            return 0;
        PollPause(look);
        if (StopRequested())
            return 0;
    }
}

} // namespace

uint32_t HostTick() { return hostConfig.tickCount != nullptr ? PlCallHost(hostConfig.tickCount) : 0; }

void NotifyVoice(uint32_t which)
{
    if (!NotifyWindowNamed())
        return;
    char16_t name[65];
    CopyNotifyWindowName(name);
    bool end = (which & 0xFFFFu) != 0;
    uint32_t w = end ? hostConfig.endWParam : hostConfig.startWParam;
    if (hostConfig.notifyMessage != 0 || w != 0) {
        // lParam is the same 32-bit word, signed as the platform's LPARAM
        // was, so 32- and 64-bit builds put the same value on the wire.
        HWND target = FindNotifyTarget(name);
        PostMessageW(target, hostConfig.notifyMessage, w, static_cast<LPARAM>(static_cast<int32_t>(w)));
        LeaseFollows(end, target);
        return;
    }
    // Registered once for the module's life, even when it gave 0.  A
    // registry held by someone else is not a registration: this
    // notification is not posted (a number that may later mean another
    // name would be worse), and the next one tries again.
    if (voiceNotify.startMessage.load(std::memory_order_acquire) == kUnregistered && !RegisterVoiceMessages())
        return;
    uint32_t message = end ? voiceNotify.endMessage.load(std::memory_order_acquire)
                           : voiceNotify.startMessage.load(std::memory_order_acquire);
    HWND target = FindNotifyTarget(name);
    PostMessageW(target, message, 0, 0);
    LeaseFollows(end, target);
}

void WakeEndTimer()
{
    HANDLE wake = voiceNotify.endTimerWake.load(std::memory_order_acquire);
    if (wake != nullptr)
        SetEvent(wake);
}

namespace {

// The timer is gone: its handle and its wake event go too.
void ForgetEndTimer()
{
    CloseHandle(voiceNotify.endTimerThread);
    voiceNotify.endTimerThread = nullptr;
    HANDLE wake = voiceNotify.endTimerWake.exchange(nullptr);
    if (wake != nullptr)
        CloseHandle(wake);
}

void RequestTimerStop()
{
    voiceNotify.timerStopRequest.store(1, std::memory_order_release);
    WakeEndTimer();
}

} // namespace

void StartEndTimer()
{
    // A timer that could not be stopped keeps its place until it is gone.
    HANDLE old = voiceNotify.endTimerThread;
    if (old != nullptr && WaitForSingleObject(old, 0) == WAIT_OBJECT_0)
        ForgetEndTimer();
    if (!NotifyWindowNamed() || voiceNotify.endTimerThread != nullptr)
        return;
    // A stop request belongs to the timer it stopped; a new life of the
    // module gets a timer that runs.
    voiceNotify.timerStopRequest.store(0, std::memory_order_release);
    voiceNotify.endTimerWake.store(CreateEventW(nullptr, FALSE, FALSE, nullptr), std::memory_order_release);
    voiceNotify.endTimerThread = CreateThread(nullptr, 0, EndTimerMain, nullptr, 0, nullptr);
    if (voiceNotify.endTimerThread == nullptr) {
        HANDLE wake = voiceNotify.endTimerWake.exchange(nullptr);
        if (wake != nullptr)
            CloseHandle(wake);
    }
}

void StopEndTimer()
{
    HANDLE thread = voiceNotify.endTimerThread;
    if (thread == nullptr)
        return;
    if (CooperativeStops()) {
        RequestTimerStop();
        WaitForSingleObject(thread, kCooperativeWaitMs);
        if (promptTiming.promptState.load(std::memory_order_acquire) == 2) {
            ForgetEndTimer();
            return;
        }
    }
    RequestTimerStop();
    Sleep(kStopGraceMs);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    if (code == STILL_ACTIVE && !TerminateThread(thread, 1))
        return; // still in the host's tickCount: it leaves when that returns, and stays ours till then
    ForgetEndTimer();
}

void EndCutPrompt()
{
    // The end timer has stopped; a prompt it was still timing has been cut
    // with its output, and the head unit must not wait for its end.
    if (promptTiming.promptState.load(std::memory_order_acquire) != 1)
        return;
    promptTiming.promptState.store(0, std::memory_order_release);
    NotifyVoice(1);
    if (KeepsPlayingFlag())
        promptTiming.playingFlag.store(0, std::memory_order_release);
    if (hostConfig.hostPlayingFlag != nullptr)
        __atomic_store_n(hostConfig.hostPlayingFlag, 0, __ATOMIC_RELEASE);
}

void VoiceNotifyReset()
{
    voiceNotify.startMessage.store(kUnregistered);
    voiceNotify.endMessage.store(kUnregistered);
    voiceNotify.timerStopRequest.store(0);
    voiceNotify.busyReported.store(false);
    voiceNotify.endTimerThread = nullptr;
    HANDLE wake = voiceNotify.endTimerWake.exchange(nullptr);
    if (wake != nullptr)
        CloseHandle(wake);
    promptTiming.promptState.store(0);
    promptTiming.promptStartTick.store(0);
    promptTiming.promptDurationMs.store(0);
    promptTiming.playingFlag.store(0);
    promptTiming.outputStarting.store(false);
    promptTiming.outputKind.store(kOutputNone);
    promptTiming.outputDevice.store(nullptr);
    promptTiming.outputBytes.store(0);
    promptTiming.outputLimitMs.store(0);
    promptTiming.outputTick.store(0);
}

void *EndTimerHandle() { return voiceNotify.endTimerThread; }
