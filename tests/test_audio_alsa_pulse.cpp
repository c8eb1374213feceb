// The ALSA output at real time, through a PulseAudio daemon with a null
// sink (scripts/alsa-pulse-tests.sh starts one).  Skipped unless
// CUSDLL_TEST_ALSA_PULSE=1.  The time bounds are sanity bounds for a real
// device, not performance figures (bench/bench_audio.cpp measures those).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cusdll.h"
#include "notify/voice_lease.h"
#include "platform/audio/pl_audio_internal.h"
#include "platform/window/pl_window.h"
#include "support/alsa_pulse_fixture.h"
#include "support/audio_fixture.h"
#include "support/fake_host.h"
#include "support/module_fixture.h"
#include "support/sound_match.h"
#include "support/sound_server.h"
#include "support/test_clock.h"
#include "support/window_fixture.h"

using namespace audiotest;

namespace {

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

class AlsaPulse : public AlsaPulseFixture {};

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
    double t0 = MonoSeconds();
    ASSERT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
    double wall = MonoSeconds() - t0;
    printf("1.5 s prompt: %.3f s from waveOutWrite to MM_WOM_DONE\n", wall);
    EXPECT_EQ(m.message, MM_WOM_DONE);
    EXPECT_GE(wall, 1.4);
    EXPECT_LE(wall, 2.5);
    EXPECT_EQ(PlAudioUnderruns(), 0u);
    waveOutUnprepareHeader(dev, &h, sizeof h);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
}

// Two 16384-byte buffers written again as each comes back, for 3 s: the
// device never runs dry.  The stream's start may wait for the server: a
// sink that no stream has asked for less has mixed up to two seconds ahead.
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
    double t0 = MonoSeconds();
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
    double wall = MonoSeconds() - t0;
    EXPECT_GE(wall, 2.9);
    EXPECT_LE(wall, 6.0);
    EXPECT_EQ(PlAudioUnderruns(), 0u);
    for (WAVEHDR &x : h)
        waveOutUnprepareHeader(dev, &x, sizeof x);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
}

