// Audio: wave-out devices and the system sound player.
//
// One logical output device (device 0, also reached as WAVE_MAPPER) feeds
// one of three backends, chosen when a device is opened:
//
//   CUSDLL_AUDIO=alsa         ALSA PCM $CUSDLL_ALSA_DEVICE (default "default")
//   CUSDLL_AUDIO=capture:DIR  each output is written to DIR/NNNNNN-KIND.wav,
//                             numbered after the highest already there
//                             (past 999999: zNNNNNNNNNN-KIND.wav, which
//                             sorts after)
//   CUSDLL_AUDIO=null         plays nothing, keeps the pace
//   unset                     ALSA where its PCM opens, else null
//
// Every open device has its own output thread (made with CreateThread, so
// it runs on the platform clock); buffers are the caller's and are queued
// through WAVEHDR.lpNext, so nothing is allocated while sound plays.
// Capture and null are paced against the platform clock: a buffer is done
// when its playing time has passed.  ALSA reports a buffer done when the
// device has consumed it.  A backend that fails mid-stream continues as
// null, so whoever waits for a buffer to come back never hangs, and goes
// back to its device once that answers again.
//
// WHDR_* flags are updated by the output thread with atomic operations;
// a caller polling dwFlags from another thread should read them with
// __atomic_load_n.
#pragma once

#include "platform/pl_types.h"

typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef void *HMODULE;
typedef char *LPSTR;
typedef DWORD *LPDWORD;

// ---- Results -------------------------------------------------------------

typedef UINT MMRESULT;

#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_NOTENABLED 3u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_INVALFLAG 10u
#define MMSYSERR_INVALPARAM 11u

#define WAVERR_BADFORMAT 32u
#define WAVERR_STILLPLAYING 33u
#define WAVERR_UNPREPARED 34u

// ---- Formats -------------------------------------------------------------

#define WAVE_FORMAT_PCM 1u

struct WAVEFORMAT {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
};

// The 16-byte format block of a PCM RIFF/WAVE file.
struct PCMWAVEFORMAT {
    WAVEFORMAT wf;
    WORD wBitsPerSample;
};

// For WAVE_FORMAT_PCM cbSize is not read, so a PCMWAVEFORMAT may be passed
// where a WAVEFORMATEX is expected.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
typedef WAVEFORMATEX *LPWAVEFORMATEX;
typedef const WAVEFORMATEX *LPCWAVEFORMATEX;

// ---- Buffers -------------------------------------------------------------

struct WAVEHDR {
    LPSTR lpData;           // the caller's samples; read while queued
    DWORD dwBufferLength;   // bytes to play (whole frames are played)
    DWORD dwBytesRecorded;  // unused for output
    DWORD_PTR dwUser;       // the caller's
    DWORD dwFlags;          // WHDR_*
    DWORD dwLoops;          // not supported: every buffer plays once
    struct WAVEHDR *lpNext; // the device's while queued
    DWORD_PTR reserved;     // the device's
};
typedef WAVEHDR *LPWAVEHDR;

#define WHDR_DONE 0x00000001u     // the device has returned the buffer
#define WHDR_PREPARED 0x00000002u // waveOutPrepareHeader has run
#define WHDR_BEGINLOOP 0x00000004u
#define WHDR_ENDLOOP 0x00000008u
#define WHDR_INQUEUE 0x00000010u // queued on a device

// ---- Devices -------------------------------------------------------------

typedef struct PlWaveOut *HWAVEOUT;
typedef HWAVEOUT *LPHWAVEOUT;

#define WAVE_MAPPER ((UINT)-1)

#define CALLBACK_TYPEMASK 0x00070000u
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_WINDOW 0x00010000u   // not supported
#define CALLBACK_THREAD 0x00020000u   // dwCallback is a thread id
#define CALLBACK_FUNCTION 0x00030000u // not supported
#define CALLBACK_EVENT 0x00050000u    // not supported
#define WAVE_FORMAT_QUERY 0x00000001u

// Posted to the CALLBACK_THREAD thread; wParam is the device handle.
#define MM_WOM_OPEN 955u
#define MM_WOM_CLOSE 956u
#define MM_WOM_DONE 957u // lParam: the WAVEHDR * returned

