// TTS figures through the module: CusDLL_PlaySoundEx (type 2) returning ->
// the first sample at the device for a turn instruction spoken by the
// reference host's flite engine, a cutting job's submission -> silence while
// the engine is mid-sentence, the engine's real-time factor, and heap and
// memAlloc allocations inside the module per spoken block.
//
// Run: build/bench/bench_tts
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
#include <vector>

#include "config/host_config.h"
#include "cusdll.h"
#include "platform/platform.h"
#include "speech/speech.h"
#include "speech/tts_binding.h"
#include "support/alloc_counter.h"
#include "support/fake_host.h"
#include "support/pcm_probe.h"
#include "support/stats.h"
#include "tts_flite.h"

using bench::CpuSec;
using bench::firstPcmDrop;
using bench::firstPcmWrite;
using bench::NowNs;
using bench::NowSec;
using bench::Stats;

// ---- What reaches ALSA, seen from outside the module ---------------------

namespace {

constexpr uint32_t kBlockBytes = 16384;
constexpr int kBlocks = 64;
// 16384 is not a multiple of 1000, so pieces cross block boundaries. The 17th piece, for instance,
// puts 384 bytes into the first block and 616 into the second.
constexpr uint32_t kPieceBytes = 1000;

// ---- Real-time factor of flite ---------------------------------------------

uint64_t spokenBytes = 0;
// Counts the audio and drops it, so the time measured is that of synthesis without any device.
// Returning 0 lets the engine go on.
int32_t CountBytes(uintptr_t, uintptr_t, const void *, uint32_t byteCount)
{
    spokenBytes += byteCount;
    return 0;
}

int32_t ReadStdio(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    // The source is the FILE pointer stored in the resource entry, so it is valid only while that
    // file is open.
    FILE *f = reinterpret_cast<FILE *>(source);
    if (fseek(f, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    // Reading one item of count bytes makes this all or nothing: the result is 1 when every byte
    // arrived and 0 after a short read.
    return static_cast<int32_t>(fread(dst, count, 1, f));
}

void BenchRealTimeFactor()
{
    // Without the engine or its resource file the bench prints the reason and returns, and the
    // other figures are still produced.
    if (!FliteEngineAvailable()) {
        printf("real-time factor: built without flite\n");
        return;
    }
    std::string path = std::string(CUSDLL_SOURCE_DIR) + "/data/tts/Resource.irf";
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        printf("real-time factor: %s missing\n", path.c_str());
        return;
    }
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(f);
    entry.readProc = ReadStdio;
    uintptr_t handle = 0;
    FliteTtsCreate(&handle, nullptr, 0, 0, &entry, 1, 0, "");
    // The file is closed straight after creation, so the engine has to finish its reads through
    // ReadStdio within FliteTtsCreate.
    fclose(f);
    // Parameter 1025 carries the output callback, as in QuietSetParam below. It has to be set
    // before the first synthesis.
    FliteTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&CountBytes));
    const char16_t *texts[] = {u"In 300 metres, turn left", u"Keep right, then take the second exit at the roundabout"};
    for (const char16_t *text : texts) {
        for (int32_t role : {0, 4}) {
            FliteTtsSetParam(handle, 1280, role);
            // This first run is not timed, and spokenBytes is cleared after it, so one-time work
            // for a role or text does not distort the 20 rounds.
            FliteTtsSynthText(handle, text, -1); // warm
            spokenBytes = 0;
            const int rounds = 20;
            uint64_t t0 = NowNs();
            for (int i = 0; i < rounds; i++)
                FliteTtsSynthText(handle, text, -1);
            double seconds = (NowNs() - t0) / 1e9;
            // Two bytes per sample and 16000 samples per second: 640000 bytes are 20 s of speech.
            // Like the measured seconds, this covers all 20 rounds, so the factor needs no further
            // division. Had those rounds taken 0.4 s, the factor would be 0.02; below 1 is faster
            // than real time.
            double audio = spokenBytes / 2.0 / 16000.0;
            printf("real-time factor, role %d, %zu-unit text: %.4f (%.1f ms to synthesise %.2f s of speech)\n", role,
                   std::char_traits<char16_t>::length(text), seconds / audio, seconds * 1000 / rounds, audio / rounds);
        }
    }
    FliteTtsDestroy(handle);
}

