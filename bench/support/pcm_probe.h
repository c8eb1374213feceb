// Clocks the audio benches share, and a probe in front of the two ALSA calls
// that mark the moments they measure: the first frames a PCM accepts, and
// the first drop (a stream silenced).  The probe stands in front of ALSA by
// defining the calls in the bench program, which the library's references
// resolve to; each forwards to the real call.
#pragma once

#include <atomic>
#include <cstdint>

namespace bench {

uint64_t NowNs(); // CLOCK_MONOTONIC
double NowSec();  // CLOCK_MONOTONIC
double CpuSec();  // the process's CPU time

// 0 until the first snd_pcm_writei that accepts frames / the first
// snd_pcm_drop since the last store of 0; then the NowSec() of that call.
extern std::atomic<double> firstPcmWrite;
extern std::atomic<double> firstPcmDrop;

} // namespace bench
