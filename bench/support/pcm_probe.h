// Clocks the audio benches share, and a probe in front of the two ALSA calls
// that mark the moments they measure: the first frames a PCM accepts, and
// the first drop (a stream silenced).  The probe stands in front of ALSA by
// defining the calls in the bench program, which the library's references
// resolve to; each forwards to the real call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace bench {

uint64_t NowNs(); // CLOCK_MONOTONIC
double NowSec();  // CLOCK_MONOTONIC
double CpuSec();  // the process's CPU time

// 0 until the first snd_pcm_writei that accepts frames / the first
// snd_pcm_drop since the last store of 0; then the NowSec() of that call.
extern std::atomic<double> firstPcmWrite;
extern std::atomic<double> firstPcmDrop;

// A file's size; -1 when it is not there.
off_t FileSize(const std::string &path);
// Waits up to timeoutSec for the module to play nothing.
void WaitIdle(double timeoutSec);
// A sound submitted at t0 (NowSec), with firstPcmWrite stored 0 before it:
// the seconds until its first sample reached the device, waiting up to 2 s.
// With capture (the capture backend's file, `before` bytes long at the
// submission): until the file grew.  Else: until the first frames a PCM
// accepted, negative when none were.
double FirstSampleAfter(double t0, const std::string &capture, off_t before);

} // namespace bench