// ---- Allocations in the binding per spoken block ----------------------------

// An engine that allocates nothing: it speaks kBlocks blocks from one static
// buffer in pieces.
unsigned char pieceBuffer[kPieceBytes];
// Filled by QuietSetParam and called by QuietSynth without a null check, so the callback must be
// set before any text is spoken.
CusDllTtsOutputProc benchOutput;
// There is no state behind the handle; 1 merely sets it apart from the zero of an unset handle.
int32_t QuietCreate(uintptr_t *handle, void *, uint32_t, uint32_t, TtsResource *, uint32_t, uint32_t, const char *)
{
    *handle = 1;
    return 0;
}
int32_t QuietSetParam(uintptr_t, uint32_t parameter, intptr_t value)
{
    // Other parameters are accepted and ignored.
    if (parameter == 1025)
        benchOutput = reinterpret_cast<CusDllTtsOutputProc>(value);
    return 0;
}
int32_t QuietGetParam(uintptr_t, uint32_t, intptr_t *) { return 0; }
int32_t QuietSynth(uintptr_t, const cusdll_wchar *, int32_t)
{
    // 64 blocks are 1048576 bytes, which takes 1049 pieces, 424 bytes more than the blocks hold. A
    // non-zero answer from the callback ends the speech at once with -1, so a stopped job does not
    // run through the rest.
    for (uint32_t sent = 0; sent < kBlocks * kBlockBytes; sent += kPieceBytes)
        if (benchOutput(0, 0, pieceBuffer, kPieceBytes) != 0)
            return -1;
    return 0;
}
int32_t QuietStop(uintptr_t) { return 0; }
int32_t QuietDestroy(uintptr_t) { return 0; }

// Through the module: a type-2 job on the null output and the virtual clock
// (the device does not hold the producer back).
void BenchAllocations()
{
    fakehost::FakeHostReset();
    // Switched on before the module starts and switched off after it has been shut down, so the
    // module sees one clock throughout.
    PlClockUseVirtual(true);
    PlClockJoin();
    PlAudioTestReset("null");
    HostConfig config = fakehost::MakeConfig();
    config.ttsCreate = QuietCreate;
    config.ttsSetParam = QuietSetParam;
    config.ttsGetParam = QuietGetParam;
    config.ttsSynthText = QuietSynth;
    config.ttsStop = QuietStop;
    config.ttsDestroy = QuietDestroy;
    config.speechMode = 1;
    config.ttsHeapSize = 4096;
    config.ttsCacheCount = 4;
    config.ttsCacheBlockSize = 1024;
    config.ttsCacheBlockExtra = 64;
    // QuietCreate never looks at its resource, so any content will do. The file is in place before
    // CusDLL_QRT_InitTTS is pointed at its directory.
    fakehost::WriteFile("Resource.irf", "resource");
    // The host's entries are handed over first, because the TTS set-up that follows works through
    // them.
    CusDLL_BeforSysInit(&config);
    CusDLL_QRT_InitTTS(fakehost::TempDir().c_str(), 0);
    const char16_t text[] = u"counted";
    // Once first, so that what the platform layer sets up once is not counted.
    CusDLL_PlaySoundEx(text, 1, 2);
    while (CusDLL_GetPlayingStatus() == 1)
        Sleep(100);
    // Two separate counts: memAlloc calls as the fake host records them, and allocations on the
    // program's heap. Both are read after the warm-up job has ended.
    int hostBefore = fakehost::Memory().allocations;
    long heapBefore = bench::Allocations();
    double cpu0 = CpuSec();
    CusDLL_PlaySoundEx(text, 1, 2);
    // Sleep goes with the virtual clock used here; WaitIdle below is for jobs on the real clock.
    while (CusDLL_GetPlayingStatus() == 1)
        Sleep(100);
    double cpu = CpuSec() - cpu0;
    long heap = bench::Allocations() - heapBefore;
    int host = fakehost::Memory().allocations - hostBefore;
    // A double, so that the divisions below keep their fractions: 16 allocations over 64 blocks
    // print as 0.250.
    const double blocks = kBlocks;
    // The memAlloc figure comes from the fake host's own count, so it is printed even where the
    // heap is not counted.
    if (BENCH_COUNTS_ALLOCATIONS)
        printf("per spoken block through CusDLL_PlaySoundEx(type 2): %.3f heap allocations, %.3f memAlloc, CPU %.1f us "
               "(%d blocks in %u-byte pieces, null output)\n",
               static_cast<double>(heap) / blocks, static_cast<double>(host) / blocks, cpu * 1e6 / blocks, kBlocks,
               kPieceBytes);
    else
        printf("allocations: not counted in a sanitizer build (memAlloc per block %.3f)\n",
               static_cast<double>(host) / blocks);
    // Takes down the TTS part before the module as a whole, the reverse of the set-up.
    CusDLL_QRT_UnInitTTS();
    CusDLL_ExitNavi();
    TtsBindingReset();
    PlAudioTestReset(nullptr);
    PlClockLeave();
    PlClockUseVirtual(false);
    // Clears the module's global configuration, so no pointer to the quiet engine is left for the
    // next bench.
    memset(&hostConfig, 0, sizeof hostConfig);
    fakehost::FakeHostReset();
}

