// Plays arbitrary item lists through CusDLL_PlaySoundEx (type 1) on a
// running speech channel: the real copy, walk and item player, with WAV
// files, texts spoken by a small engine and voice-pack segments.
//
// Input: the job's length argument (4 bytes, little-endian), then the list
// as the host hands it over (a 2048-byte buffer, zero after the input).
// Kinds 0 and 2 point into host memory, so the harness walks the list by
// the documented rules and points every such item at one of its own paths
// or texts (or at nothing), chosen by the pointer's value; kind-4 pointers
// are voice-pack offsets and stay as they are.  Were the module's walk to
// land elsewhere it would follow a raw pointer, which the sanitizers show.
//
// Checked after each job: it ends (the status returns to 0), and the
// voice-pack bytes the channel asked the host for are no more than the
// walked kind-4 items allow (size - 16384 each, nothing for a size of 16384
// or less).  Everything runs on the virtual clock, so a job's drain and its
// blocks take no real time.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/host_config.h"
#include "cusdll.h"
#include "platform/platform.h"

namespace {

constexpr size_t kListBytes = CUSDLL_JOB_DATA_BYTES;
constexpr int64_t kBlock = 16384;
constexpr uint32_t kVoicePackBytes = 3 * 16384 + 500;

std::string dir;
std::string wavPaths[2];
const char16_t *const kTexts[2] = {u"Turn left", u"In 300 metres, keep right"};
std::atomic<uintptr_t> voicePack{0};
std::atomic<uint64_t> voicePackAsked{0};
CusDllTtsOutputProc output = nullptr;

CusDllFile FileOpen(const char *path, const char *mode)
{
    std::string p(path);
    for (char &c : p)
        if (c == '\\')
            c = '/';
    FILE *f = fopen(p.c_str(), mode);
    CusDllFile token = reinterpret_cast<CusDllFile>(f);
    if (f != nullptr && p.size() >= 13 && p.compare(p.size() - 13, 13, "VOICEWAVE.VPK") == 0)
        voicePack = token;
    return token;
}

uint32_t FileRead(void *dst, uint32_t size, uint32_t count, CusDllFile file)
{
    if (file == voicePack)
        voicePackAsked += uint64_t{size} * count;
    return static_cast<uint32_t>(fread(dst, size, count, reinterpret_cast<FILE *>(file)));
}

uint32_t FileWrite(const void *, uint32_t, uint32_t, CusDllFile) { return 0; }

int32_t FileSeek(CusDllFile file, int32_t offset, int32_t origin)
{
    return fseek(reinterpret_cast<FILE *>(file), offset, origin == 2 ? SEEK_END : SEEK_SET);
}

int32_t FileTell(CusDllFile file) { return static_cast<int32_t>(ftell(reinterpret_cast<FILE *>(file))); }

int32_t FileClose(CusDllFile file) { return fclose(reinterpret_cast<FILE *>(file)); }

void *MemAlloc(uint32_t size) { return malloc(size == 0 ? 1 : size); }

void MemFree(void *p) { free(p); }

// An engine that speaks 40 samples per unit of text through the output
// callback, in pieces, until a piece is refused.
int32_t TtsCreate(uintptr_t *handle, void *, uint32_t, uint32_t, TtsResource *, uint32_t, uint32_t, const char *)
{
    *handle = 1;
    return 0;
}

int32_t TtsSetParam(uintptr_t, uint32_t parameter, intptr_t value)
{
    if (parameter == 1025)
        output = reinterpret_cast<CusDllTtsOutputProc>(value);
    return 0;
}

int32_t TtsGetParam(uintptr_t, uint32_t, intptr_t *) { return 0; }

int32_t TtsSynthText(uintptr_t, const cusdll_wchar *text, int32_t)
{
    int16_t piece[400];
    for (size_t i = 0; text[i] != 0 && output != nullptr; i++) {
        for (size_t k = 0; k < 40; k++)
            piece[k] = static_cast<int16_t>(text[i] * 3 + k);
        if (output(0, 0, piece, 80) != 0)
            break;
    }
    return 0;
}

int32_t TtsHandle(uintptr_t) { return 0; }

std::string WriteFile(const std::string &name, size_t bytes, uint8_t seed)
{
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    for (size_t i = 0; i < bytes; i++)
        fputc(static_cast<int>((i * 7 + seed) & 0xFF), f);
    fclose(f);
    return path;
}

void RemoveFiles()
{
    for (const char *name : {"VOICEWAVE.VPK", "Resource.irf", "a.wav", "b.wav"})
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// The harness's own reading of the list: the items the walk visits, by the
// documented rules.  Kinds 0 and 2 get host pointers; the result is the
// most voice-pack bytes the items may have read.
uint64_t WalkAndPoint(uint8_t *list, uint32_t n)
{
    const uint32_t item = sizeof(SpeechJobItem);
    uint64_t allowed = 0;
    uint32_t at = 0;
    while (n - at >= item) {
        SpeechJobItem it;
        memcpy(&it, list + at, item);
        uint32_t step = item;
        if (it.kind == 0 || it.kind == 2) {
            // 0 (a zero-filled list) and 3 point at nothing.
            uintptr_t choice = it.pointer % 4;
            if (choice == 0 || choice == 3)
                it.pointer = 0;
            else if (it.kind == 0)
                it.pointer = reinterpret_cast<uintptr_t>(wavPaths[choice - 1].c_str());
            else
                it.pointer = reinterpret_cast<uintptr_t>(kTexts[choice - 1]);
            memcpy(list + at, &it, item);
            step += static_cast<uint32_t>(it.size);
            if (step < item)
                break;
        } else if (it.kind == 4 && it.size > kBlock) {
            allowed += static_cast<uint64_t>(int64_t{it.size} - kBlock);
        }
        if (step > n - at)
            break;
        at += step;
    }
    return allowed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/cusdll-fuzz-items-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    dir = tmpl;
    WriteFile("VOICEWAVE.VPK", kVoicePackBytes, 1);
    WriteFile("Resource.irf", 64, 2);
    wavPaths[0] = WriteFile("a.wav", 44 + 3000, 3);
    wavPaths[1] = WriteFile("b.wav", 44 + 16384 + 100, 4);
    atexit(RemoveFiles);

    PlAudioTestReset("null");
    PlClockUseVirtual(true);
    PlClockJoin();
    HostConfig config;
    memset(&config, 0, sizeof config);
    snprintf(config.baseDir, sizeof config.baseDir, "%s", dir.c_str());
    config.speechMode = 1;
    config.fileOpen = FileOpen;
    config.fileRead = FileRead;
    config.fileWrite = FileWrite;
    config.fileSeek = FileSeek;
    config.fileTell = FileTell;
    config.fileClose = FileClose;
    config.memAlloc = MemAlloc;
    config.memFree = MemFree;
    config.ttsCreate = TtsCreate;
    config.ttsSetParam = TtsSetParam;
    config.ttsGetParam = TtsGetParam;
    config.ttsSynthText = TtsSynthText;
    config.ttsStop = TtsHandle;
    config.ttsDestroy = TtsHandle;
    config.ttsHeapSize = 1024;
    config.ttsCacheCount = 1;
    config.ttsCacheBlockSize = 64;
    if (CusDLL_BeforSysInit(&config) != 2 || CusDLL_QRT_InitTTS(dir.c_str(), 0) != 0 || voicePack == 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    static uint8_t list[kListBytes];
    if (size < 4)
        return 0;
    int32_t length;
    memcpy(&length, input, 4);
    size_t bytes = size - 4 < kListBytes ? size - 4 : kListBytes;
    memset(list, 0, sizeof list);
    memcpy(list, input + 4, bytes);
    bool fits = length != 0 && static_cast<uint32_t>(length) <= kListBytes;
    uint64_t allowed = fits ? WalkAndPoint(list, static_cast<uint32_t>(length)) : 0;

    voicePackAsked = 0;
    int32_t result = CusDLL_PlaySoundEx(list, length, 1);
    if ((result > 0) != fits)
        abort();
    // A job's blocks and its drain are virtual time; an hour of it means
    // the job never ends.
    for (int waited = 0; CusDLL_GetPlayingStatus() != 0; waited += 50) {
        if (waited > 3600 * 1000)
            abort();
        Sleep(50);
    }
    if (voicePackAsked > allowed) {
        fprintf(stderr, "voice pack: %llu bytes read, the items allow %llu\n",
                static_cast<unsigned long long>(voicePackAsked.load()), static_cast<unsigned long long>(allowed));
        abort();
    }
    return 0;
}
