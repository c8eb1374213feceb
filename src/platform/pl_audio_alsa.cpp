// The ALSA output: real playback through the PCM named by
// CUSDLL_ALSA_DEVICE (default "default"), and the system volume through
// that device's mixer where it has a playback volume control.
//
// The PCM is non-blocking: the output thread writes what fits and sleeps on
// the platform clock, so a reset (snd_pcm_drop) takes effect at once.  A
// buffer counts as played when the device reports it consumed (what was
// written minus snd_pcm_delay).  An xrun while data was still waiting to be
// written is an underrun: it is recovered and counted.  An xrun after the
// last queued byte was written is just the stream running out.
//
// Without ALSA at build time the backend exists but never opens.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "pl_audio_internal.h"

const char *PlAlsaDeviceName()
{
    const char *d = getenv("CUSDLL_ALSA_DEVICE");
    return d != nullptr && d[0] != '\0' ? d : "default";
}

#if CUSDLL_HAVE_ALSA

#include <alsa/asoundlib.h>

namespace {

constexpr unsigned kBufferUs = 100000; // device ring: 100 ms
constexpr unsigned kPeriodUs = 20000;

snd_pcm_t *Pcm(PlAudioBackendState *st) { return static_cast<snd_pcm_t *>(st->pcm); }

bool Configure(snd_pcm_t *pcm, const PlAudioFormat *fmt)
{
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0)
        return false;
    snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, fmt->bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, fmt->channels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, hw, fmt->rate, 0) < 0)
        return false;
    unsigned bufferUs = kBufferUs, periodUs = kPeriodUs;
    int dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, &dir);
    dir = 0;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, &dir);
    if (snd_pcm_hw_params(pcm, hw) < 0)
        return false;

    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm, sw) < 0)
        return false;
    // Start as soon as one period is there: the first sample reaches the
    // device without waiting for the ring to fill.
    snd_pcm_sw_params_set_start_threshold(pcm, sw, period > 0 ? period : 1);
    snd_pcm_sw_params_set_avail_min(pcm, sw, period > 0 ? period : 1);
    return snd_pcm_sw_params(pcm, sw) >= 0;
}

// libasound reports every failed lookup on standard error; on a machine
// without a sound card that would be every open.  We report once ourselves.
void QuietAlsa(const char *, int, const char *, int, const char *, ...) {}

void Quieten()
{
    static bool done = [] {
        snd_lib_error_set_handler(QuietAlsa);
        return true;
    }();
    (void)done;
}

std::atomic<bool> reportedFailure{false};

bool AlsaOpen(PlAudioBackendState *st, const PlAudioFormat *fmt, PlAudioKind, unsigned)
{
    Quieten();
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, PlAlsaDeviceName(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        // A device that does not open is not a format problem: say which.
        if (!reportedFailure.exchange(true))
            fprintf(stderr, "cusdll: ALSA device %s cannot be opened (%s)\n", PlAlsaDeviceName(), snd_strerror(err));
        return false;
    }
    if (!Configure(pcm, fmt)) {
        snd_pcm_close(pcm);
        if (!reportedFailure.exchange(true))
            fprintf(stderr, "cusdll: ALSA device %s does not play %u Hz %u-bit %u-channel sound\n", PlAlsaDeviceName(),
                    fmt->rate, fmt->bits, fmt->channels);
        return false;
    }
    st->pcm = pcm;
    st->framesWritten = 0;
    st->draining = false;
    return true;
}

// Brings the PCM back after an xrun or suspend; false when it cannot be.
bool Recover(snd_pcm_t *pcm, int err) { return snd_pcm_recover(pcm, err, 1) >= 0; }

long AlsaWrite(PlAudioBackendState *st, const PlAudioFormat *fmt, const uint8_t *data, size_t len)
{
    snd_pcm_t *pcm = Pcm(st);
    if (pcm == nullptr)
        return -1;
    if (snd_pcm_state(pcm) == SND_PCM_STATE_XRUN) {
        if (!st->draining)
            PlAlsaCountUnderrun();
        if (snd_pcm_prepare(pcm) < 0)
            return -1;
    }
    st->draining = false;
    snd_pcm_uframes_t frames = len / fmt->blockAlign;
    for (int attempt = 0; attempt < 3; ++attempt) {
        snd_pcm_sframes_t r = snd_pcm_writei(pcm, data, frames);
        if (r >= 0) {
            st->framesWritten += static_cast<uint64_t>(r);
            return static_cast<long>(r) * static_cast<long>(fmt->blockAlign);
        }
        if (r == -EAGAIN)
            return 0;
        if (r == -EPIPE)
            PlAlsaCountUnderrun();
        if (!Recover(pcm, static_cast<int>(r)))
            return -1;
    }
    return -1;
}

