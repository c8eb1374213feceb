// TTS figures through the module: CusDLL_PlaySoundEx (type 2) returning ->
// the first sample at the device for a turn instruction spoken by the
// reference host's engines (flite in English, espeak-ng in Mandarin), a
// cutting job's submission -> silence while the engine is mid-sentence, the
// engines' real-time factor, and heap and memAlloc allocations inside the
// module per spoken block.  Per engine and language: the time to the first
// sample and the CPU per second of speech through the host's engine entries,
// beside the engine alone (espeak-ng's library without the entries' UTF-8
// conversion and resampling) and the engine's own command on the same text.
//
// Run: build/bench/bench_tts
//      scripts/alsa-pulse-tests.sh build --bench   (adds the ALSA figures)
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "tts_espeak.h"
#include "tts_flite.h"
#include "tts_voices.h"

#if CUSDLL_HAVE_ESPEAK
#include <espeak-ng/speak_lib.h>
#endif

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

// The pieces do not divide a block: 16384 / 1000 leaves 384 bytes, so pieces run across block
// borders and the staging has to split them.
constexpr uint32_t kBlockBytes = 16384;
constexpr int kBlocks = 64;
constexpr uint32_t kPieceBytes = 1000;

// ---- Real-time factor of flite ---------------------------------------------

uint64_t spokenBytes = 0;
// Returning 0 asks the engine to go on. The sound itself is dropped, so what is timed is the
// synthesis alone.
int32_t CountBytes(uintptr_t, uintptr_t, const void *, uint32_t byteCount)
{
    spokenBytes += byteCount;
    return 0;
}

// Reads one item of `count` bytes, so the result is 1 for a complete read and 0 for a short one; a
// partial read is not reported as success.
int32_t ReadStdio(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    FILE *f = reinterpret_cast<FILE *>(source);
    if (fseek(f, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    return static_cast<int32_t>(fread(dst, count, 1, f));
}

// Speaks two texts in two roles straight through flite's entries, without the module or a device,
// and sets the time taken against the length of the sound.
void BenchRealTimeFactor()
{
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
    // The FILE pointer travels as an integer and ReadStdio turns it back.
    entry.source = reinterpret_cast<uintptr_t>(f);
    entry.readProc = ReadStdio;
    uintptr_t handle = 0;
    // The file is closed as soon as this returns, so the resource must be read within the call and
    // not later, during synthesis.
    FliteTtsCreate(&handle, nullptr, 0, 0, &entry, 1, 0, "");
    fclose(f);
    // Parameter 1025 carries the output callback as an integer. It is set before the first
    // synthesis, since the engine delivers its sound through it.
    FliteTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&CountBytes));
    const char16_t *texts[] = {u"In 300 metres, turn left", u"Keep right, then take the second exit at the roundabout"};
    for (const char16_t *text : texts) {
        for (int32_t role : {0, 4}) {
            FliteTtsSetParam(handle, 1280, role);
            // This run pays for anything set up on first use. Its bytes are dropped by the reset
            // on the next line, so neither time nor sound of it is counted.
            FliteTtsSynthText(handle, text, -1); // warm
            spokenBytes = 0;
            const int rounds = 20;
            uint64_t t0 = NowNs();
            for (int i = 0; i < rounds; i++)
                FliteTtsSynthText(handle, text, -1);
            double seconds = (NowNs() - t0) / 1e9;
            // Two bytes a sample at 16000 samples a second: 640000 bytes are 20 s of speech. Time
            // and bytes both cover all 20 rounds, so their ratio needs no division by rounds; a
            // factor of 0.01 means 10 ms of work for each second of speech.
            double audio = spokenBytes / 2.0 / 16000.0;
            printf("real-time factor, role %d, %zu-unit text: %.4f (%.1f ms to synthesise %.2f s of speech)\n", role,
                   std::char_traits<char16_t>::length(text), seconds / audio, seconds * 1000 / rounds, audio / rounds);
        }
    }
    FliteTtsDestroy(handle);
}

