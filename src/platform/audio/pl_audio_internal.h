// Shared by the audio family (device core, stream loop, sound player, WAVE
// readers and backends); not for module code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <pthread.h>
#include <type_traits>

#include "platform/audio/pl_audio.h"

// A validated PCM format.
struct PlAudioFormat {
    unsigned channels;    // 1 or 2
    unsigned bits;        // 8 (unsigned) or 16 (signed little-endian)
    unsigned rate;        // frames per second
    unsigned blockAlign;  // bytes per frame
    unsigned bytesPerSec; // rate * blockAlign
};

enum PlAudioKind { PL_AUDIO_WAVEOUT = 0, PL_AUDIO_SOUND = 1 };

// ---- Backends --------------------------------------------------------------

// An output's private state: storage in its slot that the backend that
// opened it makes into its own record (PlAudioStateInit), so nothing is
// allocated per open.  The record must be trivially destructible.
constexpr size_t kPlAudioStateSize = 64;
constexpr size_t kPlAudioReasonSize = 160;
struct PlAudioBackendState {
    alignas(8) unsigned char bytes[kPlAudioStateSize];
    // Why the output stopped playing, for the one report of its fall-back;
    // empty until a backend says (PlAudioNoteFailure).
    char failure[kPlAudioReasonSize];
};

// Records why an output fails (printf-style); the first reason is kept.
void PlAudioNoteFailure(PlAudioBackendState *st, const char *format, ...) __attribute__((format(printf, 2, 3)));

template <typename T> T *PlAudioStateInit(PlAudioBackendState *st)
{
    static_assert(sizeof(T) <= kPlAudioStateSize && alignof(T) <= 8, "backend state does not fit its slot");
    static_assert(std::is_trivially_destructible<T>::value, "backend state is dropped without a destructor");
    return new (st->bytes) T{};
}

template <typename T> T *PlAudioStateOf(PlAudioBackendState *st)
{
    return std::launder(reinterpret_cast<T *>(st->bytes));
}

enum PlAudioOpenResult {
    PL_AUDIO_OPENED = 0,
    PL_AUDIO_REFUSED,   // the output cannot play this (or at all)
    PL_AUDIO_NO_ANSWER, // the device did not answer in time: not a refusal
    PL_AUDIO_ABSENT,    // the device is not there now (its server is gone): refused, but it may come back
};

struct PlAudioPacing;

// An output backend.  Clock-paced backends (capture, null) take bytes at
// the moment they are due and the stream loop times them on the platform
// clock; device-paced ones (alsa) take what fits and report what was
// consumed.  Optional entries are null.
struct PlAudioBackend {
    const char *name;
    const PlAudioPacing *pacing; // &plAudioClockPacing or &plAudioDevicePacing
    // Chosen by default (no CUSDLL_AUDIO), in list order; false for a
    // backend that needs an argument.
    bool automatic;
    // When the backend was named and will not open, the output plays on the
    // fallback (the list's last entry) instead of failing.  A device that
    // does not answer always falls back.
    bool fallbackWhenRefused;
    // Plays nothing: its pace is no voice, so it is not counted as progress
    // (PlAudioProgress).
    bool silent;
    // Optional: takes the text after "name:" when CUSDLL_AUDIO selects the
    // backend that way; false when the text is not usable.  Without it the
    // name alone selects the backend.
    bool (*select)(const char *argument);
    // Optional: the selection has changed; forget what select kept.
    void (*forget)();
    // Opens an output in fmt into st.
    PlAudioOpenResult (*open)(PlAudioBackendState *st, const PlAudioFormat *fmt, PlAudioKind kind);
    // Hands len bytes (whole frames) over; returns the bytes taken, or -1
    // when the output has failed.
    long (*write)(PlAudioBackendState *st, const PlAudioFormat *fmt, const uint8_t *data, size_t len);
    // Device-paced only: bytes of the current stream the device has
    // consumed, or -1 when the output has failed.  draining: everything
    // queued has been written, so an underrun now is the stream's end.
    // ALSA counts a byte consumed when the device's delay says it has been
    // played (written minus snd_pcm_delay), not when it left the ring.
    int64_t (*consumed)(PlAudioBackendState *st, const PlAudioFormat *fmt, bool draining);
    // Optional, device-paced: bytes the device frees at a time (its
    // period); the output thread wakes once per period while it waits for
    // room.  Without it the thread looks every few milliseconds.
    uint64_t (*periodBytes)(PlAudioBackendState *st, const PlAudioFormat *fmt);
    // The stream stops here.  playedBytes (clock-paced) is how much of what
    // was written has had its time; the rest is discarded.  The next write
    // starts a new stream at position 0.
    void (*stop)(PlAudioBackendState *st, const PlAudioFormat *fmt, uint64_t writtenBytes, uint64_t playedBytes);
    // Optional: the stream has ended by itself, everything written having
    // been consumed; what the device still holds is to be heard (stop
    // throws it away).  Without it the stream is stopped.
    void (*finish)(PlAudioBackendState *st, const PlAudioFormat *fmt);
    void (*close)(PlAudioBackendState *st, const PlAudioFormat *fmt);
    // Optional: the system volume kept in a mixer of the backend's.  Get
    // fails when there is no mixer; the core then applies its own gain to
    // every output.  An output of this backend whose system volume is in
    // the mixer gets no such gain.
    bool (*systemVolumeGet)(DWORD *volume);
    bool (*systemVolumeSet)(DWORD volume);
    // Optional: gives back what the system volume and the backend's helper
    // threads hold (module exit, test reset).
    void (*release)();
};

