// The prompt's voice start/end notifications to the head unit's window,
// and the end timer that ends timed prompts.
#pragma once

#include <atomic>
#include <cstdint>

#include "notify/notify.h"
#include "platform/platform.h"
#include "prompt/prompt_state.h"

// Prompt notification: which 0 = voice start, else voice end (low 16 bits).
void NotifyVoice(uint32_t which);

// The timing part of the prompt state (prompt/prompt_state.h).
extern PromptTiming &promptTiming;

// Tells an idle end timer that a prompt is now timed (after the state store).
void WakeEndTimer();

// The host's millisecond tick; 0 when the host gave none (a prompt then
// never reaches its end, as for a tick that reads 0).
uint32_t HostTick();

// The notification part of PromptStateReset (end timer stopped first by
// the caller; registered numbers forgotten).
void VoiceNotifyReset();
// The end timer's handle (null when not running).
void *EndTimerHandle();
