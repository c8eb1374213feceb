// The output thread of a device slot: one stream loop over the slot's
// queue, with the pacing of its backend's kind.
//
// The thread takes the caller's buffers from the slot's queue (linked
// through WAVEHDR.lpNext), applies the volume in the slot's scratch block
// and hands the result to its backend.  It blocks only in PlWait: on the
// slot's wake event, with a deadline on the platform clock for the next
// byte or buffer end that is due.  The audio mutex is never held across a
// platform call, because a platform call may make the calling thread leave
// (TerminateThread).
#include <cstdio>
#include <cstring>

#include "platform/audio/pl_audio_internal.h"
#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_message_queue.h"
#include "platform/thread/pl_thread.h"

namespace {

constexpr unsigned kChunkMs = 20;       // clock-paced outputs take bytes in steps of this
constexpr unsigned kDevicePollMs = 10;  // longest sleep while a device without periods plays
constexpr unsigned kPeriodWakeMs = 250; // longest sleep while a device with periods plays
// Longest sleep once everything queued is written: a sound server says a
// stream has run out (played out) only when asked, and its delay may say
// nothing of it, so the end is looked for this often.
constexpr unsigned kRunOutPollMs = 20;
// A device has failed when it has played nothing new for kStallMs and is
// kLateMs behind the stream's own schedule (the time since the stream
// began, less what has been played).  A sound server may take the first
// period and then ask for nothing until the sound it had already mixed
// ahead has played: PulseAudio's null sink keeps two seconds of that, and
// a loaded server is later still.  A server that does not run at all falls
// behind without limit.
constexpr unsigned kStallMs = 400;
constexpr unsigned kLateMs = 4000;
// An output on the fallback asks its device again at each new stream and,
// while a stream plays, this often.  A device that opens again is on trial
// until it plays: it is back once it has consumed something, and given up
// again, unsaid, when it has taken nothing for kTrialMs (a server that
// answers but does not play); each such trial doubles the wait before the
// next, up to eight times kRetryMs, so a server in that state costs a job
// little time.
constexpr unsigned kRetryMs = 1000;
constexpr unsigned kTrialMs = 1000;
constexpr unsigned kMaxTrialShift = 3;
// A stream on a sound server is starting (PlAudioProgress) until the
// server has played kStartPeriods periods of it, for at most
// kStartAllowanceMs: what it had mixed ahead plays first.
constexpr unsigned kStartAllowanceMs = 2500;
constexpr unsigned kStartPeriods = 2;

// ---- Headers ---------------------------------------------------------------

void OrFlags(WAVEHDR *h, DWORD f) { __atomic_fetch_or(&h->dwFlags, f, __ATOMIC_ACQ_REL); }
void ClearFlags(WAVEHDR *h, DWORD f) { __atomic_fetch_and(&h->dwFlags, ~f, __ATOMIC_ACQ_REL); }

// Bytes of a header that are played: whole frames.
uint64_t PlayLength(const PlAudioSlot *s, const WAVEHDR *h)
{
    return h->lpData == nullptr ? 0 : h->dwBufferLength - h->dwBufferLength % s->format.blockAlign;
}

// Hands a header back: DONE, and the message to the callback thread.  A
// sound's file block is refilled and queued again instead.
void ReturnHeader(PlAudioSlot *s, WAVEHDR *h)
{
    ClearFlags(h, WHDR_INQUEUE);
    OrFlags(h, WHDR_DONE);
    if (s->kind == PL_AUDIO_SOUND) {
        if (!s->soundStopping && PlSoundRefill(s, h)) {
            ClearFlags(h, WHDR_DONE);
            OrFlags(h, WHDR_INQUEUE);
            PlAudioLock();
            PlAudioAppendLocked(s, h);
            PlAudioUnlock();
        }
        return;
    }
    if (s->callbackThread != 0)
        PostThreadMessageW(s->callbackThread, MM_WOM_DONE, reinterpret_cast<WPARAM>(s->handle),
                           reinterpret_cast<LPARAM>(h));
}

// ---- Volume ----------------------------------------------------------------

// Level 0..65535 from two volume words' levels.
uint32_t Combine(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} * b + 32767) / 65535); }