int64_t AlsaConsumed(PlAudioBackendState *st, const PlAudioFormat *fmt)
{
    snd_pcm_t *pcm = Pcm(st);
    if (pcm == nullptr)
        return -1;
    uint64_t written = st->framesWritten;
    snd_pcm_state_t state = snd_pcm_state(pcm);
    if (state == SND_PCM_STATE_XRUN) {
        // Everything written has been played out.
        if (!st->draining)
            PlAlsaCountUnderrun();
        if (snd_pcm_prepare(pcm) < 0)
            return -1;
        return static_cast<int64_t>(written * fmt->blockAlign);
    }
    if (state == SND_PCM_STATE_PREPARED && st->draining && written > 0)
        snd_pcm_start(pcm); // shorter than the start threshold: nothing else will start it
    if (state == SND_PCM_STATE_SUSPENDED || state == SND_PCM_STATE_DISCONNECTED) {
        if (state == SND_PCM_STATE_DISCONNECTED || !Recover(pcm, -ESTRPIPE))
            return -1;
    }
    snd_pcm_sframes_t delay = 0;
    int err = snd_pcm_delay(pcm, &delay);
    if (err == -EPIPE) {
        if (!st->draining)
            PlAlsaCountUnderrun();
        if (snd_pcm_prepare(pcm) < 0)
            return -1;
        return static_cast<int64_t>(written * fmt->blockAlign);
    }
    if (err < 0)
        delay = 0;
    if (delay < 0)
        delay = 0;
    uint64_t d = static_cast<uint64_t>(delay);
    uint64_t consumed = d >= written ? 0 : written - d;
    return static_cast<int64_t>(consumed * fmt->blockAlign);
}

void AlsaStop(PlAudioBackendState *st, const PlAudioFormat *, uint64_t, uint64_t)
{
    snd_pcm_t *pcm = Pcm(st);
    if (pcm == nullptr)
        return;
    snd_pcm_drop(pcm);
    snd_pcm_prepare(pcm);
    st->framesWritten = 0;
    st->draining = false;
}

void AlsaClose(PlAudioBackendState *st, const PlAudioFormat *)
{
    snd_pcm_t *pcm = Pcm(st);
    if (pcm == nullptr)
        return;
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    st->pcm = nullptr;
}

// ---- Mixer -----------------------------------------------------------------

struct MixerState {
    pthread_mutex_t mutex;
    bool tried;
    snd_mixer_t *mixer;
    snd_mixer_elem_t *elem;
};

MixerState mix = {PTHREAD_MUTEX_INITIALIZER, false, nullptr, nullptr};

snd_mixer_elem_t *FindElement(snd_mixer_t *m)
{
    static const char *const preferred[] = {"Master", "PCM", "Speaker", "Headphone"};
    for (const char *name : preferred) {
        for (snd_mixer_elem_t *e = snd_mixer_first_elem(m); e != nullptr; e = snd_mixer_elem_next(e))
            if (snd_mixer_selem_is_active(e) && snd_mixer_selem_has_playback_volume(e) &&
                strcmp(snd_mixer_selem_get_name(e), name) == 0)
                return e;
    }
    for (snd_mixer_elem_t *e = snd_mixer_first_elem(m); e != nullptr; e = snd_mixer_elem_next(e))
        if (snd_mixer_selem_is_active(e) && snd_mixer_selem_has_playback_volume(e))
            return e;
    return nullptr;
}

bool TryAttach(snd_mixer_t *m, const char *card)
{
    return snd_mixer_attach(m, card) >= 0 && snd_mixer_selem_register(m, nullptr, nullptr) >= 0 &&
           snd_mixer_load(m) >= 0;
}

