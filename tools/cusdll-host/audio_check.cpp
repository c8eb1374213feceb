// Audio output checks for the reference host.
#include "audio_check.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if CUSDLL_HOST_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace {

#if CUSDLL_HOST_HAVE_ALSA
// libasound reports every failed lookup on standard error itself; the
// host says what failed in its own words.
void QuietAlsa(const char *, int, const char *, int, const char *, ...) {}

// Empty when the device opens and takes 16-bit mono at rate, else why not.
std::string ProbeAlsa(const std::string &device, uint32_t rate)
{
    snd_lib_error_set_handler(QuietAlsa);
    snd_pcm_t *pcm = nullptr;
    // Nonblocking mode makes a device that is already in use fail the open at once, so the probe
    // can report it and does not wait for it to come free.
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0)
        return std::string("does not open: ") + snd_strerror(err);
    // The parameter block lives on this function's stack, so it goes away on return and has no
    // matching free.
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    std::string why;
    // Each call narrows the set of parameters left by the one before, and the chain stops at the
    // first refusal with its code in err for the message. Resampling is allowed, while the final 0
    // asks for exactly this rate and not a near one. The narrowed set is not installed on the
    // device: this asks what it would take and plays nothing.
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 || (err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0)
        why = "opens but does not play " + std::to_string(rate) + " Hz 16-bit mono (" + snd_strerror(err) +
              "; a plughw: or the default device converts, hw: does not)";
    snd_pcm_close(pcm);
    return why;
}
#endif

} // namespace

bool ReadAudioChoice(AudioChoice *choice, std::string *why)
{
    const char *audio = getenv("CUSDLL_AUDIO");
    const char *device = getenv("CUSDLL_ALSA_DEVICE");
    // Filled in whatever the kind turns out to be; an empty variable counts as unset and gives
    // "default".
    choice->alsaDevice = device != nullptr && device[0] != '\0' ? device : "default";
    std::string value = audio != nullptr ? audio : "";
    if (value.empty()) {
        choice->kind = AudioChoice::kAuto;
    } else if (value == "alsa") {
        choice->kind = AudioChoice::kAlsa;
    } else if (value == "null") {
        choice->kind = AudioChoice::kNull;
    } else if (value.compare(0, 8, "capture:") == 0 && value.size() > 8) {
        // The prefix is 8 characters, so capture:/tmp/a leaves /tmp/a. A bare "capture:" fails the
        // length test above and ends up as a value that is not understood.
        choice->kind = AudioChoice::kCapture;
        choice->captureDir = value.substr(8);
        if (choice->captureDir.size() >= 4000) {
            *why = "CUSDLL_AUDIO=capture:DIR: the directory's name is too long";
            return false;
        }
    } else {
        *why = "CUSDLL_AUDIO=" + value +
               " is not understood (alsa, null, capture:DIR, or unset for ALSA where it "
               "opens, else null)";
        return false;
    }
    return true;
}

AudioCheck CheckAudioOutput(const AudioChoice &choice, uint32_t rate, std::string *message)
{
    switch (choice.kind) {
    case AudioChoice::kNull:
        *message = "null output (CUSDLL_AUDIO=null): nothing is heard, the pace is kept";
        return kAudioSilent;
    case AudioChoice::kCapture: {
        struct stat info;
        if (stat(choice.captureDir.c_str(), &info) != 0) {
            *message = "CUSDLL_AUDIO=capture:" + choice.captureDir + ": " + strerror(errno) + " (mkdir -p it first)";
            return kAudioBadSetting;
        }
        // Creating a file in a directory takes both write and search permission, hence the two
        // bits. The directory is tested but never created here.
        if (!S_ISDIR(info.st_mode) || access(choice.captureDir.c_str(), W_OK | X_OK) != 0) {
            *message = "CUSDLL_AUDIO=capture:" + choice.captureDir + ": not a directory this user can write";
            return kAudioBadSetting;
        }
        *message = "capture into " + choice.captureDir;
        return kAudioPlays;
    }
    case AudioChoice::kAlsa:
    case AudioChoice::kAuto:
        break;
    }
#if CUSDLL_HOST_HAVE_ALSA
    std::string why = ProbeAlsa(choice.alsaDevice, rate);
#else
    std::string why = "cannot be used: this build has no ALSA support";
#endif
    if (why.empty()) {
        *message = "ALSA device " + choice.alsaDevice;
        return kAudioPlays;
    }
    // The same probe failure is an error for a device the user asked for, but for the automatic
    // choice it means silence by way of the null output.
    if (choice.kind == AudioChoice::kAlsa) {
        *message = "CUSDLL_AUDIO=alsa: ALSA device " + choice.alsaDevice + " " + why +
                   " (aplay -L lists the devices; set CUSDLL_ALSA_DEVICE)";
        return kAudioFailed;
    }
    *message = "ALSA device " + choice.alsaDevice + " " + why + "; falling back to the null output (nothing is heard)";
    return kAudioSilent;
}

