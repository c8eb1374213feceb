// PCM staging and the double-buffered wave output of the speech channel.
//
// Two buffers of 16384 bytes alternate between the producer (the speech
// worker) and the device.  The producer fills the staging block and hands
// it over with blockReadyEvent; the output thread mixes the background into
// it and writes it, and makes the buffer the device returned last the next
// staging block (blockFreeEvent).
//
// backgroundLock is held by the output thread for every step that touches
// a buffer (assigning, mixing, writing) and by the host's thread when it
// silences or clears the buffers at a cut or a new job; a buffer is cleared
// only after the device has handed it back.  The device reads a queued
// buffer on its own thread, so clearing it in place would race with that
// read; a reset stops the read first and returns the buffers through the
// usual MM_WOM_DONE messages, so each written block still comes back once.
#include <cstring>

#include "config/host_config.h"
#include "speech/speech_internal.h"
#include "speech/speech_staging.h"

namespace {

constexpr DWORD kOutputStopMs = 1000;

struct WaveOutputState {
    WaveStream *waveStream;
    WaveStream record;
    alignas(8) uint8_t backgroundScratch[kBackgroundChunk];
    // Buffers a thread that did not end may still touch; never reused.
    uint8_t *kept[2];
};
WaveOutputState wave;

WaveStream *Stream() { return LoadWord(wave.waveStream); }

int16_t Clamp16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// Writes one block to the device, mixed; the result is not looked at.
MMRESULT WriteWaveBlock(SpeechChannel *c, HWAVEOUT device, WAVEHDR *header)
{
    MixBackground(c, reinterpret_cast<int16_t *>(header->lpData), static_cast<int32_t>(header->dwBufferLength / 2));
    // Where this block's samples end on the device, for the worker's drain;
    // a block written again without a new handover is not one of them.
    uint32_t seq = LoadWord(c->handoverSeq);
    if (seq != LoadWord(c->writtenSeq)) {
        uint32_t filled = static_cast<uint32_t>(LoadWord(c->handoverFill));
        if (LoadWord(c->firstWriteKnown) == 0 && seq != LoadWord(c->firstWriteSeq)) {
            StoreWord(c->firstWriteByte, c->deviceWritten);
            StoreWord(c->firstWriteTick, GetTickCount());
            StoreWord(c->firstWriteKnown, 1);
        }
        StoreWord(c->lastSampleEnd, c->deviceWritten + filled);
        StoreWord(c->writtenSeq, seq);
    }
    c->deviceWritten += header->dwBufferLength;
    return waveOutWrite(device, header, sizeof(WAVEHDR));
}

// The output thread's step over a block that is ready: under the lock, as
// the buffers are cleared by the host's thread under it too.
void WriteUnderBackgroundLock(SpeechChannel *c, HWAVEOUT device, WAVEHDR *header)
{
    EnterCriticalSection(&c->backgroundLock);
    WriteWaveBlock(c, device, header);
    LeaveCriticalSection(&c->backgroundLock);
}

void AssignUnderBackgroundLock(SpeechChannel *c, uint8_t *buffer)
{
    EnterCriticalSection(&c->backgroundLock);
    AssignStagingBlock(c, buffer);
    LeaveCriticalSection(&c->backgroundLock);
}

DWORD WINAPI WaveOutputThread(LPVOID parameter)
{
    auto *c = static_cast<SpeechChannel *>(parameter);
    WaveStream *ws = Stream();
    MSG m;
    for (;;) {
        BOOL got = GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE);
        if (got == 0 || got == -1)
            return 0;
        HWAVEOUT device = reinterpret_cast<HWAVEOUT>(m.wParam);
        if (m.message == MM_WOM_OPEN) {
            if (WaitBlockReady(c) != 0)
                return 0;
            EnterCriticalSection(&c->backgroundLock);
            WriteWaveBlock(c, device, &ws->header1);
            AssignStagingBlock(c, reinterpret_cast<uint8_t *>(ws->header2.lpData));
            LeaveCriticalSection(&c->backgroundLock);
            if (WaitBlockReady(c) != 0)
                return 0;
            WriteUnderBackgroundLock(c, device, &ws->header2);
        } else if (m.message == MM_WOM_DONE) {
            auto *header = reinterpret_cast<WAVEHDR *>(m.lParam);
            if (header == nullptr || header->lpData == nullptr)
                return 0;
            AssignUnderBackgroundLock(c, reinterpret_cast<uint8_t *>(header->lpData));
            if (WaitBlockReady(c) != 0)
                return 0;
            WriteUnderBackgroundLock(c, device, header);
        } else {
            return 0;
        }
    }
}