// A host that writes one 100 ms buffer at a time, the next when the last
// is back: each comes back within its own length and one period of the
// device (the stream runs out after each, which the device must say), and
// none runs the device dry.  The first may wait for the server: a sink
// that no stream has asked for less has mixed up to two seconds ahead
// (PulseAudio's default one), and any player's first sample waits behind
// that; the streams after it must not.
TEST_F(AlsaPulse, ShortBuffersComeBackWithinTheirLengthAndAPeriod)
{
    WAVEFORMATEX f = Format(16000, 1, 16);
    std::vector<uint8_t> tone = Tone(16000, 0.1);
    WAVEHDR h{};
    h.lpData = reinterpret_cast<LPSTR>(tone.data());
    h.dwBufferLength = static_cast<DWORD>(tone.size());
    HWAVEOUT dev = nullptr;
    ASSERT_EQ(waveOutOpen(&dev, 0, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    ASSERT_STREQ(PlAudioBackendName(dev), "alsa");
    MSG m;
    ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
    waveOutPrepareHeader(dev, &h, sizeof h);
    // The ring is 400 ms in four periods (pl_audio_alsa.cpp).
    const double periodS = 0.1, lengthS = 0.1;
    double slowest = 0;
    for (int i = 0; i < 10; ++i) {
        double t0 = MonoSeconds();
        ASSERT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
        ASSERT_EQ(m.message, MM_WOM_DONE);
        double took = MonoSeconds() - t0;
        slowest = i > 0 && took > slowest ? took : slowest;
        EXPECT_GE(took, lengthS - 0.01) << "buffer " << i;
        EXPECT_LE(took, i == 0 ? 2.5 : lengthS + periodS) << "buffer " << i;
    }
    printf("100 ms buffers one at a time: the slowest after the first back in %.3f s\n", slowest);
    EXPECT_EQ(PlAudioUnderruns(), 0u);
    waveOutUnprepareHeader(dev, &h, sizeof h);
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
    double t0 = MonoSeconds();
    EXPECT_EQ(waveOutReset(dev), MMSYSERR_NOERROR);
    EXPECT_LE(MonoSeconds() - t0, 0.5);
    EXPECT_TRUE(__atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE);
    waveOutUnprepareHeader(dev, &h, sizeof h);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);

    char tmpl[] = "/tmp/cusdll-alsa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/one-second.wav";
    ASSERT_TRUE(WriteFile(path, WavImage(Format(44100, 2, 16), Tone(44100 * 2, 1.0))));
    t0 = MonoSeconds();
    EXPECT_TRUE(PlaySoundW(Wide(path).c_str(), nullptr, SND_FILENAME));
    double wall = MonoSeconds() - t0;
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
        double t0 = MonoSeconds();
        PlaySoundRequest b = {second.data(), 16000, 0, 0};
        CusDLL_PlaySound(&b);
        double t1 = MonoSeconds();
        printf("%s: CusDLL_PlaySound with the server stopped returned after %.3f s on %s\n", p.what, t1 - t0,
               PlAudioBackendName(nullptr));
        EXPECT_LE(t1 - t0, 3.0) << "bounded (the bound is 1 s; this is a sanity limit)";
        EXPECT_STREQ(PlAudioBackendName(nullptr), "null");
        // Start of the first, start of the second, then the second's end.
        std::vector<windowtest::Received> got;
        windowtest::Received m;
        while (got.size() < 3 && hmi.Next(&m, 5000))
            got.push_back(m);
        double ended = MonoSeconds();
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

// ---- Heard through a real server ------------------------------------------
//
// What a real sound server played, recorded on its sink's monitor: every
// prompt path, every speech job kind and a spoken text, each beside the
// user's own player (aplay, pw-play) of the same sound in the same test.
// A sound counts as heard when the recording holds every audible sample of
// it, in order (support/sound_match.h).  The recorder is either started
// just before each sound or has been running since the first case; the
// server gets no other warm-up.  Skipped unless scripts/alsa-pulse-tests.sh
// started a server (CUSDLL_TEST_SOUND_SERVER).

namespace {

using soundserver::Recorder;

constexpr unsigned kRate = 16000;

struct Heard {
    const char *what;
    // The host's command and options; "{file}" is the source file.
    std::vector<std::string> command;
    unsigned ms; // the test sound's length (0: the command's own source)
};

std::string TempDir()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/cusdll-heard-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            dir = tmpl;
    }
    return dir;
}

std::string SweepFile(unsigned ms)
{
    std::string path = TempDir() + "/sweep-" + std::to_string(ms) + ".wav";
    if (access(path.c_str(), R_OK) != 0)
        soundmatch::WriteWav(path, soundmatch::Sweep(kRate, ms), kRate);
    return path;
}

// CUSDLL_TEST_HOST_TOOL runs the cases against another build's host (and
// so its library), to show what a case catches.
std::string HostTool()
{
    const char *other = getenv("CUSDLL_TEST_HOST_TOOL");
    return other != nullptr && other[0] != '\0' ? other : CUSDLL_HOST_TOOL;
}

class SoundHeard : public ModuleFixture {
  protected:
    static Recorder *longRecorder; // started before the first case, kept to the last

    void SetUp() override
    {
        ModuleFixture::SetUp();
        if (soundserver::Server() == nullptr)
            GTEST_SKIP() << "no sound server (scripts/alsa-pulse-tests.sh starts one)";
    }
    static void TearDownTestSuite()
    {
        if (longRecorder != nullptr) {
            soundserver::StopRecorder(longRecorder);
            delete longRecorder;
            longRecorder = nullptr;
        }
    }

    // Plays argv with the recorder started just before it (fresh) or
    // running since long before; returns what was recorded while it played,
    // and a little after.
    std::vector<int16_t> RecordWhile(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                                     bool fresh, size_t sourceLength, int *status, std::string *err,
                                     const std::string &monitor = "", unsigned latencyMs = 20, unsigned leadMs = 0)
    {

        Recorder own;
        Recorder *r = &own;
        std::string why;
        if (fresh) {
            if (!soundserver::StartRecorder(r, kRate, &why, monitor, latencyMs)) {
                ADD_FAILURE() << why;
                return {};
            }
            usleep(leadMs * 1000);
        } else {
            if (longRecorder == nullptr) {
                longRecorder = new Recorder;
                if (!soundserver::StartRecorder(longRecorder, kRate, &why)) {
                    delete longRecorder;
                    longRecorder = nullptr;
                    ADD_FAILURE() << why;
                    return {};
                }
            }
            r = longRecorder;
        }
        size_t mark = soundserver::RecordedCount(r);
        *status = soundserver::Run(argv, env, 30, err);
        // The monitor has what the sink mixed, which may come seconds after
        // the player is done (the sink mixes new sound after what it had
        // mixed ahead).  The recording is complete once it has held sound,
        // at least as much as the source, and has been quiet for 300 ms
        // since; a recording that stays silent is given up after 4 s.
        std::vector<int16_t> got = soundserver::ListenUntilQuiet(r, mark, kRate, sourceLength).got;
        if (fresh)
            soundserver::StopRecorder(r);
        // CUSDLL_TEST_KEEP_RECORDINGS=DIR keeps each recording for a look.
        static int kept = 0;
        if (const char *keep = getenv("CUSDLL_TEST_KEEP_RECORDINGS"))
            soundmatch::WriteWav(std::string(keep) + "/" + std::to_string(++kept) + ".wav", got, kRate);
        return got;
    }

    // The source heard in full from the user's player and from the host.
    void ExpectHeard(const Heard &c, const std::vector<int16_t> &source, const std::string &file, bool fresh)
    {
        SCOPED_TRACE(std::string(c.what) +
                     (fresh ? ", recorder started just before" : ", recorder running long before"));
        int status = 0;
        std::string err;
        std::vector<int16_t> theirs =
            RecordWhile(soundserver::ReferencePlayer(file), {}, fresh, source.size(), &status, &err);
        soundmatch::Match m = soundmatch::Find(source, theirs);
        printf("  %-40s %s: %s\n", c.what, soundserver::ReferencePlayer(file)[0].c_str(),
               soundmatch::Describe(m, kRate).c_str());
        EXPECT_EQ(status, 0) << err;
        EXPECT_TRUE(soundmatch::Complete(m)) << "the user's player: " << soundmatch::Describe(m, kRate);

        std::vector<std::string> argv = {HostTool()};
        for (const std::string &a : c.command)
            argv.push_back(a == "{file}" ? file : a);
        std::vector<int16_t> ours = RecordWhile(argv, {"CUSDLL_AUDIO=alsa"}, fresh, source.size(), &status, &err);
        m = soundmatch::Find(source, ours);
        printf("  %-40s cusdll-host: %s\n", c.what, soundmatch::Describe(m, kRate).c_str());
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(err.find("no sound"), std::string::npos) << err;
        EXPECT_TRUE(soundmatch::Complete(m)) << "cusdll-host: " << soundmatch::Describe(m, kRate) << "\n" << err;
    }

    void ExpectHeard(const Heard &c, bool fresh)
    {
        std::string file = SweepFile(c.ms);
        ExpectHeard(c, soundmatch::Sweep(kRate, c.ms), file, fresh);
    }
};

Recorder *SoundHeard::longRecorder = nullptr;

} // namespace

