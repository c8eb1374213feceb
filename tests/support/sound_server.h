// A real sound server for the tests and benches that listen to it: the
// recorder on its sink's monitor and the programs that play into it.
// scripts/alsa-pulse-tests.sh starts the server and says which it is:
//
//   CUSDLL_TEST_SOUND_SERVER  "pulseaudio" or "pipewire" (unset: none)
//   CUSDLL_ALSA_DEVICE        the ALSA device that plays into it
//   CUSDLL_TEST_MONITOR       the sink's monitor source (default null.monitor)
//
// The recorder is parec on the monitor (PipeWire answers it through
// pipewire-pulse), reading raw samples from a pipe, so that the time each
// block arrived is known.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soundserver {

// The server the script started, or null.
const char *Server();

double Now(); // CLOCK_MONOTONIC seconds

struct Arrival {
    size_t samples; // recorded in all once this block was in
    double at;
};

struct Recorder {
    pid_t pid;
    int fd;
    unsigned rate;
    pthread_t reader;
    bool reading;
    pthread_mutex_t mu;
    std::vector<int16_t> samples;
    std::vector<Arrival> arrivals;
};

// Starts recording the monitor in 16-bit mono at rate and returns once the
// server lists the recorder's stream (from then on what the sink plays is
// recorded); false (with why) when that takes more than a few seconds.
// monitor empty: CUSDLL_TEST_MONITOR's, else null.monitor.
bool StartRecorder(Recorder *r, unsigned rate, std::string *why, const std::string &monitor = "",
                   unsigned latencyMs = 20);
// Samples so far (a copy).
std::vector<int16_t> Recorded(Recorder *r, size_t from = 0);
size_t RecordedCount(Recorder *r);
// The time the read that brought sample index i returned; negative when it
// is not recorded yet.  The monitor delivers what the sink mixes a block at
// a time, so spreading a block's samples back from its arrival would put
// some before the call that played them.
double DeliveredAt(Recorder *r, size_t index);
void StopRecorder(Recorder *r);

// Runs a program with extra environment entries ("NAME=value"), its
// standard error kept in *err and its standard output in *out (or thrown
// away); returns its exit status (-1 when it could not be started or was
// killed at the timeout).
int Run(const std::vector<std::string> &argv, const std::vector<std::string> &env, double timeoutSeconds,
        std::string *err, std::string *out = nullptr);

// The program that plays a file into the server as a user's player would:
// aplay on the ALSA device.
std::vector<std::string> ReferencePlayer(const std::string &file);

// What the recording holds of one sound, from sample mark on: read once at
// least minSamples are in and the last audible sample has 300 ms of quiet
// after it, or else 4 s after the call.
struct HeardSound {
    std::vector<int16_t> got;
    double lastHeard = -1; // the read that brought the last audible sample returned; negative: none
    bool settled = false;  // the quiet came before the 4 s were up
};
HeardSound ListenUntilQuiet(Recorder *r, size_t mark, unsigned rate, size_t minSamples = 0);

// The monotonic time (s) of the first voice end in the reference host's
// JSON records (a prompt's NAVI_VOICE_END, the speech channel's end
// message); negative when there is none.
double VoiceEndAt(const std::string &records);

} // namespace soundserver
