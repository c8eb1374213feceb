// Fixture for the voice prompt tests: the fake host, the virtual clock, a
// private endpoint directory with the head unit's endpoint, and the capture
// audio backend writing into the fake host's temporary directory.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/host_config.h"
#include "notify/voice_lease.h"
#include "platform/platform.h"
#include "prompt/prompt_internal.h"
#include "prompt/prompt_state.h"
#include "prompt/voice_notify.h"
#include "support/fake_host.h"
#include "support/head_unit_fixture.h"
#include "support/window_fixture.h"

namespace prompttest {

// A canonical 16-bit PCM RIFF/WAVE image in a buffer of `capacity` bytes
// (at least the header and the samples); bytes past the samples are 0xEE so
// that stray writes show.
inline std::vector<unsigned char> MakeImage(uint32_t rate, const std::vector<int16_t> &samples, size_t capacity = 0,
                                            uint16_t channels = 1)
{
    uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::vector<unsigned char> image(std::max<size_t>(capacity, 44 + dataBytes), 0xEE);
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&image[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { memcpy(&image[at], &v, 2); };
    memcpy(&image[0], "RIFF", 4);
    put32(4, 36 + dataBytes);
    memcpy(&image[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    put32(28, rate * 2 * channels);
    put16(32, static_cast<uint16_t>(2 * channels));
    put16(34, 16);
    memcpy(&image[36], "data", 4);
    put32(40, dataBytes);
    if (dataBytes > 0)
        memcpy(&image[44], samples.data(), dataBytes);
    return image;
}

inline uint32_t Get32(const std::vector<unsigned char> &image, size_t at)
{
    uint32_t v;
    memcpy(&v, &image[at], 4);
    return v;
}

inline std::vector<int16_t> SamplesOf(const std::vector<unsigned char> &image)
{
    uint32_t n = Get32(image, 40) / 2;
    std::vector<int16_t> out(n);
    if (n > 0)
        memcpy(out.data(), &image[44], n * 2);
    return out;
}

// n samples of a ramp that never repeats within a prompt.
inline std::vector<int16_t> Ramp(size_t n, int16_t first = 1)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<int16_t>(first + static_cast<int16_t>(i % 20000));
    return s;
}

struct CaptureFile {
    std::string name; // NNNNNN-KIND.wav
    std::string kind; // waveout or sound
    std::vector<unsigned char> bytes;
    std::vector<int16_t> samples() const { return SamplesOf(bytes); }
};

class PromptTest : public HeadUnitFixture {
  protected:
    void SetUp() override
    {
        HeadUnitFixture::SetUp();
        if (HasFatalFailure())
            return;
        PromptStateReset();
        // Ticks count from 1000 at the start of the test.
        base = PlNowMs();
        uint64_t b = base;
        fakehost::SetTickSource([b] { return static_cast<uint32_t>(PlNowMs() - b + 1000); });
    }
    void TearDown() override
    {
        StopEndTimer();
        PromptStateReset();
        VoiceLeaseRelease(); // a voice a case left open has its reader running
        PlAudioTestReset(nullptr);
        fakehost::SetTickSource(nullptr);
        HeadUnitFixture::TearDown();
    }

    void Apply() { CopyHostConfig(&config); }
    uint64_t Elapsed() const { return PlNowMs() - base; }

    void Play(std::vector<unsigned char> &image, int32_t timedBytes, int32_t secondChannel = 0, int32_t preAnnounce = 0)
    {
        PlaySoundRequest request = {image.data(), timedBytes, secondChannel, preAnnounce};
        PlaySoundRequestRun(&request);
    }

    // Every capture file so far, in the order the outputs were opened.
    std::vector<CaptureFile> Captures() const
    {
        std::vector<CaptureFile> files;
        DIR *d = opendir(captureDir.c_str());
        if (d == nullptr)
            return files;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() < 12 || n.compare(n.size() - 4, 4, ".wav") != 0)
                continue;
            CaptureFile f;
            f.name = n;
            f.kind = n.substr(7, n.size() - 11);
            std::string raw = fakehost::ReadWholeFile(captureDir + "/" + n);
            f.bytes.assign(raw.begin(), raw.end());
            files.push_back(f);
        }
        closedir(d);
        std::sort(files.begin(), files.end(),
                  [](const CaptureFile &a, const CaptureFile &b) { return a.name < b.name; });
        return files;
    }

    // Lets every output finish and closes it, so its capture is complete.
    std::vector<CaptureFile> FinishedCaptures(DWORD playMs = 5000)
    {
        Sleep(playMs);
        PromptPlaybackReset();
        PlaySoundW(nullptr, nullptr, 0);
        return Captures();
    }

    // Starts the capture numbering again in an empty directory.
    void ClearCaptures()
    {
        PromptPlaybackReset();
        PlaySoundW(nullptr, nullptr, 0);
        for (const CaptureFile &f : Captures())
            unlink((captureDir + "/" + f.name).c_str());
        PlAudioTestReset(("capture:" + captureDir).c_str());
    }

    uint64_t base = 0;
};

} // namespace prompttest
