// Wave-out devices, volume and the system sound player over a table of
// output backends.
//
// Devices live in a static pool of slots.  Each open slot has an output
// thread that takes the caller's buffers from the slot's queue (linked
// through WAVEHDR.lpNext), applies the volume in a per-slot scratch block
// and hands the result to its backend.  The thread blocks only in PlWait:
// on the slot's wake event, with a deadline on the platform clock for the
// next byte or buffer end that is due.  One mutex guards every slot's
// queue and state; it is never held across a platform call, because a
// platform call may make the calling thread leave (TerminateThread).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "pl_audio_internal.h"
#include "pl_clock.h"
#include "pl_file_internal.h"
#include "pl_thread.h"
#include "pl_window.h"

namespace {

constexpr int kSlots = 8;
constexpr size_t kScratch = 8192;
constexpr unsigned kChunkMs = 20;      // clock-paced outputs take bytes in steps of this
constexpr unsigned kDevicePollMs = 10; // longest sleep while a device plays
constexpr unsigned kStallMs = 400;     // a device making no progress this long has failed
constexpr size_t kSoundBlock = 16384;  // file sounds stream through two of these
constexpr uintptr_t kIndexBits = 4;    // handle = generation << 4 | (index + 1)

enum Mode { MODE_AUTO, MODE_ALSA, MODE_CAPTURE, MODE_NULL };
enum SlotState { SLOT_FREE = 0, SLOT_OPEN };

struct Slot {
    // Under audio.mutex.
    SlotState state;
    uintptr_t generation;
    PlAudioKind kind;
    DWORD callbackThread; // 0: no messages
    DWORD_PTR instance;
    WAVEHDR *head; // oldest queued header
    WAVEHDR *tail;
    WAVEHDR *unwritten; // first queued header the thread has not started on
    unsigned resetRequests;
    unsigned resetsDone;
    bool closeRequest;
    bool threadEnded; // the thread touches nothing of the slot after setting it
    int waiters;      // threads waiting for the thread's end
    // Set at open, then read-only.
    PlAudioFormat format;
    HANDLE thread;
    HANDLE wake; // auto-reset: requests or new buffers
    HANDLE ack;  // auto-reset: a reset has been carried out
    std::atomic<DWORD> volume;
    std::atomic<const PlAudioBackend *> backend; // changed by the output thread on a failure
    bool systemInMixer;                          // the system volume is the mixer's, not a gain of ours
    // The output thread's own.
    PlAudioBackendState bst;
    alignas(8) uint8_t scratch[kScratch];
    // Sound player source (kind PL_AUDIO_SOUND).
    int soundFd;        // file sounds; -1 for a memory image
    uint64_t soundLeft; // data bytes not yet read from the file
    bool soundStopping; // a reset is returning the buffers: no refill
    bool soundQueued;   // under audio.mutex: the player has queued the first blocks
    WAVEHDR soundHeader[2];
    alignas(8) uint8_t soundBlock[2][kSoundBlock];
};

struct AudioState {
    pthread_mutex_t mutex;
    bool selected;
    Mode mode;
    char captureDir[4096];
    unsigned captureSeq;
    uintptr_t generation;
    const char *lastBackend;
    std::atomic<DWORD> systemVolume; // software system volume
    std::atomic<unsigned> underruns;
    Slot slots[kSlots];
};

AudioState audio = {PTHREAD_MUTEX_INITIALIZER, false, MODE_AUTO, {0}, 0, 0, "none", {0xFFFFFFFFu}, {0}, {}};

void Lock() { pthread_mutex_lock(&audio.mutex); }
void Unlock() { pthread_mutex_unlock(&audio.mutex); }

// ---- Selection -------------------------------------------------------------

// The highest NNNNNN of the DIR/NNNNNN-KIND.wav files already there, so a
// new run adds to a capture directory instead of overwriting it.
unsigned HighestCaptureNumber(const char *dir)
{
    unsigned highest = 0;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return 0;
    while (const dirent *e = readdir(d)) {
        const char *name = e->d_name;
        size_t digits = 0;
        unsigned long value = 0;
        while (digits < 9 && name[digits] >= '0' && name[digits] <= '9')
            value = value * 10 + static_cast<unsigned long>(name[digits++] - '0');
        size_t len = strlen(name);
        if (digits < 6 || name[digits] != '-' || len < 4 || strcmp(name + len - 4, ".wav") != 0)
            continue;
        if (value > highest && value < 0xFFFFFFF0ul)
            highest = static_cast<unsigned>(value);
    }
    closedir(d);
    return highest;
}

void SelectLocked(const char *spec)
{
    audio.selected = true;
    audio.mode = MODE_AUTO;
    audio.captureDir[0] = '\0';
    if (spec == nullptr || spec[0] == '\0')
        return;
    if (strcmp(spec, "alsa") == 0) {
        audio.mode = MODE_ALSA;
    } else if (strcmp(spec, "null") == 0) {
        audio.mode = MODE_NULL;
    } else if (strncmp(spec, "capture:", 8) == 0 && spec[8] != '\0' && strlen(spec + 8) < sizeof audio.captureDir) {
        audio.mode = MODE_CAPTURE;
        snprintf(audio.captureDir, sizeof audio.captureDir, "%s", spec + 8);
        size_t n = strlen(audio.captureDir);
        while (n > 1 && audio.captureDir[n - 1] == '/')
            audio.captureDir[--n] = '\0';
        audio.captureSeq = HighestCaptureNumber(audio.captureDir);
    } else {
        fprintf(stderr, "cusdll: CUSDLL_AUDIO=%s not understood; using the default output\n", spec);
    }
}

void EnsureSelectedLocked()
{
    if (!audio.selected)
        SelectLocked(getenv("CUSDLL_AUDIO"));
}

// ---- Handles ---------------------------------------------------------------

HWAVEOUT HandleOf(const Slot *s)
{
    uintptr_t index = static_cast<uintptr_t>(s - audio.slots);
    return reinterpret_cast<HWAVEOUT>(s->generation << kIndexBits | (index + 1));
}

// The open wave-out slot behind a handle, or null.
Slot *LookupLocked(HWAVEOUT h)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    uintptr_t index = v & ((uintptr_t{1} << kIndexBits) - 1);
    if (index == 0 || index > kSlots)
        return nullptr;
    Slot *s = &audio.slots[index - 1];
    if (s->state != SLOT_OPEN || s->kind != PL_AUDIO_WAVEOUT || s->generation != v >> kIndexBits || s->closeRequest)
        return nullptr;
    return s;
}