// Copies len bytes of samples into dst at the slot's volume and the
// software system volume.
void ApplyVolume(PlAudioSlot *s, const uint8_t *src, uint8_t *dst, size_t len)
{
    DWORD v = s->volume.load(std::memory_order_relaxed);
    DWORD sys = s->systemInMixer ? 0xFFFFFFFFu : plAudio.systemVolume.load(std::memory_order_relaxed);
    uint32_t left = Combine(v & 0xFFFF, sys & 0xFFFF);
    uint32_t right = s->format.channels == 1 ? left : Combine(v >> 16, sys >> 16);
    if (left == 65535 && right == 65535) {
        memcpy(dst, src, len);
        return;
    }
    const unsigned channels = s->format.channels;
    if (s->format.bits == 8) {
        for (size_t i = 0; i < len; ++i) {
            int32_t g = (i % channels) == 0 ? left : right;
            int32_t x = static_cast<int32_t>(src[i]) - 128;
            dst[i] = static_cast<uint8_t>(x * g / 65535 + 128);
        }
        return;
    }
    size_t samples = len / 2;
    for (size_t i = 0; i < samples; ++i) {
        int32_t g = (i % channels) == 0 ? left : right;
        int16_t x = static_cast<int16_t>(static_cast<uint16_t>(src[2 * i] | src[2 * i + 1] << 8));
        uint16_t y = static_cast<uint16_t>(static_cast<int16_t>(x * g / 65535));
        dst[2 * i] = static_cast<uint8_t>(y);
        dst[2 * i + 1] = static_cast<uint8_t>(y >> 8);
    }
}

// ---- Pacing ----------------------------------------------------------------

uint64_t MsForBytes(uint64_t bytes, unsigned bytesPerSec) { return (bytes * 1000 + bytesPerSec - 1) / bytesPerSec; }

// Clock-paced: bytes are played when their time has come.
uint64_t DueBytes(const PlAudioSlot *s, const PlAudioStream *st, uint64_t now)
{
    return st->baseBytes + (now - st->baseMs) * s->format.bytesPerSec / 1000;
}

bool ClockPlayed(PlAudioSlot *s, PlAudioStream *st, uint64_t now, bool, uint64_t *played)
{
    uint64_t due = DueBytes(s, st, now);
    *played = due < st->written ? due : st->written;
    return true;
}

// The next chunk goes out when everything written has had its time.
uint64_t ClockWriteSize(const PlAudioStream *st, uint64_t played) { return played >= st->written ? st->chunk : 0; }

DWORD ClockSleepMs(const PlAudioSlot *s, const PlAudioStream *st, uint64_t now, uint64_t, uint64_t target, bool writing)
{
    if (writing && st->written < target)
        target = st->written; // the next chunk begins when the written bytes have played
    uint64_t at = st->baseMs + MsForBytes(target - st->baseBytes, s->format.bytesPerSec);
    return at > now ? static_cast<DWORD>(at - now) : 0;
}

uint64_t ClockPlayedAtStop(const PlAudioSlot *s, const PlAudioStream *st, uint64_t now)
{
    uint64_t due = DueBytes(s, st, now);
    due -= due % s->format.blockAlign;
    return due < st->written ? due : st->written;
}