// ---- Per engine and language, beside the engine alone and its command -------

struct FirstSample {
    // A `first` of 0 means that no sound has come yet. Assigning a fresh FirstSample before a
    // round brings that state back.
    uint64_t start = 0, first = 0, bytes = 0;
} firstSample;
int32_t TimeFirstSample(uintptr_t, uintptr_t, const void *, uint32_t byteCount)
{
    // An engine calls this many times for one text; the time is kept from the first call, while
    // the bytes add up over all of them.
    if (firstSample.first == 0)
        firstSample.first = NowNs();
    firstSample.bytes += byteCount;
    return 0;
}

// Covers child processes that have ended and been waited for, so a reading taken before pclose
// would miss the command just run.
double ChildCpuSec()
{
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The command's time to the first byte of sound on its standard output
// (after the 44-byte WAV header; for a command that writes a file, when it
// has ended) and its CPU time; false when it does not run.
bool RunCommand(const std::string &line, bool streams, double *firstMs, double *cpuSec)
{
    double cpu0 = ChildCpuSec();
    uint64_t t0 = NowNs();
    // A command that writes a file prints nothing itself, so after its success the shell prints 45
    // zeros: one byte more than the header, which passes the same test as real sound. If the
    // command fails, && skips the printf and no byte arrives.
    FILE *p = popen((line + (streams ? "" : " && printf '%045d' 0")).c_str(), "r");
    if (p == nullptr)
        return false;
    char buffer[4096];
    size_t got = 0;
    uint64_t first = 0;
    // The pipe is read to its end even after the first sound was timed; otherwise the command
    // would block on a full pipe or be ended by a closed one, and its CPU time would be wrong.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) {
        got += n;
        // More than 44 bytes means that at least one byte of sound is there. If the first read
        // brings the 44 header bytes alone, the time is taken at the next read.
        if (first == 0 && got > 44)
            first = NowNs();
    }
    // pclose waits for the shell, and that adds the command's CPU time to the children's total
    // read below.
    int status = pclose(p);
    *firstMs = (first - t0) / 1e6;
    *cpuSec = ChildCpuSec() - cpu0;
    // When this is false the two results may be meaningless: with no sound, `first` is 0 and the
    // subtraction wraps. The caller prints them if every round returned true.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && first != 0;
}

#if CUSDLL_HAVE_ESPEAK
uint64_t aloneSamples = 0, aloneFirst = 0;
// Counts samples, not bytes. espeak-ng also calls with a null pointer to mark the end of the
// synthesis, hence the test; returning 0 lets it go on.
int AloneCallback(short *wav, int count, espeak_EVENT *)
{
    if (wav != nullptr && count > 0) {
        if (aloneFirst == 0)
            aloneFirst = NowNs();
        aloneSamples += static_cast<uint64_t>(count);
    }
    return 0;
}
#endif

