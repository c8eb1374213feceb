// Sound server hiccup stress: prompts every 300 ms and a speech-like
// wave-out job every 1.5 s, for minutes, while the sound server is killed
// and restarted, or stopped for 1, 3 or 6 s, at random.  Counts:
//   - entries (PlaySound, waveOutWrite/Reset/GetPosition) over 300 ms (goal 0);
//   - prompts and jobs that began at least 2 s after the server came back,
//     with no fault since, and still went without sound (goal 0): a prompt
//     refused or opened on the null output, a job whose device ended it on
//     null;
//   - ends missing: a prompt still playing, or a job's last buffer not back,
//     10 s past its length (goal 0): a server that stops under a sound holds
//     it for the 4 s a device may lag before it is given up, and the latest
//     end past the sound's length is reported.
//
// The server is started from CUSDLL_STRESS_SERVER (a shell command that runs
// it in the foreground, in a group of its own so that a kill takes all of
// it); scripts/stress-server-hiccup.sh gives one, a private PulseAudio, and
// the ALSA device that plays into it.
//
// Usage: stress_server_hiccup [--seconds N] [--seed S]
// Exits 1 when a goal was missed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cusdll.h"
#include "platform/audio/pl_audio.h"
#include "stress_common.h"

namespace {

constexpr unsigned kRate = 16000;
constexpr double kEntryBoundMs = 300;
constexpr double kSettleMs = 2000; // after the server came back
constexpr double kEndSlackMs = 10000;

std::vector<uint8_t> Tone(double seconds, double hz)
{
    size_t n = static_cast<size_t>(kRate * seconds);
    std::vector<uint8_t> out(n * 2);
    for (size_t i = 0; i < n; ++i) {
        int16_t s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * hz * i / kRate));
        memcpy(&out[2 * i], &s, 2);
    }
    return out;
}

std::vector<uint8_t> Image(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> w(44 + data.size());
    auto put16 = [&](size_t at, uint16_t v) { memcpy(&w[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&w[at], &v, 4); };
    memcpy(&w[0], "RIFF", 4);
    put32(4, static_cast<uint32_t>(36 + data.size()));
    memcpy(&w[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, kRate);
    put32(28, kRate * 2);
    put16(32, 2);
    put16(34, 16);
    memcpy(&w[36], "data", 4);
    put32(40, static_cast<uint32_t>(data.size()));
    memcpy(&w[44], data.data(), data.size());
    return w;
}

// ---- The server and its faults ---------------------------------------------

struct ServerState {
    std::mutex mu;
    pid_t group = -1;
    bool down = false;      // killed or stopped right now
    double lastFaultMs = 0; // when the last fault began
    double lastBackMs = 0;  // when the server last came back
    long kills = 0, stops[3] = {0, 0, 0};
};
ServerState server;

pid_t StartServer(const char *command)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);
    return pid;
}

void KillServer(pid_t group)
{
    kill(-group, SIGCONT);
    kill(-group, SIGKILL);
    waitpid(group, nullptr, 0);
}

// True when a prompt or job that began at `at` had the server settled the
// whole time until now.
bool Settled(double at)
{
    std::lock_guard<std::mutex> g(server.mu);
    return !server.down && at >= server.lastBackMs + kSettleMs && at > server.lastFaultMs;
}

void Faults(const char *command, double endMs, std::atomic<bool> *running)
{
    auto sleepMs = [&](double ms) {
        double until = stress::NowMs() + ms;
        while (running->load() && stress::NowMs() < until)
            usleep(10000);
    };
    while (running->load() && stress::NowMs() < endMs - 8000) {
        sleepMs(3000 + rand() % 7000);
        if (!running->load())
            break;
        int kind = rand() % 4;
        pid_t group;
        {
            std::lock_guard<std::mutex> g(server.mu);
            group = server.group;
            server.down = true;
            server.lastFaultMs = stress::NowMs();
        }
        if (kind == 0) {
            KillServer(group);
            sleepMs(500 + rand() % 2500);
            pid_t again = StartServer(command);
            sleepMs(500); // its socket
            std::lock_guard<std::mutex> g(server.mu);
            server.group = again;
            server.kills++;
        } else {
            static const int seconds[3] = {1, 3, 6};
            kill(-group, SIGSTOP);
            sleepMs(seconds[kind - 1] * 1000.0);
            kill(-group, SIGCONT);
            std::lock_guard<std::mutex> g(server.mu);
            server.stops[kind - 1]++;
        }
        std::lock_guard<std::mutex> g(server.mu);
        server.down = false;
        server.lastBackMs = stress::NowMs();
    }
}