// Device-paced: the device says what it has consumed.  A device that
// neither consumes nor takes bytes while there is sound for it has stopped
// answering.
bool DevicePlayed(PlAudioSlot *s, PlAudioStream *st, uint64_t now, bool draining, uint64_t *played)
{
    const PlAudioBackend *be = s->backend.load();
    int64_t c = be->consumed(&s->bst, &s->format, draining);
    if (c < 0)
        return false;
    uint64_t consumed = st->deviceBase + static_cast<uint64_t>(c);
    *played = consumed < st->written ? consumed : st->written;
    // A server's delay jitters (PipeWire's by a few frames once the stream
    // has run out): what was played stays played, and only more of it is
    // progress, or the jitter would hide a device that plays nothing.
    if (*played < st->lastPlayed)
        *played = st->lastPlayed;
    if (*played != st->lastPlayed || st->written != st->lastWritten) {
        st->lastPlayed = *played;
        st->lastWritten = st->written;
        st->lastProgressMs = now;
        return true;
    }
    uint64_t due = now - st->startedMs, heard = MsForBytes(*played, s->format.bytesPerSec);
    if (now - st->lastProgressMs >= kStallMs && due > heard + kLateMs) {
        PlAudioNoteFailure(&s->bst, "the device played nothing for %u ms and is %u ms behind (%u ms of %u ms played)",
                           static_cast<unsigned>(now - st->lastProgressMs), static_cast<unsigned>(due - heard),
                           static_cast<unsigned>(heard), static_cast<unsigned>(due));
        return false;
    }
    return true;
}

// The device takes what fits.
uint64_t DeviceWriteSize(const PlAudioStream *st, uint64_t) { return st->scratchCap; }

// With periods: one wake-up per period while the ring is full, or at the
// head buffer's end if that comes first; once all is written, a look every
// kRunOutPollMs for the stream's end.  A reset or a new buffer wakes
// the thread at once either way.
DWORD DeviceSleepMs(const PlAudioSlot *s, const PlAudioStream *, uint64_t, uint64_t played, uint64_t target,
                    bool writing)
{
    const PlAudioBackend *be = s->backend.load();
    uint64_t period =
        be->periodBytes != nullptr ? be->periodBytes(const_cast<PlAudioBackendState *>(&s->bst), &s->format) : 0;
    uint64_t cap = kDevicePollMs;
    if (period > 0) {
        cap = MsForBytes(period, s->format.bytesPerSec);
        cap = cap > kPeriodWakeMs ? kPeriodWakeMs : cap;
    }
    uint64_t ms = target > played ? MsForBytes(target - played, s->format.bytesPerSec) : 1;
    if (writing && period > 0)
        ms = cap;
    if (!writing && cap > kRunOutPollMs)
        cap = kRunOutPollMs;
    return static_cast<DWORD>(ms < 1 ? 1 : (ms > cap ? cap : ms));
}

uint64_t DevicePlayedAtStop(const PlAudioSlot *, const PlAudioStream *st, uint64_t) { return st->written; }

} // namespace

const PlAudioPacing plAudioClockPacing = {ClockPlayed, ClockWriteSize, ClockSleepMs, ClockPlayedAtStop};
const PlAudioPacing plAudioDevicePacing = {DevicePlayed, DeviceWriteSize, DeviceSleepMs, DevicePlayedAtStop};

