// Prompt playback: lead-in and silence, timing, gain and the three output
// paths (system sound player, single wave-out device, paired devices).
//
// The image is the host's and is worked on in place; nothing is allocated
// per prompt.  Every output call runs on the host's thread, so the device
// handles and headers need no lock.  Sizes read from the image are treated
// as unsigned byte counts and combined in 64-bit arithmetic, so no value the
// host puts there makes the module write beyond the silence limits.
#include <climits>
#include <cstdio>
#include <cstring>

#include "config/host_config.h"
#include "notify/play_out.h"
#include "notify/voice_lease.h"
#include "platform/platform.h"
#include "prompt/prompt_internal.h"
#include "prompt/prompt_state.h"
#include "prompt/voice_notify.h"

namespace {

constexpr uint32_t kHeaderBytes = 44;
constexpr uint32_t kRiffSizeOffset = 4;
constexpr uint32_t kFormatOffset = 20;
constexpr uint32_t kFormatBytes = 16;
constexpr uint32_t kRateOffset = 24;
constexpr uint32_t kDataLengthOffset = 40;
constexpr int64_t kSilenceBlock = 10240;
constexpr int64_t kSecondChannelLimit = 102400;
constexpr int64_t kPromptLimit = 524288;
constexpr int64_t kLimitTerm = 52;
constexpr uint32_t kGainDivisor = 8191;

PlaybackState &playback = promptState.playback;

unsigned char *Bytes(void *image) { return static_cast<unsigned char *>(image); }

uint32_t Load32(const void *image, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, static_cast<const unsigned char *>(image) + offset, sizeof v);
    return v;
}

void Store32(void *image, uint32_t offset, uint32_t v) { memcpy(Bytes(image) + offset, &v, sizeof v); }

uint32_t DataLength(const void *image) { return Load32(image, kDataLengthOffset); }

int32_t SampleRate(const void *image) { return static_cast<int32_t>(Load32(image, kRateOffset)); }

DWORD DelaySetting(int32_t ms) { return ms > 0 ? static_cast<DWORD>(ms) : 0; }

// Silence goes only into the canonical layout (16-byte format chunk at 12,
// data chunk at 36), where growing dataLength and the RIFF size together
// keeps the chunks' sizes describing the buffer.  In any other layout the
// grown RIFF size would let the sound player's chunk walk run past the
// host's buffer.
bool CanonicalLayout(const void *image)
{
    const unsigned char *p = static_cast<const unsigned char *>(image);
    return memcmp(p + 12, "fmt ", 4) == 0 && Load32(image, 16) == kFormatBytes && memcmp(p + 36, "data", 4) == 0;
}

// How many silence blocks fit: the largest n <= padMode / 10 with
// dataLength + n * 10240 + 52 below the limit.
int64_t SilenceBlocks(const void *image, int32_t channel)
{
    if (!CanonicalLayout(image))
        return 0;
    int64_t n = hostConfig.padMode / 10;
    if (n <= 0)
        return 0;
    int64_t limit = channel == 1 ? kSecondChannelLimit : kPromptLimit;
    int64_t room = limit - kLimitTerm - static_cast<int64_t>(DataLength(image));
    if (room <= 0)
        return 0;
    int64_t fit = (room - 1) / kSilenceBlock;
    return n < fit ? n : fit;
}

void GrowImage(void *image, uint32_t added)
{
    Store32(image, kDataLengthOffset, DataLength(image) + added);
    Store32(image, kRiffSizeOffset, Load32(image, kRiffSizeOffset) + added);
}

// t = s * k, arithmetically shifted right by 8 (the floor of the quotient),
// clamped to 16 bits.  Wide is the type the product is taken in.
template <typename Wide> void ScaleRange(unsigned char *p, uint32_t samples, Wide k)
{
    for (uint32_t i = 0; i < samples; i++, p += 2) {
        int16_t s;
        memcpy(&s, p, sizeof s);
        Wide t = (static_cast<Wide>(s) * k) >> 8;
        t = t > INT16_MAX ? INT16_MAX : t < INT16_MIN ? INT16_MIN : t;
        int16_t out = static_cast<int16_t>(t);
        memcpy(p, &out, sizeof out);
    }
}

void ScaleSamples(void *image, uint32_t gain)
{
    int64_t k = static_cast<int64_t>(gain / kGainDivisor) * 32;
    if (k == 256)
        return; // a factor of exactly one
    unsigned char *p = Bytes(image) + kHeaderBytes;
    uint32_t samples = DataLength(image) / 2;
    // Up to 65536 the product fits 32 bits (|s| <= 32768); beyond, it is
    // taken in 64 bits rather than overflowing.
    if (k <= 65536)
        ScaleRange<int32_t>(p, samples, static_cast<int32_t>(k));
    else
        ScaleRange<int64_t>(p, samples, k);
}