#define MAXPNAMELEN 32

// dwFormats bits: rate (11, 22, 44, 48, 96 kHz) x mono/stereo x 8/16 bits.
#define WAVE_FORMAT_1M08 0x00000001u
#define WAVE_FORMAT_1S08 0x00000002u
#define WAVE_FORMAT_1M16 0x00000004u
#define WAVE_FORMAT_1S16 0x00000008u
#define WAVE_FORMAT_2M08 0x00000010u
#define WAVE_FORMAT_2S08 0x00000020u
#define WAVE_FORMAT_2M16 0x00000040u
#define WAVE_FORMAT_2S16 0x00000080u
#define WAVE_FORMAT_4M08 0x00000100u
#define WAVE_FORMAT_4S08 0x00000200u
#define WAVE_FORMAT_4M16 0x00000400u
#define WAVE_FORMAT_4S16 0x00000800u
#define WAVE_FORMAT_48M08 0x00001000u
#define WAVE_FORMAT_48S08 0x00002000u
#define WAVE_FORMAT_48M16 0x00004000u
#define WAVE_FORMAT_48S16 0x00008000u
#define WAVE_FORMAT_96M08 0x00010000u
#define WAVE_FORMAT_96S08 0x00020000u
#define WAVE_FORMAT_96M16 0x00040000u
#define WAVE_FORMAT_96S16 0x00080000u

#define WAVECAPS_PITCH 0x0001u
#define WAVECAPS_PLAYBACKRATE 0x0002u
#define WAVECAPS_VOLUME 0x0004u
#define WAVECAPS_LRVOLUME 0x0008u
#define WAVECAPS_SYNC 0x0010u
#define WAVECAPS_SAMPLEACCURATE 0x0020u

struct WAVEOUTCAPSW {
    WORD wMid;
    WORD wPid;
    UINT vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
};
typedef WAVEOUTCAPSW *LPWAVEOUTCAPSW;

// Number of output devices: always 1 (the null backend never fails).
UINT waveOutGetNumDevs();

// Capabilities of device 0 / WAVE_MAPPER or of an open device; copies at
// most size bytes.
MMRESULT waveOutGetDevCaps(UINT_PTR deviceId, LPWAVEOUTCAPSW caps, UINT size);

// Opens device 0 or WAVE_MAPPER for 8- or 16-bit PCM, 1 or 2 channels.
// CALLBACK_NULL or CALLBACK_THREAD (callback = thread id, which receives
// MM_WOM_OPEN before this returns, MM_WOM_DONE per buffer, MM_WOM_CLOSE
// from waveOutClose).  instance is kept but, as no callback function is
// supported, never passed anywhere.  With WAVE_FORMAT_QUERY only checks the
// format; device may then be null.
MMRESULT waveOutOpen(LPHWAVEOUT device, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags);

// Marks a header usable; size must be sizeof(WAVEHDR).
MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size);

// Queues a prepared header and returns at once; playback starts when the
// queue was empty.  The buffer is read until the header comes back done.
MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size);

// Stops at once and hands every queued buffer back (WHDR_DONE set, and
// MM_WOM_DONE for each in queue order with CALLBACK_THREAD) before it
// returns.  The device stays open; the next write starts a new stream.
MMRESULT waveOutReset(HWAVEOUT device);

// The playback position: what the device has played (not merely been
// given) since it was opened or last reset.  TIME_BYTES, TIME_SAMPLES and
// TIME_MS are kept; any other type is answered in TIME_BYTES.  The position
// is brought up to date as the output plays (at least every 20 ms), so it
// may lag behind the sound by that much but never runs ahead of it.
#define TIME_MS 0x0001u
#define TIME_SAMPLES 0x0002u
#define TIME_BYTES 0x0004u
struct MMTIME {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
    } u;
};
typedef MMTIME *LPMMTIME;
MMRESULT waveOutGetPosition(HWAVEOUT device, LPMMTIME time, UINT size);

// WAVERR_STILLPLAYING while the header is queued.
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size);

// WAVERR_STILLPLAYING while buffers are queued (reset first).  Ends the
// device's thread before it returns.
MMRESULT waveOutClose(HWAVEOUT device);

