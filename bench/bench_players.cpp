// CPU and wake-ups per second of audio of the reference host's prompt and
// speech job beside aplay of the same files, through the ALSA device in
// CUSDLL_ALSA_DEVICE (bench/servers.sh starts a server for it).  Each
// player plays a 10 s and a 0.5 s file; its cost per second of audio is
// the difference over the 9.5 s between them, so start-up and exit cancel
// out.  The players take turns, round after round, and each figure is the
// median of the rounds.  CPU is user + system time of the process and all
// its threads; wake-ups are its voluntary and involuntary context switches
// (the kernel's counts, at the process's end).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/sound_match.h"

extern char **environ;

namespace {

struct Cost {
    double cpuMs;
    double switches;
};

// Runs argv to its end; false when it did not start or failed.
bool Measure(const std::vector<std::string> &args, Cost *cost)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int e = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0)
        return false;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    cost->cpuMs = ms(ru.ru_utime) + ms(ru.ru_stime);
    cost->switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
    return true;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<int16_t> Tone(unsigned rate, double seconds)
{
    std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    return out;
}

struct Player {
    const char *name;
    std::vector<std::string> args; // the file goes last
    std::vector<double> cpu, wake;
    int failed = 0;
};

} // namespace

int main()
{
    const char *device = getenv("CUSDLL_ALSA_DEVICE");
    const char *server = getenv("CUSDLL_TEST_SOUND_SERVER");
    if (device == nullptr || server == nullptr) {
        printf("players: skipped (bench/servers.sh BUILD starts a server)\n");
        return 0;
    }
    int rounds = 5;
    if (const char *n = getenv("CUSDLL_BENCH_ROUNDS"))
        rounds = atoi(n) > 0 ? atoi(n) : rounds;
    char tmpl[] = "/tmp/cusdll-bench-players-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const unsigned rate = 16000;
    const double longS = 10, shortS = 0.5;
    std::string longFile = std::string(tmpl) + "/long.wav", shortFile = std::string(tmpl) + "/short.wav";
    if (!soundmatch::WriteWav(longFile, Tone(rate, longS), rate) ||
        !soundmatch::WriteWav(shortFile, Tone(rate, shortS), rate))
        return 1;
    setenv("CUSDLL_AUDIO", "alsa", 1);
    // CUSDLL_BENCH_LIB: the library the host loads (another build's).
    std::vector<std::string> host = {CUSDLL_HOST_TOOL};
    if (const char *lib = getenv("CUSDLL_BENCH_LIB"); lib != nullptr && lib[0] != '\0')
        host.insert(host.end(), {"--lib", lib});
    auto hostWith = [&](std::vector<std::string> more) {
        std::vector<std::string> v = host;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    std::vector<Player> players = {{"aplay", {"aplay", "-q", "-D", device}, {}, {}},
                                   {"cusdll-host prompt", hostWith({"prompt"}), {}, {}},
                                   {"cusdll-host speak --wav", hostWith({"speak", "--wav"}), {}, {}}};
    // CUSDLL_BENCH_OTHER_LIB: another build's library in the same rounds
    // (what a change made, beside the same aplay runs); with
    // CUSDLL_BENCH_OTHER_HOST, run by that build's host too.
    const char *other = getenv("CUSDLL_BENCH_OTHER_LIB");
    const char *otherHost = getenv("CUSDLL_BENCH_OTHER_HOST");
    bool withOtherHost = otherHost != nullptr && otherHost[0] != '\0';
    if (other != nullptr && other[0] != '\0') {
        std::string tool = withOtherHost ? otherHost : CUSDLL_HOST_TOOL;
        const char *prompt = withOtherHost ? "prompt, other build" : "prompt, other library";
        const char *speak = withOtherHost ? "speak --wav, other build" : "speak --wav, other library";
        players.push_back({prompt, {tool, "--lib", other, "prompt"}, {}, {}});
        players.push_back({speak, {tool, "--lib", other, "speak", "--wav"}, {}, {}});
    }
    for (int r = 0; r < rounds; ++r) {
        for (Player &p : players) {
            Cost a{}, b{};
            std::vector<std::string> withLong = p.args, withShort = p.args;
            withLong.push_back(longFile);
            withShort.push_back(shortFile);
            if (!Measure(withLong, &a) || !Measure(withShort, &b)) {
                p.failed++;
                continue;
            }
            p.cpu.push_back((a.cpuMs - b.cpuMs) / (longS - shortS));
            p.wake.push_back((a.switches - b.switches) / (longS - shortS));
        }
    }
    unlink(longFile.c_str());
    unlink(shortFile.c_str());
    rmdir(tmpl);
    int failed = 0;
    for (const Player &p : players) {
        printf("%s: %-26s %6.2f ms CPU  %6.1f wake-ups  per second of audio (median of %zu rounds)\n", server, p.name,
               Median(p.cpu), Median(p.wake), p.cpu.size());
        failed += p.failed;
    }
    if (failed > 0)
        printf("players: %d runs failed\n", failed);
    return failed > 0 ? 1 : 0;
}
