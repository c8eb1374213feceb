// Wave-out devices and the system volume over a table of output backends.
//
// Devices live in a static pool of slots (pl_audio_internal.h); each open
// slot has an output thread (pl_audio_stream.cpp).  A wave-out device's
// handle comes from the platform's handle table, so a closed or stale
// handle is refused like any other.  One mutex guards every slot's queue
// and state; it is never held across a platform call, because a platform
// call may make the calling thread leave (TerminateThread).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/audio/pl_audio_internal.h"
#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_message_queue.h"
#include "platform/thread/pl_thread.h"

namespace {

// Every backend.  The ones marked automatic are tried in this order when
// CUSDLL_AUDIO names none; the last entry never fails, so an output that
// cannot play, or stops playing, goes on on it.
const PlAudioBackend *const kBackends[] = {
    &plAudioAlsaBackend,
    &plAudioCaptureBackend,
    &plAudioNullBackend,
};
constexpr size_t kBackendCount = sizeof kBackends / sizeof kBackends[0];

} // namespace

const PlAudioBackend *PlAudioFallbackBackend() { return kBackends[kBackendCount - 1]; }

namespace {

std::atomic<unsigned> fallbacks{0};
std::atomic<unsigned> recoveries{0};

const char *KindName(const PlAudioSlot *s) { return s->kind == PL_AUDIO_SOUND ? "sound player" : "wave-out device"; }

// An outage of a device: from the first output that goes without sound
// because of it to the first that is heard on it again.  Each is said
// once, with its cause, and counted; the outputs that fall back or come
// back meanwhile (each prompt opened while a server is down has its own)
// say nothing more.
struct Outage {
    std::atomic<bool> down;
    uint64_t sinceMs; // under outageMutex
};
Outage outages[kBackendCount];
pthread_mutex_t outageMutex = PTHREAD_MUTEX_INITIALIZER;

Outage *OutageOf(const PlAudioBackend *be)
{
    for (size_t i = 0; i < kBackendCount; ++i)
        if (kBackends[i] == be)
            return &outages[i];
    return nullptr;
}

// True for the output that begins the outage.
bool BeginOutage(const PlAudioBackend *be)
{
    Outage *o = OutageOf(be);
    if (o == nullptr)
        return true;
    pthread_mutex_lock(&outageMutex);
    bool first = !o->down.load();
    if (first) {
        o->down.store(true);
        o->sinceMs = PlNowMs();
    }
    pthread_mutex_unlock(&outageMutex);
    return first;
}

void ForgetOutages()
{
    pthread_mutex_lock(&outageMutex);
    for (Outage &o : outages)
        o.down.store(false);
    pthread_mutex_unlock(&outageMutex);
}

} // namespace

unsigned PlAudioFallbacks() { return fallbacks.load(); }

PlAudioProgress PlAudioProgressNow()
{
    PlAudioProgress p;
    p.played = plAudio.played.load(std::memory_order_acquire);
    p.playedAtMs = plAudio.playedAtMs.load(std::memory_order_acquire);
    p.starting = false;
    uint64_t now = PlNowMs();
    for (const PlAudioSlot &slot : plAudio.slots)
        p.starting = p.starting || slot.startingUntilMs.load(std::memory_order_acquire) > now;
    return p;
}
unsigned PlAudioRecoveries() { return recoveries.load(); }

void PlAudioNoteFailure(PlAudioBackendState *st, const char *format, ...)
{
    if (st->failure[0] != '\0')
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(st->failure, sizeof st->failure, format, ap);
    va_end(ap);
}

void PlAudioReportFallBack(PlAudioSlot *s, const PlAudioBackend *failed, const char *what)
{
    if (!BeginOutage(failed))
        return; // said when this outage began
    fallbacks.fetch_add(1);
    const char *why = s->bst.failure[0] != '\0' ? s->bst.failure : "the device reported an error";
    fprintf(stderr, "cusdll: no sound: audio output (%s, %s) %s and goes on without sound: %s\n", failed->name,
            KindName(s), what, why);
}

void PlAudioNoteOutage(const PlAudioBackend *device) { BeginOutage(device); }