// The backends (one file each) are named only in the list in pl_audio.cpp.
extern const PlAudioBackend plAudioNullBackend;
extern const PlAudioBackend plAudioCaptureBackend;
extern const PlAudioBackend plAudioAlsaBackend; // open always fails without ALSA

// The list's last backend, which never fails: an output that cannot play,
// or stops playing, goes on on it.
const PlAudioBackend *PlAudioFallbackBackend();

struct PlAudioSlot;

// An output goes on without sound because of its device.  The first of an
// outage of that device says so, with the reason its backend noted, and is
// counted (PlAudioFallbacks); the others of the same outage say nothing.
// what: "did not open", "stopped playing".
void PlAudioReportFallBack(PlAudioSlot *s, const PlAudioBackend *failed, const char *what);
// An outage of the device that nothing says (the default selection's
// outputs, which start on the fallback without a word of the module's).
void PlAudioNoteOutage(const PlAudioBackend *device);
// An output has been heard on its device.  The first after an outage ends
// it: says that the sound is back and after how long, and is counted
// (PlAudioRecoveries).  Costs one load while the device has no outage.
void PlAudioNoteHeard(PlAudioSlot *s, const PlAudioBackend *device);

// ---- Pacing ----------------------------------------------------------------

struct PlAudioSlot;

// Where the stream of one output stands (the output thread's own).
struct PlAudioStream {
    bool streaming;
    uint64_t written; // bytes of this stream handed to the backend
    uint64_t baseMs;  // clock-paced: the time at which baseBytes were due
    uint64_t baseBytes;
    uint64_t headStart;                               // stream position of the head header's first byte
    uint64_t lastPlayed, lastWritten, lastProgressMs; // device-paced progress
    uint64_t startedMs;                               // when the stream began
    uint64_t chunk;                                   // clock-paced step
    uint64_t scratchCap;                              // whole frames that fit the scratch block
    uint64_t deviceBase; // device-paced: stream bytes played before the device took over mid-stream
};

// How a kind of backend tells what has been played and when to look again.
struct PlAudioPacing {
    // Bytes of the stream played by now; false when the output has failed.
    bool (*played)(PlAudioSlot *s, PlAudioStream *st, uint64_t now, bool draining, uint64_t *played);
    // Bytes to hand over now (0: nothing is due yet).
    uint64_t (*writeSize)(const PlAudioStream *st, uint64_t played);
    // How long to sleep before target bytes of the stream have played;
    // writing: there is more to write.
    DWORD(*sleepMs)
    (const PlAudioSlot *s, const PlAudioStream *st, uint64_t now, uint64_t played, uint64_t target, bool writing);
    // What counts as played when the stream is stopped now.
    uint64_t (*playedAtStop)(const PlAudioSlot *s, const PlAudioStream *st, uint64_t now);
};

extern const PlAudioPacing plAudioClockPacing;
extern const PlAudioPacing plAudioDevicePacing;

// ---- Device slots ------------------------------------------------------------

constexpr int kPlAudioSlots = 8;
constexpr size_t kPlAudioScratch = 8192;
constexpr size_t kPlSoundBlock = 16384; // file sounds stream through two of these

enum PlAudioSlotState { PL_SLOT_FREE = 0, PL_SLOT_OPEN };

