// The speech channel's records and operations, open to the channel's own
// files and to tests.
#pragma once

#include <cstdint>

#include "cusdll.h"
#include "platform/platform.h"

constexpr int32_t kJobDataBytes = CUSDLL_JOB_DATA_BYTES;
constexpr int32_t kBlockBytes = 16384;
constexpr int32_t kBackgroundChunk = 8192;
constexpr int32_t kWaveHeaderBytes = 44;

// Channel states.
enum ChannelState { kStateNew = 0, kStateRunning = 1, kStateStopped = 2, kStateClosed = 4 };

// Job types of CusDLL_PlaySoundEx.
enum JobType { kStopOnly = -1, kWaveFile = 0, kItemList = 1, kText = 2, kBackground = 3, kVoicePackSegment = 4 };

// Kinds of an item-list element.
enum ItemKind { kItemWave = 0, kItemText = 2, kItemVoicePack = 4 };

// The channel record, from the host's memAlloc.  Words that more than one
// thread touches are read and written with the helpers below.
struct SpeechChannel {
    uint8_t *stagingBlock;
    int32_t stagingCapacity;
    int32_t stagingFill;
    HANDLE blockReadyEvent;
    HANDLE blockFreeEvent;
    HANDLE jobEvent;
    HANDLE idleEvent;
    HANDLE workerThread;
    int32_t state;
    int32_t stagingFull;
    alignas(8) uint8_t jobData[kJobDataBytes];
    int32_t jobLength;
    int32_t jobType;
    CusDllFile backgroundFile;
    CusDllFile voicePackFile;
    CRITICAL_SECTION backgroundLock;
    // 1 between a start notification and its end notification.
    int32_t announced;
    // 1 when a cut job's end notification is owed: the cutter gave up
    // waiting for it, and no job has followed.  Whoever finds the worker
    // idle first with the debt set posts the end.
    int32_t endOwed;
    // The drain: the job ends for the listener when the device has played
    // its last sample.  Every handover is counted, with the bytes of samples
    // its block holds; the output thread notes, for each newly handed block
    // it writes, the device position just past those samples.
    uint32_t handoverSeq;
    int32_t handoverFill;
    uint32_t writtenSeq;
    uint32_t lastSampleEnd;
    uint32_t deviceWritten; // bytes written since the device's last reset (under backgroundLock)
    // Where and when the job's first block went to the device: samples play
    // no faster than their rate, whatever position a driver reports (some
    // report what they have buffered ahead as played).  firstWriteSeq is the
    // handover count before the job; firstWriteKnown 0 until that block.
    uint32_t firstWriteSeq;
    int32_t firstWriteKnown;
    uint32_t firstWriteByte;
    DWORD firstWriteTick;
    HANDLE drainWakeEvent; // auto-reset; set when the state leaves running
};

// The wave output, in static storage.
struct WaveStream {
    HWAVEOUT device;
    uint8_t *buffer1;
    uint8_t *buffer2;
    WAVEHDR header1;
    WAVEHDR header2;
    int32_t blockSize;
    HANDLE outputThread;
    DWORD outputThreadId;
};

template <class T> inline T LoadWord(const T &word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
template <class T> inline void StoreWord(T &word, T value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }

// The channel, or null.
SpeechChannel *CurrentChannel();
WaveStream *CurrentWaveStream();

// Jobs and worker.
// The worker and the output thread are handed their channel when they
// start and never look it up again, so a thread that outlives a shutdown
// still finds the record it was given (which is then kept).
void SetChannelState(int32_t state);
void SetChannelState(SpeechChannel *c, int32_t state);
void RunSpeechJob(SpeechChannel *c, const uint8_t *jobData, int32_t jobLength, int32_t jobType);
void PlayWaveFile(SpeechChannel *c, const char *path);
void PlayVoicePackRange(SpeechChannel *c, CusDllFile file, int32_t count);

// The walk over an item list: calls play for every item that sounds, with
// the item's kind, pointer and size, reading only the first length bytes
// of list (and never more than kJobDataBytes).  Returns the items visited.
typedef void (*ItemVisitor)(int32_t kind, uintptr_t pointer, int32_t size, void *context);
int WalkItemList(const uint8_t *list, int32_t length, ItemVisitor visit, void *context);

// Staging and wave output.
// A block is being handed over holding filled bytes of samples (before
// SignalBlockReady).
void NoteHandover(SpeechChannel *c, int32_t filled);
void AssignStagingBlock(SpeechChannel *c, uint8_t *buffer);
void SignalBlockReady(SpeechChannel *c);
int32_t WaitBlockReady(SpeechChannel *c);
void ClearWaveBuffers(SpeechChannel *c);
// A cut: the device hands back what it holds, unplayed (the buffers keep
// their contents; they are cleared when assigned).
void SilenceWaveOutput(SpeechChannel *c);
void MixBackground(SpeechChannel *c, int16_t *samples, int32_t count);
int32_t WaveStreamOpen(SpeechChannel *c);
// 0 when the device was open, -1 when not; -2 when the output thread could
// not be ended.  The buffers are kept then, and with keepBuffers (a
// producer that may still write into them).
int32_t WaveStreamClose(SpeechChannel *c, bool keepBuffers);
void ChooseWaveFormat(WaveStream *stream, WAVEFORMATEX *format);
// The format derived from a device's capability flags after a failed open;
// it is not used to open anything (samples are never converted).
void DeriveSubstituteFormat(DWORD formats, WAVEFORMATEX *format);
// Waits up to ms for a thread to end, then asks it to leave and waits a
// little more; true when it has ended.  The handle is closed either way.
bool StopSpeechThread(HANDLE thread, DWORD ms);

// Test support: back to the initial state (a running channel is shut down).
// Memory a shutdown kept for a thread that did not end is returned, so the
// caller makes sure that no module thread runs any more.
void SpeechStateReset();
void WaveStreamReclaimKept();
// Set when a shutdown had to leave a thread running and so kept its memory.
bool SpeechLeftMemory();
