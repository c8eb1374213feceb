// The speech channel on the virtual clock: the capture backend records
// what the device plays, a head-unit endpoint receives the notifications,
// and the engine entries are stubs that speak nothing (a test binds its own
// engine by replacing them in config before Start).
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/host_config.h"
#include "cusdll.h"
#include "platform/platform.h"
#include "prompt/voice_notify.h"
#include "speech/speech.h"
#include "speech/speech_internal.h"
#include "support/fake_host.h"
#include "support/head_unit_fixture.h"
#include "support/window_fixture.h"

namespace speechtest {

constexpr uint32_t kNotify = 0x4F0;
constexpr uint32_t kStartW = 11;
constexpr uint32_t kEndW = 22;
constexpr size_t kBlock = 16384;

inline int32_t TtsCreateStub(uintptr_t *, void *, uint32_t, uint32_t, TtsResource *, uint32_t, uint32_t, const char *)
{
    return 0;
}
inline int32_t TtsSetParamStub(uintptr_t, uint32_t, intptr_t) { return 0; }
inline int32_t TtsGetParamStub(uintptr_t, uint32_t, intptr_t *) { return 0; }
inline int32_t TtsSynthStub(uintptr_t, const cusdll_wchar *, int32_t) { return 0; }
inline int32_t TtsHandleStub(uintptr_t) { return 0; }

using Bytes = std::vector<uint8_t>;

// Little-endian 16-bit samples as bytes.
inline Bytes Samples(const std::vector<int16_t> &s)
{
    Bytes b(s.size() * 2);
    if (!s.empty())
        memcpy(b.data(), s.data(), b.size());
    return b;
}

// A byte pattern that does not repeat within a block and differs per seed,
// so a block played twice, cut or shifted shows.
inline Bytes Pattern(size_t bytes, uint8_t seed)
{
    Bytes b(bytes);
    for (size_t i = 0; i < bytes; i++)
        b[i] = static_cast<uint8_t>((i * 7 + i / 251 + seed * 31u + 1) | 1u);
    return b;
}

// What a block-wise output plays: the bytes, the last block's rest silent.
inline Bytes Blocks(const Bytes &data)
{
    Bytes out = data;
    out.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes WaveFile(const Bytes &samples)
{
    Bytes v(44 + samples.size(), 0x5A); // the header is stepped over unread
    if (!samples.empty())
        memcpy(v.data() + 44, samples.data(), samples.size());
    return v;
}

class SpeechFixture : public HeadUnitFixture {
  protected:
    void SetUp() override
    {
        HeadUnitFixture::SetUp();
        if (HasFatalFailure())
            return;
        VoiceNotifyReset();
        NotifyStateReset();
        config.notifyMessage = kNotify;
        config.startWParam = kStartW;
        config.endWParam = kEndW;
        config.speechMode = 1;
        config.ttsCreate = TtsCreateStub;
        config.ttsSetParam = TtsSetParamStub;
        config.ttsGetParam = TtsGetParamStub;
        config.ttsSynthText = TtsSynthStub;
        config.ttsStop = TtsHandleStub;
        config.ttsDestroy = TtsHandleStub;
        voicePack = Pattern(200000, 9);
        fakehost::WriteFile("VOICEWAVE.VPK", std::string(voicePack.begin(), voicePack.end()));
    }

    void TearDown() override
    {
        SpeechChannelShutdown();
        EXPECT_EQ(fakehost::Memory().live, 0) << "memAlloc blocks not returned";
        EXPECT_EQ(fakehost::Files().openNow, 0) << "host files left open";
        EXPECT_FALSE(SpeechLeftMemory());
        SpeechStateReset();
        PlAudioTestReset(nullptr);
        VoiceNotifyReset();
        NotifyStateReset();
        HeadUnitFixture::TearDown();
    }

    void Start()
    {
        CopyHostConfig(&config);
        SpeechChannelStart();
    }

    std::string Path(const std::string &name, const Bytes &samples)
    {
        Bytes f = WaveFile(samples);
        return fakehost::WriteFile(name, std::string(f.begin(), f.end()));
    }

    int32_t Submit(const void *data, int32_t length, int32_t type) { return CusDLL_PlaySoundEx(data, length, type); }
    int32_t SubmitPath(const std::string &path, int32_t type = kWaveFile)
    {
        return Submit(path.c_str(), static_cast<int32_t>(path.size() + 1), type);
    }

    // Notifications up to and including the next end (or until ms pass).
    std::vector<windowtest::Received> UntilEnd(DWORD ms = 60000)
    {
        std::vector<windowtest::Received> got;
        windowtest::Received m;
        while (hmi->Next(&m, ms)) {
            got.push_back(m);
            if (m.wparam == kEndW)
                break;
        }
        return got;
    }

    // Waits for the end of the speech and for the device to play out.
    void Finish()
    {
        std::vector<windowtest::Received> got = UntilEnd();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().wparam, kEndW);
        Sleep(1500);
    }

    // Samples the device has played so far (of the n-th channel started).
    Bytes Played(unsigned n = 1) const
    {
        char name[32];
        snprintf(name, sizeof name, "/%06u-waveout.wav", n);
        std::string raw = fakehost::ReadWholeFile(captureDir + name);
        if (raw.size() < 44)
            return Bytes();
        return Bytes(raw.begin() + 44, raw.end());
    }

    Bytes voicePack;
};

} // namespace speechtest
