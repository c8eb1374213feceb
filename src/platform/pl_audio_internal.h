// Shared by the audio family (device core and backends); not for module
// code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pl_audio.h"

// A validated PCM format.
struct PlAudioFormat {
    unsigned channels;    // 1 or 2
    unsigned bits;        // 8 (unsigned) or 16 (signed little-endian)
    unsigned rate;        // frames per second
    unsigned blockAlign;  // bytes per frame
    unsigned bytesPerSec; // rate * blockAlign
};

enum PlAudioKind { PL_AUDIO_WAVEOUT = 0, PL_AUDIO_SOUND = 1 };

// Per-output state a backend may keep.  One per device slot, in static
// storage.
struct PlAudioBackendState {
    // capture
    int fd;
    uint64_t fileBytes; // data bytes in the file
    // alsa
    void *pcm;
    uint64_t framesWritten;
    bool draining; // everything queued was written: an xrun now is the stream's end
    bool timedOut; // open: the device did not answer in time (not a refusal)
};

// An output backend.  Clock-paced backends (capture, null) take bytes at
// the moment they are due and the core times them on the platform clock;
// device-paced ones (alsa) take what fits and report what was consumed.
struct PlAudioBackend {
    const char *name;
    bool clockPaced;
    // Opens an output in fmt; false when it cannot.  seq is the output's
    // number in open order (capture names its file by it).
    bool (*open)(PlAudioBackendState *st, const PlAudioFormat *fmt, PlAudioKind kind, unsigned seq);
    // Hands len bytes (whole frames) over; returns the bytes taken, or -1
    // when the output has failed.
    long (*write)(PlAudioBackendState *st, const PlAudioFormat *fmt, const uint8_t *data, size_t len);
    // Device-paced only: bytes of the current stream the device has
    // consumed, or -1 when the output has failed.
    int64_t (*consumed)(PlAudioBackendState *st, const PlAudioFormat *fmt);
    // The stream stops here.  playedBytes (clock-paced) is how much of what
    // was written has had its time; the rest is discarded.  The next write
    // starts a new stream at position 0.
    void (*stop)(PlAudioBackendState *st, const PlAudioFormat *fmt, uint64_t writtenBytes, uint64_t playedBytes);
    void (*close)(PlAudioBackendState *st, const PlAudioFormat *fmt);
};

extern const PlAudioBackend plAudioNullBackend;
extern const PlAudioBackend plAudioCaptureBackend;
extern const PlAudioBackend plAudioAlsaBackend; // open always fails without ALSA

// The sound player's readers of RIFF/WAVE data.  The image reader trusts
// the image's RIFF size and reads nothing beyond it; on success *data and
// *dataLen are the samples within it.  The file reader leaves fd at the
// first sample and *dataLen as the data chunk declares it.
bool PlAudioParseWaveImage(const uint8_t *image, PlAudioFormat *fmt, const uint8_t **data, uint32_t *dataLen);
bool PlAudioParseWaveFile(int fd, PlAudioFormat *fmt, uint64_t *dataLen);

// The capture directory (set by the backend selection).
const char *PlAudioCaptureDir();

// ALSA helpers for the system volume and the counters.
bool PlAlsaAvailable();
const char *PlAlsaDeviceName();
bool PlAlsaMixerGet(DWORD *volume); // false: no mixer element
bool PlAlsaMixerSet(DWORD volume);
void PlAlsaMixerRelease();
void PlAlsaCountUnderrun();
// Ends the thread that makes the ALSA calls which can wait for a sound
// server, unless it is stuck in one (it then ends after that call).
void PlAlsaAgentStop();