// Volume words: low 16 bits left, high 16 bits right, 0 silent, 0xFFFF full
// (a mono output uses the low word).  An open device's handle gives that
// device's own volume; a null handle (device 0) gives the system volume,
// which is the ALSA mixer's playback volume where there is one and
// otherwise a gain the layer applies to every output.
MMRESULT waveOutGetVolume(HWAVEOUT device, LPDWORD volume);
MMRESULT waveOutSetVolume(HWAVEOUT device, DWORD volume);

// ---- The system sound player ----------------------------------------------

#define SND_SYNC 0x00000000u
#define SND_ASYNC 0x00000001u
#define SND_NODEFAULT 0x00000002u
#define SND_MEMORY 0x00000004u
#define SND_FILENAME 0x00020000u

// Plays a PCM RIFF/WAVE sound: with SND_MEMORY `sound` is the address of
// the image (read in place while it plays, bounded by its RIFF size), with
// SND_FILENAME a path ('\' is taken as '/').  With SND_ASYNC it returns at
// once, otherwise when the sound has played.  Every call first stops the
// sound that is playing; a null sound only does that.  FALSE when the sound
// could not be read or played.
BOOL PlaySoundW(LPCWSTR sound, HMODULE module, DWORD flags);

// TRUE while the sound player has a sound that has not been played out:
// queued, or given to the device and not yet played by it.  The player
// reports no completion itself; this is how its caller learns it.
BOOL PlSoundIsPlaying();

// How far the outputs' devices have got, for a reader that follows whether
// a voice is heard (the voice lease), looked at on its own cadence.
struct PlAudioProgress {
    // Bytes the devices have reported played, summed over every output
    // since the library was loaded.  It moves only when a device reports
    // more of a stream played: never on an output that plays nothing (the
    // null one, also as a fallback), never on a device that is back on
    // trial and has not played yet, never for bytes only handed over.
    uint64_t played;
    // When played last moved, on the platform clock.
    uint64_t playedAtMs;
    // Some output's stream began on a sound server less than 2.5 s ago and
    // the server has played no more than two periods of it: a server that
    // mixed ahead plays what it already had first (PulseAudio's default
    // sink takes nothing new for up to two seconds), which is no stall.
    bool starting;
};
PlAudioProgress PlAudioProgressNow();

// Joins the threads of outputs that have ended and closes the mixer; the
// caller has closed its devices.  For the module's exit.
void PlAudioRelease();

// ---- Test support (not exported) ----------------------------------------

// Stops every sound, closes every device, sets the system software volume
// back to full, and selects the backend from `selection` (the syntax of
// CUSDLL_AUDIO; null reads the environment again).  Capture numbering
// starts again after the highest file in the directory.  No other thread
// may be using the devices.
void PlAudioTestReset(const char *selection);

// Name of the backend an open device plays through ("alsa", "capture",
// "null"); for a null handle, that of the most recently opened output
// ("none" before any).
const char *PlAudioBackendName(HWAVEOUT device);

// ALSA underruns recovered since start (or PlAudioTestReset).
unsigned PlAudioUnderruns();

// ALSA helper threads that module exit (or PlAudioTestReset) left inside a
// sound server's call that had not returned within exit's bound, since start
// (or PlAudioTestReset); each is also said on standard error, as "cusdll:
// exit leaves the ALSA ... thread in CALL ...".  Such a thread touches
// nothing of the module's again but its own record, and ends when the call
// returns.
unsigned PlAudioThreadsLeftBehind();

// Outputs that stopped playing and went on without sound since start (or
// PlAudioTestReset); each is also reported once on standard error, as
// "cusdll: no sound: ..." with the reason.
unsigned PlAudioFallbacks();

// Outputs that had gone on without sound and play on their device again
// since start (or PlAudioTestReset); each is also reported once on standard
// error, as "cusdll: sound back: ...".  An output on the fallback tries its
// device again at each new stream and at least once a second while it
// plays, on its own thread.
unsigned PlAudioRecoveries();

// The number of the last capture file made (after PlAudioTestReset, the
// highest already in the directory).
unsigned PlAudioCaptureCount();