// Runs the same text three ways for each voice: through the host's entries, through espeak-ng's
// library directly, and as a command in a child process. CPU time is divided by seconds of speech,
// so that engines speaking at different speeds can be compared.
void BenchEnginesBesideTheirCommands()
{
    struct Case {
        const char *voice, *language;
        const char16_t *text;
        const char *command; // TEXT: the text's file
        bool streams;        // the command writes its sound to standard output as it goes
    } const cases[] = {
        {kFliteVoice, "English", u"In 300 metres, turn left, then keep right at the fork.",
         "flite -voice kal16 -f TEXT -o /dev/null", false},
        {"en", "English", u"In 300 metres, turn left, then keep right at the fork.", "espeak-ng -v en --stdout -f TEXT",
         true},
        {"cmn", "Mandarin", u"前方三百米右转，然后在岔路口靠右行驶。", "espeak-ng -v cmn --stdout -f TEXT", true},
        {"yue", "Cantonese", u"前面三百米右轉，然後喺岔路口靠右行駛。", "espeak-ng -v yue --stdout -f TEXT", true},
        {"de", "German", u"In dreihundert Metern links abbiegen, dann an der Gabelung rechts halten.",
         "espeak-ng -v de --stdout -f TEXT", true},
    };
    // The entry holds the address of this string, so it must outlive each HostTtsCreate call in
    // the loop.
    std::string image = FliteResourceBytes("voice=yp\npitch=105\nrange=14\nstretch=1.0\n");
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(&image);
    entry.readProc = [](uintptr_t source, void *dst, uint32_t offset, uint32_t count) -> int32_t {
        const std::string &im = *reinterpret_cast<const std::string *>(source);
        // The offset is tested first, so that the subtraction cannot wrap. With 100 bytes, offset
        // 60 and count 41 are refused because 40 remain. Success is -1 here and 1 in ReadStdio:
        // any value but 0 serves.
        if (dst == nullptr || offset > im.size() || count > im.size() - offset)
            return 0;
        memcpy(dst, im.data() + offset, count);
        return -1;
    };
    const int repeats = 6, rounds = 5;
    printf("per engine and language (the text %d times over, %d rounds; CPU per second of speech; first sample "
           "after the synthesis call, the command's after its start):\n",
           repeats, rounds);
    for (const Case &c : cases) {
        // An empty answer means that the voice can be used; any other text skips the row, so the
        // bench also runs where some voices are missing.
        if (!CheckHostVoice(c.voice).empty()) {
            printf("  %-6s %-9s not installed\n", c.voice, c.language);
            continue;
        }
        std::u16string text;
        for (int i = 0; i < repeats; i++)
            text += std::u16string(c.text) + u" ";
        // The voice is chosen before the handle is created and put back after it is destroyed, so
        // one row does not affect the next.
        SetHostTtsVoice(c.voice);
        uintptr_t h = 0;
        HostTtsCreate(&h, nullptr, 0, 0, &entry, 1, 0, "");
        HostTtsSetParam(h, 1025, reinterpret_cast<intptr_t>(&TimeFirstSample));
        // One short run first, so that loading the voice is not charged to the first measured
        // round.
        HostTtsSynthText(h, c.text, -1); // warm
        Stats first;
        first.unit = "ms";
        first.decimals = 2;
        double cpu = 0, speech = 0;
        for (int r = 0; r < rounds; r++) {
            firstSample = FirstSample();
            firstSample.start = NowNs();
            double c0 = CpuSec();
            HostTtsSynthText(h, text.c_str(), -1);
            cpu += CpuSec() - c0;
            // 32000 bytes are one second at 16 bits and 16000 samples, the rate at which the
            // host's entries deliver sound.
            speech += firstSample.bytes / 32000.0;
            first.values.push_back((firstSample.first - firstSample.start) / 1e6);
        }
        HostTtsDestroy(h);
        SetHostTtsVoice("");
        // Sorted to take the median: with 5 rounds that is the value at index 2, so one slow round
        // does not shift it.
        std::sort(first.values.begin(), first.values.end());
        double hostCpu = cpu / speech, hostFirst = first.values[first.values.size() / 2];

        // The engine alone: espeak-ng's library on the same UTF-8 text.
        double aloneCpu = 0, aloneFirstMs = 0;
#if CUSDLL_HAVE_ESPEAK
        // flite has no counterpart here, so its aloneCpu stays 0 and the printing below leaves
        // that part out. Building a std::string makes this compare the text and not two pointers.
        if (c.voice != std::string(kFliteVoice)) {
            std::string utf8 = Utf16ToUtf8Text(text.c_str(), -1, 1 << 20);
            // espeak-ng keeps one callback and one voice for the whole process. This block does
            // not initialise the library itself: it relies on the host's entries having done so
            // above, and takes over the callback after their handle is destroyed.
            espeak_SetSynthCallback(AloneCallback);
            espeak_SetVoiceByName(c.voice);
            double acpu = 0, aspeech = 0, afirst = 0;
            for (int r = 0; r < rounds; r++) {
                aloneSamples = 0;
                aloneFirst = 0;
                uint64_t t0 = NowNs();
                double c0 = CpuSec();
                // The size includes the terminating zero, as espeak_Synth expects. The counters
                // are read as soon as the call returns, which needs a library set up to finish the
                // synthesis within the call.
                espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
                acpu += CpuSec() - c0;
                // The library alone delivers its own 22050 samples a second, not the 16000 that
                // the host's entries resample to; 44100 samples are 2 s.
                aspeech += aloneSamples / 22050.0;
                afirst += (aloneFirst - t0) / 1e6;
            }
            aloneCpu = acpu / aspeech;
            aloneFirstMs = afirst / rounds;
        }
#endif
        // The command, on the same text in a file.
        std::string file = fakehost::WriteFile("bench-text.txt", Utf16ToUtf8Text(text.c_str(), -1, 1 << 20));
        std::string line = c.command;
        // Each command in the table must contain TEXT: without it find gives npos and replace
        // throws.
        line.replace(line.find("TEXT"), 4, file);
        double cmdFirst = 0, cmdCpu = 0, f = 0, cs = 0;
        bool ran = true;
        for (int r = 0; r < rounds && ran; r++) {
            // The redirection goes on before RunCommand adds its printf, so it applies to the
            // engine's command. The first failure ends the rounds, and the row then says that the
            // command did not run.
            ran = RunCommand(line + " 2>/dev/null", c.streams, &f, &cs);
            cmdFirst += f / rounds;
            cmdCpu += cs;
        }
        cmdCpu /= speech; // the same speech, near enough: the same engine and text
        printf("  %-6s %-9s host entries: first sample %.2f ms, CPU %.4f s/s", c.voice, c.language, hostFirst, hostCpu);
        // Skipped when the engine was not run alone, which also avoids a division by zero. A ratio
        // of 2.00x means that the host's entries used twice the CPU.
        if (aloneCpu > 0)
            printf("; engine alone: %.2f ms, %.4f s/s (%.2fx)", aloneFirstMs, aloneCpu, hostCpu / aloneCpu);
        if (ran)
            printf("; '%s': %.2f ms, %.4f s/s (%.2fx)", c.command, cmdFirst, cmdCpu, hostCpu / cmdCpu);
        else
            printf("; its command did not run (%s)", c.command);
        printf("\n");
    }
}

