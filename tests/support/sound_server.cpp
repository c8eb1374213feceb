/*
 * Records what a sound server plays and runs the programs that play into it. parec writes into a
 * pipe, a reader thread moves the bytes into samples and notes the time of each block in arrivals,
 * and the query functions read both under the mutex. StartRecorder has to succeed before the
 * queries are used, and StopRecorder ends the thread by ending parec. Run starts a program in a
 * similar way but waits for it, up to a timeout.
 */
#include "support/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/sound_match.h"
#include "support/test_clock.h"

extern char **environ;

namespace soundserver {

namespace {

// argv and envp for posix_spawn: environ with the extra entries on top.
struct Spawn {
    std::vector<std::string> env;
    std::vector<char *> argv, envp;
};

void Prepare(Spawn *s, const std::vector<std::string> &argv, const std::vector<std::string> &extra)
{
    for (char **e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string &x : extra) {
            // Comparing up to and including the '=' keeps PATH=x from replacing PATHEXT. An extra
            // entry needs its '=': without one the length wraps to 0 and every inherited entry
            // compares equal.
            size_t eq = x.find('=');
            if (strncmp(*e, x.c_str(), eq + 1) == 0)
                replaced = true;
        }
        if (!replaced)
            s->env.push_back(*e);
    }
    for (const std::string &x : extra)
        s->env.push_back(x);
    for (const std::string &a : argv)
        s->argv.push_back(const_cast<char *>(a.c_str()));
    s->argv.push_back(nullptr);
    // Pointers are taken only once env is complete, since a push_back that reallocates would leave
    // them dangling.
    for (std::string &e : s->env)
        s->envp.push_back(&e[0]);
    s->envp.push_back(nullptr);
}

void *ReadMain(void *arg)
{
    Recorder *r = static_cast<Recorder *>(arg);
    uint8_t buf[4096];
    // A read may end in the middle of a sample, so the low byte waits here for the next read: 4095
    // bytes give 2047 samples and a carry.
    uint8_t carry = 0;
    bool odd = false;
    for (;;) {
        ssize_t n = read(r->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Taken before the lock, so that waiting for a query to finish does not count as delivery
        // time.
        double at = Now();
        pthread_mutex_lock(&r->mu);
        for (ssize_t i = 0; i < n; ++i) {
            if (!odd) {
                carry = buf[i];
                odd = true;
            } else {
                r->samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(carry | buf[i] << 8)));
                odd = false;
            }
        }
        r->arrivals.push_back({r->samples.size(), at});
        pthread_mutex_unlock(&r->mu);
    }
    return nullptr;
}

} // namespace

const char *Server()
{
    const char *s = getenv("CUSDLL_TEST_SOUND_SERVER");
    return s != nullptr && s[0] != '\0' ? s : nullptr;
}

double Now() { return MonoSeconds(); }