// Every prompt path at one length, the recorder started just before each.
TEST_F(SoundHeard, EveryPromptPath)
{
    const Heard cases[] = {
        {"sound player", {"prompt", "{file}"}, 300},
        {"single wave-out", {"prompt", "--direct", "{file}"}, 300},
        {"single wave-out, waveMode 3 gain",
         {"prompt", "--direct", "--wave-mode", "3", "--gain", "65535", "{file}"},
         300},
        {"paired wave-out (waveMode 4)", {"prompt", "--wave-mode", "4", "--volume", "0xFFFFFFFF", "{file}"}, 300},
        {"paired wave-out, volume floor (waveMode 6)",
         {"prompt", "--wave-mode", "6", "--volume", "0xFFFFFFFF", "{file}"},
         300},
        {"second channel, single wave-out", {"prompt", "--second", "{file}"}, 300},
        {"second channel, paired", {"prompt", "--second", "--wave-mode", "4", "--volume", "0xFFFFFFFF", "{file}"}, 300},
        {"second channel, sound player", {"prompt", "--second", "--direct", "{file}"}, 300},
        {"sound player, 50 ms", {"prompt", "{file}"}, 50},
        {"single wave-out, 50 ms", {"prompt", "--direct", "{file}"}, 50},
    };
    for (const Heard &c : cases)
        ExpectHeard(c, true);
}

// Every length on the sound player, and the long one on a wave-out device.
TEST_F(SoundHeard, EveryLength)
{
    const Heard cases[] = {
        {"sound player, 0.6 s", {"prompt", "{file}"}, 600},
        {"sound player, 5 s", {"prompt", "{file}"}, 5000},
    };
    for (const Heard &c : cases)
        ExpectHeard(c, true);
}

// ---- When the voice ends ----------------------------------------------------
//
// The head unit brings the radio back at the voice end: it must come after
// the last sample was heard at the sink's monitor, and no later than the
// user's player is done with the same file on the same server (aplay ends
// when its drain returns, the server's own word that the sound has played)
// with 100 ms to spare.  A voice end that waits for the give-up past the
// sound's length is late by seconds.  scripts/alsa-pulse-tests.sh --desktop
// runs these against the server as a desktop runs it (PulseAudio's default
// null sink, 44.1 kHz stereo, mixing ahead and rewinding; PipeWire at 48 kHz
// with a stereo sink).

