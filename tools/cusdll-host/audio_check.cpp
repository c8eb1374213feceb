// Audio output checks for the reference host.
#include "audio_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    // The handler is process-wide, so it goes in before the open, whose failure would otherwise
    // already have been printed.
    snd_lib_error_set_handler(QuietAlsa);
    snd_pcm_t *pcm = nullptr;
    // Non-blocking, so a device held by another program fails at once as busy instead of making
    // the check wait for it.
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0)
        return std::string("does not open: ") + snd_strerror(err);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    std::string why;
    // Each call narrows what the device may still do, and the || chain stops at the first refusal,
    // so err holds that step's reason. With direction 0 the rate must match exactly; resampling is
    // allowed, so a converting device can still accept it. The narrowed set is never applied to
    // the device.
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

// Judges the text of the settings alone; whether the directory or device can be used is left to
// CheckAudioOutput. *why is written only on failure, and *choice may be partly filled by then, so
// go by the return value.
bool ReadAudioChoice(AudioChoice *choice, std::string *why)
{
    const char *audio = getenv("CUSDLL_AUDIO");
    const char *device = getenv("CUSDLL_ALSA_DEVICE");
    // Filled in for every kind, and an empty variable counts as unset.
    choice->alsaDevice = device != nullptr && device[0] != '\0' ? device : "default";
    std::string value = audio != nullptr ? audio : "";
    if (value.empty()) {
        choice->kind = AudioChoice::kAuto;
    } else if (value == "alsa") {
        choice->kind = AudioChoice::kAlsa;
    } else if (value == "null") {
        choice->kind = AudioChoice::kNull;
    } else if (value.compare(0, 8, "capture:") == 0 && value.size() > 8) {
        choice->kind = AudioChoice::kCapture;
        // "capture:/tmp/a" gives "/tmp/a". A bare "capture:" is exactly 8 characters, fails the
        // size test above and is refused as not understood.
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

// Sets *message on every path. An ALSA device that does not open is a failure when it was asked
// for by name of the output, but only a silent fallback under kAuto; rate matters to the ALSA
// probe alone.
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
        // Creating a file in a directory takes both write and search permission, hence W_OK with
        // X_OK.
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
    // A non-empty reason sends this build down the same path as a device that does not open: kAlsa
    // fails, kAuto falls back to null.
    std::string why = "cannot be used: this build has no ALSA support";
#endif
    if (why.empty()) {
        *message = "ALSA device " + choice.alsaDevice;
        return kAudioPlays;
    }
    if (choice.kind == AudioChoice::kAlsa) {
        *message = "CUSDLL_AUDIO=alsa: ALSA device " + choice.alsaDevice + " " + why +
                   " (aplay -L lists the devices; set CUSDLL_ALSA_DEVICE)";
        return kAudioFailed;
    }
    *message = "ALSA device " + choice.alsaDevice + " " + why + "; falling back to the null output (nothing is heard)";
    return kAudioSilent;
}

namespace {

// Monotonic, so setting the wall clock cannot distort a measured span; only differences between
// two calls mean anything. 2 s and 345678901 ns give 2345.
uint64_t NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// The inode of the socket listening on path, from /proc/net/unix; 0: none seen.
unsigned long ListeningInode(const std::string &path)
{
    FILE *f = fopen("/proc/net/unix", "r");
    if (f == nullptr)
        return 0;
    char line[1024];
    unsigned long found = 0;
    while (found == 0 && fgets(line, sizeof line, f) != nullptr) {
        unsigned long inode = 0;
        char name[512] = {};
        // Skips six columns, then takes inode and path. The heading row fails at %lu and a socket
        // without a path converts just one field, so neither reaches the comparison.
        if (sscanf(line, "%*s %*s %*s %*s %*s %*s %lu %511s", &inode, name) == 2 && path == name)
            found = inode;
    }
    fclose(f);
    return found;
}

// The process holding the socket: "NAME (pid N)" and its state letter.
std::string SocketOwner(unsigned long inode, std::string *pid, char *state)
{
    // This is how the links under /proc/PID/fd name a socket, for example socket:[12345].
    std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR *proc = opendir("/proc");
    std::string found;
    // Inode 0 means the socket was not seen, so nothing is scanned and the result is empty, with
    // *pid and *state left as the caller set them.
    while (proc != nullptr && inode != 0 && found.empty()) {
        dirent *p = readdir(proc);
        if (p == nullptr)
            break;
        if (p->d_name[0] < '1' || p->d_name[0] > '9')
            continue;
        std::string dir = std::string("/proc/") + p->d_name;
        // Another user's descriptors normally cannot be listed; the null result skips that
        // process, so its socket stays without an owner here.
        DIR *fds = opendir((dir + "/fd").c_str());
        while (fds != nullptr) {
            dirent *f = readdir(fds);
            if (f == nullptr)
                break;
            char link[128];
            // readlink adds no terminator, so one byte is kept back for it. Entries that are not
            // links, such as "." and "..", fail and are passed over.
            ssize_t n = readlink((dir + "/fd/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            if (wanted != link)
                continue;
            char stat[512] = {};
            if (FILE *sf = fopen((dir + "/stat").c_str(), "r")) {
                if (fgets(stat, sizeof stat, sf) == nullptr)
                    stat[0] = '\0';
                fclose(sf);
            }
            // "PID (COMM) S ...": the name may hold spaces and parentheses.
            const char *open = strchr(stat, '(');
            // Searching from the end finds the parenthesis that closes the name: "812 (a) b) S 1"
            // gives the name "a) b" and the state S.
            const char *close = strrchr(stat, ')');
            std::string name = open != nullptr && close != nullptr && close > open ? std::string(open + 1, close) : "?";
            *state = close != nullptr && close[1] == ' ' ? close[2] : '?';
            *pid = p->d_name;
            found = name + " (pid " + *pid + ")";
            // Leaves the descriptor loop only, so fds is still closed; the outer loop then ends
            // because found is no longer empty.
            break;
        }
        if (fds != nullptr)
            closedir(fds);
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// pactl's own answer within timeoutMs: 1 answered, 0 did not answer, -1 no pactl.
int PactlAnswers(const std::string &socket, int timeoutMs)
{
    if (system("command -v pactl >/dev/null 2>&1") != 0)
        return -1;
    char line[1200];
    // %03d keeps the leading zeros of the fraction: 1500 becomes 1.500 and 50 becomes 0.050. With
    // -k, a pactl that ignores the first signal is killed 0.2 s later.
    snprintf(line, sizeof line, "PULSE_SERVER='unix:%s' timeout -k 0.2 %d.%03d pactl info >/dev/null 2>&1",
             socket.c_str(), timeoutMs / 1000, timeoutMs % 1000);
    int status = system(line);
    // timeout exits non-zero when the time runs out, and pactl does when it fails, so both count
    // as no answer.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

} // namespace

// Narrows the trouble down in steps: a socket exists, something listens, its process is not
// stopped, it answers. The first step that fails fills cause and fix and returns; answers becomes
// true only after all of them.
SoundServer ProbeSoundServer(int timeoutMs)
{
    SoundServer server;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && runtime[0] != '\0' ? runtime : "/run/user/" + std::to_string(getuid());
    const char *pulse = getenv("PULSE_SERVER");
    std::vector<std::string> candidates;
    // "unix:/run/x" yields "/run/x". Other forms, such as a tcp: address, add no candidate, and
    // the local sockets below are looked at instead.
    if (pulse != nullptr && strncmp(pulse, "unix:", 5) == 0)
        candidates.push_back(pulse + 5);
    else if (pulse != nullptr && pulse[0] == '/')
        candidates.push_back(pulse);
    const char *pulseRuntime = getenv("PULSE_RUNTIME_PATH");
    if (pulseRuntime != nullptr && pulseRuntime[0] != '\0')
        candidates.push_back(std::string(pulseRuntime) + "/native");
    candidates.push_back(dir + "/pulse/native");
    candidates.push_back(dir + "/pipewire-0");
    struct stat info;
    // The first path that is a socket wins, even if nothing listens on it; later candidates are
    // then not tried.
    for (const std::string &c : candidates)
        if (stat(c.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            server.socket = c;
            break;
        }
    if (server.socket.empty()) {
        server.cause = "no sound server runs: neither " + dir + "/pulse/native nor " + dir + "/pipewire-0 exists";
        server.fix = "start this user's sound server: systemctl --user start pipewire pipewire-pulse wireplumber "
                     "(or pulseaudio --start)";
        return server;
    }
    server.found = true;
    std::string pid;
    char state = '?';
    server.name = SocketOwner(ListeningInode(server.socket), &pid, &state);
    std::string who = server.name.empty() ? "the sound server" : server.name;
    // "pipewire-pulse (pid 812)" is cut to "pipewire-pulse", to serve as the unit name in the
    // advice.
    std::string process = server.name.empty() ? "pipewire-pulse" : server.name.substr(0, server.name.find(" (pid "));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", server.socket.c_str());
    int connected = fd >= 0 ? connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) : -1;
    // Saved before close, which may overwrite errno.
    int err = errno;
    if (fd >= 0)
        close(fd);
    // EAGAIN from a non-blocking connect means the listener's queue is full: something is there
    // but slow, so the later steps judge it. A socket file left behind by an ended server gives a
    // refusal instead.
    if (connected != 0 && err != EINPROGRESS && err != EAGAIN) {
        server.cause =
            "nothing listens on " + server.socket + " (" + strerror(err) + "): the sound server that made it has ended";
        server.fix = "start it again: systemctl --user restart pipewire-pulse (or pulseaudio --start)";
        return server;
    }
    // The kernel completes connections for a stopped process too, so the connect above cannot
    // reveal this. T is stopped by a signal, t by a tracer; an unknown owner leaves '?' and
    // passes.
    if (state == 'T' || state == 't') {
        server.cause = who + ", the sound server on " + server.socket + ", is stopped";
        server.fix = "let it run again: kill -CONT " + pid + " (or systemctl --user restart " + process + ")";
        return server;
    }
    uint64_t t0 = NowMs();
    // pactl does not speak the protocol of pipewire-0, so that socket gets -1, as when pactl is
    // missing. Only 0 is a failure below; for -1 the connection is proof enough.
    bool pulseSocket = server.socket.find("pipewire-0") == std::string::npos;
    int answered = pulseSocket ? PactlAnswers(server.socket, timeoutMs) : -1;
    if (answered == 0) {
        server.cause = who + " takes connections on " + server.socket + " but did not answer within " +
                       std::to_string(NowMs() - t0) + " ms";
        server.fix = "restart it: systemctl --user restart " + process + " (or pulseaudio -k)";
        return server;
    }
    server.answers = true;
    return server;
}

bool MeasureAlsaDrain(const std::string &device, const int16_t *samples, size_t count, uint32_t rate, uint64_t *totalMs,
                      std::string *why)
{
#if CUSDLL_HOST_HAVE_ALSA
    snd_lib_error_set_handler(QuietAlsa);
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        *why = "ALSA device " + device + " does not open: " + snd_strerror(err);
        return false;
    }
    // aplay's own buffer (500 ms), so that the figure is the one a user's
    // aplay of the same sound would show.
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate, 1, 500 * 1000);
    // Started after opening and setup, so neither counts in *totalMs.
    uint64_t t0 = NowMs();
    size_t done = 0;
    while (err >= 0 && done < count) {
        // In mono one frame is one sample, so done serves as both frame count and array index. The
        // call may take fewer frames than offered.
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples + done, count - done);
        // A recovered underrun or suspend returns 0, which leaves done unchanged and offers the
        // same samples again; any other error comes back negative and ends the loop.
        if (n < 0)
            n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
        if (n < 0)
            err = static_cast<int>(n);
        else
            done += static_cast<size_t>(n);
    }
    if (err >= 0)
        err = snd_pcm_drain(pcm);
    *totalMs = NowMs() - t0;
    snd_pcm_close(pcm);
    if (err < 0)
        *why = "ALSA device " + device + " fails while playing: " + snd_strerror(err);
    return err >= 0;
#else
    (void)device, (void)samples, (void)count, (void)rate, (void)totalMs;
    *why = "this build has no ALSA support";
    return false;
#endif
}

std::set<std::string> WavFilesIn(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The size test leaves out a file named just ".wav"; the match is case-sensitive.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".wav") == 0)
            names.insert(n);
    }
    closedir(d);
    return names;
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

// Shared with the reader thread without a lock: the starter sets the fields before pthread_create
// and reads reason after pthread_join, and those two calls give the ordering.
struct NoSoundWatch {
    bool on;
    int saved;   // the real standard error
    int reading; // the pipe's end the thread reads
    pthread_t thread;
    std::string line;   // the line being assembled
    std::string reason; // the first report's reason
};

NoSoundWatch watch = {false, -1, -1, {}, {}, {}};

void *WatchMain(void *)
{
    static const char kPrefix[] = "cusdll: no sound: ";
    char buf[1024];
    for (;;) {
        // A read may end in the middle of a line, so watch.line carries the beginning over to the
        // next one.
        ssize_t n = read(watch.reading, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(watch.saved, buf + done, static_cast<size_t>(n - done));
            if (w <= 0)
                break;
            done += w;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                // The cap bounds memory for output without newlines; the prefix sits at the start,
                // so a long report still matches and only its tail is cut.
                if (watch.line.size() < 4096)
                    watch.line.push_back(buf[i]);
                continue;
            }
            if (watch.reason.empty() && watch.line.compare(0, sizeof kPrefix - 1, kPrefix) == 0)
                watch.reason = watch.line.substr(sizeof kPrefix - 1);
            watch.line.clear();
        }
    }
    return nullptr;
}

} // namespace

void WatchNoSound()
{
    if (watch.on)
        return;
    int fds[2];
    if (pipe(fds) != 0)
        return;
    // Text buffered before the switch belongs on the real standard error, not in the pipe.
    fflush(stderr);
    watch.saved = dup(2);
    if (watch.saved < 0 || dup2(fds[1], 2) < 0) {
        if (watch.saved >= 0)
            close(watch.saved);
        close(fds[0]);
        close(fds[1]);
        return;
    }
    // Descriptor 2 must remain the pipe's only write end here, or the thread would never read end
    // of file and the join would hang.
    close(fds[1]);
    watch.reading = fds[0];
    watch.line.clear();
    watch.reason.clear();
    if (pthread_create(&watch.thread, nullptr, WatchMain, nullptr) != 0) {
        // Without a reader, writes to standard error would eventually fill the pipe and block, so
        // the real one is put back.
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
    // Must come before the closes and the return: the thread still uses saved and reading, and may
    // yet set reason.
    pthread_join(watch.thread, nullptr);
    close(watch.saved);
    close(watch.reading);
    watch.on = false;
    return watch.reason;
}
