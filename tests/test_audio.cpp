// Wave-out devices and the system sound player on the capture and null
// outputs, timed on the virtual clock.
#include <algorithm>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/audio/pl_audio_internal.h"
#include "support/audio_fixture.h"

using namespace audiotest;

namespace {

const WAVEFORMATEX kMono16k = Format(16000, 1, 16); // 32 bytes per millisecond

WAVEHDR Header(std::vector<uint8_t> &bytes)
{
    WAVEHDR h{};
    h.lpData = reinterpret_cast<LPSTR>(bytes.data());
    h.dwBufferLength = static_cast<DWORD>(bytes.size());
    return h;
}

DWORD Flags(const WAVEHDR &h) { return __atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE); }

} // namespace

// Two buffers back to back play as one stream: DONE for each when its
// playing time has passed, OPEN and CLOSE around them, and a capture file
// holding exactly the bytes played.
TEST_F(AudioTest, WaveOutPlaysBuffersInTimeAndCapturesThem)
{
    std::vector<uint8_t> a = Ramp16(1600), b = Ramp16(3200, 5000); // 100 ms, 200 ms
    WAVEHDR ha = Header(a), hb = Header(b);
    HWAVEOUT dev = nullptr;
    uint64_t t0 = PlNowMs();
    ASSERT_EQ(waveOutOpen(&dev, WAVE_MAPPER, &kMono16k, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    EXPECT_STREQ(PlAudioBackendName(dev), "capture");
    MSG m = NextMessage();
    EXPECT_EQ(m.message, MM_WOM_OPEN);
    EXPECT_EQ(m.wParam, reinterpret_cast<WPARAM>(dev));

    ASSERT_EQ(waveOutPrepareHeader(dev, &ha, sizeof ha), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPrepareHeader(dev, &hb, sizeof hb), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(dev, &ha, sizeof ha), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(dev, &hb, sizeof hb), MMSYSERR_NOERROR);
    EXPECT_EQ(PlNowMs(), t0) << "waveOutWrite must not wait for the sound";
    EXPECT_TRUE(Flags(ha) & WHDR_INQUEUE);

    m = NextMessage();
    EXPECT_EQ(m.message, MM_WOM_DONE);
    EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&ha));
    EXPECT_EQ(m.time - t0, 100u);
    m = NextMessage();
    EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&hb));
    EXPECT_EQ(m.time - t0, 300u);
    EXPECT_EQ(Flags(hb) & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED), WHDR_DONE | WHDR_PREPARED);

    // After the device has gone idle, a new buffer starts a new stream now.
    Sleep(50);
    uint64_t t1 = PlNowMs();
    ASSERT_EQ(waveOutWrite(dev, &ha, sizeof ha), MMSYSERR_NOERROR);
    m = NextMessage();
    EXPECT_EQ(m.time - t1, 100u);

    EXPECT_EQ(waveOutUnprepareHeader(dev, &ha, sizeof ha), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutUnprepareHeader(dev, &hb, sizeof hb), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
    m = NextMessage();
    EXPECT_EQ(m.message, MM_WOM_CLOSE);

    Capture c = ReadCapture(File(1, "waveout"));
    ASSERT_TRUE(c.present);
    EXPECT_TRUE(c.canonical);
    EXPECT_EQ(c.channels, 1);
    EXPECT_EQ(c.rate, 16000u);
    EXPECT_EQ(c.bytesPerSec, 32000u);
    EXPECT_EQ(c.blockAlign, 2);
    EXPECT_EQ(c.bits, 16);
    std::vector<uint8_t> expect = a;
    expect.insert(expect.end(), b.begin(), b.end());
    expect.insert(expect.end(), a.begin(), a.end());
    EXPECT_TRUE(c.data == expect) << "captured " << c.data.size() << " bytes, expected " << expect.size();
}