// Device 0 given as a handle: null, or a device id cast to one.
bool IsSystemDevice(HWAVEOUT h)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    return v == 0 || v == WAVE_MAPPER || v == ~uintptr_t{0};
}

// ---- Headers ---------------------------------------------------------------

DWORD LoadFlags(const WAVEHDR *h) { return __atomic_load_n(&h->dwFlags, __ATOMIC_ACQUIRE); }
void OrFlags(WAVEHDR *h, DWORD f) { __atomic_fetch_or(&h->dwFlags, f, __ATOMIC_ACQ_REL); }
void ClearFlags(WAVEHDR *h, DWORD f) { __atomic_fetch_and(&h->dwFlags, ~f, __ATOMIC_ACQ_REL); }

// Bytes of a header that are played: whole frames.
uint64_t PlayLength(const Slot *s, const WAVEHDR *h)
{
    return h->lpData == nullptr ? 0 : h->dwBufferLength - h->dwBufferLength % s->format.blockAlign;
}

void AppendLocked(Slot *s, WAVEHDR *h)
{
    h->lpNext = nullptr;
    if (s->tail != nullptr)
        s->tail->lpNext = h;
    else
        s->head = h;
    s->tail = h;
    if (s->unwritten == nullptr)
        s->unwritten = h;
}

bool RefillSound(Slot *s, WAVEHDR *h);

// Hands a header back: DONE, and the message to the callback thread.
void ReturnHeader(Slot *s, WAVEHDR *h)
{
    if (s->kind == PL_AUDIO_SOUND) {
        ClearFlags(h, WHDR_INQUEUE);
        OrFlags(h, WHDR_DONE);
        if (!s->soundStopping && RefillSound(s, h)) {
            ClearFlags(h, WHDR_DONE);
            OrFlags(h, WHDR_INQUEUE);
            Lock();
            AppendLocked(s, h);
            Unlock();
        }
        return;
    }
    ClearFlags(h, WHDR_INQUEUE);
    OrFlags(h, WHDR_DONE);
    if (s->callbackThread != 0)
        PostThreadMessageW(s->callbackThread, MM_WOM_DONE, reinterpret_cast<WPARAM>(HandleOf(s)),
                           reinterpret_cast<LPARAM>(h));
}

// ---- Volume ----------------------------------------------------------------

// Level 0..65535 from two volume words' levels.
uint32_t Combine(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} * b + 32767) / 65535); }

