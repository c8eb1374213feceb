// Staging for a build that carries the engine binding without the speech
// channel: no channel runs, so every piece is refused and there is never a
// job to wait for.
#include "speech/tts_staging_link.h"

int32_t StageSamples(const void *samples, int32_t byteCount) { return -1; }

void SpeechCutAndWaitIdle() {}