void PlAudioNoteHeard(PlAudioSlot *s, const PlAudioBackend *device)
{
    Outage *o = OutageOf(device);
    if (o == nullptr || !o->down.load(std::memory_order_relaxed))
        return;
    pthread_mutex_lock(&outageMutex);
    bool last = o->down.load();
    o->down.store(false);
    uint64_t silentMs = PlNowMs() - o->sinceMs;
    pthread_mutex_unlock(&outageMutex);
    if (!last)
        return; // another output said it
    recoveries.fetch_add(1);
    fprintf(stderr, "cusdll: sound back: audio output (%s, %s) plays on its device again after %llu ms without sound\n",
            device->name, KindName(s), static_cast<unsigned long long>(silentMs));
}

PlAudioState plAudio = {PTHREAD_MUTEX_INITIALIZER, false, nullptr, "none", {0xFFFFFFFFu}, {0}, {0}, {}};

void PlAudioLock() { pthread_mutex_lock(&plAudio.mutex); }
void PlAudioUnlock() { pthread_mutex_unlock(&plAudio.mutex); }

namespace {

void Lock() { PlAudioLock(); }
void Unlock() { PlAudioUnlock(); }

// ---- Selection -------------------------------------------------------------

// CUSDLL_AUDIO: a backend's name, or "name:argument" for one that takes an
// argument; unset or empty for the first automatic backend that opens.
void SelectLocked(const char *selection)
{
    plAudio.selected = true;
    plAudio.chosen = nullptr;
    for (const PlAudioBackend *be : kBackends)
        if (be->forget != nullptr)
            be->forget();
    if (selection == nullptr || selection[0] == '\0')
        return;
    for (const PlAudioBackend *be : kBackends) {
        size_t n = strlen(be->name);
        if (be->select == nullptr && strcmp(selection, be->name) == 0) {
            plAudio.chosen = be;
            return;
        }
        if (be->select != nullptr && strncmp(selection, be->name, n) == 0 && selection[n] == ':') {
            if (be->select(selection + n + 1)) {
                plAudio.chosen = be;
                return;
            }
            break;
        }
    }
    fprintf(stderr, "cusdll: CUSDLL_AUDIO=%s not understood; using the default output\n", selection);
}

void EnsureSelectedLocked()
{
    if (!plAudio.selected)
        SelectLocked(getenv("CUSDLL_AUDIO"));
}

// The backend that holds the system volume: the one named, else the first
// automatic one.
const PlAudioBackend *SystemBackend()
{
    Lock();
    EnsureSelectedLocked();
    const PlAudioBackend *be = plAudio.chosen;
    Unlock();
    for (size_t i = 0; be == nullptr && i < kBackendCount; ++i)
        if (kBackends[i]->automatic)
            be = kBackends[i];
    return be;
}

// Opens an output on the chosen backend, or on the first automatic one that
// opens; null when none does.  An output that goes on the fallback because
// its device did not answer, or is not there now, keeps that device as its
// home (s->home) to go back to.
const PlAudioBackend *OpenBackend(const PlAudioBackend *chosen, PlAudioSlot *s, PlAudioKind kind)
{
    s->home = nullptr;
    if (chosen != nullptr) {
        PlAudioOpenResult r = chosen->open(&s->bst, &s->format, kind);
        if (r == PL_AUDIO_OPENED)
            return chosen;
        // A named device that refuses to open (a format it does not play)
        // is an error.  One that is not there now, its sound server gone or
        // not yet started, is an outage like one that does not answer: the
        // output plays on the fallback and asks its device again.
        if (r == PL_AUDIO_REFUSED && !chosen->fallbackWhenRefused)
            return nullptr;
        if (PlAudioFallbackBackend()->open(&s->bst, &s->format, kind) != PL_AUDIO_OPENED)
            return nullptr;
        PlAudioReportFallBack(s, chosen, r == PL_AUDIO_NO_ANSWER ? "did not answer" : "did not open");
        if (r == PL_AUDIO_NO_ANSWER || r == PL_AUDIO_ABSENT)
            s->home = chosen;
        return PlAudioFallbackBackend();
    }
    for (const PlAudioBackend *be : kBackends) {
        if (!be->automatic)
            continue;
        PlAudioOpenResult r = be->open(&s->bst, &s->format, kind);
        if (r == PL_AUDIO_OPENED) {
            // Without sound until its home answers: an outage the device's
            // own report has said (the default selection says no fall-back).
            if (s->home != nullptr && be->silent)
                PlAudioNoteOutage(s->home);
            return be;
        }
        if ((r == PL_AUDIO_NO_ANSWER || r == PL_AUDIO_ABSENT) && s->home == nullptr)
            s->home = be;
    }
    return nullptr;
}

// ---- Handles ---------------------------------------------------------------

// The open wave-out slot behind a handle, or null.
PlAudioSlot *LookupLocked(HWAVEOUT h)
{
    if (h == nullptr)
        return nullptr;
    PlAudioSlot *s = static_cast<PlAudioSlot *>(PlHandlePayload(reinterpret_cast<HANDLE>(h), PL_OBJ_WAVEOUT));
    if (s == nullptr || s->state != PL_SLOT_OPEN || s->kind != PL_AUDIO_WAVEOUT || s->handle != h || s->closeRequest)
        return nullptr;
    return s;
}

// Device 0 given as a handle: null, or a device id cast to one.
bool IsSystemDevice(HWAVEOUT h)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    return v == 0 || v == WAVE_MAPPER || v == ~uintptr_t{0};
}