// Copies len bytes of samples into dst at the slot's volume and the
// software system volume.
void ApplyVolume(Slot *s, const uint8_t *src, uint8_t *dst, size_t len)
{
    DWORD v = s->volume.load(std::memory_order_relaxed);
    DWORD sys = s->systemInMixer ? 0xFFFFFFFFu : audio.systemVolume.load(std::memory_order_relaxed);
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

// ---- The output thread -----------------------------------------------------

uint64_t MsForBytes(uint64_t bytes, unsigned bytesPerSec) { return (bytes * 1000 + bytesPerSec - 1) / bytesPerSec; }

// Falls back to the null output after a failure, keeping the schedule:
// what was written counts as played from now on.
void FallBack(Slot *s, const PlAudioBackend **be, uint64_t written, uint64_t *baseMs, uint64_t *baseBytes)
{
    fprintf(stderr, "cusdll: audio output (%s) failed; continuing without sound\n", (*be)->name);
    (*be)->close(&s->bst, &s->format);
    *be = &plAudioNullBackend;
    s->backend.store(*be);
    *baseMs = PlNowMs();
    *baseBytes = written;
}

DWORD OutputThread(LPVOID parameter)
{
    Slot *s = static_cast<Slot *>(parameter);
    const unsigned bps = s->format.bytesPerSec;
    const uint64_t chunk = [&] {
        uint64_t c = uint64_t{bps} * kChunkMs / 1000;
        c -= c % s->format.blockAlign;
        uint64_t cap = kScratch - kScratch % s->format.blockAlign;
        return c == 0 ? s->format.blockAlign : (c > cap ? cap : c);
    }();
    const uint64_t scratchCap = kScratch - kScratch % s->format.blockAlign;
    const PlAudioBackend *be = s->backend.load();

    bool streaming = false;
    uint64_t written = 0; // bytes of this stream handed to the backend
    uint64_t baseMs = 0;  // clock-paced: the time at which baseBytes were due
    uint64_t baseBytes = 0;
    uint64_t headStart = 0; // stream position of the head header's first byte
    WAVEHDR *cur = nullptr; // header being written
    uint64_t curOff = 0;
    uint64_t lastPlayed = 0, lastWritten = 0, lastProgressMs = 0; // device-paced progress

    for (;;) {
        Lock();
        bool closing = s->closeRequest;
        unsigned resets = s->resetRequests;
        if (resets != s->resetsDone || closing) {
            WAVEHDR *list = s->head;
            s->head = s->tail = s->unwritten = nullptr;
            Unlock();
            s->soundStopping = true;
            if (streaming) {
                uint64_t played = written;
                if (be->clockPaced) {
                    uint64_t due = baseBytes + (PlNowMs() - baseMs) * bps / 1000;
                    due -= due % s->format.blockAlign;
                    played = due < written ? due : written;
                }
                be->stop(&s->bst, &s->format, written, played);
                streaming = false;
            }
            cur = nullptr;
            while (list != nullptr) {
                WAVEHDR *next = list->lpNext;
                ReturnHeader(s, list);
                list = next;
            }
            Lock();
            s->resetsDone = resets;
            Unlock();
            SetEvent(s->ack);
            if (closing || s->kind == PL_AUDIO_SOUND)
                break;
            s->soundStopping = false;
            continue;
        }
        WAVEHDR *head = s->head;
        if (cur == nullptr && s->unwritten != nullptr) {
            cur = s->unwritten;
            s->unwritten = cur->lpNext;
            curOff = 0;
        }
        Unlock();

        if (head == nullptr) {
            // Everything has been played: the stream ends here.
            if (streaming) {
                be->stop(&s->bst, &s->format, written, written);
                streaming = false;
            }
            Lock();
            // The list is looked at again with the flag: the player may
            // have queued the sound's buffers since head was read, and a
            // sound that ended here before its buffers played would be lost.
            bool finished = s->kind == PL_AUDIO_SOUND && s->soundQueued && s->head == nullptr;
            Unlock();
            if (finished)
                break;
            PlWait(s->wake, -1, 0, INFINITE);
            continue;
        }

        uint64_t now = PlNowMs();
        if (!streaming) {
            streaming = true;
            written = baseBytes = headStart = 0;
            baseMs = now;
            lastPlayed = lastWritten = 0;
            lastProgressMs = now;
        }
        s->bst.draining = cur == nullptr;
        uint64_t played;
        if (be->clockPaced) {
            uint64_t due = baseBytes + (now - baseMs) * bps / 1000;
            played = due < written ? due : written;
        } else {
            int64_t c = be->consumed(&s->bst, &s->format);
            if (c < 0) {
                FallBack(s, &be, written, &baseMs, &baseBytes);
                continue;
            }
            played = static_cast<uint64_t>(c) < written ? static_cast<uint64_t>(c) : written;
            // A device that neither consumes nor takes bytes while there is
            // sound for it has stopped answering.
            if (played != lastPlayed || written != lastWritten) {
                lastPlayed = played;
                lastWritten = written;
                lastProgressMs = now;
            } else if (now - lastProgressMs >= kStallMs) {
                fprintf(stderr, "cusdll: audio output (%s) stopped playing for %u ms\n", be->name, kStallMs);
                FallBack(s, &be, written, &baseMs, &baseBytes);
                continue;
            }
        }

        // Buffers whose last byte has been played go back.
        uint64_t headLen = PlayLength(s, head);
        if (played >= headStart + headLen && cur != head) {
            Lock();
            s->head = head->lpNext;
            if (s->tail == head)
                s->tail = nullptr;
            Unlock();
            headStart += headLen;
            ReturnHeader(s, head);
            continue;
        }

        // Bytes that are due go out.
        if (cur != nullptr) {
            uint64_t left = PlayLength(s, cur) - curOff;
            if (left == 0) {
                cur = nullptr;
                continue;
            }
            bool due = !be->clockPaced || played >= written;
            if (due) {
                uint64_t n = be->clockPaced ? chunk : scratchCap;
                if (n > left)
                    n = left;
                ApplyVolume(s, reinterpret_cast<const uint8_t *>(cur->lpData) + curOff, s->scratch,
                            static_cast<size_t>(n));
                long r = be->write(&s->bst, &s->format, s->scratch, static_cast<size_t>(n));
                if (r < 0) {
                    FallBack(s, &be, written, &baseMs, &baseBytes);
                    continue;
                }
                written += static_cast<uint64_t>(r);
                curOff += static_cast<uint64_t>(r);
                if (static_cast<uint64_t>(r) == n)
                    continue;
            }
        }

        // Sleep until the next byte or buffer end is due, or a request.
        uint64_t target = headStart + headLen;
        DWORD timeout;
        if (be->clockPaced) {
            if (cur != nullptr && written < target)
                target = written; // the next chunk begins when the written bytes have played
            uint64_t at = baseMs + MsForBytes(target - baseBytes, bps);
            timeout = at > now ? static_cast<DWORD>(at - now) : 0;
        } else {
            uint64_t ms = target > played ? MsForBytes(target - played, bps) : 1;
            timeout = static_cast<DWORD>(ms < 1 ? 1 : (ms > kDevicePollMs ? kDevicePollMs : ms));
        }
        if (timeout > 0)
            PlWait(s->wake, -1, 0, timeout);
    }

    be->close(&s->bst, &s->format);
    // A reset asked for after the last look at the requests waits on ack:
    // it must learn that the thread has ended.  The handle is taken before
    // the slot can be reaped; a closed one no longer resolves.
    HANDLE ack = s->ack;
    Lock();
    s->threadEnded = true;
    Unlock();
    SetEvent(ack);
    return 0;
}

// ---- Opening and closing slots --------------------------------------------

bool ValidFormat(const WAVEFORMATEX *f, PlAudioFormat *out)
{
    if (f == nullptr || f->wFormatTag != WAVE_FORMAT_PCM)
        return false;
    if (f->nChannels < 1 || f->nChannels > 2 || (f->wBitsPerSample != 8 && f->wBitsPerSample != 16))
        return false;
    if (f->nSamplesPerSec < 1000 || f->nSamplesPerSec > 192000)
        return false;
    unsigned block = f->nChannels * f->wBitsPerSample / 8u;
    if (f->nBlockAlign != block)
        return false;
    out->channels = f->nChannels;
    out->bits = f->wBitsPerSample;
    out->rate = f->nSamplesPerSec;
    out->blockAlign = block;
    out->bytesPerSec = f->nSamplesPerSec * block;
    return true;
}

// Takes a slot out of the pool once its thread has ended and nobody waits
// for it.  Called with the mutex held; closes the handles after dropping it.
void ReapLocked(Slot *s)
{
    HANDLE thread = s->thread, wake = s->wake, ack = s->ack;
    int fd = s->soundFd;
    s->thread = s->wake = s->ack = nullptr;
    s->soundFd = -1;
    s->state = SLOT_FREE;
    Unlock();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(wake);
    CloseHandle(ack);
    if (fd >= 0)
        close(fd);
    Lock();
}

// Slots whose thread ended on its own (sounds that finished).
void ReapEndedLocked()
{
    for (Slot &s : audio.slots)
        if (s.state == SLOT_OPEN && s.threadEnded && s.waiters == 0)
            ReapLocked(&s);
}

// Opens an output slot: picks the backend, opens it, starts the thread.
MMRESULT OpenSlot(PlAudioKind kind, const PlAudioFormat *fmt, DWORD callbackThread, DWORD_PTR instance, Slot **result,
                  int soundFd, uint64_t soundLeft)
{
    Lock();
    EnsureSelectedLocked();
    ReapEndedLocked();
    Slot *s = nullptr;
    for (Slot &c : audio.slots)
        if (c.state == SLOT_FREE) {
            s = &c;
            break;
        }
    if (s == nullptr) {
        Unlock();
        return MMSYSERR_ALLOCATED;
    }
    // Reserved: not reachable by handle, not reaped, until it is set up.
    s->state = SLOT_OPEN;
    s->kind = kind;
    s->generation = 0; // no handle carries generation 0
    s->closeRequest = false;
    s->threadEnded = false;
    s->waiters = 1;
    s->thread = nullptr;
    s->soundQueued = false;
    Mode mode = audio.mode;
    unsigned seq = mode == MODE_CAPTURE ? ++audio.captureSeq : 0;
    Unlock();

    s->format = *fmt;
    s->callbackThread = callbackThread;
    s->instance = instance;
    s->head = s->tail = s->unwritten = nullptr;
    s->resetRequests = s->resetsDone = 0;
    s->volume.store(0xFFFFFFFFu);
    s->soundFd = soundFd;
    s->soundLeft = soundLeft;
    s->soundStopping = false;
    memset(&s->bst, 0, sizeof s->bst);
    s->bst.fd = -1;

    const PlAudioBackend *be = nullptr;
    switch (mode) {
    case MODE_NULL:
        be = &plAudioNullBackend;
        break;
    case MODE_CAPTURE:
        be = &plAudioCaptureBackend;
        break;
    case MODE_ALSA:
    case MODE_AUTO:
        be = &plAudioAlsaBackend;
        break;
    }
    bool opened = be->open(&s->bst, fmt, kind, seq);
    // The default output, a capture that cannot make its file and a device
    // that does not answer in time play on without sound; a named ALSA
    // device that refuses to open is an error.
    if (!opened && (mode == MODE_AUTO || mode == MODE_CAPTURE || s->bst.timedOut)) {
        be = &plAudioNullBackend;
        opened = be->open(&s->bst, fmt, kind, seq);
    }
    s->backend.store(be);
    DWORD probe;
    s->systemInMixer = opened && be == &plAudioAlsaBackend && PlAlsaMixerGet(&probe);
    s->wake = opened ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    s->ack = opened ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    HANDLE thread = nullptr;
    if (opened && s->wake != nullptr && s->ack != nullptr)
        thread = CreateThread(nullptr, 0, OutputThread, s, 0, nullptr);
    if (thread == nullptr) {
        if (opened)
            be->close(&s->bst, fmt);
        if (s->wake != nullptr)
            CloseHandle(s->wake);
        if (s->ack != nullptr)
            CloseHandle(s->ack);
        Lock();
        s->state = SLOT_FREE;
        Unlock();
        return opened ? MMSYSERR_NOMEM : MMSYSERR_NODRIVER;
    }
    Lock();
    audio.generation = (audio.generation + 1) & (~uintptr_t{0} >> kIndexBits);
    if (audio.generation == 0)
        audio.generation = 1;
    s->generation = audio.generation;
    s->thread = thread;
    if (kind == PL_AUDIO_WAVEOUT)
        s->waiters = 0; // a sound stays held until the player has queued it
    audio.lastBackend = be->name;
    Unlock();
    *result = s;
    return MMSYSERR_NOERROR;
}

// Waits for a slot's thread to end, then reaps it unless someone else
// still waits.  The caller has counted itself in waiters in the same locked
// section that found the slot: between the two the thread could end and
// another open reap the slot and take it for a new device.
void WaitAndReapCounted(Slot *s)
{
    Lock();
    HANDLE thread = s->thread;
    Unlock();
    WaitForSingleObject(thread, INFINITE);
    Lock();
    s->waiters--;
    if (s->state == SLOT_OPEN && s->waiters == 0 && s->threadEnded)
        ReapLocked(s);
    Unlock();
}

// Asks a slot's thread to return its buffers and waits until it has (or has
// ended).  The caller holds the mutex and has counted itself in waiters in
// the section that found the slot; the request is made in that section
// too, so a close that follows it is seen by the thread together with it.
// Returns with the mutex dropped, still counted.
void ResetSlotLocked(Slot *s)
{
    unsigned want = ++s->resetRequests;
    Unlock();
    SetEvent(s->wake);
    for (;;) {
        Lock();
        bool done = static_cast<int>(s->resetsDone - want) >= 0 || s->threadEnded;
        Unlock();
        if (done)
            break;
        PlWait(s->ack, -1, 0, INFINITE);
    }
}

// ---- The sound player's source ---------------------------------------------

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool FormatFromChunk(const uint8_t *p, uint32_t size, PlAudioFormat *out)
{
    if (size < 16)
        return false;
    WAVEFORMATEX f;
    f.wFormatTag = Le16(p);
    f.nChannels = Le16(p + 2);
    f.nSamplesPerSec = Le32(p + 4);
    f.nAvgBytesPerSec = Le32(p + 8);
    f.nBlockAlign = Le16(p + 12);
    f.wBitsPerSample = Le16(p + 14);
    f.cbSize = 0;
    return ValidFormat(&f, out);
}

// Finds the format and the samples of a RIFF/WAVE image in memory.  The
// image has no size but its own, so nothing beyond its RIFF size is read.
bool ParseImage(const uint8_t *img, PlAudioFormat *fmt, const uint8_t **data, uint32_t *dataLen)
{
    // The form type is inside the RIFF size only when that is at least 4.
    if (memcmp(img, "RIFF", 4) != 0 || Le32(img + 4) < 4 || memcmp(img + 8, "WAVE", 4) != 0)
        return false;
    uint64_t end = uint64_t{Le32(img + 4)} + 8;
    uint64_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= end) {
        uint32_t size = Le32(img + at + 4);
        const uint8_t *body = img + at + 8;
        uint64_t avail = end - (at + 8);
        if (memcmp(img + at, "fmt ", 4) == 0) {
            if (size > avail || !FormatFromChunk(body, size, fmt))
                return false;
            haveFormat = true;
        } else if (memcmp(img + at, "data", 4) == 0) {
            if (!haveFormat)
                return false;
            *data = body;
            *dataLen = static_cast<uint32_t>(size < avail ? size : avail);
            return true;
        }
        at += 8 + uint64_t{size} + (size & 1);
    }
    return false;
}

