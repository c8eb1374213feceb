// Speech jobs and the worker that runs them.
//
// The host's thread submits jobs; the worker runs one at a time and feeds
// the staging block of the wave output (wave_stream.cpp).  jobEvent and
// idleEvent hand the job record between the two: the host writes jobData
// only after it has consumed idleEvent, the worker reads it only after
// jobEvent.  state is the one word every thread reads; 4 is permanent.
//
// Stopping is cooperative: shutdown sets state 4 and wakes every wait of
// the worker and the output thread, and waits a bounded time for both.  A
// thread that does not leave (it is inside a host entry that does not
// return) keeps the record, its events and the wave buffers: nothing is
// returned or closed while a thread may still touch it.
#include <cstdio>
#include <cstring>

#include "config/host_config.h"
#include "notify/notify.h"
#include "notify/play_out.h"
#include "speech/speech.h"
#include "speech/speech_internal.h"
#include "speech/tts_binding.h"

namespace {

constexpr DWORD kIdleProbeMs = 10;
// Longest a submission waits for a cut job to end.  A cut job ends at its
// next state check, when the engine returns from its stop, or when the
// device hands back a block (at once: the cut resets the device).
constexpr DWORD kCutWaitMs = 2000;
// A job that handed the device nothing waits this long before its end, as
// the channel always has.
constexpr DWORD kEmptyDrainMs = 1000;
// Longest a job's end waits for the device to play its last sample: what
// the device can hold (two blocks and one waiting, 1536 ms) with room to
// spare.  A device that gets no further ends the job all the same.
constexpr DWORD kDrainLimitMs = 3000;
constexpr DWORD kDrainPollMs = 20;
constexpr uint32_t kBytesPerMs = 32; // 16000 Hz mono 16-bit
constexpr DWORD kWorkerStopMs = 1000;
constexpr size_t kPathBytes = 260;

struct SpeechState {
    SpeechChannel *speechChannel;
    bool leftMemory;           // a shutdown kept memory for a thread that did not end
    SpeechChannel *leftRecord; // the record it kept (the last one)
    uint32_t missingReported;  // the set of missing host entries last said
};
SpeechState speech;

// The host entries without which there is no channel, in the order an
// integrator finds them in HostConfig's documentation.
bool RequiredEntriesPresent()
{
    const HostConfig &h = hostConfig;
    const struct {
        bool present;
        const char *name;
    } entries[] = {
        {h.memAlloc != nullptr, "memAlloc"},       {h.memFree != nullptr, "memFree"},
        {h.fileSeek != nullptr, "fileSeek"},       {h.fileOpen != nullptr, "fileOpen"},
        {h.fileClose != nullptr, "fileClose"},     {h.fileRead != nullptr, "fileRead"},
        {h.fileWrite != nullptr, "fileWrite"},     {h.ttsSynthText != nullptr, "ttsSynthText"},
        {h.ttsSetParam != nullptr, "ttsSetParam"}, {h.ttsGetParam != nullptr, "ttsGetParam"},
        {h.ttsStop != nullptr, "ttsStop"},         {h.ttsDestroy != nullptr, "ttsDestroy"},
        {h.ttsCreate != nullptr, "ttsCreate"},
    };
    uint32_t missing = 0;
    char names[256] = "";
    size_t used = 0;
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; i++) {
        if (entries[i].present)
            continue;
        missing |= 1u << i;
        int n = snprintf(names + used, sizeof names - used, "%s%s", used == 0 ? "" : ", ", entries[i].name);
        if (n > 0 && static_cast<size_t>(n) < sizeof names - used)
            used += static_cast<size_t>(n);
    }
    if (missing == 0)
        return true;
    // Without the channel every speech job is refused silently, so which
    // entries were missing is said, once for each set of them.
    if (missing != speech.missingReported) {
        speech.missingReported = missing;
        fprintf(stderr, "cusdll: no speech channel: HostConfig entries missing: %s\n", names);
    }
    return false;
}

int32_t State(const SpeechChannel *c) { return LoadWord(c->state); }

// The producer's turn: after handing a block over it waits for the output
// thread to assign the next one.
void TakeStagingTurn(SpeechChannel *c)
{
    if (LoadWord(c->stagingFull) == 1) {
        WaitForSingleObject(c->blockFreeEvent, INFINITE);
        StoreWord(c->stagingFull, 0);
    }
}