DWORD LoadFlags(const WAVEHDR *h) { return __atomic_load_n(&h->dwFlags, __ATOMIC_ACQUIRE); }
void OrFlags(WAVEHDR *h, DWORD f) { __atomic_fetch_or(&h->dwFlags, f, __ATOMIC_ACQ_REL); }
void ClearFlags(WAVEHDR *h, DWORD f) { __atomic_fetch_and(&h->dwFlags, ~f, __ATOMIC_ACQ_REL); }

// ---- Opening and closing slots --------------------------------------------

// Takes a slot out of the pool once its thread has ended and nobody holds
// it.  Called with the mutex held; drops it to close the handles and takes
// it again.
void ReapDropsLock(PlAudioSlot *s)
{
    HANDLE thread = s->thread, wake = s->wake, ack = s->ack;
    HANDLE handle = reinterpret_cast<HANDLE>(s->handle);
    int fd = s->soundFd;
    s->thread = s->wake = s->ack = nullptr;
    s->handle = nullptr;
    s->soundFd = -1;
    s->state = PL_SLOT_FREE;
    Unlock();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(wake);
    CloseHandle(ack);
    if (handle != nullptr)
        CloseHandle(handle);
    if (fd >= 0)
        close(fd);
    Lock();
}

// Slots whose thread ended on its own (sounds that finished).
void ReapEndedDropsLock()
{
    for (PlAudioSlot &s : plAudio.slots)
        if (s.state == PL_SLOT_OPEN && s.threadEnded && s.holds == 0)
            ReapDropsLock(&s);
}

// Reserves a free slot: not reachable by handle, not reaped, until it is
// set up.  Null when every slot is in use.
PlAudioSlot *ReserveLocked(PlAudioKind kind)
{
    for (PlAudioSlot &s : plAudio.slots) {
        if (s.state != PL_SLOT_FREE)
            continue;
        s.state = PL_SLOT_OPEN;
        s.kind = kind;
        s.handle = nullptr;
        s.closeRequest = false;
        s.threadEnded = false;
        s.holds = 1;
        s.thread = nullptr;
        s.soundQueued = false;
        return &s;
    }
    return nullptr;
}

// Starts the output thread of an opened slot; false (nothing left behind
// but the backend's output) when it cannot.
bool StartThread(PlAudioSlot *s)
{
    s->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    s->ack = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    s->thread = nullptr;
    if (s->wake != nullptr && s->ack != nullptr)
        s->thread = CreateThread(nullptr, 0, PlAudioOutputThread, s, 0, nullptr);
    if (s->thread != nullptr)
        return true;
    if (s->wake != nullptr)
        CloseHandle(s->wake);
    if (s->ack != nullptr)
        CloseHandle(s->ack);
    s->wake = s->ack = nullptr;
    return false;
}

} // namespace

bool PlAudioValidFormat(const WAVEFORMATEX *f, PlAudioFormat *out)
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

void PlAudioAppendLocked(PlAudioSlot *s, WAVEHDR *h)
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

