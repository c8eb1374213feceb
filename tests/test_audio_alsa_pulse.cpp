// The ALSA output at real time, through a PulseAudio daemon with a null
// sink (scripts/alsa-pulse-tests.sh starts one).  Skipped unless
// CUSDLL_TEST_ALSA_PULSE=1.  The time bounds are sanity bounds for a real
// device, not performance figures (bench/bench_audio.cpp measures those).
#include <signal.h>
#include <time.h>

#include <cmath>

#include "cusdll.h"
#include "platform/audio/pl_audio_internal.h"
#include "support/audio_fixture.h"
#include "support/fake_host.h"
#include "support/window_fixture.h"

using namespace audiotest;

namespace {

double WallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<uint8_t> Tone(unsigned rate, double seconds)
{
    size_t n = static_cast<size_t>(rate * seconds);
    std::vector<uint8_t> out(n * 2);
    for (size_t i = 0; i < n; ++i) {
        int16_t s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
        memcpy(&out[2 * i], &s, 2);
    }
    return out;
}

class AlsaPulse : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *on = getenv("CUSDLL_TEST_ALSA_PULSE");
        if (on == nullptr || strcmp(on, "1") != 0)
            GTEST_SKIP() << "set CUSDLL_TEST_ALSA_PULSE=1 (scripts/alsa-pulse-tests.sh)";
        PlAudioTestReset("alsa");
    }
    void TearDown() override
    {
        PlAudioTestReset(nullptr);
        MSG m;
        while (PeekMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE, PM_REMOVE))
            ;
    }
};

} // namespace

