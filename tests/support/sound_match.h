// Finding a played sound in a recording of what a sound server played, for
// the tests and benches that listen to real servers.
//
// The source is found by cross-correlation; then every source sample above
// the noise floor must be in the recording at that offset, in order, within
// a tolerance.  A silent recording, a cut, a gap or a stretch of the wrong
// samples leaves samples unmatched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soundmatch {

struct Match {
    bool found;         // a correlation peak clear of the noise
    long offset;        // recording index of the source's first sample
    double correlation; // normalised, at the offset
    double gain;        // recording / source at the offset
    size_t audible;     // source samples above the noise floor
    size_t matched;     // of those, the ones found in place
    long firstMiss;     // source index of the first unmatched one, -1 if none
    long firstAudible;  // recording index of the first sample above the floor, -1 if none
};

// Samples of a RIFF/WAVE file of 16-bit PCM, channels averaged; false when
// it is not one.
bool ReadWav(const std::string &path, std::vector<int16_t> *mono, unsigned *rate);
bool WriteWav(const std::string &path, const std::vector<int16_t> &mono, unsigned rate);

// The sound at another rate, as a sound server that plays it on a sink of
// that rate would (band-limited; the best converter there is).  Empty when
// this build has no sample-rate converter.
// fastest: the cheapest band-limited converter instead, as a server's
// own may be.
std::vector<int16_t> Resample(const std::vector<int16_t> &mono, unsigned from, unsigned to, bool fastest = false);

// A test sound: a rising sweep at a steady level, so that every sample but
// the few at its zero crossings is well above any noise floor and the
// correlation has one sharp peak.
std::vector<int16_t> Sweep(unsigned rate, unsigned ms);

// The noise floor used: |sample| above it counts as audible.
constexpr int kNoiseFloor = 256;

// inPlace (if given) gets one flag per source sample: audible and found in
// place at the offset.
Match Find(const std::vector<int16_t> &source, const std::vector<int16_t> &recording,
           std::vector<bool> *inPlace = nullptr);

// "matched 12345/12345 at 0.812 s, correlation 0.999, gain 1.00"
std::string Describe(const Match &m, unsigned rate);

// Every audible sample in place (and some were audible).
inline bool Complete(const Match &m) { return m.found && m.audible > 0 && m.matched == m.audible; }

} // namespace soundmatch