namespace {

struct Played {
    int status = 0;
    std::string err, out;
    double exited = 0;     // the program ended
    double lastHeard = -1; // the read that brought its last audible sample returned
    std::vector<int16_t> got;
};

// Runs argv with a recorder started just before it and keeps what the
// monitor had of it (see RecordWhile for when the recording is complete).
Played PlayRecorded(const std::vector<std::string> &argv, const std::vector<std::string> &env, size_t sourceLength)
{
    Played p;
    Recorder r;
    std::string why;
    if (!soundserver::StartRecorder(&r, kRate, &why)) {
        ADD_FAILURE() << why;
        return p;
    }
    size_t mark = soundserver::RecordedCount(&r);
    p.status = soundserver::Run(argv, env, 30, &p.err, &p.out);
    p.exited = soundserver::Now();
    soundserver::HeardSound heard = soundserver::ListenUntilQuiet(&r, mark, kRate, sourceLength);
    p.got = heard.got;
    p.lastHeard = heard.lastHeard;
    soundserver::StopRecorder(&r);
    return p;
}

} // namespace

TEST_F(SoundHeard, VoiceEndBesideAplay)
{
    std::vector<std::string> route; // nothing more: the server the script started
    const Heard cases[] = {
        {"sound player, 1 s", {"prompt", "--json", "{file}"}, 1000},
        {"single wave-out, 1 s", {"prompt", "--json", "--direct", "{file}"}, 1000},
        {"paired wave-out, 1 s", {"prompt", "--json", "--wave-mode", "4", "--volume", "0xFFFFFFFF", "{file}"}, 1000},
        {"second channel, 1 s", {"prompt", "--json", "--second", "--pre-announce", "{file}"}, 1000},
        {"speech, WAV job, 1 s", {"speak", "--json", "--wav", "{file}"}, 1000},
        {"sound player, 50 ms", {"prompt", "--json", "{file}"}, 50},
        {"single wave-out, 3 s", {"prompt", "--json", "--direct", "{file}"}, 3000},
    };
    for (const Heard &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = SweepFile(c.ms);
        std::vector<int16_t> source = soundmatch::Sweep(kRate, c.ms);
        Played theirs = PlayRecorded(soundserver::ReferencePlayer(file), route, source.size());
        std::vector<std::string> argv = {HostTool()};
        for (const std::string &a : c.command)
            argv.push_back(a == "{file}" ? file : a);
        std::vector<std::string> env = route;
        env.push_back("CUSDLL_AUDIO=alsa");
        Played ours = PlayRecorded(argv, env, source.size());
        double endAt = soundserver::VoiceEndAt(ours.out);
        ASSERT_EQ(theirs.status, 0) << theirs.err;
        ASSERT_EQ(ours.status, 0) << ours.err;
        ASSERT_GE(theirs.lastHeard, 0) << "aplay's sound was not heard";
        ASSERT_GE(ours.lastHeard, 0) << "the prompt was not heard\n" << ours.err;
        ASSERT_GE(endAt, 0) << "no voice end in\n" << ours.out;
        // Heard at all (whether whole is the SoundHeard cases' matter: a
        // sink at another rate resamples, which no recording survives
        // sample for sample).
        soundmatch::Match mine = soundmatch::Find(source, ours.got), aplays = soundmatch::Find(source, theirs.got);
        EXPECT_TRUE(mine.found) << soundmatch::Describe(mine, kRate) << "\n" << ours.err;
        double aplayMs = (theirs.exited - theirs.lastHeard) * 1000, endMs = (endAt - ours.lastHeard) * 1000;
        printf(
            "  %-28s after the last sample heard: voice end %+7.1f ms, aplay done %+7.1f ms (heard: %s; aplay's: %s)\n",
            c.what, endMs, aplayMs, soundmatch::Describe(mine, kRate).c_str(),
            soundmatch::Describe(aplays, kRate).c_str());
        // The monitor hands what the sink mixed over in blocks of the
        // recorder's latency (20 ms): a sample is heard up to that much
        // before the read that brought it returned.
        EXPECT_GE(endMs, -25.0) << "the voice ended before its last sample was heard";
        EXPECT_LE(endMs, aplayMs + 100) << "the voice ended later than aplay's drain + 100 ms";
    }
}

// With a recorder that has run since long before: the server is settled.
TEST_F(SoundHeard, RecorderRunningLongBefore)
{
    const Heard cases[] = {
        {"sound player, 50 ms", {"prompt", "{file}"}, 50},
        {"sound player, 0.6 s", {"prompt", "{file}"}, 600},
        {"paired wave-out, 300 ms", {"prompt", "--wave-mode", "4", "--volume", "0xFFFFFFFF", "{file}"}, 300},
        {"speech, WAV job, 300 ms", {"speak", "--wav", "{file}"}, 300},
    };
    for (const Heard &c : cases)
        ExpectHeard(c, false);
}