bool StartRecorder(Recorder *r, unsigned rate, std::string *why, const std::string &monitor, unsigned latencyMs)
{
    // These values tell StopRecorder what there is to release, so that the failure paths below can
    // call it before everything is set up.
    r->pid = -1;
    r->fd = -1;
    r->rate = rate;
    r->reading = false;
    pthread_mutex_init(&r->mu, nullptr);
    r->samples.clear();
    r->arrivals.clear();
    const char *fromEnv = getenv("CUSDLL_TEST_MONITOR");
    std::string source = !monitor.empty() ? monitor : fromEnv != nullptr ? fromEnv : "null.monitor";
    std::string rateArg = "--rate=" + std::to_string(rate);
    // A recorder that asks for little latency, so that its samples come
    // soon after the sink mixes them.
    std::vector<std::string> argv = {
        "parec", "--raw", "--latency-msec=" + std::to_string(latencyMs), "--format=s16le", rateArg, "--channels=1",
        "-d",    source};
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    Spawn s;
    Prepare(&s, argv, {});
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    int err = posix_spawnp(&r->pid, "parec", &fa, nullptr, s.argv.data(), s.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go, or the reader would never see the end of the
    // pipe and StopRecorder would hang in pthread_join.
    close(pipeFds[1]);
    if (err != 0) {
        close(pipeFds[0]);
        r->pid = -1;
        *why = std::string("parec does not start: ") + strerror(err);
        return false;
    }
    r->fd = pipeFds[0];
    if (pthread_create(&r->reader, nullptr, ReadMain, r) != 0) {
        StopRecorder(r);
        *why = "no reader thread";
        return false;
    }
    r->reading = true;
    // Recording once the server lists the recorder's stream.  Its first
    // samples may come much later: a sink that had nothing to play may have
    // mixed seconds of silence ahead, and the monitor delivers what the sink
    // mixes as it mixes it.
    double deadline = Now() + 5;
    // The reader is already collecting here. The deadline is looked at only after a failed try,
    // and a try may take 5 s itself, so a hanging pactl can stretch the wait to about 10 s.
    for (;;) {
        std::string listed;
        if (Run({"pactl", "list", "short", "source-outputs"}, {}, 5, nullptr, &listed) == 0 && !listed.empty())
            return true;
        if (Now() > deadline) {
            StopRecorder(r);
            *why = "the server does not list the recorder after 5 s";
            return false;
        }
        usleep(2000);
    }
}

std::vector<int16_t> Recorded(Recorder *r, size_t from)
{
    pthread_mutex_lock(&r->mu);
    std::vector<int16_t> out;
    if (from < r->samples.size())
        out.assign(r->samples.begin() + static_cast<long>(from), r->samples.end());
    pthread_mutex_unlock(&r->mu);
    return out;
}

size_t RecordedCount(Recorder *r)
{
    pthread_mutex_lock(&r->mu);
    size_t n = r->samples.size();
    pthread_mutex_unlock(&r->mu);
    return n;
}

double DeliveredAt(Recorder *r, size_t index)
{
    pthread_mutex_lock(&r->mu);
    double at = -1;
    // The entries hold running totals, so the first one above index is the block that brought it:
    // with totals 480 and 960, index 479 is in the first and 480 in the second.
    for (const Arrival &a : r->arrivals)
        if (a.samples > index) {
            at = a.at;
            break;
        }
    pthread_mutex_unlock(&r->mu);
    return at;
}

// The order matters: parec's exit closes the last write end, the reader drains the pipe and
// returns, and only then is its descriptor closed. What was recorded stays readable, and a second
// call does nothing.
void StopRecorder(Recorder *r)
{
    if (r->pid > 0) {
        kill(r->pid, SIGTERM);
        int status;
        waitpid(r->pid, &status, 0);
        r->pid = -1;
    }
    if (r->reading) {
        pthread_join(r->reader, nullptr);
        r->reading = false;
    }
    if (r->fd >= 0) {
        close(r->fd);
        r->fd = -1;
    }
}

namespace {

std::string ReadBack(int fd)
{
    std::string text;
    char buf[4096];
    // The child wrote through a duplicate that shares this file offset, so it stands at the end of
    // the text.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

int TempFd()
{
    char path[] = "/tmp/cusdll-run-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        unlink(path);
    return fd;
}

} // namespace

int Run(const std::vector<std::string> &argv, const std::vector<std::string> &env, double timeoutSeconds,
        std::string *err, std::string *out)
{
    // The output goes to files rather than pipes: nothing reads it while the program runs, and a
    // full pipe would block the program.
    int errFd = TempFd();
    if (errFd < 0)
        return -1;
    int outFd = out != nullptr ? TempFd() : -1;
    Spawn s;
    Prepare(&s, argv, env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    pid_t pid = -1;
    int e = posix_spawnp(&pid, s.argv[0], &fa, nullptr, s.argv.data(), s.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) {
        close(errFd);
        if (outFd >= 0)
            close(outFd);
        if (err != nullptr)
            *err = argv[0] + ": " + strerror(e);
        return -1;
    }
    double deadline = Now() + timeoutSeconds;
    int status = 0;
    bool killed = false;
    // Polls so that the timeout can be kept. After the kill the loop goes on until waitpid has
    // collected the child, which leaves no zombie.
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (Now() > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        usleep(2000);
    }
    if (err != nullptr)
        *err = ReadBack(errFd);
    close(errFd);
    if (outFd >= 0) {
        *out = ReadBack(outFd);
        close(outFd);
    }
    if (killed || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> ReferencePlayer(const std::string &file)
{
    // aplay on the same ALSA device: pw-play leaves the last few
    // milliseconds of a sound unplayed when it exits.
    const char *device = getenv("CUSDLL_ALSA_DEVICE");
    return {"aplay", "-q", "-D", device != nullptr ? device : "default", file};
}

HeardSound ListenUntilQuiet(Recorder *r, size_t mark, unsigned rate, size_t minSamples)
{
    HeardSound heard;
    double deadline = Now() + 4;
    size_t lastLoud = 0;
    bool loud = false;
    for (;;) {
        heard.got = Recorded(r, mark);
        for (size_t i = heard.got.size(); i-- > 0;)
            if (std::abs(heard.got[i]) > soundmatch::kNoiseFloor) {
                lastLoud = i;
                loud = true;
                break;
            }
        // Quiet is counted in samples, not in waiting time, so a stalled delivery does not pass
        // for silence. At 48000 it takes 14400 samples: a last loud one at 9600 settles once 24000
        // are in. Silence before the sound never settles.
        heard.settled = loud && heard.got.size() >= minSamples && heard.got.size() - lastLoud >= rate * 3 / 10;
        if (heard.settled || Now() > deadline)
            break;
        usleep(20000);
    }
    if (loud)
        heard.lastHeard = DeliveredAt(r, mark + lastLoud);
    return heard;
}

double VoiceEndAt(const std::string &records)
{
    size_t at = 0;
    while (at < records.size()) {
        size_t end = records.find('\n', at);
        std::string line = records.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? records.size() : end + 1;
        // The commas after the numbers keep a message of 12640 or a wparam of 20 from matching.
        bool voiceEnd =
            line.find("\"name\":\"NAVI_VOICE_END\"") != std::string::npos ||
            (line.find("\"message\":1264,") != std::string::npos && line.find("\"wparam\":2,") != std::string::npos);
        // The 11 added to this position below is the length of the key with its quotes and colon.
        // A voice end without a clock is passed over and the search goes on.
        size_t clock = line.find("\"clock_ms\":");
        if (line.find("{\"class\":\"message\"") == 0 && voiceEnd && clock != std::string::npos)
            return strtod(line.c_str() + clock + 11, nullptr) / 1000;
    }
    return -1;
}

} // namespace soundserver
