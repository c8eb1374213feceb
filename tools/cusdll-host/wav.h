// Prompt files for the reference host: anything libsndfile reads (WAV of
// any layout and depth, FLAC, ...), from a path or standard input,
// converted to the image the module plays: the canonical 44-byte RIFF/WAVE
// header and 16-bit mono PCM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The rates the platform's outputs play.
constexpr uint32_t kPromptMinRate = 1000;
constexpr uint32_t kPromptMaxRate = 192000;
// The module times a prompt as bytes * 1000 / 2 / rate in 32-bit signed
// arithmetic, so longer data would get a wrong (overflowed) end time.
constexpr uint32_t kPromptMaxTimedBytes = 2147483;

struct PromptAudio {
    std::vector<unsigned char> image; // header + samples, zero-padded to the requested capacity
    uint32_t rate = 0;                // of the image
    uint32_t dataBytes = 0;           // of the image
    uint32_t sourceRate = 0;
    int sourceChannels = 0;
    std::string sourceFormat; // e.g. "WAV 24-bit PCM"
};

// Reads path ("-": standard input) and converts it: channels are averaged,
// any sample depth becomes 16-bit (rounded to nearest, clipped), the rate is
// kept unless resampleRate is non-zero, when it is converted to that rate.
// capacity is the least size of the image buffer (room for the silence the
// module may insert).  On failure *why says what was refused and, where a
// conversion would help, how to make it.
bool LoadPromptAudio(const std::string &path, uint32_t resampleRate, size_t capacity, PromptAudio *out,
                     std::string *why);

// Whether this build can resample (libsamplerate).
bool PromptResamplerAvailable();

// Writes the canonical 44-byte header for 16-bit mono data.
void PutCanonicalHeader(unsigned char *header, uint32_t rate, uint32_t dataBytes);
