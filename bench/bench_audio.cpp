// Audio output figures: latency from waveOutWrite / PlaySoundW returning to
// the first sample reaching the output (the capture file; with
// CUSDLL_BENCH_ALSA=1 also the ALSA PCM, e.g. through PulseAudio), and heap
// allocations per audio block, per device open and per sound.
//
// Run: build/bench/bench_audio
//      scripts/alsa-pulse-tests.sh build --bench   (adds the ALSA figures)
//      bench/servers.sh build                      (each server as a desktop has it)
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/alloc_counter.h"
#include "support/pcm_probe.h"
#include "support/stats.h"

using bench::CpuSec;
using bench::firstPcmDrop;
using bench::firstPcmWrite;
using bench::NowNs;
using bench::NowSec;
using bench::Stats;

// ---- The first hand-over to ALSA, seen from outside the module ----------

namespace {

// Builds a 16-bit PCM format whose derived fields agree with each other: a frame is two bytes per
// channel. For 16000 Hz mono that gives nBlockAlign 2 and 32000 bytes a second, the figure behind
// the buffer lengths below, such as 640 bytes for 20 ms.
WAVEFORMATEX Format(uint32_t rate, uint16_t channels)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<WORD>(channels * 2);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = 16;
    return f;
}

// Builds a complete WAV image in memory, a 44-byte header followed by dataBytes of samples, for
// PlaySoundW with SND_MEMORY. The fields are copied in the machine's own byte order, which has to
// be little-endian to match RIFF.
std::vector<uint8_t> Image(const WAVEFORMATEX &f, size_t dataBytes)
{
    std::vector<uint8_t> v(44 + dataBytes, 0);
    auto p32 = [&](size_t at, uint32_t x) { memcpy(&v[at], &x, 4); };
    auto p16 = [&](size_t at, uint16_t x) { memcpy(&v[at], &x, 2); };
    memcpy(&v[0], "RIFFxxxxWAVEfmt ", 16);
    // The RIFF size leaves out the first 8 bytes of the file: 640 data bytes make a 684-byte image
    // and a field of 676. This also overwrites the xxxx placeholder.
    p32(4, static_cast<uint32_t>(36 + dataBytes));
    p32(16, 16);
    p16(20, 1);
    p16(22, f.nChannels);
    p32(24, f.nSamplesPerSec);
    p32(28, f.nAvgBytesPerSec);
    p16(32, f.nBlockAlign);
    p16(34, 16);
    memcpy(&v[36], "data", 4);
    p32(40, static_cast<uint32_t>(dataBytes));
    for (size_t i = 44; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(i * 7);
    return v;
}

// Gives the path of the n-th capture, such as /000003-waveout.wav under dir. It has to match the
// name the capture output uses, or WaitForSamples looks for a file that never appears and times
// out.
std::string CaptureName(const std::string &dir, unsigned n, const char *kind)
{
    char name[64];
    snprintf(name, sizeof name, "/%06u-%s.wav", n, kind);
    return dir + name;
}

// Spins (with short sleeps) until the file holds samples; the time then.
double WaitForSamples(const std::string &path, double timeoutSec)
{
    double end = NowSec() + timeoutSec;
    struct stat st;
    // 20 µs between looks at the file, so a latency figure can be late by about one sleep plus the
    // timer's own slack.
    timespec pause = {0, 20000};
    while (NowSec() < end) {
        // A file of 44 bytes holds only the WAV header; anything longer means that samples have
        // arrived.
        if (stat(path.c_str(), &st) == 0 && st.st_size > 44)
            return NowSec();
        nanosleep(&pause, nullptr);
    }
    // The timeout result is negative, so callers can tell it from a time by testing for > 0.
    return -1;
}

// Blocks until the buffer is handed back. There is no timeout, so call it only for a header that
// was really queued; the 1 ms sleep is also the resolution of any time taken after it.
void WaitDone(const WAVEHDR &h)
{
    timespec pause = {0, 1000000};
    // The acquire load keeps later reads of the buffer from moving ahead of the flag, which is set
    // while this thread waits.
    while (!(__atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE))
        nanosleep(&pause, nullptr);
}

// Measures the two ways into the capture file, one short sound at a time. Iterations that time out
// add no value, so the statistics may cover fewer than 100 samples.
void CaptureLatency(const std::string &dir)
{
    PlAudioTestReset(("capture:" + dir).c_str());
    WAVEFORMATEX f = Format(16000, 1);
    std::vector<uint8_t> data(640); // 20 ms
    WAVEHDR h{};
    h.lpData = reinterpret_cast<LPSTR>(data.data());
    h.dwBufferLength = static_cast<DWORD>(data.size());
    Stats write, sound;
    for (int i = 0; i < 100; ++i) {
        HWAVEOUT dev = nullptr;
        if (waveOutOpen(&dev, 0, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
            break;
        waveOutPrepareHeader(dev, &h, sizeof h);
        waveOutWrite(dev, &h, sizeof h);
        // The clock starts once waveOutWrite has returned, so time spent inside the call is not
        // part of the figure.
        double t0 = NowSec();
        // The count is read after the write, so that it names the capture belonging to this pass
        // and not the one before.
        double t1 = WaitForSamples(CaptureName(dir, PlAudioCaptureCount(), "waveout"), 2);
        if (t1 > 0)
            write.values.push_back((t1 - t0) * 1e6);
        // The header must be done before it is unprepared: waveOutUnprepareHeader refuses a buffer
        // that is still queued, and the same header is used again in the next pass.
        WaitDone(h);
        waveOutUnprepareHeader(dev, &h, sizeof h);
        waveOutClose(dev);
    }
    std::vector<uint8_t> img = Image(f, 640);
    for (int i = 0; i < 100; ++i) {
        // With SND_MEMORY the name argument is a pointer to the image, hence the cast. With
        // SND_ASYNC the image has to stay alive and unchanged while it plays.
        PlaySoundW(reinterpret_cast<LPCWSTR>(img.data()), nullptr, SND_MEMORY | SND_ASYNC);
        double t0 = NowSec();
        double t1 = WaitForSamples(CaptureName(dir, PlAudioCaptureCount(), "sound"), 2);
        if (t1 > 0)
            sound.values.push_back((t1 - t0) * 1e6);
        // Longer than the 20 ms sound, which lets it finish before the next call would cut it off.
        usleep(30000);
    }
    write.Print("capture: waveOutWrite -> first sample in file");
    sound.Print("capture: PlaySoundW(memory, async) -> first sample");
    PlAudioTestReset(nullptr);
}

// Keeps two buffers in flight on a device opened with CALLBACK_THREAD to
// the calling thread: writes each one back as it returns.  Gives the heap
// allocations made over `blocks` blocks after `warm` blocks of warm-up.
long StreamDoubleBuffered(HWAVEOUT dev, WAVEHDR h[2], uint8_t *a, uint8_t *b, DWORD bytes, int warm, int blocks)
{
    MSG m;
    // Takes the open message out of the queue first; the loop below treats lParam as a WAVEHDR,
    // which holds only for MM_WOM_DONE.
    GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE); // MM_WOM_OPEN
    uint8_t *data[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        h[i].lpData = reinterpret_cast<LPSTR>(data[i]);
        h[i].dwBufferLength = bytes;
        waveOutPrepareHeader(dev, &h[i], sizeof h[i]);
        waveOutWrite(dev, &h[i], sizeof h[i]);
    }
    long before = 0;
    for (int i = 0; i < warm + blocks; ++i) {
        // Counting starts after the warm-up, so that one-time allocations of the first blocks stay
        // out of the result.
        if (i == warm)
            before = bench::Allocations();
        GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE);
        WAVEHDR *back = reinterpret_cast<WAVEHDR *>(m.lParam);
        // The returned buffer is queued again at once, so two are still in flight when the
        // function returns. In total 2 + warm + blocks buffers are written, and the caller has to
        // collect or reset the last two.
        waveOutWrite(dev, back, sizeof *back);
    }
    return bench::Allocations() - before;
}

void AlsaLatency()
{
    PlAudioTestReset("alsa");
    WAVEFORMATEX f = Format(16000, 1);
    std::vector<uint8_t> data(3200); // 100 ms
    WAVEHDR h{};
    h.lpData = reinterpret_cast<LPSTR>(data.data());
    h.dwBufferLength = static_cast<DWORD>(data.size());
    Stats write, sound, total, open, call;
    HWAVEOUT dev = nullptr;
    // Times opening alone: nothing is written, and each device is closed before the next open. The
    // device for the write test is opened separately below.
    for (int i = 0; i < 10; ++i) {
        double t0 = NowSec();
        if (waveOutOpen(&dev, 0, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
            break;
        open.values.push_back((NowSec() - t0) * 1e6);
        waveOutClose(dev);
    }
    if (waveOutOpen(&dev, 0, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        printf("alsa: device %s does not open; no ALSA figures\n", getenv("CUSDLL_ALSA_DEVICE"));
        return;
    }
    waveOutPrepareHeader(dev, &h, sizeof h);
    for (int i = 0; i < 30; ++i) {
        // Zero stands for "nothing handed over yet" and is tested after the wait, so it must be
        // cleared before the write.
        firstPcmWrite.store(0);
        waveOutWrite(dev, &h, sizeof h);
        double t0 = NowSec();
        WaitDone(h);
        double t2 = NowSec();
        double t1 = firstPcmWrite.load();
        // The hand-over may happen before waveOutWrite returns, in which case t1 lies before t0
        // and the recorded value is negative.
        if (t1 > 0)
            write.values.push_back((t1 - t0) * 1e6);
        // Includes the buffer's own playing time: 3200 bytes at 32000 bytes a second are 100 ms.
        total.values.push_back((t2 - t0) * 1e6);
    }
    waveOutUnprepareHeader(dev, &h, sizeof h);
    waveOutClose(dev);
    std::vector<uint8_t> img = Image(f, 3200);
    for (int i = 0; i < 20; ++i) {
        firstPcmWrite.store(0);
        double tc = NowSec();
        if (!PlaySoundW(reinterpret_cast<LPCWSTR>(img.data()), nullptr, SND_MEMORY | SND_ASYNC))
            printf("alsa: PlaySoundW failed\n");
        double t0 = NowSec();
        call.values.push_back((t0 - tc) * 1e6);
        // Leaves the 100 ms sound time to start and play out before the probe is read and the next
        // sound begins.
        usleep(200000);
        double t1 = firstPcmWrite.load();
        if (t1 > 0)
            sound.values.push_back((t1 - t0) * 1e6);
        else
            printf("alsa: sound %d: nothing reached the PCM within 200 ms (%s)\n", i, PlAudioBackendName(nullptr));
    }
    open.Print("alsa: waveOutOpen (PCM open and set-up)");
    write.Print("alsa: waveOutWrite -> first frames in the PCM");
    total.Print("alsa: 100 ms buffer, waveOutWrite -> WHDR_DONE");
    call.Print("alsa: PlaySoundW(memory, async) call itself (*)");
    sound.Print("alsa: PlaySoundW(memory, async) -> first frames");
    printf("  (*) PlaySoundW stops the previous sound and opens the PCM inside the call.\n");
    printf("alsa: underruns %u\n", PlAudioUnderruns());
    PlAudioTestReset(nullptr);
}

// Double-buffered 16384-byte blocks on the virtual clock, as the speech
// channel writes them.
void AllocationsPerBlock(const char *label, const char *selection)
{
    PlAudioTestReset(selection);
    PlClockUseVirtual(true);
    PlClockJoin();
    WAVEFORMATEX f = Format(16000, 1);
    // Static storage keeps 32 KB off the stack and starts out as zeros, which is silence in 16-bit
    // PCM.
    static uint8_t buf[2][16384];
    WAVEHDR h[2] = {};
    HWAVEOUT dev = nullptr;
    waveOutOpen(&dev, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD);
    MSG m;
    const int blocks = 400;
    long perBlocks = StreamDoubleBuffered(dev, h, buf[0], buf[1], sizeof buf[0], 10, blocks);
    // Hands back the two buffers StreamDoubleBuffered left in flight; only then can their headers
    // be unprepared. The loop after it discards the messages they posted.
    waveOutReset(dev);
    while (PeekMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE, PM_REMOVE))
        ;
    for (WAVEHDR &x : h)
        waveOutUnprepareHeader(dev, &x, sizeof x);
    waveOutClose(dev);
    // Empties the whole queue, the close message included. A leftover would be taken for the open
    // message by the next StreamDoubleBuffered on this thread and put its loop out of step.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        ;

    // Open, one block, close; and sounds from memory.
    const int cycles = 50;
    long before = bench::Allocations();
    for (int i = 0; i < cycles; ++i) {
        waveOutOpen(&dev, 0, &f, 0, 0, CALLBACK_NULL);
        waveOutPrepareHeader(dev, &h[0], sizeof h[0]);
        // h[0] still has the data pointer and length that StreamDoubleBuffered gave it. The reset
        // that follows returns the 512 ms block without waiting for it to play.
        waveOutWrite(dev, &h[0], sizeof h[0]);
        waveOutReset(dev);
        waveOutUnprepareHeader(dev, &h[0], sizeof h[0]);
        waveOutClose(dev);
    }
    long perOpen = bench::Allocations() - before;
    std::vector<uint8_t> img = Image(f, 3200);
    // The count restarts after the image is built, so the image's own allocation is not charged to
    // PlaySoundW.
    before = bench::Allocations();
    for (int i = 0; i < cycles; ++i) {
        PlaySoundW(reinterpret_cast<LPCWSTR>(img.data()), nullptr, SND_MEMORY | SND_ASYNC);
        // Half of the 100 ms sound, so each following call finds the previous one unfinished and
        // the cost of stopping it is counted too.
        Sleep(50);
    }
    // Stops the last sound while its image still exists, and before the final count is read.
    PlaySoundW(nullptr, nullptr, 0);
    long perSound = bench::Allocations() - before;
    printf("%-8s heap allocations: %.3f per 16384-byte block (%d blocks), %.2f per open/write/reset/close, "
           "%.2f per PlaySoundW\n",
           label, static_cast<double>(perBlocks) / blocks, blocks, static_cast<double>(perOpen) / cycles,
           static_cast<double>(perSound) / cycles);
    PlAudioTestReset(nullptr);
    // Undoes the set-up in reverse order: the thread leaves the clock before real time is
    // restored.
    PlClockLeave();
    PlClockUseVirtual(false);
}

// The same double-buffered stream at real time through ALSA: what the PCM
// plug-ins allocate shows here.
void AlsaAllocationsPerBlock()
{
    PlAudioTestReset("alsa");
    WAVEFORMATEX f = Format(16000, 1);
    static uint8_t buf[2][4096]; // 128 ms each
    WAVEHDR h[2] = {};
    HWAVEOUT dev = nullptr;
    if (waveOutOpen(&dev, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD) != MMSYSERR_NOERROR)
        return;
    MSG m;
    const int blocks = 40;
    // The call returns after 44 buffers have come back, about 5.6 s at 128 ms each; the last 40
    // are counted.
    long n = StreamDoubleBuffered(dev, h, buf[0], buf[1], sizeof buf[0], 4, blocks);
    waveOutReset(dev);
    for (WAVEHDR &x : h)
        waveOutUnprepareHeader(dev, &x, sizeof x);
    waveOutClose(dev);
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        ;
    printf("alsa     heap allocations: %.3f per 4096-byte block (%d blocks, all libraries), underruns %u\n",
           static_cast<double>(n) / blocks, blocks, PlAudioUnderruns());
    PlAudioTestReset(nullptr);
}

// A long double-buffered stream at real time, as the speech channel writes
// one: its underruns, and how far its end came after the sound's own length.
void AlsaLongStream(int seconds)
{
    PlAudioTestReset("alsa");
    WAVEFORMATEX f = Format(16000, 1);
    static uint8_t buf[2][16384]; // 512 ms each
    for (size_t i = 0; i < sizeof buf[0] / 2; ++i) {
        // A square wave that changes sign every 18 samples, a period of 36 samples or about 444 Hz
        // at 16000 Hz.
        int16_t s = static_cast<int16_t>((i / 18) % 2 == 0 ? 3000 : -3000);
        memcpy(&buf[0][2 * i], &s, 2);
        memcpy(&buf[1][2 * i], &s, 2);
    }
    WAVEHDR h[2] = {};
    HWAVEOUT dev = nullptr;
    if (waveOutOpen(&dev, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD) != MMSYSERR_NOERROR)
        return;
    // Rounds down to whole blocks: 60 s are 1920000 bytes, which gives 117 blocks or 59.9 s. Later
    // sums use this length and not the seconds asked for.
    const int blocks = seconds * 16000 * 2 / 16384;
    double t0 = NowSec();
    // Two blocks are queued before the loop, so blocks - 2 rewrites make exactly blocks in all,
    // for example 2 + 115 = 117. The allocation count is not used here.
    StreamDoubleBuffered(dev, h, buf[0], buf[1], sizeof buf[0], 0, blocks - 2);
    MSG m;
    // Waits for the last two buffers to play out instead of resetting the device, since a reset
    // would cut the end being measured.
    for (int i = 0; i < 2; ++i)
        GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE);
    // Elapsed time less the sound's length at 32000 bytes a second. The clock started after the
    // open, so start-up delay of the stream counts but opening the PCM does not.
    double late = NowSec() - t0 - blocks * 16384.0 / 32000;
    for (WAVEHDR &x : h)
        waveOutUnprepareHeader(dev, &x, sizeof x);
    waveOutClose(dev);
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        ;
    printf("alsa: %.1f s stream of 16384-byte blocks: underruns %u, last block back %.0f ms after its length\n",
           blocks * 16384.0 / 32000, PlAudioUnderruns(), late * 1000);
    PlAudioTestReset(nullptr);
}

} // namespace

int main()
{
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/cusdll-bench-audio-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    CaptureLatency(dir);
    std::string cap = "capture:" + dir;
    AllocationsPerBlock("capture", cap.c_str());
    AllocationsPerBlock("null", "null");
    const char *alsa = getenv("CUSDLL_BENCH_ALSA");
    if (alsa != nullptr && strcmp(alsa, "1") == 0) {
        AlsaLatency();
        AlsaAllocationsPerBlock();
        // CUSDLL_BENCH_STREAM_S: seconds of a long stream (bench/servers.sh asks for 60).
        if (const char *n = getenv("CUSDLL_BENCH_STREAM_S"); n != nullptr && atoi(n) > 0)
            AlsaLongStream(atoi(n));
    } else
        printf("alsa: skipped (set CUSDLL_BENCH_ALSA=1 with a working CUSDLL_ALSA_DEVICE)\n");
    std::string cmd = "rm -rf '" + dir + "'";
    // The exit status reports only whether the directory could be removed; the figures themselves
    // never make the run fail.
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