void CopyFormat(const void *image)
{
    memset(&playback.currentFormat, 0, sizeof playback.currentFormat);
    memcpy(&playback.currentFormat, Bytes(const_cast<void *>(image)) + kFormatOffset, kFormatBytes);
}

void FillHeader(WAVEHDR *header, void *image)
{
    memset(header, 0, sizeof *header);
    header->lpData = reinterpret_cast<LPSTR>(Bytes(image) + kHeaderBytes);
    header->dwBufferLength = DataLength(image);
}

// Stops what a device still plays and closes it.
void CloseDevice(HWAVEOUT *handle, WAVEHDR *header)
{
    if (*handle != nullptr) {
        waveOutReset(*handle);
        waveOutUnprepareHeader(*handle, header, sizeof *header);
        waveOutClose(*handle);
    }
    *handle = nullptr;
}

// How long bytes of the image's format play, in milliseconds.
uint32_t PlayingMs(uint64_t bytes, uint32_t rate, uint32_t blockAlign)
{
    uint64_t perSec = uint64_t{rate} * blockAlign;
    if (perSec == 0)
        return 0;
    uint64_t ms = bytes * 1000 / perSec;
    return ms > UINT32_MAX / 2 ? UINT32_MAX / 2 : static_cast<uint32_t>(ms);
}

void RecordOutput(PromptOutputKind kind, HWAVEOUT device, uint32_t bytes, uint32_t ms)
{
    playback.lastKind = kind;
    playback.lastDevice = device;
    playback.lastBytes = bytes;
    playback.lastMs = ms;
}

// A failed open leaves the handle null: nothing plays for this request.
void OpenAndWrite(HWAVEOUT *handle, WAVEHDR *header, bool setVolume, uint32_t volume)
{
    RecordOutput(kOutputNone, nullptr, 0, 0);
    waveOutOpen(handle, 0, &playback.currentFormat, 0, 0, CALLBACK_NULL);
    if (*handle == nullptr)
        return;
    if (setVolume)
        waveOutSetVolume(*handle, volume);
    waveOutPrepareHeader(*handle, header, sizeof *header);
    if (waveOutWrite(*handle, header, sizeof *header) != MMSYSERR_NOERROR)
        return;
    // The device plays whole frames.
    const WAVEFORMATEX &f = playback.currentFormat;
    uint32_t bytes = header->dwBufferLength - header->dwBufferLength % f.nBlockAlign;
    RecordOutput(kOutputWaveOut, *handle, bytes, PlayingMs(bytes, f.nSamplesPerSec, f.nBlockAlign));
}

void PlayFromMemory(void *image)
{
    RecordOutput(kOutputNone, nullptr, 0, 0);
    if (PlaySoundW(static_cast<LPCWSTR>(image), nullptr, SND_MEMORY | SND_ASYNC))
        RecordOutput(
            kOutputSound, nullptr, DataLength(image),
            PlayingMs(DataLength(image), static_cast<uint32_t>(SampleRate(image)), Load32(image, 32) & 0xFFFF));
}

// A device that has not played a sound out this long after its own length
// has stopped: the end is not held back for ever.
constexpr uint32_t kPlayOutMarginMs = 2000;

// The end timer learns what the timed prompt's sound went to.  Published
// before outputStarting is cleared, which the end timer reads first.
void WatchOutput(uint32_t tick)
{
    promptTiming.outputDevice.store(playback.lastDevice, std::memory_order_relaxed);
    promptTiming.outputBytes.store(playback.lastBytes, std::memory_order_relaxed);
    promptTiming.outputLimitMs.store(playback.lastMs + kPlayOutMarginMs, std::memory_order_relaxed);
    promptTiming.outputTick.store(tick, std::memory_order_relaxed);
    promptTiming.outputKind.store(playback.lastKind, std::memory_order_release);
}

// Until its output has started the end timer leaves a prompt alone.
void OutputStarting()
{
    promptTiming.outputStarting.store(true, std::memory_order_release);
    promptTiming.outputKind.store(kOutputNone, std::memory_order_release);
}

// The output has started (or nothing is played): time the output took
// beyond what was allowed for it moves the prompt's start, and the end
// timer may look at the prompt again.
void OutputStarted(uint32_t start, uint32_t allowedMs, bool watch)
{
    uint32_t now = HostTick();
    uint32_t taken = now - start;
    if (start != 0 && taken > allowedMs) {
        uint32_t moved = start + (taken - allowedMs);
        promptTiming.promptStartTick.store(moved != 0 ? moved : 1, std::memory_order_release);
    }
    if (watch)
        WatchOutput(now);
    promptTiming.outputStarting.store(false, std::memory_order_release);
}

} // namespace

