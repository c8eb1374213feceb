// The head unit's notification window: which window the module's voice
// notifications go to, and the speech channel's start/end notifications.
#pragma once

#include <atomic>

#include "platform/platform.h"

// The speech channel's window, looked up once per utterance stream
// (FindSpeechWindow) and used from the channel's worker.
struct NotifyState {
    std::atomic<HWND> speechWindow{nullptr};
    std::atomic<unsigned> playOutGiveUps{0}; // voice ends posted without the device's word (play_out.h)
};
extern NotifyState notifyState;

// The host named a notification window.
bool NotifyWindowNamed();

// The host's notifyWindowName, zero-terminated (a fixed field of its block,
// read only up to its size).
void CopyNotifyWindowName(char16_t (&out)[65]);

// The window that receives notifications: by class name, else by title,
// else every window.
HWND FindNotifyTarget(const char16_t *name);

// Speech-channel notifications: the window is looked up once, message
// numbers are never registered, lParam is always 0.
void FindSpeechWindow();
void ForgetSpeechWindow();
void PostSpeechStart();
void PostSpeechEnd();

// Forgets the speech channel's window and the voice lease (its reader
// stopped).
void NotifyStateReset();