// The mixer element, opened on first use; null when there is none.  The
// mutex is held by the caller.
snd_mixer_elem_t *ElementLocked()
{
    if (mix.tried)
        return mix.elem;
    mix.tried = true;
    Quieten();
    const char *device = PlAlsaDeviceName();
    const char *cards[] = {device, "default"};
    for (const char *card : cards) {
        snd_mixer_t *m = nullptr;
        if (snd_mixer_open(&m, 0) < 0)
            return nullptr;
        snd_mixer_elem_t *e = TryAttach(m, card) ? FindElement(m) : nullptr;
        if (e != nullptr) {
            mix.mixer = m;
            mix.elem = e;
            return e;
        }
        snd_mixer_close(m);
        if (strcmp(device, "default") == 0)
            break;
    }
    return nullptr;
}

} // namespace

const PlAudioBackend plAudioAlsaBackend = {"alsa", false, AlsaOpen, AlsaWrite, AlsaConsumed, AlsaStop, AlsaClose};

bool PlAlsaAvailable() { return true; }

bool PlAlsaMixerGet(DWORD *volume)
{
    pthread_mutex_lock(&mix.mutex);
    snd_mixer_elem_t *e = ElementLocked();
    bool ok = e != nullptr;
    if (ok && volume != nullptr) {
        snd_mixer_handle_events(mix.mixer);
        long lo = 0, hi = 0, left = 0, right = 0;
        snd_mixer_selem_get_playback_volume_range(e, &lo, &hi);
        if (snd_mixer_selem_is_playback_mono(e)) {
            snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_MONO, &left);
            right = left;
        } else {
            snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &left);
            snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_RIGHT, &right);
        }
        auto word = [&](long raw) -> DWORD {
            if (hi <= lo)
                return 0xFFFF;
            long long v = (static_cast<long long>(raw) - lo) * 65535 / (hi - lo);
            return static_cast<DWORD>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
        };
        *volume = word(left) | word(right) << 16;
    }
    pthread_mutex_unlock(&mix.mutex);
    return ok;
}

bool PlAlsaMixerSet(DWORD volume)
{
    pthread_mutex_lock(&mix.mutex);
    snd_mixer_elem_t *e = ElementLocked();
    bool ok = e != nullptr;
    if (ok) {
        long lo = 0, hi = 0;
        snd_mixer_selem_get_playback_volume_range(e, &lo, &hi);
        auto raw = [&](DWORD level) -> long {
            return lo + static_cast<long>(static_cast<long long>(level) * (hi - lo) / 65535);
        };
        if (snd_mixer_selem_is_playback_mono(e)) {
            ok = snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_MONO, raw(volume & 0xFFFF)) >= 0;
        } else {
            ok = snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, raw(volume & 0xFFFF)) >= 0 &&
                 snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_RIGHT, raw(volume >> 16)) >= 0;
        }
    }
    pthread_mutex_unlock(&mix.mutex);
    return ok;
}

void PlAlsaMixerRelease()
{
    pthread_mutex_lock(&mix.mutex);
    if (mix.mixer != nullptr)
        snd_mixer_close(mix.mixer);
    mix.mixer = nullptr;
    mix.elem = nullptr;
    mix.tried = false;
    pthread_mutex_unlock(&mix.mutex);
}

#else // no ALSA at build time

namespace {

bool NoOpen(PlAudioBackendState *, const PlAudioFormat *, PlAudioKind, unsigned) { return false; }
long NoWrite(PlAudioBackendState *, const PlAudioFormat *, const uint8_t *, size_t) { return -1; }
int64_t NoConsumed(PlAudioBackendState *, const PlAudioFormat *) { return -1; }
void NoStop(PlAudioBackendState *, const PlAudioFormat *, uint64_t, uint64_t) {}
void NoClose(PlAudioBackendState *, const PlAudioFormat *) {}

} // namespace

const PlAudioBackend plAudioAlsaBackend = {"alsa", false, NoOpen, NoWrite, NoConsumed, NoStop, NoClose};

bool PlAlsaAvailable() { return false; }
bool PlAlsaMixerGet(DWORD *) { return false; }
bool PlAlsaMixerSet(DWORD) { return false; }
void PlAlsaMixerRelease() {}

#endif
