// The staging block of the speech channel, as the engine's output sink
// feeds it.
#pragma once

#include <cstdint>

// Appends count bytes of 16-bit mono samples at 16000 Hz to the staging
// block, handing each full block to the wave output (and waiting for the
// next one).  samples null with count 0 flushes: the partly filled block is
// handed over whole, its unwritten rest silent.  Returns 0 when everything
// was taken, -1 when the channel is not running (the job was cut or the
// channel closed) or has no staging block; then nothing more was staged.
// Runs on the speech worker (inside the engine's synthesis call).
int StageSamples(const int16_t *samples, int count);
