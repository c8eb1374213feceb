// TTS figures: real-time factor of the reference host's flite engine, and
// heap allocations inside the engine binding per spoken block.
//
// The binding's samples go to the stand-in staging of tests/support (this
// build carries no speech channel), so the figures that need the device
// (first sample at the device, cut to silence) are not measured here.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_config.h"
#include "speech/speech.h"
#include "speech/tts_binding.h"
#include "support/alloc_counter.h"
#include "support/fake_host.h"
#include "support/tts_staging_double.h"
#include "tts_flite.h"

namespace {

constexpr uint32_t kBlockBytes = 16384;
constexpr int kBlocks = 64;
constexpr uint32_t kPieceBytes = 1000;

uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- Real-time factor of flite ---------------------------------------------

uint64_t spokenBytes = 0;
int32_t CountBytes(uintptr_t, uintptr_t, const void *, uint32_t byteCount)
{
    spokenBytes += byteCount;
    return 0;
}

int32_t ReadStdio(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    FILE *f = reinterpret_cast<FILE *>(source);
    if (fseek(f, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    return static_cast<int32_t>(fread(dst, count, 1, f));
}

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
    entry.source = reinterpret_cast<uintptr_t>(f);
    entry.readProc = ReadStdio;
    uintptr_t handle = 0;
    FliteTtsCreate(&handle, nullptr, 0, 0, &entry, 1, 0, "");
    fclose(f);
    FliteTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&CountBytes));
    const char16_t *texts[] = {u"In 300 metres, turn left", u"Keep right, then take the second exit at the roundabout"};
    for (const char16_t *text : texts) {
        for (int32_t role : {0, 4}) {
            FliteTtsSetParam(handle, 1280, role);
            FliteTtsSynthText(handle, text, -1); // warm
            spokenBytes = 0;
            const int rounds = 20;
            uint64_t t0 = NowNs();
            for (int i = 0; i < rounds; i++)
                FliteTtsSynthText(handle, text, -1);
            double seconds = (NowNs() - t0) / 1e9;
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
CusDllTtsOutputProc benchOutput;
int32_t QuietCreate(uintptr_t *handle, void *, uint32_t, uint32_t, TtsResource *, uint32_t, uint32_t, const char *)
{
    *handle = 1;
    return 0;
}
int32_t QuietSetParam(uintptr_t, uint32_t parameter, intptr_t value)
{
    if (parameter == 1025)
        benchOutput = reinterpret_cast<CusDllTtsOutputProc>(value);
    return 0;
}
int32_t QuietGetParam(uintptr_t, uint32_t, intptr_t *) { return 0; }
int32_t QuietSynth(uintptr_t, const cusdll_wchar *, int32_t)
{
    for (uint32_t sent = 0; sent < kBlocks * kBlockBytes; sent += kPieceBytes)
        if (benchOutput(0, 0, pieceBuffer, kPieceBytes) != 0)
            return -1;
    return 0;
}
int32_t QuietStop(uintptr_t) { return 0; }
int32_t QuietDestroy(uintptr_t) { return 0; }

void BenchAllocations()
{
    fakehost::FakeHostReset();
    stagingdouble::Reset();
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
    fakehost::WriteFile("Resource.irf", "resource");
    CopyHostConfig(&config);
    TtsInit(fakehost::TempDir().c_str());
    // Once to size the stand-in staging's record; clearing keeps its room.
    TtsSpeak(u"warm");
    stagingdouble::Reset();
    int hostBefore = fakehost::Memory().allocations;
    long heapBefore = bench::Allocations();
    uint64_t t0 = NowNs();
    TtsSpeak(u"counted");
    uint64_t ns = NowNs() - t0;
    long heap = bench::Allocations() - heapBefore;
    int host = fakehost::Memory().allocations - hostBefore;
    size_t blocks = stagingdouble::Staged().size() / kBlockBytes;
    if (BENCH_COUNTS_ALLOCATIONS)
        printf("allocations per spoken block in the binding: %.3f heap, %.3f memAlloc (%zu blocks in %u-byte "
               "pieces, %.1f us per block through the output callback)\n",
               static_cast<double>(heap) / blocks, static_cast<double>(host) / blocks, blocks, kPieceBytes,
               ns / 1000.0 / blocks);
    else
        printf("allocations: not counted in a sanitizer build (memAlloc per block %.3f)\n",
               static_cast<double>(host) / blocks);
    TtsBindingReset();
    memset(&hostConfig, 0, sizeof hostConfig);
    fakehost::FakeHostReset();
}

} // namespace

int main()
{
    printf("bench_tts (%d-bit)\n", static_cast<int>(sizeof(void *) * 8));
    BenchRealTimeFactor();
    BenchAllocations();
    printf("not measured here (they need the speech channel and its device): time from CusDLL_PlaySoundEx to the "
           "first sample at the device, time from a cutting job to silence\n");
    return 0;
}
