// The module's copy of the host's configuration block, and the small
// derived values every subsystem uses.
#pragma once

#include "cusdll.h"

// Zero until the first CusDLL_BeforSysInit; every subsystem reads its
// settings and calls the host's services through it.
extern HostConfig hostConfig;

// ---- What the numbers of the mode words mean --------------------------------

// Thousands digit of deviceCode; kCooperativeStop selects the cooperative
// thread stops (a stopper cancels the thread's waits and lets it end itself).
inline int DeviceVariant() { return (hostConfig.deviceCode / 1000) % 10; }
constexpr int kCooperativeStop = 3;
inline bool CooperativeStops() { return DeviceVariant() == kCooperativeStop; }

// speechMode: the speech channel carries the voice, at raised priority in
// the second form.
constexpr int16_t kSpeechChannel = 1;
constexpr int16_t kSpeechChannelRaised = 2;
inline bool SpeechChannelMode()
{
    return hostConfig.speechMode == kSpeechChannel || hostConfig.speechMode == kSpeechChannelRaised;
}
inline bool SpeechChannelRaised() { return hostConfig.speechMode == kSpeechChannelRaised; }

// waveMode: the host's gain on the samples, or two paired wave-out devices
// (the module keeps the volume), above that paired with a volume floor.
constexpr int32_t kWaveModeHostGain = 3;
constexpr int32_t kWaveModePaired = 4;
inline bool IsHostGainWaveOut(int32_t waveMode) { return waveMode == kWaveModeHostGain; }
inline bool IsPairedWaveOut(int32_t waveMode) { return waveMode == kWaveModePaired; }
inline bool HasVolumeFloor(int32_t waveMode) { return waveMode > kWaveModePaired; }

// directWaveOut: prompts through the module's own wave-out device.
inline bool UsesDirectWaveOut() { return hostConfig.directWaveOut == 1; }

// busyFlagMode: the prompt-playing flag is kept while a prompt plays.
inline bool KeepsPlayingFlag() { return hostConfig.busyFlagMode == 1; }

// padMode's units digit: what pads a prompt (tens and up: block counts).
enum PromptPadding {
    kPadNothing = 0,
    kPadLeadIn = 1,
    kPadSilenceBefore = 2,
    kPadSilenceAfter = 3,
    kPadSilenceAround = 4,
};
inline int PaddingOf(int32_t padMode) { return padMode % 10; }

// gpsSourceMode: the port alone, replayed logs, or the port recorded to a
// raw log (other values read the port as the first does, but keep a log
// that is open).
constexpr int32_t kGpsSourcePort = 0;
constexpr int32_t kGpsSourceReplay = 1;
constexpr int32_t kGpsSourceRecorded = 2;

// Every write of the module's copy goes through the functions below (in
// host_config.cpp), so there is one place to look for who changes what.

// Copies a HostConfig-shaped block over the module's copy (cleared first).
void CopyHostConfig(const HostConfig *source);
// A run-time change of one word.  The module's threads may read the word at
// any moment, so it is stored whole.
void ChangeHostConfig(int32_t HostConfig::*field, int32_t value);
// A run-time change of the GPS port name, stored a byte at a time for the
// same reason; the reader takes it when it next opens the port.
void ChangeHostConfigPortName(const char (&portName)[sizeof HostConfig::portName]);
// The GPS read buffer the module allocates at start-up; at exit the buffer
// becomes null and the size stays.
void SetHostConfigGpsBuffer(char *buffer, int32_t size);
// Clears gpsBuffer and returns what it held, in one step (a reader that is
// still running may read the field).
char *TakeHostConfigGpsBuffer();
