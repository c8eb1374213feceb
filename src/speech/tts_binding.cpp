// The TTS engine binding.
//
// The engine is the host's: the module prepares its work memory and the
// resource table it reads from, creates one instance, configures it with a
// fixed parameter list and routes its samples into the speech channel's
// staging.  Nothing inside the resource files is read by the module.
//
// Memory comes from the host's memAlloc and goes back through memFree; files
// are opened only through the host's file entries.  A host entry that is
// missing makes the step that needs it fail, never a call through null.
//
// The engine is called from the host's threads (create, destroy, set
// parameters, stop) and from the speech worker (synthesise, stop after each
// job).  The engine lock keeps every call but the synthesis from overlapping a
// replacement or a release of the instance; the synthesis itself is kept
// out of them by cutting the text and waiting for the worker, and by
// speaking, which a replacement finds set and refuses.  ttsStop must reach
// a running synthesis, so the lock is never held across it.
#include "speech/tts_binding.h"

#include <cstdio>
#include <cstring>

#include "config/host_config.h"
#include "platform/platform.h"
#include "speech/speech.h"
#include "speech/speech_staging.h"

TtsBindingState ttsBinding;

namespace {

// What outlives the binding's record, which a reset clears: the lock, and
// whether the worker is inside ttsSynthText (written under the lock).  A
// worker that outlived its module life clears speaking only in its own life.
struct TtsEngineGate {
    CRITICAL_SECTION lock;
    bool speaking;
    uint32_t speakingLife;
};
TtsEngineGate engineGate;

CRITICAL_SECTION *EngineLock()
{
    static bool ready = [] {
        InitializeCriticalSection(&engineGate.lock);
        return true;
    }();
    (void)ready;
    return &engineGate.lock;
}

struct EngineGuard {
    EngineGuard() { EnterCriticalSection(EngineLock()); }
    ~EngineGuard() { LeaveCriticalSection(EngineLock()); }
    EngineGuard(const EngineGuard &) = delete;
    EngineGuard &operator=(const EngineGuard &) = delete;
};

} // namespace

const char voiceFiles[5][32] = {"voice_yp.irf", "voice_xm.irf", "voice_xr.irf", "voice_xl.irf", "voice_yf.irf"};

