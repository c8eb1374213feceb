// What the platform layer's audio output will be, found out before a
// prompt plays: the module's outputs report nothing, so a wrong
// CUSDLL_AUDIO or an ALSA device that does not open would otherwise look
// like a prompt that played.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct AudioChoice {
    enum Kind { kAuto, kAlsa, kNull, kCapture } kind = kAuto;
    std::string captureDir; // kCapture
    std::string alsaDevice; // kAuto, kAlsa
};

// Reads CUSDLL_AUDIO and CUSDLL_ALSA_DEVICE.  False, with *why, for a
// value the platform layer does not understand.
bool ReadAudioChoice(AudioChoice *choice, std::string *why);

enum AudioCheck {
    kAudioPlays,      // the output opens
    kAudioSilent,     // null output, chosen or fallen back to (*message says which)
    kAudioBadSetting, // a capture directory that cannot be written: exit 2
    kAudioFailed,     // an explicitly chosen ALSA device does not open: exit 1
};

// Checks the output for 16-bit mono at rate.  *message describes the
// outcome in one line ("alsa device default", "null (nothing is heard)",
// or the failure with its cause).
AudioCheck CheckAudioOutput(const AudioChoice &choice, uint32_t rate, std::string *message);

// Plays samples (16-bit mono at rate) on an ALSA device as any program
// would and drains it: *totalMs runs from the first write to the drain's
// return, so beside the samples' own length it is what the device or the
// sound server behind it adds.  False with *why when the device fails.
// No bound of its own: a stopped server holds the drain.
bool MeasureAlsaDrain(const std::string &device, const int16_t *samples, size_t count, uint32_t rate, uint64_t *totalMs,
                      std::string *why);

// The sound server the default ALSA device normally reaches.
struct SoundServer {
    bool found = false;   // a server's socket exists
    bool answers = false; // it took a connection (and, where pactl is there, answered it)
    std::string socket;   // the socket looked at
    std::string name;     // the process behind it ("pipewire-pulse (pid 812)") where seen
    std::string cause;    // what is wrong, naming the server and its socket
    std::string fix;      // what to do about it
};
// Looks within about timeoutMs: PULSE_SERVER, PULSE_RUNTIME_PATH, else XDG_RUNTIME_DIR's
// pulse/native, else pipewire-0.
SoundServer ProbeSoundServer(int timeoutMs);

// The choice as one line for 'info'.
std::string DescribeAudioChoice(const AudioChoice &choice);

// The names of the .wav files in a directory (a capture directory's
// recordings); none for "" or a directory that cannot be read.
std::set<std::string> WavFilesIn(const std::string &dir);

// The module says "cusdll: no sound: REASON" on standard error, once for
// each output that goes on without sound (a sound server that stops
// answering or playing).  While watched, this program's standard error
// passes through a pipe that looks for it; everything is still written
// out as it comes.
void WatchNoSound();
// Stops watching (the module's threads have ended) and returns the first
// reason seen, or "" when every output played.
std::string StopWatchingNoSound();