DWORD StartOutputThread(SpeechChannel *c, WaveStream *ws)
{
    DWORD id = 0;
    ws->outputThread = CreateThread(nullptr, 0, WaveOutputThread, c, 0, &id);
    if (ws->outputThread != nullptr && SpeechChannelRaised())
        SetThreadPriority(ws->outputThread, THREAD_PRIORITY_ABOVE_NORMAL);
    return ws->outputThread != nullptr ? id : 0;
}

void PrepareHeader(WAVEHDR *h, uint8_t *buffer, int32_t size)
{
    memset(h, 0, sizeof *h);
    h->lpData = reinterpret_cast<LPSTR>(buffer);
    h->dwBufferLength = static_cast<DWORD>(size);
    h->dwLoops = 1;
}

void ReturnBuffers(WaveStream *ws)
{
    if (ws->buffer1 != nullptr)
        hostConfig.memFree(ws->buffer1);
    if (ws->buffer2 != nullptr)
        hostConfig.memFree(ws->buffer2);
    ws->buffer1 = ws->buffer2 = nullptr;
}

} // namespace

WaveStream *CurrentWaveStream() { return Stream(); }

int32_t StageSamples(const void *samples, int32_t count)
{
    SpeechChannel *c = CurrentChannel();
    if (c == nullptr)
        return -1;
    const uint8_t *src = reinterpret_cast<const uint8_t *>(samples);
    if (src == nullptr && count == 0) {
        if (LoadWord(c->stagingFull) == 1) {
            WaitForSingleObject(c->blockFreeEvent, INFINITE);
            StoreWord(c->stagingFull, 0);
        }
        if (LoadWord(c->state) != kStateRunning || LoadWord(c->stagingBlock) == nullptr)
            return -1;
        NoteHandover(c, LoadWord(c->stagingFill));
        StoreWord(c->stagingFull, 1);
        StoreWord(c->stagingFill, 0);
        SignalBlockReady(c);
        return 0;
    }
    if (src == nullptr || count < 0)
        return -1;
    int32_t left = count;
    do {
        if (LoadWord(c->stagingFull) == 1) {
            WaitForSingleObject(c->blockFreeEvent, INFINITE);
            StoreWord(c->stagingFull, 0);
        }
        uint8_t *block = LoadWord(c->stagingBlock);
        // Refused, or a remainder cut off by a stop: either way the engine
        // hears that its samples were not all taken.
        if (LoadWord(c->state) != kStateRunning || block == nullptr)
            return -1;
        int32_t fill = LoadWord(c->stagingFill);
        int32_t space = c->stagingCapacity - fill;
        if (left < space) {
            memcpy(block + fill, src, static_cast<size_t>(left));
            StoreWord(c->stagingFill, fill + left);
            return 0;
        }
        memcpy(block + fill, src, static_cast<size_t>(space));
        src += space;
        left -= space;
        NoteHandover(c, c->stagingCapacity);
        StoreWord(c->stagingFull, 1);
        StoreWord(c->stagingFill, 0);
        SignalBlockReady(c);
    } while (left > 0);
    return 0;
}

void NoteHandover(SpeechChannel *c, int32_t filled)
{
    StoreWord(c->handoverFill, filled);
    StoreWord(c->handoverSeq, LoadWord(c->handoverSeq) + 1);
}

void AssignStagingBlock(SpeechChannel *c, uint8_t *buffer)
{
    StoreWord(c->stagingFill, 0);
    StoreWord(c->stagingBlock, buffer);
    if (buffer != nullptr)
        memset(buffer, 0, static_cast<size_t>(c->stagingCapacity));
    EventModify(c->blockFreeEvent, EVENT_SET);
}

void SignalBlockReady(SpeechChannel *c)
{
    if (c->blockReadyEvent != nullptr)
        EventModify(c->blockReadyEvent, EVENT_SET);
}

