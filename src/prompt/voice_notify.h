// Voice start/end notifications to the head unit's window, and the end
// timer that ends timed prompts.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pl_window.h"

// The window that receives notifications: by class name, else by title,
// else every window.
HWND FindNotifyTarget(const char16_t *name);

// Prompt notification: which 0 = voice start, else voice end (low 16 bits).
void NotifyVoice(uint32_t which);

// Speech-channel notifications: the window is looked up once, message
// numbers are never registered, lParam is always 0.
void FindSpeechWindow();
void ForgetSpeechWindow();
void PostSpeechStart();
void PostSpeechEnd();

// The timing record of the prompt being timed, written by playback on the
// host's thread and read by the end timer.  Stores go start tick, duration,
// then state (release); the end timer loads the state first (acquire).
struct PromptTiming {
    std::atomic<int32_t> promptState;      // 0 idle, 1 timed, 2 cooperative stop acknowledged
    std::atomic<uint32_t> promptStartTick; // 0 = no start recorded
    std::atomic<uint32_t> promptDurationMs;
    std::atomic<int16_t> playingFlag; // kept only when busyFlagMode is 1
    // Set while playback is starting the output of the timed prompt: the
    // end timer does not end a prompt whose sound has not started yet.
    std::atomic<bool> outputStarting;
};
extern PromptTiming promptTiming;

// The host's millisecond tick; 0 when the host gave none (a prompt then
// never reaches its end, as for a tick that reads 0).
uint32_t HostTick();

// Test support: back to the initial state (end timer stopped first by the
// caller; registered numbers forgotten).
void VoiceNotifyReset();
// The end timer's handle (null when not running).
void *EndTimerHandle();