// File blocks go to the output thread after a 10 ms pause; engine output
// (StageSamples) goes at once.  filled: bytes of samples the block holds.
void HandOverFileBlock(SpeechChannel *c, int32_t filled)
{
    NoteHandover(c, filled);
    StoreWord(c->stagingFull, 1);
    StoreWord(c->stagingFill, 0);
    Sleep(10);
    EventModify(c->blockReadyEvent, EVENT_SET);
}

// Bounded length of zero-terminated 8-bit text: the terminator's index, or
// limit when none is found within limit bytes.
size_t BoundedLength(const char *text, size_t limit)
{
    size_t n = 0;
    while (n < limit && text[n] != '\0')
        n++;
    return n;
}

size_t BoundedLength16(const char16_t *text, size_t limit)
{
    size_t n = 0;
    while (n < limit && text[n] != 0)
        n++;
    return n;
}

// Bytes of jobData a job takes, or -1 when the record cannot hold it or the
// worker has nothing to run for its type.  Such a job would run on zeros
// and play nothing while its notifications said it had been spoken, so it
// is refused instead, before anything is touched.
int32_t JobBytes(const void *data, int32_t length, int32_t type)
{
    switch (type) {
    case kStopOnly:
        return 0;
    case kItemList:
        return static_cast<uint32_t>(length) <= kJobDataBytes ? length : -1;
    case kText: {
        const size_t units = kJobDataBytes / 2;
        size_t n = BoundedLength16(static_cast<const char16_t *>(data), units);
        return n < units ? static_cast<int32_t>((n + 1) * 2) : -1;
    }
    case kVoicePackSegment:
        return 4;
    case kWaveFile: {
        size_t n = BoundedLength(static_cast<const char *>(data), kJobDataBytes);
        return n < kJobDataBytes ? static_cast<int32_t>(n + 1) : -1;
    }
    default:
        return -1;
    }
}

// The voice pack's next read begins skip bytes past offset; false when that
// position cannot be expressed to the host's seek or the seek failed, so
// that the segment plays nothing rather than whatever lies at the old
// position.
bool SeekVoicePack(SpeechChannel *c, uint64_t offset, int32_t skip)
{
    if (offset > static_cast<uint64_t>(INT32_MAX - skip))
        return false;
    return hostConfig.fileSeek(c->voicePackFile, static_cast<int32_t>(offset) + skip, 0) == 0;
}

bool Running(const SpeechChannel *c) { return State(c) == kStateRunning; }

// Posts the end owed for a cut job, if it is still owed.  Called by the
// worker as a cut job ends and by a cutter that gave up and then found the
// worker idle; the exchange lets only one of them post it.
void SettleOwedEnd(SpeechChannel *c)
{
    if (__atomic_exchange_n(&c->endOwed, 0, __ATOMIC_ACQ_REL) == 0)
        return;
    if (State(c) != kStateClosed && LoadWord(c->announced) != 0) {
        PostSpeechEnd();
        StoreWord(c->announced, 0);
    }
}

// A cutter that gave up waiting: the cut job skips its end notification,
// and no job follows it, so its end is owed.  The worker may have become
// idle between the wait's time-out and now, without seeing the debt.
void OweEnd(SpeechChannel *c)
{
    StoreWord(c->endOwed, 1);
    if (WaitForSingleObject(c->idleEvent, 0) == WAIT_OBJECT_0) {
        SettleOwedEnd(c);
        EventModify(c->idleEvent, EVENT_SET);
    }
}

void SetBackground(SpeechChannel *c, const char *path)
{
    EnterCriticalSection(&c->backgroundLock);
    if (c->backgroundFile != 0) {
        hostConfig.fileClose(c->backgroundFile);
        c->backgroundFile = 0;
    }
    c->backgroundFile = hostConfig.fileOpen(path, "rb");
    if (c->backgroundFile != 0)
        hostConfig.fileSeek(c->backgroundFile, kWaveHeaderBytes, 0);
    LeaveCriticalSection(&c->backgroundLock);
}

void PlayListItem(int32_t kind, uintptr_t pointer, int32_t size, void *context)
{
    SpeechChannel *c = static_cast<SpeechChannel *>(context);
    switch (kind) {
    case kItemWave:
        PlayWaveFile(c, reinterpret_cast<const char *>(pointer));
        break;
    case kItemText:
        if (pointer != 0)
            TtsSpeak(reinterpret_cast<const char16_t *>(pointer));
        break;
    case kItemVoicePack: {
        // The first block's worth is not played: an item of one block or
        // less plays nothing.  Wide, so that no size wraps into a count.
        int64_t count = int64_t{size} - c->stagingCapacity;
        if (c->voicePackFile != 0 && count >= 1 && SeekVoicePack(c, pointer, kWaveHeaderBytes))
            PlayVoicePackRange(c, c->voicePackFile, static_cast<int32_t>(count));
        break;
    }
    default:
        break;
    }
}