// Every speech job kind and texts spoken by the host's engines.
TEST_F(SoundHeard, EverySpeechJobKind)
{
    ExpectHeard({"speech, WAV job, 0.6 s", {"speak", "--wav", "{file}"}, 600}, true);
    ExpectHeard({"speech, WAV job, 50 ms", {"speak", "--wav", "{file}"}, 50}, true);

    // A segment of the voice pack: its samples are the source.
    std::string vpkPath = std::string(CUSDLL_SOURCE_DIR) + "/data/speech/VOICEWAVE.VPK";
    std::vector<int16_t> pack;
    {
        std::vector<uint8_t> bytes = ReadFile(vpkPath);
        ASSERT_GE(bytes.size(), 44u + 12480u);
        for (size_t i = 44; i + 1 < 44 + 12480; i += 2)
            pack.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8)));
    }
    std::string segment = TempDir() + "/segment.wav";
    ASSERT_TRUE(soundmatch::WriteWav(segment, pack, kRate));
    ExpectHeard({"speech, voice-pack job", {"speak", "--vpk", "44:12480"}, 0}, pack, segment, true);

    // A list (a file then a segment) and a text spoken by the host's engine:
    // the source is what the module plays, taken from its capture output.
    std::string list = SweepFile(300);
    const Heard captured[] = {
        {"speech, list job", {"speak", "--list", "--wav", list, "--vpk", "0:12480"}, 0},
        {"speech, text (TTS)", {"say", "Turn left."}, 0},
        // The head unit's language: espeak-ng behind the same binding.
        {"speech, Mandarin text (TTS)", {"say", "前方三百米右转"}, 0},
        {"speech, Cantonese text (TTS)", {"say", "--voice", "yue", "前面三百米右轉"}, 0},
        {"speech, German text (TTS)", {"say", "--voice", "de", "In dreihundert Metern links abbiegen"}, 0},
    };
    int n = 0;
    for (const Heard &c : captured) {
        std::string out = TempDir() + "/capture-" + std::to_string(++n);
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        std::vector<std::string> argv = {CUSDLL_HOST_TOOL};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        std::string err;
        ASSERT_EQ(soundserver::Run(argv, {"CUSDLL_AUDIO=capture:" + out}, 30, &err), 0) << err;
        std::string file;
        DIR *d = opendir(out.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
                file = out + "/" + name;
        }
        closedir(d);
        ASSERT_FALSE(file.empty()) << c.what << ": nothing captured";
        std::vector<int16_t> source;
        unsigned rate = 0;
        ASSERT_TRUE(soundmatch::ReadWav(file, &source, &rate));
        ASSERT_EQ(rate, kRate);
        ExpectHeard(c, source, file, true);
    }
}

// The sink as a user's PulseAudio has it: the daemon's only sink, one that
// rewinds, with a recorder started half a second before each sound (50 ms
// latency), as a user checking the sound would start parec, and our sound
// the first the daemon plays.  A rewind rewrites what the sink had mixed
// ahead after the monitor delivered it, so the recording of any player may
// lose the head of a new stream, by an amount that depends on the sink's
// state and not on the player (up to a quarter second, seen from aplay as
// much as from us).  So every audible sample from 0.3 s into the source on
// must be there, for both: aplay's recording of the same file shows that
// the bound is the sink's, not one that lets a fault through.  A
// stream given up for want of progress is silent; one dropped at its end
// before the server played what it held is cut.  The script starts that
// daemon (CUSDLL_TEST_REWINDING_SERVER; PulseAudio only: the other cases
// use a sink that does not rewind, where neither fault shows).
namespace {

// Source samples before which the recording lost something: the index
// after the last audible sample not held (the source's length if none is
// held, 0 if all are).
long HeadLost(const std::vector<int16_t> &source, const std::vector<bool> &held)
{
    long head = 0;
    bool any = false;
    for (size_t i = 0; i < source.size(); ++i) {
        any = any || held[i];
        if (std::abs(source[i]) > soundmatch::kNoiseFloor && !held[i])
            head = static_cast<long>(i) + 1;
    }
    return any ? head : static_cast<long>(source.size());
}

} // namespace