namespace {

// ---- The stream loop ---------------------------------------------------------

// What the loop holds between steps (the output thread's own).
struct Loop {
    PlAudioSlot *s;
    const PlAudioBackend *be;
    PlAudioStream st;
    WAVEHDR *cur; // header being written
    uint64_t curOff;
    uint64_t positionBase; // bytes played by the streams before this one since the last reset
    uint64_t retryMs;      // on the fallback: when the home device is asked again mid-stream
    uint64_t heardMark;    // what of the stream had played at the last look
    bool asked;            // the device was just asked, at the open: the first stream needs no new try
    bool trial;            // the home device took over again and has not played yet
    uint64_t trialMs;
    unsigned failedTrials;
    uint64_t counted;  // bytes of the stream counted in the family's progress
    uint64_t startEnd; // the stream is starting until its device has played this far
};

// Only what a device reports played counts as progress; bytes handed over
// and the null output's pace do not.
void CountProgress(Loop *l, uint64_t played, uint64_t now)
{
    if (l->be->silent || l->trial)
        return;
    if (played > l->counted) {
        plAudio.playedAtMs.store(now, std::memory_order_relaxed);
        plAudio.played.fetch_add(played - l->counted, std::memory_order_release);
        l->counted = played;
    }
    PlAudioSlot *s = l->s;
    uint64_t until = s->startingUntilMs.load(std::memory_order_relaxed);
    if (until != 0 && (played >= l->startEnd || now >= until))
        s->startingUntilMs.store(0, std::memory_order_release);
}

// Nothing is counted from here on but what the device plays after written.
void CountFrom(Loop *l, uint64_t written)
{
    l->counted = written;
    l->s->startingUntilMs.store(0, std::memory_order_release);
}

// Falls back to the list's last backend (which never fails) after a
// failure, keeping the schedule: what was written counts as played from
// now on.  The device is the output's home to go back to.
void FallBack(Loop *l)
{
    // A device on trial that played nothing was never back: its silence
    // goes on, and was said.
    bool wasBack = !l->trial;
    if (wasBack)
        PlAudioReportFallBack(l->s, l->be, "stopped playing");
    l->be->close(&l->s->bst, &l->s->format);
    if (l->be != PlAudioFallbackBackend() && l->s->home == nullptr)
        l->s->home = l->be;
    l->be = PlAudioFallbackBackend();
    l->s->backend.store(l->be);
    l->be->open(&l->s->bst, &l->s->format, l->s->kind);
    uint64_t now = PlNowMs();
    l->st.baseMs = now;
    l->st.baseBytes = l->st.written;
    CountFrom(l, l->st.written);
    if (wasBack) {
        l->failedTrials = 0;
    } else if (l->failedTrials < kMaxTrialShift) {
        l->failedTrials++;
    }
    l->trial = false;
    l->retryMs = now + (uint64_t{kRetryMs} << l->failedTrials);
}

// On the fallback: asks the home device again, on this thread (its open is
// bounded, and fails at once while the device is known not to answer).
// Mid-stream it takes over where everything written has been played, so
// the stream goes on from its next byte: heard from the next block on.
void TryGoingHome(Loop *l, uint64_t now)
{
    PlAudioSlot *s = l->s;
    const PlAudioBackend *home = s->home;
    if (home == nullptr)
        return;
    l->retryMs = now + (uint64_t{kRetryMs} << l->failedTrials);
    s->bst.failure[0] = '\0';
    PlAudioOpenResult r = home->open(&s->bst, &s->format, s->kind);
    s->bst.failure[0] = '\0'; // a failed try is not the reason of a later fall-back
    if (r != PL_AUDIO_OPENED)
        return;
    s->home = nullptr;
    l->be = home;
    DWORD probe;
    s->systemInMixer = home->systemVolumeGet != nullptr && home->systemVolumeGet(&probe);
    s->backend.store(home);
    uint64_t at = PlNowMs();
    l->trial = true;
    l->trialMs = at;
    PlAudioStream *st = &l->st;
    CountFrom(l, st->written);
    if (st->streaming) {
        st->deviceBase = st->written;
        st->startedMs = at - MsForBytes(st->written, s->format.bytesPerSec);
        st->lastPlayed = st->lastWritten = st->written;
        st->lastProgressMs = at;
    }
}

// What the device has played, for waveOutGetPosition.
void PublishPosition(Loop *l, uint64_t played)
{
    l->s->position.store(l->positionBase + played, std::memory_order_release);
}

// The stream has come to its end with everything played: left to play
// out where the backend can, since the device still has what it holds to
// sound.  False when the backend has no such end (the stream is stopped).
bool FinishStream(Loop *l)
{
    if (!l->st.streaming || l->be->finish == nullptr)
        return false;
    l->be->finish(&l->s->bst, &l->s->format);
    l->st.streaming = false;
    CountFrom(l, 0);
    PublishPosition(l, l->st.written);
    l->positionBase += l->st.written;
    return true;
}

void StopStream(Loop *l, uint64_t played)
{
    if (!l->st.streaming)
        return;
    l->be->stop(&l->s->bst, &l->s->format, l->st.written, played);
    l->st.streaming = false;
    CountFrom(l, 0);
    PublishPosition(l, played);
    l->positionBase += played;
}

// Carries out a reset or close request: stops the stream and returns every
// queued buffer.  False when the thread is to end.
bool ServeRequest(Loop *l, unsigned resets, bool closing)
{
    PlAudioSlot *s = l->s;
    WAVEHDR *list = s->head;
    s->head = s->tail = s->unwritten = nullptr;
    PlAudioUnlock();
    s->soundStopping = true;
    // A close that finds every buffer back comes after the sound's end,
    // however soon after its last buffer came back: not a cut.
    bool ended = closing && list == nullptr && l->cur == nullptr;
    if (l->st.streaming && !(ended && FinishStream(l)))
        StopStream(l, l->be->pacing->playedAtStop(s, &l->st, PlNowMs()));
    l->cur = nullptr;
    // A reset starts the position again, before its caller learns it is done.
    l->positionBase = 0;
    s->position.store(0, std::memory_order_release);
    while (list != nullptr) {
        WAVEHDR *next = list->lpNext;
        ReturnHeader(s, list);
        list = next;
    }
    PlAudioLock();
    s->resetsDone = resets;
    PlAudioUnlock();
    SetEvent(s->ack);
    if (closing || s->kind == PL_AUDIO_SOUND)
        return false;
    s->soundStopping = false;
    return true;
}

// Nothing is queued: everything has been played and the stream ends here.
// False when the thread is to end (a sound that has finished).
bool Idle(Loop *l)
{
    if (!FinishStream(l))
        StopStream(l, l->st.written);
    PlAudioLock();
    // The list is looked at again with the flag: the player may have queued
    // the sound's buffers since the loop found it empty, and a sound that
    // ended here before its buffers played would be lost.
    bool finished = l->s->kind == PL_AUDIO_SOUND && l->s->soundQueued && l->s->head == nullptr;
    PlAudioUnlock();
    if (finished)
        return false;
    PlWait(l->s->wake, -1, 0, INFINITE);
    return true;
}

void StartStream(Loop *l, uint64_t now)
{
    PlAudioStream *st = &l->st;
    st->streaming = true;
    st->written = st->baseBytes = st->headStart = 0;
    st->baseMs = now;
    st->lastPlayed = st->lastWritten = 0;
    st->lastProgressMs = st->startedMs = now;
    st->deviceBase = 0;
    l->heardMark = 0;
    // A sound server may play what it had mixed ahead before this stream.
    const PlAudioBackend *be = l->be;
    CountFrom(l, 0);
    if (be->pacing == &plAudioDevicePacing && !be->silent && !l->trial) {
        uint64_t period = be->periodBytes != nullptr ? be->periodBytes(&l->s->bst, &l->s->format) : 0;
        l->startEnd = kStartPeriods * (period > 0 ? period : l->s->format.bytesPerSec / 10);
        l->s->startingUntilMs.store(now + kStartAllowanceMs, std::memory_order_release);
    }
}

// Hands the current header's next bytes to the backend if they are due.
// True when the loop should look again at once.
bool WriteDue(Loop *l, uint64_t played)
{
    uint64_t left = PlayLength(l->s, l->cur) - l->curOff;
    if (left == 0) {
        l->cur = nullptr;
        return true;
    }
    uint64_t n = l->be->pacing->writeSize(&l->st, played);
    if (n == 0)
        return false;
    if (n > left)
        n = left;
    PlAudioSlot *s = l->s;
    ApplyVolume(s, reinterpret_cast<const uint8_t *>(l->cur->lpData) + l->curOff, s->scratch, static_cast<size_t>(n));
    long r = l->be->write(&s->bst, &s->format, s->scratch, static_cast<size_t>(n));
    if (r < 0) {
        FallBack(l);
        return true;
    }
    l->st.written += static_cast<uint64_t>(r);
    l->curOff += static_cast<uint64_t>(r);
    return static_cast<uint64_t>(r) == n;
}

// One step with buffers queued: returns what has played, writes what is
// due, then sleeps until the next byte or buffer end is due.
void Play(Loop *l, WAVEHDR *head)
{
    PlAudioSlot *s = l->s;
    uint64_t now = PlNowMs();
    if (!l->st.streaming) {
        if (!l->asked) {
            TryGoingHome(l, now); // a new job or prompt: its device may be back
            now = PlNowMs();
        }
        l->asked = false;
        StartStream(l, now);
    }
    uint64_t played = 0;
    if (!l->be->pacing->played(s, &l->st, now, l->cur == nullptr, &played)) {
        FallBack(l);
        return;
    }
    PublishPosition(l, played);
    if (l->trial) {
        if (played > l->st.deviceBase) {
            l->trial = false;
            l->failedTrials = 0;
        } else if (now - l->trialMs >= kTrialMs) {
            FallBack(l);
            return;
        }
    }
    // Heard: the end of an outage of the device, whichever output (this
    // one back from the fallback, or one that opened on the device since)
    // plays on it first.
    if (!l->be->silent && !l->trial && played > l->heardMark)
        PlAudioNoteHeard(s, l->be);
    l->heardMark = played;
    if (s->home != nullptr && now >= l->retryMs && played >= l->st.written && l->cur != nullptr) {
        TryGoingHome(l, now);
        if (l->be != PlAudioFallbackBackend())
            return; // the device takes over from here
    }
    CountProgress(l, played, now);
    // Buffers whose last byte has been played go back.
    uint64_t headLen = PlayLength(s, head);
    if (played >= l->st.headStart + headLen && l->cur != head) {
        PlAudioLock();
        s->head = head->lpNext;
        if (s->tail == head)
            s->tail = nullptr;
        PlAudioUnlock();
        l->st.headStart += headLen;
        ReturnHeader(s, head);
        return;
    }
    if (l->cur != nullptr && WriteDue(l, played))
        return;
    DWORD timeout = l->be->pacing->sleepMs(s, &l->st, now, played, l->st.headStart + headLen, l->cur != nullptr);
    if (timeout > 0)
        PlWait(s->wake, -1, 0, timeout);
}

// Scratch steps in whole frames.
void SizeSteps(PlAudioStream *st, const PlAudioFormat *fmt)
{
    st->scratchCap = kPlAudioScratch - kPlAudioScratch % fmt->blockAlign;
    uint64_t c = uint64_t{fmt->bytesPerSec} * kChunkMs / 1000;
    c -= c % fmt->blockAlign;
    st->chunk = c == 0 ? fmt->blockAlign : (c > st->scratchCap ? st->scratchCap : c);
}

} // namespace