MMRESULT PlAudioOpenSlot(PlAudioKind kind, const PlAudioFormat *fmt, DWORD callbackThread, DWORD_PTR instance,
                         PlAudioSlot **result, int soundFd, uint64_t soundLeft)
{
    Lock();
    EnsureSelectedLocked();
    ReapEndedDropsLock();
    PlAudioSlot *s = ReserveLocked(kind);
    const PlAudioBackend *chosen = plAudio.chosen;
    Unlock();
    if (s == nullptr)
        return MMSYSERR_ALLOCATED;
    s->format = *fmt;
    s->callbackThread = callbackThread;
    s->instance = instance;
    s->head = s->tail = s->unwritten = nullptr;
    s->resetRequests = s->resetsDone = 0;
    s->volume.store(0xFFFFFFFFu);
    s->position.store(0);
    s->soundFd = soundFd;
    s->soundLeft = soundLeft;
    s->soundStopping = false;

    s->bst.failure[0] = '\0';
    HANDLE handle = kind == PL_AUDIO_WAVEOUT ? PlHandleCreate(PL_OBJ_WAVEOUT, s, nullptr) : nullptr;
    const PlAudioBackend *be = nullptr;
    if (kind != PL_AUDIO_WAVEOUT || handle != nullptr)
        be = OpenBackend(chosen, s, kind);
    if (be != nullptr) {
        s->backend.store(be);
        DWORD probe;
        s->systemInMixer = be->systemVolumeGet != nullptr && be->systemVolumeGet(&probe);
    }
    if (be == nullptr || !StartThread(s)) {
        if (be != nullptr)
            be->close(&s->bst, fmt);
        if (handle != nullptr)
            CloseHandle(handle);
        Lock();
        s->state = PL_SLOT_FREE;
        Unlock();
        return be != nullptr || (kind == PL_AUDIO_WAVEOUT && handle == nullptr) ? MMSYSERR_NOMEM : MMSYSERR_NODRIVER;
    }
    Lock();
    s->handle = reinterpret_cast<HWAVEOUT>(handle);
    if (kind == PL_AUDIO_WAVEOUT)
        s->holds = 0; // a sound stays held until the player has queued it
    plAudio.lastBackend = be->name;
    Unlock();
    *result = s;
    return MMSYSERR_NOERROR;
}

void PlAudioWaitAndReapHeld(PlAudioSlot *s)
{
    Lock();
    HANDLE thread = s->thread;
    Unlock();
    WaitForSingleObject(thread, INFINITE);
    Lock();
    s->holds--;
    if (s->state == PL_SLOT_OPEN && s->holds == 0 && s->threadEnded)
        ReapDropsLock(s);
    Unlock();
}

