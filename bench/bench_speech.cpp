// Speech channel figures: CusDLL_PlaySoundEx returning -> the job's first
// block at the device, a cutting submission -> the previous job silent at
// the device, the job's last sample -> its end notification by the fill of
// the last block, CPU and heap allocations per block with and without a
// background, and (with CUSDLL_BENCH_ALSA=1) underruns of a 60-second stream
// through ALSA while every core is kept busy.
//
// Run: build/bench/bench_speech
//      scripts/alsa-pulse-tests.sh build --bench   (adds the ALSA figures)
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
#include <thread>
#include <vector>

#include "config/host_config.h"
#include "cusdll.h"
#include "cusdll_receiver.h"
#include "platform/platform.h"
#include "speech/speech.h"
#include "speech/speech_internal.h"
#include "support/alloc_counter.h"
#include "support/end_wait.h"
#include "support/fake_host.h"
#include "support/pcm_probe.h"
#include "support/play_probe.h"
#include "support/stats.h"

using bench::CpuSec;
using bench::FileSize;
using bench::firstPcmDrop;
using bench::firstPcmWrite;
using bench::FirstSampleAfter;
using bench::NowNs;
using bench::NowSec;
using bench::Stats;
using bench::WaitIdle;

// ---- What reaches ALSA, seen from outside the module ---------------------