// ---- Counts ------------------------------------------------------------------

struct Counts {
    std::mutex mu;
    long entries = 0, slowEntries = 0;
    double slowestMs = 0;
    long prompts = 0, jobs = 0, settledPrompts = 0, settledJobs = 0;
    long silentPrompts = 0, silentJobs = 0, missingEnds = 0;
    double latestEndMs = 0; // past the sound's length
};
Counts counts;

template <typename Call> auto Timed(const char *what, Call call)
{
    double at = stress::NowMs();
    auto result = call();
    double took = stress::NowMs() - at;
    std::lock_guard<std::mutex> g(counts.mu);
    counts.entries++;
    if (took > counts.slowestMs)
        counts.slowestMs = took;
    if (took > kEntryBoundMs) {
        counts.slowEntries++;
        fprintf(stderr, "stress: %s took %.0f ms\n", what, took);
    }
    return result;
}

// Speech-like jobs on one wave-out device: three 500 ms buffers each, every
// fourth cut half-way.
void Speech(double endMs)
{
    WAVEFORMATEX fmt = {1, 1, kRate, kRate * 2, 2, 16, 0};
    HWAVEOUT dev = nullptr;
    if (Timed("waveOutOpen", [&] { return waveOutOpen(&dev, 0, &fmt, 0, 0, CALLBACK_NULL); }) != MMSYSERR_NOERROR) {
        fprintf(stderr, "stress: no wave-out device\n");
        std::lock_guard<std::mutex> g(counts.mu);
        counts.missingEnds++;
        return;
    }
    std::vector<uint8_t> sound = Tone(1.5, 330);
    const size_t each = sound.size() / 3;
    WAVEHDR h[3];
    for (long job = 0; stress::NowMs() < endMs; ++job) {
        double start = stress::NowMs();
        for (int i = 0; i < 3; ++i) {
            h[i] = WAVEHDR{};
            h[i].lpData = reinterpret_cast<LPSTR>(sound.data() + i * each);
            h[i].dwBufferLength = static_cast<DWORD>(each);
            waveOutPrepareHeader(dev, &h[i], sizeof h[i]);
            Timed("waveOutWrite", [&] { return waveOutWrite(dev, &h[i], sizeof h[i]); });
        }
        bool cut = job % 4 == 3;
        bool ended = false;
        double deadline = start + 1500 + kEndSlackMs;
        while (stress::NowMs() < deadline) {
            if (cut && stress::NowMs() >= start + 750) {
                Timed("waveOutReset", [&] { return waveOutReset(dev); });
                ended = true;
                break;
            }
            if (__atomic_load_n(&h[2].dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE) {
                ended = true;
                std::lock_guard<std::mutex> g(counts.mu);
                double late = stress::NowMs() - start - 1500;
                counts.latestEndMs = late > counts.latestEndMs ? late : counts.latestEndMs;
                break;
            }
            MMTIME t{};
            t.wType = TIME_BYTES;
            Timed("waveOutGetPosition", [&] { return waveOutGetPosition(dev, &t, sizeof t); });
            usleep(20000);
        }
        bool settled = Settled(start);
        bool silent = strcmp(PlAudioBackendName(dev), "null") == 0;
        if (!ended)
            Timed("waveOutReset", [&] { return waveOutReset(dev); });
        for (WAVEHDR &x : h)
            waveOutUnprepareHeader(dev, &x, sizeof x);
        {
            std::lock_guard<std::mutex> g(counts.mu);
            counts.jobs++;
            counts.missingEnds += ended ? 0 : 1;
            counts.settledJobs += settled ? 1 : 0;
            counts.silentJobs += settled && silent ? 1 : 0;
        }
        if (!ended)
            fprintf(stderr, "stress: job %ld did not end\n", job);
        if (settled && silent)
            fprintf(stderr, "stress: job %ld went without sound, the server settled\n", job);
        double next = start + 1500;
        while (stress::NowMs() < next)
            usleep(10000);
    }
    Timed("waveOutClose", [&] { return waveOutClose(dev); });
}

} // namespace