std::string DescribeAudioChoice(const AudioChoice &choice)
{
    switch (choice.kind) {
    case AudioChoice::kAlsa:
        return "alsa, device " + choice.alsaDevice;
    case AudioChoice::kNull:
        return "null";
    case AudioChoice::kCapture:
        return "capture into " + choice.captureDir;
    case AudioChoice::kAuto:
        break;
    }
    return "auto: ALSA device " + choice.alsaDevice + " where it opens, else null";
}

namespace {

// The thread and its starter share this without a lock. That holds because line and reason are
// touched by the starter before pthread_create or after pthread_join, and by the thread in
// between.
struct NoSoundWatch {
    bool on;
    int saved;   // the real standard error
    int reading; // the pipe's end the thread reads
    pthread_t thread;
    std::string line;   // the line being assembled
    std::string reason; // the first report's reason
};

NoSoundWatch watch = {false, -1, -1, {}, {}, {}};

// Passes on each block before searching it, so the real standard error does not wait for a line to
// be complete. It ends when read returns 0, which takes every write end of the pipe being closed.
void *WatchMain(void *)
{
    static const char kPrefix[] = "cusdll: no sound: ";
    char buf[1024];
    for (;;) {
        ssize_t n = read(watch.reading, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // write may take less than it was given, so the rest is offered again from where it
        // stopped.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(watch.saved, buf + done, static_cast<size_t>(n - done));
            if (w <= 0)
                break;
            done += w;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                // Characters past 4096 are dropped from the copy that is searched, not from the
                // output. The prefix stands at the front, so a long line still matches.
                if (watch.line.size() < 4096)
                    watch.line.push_back(buf[i]);
                continue;
            }
            // The array's size counts its closing zero, hence the minus one: "cusdll: no sound:
            // timeout" leaves "timeout". Later reports do not replace the first.
            if (watch.reason.empty() && watch.line.compare(0, sizeof kPrefix - 1, kPrefix) == 0)
                watch.reason = watch.line.substr(sizeof kPrefix - 1);
            watch.line.clear();
        }
    }
    return nullptr;
}

} // namespace

// Any failure here leaves standard error as it was and the watch off, so StopWatchingNoSound then
// returns "". A second call while watching does nothing.
void WatchNoSound()
{
    if (watch.on)
        return;
    int fds[2];
    if (pipe(fds) != 0)
        return;
    fflush(stderr);
    watch.saved = dup(2);
    if (watch.saved < 0 || dup2(fds[1], 2) < 0) {
        if (watch.saved >= 0)
            close(watch.saved);
        close(fds[0]);
        close(fds[1]);
        return;
    }
    // Descriptor 2 is now this process's write end. Were this second one left open, the thread
    // would never see the end of the pipe and the join would hang.
    close(fds[1]);
    watch.reading = fds[0];
    watch.line.clear();
    watch.reason.clear();
    // Without a reader, writers would block once the pipe filled, so the real standard error goes
    // back in place.
    if (pthread_create(&watch.thread, nullptr, WatchMain, nullptr) != 0) {
        dup2(watch.saved, 2);
        close(watch.saved);
        close(watch.reading);
        return;
    }
    watch.on = true;
}

std::string StopWatchingNoSound()
{
    if (!watch.on)
        return "";
    fflush(stderr);
    // Standard error is the real one again; the pipe's last writer is
    // gone, so the thread reads to its end and stops.
    dup2(watch.saved, 2);
    // The join comes before the closes and before reason is read: until then the thread still uses
    // both descriptors and may still set the reason.
    pthread_join(watch.thread, nullptr);
    close(watch.saved);
    close(watch.reading);
    watch.on = false;
    return watch.reason;
}