// Waits up to ms while the job still runs; a cut or a shutdown ends the
// wait at once.
void WaitWhileRunning(SpeechChannel *c, DWORD ms)
{
    DWORD from = GetTickCount();
    while (State(c) == kStateRunning) {
        DWORD waited = GetTickCount() - from;
        if (waited >= ms)
            return;
        WaitForSingleObject(c->drainWakeEvent, ms - waited);
    }
}

// After a job: its end comes when the device has played its last sample,
// however full the last block was (notify/play_out.h has the rule).  A cut
// wakes this wait.
void DrainPlayedOut(SpeechChannel *c, uint32_t firstHandover)
{
    ResetEvent(c->drainWakeEvent);
    uint32_t last = LoadWord(c->handoverSeq);
    if (last == firstHandover) {
        WaitWhileRunning(c, kEmptyDrainMs);
        return;
    }
    DWORD from = GetTickCount();
    while (State(c) == kStateRunning) {
        PlayOut p = {};
        p.what = "speech job";
        p.written = LoadWord(c->writtenSeq) == last;
        WaveStream *ws = CurrentWaveStream();
        p.device = ws != nullptr ? ws->device : nullptr;
        if (p.written && p.device == nullptr)
            return; // no device to ask: nothing more plays
        DWORD now = GetTickCount();
        p.endPosition = LoadWord(c->lastSampleEnd);
        // Nor before the job's samples can have played at their rate since
        // its first block went to the device; a part of a millisecond is
        // still sound to come.
        p.dueTick = now;
        if (LoadWord(c->firstWriteKnown) != 0)
            p.dueTick = LoadWord(c->firstWriteTick) +
                        (LoadWord(c->lastSampleEnd) - LoadWord(c->firstWriteByte) + kBytesPerMs - 1) / kBytesPerMs;
        p.giveUpTick = from + kDrainLimitMs;
        p.bytesPerSec = kBytesPerMs * 1000;
        uint32_t wait = 0;
        if (PlayOutAt(p, now, &wait) != kPlayingOut)
            return;
        // Until the last block is on the device, look again shortly; then
        // wait for the time its samples still take, and look again.
        DWORD step = p.written ? wait : kDrainPollMs;
        DWORD left = from + kDrainLimitMs - now;
        WaitForSingleObject(c->drainWakeEvent, step < left ? step : left);
    }
}

DWORD WINAPI SpeechWorker(LPVOID parameter)
{
    auto *c = static_cast<SpeechChannel *>(parameter);
    while (State(c) != kStateClosed) {
        WaitForSingleObject(c->jobEvent, INFINITE);
        // Shutdown wakes the worker with state 4; jobData is then no job.
        if (State(c) == kStateClosed)
            break;
        uint32_t firstHandover = LoadWord(c->handoverSeq);
        StoreWord(c->firstWriteSeq, firstHandover);
        StoreWord(c->firstWriteKnown, 0);
        RunSpeechJob(c, c->jobData, c->jobLength, c->jobType);
        // The state stays 1 (playing) until the last sample has played.
        DrainPlayedOut(c, firstHandover);
        if (State(c) == kStateRunning) {
            PostSpeechEnd();
            StoreWord(c->announced, 0);
            SetChannelState(c, kStateStopped);
        } else {
            SettleOwedEnd(c);
        }
        EventModify(c->idleEvent, EVENT_SET);
    }
    return 0;
}

void CloseChannelEvents(SpeechChannel *c)
{
    HANDLE events[] = {c->blockReadyEvent, c->blockFreeEvent, c->idleEvent, c->jobEvent, c->drainWakeEvent};
    for (HANDLE e : events)
        if (e != nullptr)
            CloseHandle(e);
}

} // namespace

SpeechChannel *CurrentChannel() { return LoadWord(speech.speechChannel); }

bool SpeechChannelExists() { return CurrentChannel() != nullptr; }

