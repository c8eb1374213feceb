// Voice notifications and the end timer.
//
// The end timer is the only thread here.  It shares the prompt timing record
// with playback on the host's thread without locks: the record's fields are
// atomics so the plain word handover stays well defined.  While no prompt is
// timed it sleeps on an event instead of polling; woken, it polls on the
// same 100 ms steps it would have polled on, so an end is seen when it
// always was.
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

// The pause between two polls.  Idle, it lasts until a prompt is timed (or a
// stop comes), then to the next step of the poll grid that starts here.
void PollPause(bool playingOut)
{
    if (playingOut) {
        Sleep(kPlayOutPollMs);
        return;
    }
    HANDLE wake = voiceNotify.endTimerWake.load(std::memory_order_acquire);
    if (wake == nullptr || promptTiming.promptState.load(std::memory_order_acquire) != 0) {
        Sleep(kPollMs);
        return;
    }
    DWORD from = GetTickCount();
    WaitForSingleObject(wake, INFINITE);
    if (StopRequested())
        return;
    DWORD since = GetTickCount() - from;
    DWORD steps = since == 0 ? 1 : (since + kPollMs - 1) / kPollMs;
    Sleep(steps * kPollMs - since);
}

DWORD WINAPI EndTimerMain(LPVOID)
{
    if (StopRequested())
        return 0;
    for (;;) {
        bool playingOut = false;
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
                    playingOut = true;
            }
        }
        if (CooperativeStops() && StopRequested()) {
            promptTiming.promptState.store(2, std::memory_order_release);
            return 0;
        }
        if (StopRequested())
            return 0;
        PollPause(playingOut);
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
