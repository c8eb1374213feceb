// Speech channel, as far as this build carries it.
//
// The speech worker and its wave stream are not part of this build: the
// channel never comes into existence, so every entry behaves as it does for
// a device whose channel could not be set up.
#include "speech/speech.h"

void SpeechChannelStart() {}

void SpeechChannelShutdown() {}

int32_t SubmitSpeechJob(const void *data, int32_t length, int32_t type) { return -1; }

int32_t GetChannelState() { return 0; }