void SpeechChannelStart()
{
    if (!SpeechChannelMode() || !RequiredEntriesPresent())
        return;
    // One channel, one worker, one device: a second start replaces the
    // first instead of sharing its device.
    if (CurrentChannel() != nullptr)
        SpeechChannelShutdown();
    auto *c = static_cast<SpeechChannel *>(hostConfig.memAlloc(sizeof(SpeechChannel)));
    if (c == nullptr)
        return;
    memset(c, 0, sizeof *c);
    c->state = kStateNew;
    c->jobType = kStopOnly;
    InitializeCriticalSection(&c->backgroundLock);
    c->blockReadyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    c->blockFreeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    c->jobEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    c->idleEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    c->drainWakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    StoreWord(speech.speechChannel, c);
    if (c->blockReadyEvent != nullptr && c->blockFreeEvent != nullptr && c->jobEvent != nullptr &&
        c->idleEvent != nullptr && c->drainWakeEvent != nullptr)
        c->workerThread = CreateThread(nullptr, 0, SpeechWorker, c, 0, nullptr);
    // Without its events the worker's waits would return at once and it
    // would spin; without the worker no job would ever end.  Either way
    // there is no channel.
    if (c->workerThread == nullptr) {
        StoreWord(speech.speechChannel, static_cast<SpeechChannel *>(nullptr));
        CloseChannelEvents(c);
        DeleteCriticalSection(&c->backgroundLock);
        hostConfig.memFree(c);
        return;
    }
    if (SpeechChannelRaised())
        SetThreadPriority(c->workerThread, THREAD_PRIORITY_ABOVE_NORMAL);

    char path[kPathBytes];
    size_t dir = BoundedLength(hostConfig.baseDir, sizeof hostConfig.baseDir);
    static const char kName[] = "\\VOICEWAVE.VPK";
    if (dir + sizeof kName <= sizeof path) {
        memcpy(path, hostConfig.baseDir, dir);
        memcpy(path + dir, kName, sizeof kName);
        c->voicePackFile = hostConfig.fileOpen(path, "rb");
    }

    StoreWord(c->stagingFull, WaveStreamOpen(c) == 0 ? 1 : 0);
    FindSpeechWindow();
}

int32_t SubmitSpeechJob(const void *data, int32_t length, int32_t type)
{
    SpeechChannel *c = CurrentChannel();
    if (c == nullptr || data == nullptr || length == 0)
        return -1;
    if (type == kBackground) {
        SetBackground(c, static_cast<const char *>(data));
        return -1;
    }
    int32_t bytes = JobBytes(data, length, type);
    if (bytes < 0)
        return -1;
    // This job carries the speech on: an end still owed for a job cut
    // before it is no longer due.
    StoreWord(c->endOwed, 0);
    if (WaitForSingleObject(c->idleEvent, kIdleProbeMs) != WAIT_OBJECT_0) {
        SetChannelState(c, kStateStopped);
        // What the cut job still has queued falls silent now, and a
        // producer waiting for a block gets one back at once.
        SilenceWaveOutput(c);
        // The job record is the running job's until the worker is idle: a
        // job that does not end in time is reported, not overwritten.
        if (WaitForSingleObject(c->idleEvent, kCutWaitMs) != WAIT_OBJECT_0) {
            OweEnd(c);
            return -1;
        }
    } else {
        SetChannelState(c, kStateStopped);
    }
    // The start goes out once per run of speech: not for a job that cuts
    // one, but again after the worker has announced the end.
    if (LoadWord(c->announced) == 0) {
        PostSpeechStart();
        StoreWord(c->announced, 1);
    }
    memset(c->jobData, 0, sizeof c->jobData);
    if (bytes > 0)
        memcpy(c->jobData, data, static_cast<size_t>(bytes));
    c->jobLength = length;
    c->jobType = type;
    SetChannelState(c, kStateRunning);
    return EventModify(c->jobEvent, EVENT_SET);
}

int32_t GetChannelState()
{
    SpeechChannel *c = CurrentChannel();
    return c != nullptr ? State(c) : 0;
}

void SetChannelState(int32_t s)
{
    SpeechChannel *c = CurrentChannel();
    if (c != nullptr)
        SetChannelState(c, s);
}