int32_t WaitBlockReady(SpeechChannel *c)
{
    DWORD r = WaitForSingleObject(c->blockReadyEvent, INFINITE);
    if (LoadWord(c->state) == kStateClosed)
        return -1;
    return r == WAIT_OBJECT_0 ? 0 : 1;
}

void ClearWaveBuffers(SpeechChannel *c)
{
    WaveStream *ws = Stream();
    if (ws == nullptr)
        return;
    if (ws->device == nullptr) {
        AssignStagingBlock(c, nullptr);
        return;
    }
    EnterCriticalSection(&c->backgroundLock);
    waveOutReset(ws->device);
    c->deviceWritten = 0;
    memset(ws->buffer1, 0, static_cast<size_t>(ws->blockSize));
    memset(ws->buffer2, 0, static_cast<size_t>(ws->blockSize));
    LeaveCriticalSection(&c->backgroundLock);
    // A cut text leaves its staged part in the block just cleared; the new
    // job writes from the block's start, not after a stretch of silence.
    // The worker is idle here, and the output thread only ever resets the
    // fill to 0.
    StoreWord(c->stagingFill, 0);
}

void SilenceWaveOutput(SpeechChannel *c)
{
    WaveStream *ws = Stream();
    if (ws == nullptr || ws->device == nullptr)
        return;
    EnterCriticalSection(&c->backgroundLock);
    waveOutReset(ws->device);
    c->deviceWritten = 0;
    LeaveCriticalSection(&c->backgroundLock);
}

void MixBackground(SpeechChannel *c, int16_t *samples, int32_t count)
{
    EnterCriticalSection(&c->backgroundLock);
    if (c->backgroundFile != 0 && samples != nullptr) {
        int32_t bytes = 2 * count;
        int16_t *at = samples;
        while (bytes > 0) {
            int32_t chunk = bytes < kBackgroundChunk ? bytes : kBackgroundChunk;
            bytes -= chunk;
            uint32_t got =
                hostConfig.fileRead(wave.backgroundScratch, 1, static_cast<uint32_t>(chunk), c->backgroundFile);
            if (got > static_cast<uint32_t>(chunk))
                got = static_cast<uint32_t>(chunk);
            // Only the samples read are mixed; the rest of a short chunk is
            // played as if there were no background.
            uint32_t mixed = got / 2;
            for (uint32_t i = 0; i < mixed; i++) {
                int16_t b;
                memcpy(&b, wave.backgroundScratch + 2 * i, 2);
                double v = (static_cast<double>(b) + static_cast<double>(at[i])) * 0.7142857142857143;
                at[i] = Clamp16(static_cast<int32_t>(v));
            }
            at += chunk / 2;
            if (got < static_cast<uint32_t>(chunk)) {
                hostConfig.fileClose(c->backgroundFile);
                c->backgroundFile = 0;
                break;
            }
        }
    }
    LeaveCriticalSection(&c->backgroundLock);
}

void ChooseWaveFormat(WaveStream *stream, WAVEFORMATEX *format)
{
    memset(format, 0, sizeof *format);
    format->wFormatTag = WAVE_FORMAT_PCM;
    format->nChannels = 1;
    format->nSamplesPerSec = 16000;
    format->wBitsPerSample = 16;
    format->nBlockAlign = 2;
    format->nAvgBytesPerSec = 32000;
    format->cbSize = 0;
    stream->blockSize = kBlockBytes;
}

void DeriveSubstituteFormat(DWORD formats, WAVEFORMATEX *format)
{
    static const DWORD kRates[] = {11025, 22050, 44100, 48000, 96000};
    DWORD v = formats + 1;
    int group = 8;
    DWORD w = 15;
    for (int i = 0; i < 8; i++) {
        if (((v >> (4 * i)) & 0xFu) != 0) {
            group = i;
            w = v >> (4 * i);
            break;
        }
    }
    if (group < 5)
        format->nSamplesPerSec = kRates[group];
    switch (w) {
    case 1:
        format->nChannels = 1;
        format->wBitsPerSample = 8;
        break;
    case 2:
        format->nChannels = 2;
        format->wBitsPerSample = 8;
        break;
    case 4:
        format->nChannels = 1;
        format->wBitsPerSample = 16;
        break;
    case 8:
        format->nChannels = 2;
        format->wBitsPerSample = 16;
        break;
    default:
        format->nSamplesPerSec = 16000;
        format->nChannels = 1;
        format->wBitsPerSample = 16;
        break;
    }
    format->nBlockAlign = static_cast<WORD>(format->nChannels * format->wBitsPerSample / 8);
    format->nAvgBytesPerSec = format->nSamplesPerSec * format->nBlockAlign;
}