TEST_F(SoundHeard, OnARewindingSink)
{
    const char *server = getenv("CUSDLL_TEST_REWINDING_SERVER");
    if (server == nullptr || server[0] == '\0')
        GTEST_SKIP() << "no rewinding sink (scripts/alsa-pulse-tests.sh --server pulseaudio starts one)";
    // The recorder and pactl find the daemon as the players do.
    bool had = getenv("PULSE_SERVER") != nullptr;
    std::string before = had ? getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", server, 1);
    struct Restore {
        std::string value;
        bool had;
        ~Restore() { had ? setenv("PULSE_SERVER", value.c_str(), 1) : unsetenv("PULSE_SERVER"); }
    } restore{before, had};
    std::string route = std::string("PULSE_SERVER=") + server;
    const long maxHead = kRate * 3 / 10;
    const Heard cases[] = {
        {"sound player", {"prompt", "{file}"}, 600},
        {"speech, WAV job", {"speak", "--wav", "{file}"}, 600},
    };
    for (const Heard &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = SweepFile(c.ms);
        std::vector<int16_t> source = soundmatch::Sweep(kRate, c.ms);
        struct Player {
            const char *name;
            std::vector<std::string> argv, env;
        } players[] = {{"cusdll-host", {HostTool()}, {route, "CUSDLL_AUDIO=alsa"}},
                       {"aplay", soundserver::ReferencePlayer(file), {route}}};
        for (const std::string &a : c.command)
            players[0].argv.push_back(a == "{file}" ? file : a);
        for (const Player &p : players) {
            int status = 0;
            std::string err;
            std::vector<int16_t> got =
                RecordWhile(p.argv, p.env, true, source.size(), &status, &err, "null.monitor", 50, 500);
            std::vector<bool> held;
            soundmatch::Match m = soundmatch::Find(source, got, &held);
            long head = HeadLost(source, held);
            printf("  %-40s %s: %s, whole from %.3f s on\n", c.what, p.name, soundmatch::Describe(m, kRate).c_str(),
                   static_cast<double>(head) / kRate);
            EXPECT_EQ(status, 0) << p.name << ": " << err;
            EXPECT_EQ(err.find("no sound"), std::string::npos) << p.name << ": " << err;
            EXPECT_LE(head, maxHead) << p.name << ": the sound is heard whole only from "
                                     << static_cast<double>(head) / kRate << " s into the source on, "
                                     << soundmatch::Describe(m, kRate) << "\n"
                                     << err;
        }
    }
}

// ---- A server that stops and goes on, or is killed and starts again -------
//
// The server the script started is stopped (SIGSTOP; CUSDLL_TEST_SERVER_PID)
// for 1 s while a prompt comes every 300 ms, each cutting the last, and for
// 6 s under a long wave-out stream, as a speech job is; and it is killed
// (SIGKILL) and started again by the script (CUSDLL_TEST_SERVER_RESTART;
// on PipeWire with WirePlumber and pipewire-pulse) 2 s later, under each.
// Every entry returns within 300 ms; an output that fell back to null goes
// back to the device once the server is back, and the monitor holds the
// voice again: the last prompt, which comes after the server came back, in
// full, and the stream's last 3 s, which come a few seconds after it did.
// A head unit following the voice lease sees it stall within its lease
// (four renewals, 1 s) of the server stopping or dying, also while the
// output still waits on a stopped server (quietly: no fall-back for a 2 s
// stop), and resume once the voice is back.  For the 1 s stop under prompts
// the lease and the stop are as long, so a stall may or may not be seen.

namespace {

std::vector<uint8_t> Bytes(const std::vector<int16_t> &samples)
{
    std::vector<uint8_t> out(samples.size() * 2);
    memcpy(out.data(), samples.data(), out.size());
    return out;
}

// Starts the killed server again as the script started it; its new PID,
// or -1 (with why).
pid_t RestartServer(std::string *why)
{
    const char *command = getenv("CUSDLL_TEST_SERVER_RESTART");
    if (command == nullptr || command[0] == '\0') {
        *why = "CUSDLL_TEST_SERVER_RESTART is not set";
        return -1;
    }
    std::string out;
    if (soundserver::Run({"sh", "-c", command}, {}, 20, why, &out) != 0)
        return -1;
    pid_t pid = static_cast<pid_t>(atoi(out.c_str()));
    if (pid <= 0)
        *why = "no PID from the restart: " + out;
    return pid > 0 ? pid : -1;
}

} // namespace

