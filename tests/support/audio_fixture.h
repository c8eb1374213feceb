// Helpers for the audio tests: WAV images and files, capture files, and a
// fixture that runs on the virtual clock with the capture output in a
// private directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/module_fixture.h"

namespace audiotest {

inline void Put16(std::vector<uint8_t> &v, size_t at, uint16_t x) { memcpy(&v[at], &x, 2); }
inline void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x) { memcpy(&v[at], &x, 4); }
inline uint16_t Get16(const std::vector<uint8_t> &v, size_t at)
{
    uint16_t x;
    memcpy(&x, &v[at], 2);
    return x;
}
inline uint32_t Get32(const std::vector<uint8_t> &v, size_t at)
{
    uint32_t x;
    memcpy(&x, &v[at], 4);
    return x;
}

inline WAVEFORMATEX Format(uint32_t rate, uint16_t channels, uint16_t bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = bits;
    return f;
}

// Bytes of a 16-bit ramp that does not repeat for 20000 samples, so a cut
// or a duplicated block shows.
inline std::vector<uint8_t> Ramp16(size_t samples, int16_t first = 1)
{
    std::vector<uint8_t> out(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        int16_t s = static_cast<int16_t>(first + static_cast<int16_t>(i % 20000));
        memcpy(&out[2 * i], &s, 2);
    }
    return out;
}

// A RIFF/WAVE image; `extra` inserts a LIST chunk of that many bytes
// (odd sizes get their pad byte) before the data.
inline std::vector<uint8_t> WavImage(const WAVEFORMATEX &f, const std::vector<uint8_t> &data, uint32_t extra = 0)
{
    uint32_t list = extra == 0 ? 0 : 8 + extra + (extra & 1);
    std::vector<uint8_t> v(44 + list + data.size(), 0);
    memcpy(&v[0], "RIFF", 4);
    Put32(v, 4, static_cast<uint32_t>(v.size() - 8));
    memcpy(&v[8], "WAVEfmt ", 8);
    Put32(v, 16, 16);
    Put16(v, 20, f.wFormatTag);
    Put16(v, 22, f.nChannels);
    Put32(v, 24, f.nSamplesPerSec);
    Put32(v, 28, f.nAvgBytesPerSec);
    Put16(v, 32, f.nBlockAlign);
    Put16(v, 34, f.wBitsPerSample);
    size_t at = 36;
    if (list != 0) {
        memcpy(&v[at], "LIST", 4);
        Put32(v, at + 4, extra);
        memset(&v[at + 8], 0x5A, extra);
        at += list;
    }
    memcpy(&v[at], "data", 4);
    Put32(v, at + 4, static_cast<uint32_t>(data.size()));
    if (!data.empty())
        memcpy(&v[at + 8], data.data(), data.size());
    return v;
}

inline bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

inline std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// A capture file split into its canonical header and its samples.
struct Capture {
    bool present = false;
    bool canonical = false; // 44-byte header whose sizes match the file
    uint16_t channels = 0, bits = 0, blockAlign = 0;
    uint32_t rate = 0, bytesPerSec = 0;
    std::vector<uint8_t> data;
};

inline Capture ReadCapture(const std::string &path)
{
    Capture c;
    std::vector<uint8_t> v = ReadFile(path);
    c.present = v.size() >= 44;
    if (!c.present)
        return c;
    c.canonical = memcmp(&v[0], "RIFF", 4) == 0 && Get32(v, 4) == v.size() - 8 && memcmp(&v[8], "WAVEfmt ", 8) == 0 &&
                  Get32(v, 16) == 16 && Get16(v, 20) == 1 && memcmp(&v[36], "data", 4) == 0 &&
                  Get32(v, 40) == v.size() - 44;
    c.channels = Get16(v, 22);
    c.rate = Get32(v, 24);
    c.bytesPerSec = Get32(v, 28);
    c.blockAlign = Get16(v, 32);
    c.bits = Get16(v, 34);
    c.data.assign(v.begin() + 44, v.end());
    return c;
}

// Virtual clock, capture output in a fresh directory, thread messages for
// the test thread.
class AudioTest : public ModuleFixture {
  protected:
    std::string dir;

    void SetUp() override
    {
        ModuleFixture::SetUp();
        char tmpl[] = "/tmp/cusdll-audio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        PlClockUseVirtual(true);
        PlClockJoin();
        PlAudioTestReset(("capture:" + dir).c_str());
    }

    void TearDown() override
    {
        PlAudioTestReset(nullptr);
        MSG m;
        while (PeekMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE, PM_REMOVE))
            ;
        PlClockLeave();
        PlClockUseVirtual(false);
        std::string cmd = "rm -rf '" + dir + "'";
        int rc = system(cmd.c_str());
        (void)rc;
        ModuleFixture::TearDown();
    }

    std::string File(unsigned n, const char *kind) const
    {
        char name[64];
        snprintf(name, sizeof name, "/%06u-%s.wav", n, kind);
        return dir + name;
    }

    // The next wave-out message for this thread, with the time it was posted.
    MSG NextMessage()
    {
        MSG m{};
        EXPECT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
        return m;
    }
};

} // namespace audiotest