int32_t WaveStreamOpen(SpeechChannel *c)
{
    if (Stream() == nullptr) {
        memset(&wave.record, 0, sizeof wave.record);
        StoreWord(wave.waveStream, &wave.record);
    }
    WaveStream *ws = Stream();
    if (ws->device != nullptr)
        return -1;
    WAVEFORMATEX format;
    ChooseWaveFormat(ws, &format);
    c->stagingCapacity = ws->blockSize;
    ws->outputThreadId = StartOutputThread(c, ws);
    // Without its output thread the device would take two blocks and never
    // hand one back: the stream stays closed instead.
    if (ws->outputThreadId == 0 ||
        waveOutOpen(&ws->device, WAVE_MAPPER, &format, ws->outputThreadId, 0, CALLBACK_THREAD) != MMSYSERR_NOERROR) {
        ws->device = nullptr;
        WAVEOUTCAPSW caps;
        memset(&caps, 0, sizeof caps);
        waveOutGetDevCaps(WAVE_MAPPER, &caps, sizeof caps);
        WAVEFORMATEX substitute = format;
        DeriveSubstituteFormat(caps.dwFormats, &substitute);
        return -1;
    }
    ws->buffer1 = static_cast<uint8_t *>(hostConfig.memAlloc(static_cast<uint32_t>(ws->blockSize)));
    ws->buffer2 = static_cast<uint8_t *>(hostConfig.memAlloc(static_cast<uint32_t>(ws->blockSize)));
    if (ws->buffer1 == nullptr || ws->buffer2 == nullptr) {
        waveOutClose(ws->device);
        ReturnBuffers(ws);
        ws->device = nullptr;
        return -1;
    }
    PrepareHeader(&ws->header1, ws->buffer1, ws->blockSize);
    PrepareHeader(&ws->header2, ws->buffer2, ws->blockSize);
    waveOutPrepareHeader(ws->device, &ws->header1, sizeof(WAVEHDR));
    waveOutPrepareHeader(ws->device, &ws->header2, sizeof(WAVEHDR));
    AssignStagingBlock(c, ws->buffer1);
    return 0;
}

int32_t WaveStreamClose(SpeechChannel *c, bool keepBuffers)
{
    WaveStream *ws = Stream();
    if (ws == nullptr)
        return -1;
    // The output thread ends first: it may be handling a returned buffer,
    // and the buffers go only when nothing can touch them.  With state 4
    // its wait for a block ends it; in its message wait the close does.
    SignalBlockReady(c);
    if (ws->outputThreadId != 0)
        PostThreadMessageW(ws->outputThreadId, MM_WOM_CLOSE, 0, 0);
    bool ended = StopSpeechThread(ws->outputThread, kOutputStopMs);
    ws->outputThread = nullptr;
    int32_t result = -1;
    if (ws->device != nullptr) {
        waveOutReset(ws->device);
        waveOutUnprepareHeader(ws->device, &ws->header1, sizeof(WAVEHDR));
        waveOutUnprepareHeader(ws->device, &ws->header2, sizeof(WAVEHDR));
        waveOutClose(ws->device);
        ws->device = nullptr;
        if (ended && !keepBuffers) {
            ReturnBuffers(ws);
        } else {
            wave.kept[0] = ws->buffer1;
            wave.kept[1] = ws->buffer2;
            ws->buffer1 = ws->buffer2 = nullptr;
        }
        result = 0;
    }
    // The device's last messages went to a queue nobody reads any more.
    if (ended)
        PlMessageQueueRelease(ws->outputThreadId);
    ws->outputThreadId = 0;
    StoreWord(wave.waveStream, static_cast<WaveStream *>(nullptr));
    return ended ? result : -2;
}

void WaveStreamReclaimKept()
{
    for (uint8_t *&b : wave.kept) {
        if (b != nullptr)
            hostConfig.memFree(b);
        b = nullptr;
    }
}