// ---- The reference engine end to end, on the real clock ---------------------

off_t FileSize(const std::string &path)
{
    struct stat st;
    // -1 stands for a missing file, so its later creation already counts as growth.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void WaitIdle(double timeoutSec)
{
    // A limit on the wait: a job that never ends costs timeoutSec and the bench goes on.
    double end = NowSec() + timeoutSec;
    while (CusDLL_GetPlayingStatus() == 1 && NowSec() < end)
        usleep(2000);
}

void EndToEnd(const char *label, const char *audio, const std::string &captureDir, int rounds)
{
    if (!FliteEngineAvailable()) {
        printf("%s: end to end: built without flite\n", label);
        return;
    }
    const std::string shipped = std::string(CUSDLL_SOURCE_DIR) + "/data/tts";
    fakehost::FakeHostReset();
    PlAudioTestReset(audio);
    HostConfig config = fakehost::MakeConfig();
    InstallFliteEngine(config);
    config.speechMode = 1;
    config.ttsHeapSize = 4096;
    config.ttsCacheCount = 4;
    config.ttsCacheBlockSize = 1024;
    config.ttsCacheBlockExtra = 64;
    // snprintf cuts a path that is too long for baseDir and still terminates it.
    snprintf(config.baseDir, sizeof config.baseDir, "%s", shipped.c_str());
    CusDLL_BeforSysInit(&config);
    CusDLL_QRT_InitTTS(shipped.c_str(), 0);
    const char16_t instruction[] = u"In 300 metres, turn left";
    const char16_t sentence[] =
        u"Keep right, then take the second exit at the roundabout, and continue for two kilometres on the main road";
    std::string capture = captureDir + "/000001-waveout.wav";
    Stats first, cut, cutCall;
    // The three rows share one layout. The unit is only a label, so the values pushed below must
    // already be in ms, hence the factor 1e3.
    for (Stats *st : {&first, &cut, &cutCall}) {
        st->width = 66;
        st->unit = "ms";
        st->decimals = 2;
    }
    for (int i = 0; i < rounds; i++) {
        // Size and write time are both noted before the call, since the first sample may come out
        // while the call is still running.
        off_t before = FileSize(capture);
        firstPcmWrite.store(0);
        int32_t r = CusDLL_PlaySoundEx(instruction, 1, 2);
        // Started on return, so the figure is the wait left after the call, not the call's own
        // duration.
        double t0 = NowSec();
        // A refused submission ends the rounds, as there would be no sound to wait for.
        if (r <= 0)
            break;
        // A capture is timed by its file growing, and anything else by the write time noted in
        // firstPcmWrite. In the second case a round without a write within 2 s adds no value.
        if (!captureDir.empty()) {
            while (FileSize(capture) <= before && NowSec() < t0 + 2)
                usleep(50);
            first.values.push_back((NowSec() - t0) * 1e3);
        } else {
            while (firstPcmWrite.load() == 0 && NowSec() < t0 + 2)
                usleep(50);
            if (firstPcmWrite.load() > 0)
                first.values.push_back((firstPcmWrite.load() - t0) * 1e3);
        }
        WaitIdle(5);
        // A short pause after the job, so that its tail does not run into the next round.
        usleep(100000);
    }
    // The engine's output callback waits inside the staging for the device
    // while the sentence plays, so a cut at any point of it finds flite
    // mid-sentence.
    for (int i = 0; i < rounds; i++) {
        CusDLL_PlaySoundEx(sentence, 1, 2);
        // The cuts come 300 to 882 ms after the submission, in steps of 97 ms, and so meet the
        // sentence at seven different points.
        usleep(300000 + static_cast<useconds_t>(i % 7) * 97000);
        firstPcmDrop.store(0);
        // Taken before the call, because silencing the old job is part of the call being measured.
        double t0 = NowSec();
        CusDLL_PlaySoundEx(instruction, 1, 2);
        double t1 = NowSec();
        cutCall.values.push_back((t1 - t0) * 1e3);
        // The drop time is used only without a capture, and only if a drop was seen since the
        // reset above.
        if (captureDir.empty() && firstPcmDrop.load() > 0)
            cut.values.push_back((firstPcmDrop.load() - t0) * 1e3);
        // The instruction plays to its end, so the next sentence starts on an idle channel.
        WaitIdle(5);
    }
    // The module is taken down before the results are printed; the figures are already held in the
    // Stats objects.
    CusDLL_QRT_UnInitTTS();
    CusDLL_ExitNavi();
    TtsBindingReset();
    char what[160];
    snprintf(what, sizeof what, "%s: PlaySoundEx(type 2, turn instruction) returns -> first sample", label);
    first.Print(what);
    snprintf(what, sizeof what, "%s: cutting PlaySoundEx while flite speaks (silences inside it)", label);
    cutCall.Print(what);
    if (captureDir.empty()) {
        snprintf(what, sizeof what, "%s: cutting PlaySoundEx called -> old stream dropped", label);
        cut.Print(what);
    }
    PlAudioTestReset(nullptr);
    memset(&hostConfig, 0, sizeof hostConfig);
}

} // namespace