// ---- Allocations in the binding per spoken block ----------------------------

// An engine that allocates nothing: it speaks kBlocks blocks from one static
// buffer in pieces.
unsigned char pieceBuffer[kPieceBytes];
// Set by QuietSetParam and called by QuietSynth, so the module has to pass its callback before it
// asks for speech.
CusDllTtsOutputProc benchOutput;
// Gives out a fixed non-zero handle; the other Quiet entries ignore it.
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
// Sends 1049 pieces, the first count to reach 64 * 16384 = 1048576 bytes, so 424 bytes go beyond
// the last full block. A non-zero answer from the callback stops it at once, as when a job is cut.
int32_t QuietSynth(uintptr_t, const cusdll_wchar *, int32_t)
{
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
    // The file must be in place before the TTS initialisation is given its directory. What it says
    // does not matter to this engine, since QuietCreate never reads it.
    fakehost::WriteFile("Resource.irf", "resource");
    CusDLL_BeforSysInit(&config);
    CusDLL_QRT_InitTTS(fakehost::TempDir().c_str(), 0);
    const char16_t text[] = u"counted";
    // Once first, so that what the platform layer sets up once is not counted.
    CusDLL_PlaySoundEx(text, 1, 2);
    while (CusDLL_GetPlayingStatus() == 1)
        Sleep(100);
    // Two separate counts: the fake host's memAlloc calls and the process's heap allocations. Both
    // start after the first job has ended, and the second job repeats the same work.
    int hostBefore = fakehost::Memory().allocations;
    long heapBefore = bench::Allocations();
    double cpu0 = CpuSec();
    CusDLL_PlaySoundEx(text, 1, 2);
    while (CusDLL_GetPlayingStatus() == 1)
        Sleep(100);
    double cpu = CpuSec() - cpu0;
    long heap = bench::Allocations() - heapBefore;
    int host = fakehost::Memory().allocations - hostBefore;
    // The totals include the submission and are spread over the 64 blocks, so a single allocation
    // for each block would show as 1.000.
    const double blocks = kBlocks;
    if (BENCH_COUNTS_ALLOCATIONS)
        printf("per spoken block through CusDLL_PlaySoundEx(type 2): %.3f heap allocations, %.3f memAlloc, CPU %.1f us "
               "(%d blocks in %u-byte pieces, null output)\n",
               static_cast<double>(heap) / blocks, static_cast<double>(host) / blocks, cpu * 1e6 / blocks, kBlocks,
               kPieceBytes);
    else
        printf("allocations: not counted in a sanitizer build (memAlloc per block %.3f)\n",
               static_cast<double>(host) / blocks);
    // The speech side is taken down before the audio output and the clock it runs on, in the
    // reverse of the order above.
    CusDLL_QRT_UnInitTTS();
    CusDLL_ExitNavi();
    TtsBindingReset();
    PlAudioTestReset(nullptr);
    PlClockLeave();
    PlClockUseVirtual(false);
    // The global config still points at the Quiet entries; clearing it keeps them from reaching
    // the next benchmark.
    memset(&hostConfig, 0, sizeof hostConfig);
    fakehost::FakeHostReset();
}