TEST(ServerHiccup, VoiceComesBackAfterTheServerStops)
{
    const char *pidText = getenv("CUSDLL_TEST_SERVER_PID");
    if (soundserver::Server() == nullptr || pidText == nullptr)
        GTEST_SKIP() << "no sound server to stop (scripts/alsa-pulse-tests.sh starts one)";
    pid_t server = static_cast<pid_t>(atoi(pidText));
    struct Case {
        const char *what;
        bool killed; // else stopped
        double downSeconds;
        unsigned streamSeconds;            // 0: prompts
        enum { kMayStall, kStalls } stall; // the head unit sees the lease lapse and come back
        bool fallsBack;                    // a stream's output goes on without sound meanwhile
    } cases[] = {
        {"prompts every 300 ms, server stopped 1 s", false, 1.0, 0, Case::kMayStall, false},
        {"a 6 s wave-out stream, server stopped 2 s, quietly", false, 2.0, 6, Case::kStalls, false},
        {"a 12 s wave-out stream, server stopped 6 s", false, 6.0, 12, Case::kStalls, true},
        {"prompts every 300 ms, server killed, started again 2 s later", true, 2.0, 0, Case::kStalls, false},
        {"a 12 s wave-out stream, server killed, started again 2 s later", true, 2.0, 12, Case::kStalls, true}};
    const double kLeaseSeconds = 1.0, kMargin = 0.3;
    Recorder rec;
    std::string why;
    ASSERT_TRUE(soundserver::StartRecorder(&rec, kRate, &why)) << why;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool stream = c.streamSeconds > 0;
        PlAudioTestReset("alsa");
        size_t mark = soundserver::RecordedCount(&rec);
        double slowest = 0;
        auto timed = [&](const char *what, auto call) {
            double at = MonoSeconds();
            call();
            double took = MonoSeconds() - at;
            EXPECT_LT(took, 0.3) << what;
            slowest = std::max(slowest, took);
        };
        double downAt = 0, backAt = 0, recoveredAt = 0;
        auto takeDown = [&] {
            downAt = MonoSeconds();
            return kill(server, c.killed ? SIGKILL : SIGSTOP) == 0;
        };
        // The server back, and for a killed one a new recorder on it (the
        // old one went with the server).
        auto bringBack = [&] {
            if (!c.killed) {
                kill(server, SIGCONT);
                backAt = MonoSeconds();
                return true;
            }
            server = RestartServer(&why);
            backAt = MonoSeconds();
            soundserver::StopRecorder(&rec);
            pthread_mutex_destroy(&rec.mu);
            mark = 0;
            return server > 0 && soundserver::StartRecorder(&rec, kRate, &why);
        };
        windowtest::PrivateWindowDir windowDir;
        cusdll_receiver *hu = cusdll_receiver_open("HiccupHU", "");
        ASSERT_NE(hu, nullptr);
        ASSERT_GT(cusdll_receiver_watch_senders(hu, 0), 0);
        HWND window = FindWindowW(u"HiccupHU", nullptr);
        ASSERT_NE(window, nullptr);
        PostMessageW(window, 0x401, 1, 0);
        VoiceLeaseOpen(window);
        // What the head unit sees, when: stalls (when the lease ran out) and
        // resumes (when the renewal came).
        std::vector<std::pair<uint32_t, double>> seen;
        auto look = [&] {
            cusdll_event ev;
            while (cusdll_receiver_next(hu, &ev, 0) == 1) {
                const cusdll_peer_stall &st = ev.peer_stall;
                if (ev.kind == CUSDLL_EVENT_PEER_STALLED)
                    seen.emplace_back(ev.kind, (st.renewed_ms + st.lease_ms) / 1000.0);
                if (ev.kind == CUSDLL_EVENT_PEER_RESUMED)
                    seen.emplace_back(ev.kind, st.resumed_ms / 1000.0);
            }
            if (recoveredAt == 0 && backAt > 0 && PlAudioRecoveries() > 0)
                recoveredAt = MonoSeconds();
        };
        // Sleeps ms, taking the head unit's events as they come, as a head
        // unit that waits on its receiver does.
        auto pause = [&](int ms) {
            double until = MonoSeconds() + ms / 1000.0;
            for (double now = MonoSeconds(); now < until; now = MonoSeconds()) {
                pollfd p = {cusdll_receiver_wait_fd(hu), POLLIN, 0};
                poll(&p, 1, static_cast<int>((until - now) * 1000) + 1);
                look();
            }
        };
        std::vector<int16_t> mustHear; // played after the server came back
        if (!stream) {
            std::vector<uint8_t> image = WavImage(Format(kRate, 1, 16), Tone(kRate, 1.0));
            mustHear = soundmatch::Sweep(kRate, 1000);
            std::vector<uint8_t> last = WavImage(Format(kRate, 1, 16), Bytes(mustHear));
            double t0 = MonoSeconds();
            for (int i = 0; i < 12; ++i) {
                double now = MonoSeconds() - t0;
                if (downAt == 0 && now >= 0.5) {
                    ASSERT_TRUE(takeDown());
                }
                if (downAt > 0 && backAt == 0 && now >= 0.5 + c.downSeconds) {
                    ASSERT_TRUE(bringBack()) << why;
                }
                const std::vector<uint8_t> &sound = i == 11 ? last : image;
                timed("PlaySound",
                      [&] { PlaySoundW(reinterpret_cast<LPCWSTR>(sound.data()), nullptr, SND_MEMORY | SND_ASYNC); });
                for (int j = 0; j < 6; ++j, look())
                    pause(50);
            }
            while (PlSoundIsPlaying()) {
                pause(10);
                look();
            }
            look();
            timed("PlaySound stopping", [&] { PlaySoundW(nullptr, nullptr, 0); });
        } else {
            const unsigned kBuffers = 24;
            std::vector<int16_t> sweep = soundmatch::Sweep(kRate, c.streamSeconds * 1000);
            mustHear.assign(sweep.end() - 3 * kRate, sweep.end());
            std::vector<uint8_t> sound = Bytes(sweep);
            size_t each = sound.size() / kBuffers;
            WAVEFORMATEX fmt = Format(kRate, 1, 16);
            HWAVEOUT dev = nullptr;
            ASSERT_EQ(waveOutOpen(&dev, 0, &fmt, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
            std::vector<WAVEHDR> h(kBuffers);
            auto write = [&](unsigned i) {
                h[i] = WAVEHDR{};
                h[i].lpData = reinterpret_cast<LPSTR>(sound.data() + i * each);
                h[i].dwBufferLength = static_cast<DWORD>(each);
                waveOutPrepareHeader(dev, &h[i], sizeof h[i]);
                timed("waveOutWrite", [&] { EXPECT_EQ(waveOutWrite(dev, &h[i], sizeof h[i]), MMSYSERR_NOERROR); });
            };
            for (unsigned i = 0; i < kBuffers / 2; ++i)
                write(i);
            for (int i = 0; i < 10; ++i, look())
                pause(100);
            ASSERT_TRUE(takeDown());
            for (unsigned i = kBuffers / 2; i < kBuffers; ++i)
                write(i);
            for (int i = 0; i < c.downSeconds * 10; ++i, look()) {
                MMTIME t{};
                t.wType = TIME_BYTES;
                timed("waveOutGetPosition", [&] { waveOutGetPosition(dev, &t, sizeof t); });
                pause(100);
            }
            ASSERT_TRUE(bringBack()) << why;
            double deadline = backAt + 15;
            while (!(__atomic_load_n(&h[kBuffers - 1].dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE) &&
                   MonoSeconds() < deadline) {
                pause(10);
                look();
            }
            look();
            EXPECT_TRUE(h[kBuffers - 1].dwFlags & WHDR_DONE) << "the stream never ended";
            for (WAVEHDR &x : h)
                waveOutUnprepareHeader(dev, &x, sizeof x);
            timed("waveOutClose", [&] { EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR); });
        }
        VoiceLeaseClose();
        cusdll_receiver_close(hu);
        // One stall, within the lease of the server's stop (nothing played
        // renews it), and the resume once the voice is back.
        if (c.stall == Case::kStalls) {
            EXPECT_EQ(seen.size(), 2u) << "stalls and resumes seen";
        }
        if (seen.size() == 2) {
            EXPECT_EQ(seen[0].first, static_cast<uint32_t>(CUSDLL_EVENT_PEER_STALLED));
            EXPECT_GT(seen[0].second, downAt) << "the stall came once nothing played";
            EXPECT_LT(seen[0].second, downAt + kLeaseSeconds + kMargin) << "the stall came later than the lease";
            EXPECT_EQ(seen[1].first, static_cast<uint32_t>(CUSDLL_EVENT_PEER_RESUMED));
            EXPECT_GT(seen[1].second, backAt) << "resumed only once the server was back";
            // An output on null comes back to its device mid-stream; a
            // prompt that found no server had no output to come back.
            if (c.fallsBack) {
                EXPECT_GT(recoveredAt, 0) << "no recovery counted";
                EXPECT_GE(seen[1].second + 0.1, recoveredAt) << "resumed only with the voice back";
            }
            printf("head unit: stalled %.2f s after the server stopped, resumed %.2f s after it came back\n",
                   seen[0].second - downAt, seen[1].second - backAt);
        } else {
            EXPECT_EQ(seen.size(), 0u) << "a stall without its resume, or more than one";
        }
        kill(server, SIGCONT);
        // The server plays what it was given to the end.
        usleep(1500000);
        soundmatch::Match m = soundmatch::Find(mustHear, soundserver::Recorded(&rec, mark));
        printf("%s: slowest entry %.3f s, %u fall-backs, %u recoveries; after the server came back: %s\n", c.what,
               slowest, PlAudioFallbacks(), PlAudioRecoveries(), soundmatch::Describe(m, kRate).c_str());
        EXPECT_TRUE(soundmatch::Complete(m)) << "the voice did not come back: " << soundmatch::Describe(m, kRate);
        if (c.fallsBack) {
            // The stream stayed on one output: it fell back while the
            // server played nothing, and came back.
            EXPECT_GE(PlAudioFallbacks(), 1u);
            EXPECT_GE(PlAudioRecoveries(), 1u);
        } else if (stream) {
            EXPECT_EQ(PlAudioFallbacks(), 0u) << "a quiet stop is no failure";
        }
    }
    soundserver::StopRecorder(&rec);
    PlAudioTestReset(nullptr);
}