int main()
{
    // The pointer size tells the output of 32-bit and 64-bit builds apart.
    printf("bench_tts (%d-bit)\n", static_cast<int>(sizeof(void *) * 8));
    BenchRealTimeFactor();
    BenchAllocations();
    // BenchAllocations leaves the fake host reset; this call makes main independent of that before
    // it asks for the directory.
    fakehost::FakeHostReset();
    std::string capture = fakehost::TempDir() + "-capture";
    mkdir(capture.c_str(), 0700);
    // The directory is passed twice: inside the output name for the audio layer, and alone so that
    // EndToEnd can watch the file.
    EndToEnd("capture", ("capture:" + capture).c_str(), capture, 20);
    const char *alsa = getenv("CUSDLL_BENCH_ALSA");
    // Only the exact value "1" turns this on. The empty directory selects the timing by writes and
    // drops.
    if (alsa != nullptr && strcmp(alsa, "1") == 0)
        EndToEnd("alsa", "alsa", "", 20);
    else
        printf("alsa: skipped (set CUSDLL_BENCH_ALSA=1 with a working CUSDLL_ALSA_DEVICE)\n");
    std::string cmd = "rm -rf '" + capture + "'";
    // Only a failed removal of the capture directory makes the exit status non-zero; skipped
    // benches do not.
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