// A reset stops at once: every queued buffer comes back, in order, and the
// file holds what had played by then, complete before the device closes.
TEST_F(AudioTest, ResetReturnsEveryBufferAndCutsTheCapture)
{
    std::vector<uint8_t> d[3] = {Ramp16(16000), Ramp16(16000, 100), Ramp16(16000, 200)}; // 1 s each
    WAVEHDR h[3] = {Header(d[0]), Header(d[1]), Header(d[2])};
    HWAVEOUT dev = nullptr;
    ASSERT_EQ(waveOutOpen(&dev, 0, &kMono16k, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    EXPECT_EQ(NextMessage().message, MM_WOM_OPEN);
    for (WAVEHDR &x : h) {
        ASSERT_EQ(waveOutPrepareHeader(dev, &x, sizeof x), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(dev, &x, sizeof x), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(waveOutUnprepareHeader(dev, &h[0], sizeof h[0]), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(dev), WAVERR_STILLPLAYING);
    Sleep(1500);
    uint64_t t = PlNowMs();
    ASSERT_EQ(waveOutReset(dev), MMSYSERR_NOERROR);
    EXPECT_EQ(PlNowMs(), t) << "a reset must not wait for the sound";
    for (WAVEHDR &x : h)
        EXPECT_EQ(Flags(x) & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    for (WAVEHDR &x : h) {
        MSG m = NextMessage();
        EXPECT_EQ(m.message, MM_WOM_DONE);
        EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&x));
    }
    Capture c = ReadCapture(File(1, "waveout"));
    EXPECT_TRUE(c.canonical);
    ASSERT_EQ(c.data.size(), 48000u) << "1.5 s had played";
    EXPECT_TRUE(std::equal(d[0].begin(), d[0].end(), c.data.begin()));
    EXPECT_TRUE(std::equal(d[1].begin(), d[1].begin() + 16000, c.data.begin() + 32000));

    // The device stays usable and the file goes on from the cut.
    ASSERT_EQ(waveOutWrite(dev, &h[2], sizeof h[2]), MMSYSERR_NOERROR);
    EXPECT_EQ(NextMessage().lParam, reinterpret_cast<LPARAM>(&h[2]));
    for (WAVEHDR &x : h)
        EXPECT_EQ(waveOutUnprepareHeader(dev, &x, sizeof x), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
    c = ReadCapture(File(1, "waveout"));
    EXPECT_TRUE(c.canonical);
    EXPECT_EQ(c.data.size(), 48000u + 32000u);
}

// The device volume and the software system volume scale what is played;
// a mono output takes the low word.
TEST_F(AudioTest, VolumeScalesTheCapturedSamples)
{
    struct Case {
        uint16_t channels, bits;
        DWORD device, system;
        int in[2];
        int out[2];
    } cases[] = {
        {2, 16, 0xFFFFFFFFu, 0xFFFFFFFFu, {16000, -16000}, {16000, -16000}},
        // Thirds of full scale land exactly on a sample value, so a divisor
        // of 65536 shows (9999, -19999); the low word is the left channel.
        {2, 16, 0xAAAA5555u, 0xFFFFFFFFu, {30000, -30000}, {10000, -20000}},
        {2, 16, 0x00000000u, 0xFFFFFFFFu, {32767, -32768}, {0, 0}},
        {2, 16, 0xFFFF8000u, 0x8000FFFFu, {16000, 16000}, {8000, 8000}},
        {1, 16, 0x0000FFFFu, 0xFFFFFFFFu, {-20000, 0}, {-20000, 0}},
        {1, 16, 0xFFFF8000u, 0x00008000u, {16000, 0}, {4000, 0}},
        // 126 * 0xAAAA / 65535 is exactly 84, where 65536 would give 83.
        {1, 8, 0x0000AAAAu, 0xFFFFFFFFu, {254, 0}, {212, 0}},
        {1, 8, 0x0000AAAAu, 0xFFFFFFFFu, {2, 0}, {44, 0}},
    };
    unsigned n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n);
        WAVEFORMATEX f = Format(8000, k.channels, k.bits);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 80; ++i)
            for (unsigned ch = 0; ch < k.channels; ++ch) {
                if (k.bits == 8) {
                    bytes.push_back(static_cast<uint8_t>(k.in[ch]));
                } else {
                    int16_t s = static_cast<int16_t>(k.in[ch]);
                    bytes.push_back(static_cast<uint8_t>(s));
                    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
                }
            }
        WAVEHDR h = Header(bytes);
        ASSERT_EQ(waveOutSetVolume(nullptr, k.system), MMSYSERR_NOERROR);
        DWORD got = 0;
        EXPECT_EQ(waveOutGetVolume(nullptr, &got), MMSYSERR_NOERROR);
        EXPECT_EQ(got, k.system);
        HWAVEOUT dev = nullptr;
        ASSERT_EQ(waveOutOpen(&dev, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutSetVolume(dev, k.device), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutGetVolume(dev, &got), MMSYSERR_NOERROR);
        EXPECT_EQ(got, k.device);
        waveOutPrepareHeader(dev, &h, sizeof h);
        waveOutWrite(dev, &h, sizeof h);
        while (!(Flags(h) & WHDR_DONE))
            Sleep(5);
        waveOutUnprepareHeader(dev, &h, sizeof h);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        Capture c = ReadCapture(File(++n, "waveout"));
        ASSERT_EQ(c.data.size(), bytes.size());
        for (unsigned ch = 0; ch < k.channels; ++ch) {
            int v = k.bits == 8 ? c.data[ch]
                                : static_cast<int16_t>(static_cast<uint16_t>(c.data[2 * ch] | c.data[2 * ch + 1] << 8));
            EXPECT_EQ(v, k.out[ch]) << "channel " << ch;
        }
    }
}

// The system sound player: an in-memory image returns at once and a new
// sound cuts the previous one; a file plays through (in blocks, past other
// chunks) and the call returns when it has played.  Numbering follows the
// order outputs open, wave-out devices and sounds alike.
TEST_F(AudioTest, SoundPlayerReplacesAsyncSoundsAndWaitsForFiles)
{
    HWAVEOUT dev = nullptr;
    ASSERT_EQ(waveOutOpen(&dev, 0, &kMono16k, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

    std::vector<uint8_t> first = Ramp16(16000), second = Ramp16(3200, 7);
    std::vector<uint8_t> imgA = WavImage(kMono16k, first), imgB = WavImage(kMono16k, second, 13);
    uint64_t t0 = PlNowMs();
    ASSERT_TRUE(PlaySoundW(reinterpret_cast<LPCWSTR>(imgA.data()), nullptr, SND_MEMORY | SND_ASYNC));
    EXPECT_EQ(PlNowMs(), t0);
    Sleep(300);
    ASSERT_TRUE(PlaySoundW(reinterpret_cast<LPCWSTR>(imgB.data()), nullptr, SND_MEMORY | SND_ASYNC));
    Capture a = ReadCapture(File(2, "sound"));
    EXPECT_TRUE(a.canonical) << "the cut sound's file is complete";
    EXPECT_TRUE(a.data == std::vector<uint8_t>(first.begin(), first.begin() + 300 * 32));
    Sleep(250);

    // 1.3 s of 44.1 kHz stereo: several blocks of the file.
    WAVEFORMATEX st = Format(44100, 2, 16);
    std::vector<uint8_t> third = Ramp16(44100 * 2 * 13 / 10, -3000);
    std::string path = dir + "/lead-in.wav";
    ASSERT_TRUE(WriteFile(path, WavImage(st, third, 101)));
    std::u16string name = Wide(dir) + u"\\lead-in.wav"; // a backslash is a separator
    uint64_t t1 = PlNowMs();
    ASSERT_TRUE(PlaySoundW(name.c_str(), nullptr, SND_FILENAME | SND_SYNC));
    EXPECT_EQ(PlNowMs() - t1, 1300u);

    Capture b = ReadCapture(File(3, "sound"));
    EXPECT_TRUE(b.canonical);
    EXPECT_TRUE(b.data == second);
    Capture c = ReadCapture(File(4, "sound"));
    EXPECT_TRUE(c.canonical);
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.rate, 44100u);
    EXPECT_TRUE(c.data == third) << c.data.size() << " of " << third.size();
    EXPECT_EQ(PlAudioCaptureCount(), 4u);

    // Unreadable sounds are refused and stop what played.
    std::vector<uint8_t> bad = imgB;
    memcpy(&bad[8], "AVI ", 4);
    EXPECT_FALSE(PlaySoundW(reinterpret_cast<LPCWSTR>(bad.data()), nullptr, SND_MEMORY | SND_ASYNC));
    EXPECT_FALSE(PlaySoundW(u"/nonexistent/x.wav", nullptr, SND_FILENAME));
    EXPECT_TRUE(PlaySoundW(nullptr, nullptr, 0));
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
}

// The null output keeps the pace; the default output falls back to it when
// the ALSA device does not open, and a named ALSA device that does not open
// is an error.
TEST_F(AudioTest, NullOutputKeepsThePace)
{
    setenv("CUSDLL_ALSA_DEVICE", "cusdll_no_such_pcm", 1);
    for (const char *selection : {"null", ""}) {
        SCOPED_TRACE(selection);
        PlAudioTestReset(selection);
        std::vector<uint8_t> d = Ramp16(4000); // 250 ms
        WAVEHDR h = Header(d);
        HWAVEOUT dev = nullptr;
        ASSERT_EQ(waveOutOpen(&dev, 0, &kMono16k, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
        EXPECT_STREQ(PlAudioBackendName(dev), "null");
        EXPECT_EQ(NextMessage().message, MM_WOM_OPEN);
        uint64_t t0 = PlNowMs();
        waveOutPrepareHeader(dev, &h, sizeof h);
        waveOutWrite(dev, &h, sizeof h);
        EXPECT_EQ(NextMessage().time - t0, 250u);
        waveOutUnprepareHeader(dev, &h, sizeof h);
        waveOutClose(dev);
        EXPECT_EQ(NextMessage().message, MM_WOM_CLOSE);
        // The system volume is ours to keep when there is no mixer.
        EXPECT_EQ(waveOutSetVolume(nullptr, 0x12345678u), MMSYSERR_NOERROR);
        DWORD v = 0;
        waveOutGetVolume(nullptr, &v);
        EXPECT_EQ(v, 0x12345678u);
    }
    PlAudioTestReset("alsa");
    HWAVEOUT dev = nullptr;
    EXPECT_EQ(waveOutOpen(&dev, 0, &kMono16k, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    EXPECT_EQ(dev, nullptr);
    unsetenv("CUSDLL_ALSA_DEVICE");
}

// A capture directory that fills up (a file size limit stands in for the
// full disk): mid-stream, after whole steps or in the middle of one, and
// before the header.  The output continues on the null backend, the buffer
// still comes back on time, and every file left has a header that matches
// its bytes; no empty or headerless file is left.
TEST_F(AudioTest, FullCaptureDirectoryLeavesConsistentFiles)
{
    struct Case {
        const char *what;
        rlim_t limit;       // bytes a file may have
        size_t keptSamples; // bytes of sound the file keeps
        bool file;
    } cases[] = {
        {"full after two steps", 44 + 640 * 2, 1280, true},
        {"full inside the third step", 44 + 640 * 2 + 100, 1280, true},
        {"full before the header", 20, 0, false},
    };
    // Writes past the limit fail with EFBIG instead of raising SIGXFSZ.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    unsigned n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> d = Ramp16(3200); // 200 ms
        WAVEHDR h = Header(d);
        rlimit small = saved;
        small.rlim_cur = c.limit;
        setrlimit(RLIMIT_FSIZE, &small);
        HWAVEOUT dev = nullptr;
        MMRESULT opened = waveOutOpen(&dev, 0, &kMono16k, GetCurrentThreadId(), 0, CALLBACK_THREAD);
        ASSERT_EQ(opened, MMSYSERR_NOERROR) << "a capture that cannot make its file plays on without sound";
        n++;
        EXPECT_EQ(NextMessage().message, MM_WOM_OPEN);
        waveOutPrepareHeader(dev, &h, sizeof h);
        uint64_t t0 = PlNowMs();
        waveOutWrite(dev, &h, sizeof h);
        MSG m = NextMessage();
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(m.message, MM_WOM_DONE);
        EXPECT_EQ(m.time - t0, 200u);
        EXPECT_STREQ(PlAudioBackendName(dev), "null");
        waveOutUnprepareHeader(dev, &h, sizeof h);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        EXPECT_EQ(NextMessage().message, MM_WOM_CLOSE);
        Capture cap = ReadCapture(File(n, "waveout"));
        EXPECT_EQ(cap.present, c.file);
        if (c.file) {
            EXPECT_TRUE(cap.canonical);
            EXPECT_TRUE(cap.data == std::vector<uint8_t>(d.begin(), d.begin() + c.keptSamples));
        } else {
            EXPECT_NE(access(File(n, "waveout").c_str(), F_OK), 0) << "no headerless file";
        }
    }
    sigaction(SIGXFSZ, &old, nullptr);
}

// Capture numbering goes on after the highest file already in the
// directory, whatever its kind; other names do not count.
TEST_F(AudioTest, CaptureNumberingContinuesAfterTheFilesThere)
{
    for (const char *name : {"000007-sound.wav", "000003-waveout.wav", "000099-notes.txt", "12-sound.wav"})
        ASSERT_TRUE(WriteFile(dir + "/" + name, {1, 2, 3}));
    PlAudioTestReset(("capture:" + dir).c_str());
    EXPECT_EQ(PlAudioCaptureCount(), 7u);
    HWAVEOUT dev = nullptr;
    ASSERT_EQ(waveOutOpen(&dev, 0, &kMono16k, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
    EXPECT_EQ(PlAudioCaptureCount(), 8u);
    EXPECT_TRUE(ReadCapture(File(8, "waveout")).canonical);
    EXPECT_EQ(ReadFile(File(7, "sound")), (std::vector<uint8_t>{1, 2, 3})) << "not overwritten";
}

// Past 999999 the names still sort in the order the outputs were opened,
// and numbering goes on after the widest of them.
TEST_F(AudioTest, CaptureNamesSortPastAMillion)
{
    ASSERT_TRUE(WriteFile(dir + "/999998-sound.wav", {1}));
    PlAudioTestReset(("capture:" + dir).c_str());
    for (int i = 0; i < 3; ++i) {
        HWAVEOUT dev = nullptr;
        ASSERT_EQ(waveOutOpen(&dev, 0, &kMono16k, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
    }
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"999998-sound.wav", "999999-waveout.wav", "z0001000000-waveout.wav",
                                               "z0001000001-waveout.wav"}));
    EXPECT_TRUE(ReadCapture(dir + "/z0001000001-waveout.wav").canonical);

    PlAudioTestReset(("capture:" + dir).c_str());
    EXPECT_EQ(PlAudioCaptureCount(), 1000001u);
}

// What the device refuses.
TEST_F(AudioTest, InvalidCallsAreRefused)
{
    HWAVEOUT dev = nullptr;
    WAVEFORMATEX f = kMono16k;
    EXPECT_EQ(waveOutOpen(&dev, 1, &f, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutOpen(&dev, 0, &f, 0, 0, CALLBACK_FUNCTION), MMSYSERR_NOTSUPPORTED);
    WAVEFORMATEX bad[4] = {f, f, f, f};
    bad[0].wFormatTag = 3;
    bad[1].wBitsPerSample = 24;
    bad[2].nBlockAlign = 4;
    bad[3].nChannels = 0;
    for (const WAVEFORMATEX &b : bad)
        EXPECT_EQ(waveOutOpen(&dev, 0, &b, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(PlAudioCaptureCount(), 0u) << "refused opens make no file";

    ASSERT_EQ(waveOutOpen(&dev, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    std::vector<uint8_t> d(64);
    WAVEHDR h = Header(d);
    EXPECT_EQ(waveOutWrite(dev, &h, sizeof h), WAVERR_UNPREPARED);
    EXPECT_EQ(waveOutPrepareHeader(dev, &h, sizeof h - 1), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(dev), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_INVALHANDLE);
    DWORD v;
    EXPECT_EQ(waveOutGetVolume(dev, &v), MMSYSERR_INVALHANDLE);

    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    WAVEOUTCAPSW caps{};
    EXPECT_EQ(waveOutGetDevCaps(WAVE_MAPPER, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.wChannels, 2);
    EXPECT_TRUE(caps.dwFormats & WAVE_FORMAT_1M16);
    EXPECT_TRUE(caps.dwSupport & WAVECAPS_LRVOLUME);
    EXPECT_EQ(waveOutGetDevCaps(5, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
}

// Wave-out handles come from the platform's handle table: a handle of the
// slot's earlier device, or of another kind of object, reaches nothing, and
// closing gives the handle back.
TEST_F(AudioTest, StaleAndForeignHandlesReachNoDevice)
{
    int handlesBefore = PlOpenHandleCount();
    HWAVEOUT first = nullptr, second = nullptr;
    ASSERT_EQ(waveOutOpen(&first, 0, &kMono16k, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutClose(first), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&second, 0, &kMono16k, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    DWORD v = 0;
    for (HWAVEOUT h : {first, reinterpret_cast<HWAVEOUT>(event)}) {
        EXPECT_EQ(waveOutSetVolume(h, 0x12341234u), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveOutGetVolume(h, &v), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveOutReset(h), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);
    }
    ASSERT_EQ(waveOutGetVolume(second, &v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, 0xFFFFFFFFu) << "a stale handle's volume reached the new device";
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the event is untouched";
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(waveOutClose(second), MMSYSERR_NOERROR);
    EXPECT_EQ(PlOpenHandleCount(), handlesBefore);
}

// The image reader stays inside the RIFF size: each image ends where an
// inaccessible page begins, so a read past it faults in any build.
TEST(AudioWaveImage, ReaderStaysInsideTheRiffSize)
{
    std::vector<uint8_t> full = WavImage(kMono16k, Ramp16(50));
    std::vector<uint8_t> cut(full.begin(), full.begin() + 60); // data chunk claims 100 bytes, 16 are there
    Put32(cut, 4, static_cast<uint32_t>(cut.size() - 8));
    std::vector<uint8_t> fmtPast(full.begin(), full.begin() + 30); // fmt chunk runs past the end
    Put32(fmtPast, 4, static_cast<uint32_t>(fmtPast.size() - 8));
    struct Case {
        const char *what;
        std::vector<uint8_t> image;
        bool ok;
        uint32_t dataLen;
    } cases[] = {
        {"no form type", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, false, 0},
        {"form type cut short", {'R', 'I', 'F', 'F', 3, 0, 0, 0, 'W', 'A', 'V'}, false, 0},
        {"header only", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, 0},
        {"format past the end", fmtPast, false, 0},
        {"samples cut short", cut, true, 16},
        {"whole", full, true, 100},
    };
    long page = sysconf(_SC_PAGESIZE);
    uint8_t *pages = static_cast<uint8_t *>(
        mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, static_cast<size_t>(page), PROT_NONE), 0);
    for (const Case &c : cases) {
        uint8_t *image = pages + page - c.image.size();
        memcpy(image, c.image.data(), c.image.size());
        PlAudioFormat fmt;
        const uint8_t *data = nullptr;
        uint32_t dataLen = 0;
        EXPECT_EQ(PlAudioParseWaveImage(image, &fmt, &data, &dataLen), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(data, image + 44) << c.what;
            EXPECT_EQ(dataLen, c.dataLen) << c.what;
        }
    }
    munmap(pages, static_cast<size_t>(2 * page));
}
