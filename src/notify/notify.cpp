// The head unit's notification window, and the speech channel's start and
// end notifications to it.  The prompt's voice notifications, which
// register their message numbers, are in prompt/voice_notify.cpp.
#include "notify/notify.h"

#include <cstddef>

#include "config/host_config.h"
#include "notify/voice_lease.h"

NotifyState notifyState = {};

// notifyWindowName is a fixed field of the host's block; it is read only up
// to its size, terminated or not.
void CopyNotifyWindowName(char16_t (&out)[65])
{
    size_t n = 0;
    while (n < 64 && hostConfig.notifyWindowName[n] != 0) {
        out[n] = hostConfig.notifyWindowName[n];
        n++;
    }
    out[n] = 0;
}

bool NotifyWindowNamed() { return hostConfig.notifyWindowName[0] != 0; }

HWND FindNotifyTarget(const char16_t *name)
{
    HWND window = FindWindowW(name, nullptr);
    if (window == nullptr)
        window = FindWindowW(nullptr, name);
    return window != nullptr ? window : HWND_BROADCAST;
}

void FindSpeechWindow()
{
    if (!NotifyWindowNamed())
        return;
    char16_t name[65];
    CopyNotifyWindowName(name);
    notifyState.speechWindow.store(FindNotifyTarget(name), std::memory_order_release);
}

void ForgetSpeechWindow() { notifyState.speechWindow.store(nullptr, std::memory_order_release); }

void PostSpeechStart()
{
    HWND window = notifyState.speechWindow.load(std::memory_order_acquire);
    if (window != nullptr) {
        PostMessageW(window, hostConfig.notifyMessage, hostConfig.startWParam, 0);
        VoiceLeaseOpen(window);
    }
}

void PostSpeechEnd()
{
    HWND window = notifyState.speechWindow.load(std::memory_order_acquire);
    if (window != nullptr) {
        PostMessageW(window, hostConfig.notifyMessage, hostConfig.endWParam, 0);
        VoiceLeaseClose();
    }
}

void NotifyStateReset()
{
    notifyState.speechWindow.store(nullptr);
    notifyState.playOutGiveUps.store(0);
    VoiceLeaseRelease();
}
