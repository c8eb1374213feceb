// Speech channel and TTS binding.
#pragma once

#include <cstdint>

void SpeechChannelStart();
void SpeechChannelShutdown();
int32_t SubmitSpeechJob(const void *data, int32_t length, int32_t type);
int32_t GetChannelState();
int32_t TtsInit(const char *directory);
int32_t TtsUninit();
int32_t TtsSetRole(int32_t role);