void PlAudioResetSlotUnlocks(PlAudioSlot *s)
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
        PlAudioSlot *s = LookupLocked(reinterpret_cast<HWAVEOUT>(deviceId));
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
    if (!PlAudioValidFormat(format, &fmt))
        return WAVERR_BADFORMAT;
    if (flags & WAVE_FORMAT_QUERY)
        return MMSYSERR_NOERROR;
    if (device == nullptr)
        return MMSYSERR_INVALPARAM;
    *device = nullptr;
    DWORD thread = type == CALLBACK_THREAD ? static_cast<DWORD>(callback) : 0;
    PlAudioSlot *s = nullptr;
    MMRESULT r = PlAudioOpenSlot(PL_AUDIO_WAVEOUT, &fmt, thread, instance, &s, -1, 0);
    if (r != MMSYSERR_NOERROR)
        return r;
    *device = s->handle;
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
    PlAudioSlot *s = LookupLocked(device);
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
    PlAudioSlot *s = LookupLocked(device);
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
    PlAudioAppendLocked(s, header);
    HANDLE wake = s->wake;
    Unlock();
    SetEvent(wake);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT device)
{
    PlCheckTerminate();
    Lock();
    PlAudioSlot *s = LookupLocked(device);
    if (s == nullptr) {
        Unlock();
        return MMSYSERR_INVALHANDLE;
    }
    s->holds++; // a close meanwhile cannot reap it under us, nor another open take it
    PlAudioResetSlotUnlocks(s);
    Lock();
    s->holds--;
    if (s->state == PL_SLOT_OPEN && s->closeRequest && s->threadEnded && s->holds == 0)
        ReapDropsLock(s); // the close ended while we held it
    Unlock();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetPosition(HWAVEOUT device, LPMMTIME time, UINT size)
{
    PlCheckTerminate();
    if (time == nullptr || size < sizeof(MMTIME))
        return MMSYSERR_INVALPARAM;
    Lock();
    PlAudioSlot *s = LookupLocked(device);
    uint64_t bytes = s != nullptr ? s->position.load(std::memory_order_acquire) : 0;
    PlAudioFormat fmt = s != nullptr ? s->format : PlAudioFormat{};
    Unlock();
    if (s == nullptr)
        return MMSYSERR_INVALHANDLE;
    // The platform's position is a 32-bit count that wraps.
    switch (time->wType) {
    case TIME_SAMPLES:
        time->u.sample = static_cast<DWORD>(bytes / fmt.blockAlign);
        break;
    case TIME_MS:
        time->u.ms = static_cast<DWORD>(bytes * 1000 / fmt.bytesPerSec);
        break;
    default:
        time->wType = TIME_BYTES;
        time->u.cb = static_cast<DWORD>(bytes);
        break;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT device)
{
    PlCheckTerminate();
    Lock();
    PlAudioSlot *s = LookupLocked(device);
    if (s == nullptr) {
        Unlock();
        return MMSYSERR_INVALHANDLE;
    }
    if (s->head != nullptr) {
        Unlock();
        return WAVERR_STILLPLAYING;
    }
    s->closeRequest = true;
    s->holds++;
    DWORD thread = s->callbackThread;
    HANDLE wake = s->wake;
    Unlock();
    SetEvent(wake);
    PlAudioWaitAndReapHeld(s);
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
        const PlAudioBackend *be = SystemBackend();
        if (be->systemVolumeGet == nullptr || !be->systemVolumeGet(volume))
            *volume = plAudio.systemVolume.load();
        return MMSYSERR_NOERROR;
    }
    Lock();
    PlAudioSlot *s = LookupLocked(device);
    if (s != nullptr)
        *volume = s->volume.load();
    Unlock();
    return s == nullptr ? MMSYSERR_INVALHANDLE : MMSYSERR_NOERROR;
}

MMRESULT waveOutSetVolume(HWAVEOUT device, DWORD volume)
{
    PlCheckTerminate();
    if (IsSystemDevice(device)) {
        const PlAudioBackend *be = SystemBackend();
        if (be->systemVolumeSet == nullptr || !be->systemVolumeSet(volume))
            plAudio.systemVolume.store(volume);
        return MMSYSERR_NOERROR;
    }
    Lock();
    PlAudioSlot *s = LookupLocked(device);
    if (s != nullptr)
        s->volume.store(volume);
    Unlock();
    return s == nullptr ? MMSYSERR_INVALHANDLE : MMSYSERR_NOERROR;
}

// ---- Release at module exit ---------------------------------------------------

namespace {

void ReleaseBackends()
{
    for (const PlAudioBackend *be : kBackends)
        if (be->release != nullptr)
            be->release();
}

} // namespace

void PlAudioRelease()
{
    Lock();
    ReapEndedDropsLock();
    Unlock();
    ReleaseBackends();
}

// ---- Test support ------------------------------------------------------------

void PlAudioTestReset(const char *selection)
{
    PlSoundStopAll();
    for (PlAudioSlot &slot : plAudio.slots) {
        Lock();
        HWAVEOUT h = slot.state == PL_SLOT_OPEN && slot.kind == PL_AUDIO_WAVEOUT ? slot.handle : nullptr;
        Unlock();
        if (h != nullptr) {
            waveOutReset(h);
            waveOutClose(h);
        }
    }
    Lock();
    ReapEndedDropsLock();
    SelectLocked(selection != nullptr ? selection : getenv("CUSDLL_AUDIO"));
    plAudio.lastBackend = "none";
    Unlock();
    plAudio.systemVolume.store(0xFFFFFFFFu);
    fallbacks.store(0);
    recoveries.store(0);
    ForgetOutages();
    ReleaseBackends();
}

const char *PlAudioBackendName(HWAVEOUT device)
{
    Lock();
    const char *name = plAudio.lastBackend;
    if (device != nullptr) {
        PlAudioSlot *s = LookupLocked(device);
        name = s != nullptr ? s->backend.load()->name : "none";
    }
    Unlock();
    return name;
}