int main(int argc, char **argv)
{
    long seconds = stress::Option(argc, argv, "--seconds", 600);
    srand(static_cast<unsigned>(stress::Option(argc, argv, "--seed", 1)));
    const char *command = getenv("CUSDLL_STRESS_SERVER");
    if (command == nullptr || command[0] == '\0') {
        fprintf(stderr, "CUSDLL_STRESS_SERVER is not set (scripts/stress-server-hiccup.sh sets it)\n");
        return 2;
    }
    setenv("CUSDLL_AUDIO", "alsa", 1);
    server.group = StartServer(command);
    if (server.group <= 0)
        return 2;
    usleep(1000000);
    double t0 = stress::NowMs(), endMs = t0 + seconds * 1000.0;
    server.lastBackMs = t0 - kSettleMs;
    std::atomic<bool> running{true};
    std::thread faults(Faults, command, endMs, &running);
    std::thread speech(Speech, endMs);

    // Prompts every 300 ms, each cutting the last; every tenth plays to its end.
    std::vector<uint8_t> shortImage = Image(Tone(0.25, 660)), longImage = Image(Tone(1.0, 550));
    for (long i = 0; stress::NowMs() < endMs; ++i) {
        bool toEnd = i % 10 == 9;
        const std::vector<uint8_t> &image = toEnd ? longImage : shortImage;
        double start = stress::NowMs();
        BOOL played = Timed("PlaySound", [&] {
            return PlaySoundW(reinterpret_cast<LPCWSTR>(image.data()), nullptr, SND_MEMORY | SND_ASYNC);
        });
        bool silent = !played || strcmp(PlAudioBackendName(nullptr), "null") == 0;
        bool ended = true;
        if (toEnd) {
            double deadline = start + 1000 + kEndSlackMs;
            while (PlSoundIsPlaying() && stress::NowMs() < deadline)
                usleep(10000);
            ended = !PlSoundIsPlaying();
            std::lock_guard<std::mutex> g(counts.mu);
            double late = stress::NowMs() - start - 1000;
            counts.latestEndMs = ended && late > counts.latestEndMs ? late : counts.latestEndMs;
        } else {
            usleep(300000);
        }
        bool settled = Settled(start);
        std::lock_guard<std::mutex> g(counts.mu);
        counts.prompts++;
        counts.missingEnds += ended ? 0 : 1;
        counts.settledPrompts += settled ? 1 : 0;
        counts.silentPrompts += settled && silent ? 1 : 0;
        if (!ended)
            fprintf(stderr, "stress: prompt %ld did not end\n", i);
        if (settled && silent)
            fprintf(stderr, "stress: prompt %ld went without sound, the server settled\n", i);
    }
    Timed("PlaySound stopping", [&] { return PlaySoundW(nullptr, nullptr, 0); });
    running.store(false);
    speech.join();
    faults.join();
    KillServer(server.group);
    PlAudioRelease();

    printf(
        "server hiccups: %.0f s; %ld kills, %ld stops of 1 s, %ld of 3 s, %ld of 6 s; %u fall-backs, %u recoveries\n",
        (stress::NowMs() - t0) / 1000, server.kills, server.stops[0], server.stops[1], server.stops[2],
        PlAudioFallbacks(), PlAudioRecoveries());
    printf("entries: %ld, over 300 ms: %ld (slowest %.0f ms)\n", counts.entries, counts.slowEntries, counts.slowestMs);
    printf("prompts: %ld (%ld with the server settled, %ld of them without sound); jobs: %ld (%ld settled, %ld "
           "without sound); ends missing: %ld (latest end %.0f ms past its sound's length)\n",
           counts.prompts, counts.settledPrompts, counts.silentPrompts, counts.jobs, counts.settledJobs,
           counts.silentJobs, counts.missingEnds, counts.latestEndMs);
    bool ok = counts.slowEntries == 0 && counts.silentPrompts == 0 && counts.silentJobs == 0 && counts.missingEnds == 0;
    return ok ? 0 : 1;
}