namespace {

constexpr size_t kPathSize = 260;
constexpr int32_t kMaxRole = 4;
constexpr uint32_t kParamRole = 1280;
// The last argument of ttsCreate is the engine's own; ours ignore it.
constexpr char kEngineArgument[] = "cusdll";

// ---- Host entries, each tolerating a missing slot ------------------------

void *Obtain(int64_t size)
{
    if (hostConfig.memAlloc == nullptr || size < 0 || size > static_cast<int64_t>(UINT32_MAX))
        return nullptr;
    return hostConfig.memAlloc(static_cast<uint32_t>(size));
}

void Release(void *address)
{
    if (address != nullptr && hostConfig.memFree != nullptr)
        hostConfig.memFree(address);
}

CusDllFile OpenFile(const char *path)
{
    if (hostConfig.fileOpen == nullptr)
        return 0;
    return hostConfig.fileOpen(path, "rb");
}

void CloseFile(CusDllFile file)
{
    if (file != 0 && hostConfig.fileClose != nullptr)
        hostConfig.fileClose(file);
}

void SeekFile(CusDllFile file, uint32_t offset, int32_t origin)
{
    if (hostConfig.fileSeek != nullptr)
        hostConfig.fileSeek(file, static_cast<int32_t>(offset), origin);
}

uint32_t ReadFromFile(void *dst, uint32_t size, uint32_t count, CusDllFile file)
{
    if (hostConfig.fileRead == nullptr)
        return 0;
    return hostConfig.fileRead(dst, size, count, file);
}

// ---- Small helpers ---------------------------------------------------------

// Cache block size: the two size terms together (computed wide, so that no
// setting can overflow it).
int64_t CacheBlock() { return int64_t{hostConfig.ttsCacheBlockSize} + hostConfig.ttsCacheBlockExtra; }

void ShowAllocationMessage(HWND owner) { MessageBoxW(owner, u"TTS内存分配失败", nullptr, MB_OK); }

HWND HostWindow() { return static_cast<HWND>(hostConfig.hostWindow); }

// Formats directory + "\" + name into path; false when it does not fit
// (the file is then treated as missing).
bool FormatPath(char (&path)[kPathSize], const char *directory, size_t directoryMax, const char *name)
{
    size_t length = strnlen(directory, directoryMax);
    if (length >= kPathSize)
        return false;
    int n = snprintf(path, sizeof path, "%.*s\\%s", static_cast<int>(length), directory, name);
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

bool FormatResourcePath(char (&path)[kPathSize], const char *directory, const char *name)
{
    return FormatPath(path, directory, kPathSize, name);
}

// Clears offsets 8 to 35 of an entry: a memory image needs no cache.
// Obtains size bytes into *area unless it is held already; false when the
// area is missing afterwards.
bool ObtainArea(void **area, uint32_t *areaSize, int64_t size)
{
    if (*area == nullptr) {
        *area = Obtain(size);
        *areaSize = *area != nullptr ? static_cast<uint32_t>(size) : 0;
    }
    return *area != nullptr;
}

void ClearCacheFields(TtsResource &entry)
{
    entry.reserved8 = 0;
    entry.reserved12 = 0;
    entry.cacheArea1 = nullptr;
    entry.cacheArea2 = nullptr;
    entry.cacheCount = 0;
    entry.cacheExtra = 0;
    entry.cacheBlockSize = 0;
}

void FillCacheCounts(TtsResource &entry)
{
    entry.cacheCount = hostConfig.ttsCacheCount;
    entry.cacheExtra = hostConfig.ttsCacheBlockExtra;
    entry.cacheBlockSize = hostConfig.ttsCacheBlockSize;
}

// Loads a whole file into memory and records how many bytes of it are
// readable at that entry.
void *LoadImage(const char *path, int32_t intoResidentBuffer, uint32_t *size);

int32_t LoadStreamed(const char *directory)
{
    TtsBindingState &b = ttsBinding;
    TtsResource &entry = b.resources[0];
    entry.readProc = ReadFileResource;
    entry.reserved8 = 0;
    entry.reserved12 = 0;
    if (entry.source == 0) {
        char path[kPathSize];
        if (!FormatResourcePath(path, directory, "Resource.irf"))
            return -1;
        entry.source = OpenFile(path);
        if (entry.source == 0)
            return -1;
        b.entry0InMemory = false;
    }
    int64_t block = CacheBlock();
    if (b.streamCache1 == nullptr)
        b.streamCache1 = Obtain(block);
    if (b.streamCache2 == nullptr)
        b.streamCache2 = Obtain(block * hostConfig.ttsCacheCount);
    if (b.streamCache1 != nullptr && b.streamCache2 != nullptr) {
        entry.cacheArea1 = b.streamCache1;
        entry.cacheArea2 = b.streamCache2;
        FillCacheCounts(entry);
        return 0;
    }
    ShowAllocationMessage(GetForegroundWindow());
    return -1;
}

int32_t LoadResident(const char *directory)
{
    TtsBindingState &b = ttsBinding;
    if (b.residentBuffer == nullptr) {
        if (!ObtainArea(&b.residentBuffer, &b.residentSize, hostConfig.ttsResidentSize)) {
            ShowAllocationMessage(HostWindow());
            return -1;
        }
        memset(b.residentBuffer, 0, b.residentSize);
    }
    TtsResource &dic1 = b.resources[0];
    if (dic1.source == 0) {
        char path[kPathSize];
        if (FormatResourcePath(path, directory, "dic1.irf")) {
            dic1.source = reinterpret_cast<uintptr_t>(LoadImage(path, 0, &b.imageSizes[0]));
            b.entry0InMemory = true;
        }
    }
    dic1.readProc = ReadMemoryResource;
    ClearCacheFields(dic1);

    LoadVoiceFile(hostConfig.ttsRole);
    ClearCacheFields(b.resources[2]);

    if (dic1.source == 0)
        return -1;

    TtsResource &dic2 = b.resources[1];
    if (dic2.source == 0) {
        char path[kPathSize];
        // A missing "dic2.irf" is not detected: its reads then fail.
        if (FormatResourcePath(path, directory, "dic2.irf"))
            dic2.source = OpenFile(path);
    }
    dic2.readProc = ReadStreamResource;
    dic2.reserved8 = 0;
    dic2.reserved12 = 0;
    FillCacheCounts(dic2);
    int64_t block = CacheBlock();
    bool first = ObtainArea(&dic2.cacheArea1, &b.cacheSizes[0], 4 * block);
    bool second = ObtainArea(&dic2.cacheArea2, &b.cacheSizes[1], block * hostConfig.ttsCacheCount);
    if (!first || !second) {
        ShowAllocationMessage(HostWindow());
        return -1;
    }
    memset(dic2.cacheArea1, 0, b.cacheSizes[0]);
    memset(dic2.cacheArea2, 0, b.cacheSizes[1]);
    return 0;
}

void *LoadImage(const char *path, int32_t intoResidentBuffer, uint32_t *size)
{
    *size = 0;
    CusDllFile file = OpenFile(path);
    if (file == 0)
        return nullptr;
    SeekFile(file, 0, 2);
    int32_t length = hostConfig.fileTell != nullptr ? hostConfig.fileTell(file) : -1;
    void *buffer = nullptr;
    if (length >= 0) {
        if (intoResidentBuffer == 1) {
            // The voice file must fit the resident buffer; a larger one is
            // refused rather than read past its end.
            if (ttsBinding.residentBuffer != nullptr && static_cast<uint32_t>(length) <= ttsBinding.residentSize) {
                buffer = ttsBinding.residentBuffer;
                memset(buffer, 0, ttsBinding.residentSize);
            }
        } else {
            buffer = Obtain(length);
        }
    }
    if (buffer != nullptr) {
        SeekFile(file, 0, 0);
        ReadFromFile(buffer, 1, static_cast<uint32_t>(length), file);
        *size = static_cast<uint32_t>(length);
    }
    CloseFile(file);
    return buffer;
}

} // namespace

// ---- Resources -----------------------------------------------------------------

int32_t LoadVoiceFile(int32_t role)
{
    TtsBindingState &b = ttsBinding;
    int32_t index = static_cast<int16_t>(static_cast<uint32_t>(role) & 0xFFFFu);
    if (index > kMaxRole)
        index = kMaxRole;
    // Roles from 0x8000 up lie outside the table: the first voice speaks.
    if (index < 0)
        index = 0;
    TtsResource &voice = b.resources[2];
    voice.source = 0;
    b.imageSizes[2] = 0;
    char path[kPathSize];
    if (FormatPath(path, hostConfig.baseDir, sizeof hostConfig.baseDir, voiceFiles[index]))
        voice.source = reinterpret_cast<uintptr_t>(LoadImage(path, 1, &b.imageSizes[2]));
    voice.readProc = ReadMemoryResource;
    return 0;
}

int32_t TtsLoadResources(const char *directory)
{
    TtsBindingState &b = ttsBinding;
    if (!ObtainArea(&b.instance.workMemory, &b.workSize, hostConfig.ttsHeapSize)) {
        ShowAllocationMessage(HostWindow());
        return -1;
    }
    memset(b.instance.workMemory, 0, b.workSize);
    if (hostConfig.ttsResidentSize == 0)
        return LoadStreamed(directory);
    return LoadResident(directory);
}

// ---- Life cycle ----------------------------------------------------------------

int32_t TtsInit(const char *directory)
{
    TtsBindingState &b = ttsBinding;
    if (b.ttsInstance == nullptr)
        b.ttsInstance = &b.instance;
    if (directory == nullptr)
        return -1;
    // The instance and its memory are about to change under the worker.  A
    // worker that stays in the engine keeps them: the binding is left as
    // it is and that is reported.
    if (!SpeechCutAndWaitIdle())
        return -1;
    EngineGuard guard;
    if (engineGate.speaking)
        return -1;
    if (b.instance.engineHandle != 0) {
        TtsStop();
        if (hostConfig.ttsDestroy != nullptr)
            hostConfig.ttsDestroy(b.instance.engineHandle);
        b.instance.engineHandle = 0;
    }
    if (TtsLoadResources(directory) != 0)
        return 0;
    b.instance.engineHandle = 0;
    if (hostConfig.ttsCreate == nullptr)
        return 0;
    uint32_t count = hostConfig.ttsResidentSize == 0 ? 1 : 3;
    hostConfig.ttsCreate(&b.instance.engineHandle, b.instance.workMemory, b.workSize, 0, &b.resources[0], count, 0,
                         kEngineArgument);

    struct Parameter {
        uint32_t number;
        intptr_t value;
    };
    const Parameter parameters[] = {
        {512, 1},
        {515, reinterpret_cast<intptr_t>(&TtsConstantOne)},
        {1025, reinterpret_cast<intptr_t>(&TtsOutputSink)},
        {1026, 1},
        {1027, reinterpret_cast<intptr_t>(&TtsConstantZero)},
        {518, reinterpret_cast<intptr_t>(&TtsConstantZero)},
        {0, reinterpret_cast<intptr_t>(&TtsConstantZero)},
        {257, 1200},
        {256, 1},
        {258, 1},
        {259, 0},
        {1281, 1},
        {1284, 32767},
        {1536, 0},
        {1282, 6553},
        {770, 1},
    };
    if (hostConfig.ttsSetParam != nullptr)
        for (const Parameter &p : parameters)
            hostConfig.ttsSetParam(b.instance.engineHandle, p.number, p.value);
    return 0;
}

int32_t TtsUninit()
{
    TtsBindingState &b = ttsBinding;
    if (b.ttsInstance == nullptr)
        return 0;
    if (!SpeechCutAndWaitIdle())
        return -1;
    EngineGuard guard;
    if (engineGate.speaking)
        return -1;
    if (b.instance.engineHandle != 0) {
        TtsStop();
        if (hostConfig.ttsDestroy != nullptr)
            hostConfig.ttsDestroy(b.instance.engineHandle);
    }
    TtsResource &dic2 = b.resources[1];
    CloseFile(dic2.source);
    dic2.source = 0;
    TtsResource &entry0 = b.resources[0];
    if (entry0.source != 0) {
        if (b.entry0InMemory)
            Release(reinterpret_cast<void *>(entry0.source));
        else
            CloseFile(entry0.source);
    }
    entry0.source = 0;
    b.imageSizes[0] = 0;
    // Entry 2's source is the resident buffer or null; the buffer goes back
    // even when no voice file was loaded into it.
    Release(b.residentBuffer);
    b.residentBuffer = nullptr;
    b.residentSize = 0;
    b.resources[2].source = 0;
    b.imageSizes[2] = 0;
    Release(dic2.cacheArea1);
    Release(dic2.cacheArea2);
    dic2.cacheArea1 = nullptr;
    dic2.cacheArea2 = nullptr;
    b.cacheSizes[0] = b.cacheSizes[1] = 0;
    Release(b.instance.workMemory);
    b.instance.workMemory = nullptr;
    b.workSize = 0;
    b.instance.engineHandle = 0;
    b.ttsInstance = nullptr;
    return 1;
}

void TtsBindingEnd(bool engineInUse)
{
    TtsBindingState &b = ttsBinding;
    // An uninit that fails has found a text still inside the engine.
    if (!engineInUse && TtsUninit() >= 0) {
        Release(b.streamCache1);
        Release(b.streamCache2);
    }
    EngineGuard guard;
    memset(&b, 0, sizeof b);
    engineGate.speaking = false;
    engineGate.speakingLife++;
}

void TtsBindingReset() { TtsBindingEnd(false); }

// ---- Speaking ------------------------------------------------------------------

int32_t TtsSpeak(const char16_t *text)
{
    const TtsBindingState &b = ttsBinding;
    uintptr_t handle;
    uint32_t life;
    {
        EngineGuard guard;
        if (b.ttsInstance == nullptr || text == nullptr || b.resources[0].source == 0)
            return -1;
        if (hostConfig.ttsResidentSize != 0 && b.resources[2].source == 0)
            return -1;
        // No instance was created (the resources failed after a previous
        // load, or the engine gave no handle): nothing to synthesise with.
        if (b.instance.engineHandle == 0 || hostConfig.ttsSynthText == nullptr)
            return -1;
        handle = b.instance.engineHandle;
        engineGate.speaking = true;
        life = engineGate.speakingLife;
    }
    hostConfig.ttsSynthText(handle, text, -1);
    {
        EngineGuard guard;
        if (life == engineGate.speakingLife)
            engineGate.speaking = false;
    }
    // The last block is only partly filled: hand it over.
    StageSamples(nullptr, 0);
    return 0;
}

int32_t TtsStop()
{
    EngineGuard guard;
    const TtsBindingState &b = ttsBinding;
    if (b.ttsInstance == nullptr || hostConfig.ttsStop == nullptr)
        return -1;
    return static_cast<uint16_t>(hostConfig.ttsStop(b.instance.engineHandle));
}

int32_t TtsSetRole(int32_t role)
{
    EngineGuard guard;
    const TtsBindingState &b = ttsBinding;
    if (b.ttsInstance == nullptr || hostConfig.ttsSetParam == nullptr)
        return -1;
    return hostConfig.ttsSetParam(b.instance.engineHandle, kParamRole, role);
}

// ---- Callbacks -----------------------------------------------------------------

int32_t ReadFileResource(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    if (source == 0)
        return 0;
    SeekFile(source, offset, 0);
    return static_cast<int32_t>(ReadFromFile(dst, count, 1, source));
}

int32_t ReadStreamResource(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    if (source == 0)
        return count == 0 ? -1 : 0;
    SeekFile(source, offset, 0);
    return ReadFromFile(dst, 1, count, source) == count ? -1 : 0;
}

int32_t ReadMemoryResource(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    if (dst == nullptr)
        return 0;
    if (count == 0)
        return -1;
    // Only the two images the binding loaded are readable, and only inside
    // the bytes loaded: an engine asking for more gets a failed read, not
    // the memory behind the image.
    const TtsBindingState &b = ttsBinding;
    uint32_t size = 0;
    if (source != 0 && source == b.resources[0].source && b.entry0InMemory)
        size = b.imageSizes[0];
    else if (source != 0 && source == b.resources[2].source)
        size = b.imageSizes[2];
    if (offset > size || count > size - offset)
        return 0;
    memcpy(dst, reinterpret_cast<const unsigned char *>(source) + offset, count);
    return -1;
}

int32_t TtsOutputSink(uintptr_t unused1, uintptr_t unused2, const void *samples, uint32_t byteCount)
{
    if (byteCount > static_cast<uint32_t>(INT32_MAX))
        return -1;
    return StageSamples(samples, static_cast<int32_t>(byteCount)) == 0 ? 0 : -1;
}

int32_t TtsConstantOne(uintptr_t unused) { return 1; }

int32_t TtsConstantZero(uintptr_t unused) { return 0; }