DWORD PlAudioOutputThread(LPVOID parameter)
{
    Loop l = {};
    l.s = static_cast<PlAudioSlot *>(parameter);
    l.be = l.s->backend.load();
    l.retryMs = PlNowMs() + kRetryMs;
    l.asked = true;
    SizeSteps(&l.st, &l.s->format);
    PlAudioSlot *s = l.s;
    for (;;) {
        PlAudioLock();
        bool closing = s->closeRequest;
        unsigned resets = s->resetRequests;
        if (resets != s->resetsDone || closing) {
            if (!ServeRequest(&l, resets, closing))
                break;
            continue;
        }
        WAVEHDR *head = s->head;
        if (l.cur == nullptr && s->unwritten != nullptr) {
            l.cur = s->unwritten;
            s->unwritten = l.cur->lpNext;
            l.curOff = 0;
        }
        PlAudioUnlock();
        if (head == nullptr) {
            if (!Idle(&l))
                break;
            continue;
        }
        Play(&l, head);
    }
    l.be->close(&s->bst, &s->format);
    s->startingUntilMs.store(0, std::memory_order_release);
    // A reset asked for after the last look at the requests waits on ack:
    // it must learn that the thread has ended.  The handle is taken before
    // the slot can be reaped; a closed one no longer resolves.
    HANDLE ack = s->ack;
    PlAudioLock();
    s->threadEnded = true;
    PlAudioUnlock();
    SetEvent(ack);
    return 0;
}