// ---- The reference engine end to end, on the real clock ---------------------

struct Instructions {
    // The short instruction is timed to its first sample and also serves as the job that cuts. The
    // sentence has to be long enough to be still playing when the cut comes.
    const char *voice;
    const char16_t *instruction, *sentence;
};
const Instructions kEnglish = {
    kFliteVoice, u"In 300 metres, turn left",
    u"Keep right, then take the second exit at the roundabout, and continue for two kilometres on the main road"};
const Instructions kMandarin = {"cmn", u"前方三百米左转",
                                u"保持右侧行驶，然后在环岛走第二个出口，沿主路继续行驶两公里"};

// Drives the module as a host would: install the voices, initialise, submit type-2 jobs. An empty
// captureDir stands for a real device, where the moment of silence is read from the drop probe; a
// capture run reports the length of the cutting call instead.
void EndToEnd(const char *label, const char *audio, const std::string &captureDir, int rounds,
              const Instructions &words = kEnglish)
{
    if (!CheckHostVoice(words.voice).empty()) {
        printf("%s: end to end: no voice %s\n", label, words.voice);
        return;
    }
    const std::string shipped = std::string(CUSDLL_SOURCE_DIR) + "/data/tts";
    fakehost::FakeHostReset();
    PlAudioTestReset(audio);
    HostConfig config = fakehost::MakeConfig();
    // The engine entries and the voice must be in the config before CusDLL_BeforSysInit receives
    // it.
    InstallHostVoices(config);
    SetHostTtsVoice(words.voice);
    config.speechMode = 1;
    config.ttsHeapSize = 4096;
    config.ttsCacheCount = 4;
    config.ttsCacheBlockSize = 1024;
    config.ttsCacheBlockExtra = 64;
    // snprintf cuts a path that is too long for the field and still terminates it.
    snprintf(config.baseDir, sizeof config.baseDir, "%s", shipped.c_str());
    CusDLL_BeforSysInit(&config);
    CusDLL_QRT_InitTTS(shipped.c_str(), 0);
    const char16_t *instruction = words.instruction;
    const char16_t *sentence = words.sentence;
    std::string capture = captureDir + "/000001-waveout.wav";
    Stats first, cut, cutCall;
    for (Stats *st : {&first, &cut, &cutCall}) {
        st->width = 66;
        st->unit = "ms";
        st->decimals = 2;
    }
    for (int i = 0; i < rounds; i++) {
        // Size and probe are taken before the submission, so that even a very quick first sample
        // counts as new.
        off_t before = FileSize(capture);
        firstPcmWrite.store(0);
        int32_t r = CusDLL_PlaySoundEx(instruction, 1, 2);
        double t0 = NowSec();
        if (r <= 0)
            break;
        // Measured from the return of the call, which leaves out the call's own time. Without a
        // capture an empty name is passed, as there is no file to watch.
        double took = FirstSampleAfter(t0, captureDir.empty() ? std::string() : capture, before);
        if (took >= 0)
            first.values.push_back(took * 1e3);
        WaitIdle(5);
        usleep(100000);
    }
    // The engine's output callback waits inside the staging for the device
    // while the sentence plays, so a cut at any point of it finds flite
    // mid-sentence.
    for (int i = 0; i < rounds; i++) {
        CusDLL_PlaySoundEx(sentence, 1, 2);
        // The cut comes 300 to 882 ms into the sentence (i = 6 adds 6 * 97 = 582 ms), and from i =
        // 7 on the delays repeat.
        usleep(300000 + static_cast<useconds_t>(i % 7) * 97000);
        // Cleared after the wait and right before the cut, so a drop made while the sentence was
        // starting is not taken for the cut's.
        firstPcmDrop.store(0);
        double t0 = NowSec();
        CusDLL_PlaySoundEx(instruction, 1, 2);
        double t1 = NowSec();
        cutCall.values.push_back((t1 - t0) * 1e3);
        // Zero means that no drop was seen, and such a round is left out of this figure, though
        // its call time was already kept.
        if (captureDir.empty() && firstPcmDrop.load() > 0)
            cut.values.push_back((firstPcmDrop.load() - t0) * 1e3);
        // The cutting instruction is a job of its own; it has to finish before the next sentence
        // is submitted.
        WaitIdle(5);
    }
    // The module is shut down before the host's voice is changed back, so no engine is speaking at
    // that point.
    CusDLL_QRT_UnInitTTS();
    CusDLL_ExitNavi();
    TtsBindingReset();
    SetHostTtsVoice("");
    char what[160];
    snprintf(what, sizeof what, "%s: PlaySoundEx(type 2, turn instruction) returns -> first sample", label);
    first.Print(what);
    snprintf(what, sizeof what, "%s: cutting PlaySoundEx while %s speaks (silences inside it)", label, words.voice);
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
    printf("bench_tts (%d-bit)\n", static_cast<int>(sizeof(void *) * 8));
    BenchRealTimeFactor();
    BenchAllocations();
    // Called before TempDir is asked for the name on which both capture directories are built.
    fakehost::FakeHostReset();
    std::string capture = fakehost::TempDir() + "-capture";
    mkdir(capture.c_str(), 0700);
    EndToEnd("capture", ("capture:" + capture).c_str(), capture, 20);
    // Each capture run gets its own directory, because EndToEnd watches the same file name in
    // whichever one it is given.
    std::string captureCmn = capture + "-cmn";
    mkdir(captureCmn.c_str(), 0700);
    EndToEnd("capture, cmn", ("capture:" + captureCmn).c_str(), captureCmn, 10, kMandarin);
    BenchEnginesBesideTheirCommands();
    const char *alsa = getenv("CUSDLL_BENCH_ALSA");
    // Any value other than exactly 1 counts as not set, so a machine without a working device
    // skips these runs.
    if (alsa != nullptr && strcmp(alsa, "1") == 0) {
        EndToEnd("alsa", "alsa", "", 20);
        EndToEnd("alsa, cmn", "alsa", "", 10, kMandarin);
    } else
        printf("alsa: skipped (set CUSDLL_BENCH_ALSA=1 with a working CUSDLL_ALSA_DEVICE)\n");
    std::string cmd = "rm -rf '" + capture + "' '" + captureCmn + "'";
    // As in the speech bench, a non-zero exit means that the clean-up failed, not that a figure
    // was bad.
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
