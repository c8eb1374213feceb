// The engine side of the speech channel, as the worker uses it.
#pragma once

// Speaks UTF-16 text through the engine; returns 0 when spoken or refused. Samples arrive through StageSamples.
int TtsSpeak(const char16_t *text);
// Cuts a running TtsSpeak from another thread.
void TtsStop();