namespace {

// The jobs in this bench play WAV files, so these entries fill the engine slots of the config,
// report 0 and do nothing else. Create leaves the handle as it found it.
int32_t Create(uintptr_t *, void *, uint32_t, uint32_t, TtsResource *, uint32_t, uint32_t, const char *) { return 0; }
int32_t SetParam(uintptr_t, uint32_t, intptr_t) { return 0; }
int32_t GetParam(uintptr_t, uint32_t, intptr_t *) { return 0; }
int32_t Synth(uintptr_t, const cusdll_wchar *, int32_t) { return 0; }
int32_t Handle(uintptr_t) { return 0; }

// A WAV file of `blocks` blocks of a non-silent pattern, in the fake host's
// directory.
std::string WaveFile(const char *name, size_t bytes)
{
    // `bytes` counts the sound alone: a request for 16384 gives a file of 16428 bytes. The 44
    // bytes in front stay zero, so no RIFF fields are filled in.
    std::string v(44 + bytes, '\0');
    // Setting the lowest bit keeps each byte from being zero, so the pattern cannot be taken for
    // silence. At i = 44 the product is 308, the bit makes it 309, and the cast keeps 53.
    for (size_t i = 44; i < v.size(); i++)
        v[i] = static_cast<char>((i * 7) | 1);
    return fakehost::WriteFile(name, v);
}

HostConfig Config()
{
    // Callers change the returned config before handing it to CopyHostConfig: EndLag adds the
    // notification window, AlsaUnderLoad sets another speechMode.
    HostConfig c = fakehost::MakeConfig();
    c.speechMode = 1;
    c.ttsCreate = Create;
    c.ttsSetParam = SetParam;
    c.ttsGetParam = GetParam;
    c.ttsSynthText = Synth;
    c.ttsStop = Handle;
    c.ttsDestroy = Handle;
    return c;
}

// Submission -> first block, and cut -> silence, on the real clock.
void Latency(const char *label, const char *audio, const std::string &captureDir, int rounds)
{
    fakehost::FakeHostReset();
    PlAudioTestReset(audio);
    HostConfig config = Config();
    CopyHostConfig(&config);
    SpeechChannelStart();
    std::string one = WaveFile("one.wav", 16384), longer = WaveFile("long.wav", 16 * 16384);
    // With an empty captureDir this path leads to no capture, so the wait below gets an empty name
    // instead and the cut is timed from firstPcmDrop.
    std::string capture = captureDir + "/000001-waveout.wav";
    Stats first, call, cut, cutCall;
    for (Stats *st : {&first, &call, &cut, &cutCall})
        st->width = 58;
    for (int i = 0; i < rounds; i++) {
        // The size is taken and the probe cleared before the submission; done after it, a fast
        // first block could be missed or counted as old data.
        off_t before = FileSize(capture);
        firstPcmWrite.store(0);
        // The clock is read after the call returns, so the time spent inside the call is left out
        // of this figure. The cutting loop below reads it before the call, because there the
        // silencing is part of the call.
        int32_t r = CusDLL_PlaySoundEx(one.c_str(), 1, 0);
        double t0 = NowSec();
        if (r <= 0)
            break;
        double took = FirstSampleAfter(t0, captureDir.empty() ? std::string() : capture, before);
        // A negative result means no sample was seen and is left out of the figures. Seconds
        // become microseconds here.
        if (took >= 0)
            first.values.push_back(took * 1e6);
        WaitIdle(3);
        usleep(100000);
    }
    for (int i = 0; i < rounds; i++) {
        CusDLL_PlaySoundEx(longer.c_str(), 1, 0);
        // The cut lands 300 to 522 ms into the long file (i = 6 adds 6 * 37 = 222 ms), so the
        // rounds hit different points of a block. The long file holds 262144 bytes, about 8 s at
        // 32000 bytes a second, so it is still playing then.
        usleep(300000 + static_cast<useconds_t>(i % 7) * 37000);
        // Cleared right before the cut, so that a drop left from an earlier round is not read as
        // this one's.
        firstPcmDrop.store(0);
        double t0 = NowSec();
        CusDLL_PlaySoundEx(one.c_str(), 1, 0);
        double t1 = NowSec();
        cutCall.values.push_back((t1 - t0) * 1e6);
        // Zero means that no drop was seen; subtracting t0 from it would add a huge negative
        // value.
        if (captureDir.empty() && firstPcmDrop.load() > 0)
            cut.values.push_back((firstPcmDrop.load() - t0) * 1e6);
        WaitIdle(3);
    }
    SpeechChannelShutdown();
    char what[128];
    snprintf(what, sizeof what, "%s: PlaySoundEx(wav) returns -> first block at device", label);
    first.Print(what);
    snprintf(what, sizeof what, "%s: cutting PlaySoundEx call (silences inside it)", label);
    cutCall.Print(what);
    if (captureDir.empty()) {
        snprintf(what, sizeof what, "%s: cutting PlaySoundEx called -> old stream dropped", label);
        cut.Print(what);
    }
    PlAudioTestReset(nullptr);
}

// The job's last sample due at the capture -> its end notification received,
// for last blocks full, nearly full and nearly empty (real time).  The goal:
// never negative, p99 at most 120 ms.
void EndLag(const std::string &captureDir, int rounds)
{
    // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/cusdll-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return;
    // Set before the receiver opens and the channel starts, so that both run with the same
    // directory.
    setenv("CUSDLL_WINDOW_DIR", dir, 1);
    cusdll_receiver *hmi = cusdll_receiver_open("BenchSpeechEnd", "");
    fakehost::FakeHostReset();
    PlAudioTestReset(("capture:" + captureDir).c_str());
    HostConfig config = Config();
    // The same name as the receiver's, in UTF-16. sizeof counts the terminator too: 15 units, 30
    // bytes.
    const char16_t name[] = u"BenchSpeechEnd";
    memcpy(config.notifyWindowName, name, sizeof name);
    config.notifyMessage = 0x4F0;
    // Start and end carry different wParams, so the wait for 2 below cannot be met by the start
    // notification.
    config.startWParam = 1;
    config.endWParam = 2;
    CopyHostConfig(&config);
    SpeechChannelStart();
    // Two full blocks plus a remainder: the third block holds 16000 of 16384 bytes in the second
    // case and 600 in the third, which is under 19 ms of sound at 32000 bytes a second.
    struct Case {
        const char *what;
        size_t bytes;
    } cases[] = {{"last block full", 2 * 16384},
                 {"last block nearly full", 2 * 16384 + 16000},
                 {"last block nearly empty", 2 * 16384 + 600}};
    for (const Case &c : cases) {
        std::string path = WaveFile("end.wav", c.bytes);
        Stats lag;
        lag.width = 58;
        lag.unit = "ms";
        lag.decimals = 0;
        double lowest = 1e9;
        for (int i = 0; i < rounds; i++) {
            // Installed anew for each round, because the first recorded write is taken below as
            // the start of this job.
            playprobe::Install();
            if (CusDLL_PlaySoundEx(path.c_str(), 1, 0) <= 0)
                break;
            uint64_t endAt = bench::EndReceivedAt(hmi, 2, 5000);
            // The job's bytes are the first the device took after the submission.
            std::vector<playprobe::Write> w = playprobe::Writes();
            // The job's last byte lies at the first write's offset plus the job's size less one,
            // for example 33367 bytes further on in the nearly empty case.
            uint64_t last = w.empty() ? 0 : playprobe::PlayedAt(w.front().before + c.bytes - 1, 32);
            if (endAt != 0 && last != 0) {
                // Both times are unsigned, so they are converted before subtracting. An end
                // notification that comes too early then shows as a negative lag and not as a huge
                // positive one.
                double v = static_cast<double>(endAt) - static_cast<double>(last);
                lag.values.push_back(v);
                lowest = std::min(lowest, v);
            }
            WaitIdle(3);
        }
        char what[128];
        snprintf(what, sizeof what, "capture: last sample -> speech end, %s", c.what);
        lag.Print(what);
        printf("%-58s  min %.0f ms\n", "", lowest);
    }
    // The probe is removed and the channel and receiver are closed before their directory is
    // deleted.
    playprobe::Remove();
    SpeechChannelShutdown();
    PlAudioTestReset(nullptr);
    cusdll_receiver_close(hmi);
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    unsetenv("CUSDLL_WINDOW_DIR");
}

// CPU and allocations per block on the virtual clock (no waiting for the
// device), null output.
void PerBlock(bool background)
{
    fakehost::FakeHostReset();
    // The virtual clock is switched on and joined before the channel starts, and left again after
    // it has shut down.
    PlClockUseVirtual(true);
    PlClockJoin();
    PlAudioTestReset("null");
    HostConfig config = Config();
    CopyHostConfig(&config);
    SpeechChannelStart();
    const int blocks = 400;
    std::string speech = WaveFile("speech.wav", blocks * 16384);
    // Two blocks longer than the speech, so the background file does not run out before the last
    // speech block is mixed.
    std::string bg = WaveFile("bg.wav", (blocks + 2) * 16384);
    if (background)
        CusDLL_PlaySoundEx(bg.c_str(), 1, 3);
    // Counting starts after the background was submitted, so its submission is left out. The
    // speech job's own submission is counted and spread over the 400 blocks: 4 allocations in it
    // add 0.010 to the figure.
    long a0 = bench::Allocations();
    double c0 = CpuSec();
    CusDLL_PlaySoundEx(speech.c_str(), 1, 0);
    while (CusDLL_GetPlayingStatus() == 1)
        Sleep(100);
    // Both counters are read before the shutdown, which keeps the teardown out of the figures.
    double cpu = CpuSec() - c0;
    long allocations = bench::Allocations() - a0;
    SpeechChannelShutdown();
    PlAudioTestReset(nullptr);
    PlClockLeave();
    PlClockUseVirtual(false);
    printf("per block (%s background): CPU %.1f us (all threads, file read + mix + device), heap allocations %.3f "
           "(%d blocks%s)\n",
           background ? "with" : "without", cpu * 1e6 / blocks, static_cast<double>(allocations) / blocks, blocks,
           BENCH_COUNTS_ALLOCATIONS ? "" : ", not counted under sanitizers");
}

// The output thread's own work per block: MixBackground over one block,
// with the background read through the host's file entry, and without one.
void MixCost()
{
    fakehost::FakeHostReset();
    HostConfig config = Config();
    CopyHostConfig(&config);
    const int blocks = 2000;
    std::string bg = WaveFile("mixbg.wav", (blocks + 1) * 16384);
    static SpeechChannel c;
    // The channel is never started: MixBackground runs on this thread with a zeroed structure, a
    // lock and a file. The zeroing must come before the lock is initialised, or it would wipe the
    // lock.
    memset(&c, 0, sizeof c);
    InitializeCriticalSection(&c.backgroundLock);
    static int16_t block[8192];
    for (int with = 0; with < 2; with++) {
        // The first pass runs without a background, the second with one.
        c.backgroundFile = with ? config.fileOpen(bg.c_str(), "rb") : 0;
        long a0 = bench::Allocations();
        double c0 = CpuSec();
        for (int i = 0; i < blocks; i++) {
            // The block is filled again before each call, so mixed samples do not pile up from
            // round to round. The fill is timed in both passes, so the difference between the two
            // figures is the background's cost.
            for (int k = 0; k < 8192; k++)
                block[k] = static_cast<int16_t>(k * 3 + i);
            MixBackground(&c, block, 8192);
        }
        double cpu = CpuSec() - c0;
        printf("MixBackground per 16384-byte block (%s background): CPU %.1f us, heap allocations %.3f\n",
               with ? "with" : "without", cpu * 1e6 / blocks, static_cast<double>(bench::Allocations() - a0) / blocks);
        if (c.backgroundFile != 0)
            config.fileClose(c.backgroundFile);
    }
    DeleteCriticalSection(&c.backgroundLock);
}

// 60 seconds of speech through ALSA while every core spins.
void AlsaUnderLoad()
{
    fakehost::FakeHostReset();
    PlAudioTestReset("alsa");
    HostConfig config = Config();
    config.speechMode = 2;
    CopyHostConfig(&config);
    SpeechChannelStart();
    // 60 * 32000 bytes is one minute of 16-bit mono sound at 16000 samples a second. The
    // background is a second longer.
    std::string speech = WaveFile("minute.wav", 60 * 32000);
    std::string bg = WaveFile("bg.wav", 61 * 32000);
    // Underruns are reported as the difference from this reading, so those of the latency run
    // before do not count.
    unsigned before = PlAudioUnderruns();
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    // The standard lets this return 0 when the number is unknown. No load is made then, and the
    // printed thread count shows it.
    unsigned cores = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < cores; i++)
        load.emplace_back([&] {
            // volatile keeps the compiler from dropping the sum, so each thread really uses its
            // core.
            volatile unsigned long x = 0;
            while (!stop.load(std::memory_order_relaxed))
                x = x + 1;
        });
    CusDLL_PlaySoundEx(bg.c_str(), 1, 3);
    CusDLL_PlaySoundEx(speech.c_str(), 1, 0);
    WaitIdle(70);
    // The threads must be told to stop and then joined before the vector goes away; destroying a
    // joinable std::thread ends the program.
    stop.store(true);
    for (std::thread &t : load)
        t.join();
    SpeechChannelShutdown();
    printf("alsa: 60 s speech with background, %u spinning threads: underruns %u\n", cores,
           PlAudioUnderruns() - before);
    PlAudioTestReset(nullptr);
}

} // namespace

int main()
{
    fakehost::FakeHostReset();
    // The capture directory lies beside the fake host's directory, not in it, and is removed
    // separately at the end.
    std::string capture = fakehost::TempDir() + "-capture";
    mkdir(capture.c_str(), 0700);
    Latency("capture", ("capture:" + capture).c_str(), capture, 20);
    EndLag(capture, 8);
    PerBlock(false);
    PerBlock(true);
    MixCost();
    const char *alsa = getenv("CUSDLL_BENCH_ALSA");
    if (alsa != nullptr && strcmp(alsa, "1") == 0) {
        Latency("alsa", "alsa", "", 20);
        AlsaUnderLoad();
    } else {
        printf("alsa: skipped (set CUSDLL_BENCH_ALSA=1 with a working CUSDLL_ALSA_DEVICE)\n");
    }
    std::string cmd = "rm -rf '" + capture + "'";
    // The exit status tells whether the clean-up worked; no measured figure can make the bench
    // fail.
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