void SetChannelState(SpeechChannel *c, int32_t s)
{
    int32_t old = LoadWord(c->state);
    do {
        if (old == kStateClosed)
            return;
    } while (!__atomic_compare_exchange_n(&c->state, &old, s, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    if (s == kStateRunning)
        ClearWaveBuffers(c);
    else if (s == kStateStopped)
        TtsStop();
    // A job waiting for its last sample is cut now, not at its next look.
    if (s != kStateRunning && c->drainWakeEvent != nullptr)
        SetEvent(c->drainWakeEvent);
}

void RunSpeechJob(SpeechChannel *c, const uint8_t *jobData, int32_t jobLength, int32_t jobType)
{
    switch (jobType) {
    case kWaveFile:
        PlayWaveFile(c, reinterpret_cast<const char *>(jobData));
        break;
    case kText:
        TtsSpeak(reinterpret_cast<const char16_t *>(jobData));
        break;
    case kVoicePackSegment: {
        uint32_t offset;
        memcpy(&offset, jobData, 4);
        if (c->voicePackFile != 0 && SeekVoicePack(c, offset, 0))
            PlayVoicePackRange(c, c->voicePackFile, jobLength);
        break;
    }
    case kItemList:
        WalkItemList(jobData, jobLength, PlayListItem, c);
        break;
    default:
        break;
    }
}

int WalkItemList(const uint8_t *list, int32_t length, ItemVisitor visit, void *context)
{
    // A list longer than the job record was never copied; the walk stays
    // inside both.
    uint32_t n = static_cast<uint32_t>(length);
    if (n > kJobDataBytes)
        n = kJobDataBytes;
    const uint32_t itemBytes = sizeof(SpeechJobItem);
    uint32_t at = 0;
    int visited = 0;
    while (n - at >= itemBytes) {
        SpeechJobItem item;
        memcpy(&item, list + at, itemBytes);
        visited++;
        visit(item.kind, item.pointer, item.size, context);
        uint32_t step = itemBytes;
        if (item.kind == kItemWave || item.kind == kItemText)
            step += static_cast<uint32_t>(item.size);
        // A size that carries the walk past the end (or wraps) ends it.
        if (step < itemBytes || step > n - at)
            break;
        at += step;
    }
    return visited;
}

void PlayWaveFile(SpeechChannel *c, const char *path)
{
    if (path == nullptr)
        return;
    CusDllFile file = hostConfig.fileOpen(path, "rb");
    if (file == 0)
        return;
    // A header that cannot be stepped over would be played as samples.
    if (hostConfig.fileSeek(file, kWaveHeaderBytes, 0) != 0) {
        hostConfig.fileClose(file);
        return;
    }
    const uint32_t retryBytes = static_cast<uint32_t>(0.7 * c->stagingCapacity);
    int64_t position = kWaveHeaderBytes; // where the next read begins
    // Every host read may take long enough for a cut to come and go, so
    // the state is looked at again after each: a block read for a cut job
    // is never handed over.
    while (Running(c)) {
        TakeStagingTurn(c);
        // A cut while waiting for the block: the rest of the file is not
        // read, so nothing of it reaches the device.
        if (!Running(c))
            break;
        uint8_t *block = LoadWord(c->stagingBlock);
        if (block == nullptr)
            break;
        uint32_t capacity = static_cast<uint32_t>(c->stagingCapacity);
        bool whole = hostConfig.fileRead(block, capacity, 1, file) == 1;
        if (!Running(c))
            break;
        if (whole) {
            position += capacity;
        } else if (hostConfig.fileRead(block, retryBytes, 1, file) == 1) {
            if (!Running(c))
                break;
            position += retryBytes;
        } else {
            // The file ends inside this block.  A host whose read consumes
            // a short tail while counting no element has already moved past
            // it; read it again by bytes so the last samples are played.
            if (!Running(c) || position > INT32_MAX ||
                hostConfig.fileSeek(file, static_cast<int32_t>(position), 0) != 0)
                break;
            uint32_t tail = hostConfig.fileRead(block, 1, capacity, file);
            if (tail == 0 || !Running(c))
                break;
            if (tail < capacity)
                memset(block + tail, 0, capacity - tail);
            HandOverFileBlock(c, static_cast<int32_t>(tail));
            break;
        }
        // A block read whole, or by the shorter retry (which may have left
        // bytes of the failed whole read behind it): it counts as full.
        HandOverFileBlock(c, c->stagingCapacity);
    }
    hostConfig.fileClose(file);
}

void PlayVoicePackRange(SpeechChannel *c, CusDllFile file, int32_t count)
{
    if (file == 0 || count < 1)
        return;
    const int32_t capacity = c->stagingCapacity;
    int32_t left = count;
    // As for a file: a block read after a cut is not handed over.
    while (capacity > 0 && left >= capacity) {
        if (!Running(c))
            return;
        TakeStagingTurn(c);
        if (!Running(c))
            return;
        uint8_t *block = LoadWord(c->stagingBlock);
        if (block == nullptr)
            return;
        if (hostConfig.fileRead(block, static_cast<uint32_t>(capacity), 1, file) == 0 || !Running(c))
            return;
        left -= capacity;
        HandOverFileBlock(c, capacity);
    }
    if (left < 1 || LoadWord(c->stagingBlock) == nullptr || !Running(c))
        return;
    TakeStagingTurn(c);
    uint8_t *block = LoadWord(c->stagingBlock);
    if (block == nullptr || !Running(c))
        return;
    if (hostConfig.fileRead(block, static_cast<uint32_t>(left), 1, file) != 0 && Running(c))
        HandOverFileBlock(c, left);
}

bool SpeechCutAndWaitIdle()
{
    SpeechChannel *c = CurrentChannel();
    if (c == nullptr)
        return true;
    if (WaitForSingleObject(c->idleEvent, 0) == WAIT_OBJECT_0) {
        EventModify(c->idleEvent, EVENT_SET);
        return true;
    }
    // A job runs.  Only one that can reach the engine is cut.
    if (c->jobType != kText && c->jobType != kItemList)
        return true;
    SetChannelState(c, kStateStopped);
    SilenceWaveOutput(c);
    if (WaitForSingleObject(c->idleEvent, kCutWaitMs) != WAIT_OBJECT_0) {
        OweEnd(c);
        return false;
    }
    // The speech has ended for the listener: say so, since no job follows.
    if (LoadWord(c->announced) != 0) {
        PostSpeechEnd();
        StoreWord(c->announced, 0);
    }
    EventModify(c->idleEvent, EVENT_SET);
    return true;
}

bool StopSpeechThread(HANDLE thread, DWORD ms)
{
    if (thread == nullptr)
        return true;
    bool ended = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    if (!ended) {
        DWORD code = 0;
        if (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE)
            TerminateThread(thread, 1);
        ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    }
    CloseHandle(thread);
    return ended;
}

bool SpeechChannelShutdown()
{
    PostSpeechEnd();
    ForgetSpeechWindow();
    SpeechChannel *c = CurrentChannel();
    if (c == nullptr)
        return true;
    SetChannelState(c, kStateStopped);
    SetChannelState(c, kStateClosed);
    // Wake whatever the worker waits for: a job, or a block.
    EventModify(c->jobEvent, EVENT_SET);
    EventModify(c->blockFreeEvent, EVENT_SET);
    bool workerEnded = StopSpeechThread(c->workerThread, kWorkerStopMs);
    c->workerThread = nullptr;
    if (!workerEnded) {
        // The worker may still write into a wave buffer or the record: the
        // device is closed, the memory and the events are kept.
        speech.leftMemory = true;
        speech.leftRecord = c;
        WaveStreamClose(c, true);
        StoreWord(speech.speechChannel, static_cast<SpeechChannel *>(nullptr));
        return false;
    }
    if (WaveStreamClose(c, false) == -2) {
        // The output thread did not end: it may still touch the record.
        speech.leftMemory = true;
        speech.leftRecord = c;
        StoreWord(speech.speechChannel, static_cast<SpeechChannel *>(nullptr));
        return true;
    }
    CloseChannelEvents(c);
    if (c->voicePackFile != 0) {
        hostConfig.fileClose(c->voicePackFile);
        c->voicePackFile = 0;
    }
    if (c->backgroundFile != 0) {
        hostConfig.fileClose(c->backgroundFile);
        c->backgroundFile = 0;
    }
    DeleteCriticalSection(&c->backgroundLock);
    StoreWord(speech.speechChannel, static_cast<SpeechChannel *>(nullptr));
    hostConfig.memFree(c);
    return true;
}

void SpeechStateReset()
{
    SpeechChannelShutdown();
    if (speech.leftRecord != nullptr) {
        SpeechChannel *c = speech.leftRecord;
        CloseChannelEvents(c);
        if (c->voicePackFile != 0)
            hostConfig.fileClose(c->voicePackFile);
        if (c->backgroundFile != 0)
            hostConfig.fileClose(c->backgroundFile);
        DeleteCriticalSection(&c->backgroundLock);
        hostConfig.memFree(c);
    }
    WaveStreamReclaimKept();
    speech.leftRecord = nullptr;
    speech.leftMemory = false;
    speech.missingReported = 0;
}

bool SpeechLeftMemory() { return speech.leftMemory; }