struct PlAudioSlot {
    // Under the audio mutex.
    PlAudioSlotState state;
    HWAVEOUT handle; // wave-out slots once set up; null otherwise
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
    int holds;        // threads holding the slot: none is reaped or taken by another open while held
    // Set at open, then read-only.
    PlAudioFormat format;
    HANDLE thread;
    HANDLE wake; // auto-reset: requests or new buffers
    HANDLE ack;  // auto-reset: a reset has been carried out
    std::atomic<DWORD> volume;
    // Bytes played since open or the last reset (the output thread's).
    std::atomic<uint64_t> position;
    std::atomic<const PlAudioBackend *> backend; // changed by the output thread on a failure
    // The output thread's stream is in its start on a sound server until
    // this time on the platform clock (0: not starting); PlAudioProgress.
    std::atomic<uint64_t> startingUntilMs;
    // The device an output on the fallback is to go back to once it answers
    // (null: none); set at open, then the output thread's.
    const PlAudioBackend *home;
    bool systemInMixer; // the system volume is the mixer's, not a gain of ours
    // The output thread's own.
    PlAudioBackendState bst;
    alignas(8) uint8_t scratch[kPlAudioScratch];
    // Sound player source (kind PL_AUDIO_SOUND).
    int soundFd;        // file sounds; -1 for a memory image
    uint64_t soundLeft; // data bytes not yet read from the file
    bool soundStopping; // a reset is returning the buffers: no refill
    bool soundQueued;   // under the audio mutex: the player has queued the first blocks
    WAVEHDR soundHeader[2];
    alignas(8) uint8_t soundBlock[2][kPlSoundBlock];
};

// The audio family's state, one record in static storage (pl_audio.cpp).
struct PlAudioState {
    pthread_mutex_t mutex; // every slot's queue and state; never held across a platform call
    bool selected;
    const PlAudioBackend *chosen; // named in CUSDLL_AUDIO; null: the first that opens
    const char *lastBackend;
    std::atomic<DWORD> systemVolume;  // software system volume
    std::atomic<uint64_t> played;     // PlAudioProgress: bytes the devices reported played, never reset
    std::atomic<uint64_t> playedAtMs; // and when it last moved
    PlAudioSlot slots[kPlAudioSlots];
};

extern PlAudioState plAudio;

void PlAudioLock();
void PlAudioUnlock();

bool PlAudioValidFormat(const WAVEFORMATEX *f, PlAudioFormat *out);

// Opens an output slot: picks the backend, opens it, starts the thread.  A
// sound slot comes back held (holds 1) until the player has queued it.
MMRESULT PlAudioOpenSlot(PlAudioKind kind, const PlAudioFormat *fmt, DWORD callbackThread, DWORD_PTR instance,
                         PlAudioSlot **result, int soundFd, uint64_t soundLeft);
// Waits for a slot's thread to end, gives up the caller's hold, then reaps
// the slot unless someone else still holds it.  The caller took its hold in
// the same locked section that found the slot: between the two the thread
// could end and another open reap the slot and take it for a new device.
void PlAudioWaitAndReapHeld(PlAudioSlot *s);
// Asks a slot's thread to return its buffers and waits until it has (or has
// ended).  Entered with the mutex held and a hold taken in the section
// that found the slot; the request is made in that section too, so a close
// that follows it is seen by the thread together with it.  Returns with the
// mutex dropped, the hold still taken.
void PlAudioResetSlotUnlocks(PlAudioSlot *s);
// (A name ending in Locked: entered and left with the mutex held, never
// dropping it; DropsLock: held on entry and return, dropped meanwhile;
// Unlocks: held on entry, not on return.)
void PlAudioAppendLocked(PlAudioSlot *s, WAVEHDR *h);

// The output thread of a slot (pl_audio_stream.cpp).
DWORD PlAudioOutputThread(LPVOID slot);

// ---- The sound player and its readers ----------------------------------------

// Fills a sound header with the next block of the file; false at the end.
bool PlSoundRefill(PlAudioSlot *s, WAVEHDR *h);
// Stops every sound of the player and waits until each has ended.
void PlSoundStopAll();

// The sound player's readers of RIFF/WAVE data.  The image reader trusts
// the image's RIFF size and reads nothing beyond it; on success *data and
// *dataLen are the samples within it.  The file reader leaves fd at the
// first sample and *dataLen as the data chunk declares it.
bool PlAudioParseWaveImage(const uint8_t *image, PlAudioFormat *fmt, const uint8_t **data, uint32_t *dataLen);
bool PlAudioParseWaveFile(int fd, PlAudioFormat *fmt, uint64_t *dataLen);
// Reads exactly len bytes unless the file ends; the count read, -1 on error.
long PlAudioReadFull(int fd, uint8_t *buf, size_t len);

// ---- Backend helpers -----------------------------------------------------------

// ALSA: the device and the mixer (tests release the mixer between cases).
const char *PlAlsaDeviceName();
void PlAlsaMixerRelease();