// Reads exactly len bytes unless the file ends; the count read, -1 on error.
long ReadFull(int fd, uint8_t *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

// Finds the format and the data chunk of a WAV file; leaves fd at the
// first sample.
bool ParseFile(int fd, PlAudioFormat *fmt, uint64_t *dataLen)
{
    uint8_t h[40];
    if (ReadFull(fd, h, 12) != 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    for (int chunks = 0; chunks < 64; ++chunks) {
        if (ReadFull(fd, h, 8) != 8)
            return false;
        uint32_t size = Le32(h + 4);
        if (memcmp(h, "data", 4) == 0) {
            *dataLen = size;
            return haveFormat;
        }
        uint64_t skip = uint64_t{size} + (size & 1);
        if (memcmp(h, "fmt ", 4) == 0) {
            uint32_t take = size < sizeof h ? size : static_cast<uint32_t>(sizeof h);
            if (ReadFull(fd, h, take) != static_cast<long>(take) || !FormatFromChunk(h, take, fmt))
                return false;
            haveFormat = true;
            skip -= take;
        }
        if (skip > 0 && lseek(fd, static_cast<off_t>(skip), SEEK_CUR) < 0)
            return false;
    }
    return false;
}

// Fills a sound header with the next block of the file; false at the end.
bool RefillSound(Slot *s, WAVEHDR *h)
{
    if (s->soundFd < 0 || s->soundLeft == 0)
        return false;
    size_t want = s->soundLeft < kSoundBlock ? static_cast<size_t>(s->soundLeft) : kSoundBlock;
    long got = ReadFull(s->soundFd, reinterpret_cast<uint8_t *>(h->lpData), want);
    if (got <= 0) {
        s->soundLeft = 0;
        return false;
    }
    s->soundLeft = static_cast<size_t>(got) < want ? 0 : s->soundLeft - static_cast<uint64_t>(got);
    h->dwBufferLength = static_cast<DWORD>(got);
    return true;
}

// Stops every sound of the player and waits until each has ended.
void StopSounds()
{
    for (int i = 0; i < kSlots; ++i) {
        Slot *s = &audio.slots[i];
        Lock();
        bool live = s->state == SLOT_OPEN && s->kind == PL_AUDIO_SOUND && s->thread != nullptr;
        if (!live) {
            Unlock();
            continue;
        }
        s->waiters++; // keeps the slot from being reaped under us
        ResetSlotLocked(s);
        WaitAndReapCounted(s);
    }
}

} // namespace

bool PlAudioParseWaveImage(const uint8_t *image, PlAudioFormat *fmt, const uint8_t **data, uint32_t *dataLen)
{
    return ParseImage(image, fmt, data, dataLen);
}

bool PlAudioParseWaveFile(int fd, PlAudioFormat *fmt, uint64_t *dataLen) { return ParseFile(fd, fmt, dataLen); }

// ---- The wave-out API -------------------------------------------------------

UINT waveOutGetNumDevs()
{
    PlCheckTerminate();
    return 1;
}

MMRESULT waveOutGetDevCaps(UINT_PTR deviceId, LPWAVEOUTCAPSW caps, UINT size)
{
    PlCheckTerminate();
    if (caps == nullptr)
        return MMSYSERR_INVALPARAM;
    if (deviceId != 0 && deviceId != WAVE_MAPPER && deviceId != ~UINT_PTR{0}) {
        Lock();
        Slot *s = LookupLocked(reinterpret_cast<HWAVEOUT>(deviceId));
        Unlock();
        if (s == nullptr)
            return MMSYSERR_BADDEVICEID;
    }
    WAVEOUTCAPSW c;
    memset(&c, 0, sizeof c);
    c.wMid = 0xFFFF;
    c.wPid = 1;
    c.vDriverVersion = 0x0100;
    const char *name = "Audio output";
    for (size_t i = 0; name[i] != '\0' && i + 1 < MAXPNAMELEN; ++i)
        c.szPname[i] = static_cast<WCHAR>(name[i]);
    c.dwFormats = 0x000FFFFFu; // 8/16-bit mono/stereo at 11, 22, 44, 48 and 96 kHz
    c.wChannels = 2;
    c.dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME;
    memcpy(caps, &c, size < sizeof c ? size : sizeof c);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags)
{
    PlCheckTerminate();
    if (deviceId != 0 && deviceId != WAVE_MAPPER)
        return MMSYSERR_BADDEVICEID;
    DWORD type = flags & CALLBACK_TYPEMASK;
    if (type != CALLBACK_NULL && type != CALLBACK_THREAD)
        return MMSYSERR_NOTSUPPORTED;
    if ((flags & ~(CALLBACK_TYPEMASK | WAVE_FORMAT_QUERY)) != 0)
        return MMSYSERR_INVALFLAG;
    PlAudioFormat fmt;
    if (!ValidFormat(format, &fmt))
        return WAVERR_BADFORMAT;
    if (flags & WAVE_FORMAT_QUERY)
        return MMSYSERR_NOERROR;
    if (device == nullptr)
        return MMSYSERR_INVALPARAM;
    *device = nullptr;
    DWORD thread = type == CALLBACK_THREAD ? static_cast<DWORD>(callback) : 0;
    Slot *s = nullptr;
    MMRESULT r = OpenSlot(PL_AUDIO_WAVEOUT, &fmt, thread, instance, &s, -1, 0);
    if (r != MMSYSERR_NOERROR)
        return r;
    *device = HandleOf(s);
    if (thread != 0)
        PostThreadMessageW(thread, MM_WOM_OPEN, reinterpret_cast<WPARAM>(*device), 0);
    return MMSYSERR_NOERROR;
}

namespace {

// Preparing only marks the header: buffers are played straight from the
// caller's memory, so there is nothing to lock down.
MMRESULT MarkPrepared(HWAVEOUT device, LPWAVEHDR header, UINT size, bool prepared)
{
    PlCheckTerminate();
    if (header == nullptr || size < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    Lock();
    Slot *s = LookupLocked(device);
    Unlock();
    if (s == nullptr)
        return MMSYSERR_INVALHANDLE;
    if (LoadFlags(header) & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    if (prepared)
        OrFlags(header, WHDR_PREPARED);
    else
        ClearFlags(header, WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

} // namespace

MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size)
{
    return MarkPrepared(device, header, size, true);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size)
{
    return MarkPrepared(device, header, size, false);
}

MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size)
{
    PlCheckTerminate();
    if (header == nullptr || size < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    Lock();
    Slot *s = LookupLocked(device);
    if (s == nullptr) {
        Unlock();
        return MMSYSERR_INVALHANDLE;
    }
    DWORD f = LoadFlags(header);
    if (!(f & WHDR_PREPARED)) {
        Unlock();
        return WAVERR_UNPREPARED;
    }
    if (f & WHDR_INQUEUE) {
        Unlock();
        return WAVERR_STILLPLAYING;
    }
    ClearFlags(header, WHDR_DONE);
    OrFlags(header, WHDR_INQUEUE);
    AppendLocked(s, header);
    HANDLE wake = s->wake;
    Unlock();
    SetEvent(wake);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT device)
{
    PlCheckTerminate();
    Lock();
    Slot *s = LookupLocked(device);
    if (s == nullptr) {
        Unlock();
        return MMSYSERR_INVALHANDLE;
    }
    s->waiters++; // a close meanwhile cannot reap it under us, nor another open take it
    ResetSlotLocked(s);
    Lock();
    s->waiters--;
    if (s->state == SLOT_OPEN && s->closeRequest && s->threadEnded && s->waiters == 0)
        ReapLocked(s); // the close ended while we were counted
    Unlock();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT device)
{
    PlCheckTerminate();
    Lock();
    Slot *s = LookupLocked(device);
    if (s == nullptr) {
        Unlock();
        return MMSYSERR_INVALHANDLE;
    }
    if (s->head != nullptr) {
        Unlock();
        return WAVERR_STILLPLAYING;
    }
    s->closeRequest = true;
    s->waiters++;
    DWORD thread = s->callbackThread;
    HANDLE wake = s->wake;
    Unlock();
    SetEvent(wake);
    WaitAndReapCounted(s);
    if (thread != 0)
        PostThreadMessageW(thread, MM_WOM_CLOSE, reinterpret_cast<WPARAM>(device), 0);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetVolume(HWAVEOUT device, LPDWORD volume)
{
    PlCheckTerminate();
    if (volume == nullptr)
        return MMSYSERR_INVALPARAM;
    if (IsSystemDevice(device)) {
        Lock();
        EnsureSelectedLocked();
        bool mixer = audio.mode == MODE_ALSA || audio.mode == MODE_AUTO;
        Unlock();
        if (!mixer || !PlAlsaMixerGet(volume))
            *volume = audio.systemVolume.load();
        return MMSYSERR_NOERROR;
    }
    Lock();
    Slot *s = LookupLocked(device);
    if (s != nullptr)
        *volume = s->volume.load();
    Unlock();
    return s == nullptr ? MMSYSERR_INVALHANDLE : MMSYSERR_NOERROR;
}

MMRESULT waveOutSetVolume(HWAVEOUT device, DWORD volume)
{
    PlCheckTerminate();
    if (IsSystemDevice(device)) {
        Lock();
        EnsureSelectedLocked();
        bool mixer = audio.mode == MODE_ALSA || audio.mode == MODE_AUTO;
        Unlock();
        if (!mixer || !PlAlsaMixerSet(volume))
            audio.systemVolume.store(volume);
        return MMSYSERR_NOERROR;
    }
    Lock();
    Slot *s = LookupLocked(device);
    if (s != nullptr)
        s->volume.store(volume);
    Unlock();
    return s == nullptr ? MMSYSERR_INVALHANDLE : MMSYSERR_NOERROR;
}

// ---- The system sound player -------------------------------------------------

BOOL PlaySoundW(LPCWSTR sound, HMODULE, DWORD flags)
{
    PlCheckTerminate();
    StopSounds();
    if (sound == nullptr)
        return TRUE;

    PlAudioFormat fmt;
    const uint8_t *data = nullptr;
    uint32_t dataLen = 0;
    int fd = -1;
    uint64_t fileLeft = 0;
    if (flags & SND_MEMORY) {
        if (!ParseImage(reinterpret_cast<const uint8_t *>(sound), &fmt, &data, &dataLen))
            return FALSE;
    } else {
        char path[4096];
        if (!PlUtf16ToPath(sound, path, sizeof path))
            return FALSE;
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return FALSE;
        if (!ParseFile(fd, &fmt, &fileLeft)) {
            close(fd);
            return FALSE;
        }
    }

    Slot *s = nullptr;
    if (OpenSlot(PL_AUDIO_SOUND, &fmt, 0, 0, &s, fd, fileLeft) != MMSYSERR_NOERROR) {
        if (fd >= 0)
            close(fd);
        return FALSE;
    }
    if (fd < 0) {
        WAVEHDR *h = &s->soundHeader[0];
        memset(h, 0, sizeof *h);
        h->lpData = reinterpret_cast<LPSTR>(const_cast<uint8_t *>(data));
        h->dwBufferLength = dataLen;
        h->dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
        Lock();
        AppendLocked(s, h);
        Unlock();
    } else {
        for (int i = 0; i < 2; ++i) {
            WAVEHDR *h = &s->soundHeader[i];
            memset(h, 0, sizeof *h);
            h->lpData = reinterpret_cast<LPSTR>(s->soundBlock[i]);
            if (!RefillSound(s, h))
                break;
            h->dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
            Lock();
            AppendLocked(s, h);
            Unlock();
        }
    }
    bool wait = !(flags & SND_ASYNC);
    Lock();
    s->soundQueued = true;
    if (!wait)
        s->waiters--; // a waiting caller stays counted from the open
    HANDLE wake = s->wake;
    Unlock();
    SetEvent(wake);
    if (wait)
        WaitAndReapCounted(s);
    return TRUE;
}

// ---- Release at module exit ---------------------------------------------------

void PlAudioRelease()
{
    Lock();
    ReapEndedLocked();
    Unlock();
    PlAlsaMixerRelease();
    PlAlsaAgentStop();
}

// ---- Test support ------------------------------------------------------------

void PlAudioTestReset(const char *spec)
{
    StopSounds();
    for (int i = 0; i < kSlots; ++i) {
        Lock();
        Slot *s = &audio.slots[i];
        HWAVEOUT h = s->state == SLOT_OPEN && s->kind == PL_AUDIO_WAVEOUT ? HandleOf(s) : nullptr;
        Unlock();
        if (h != nullptr) {
            waveOutReset(h);
            waveOutClose(h);
        }
    }
    Lock();
    ReapEndedLocked();
    audio.captureSeq = 0;
    if (spec != nullptr)
        SelectLocked(spec);
    else
        SelectLocked(getenv("CUSDLL_AUDIO"));
    audio.lastBackend = "none";
    Unlock();
    audio.systemVolume.store(0xFFFFFFFFu);
    audio.underruns.store(0);
    PlAlsaMixerRelease();
    PlAlsaAgentStop();
}

const char *PlAudioBackendName(HWAVEOUT device)
{
    Lock();
    const char *name = audio.lastBackend;
    if (device != nullptr) {
        Slot *s = LookupLocked(device);
        name = s != nullptr ? s->backend.load()->name : "none";
    }
    Unlock();
    return name;
}

unsigned PlAudioUnderruns() { return audio.underruns.load(); }

unsigned PlAudioCaptureCount()
{
    Lock();
    unsigned n = audio.captureSeq;
    Unlock();
    return n;
}

const char *PlAudioCaptureDir() { return audio.captureDir; }

void PlAlsaCountUnderrun() { audio.underruns.fetch_add(1); }