int32_t PromptDuration(int64_t bytes, int32_t rate)
{
    if (rate == 0)
        return 0;
    int64_t ms = ((bytes * 1000) / 2) / rate;
    if (ms > INT32_MAX)
        return INT32_MAX;
    if (ms < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(ms);
}

int32_t PrependSilence(void *image, int32_t channel)
{
    int64_t n = SilenceBlocks(image, channel);
    if (n <= 0)
        return 0;
    uint32_t added = static_cast<uint32_t>(n * kSilenceBlock);
    unsigned char *data = Bytes(image) + kHeaderBytes;
    memmove(data + added, data, DataLength(image));
    memset(data, 0, added);
    GrowImage(image, added);
    return static_cast<int32_t>(added);
}

int32_t AppendSilence(void *image, int32_t channel)
{
    int64_t n = SilenceBlocks(image, channel);
    if (n <= 0)
        return 0;
    uint32_t added = static_cast<uint32_t>(n * kSilenceBlock);
    memset(Bytes(image) + kHeaderBytes + DataLength(image), 0, added);
    GrowImage(image, added);
    return static_cast<int32_t>(added);
}

void PlayLeadIn()
{
    // Without the host's conversion there is no path to play: skip it.
    if (hostConfig.toWide == nullptr)
        return;
    char path[256] = {};
    char16_t wide[256] = {};
    snprintf(path, sizeof path, "%.*s\\%s", static_cast<int>(sizeof hostConfig.baseDir), hostConfig.baseDir,
             "empty.wav");
    hostConfig.toWide(path, wide, 256);
    wide[255] = 0;
    PlaySoundW(wide, nullptr, SND_FILENAME);
}

void ApplySampleGain(void *image)
{
    if (!IsHostGainWaveOut(hostConfig.waveMode))
        return;
    // No gain entry: samples stay as they are.
    if (hostConfig.sampleGain == nullptr)
        return;
    ScaleSamples(image, hostConfig.sampleGain());
}

void PlaySingleWaveOut(void *image)
{
    if (playback.singleOpened)
        CloseDevice(&playback.singleHandle, &playback.singleHeader);
    playback.singleOpened = true;
    CopyFormat(image);
    ApplySampleGain(image);
    FillHeader(&playback.singleHeader, image);
    OpenAndWrite(&playback.singleHandle, &playback.singleHeader, false, 0);
}

void PlayPairedWaveOut(void *image, PairSlotIndex slot)
{
    uint32_t volume = PairVolumeWord();
    PairSlot &s = playback.slots[slot];
    CloseDevice(&s.handle, &s.header); // the other slot plays on
    CopyFormat(image);
    FillHeader(&s.header, image);
    OpenAndWrite(&s.handle, &s.header, true, volume);
}

void CloseWaveOutPair()
{
    for (PairSlot &s : playback.slots)
        CloseDevice(&s.handle, &s.header);
}

void StopPromptOutputs()
{
    // Every path reads the host's image while it plays; after this nothing
    // of the module refers to it.
    PlaySoundW(nullptr, nullptr, 0);
    if (playback.singleOpened)
        CloseDevice(&playback.singleHandle, &playback.singleHeader);
    playback.singleOpened = false;
    CloseWaveOutPair();
}

// The silence is bounded by the request's own channel: a second-channel
// image lies in a buffer only as large as that channel's limit.
void PreAnnounce(void *image, int32_t secondChannel)
{
    NotifyVoice(0);
    AppendSilence(image, secondChannel);
    uint32_t start = HostTick();
    int32_t duration = PromptDuration(DataLength(image), SampleRate(image));
    promptTiming.promptStartTick.store(start, std::memory_order_release);
    promptTiming.promptDurationMs.store(static_cast<uint32_t>(duration), std::memory_order_release);
    OutputStarting();
    promptTiming.promptState.store(1, std::memory_order_release);
    WakeEndTimer();
}

void PlayPrompt(void *image, int32_t timedBytes, int32_t secondChannel, bool preAnnounced)
{
    int64_t timed = timedBytes;
    switch (PaddingOf(hostConfig.padMode)) {
    case kPadLeadIn:
        PlayLeadIn();
        break;
    case kPadSilenceBefore:
        timed += PrependSilence(image, secondChannel);
        break;
    case kPadSilenceAfter:
        timed += AppendSilence(image, secondChannel);
        break;
    case kPadSilenceAround:
        timed += PrependSilence(image, secondChannel);
        timed += AppendSilence(image, secondChannel);
        break;
    default:
        break;
    }

    if (secondChannel != 0) {
        if (IsPairedWaveOut(hostConfig.waveMode)) {
            PlayPairedWaveOut(image, kSecondSlot);
        } else if (!UsesDirectWaveOut()) {
            PlaySingleWaveOut(image);
        } else {
            ApplySampleGain(image);
            PlayFromMemory(image);
        }
        // Announced, it is timed from the announcement: its end waits for
        // this sound, which began only now.
        if (preAnnounced)
            OutputStarted(promptTiming.promptStartTick.load(std::memory_order_acquire), 0, true);
        return;
    }

    if (KeepsPlayingFlag())
        promptTiming.playingFlag.store(1, std::memory_order_release);
    uint32_t start = HostTick();
    promptTiming.promptStartTick.store(start, std::memory_order_release);
    int32_t duration = PromptDuration(timed, SampleRate(image));
    promptTiming.promptDurationMs.store(static_cast<uint32_t>(duration), std::memory_order_release);
    NotifyVoice(0);
    if (duration == 0) {
        // Nothing plays; an announcement's timing goes on without a sound.
        if (preAnnounced)
            promptTiming.outputStarting.store(false, std::memory_order_release);
        return;
    }
    // The end must not come before the sound it ends: until the output has
    // started the end timer leaves this prompt alone, time the output took
    // to start beyond the start delay (a previous sound that was slow to
    // stop, a device slow to open) moves the prompt's start, and the end
    // waits until the device has played the sound out.
    OutputStarting();
    promptTiming.promptState.store(1, std::memory_order_release);
    WakeEndTimer();
    DWORD startDelay = DelaySetting(hostConfig.startDelayMs);
    VoiceLeaseExtend(startDelay);
    Sleep(startDelay);
    if (IsPairedWaveOut(hostConfig.waveMode)) {
        PlayPairedWaveOut(image, kPromptSlot);
    } else if (UsesDirectWaveOut()) {
        PlaySingleWaveOut(image);
    } else {
        PlayFromMemory(image); // no gain on this path, even in waveMode 3
    }
    OutputStarted(start, startDelay, true);
}

bool PromptOutputPlayed(uint32_t now)
{
    int32_t kind = promptTiming.outputKind.load(std::memory_order_acquire);
    if (kind == kOutputNone)
        return true;
    uint32_t tick = promptTiming.outputTick.load(std::memory_order_relaxed);
    uint32_t limit = promptTiming.outputLimitMs.load(std::memory_order_relaxed);
    PlayOut p = {};
    p.what = "prompt";
    p.written = true;
    p.device = kind == kOutputSound ? nullptr : promptTiming.outputDevice.load(std::memory_order_relaxed);
    p.endPosition = promptTiming.outputBytes.load(std::memory_order_relaxed);
    p.dueTick = tick + (limit - kPlayOutMarginMs);
    p.giveUpTick = tick + limit;
    return PlayOutAt(p, now) != kPlayingOut;
}

void PlaySoundRequestRun(const PlaySoundRequest *request)
{
    // Nothing to play without an image.
    if (request == nullptr || request->image == nullptr)
        return;
    if (request->preAnnounce != 0)
        PreAnnounce(request->image, request->secondChannel);
    PlayPrompt(request->image, request->timedBytes, request->secondChannel, request->preAnnounce != 0);
}

int32_t PlayingFlagValue() { return promptTiming.playingFlag.load(std::memory_order_acquire); }

int32_t PromptPlayingStatus()
{
    if (promptTiming.promptState.load(std::memory_order_acquire) != 1)
        return 0;
    uint32_t start = promptTiming.promptStartTick.load(std::memory_order_acquire);
    uint32_t duration = promptTiming.promptDurationMs.load(std::memory_order_acquire);
    if (start == 0)
        return 0;
    return (HostTick() - start) < duration ? 1 : 0;
}

void PromptPlaybackReset()
{
    if (playback.singleOpened)
        CloseDevice(&playback.singleHandle, &playback.singleHeader);
    CloseWaveOutPair();
    memset(&playback, 0, sizeof playback);
}

void PromptStateReset()
{
    PromptPlaybackReset();
    VoiceNotifyReset();
    VolumeReset();
}

void *PromptDeviceHandle(bool single, PairSlotIndex slot)
{
    return single ? static_cast<void *>(playback.singleHandle) : static_cast<void *>(playback.slots[slot].handle);
}
