// Speech channel and TTS binding: the operations behind the exports.
#pragma once

#include <cstdint>

void SpeechChannelStart();
void SpeechChannelShutdown();
int32_t SubmitSpeechJob(const void *data, int32_t length, int32_t type);
int32_t GetChannelState();
// True while a channel exists.
bool SpeechChannelExists();

// For the engine binding: a text being spoken is cut and the worker waited
// for (a bounded time), so that the engine can be replaced or released
// while nothing runs inside it.  Does nothing when no text is spoken.
void SpeechCutAndWaitIdle();

int32_t TtsInit(const char *directory);
int32_t TtsUninit();
int32_t TtsSetRole(int32_t role);