// A 1.5 s prompt in one buffer: it comes back after about its duration,
// with no underrun.
TEST_F(AlsaPulse, PromptTakesItsDuration)
{
    WAVEFORMATEX f = Format(16000, 1, 16);
    std::vector<uint8_t> d = Tone(16000, 1.5);
    WAVEHDR h{};
    h.lpData = reinterpret_cast<LPSTR>(d.data());
    h.dwBufferLength = static_cast<DWORD>(d.size());
    HWAVEOUT dev = nullptr;
    ASSERT_EQ(waveOutOpen(&dev, 0, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    ASSERT_STREQ(PlAudioBackendName(dev), "alsa");
    MSG m;
    ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
    ASSERT_EQ(m.message, MM_WOM_OPEN);
    waveOutPrepareHeader(dev, &h, sizeof h);
    double t0 = WallSeconds();
    ASSERT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
    double wall = WallSeconds() - t0;
    printf("1.5 s prompt: %.3f s from waveOutWrite to MM_WOM_DONE\n", wall);
    EXPECT_EQ(m.message, MM_WOM_DONE);
    EXPECT_GE(wall, 1.4);
    EXPECT_LE(wall, 2.5);
    EXPECT_EQ(PlAudioUnderruns(), 0u);
    waveOutUnprepareHeader(dev, &h, sizeof h);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
}

// Two 16384-byte buffers written again as each comes back, for 3 s: the
// device never runs dry.
TEST_F(AlsaPulse, DoubleBufferedStreamHasNoUnderrun)
{
    WAVEFORMATEX f = Format(16000, 1, 16);
    std::vector<uint8_t> tone = Tone(16000, 1.024); // two blocks' worth
    WAVEHDR h[2] = {};
    for (int i = 0; i < 2; ++i) {
        h[i].lpData = reinterpret_cast<LPSTR>(&tone[i * 16384]);
        h[i].dwBufferLength = 16384;
    }
    HWAVEOUT dev = nullptr;
    ASSERT_EQ(waveOutOpen(&dev, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    MSG m;
    ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
    double t0 = WallSeconds();
    for (WAVEHDR &x : h) {
        waveOutPrepareHeader(dev, &x, sizeof x);
        waveOutWrite(dev, &x, sizeof x);
    }
    int blocks = 2;
    while (blocks < 6) {
        ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
        ASSERT_EQ(m.message, MM_WOM_DONE);
        WAVEHDR *back = reinterpret_cast<WAVEHDR *>(m.lParam);
        waveOutWrite(dev, back, sizeof *back);
        blocks++;
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
    double wall = WallSeconds() - t0;
    EXPECT_GE(wall, 2.9);
    EXPECT_LE(wall, 5.0);
    EXPECT_EQ(PlAudioUnderruns(), 0u);
    for (WAVEHDR &x : h)
        waveOutUnprepareHeader(dev, &x, sizeof x);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
}

// A reset cuts a long sound at once; the sound player's file call takes the
// file's duration.
TEST_F(AlsaPulse, ResetStopsAndFilesPlayThrough)
{
    WAVEFORMATEX f = Format(22050, 1, 16);
    std::vector<uint8_t> d = Tone(22050, 3.0);
    WAVEHDR h{};
    h.lpData = reinterpret_cast<LPSTR>(d.data());
    h.dwBufferLength = static_cast<DWORD>(d.size());
    HWAVEOUT dev = nullptr;
    ASSERT_EQ(waveOutOpen(&dev, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    waveOutPrepareHeader(dev, &h, sizeof h);
    waveOutWrite(dev, &h, sizeof h);
    Sleep(300);
    double t0 = WallSeconds();
    EXPECT_EQ(waveOutReset(dev), MMSYSERR_NOERROR);
    EXPECT_LE(WallSeconds() - t0, 0.5);
    EXPECT_TRUE(__atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE);
    waveOutUnprepareHeader(dev, &h, sizeof h);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);

    char tmpl[] = "/tmp/cusdll-alsa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/one-second.wav";
    ASSERT_TRUE(WriteFile(path, WavImage(Format(44100, 2, 16), Tone(44100 * 2, 1.0))));
    t0 = WallSeconds();
    EXPECT_TRUE(PlaySoundW(Wide(path).c_str(), nullptr, SND_FILENAME));
    double wall = WallSeconds() - t0;
    EXPECT_GE(wall, 0.9);
    EXPECT_LE(wall, 2.5);
    EXPECT_EQ(PlAudioUnderruns(), 0u);
    unlink(path.c_str());
    rmdir(tmpl);
}

// The system volume is the mixer's, and every word reads back exactly as
// it was set: a host that saves and restores the volume keeps it.  After
// the mixer is let go the word is read from the element's levels alone.
TEST_F(AlsaPulse, SystemVolumeIsTheMixers)
{
    DWORD before = 0;
    ASSERT_EQ(waveOutGetVolume(nullptr, &before), MMSYSERR_NOERROR);
    const DWORD words[] = {0x40008000u, 0x40002000u, 0x00010001u, 0xFFFF0000u, 0x0000FFFFu,
                           0x12345678u, 0x7FFF8000u, 0xFFFEFFFFu, 0x00000000u};
    for (DWORD w : words) {
        SCOPED_TRACE(w);
        ASSERT_EQ(waveOutSetVolume(nullptr, w), MMSYSERR_NOERROR);
        DWORD now = 0xDEADBEEF;
        waveOutGetVolume(nullptr, &now);
        EXPECT_EQ(now, w);
        PlAlsaMixerRelease();
        now = 0xDEADBEEF;
        waveOutGetVolume(nullptr, &now);
        EXPECT_EQ(now, w);
        // Setting what was read changes nothing.
        waveOutSetVolume(nullptr, now);
        DWORD again = 0xDEADBEEF;
        waveOutGetVolume(nullptr, &again);
        EXPECT_EQ(again, now);
    }
    waveOutSetVolume(nullptr, before);
}

// The sound server stops answering (SIGSTOP) while a prompt plays, on each
// output path.  The next prompt's CusDLL_PlaySound returns within a bound,
// its output falls back to null, and its end notification comes after its
// sound started, not before.  Needs CUSDLL_TEST_PULSE_PID (the script sets
// it).
TEST_F(AlsaPulse, StoppedServerFallsBackToNullInBoundedTime)
{
    const char *pidText = getenv("CUSDLL_TEST_PULSE_PID");
    if (pidText == nullptr)
        GTEST_SKIP() << "CUSDLL_TEST_PULSE_PID not set";
    pid_t server = static_cast<pid_t>(atoi(pidText));
    windowtest::PrivateWindowDir windowDir;
    windowtest::Endpoint hmi("HMI", "Head unit");
    ASSERT_TRUE(hmi.ok());
    fakehost::FakeHostReset();
    fakehost::SetTickSource([] { return static_cast<uint32_t>(PlNowMs()); });
    struct Path {
        const char *what;
        int32_t waveMode, directWaveOut;
    } paths[] = {{"sound player", 0, 0}, {"single wave-out", 0, 1}, {"paired wave-out", 4, 0}};
    for (const Path &p : paths) {
        SCOPED_TRACE(p.what);
        HostConfig config = fakehost::MakeConfig();
        fakehost::SetWide(config.notifyWindowName, 64, u"HMI");
        config.notifyMessage = 0x401;
        config.startWParam = 1;
        config.endWParam = 2;
        config.waveMode = p.waveMode;
        config.directWaveOut = p.directWaveOut;
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_AfterSysInit();
        CusDLL_SetVolume(0xFFFFFFFFu);
        std::vector<uint8_t> first = WavImage(Format(16000, 1, 16), Tone(16000, 3.0));
        std::vector<uint8_t> second = WavImage(Format(16000, 1, 16), Tone(16000, 0.5));
        PlaySoundRequest a = {first.data(), 96000, 0, 0};
        CusDLL_PlaySound(&a);
        Sleep(300);
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        double t0 = WallSeconds();
        PlaySoundRequest b = {second.data(), 16000, 0, 0};
        CusDLL_PlaySound(&b);
        double t1 = WallSeconds();
        printf("%s: CusDLL_PlaySound with the server stopped returned after %.3f s on %s\n", p.what, t1 - t0,
               PlAudioBackendName(nullptr));
        EXPECT_LE(t1 - t0, 3.0) << "bounded (the bound is 1 s; this is a sanity limit)";
        EXPECT_STREQ(PlAudioBackendName(nullptr), "null");
        // Start of the first, start of the second, then the second's end.
        std::vector<windowtest::Received> got;
        windowtest::Received m;
        while (got.size() < 3 && hmi.Next(&m, 5000))
            got.push_back(m);
        double ended = WallSeconds();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2].wparam, 2u);
        EXPECT_GE(ended - t1, 0.45) << "the end follows the sound, which began when PlaySound returned";
        kill(server, SIGCONT);
        CusDLL_ExitNavi();
        Sleep(500); // the server catches up with what was abandoned
    }
    kill(server, SIGCONT);
    fakehost::SetTickSource(nullptr);
}
