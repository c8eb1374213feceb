// What the engine binding needs from the rest of the speech channel: the
// staging of samples for the wave output, and a way to make sure no text is
// being spoken before the engine instance is replaced or released.
#pragma once

#include <cstdint>

// Stages a piece of 16-bit samples for the wave output; StageSamples(null, 0)
// hands over the partly filled block.  0 taken, -1 refused (the channel is
// not running, or there is no staging block).
int32_t StageSamples(const void *samples, int32_t byteCount);

// Cuts the running job, if any, and waits (bounded) until the worker is idle,
// so that no synthesis runs inside the engine when this returns.
void SpeechCutAndWaitIdle();
