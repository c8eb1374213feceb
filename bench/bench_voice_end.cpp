// Last sample heard at a real sound server's sink monitor to the voice end at
// the head unit, beside aplay of the same file to its exit (its drain
// returned), for the prompt paths and the speech channel, alternating
// rounds.  Needs the server scripts/alsa-pulse-tests.sh starts (best with
// --desktop: the sink as a desktop has it); skipped without one.
//
// The host is cusdll-host (prompt --json / speak --json), whose message
// records carry the monotonic clock of their arrival; a sample's time is
// when the read from the recorder's pipe that brought it returned
// (support/sound_server.h), the same for both players.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sound_match.h"
#include "support/sound_server.h"
#include "support/stats.h"

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kSoundMs = 1000;

// The time (s) of the last audible sample recorded from mark on, once the
// recording has been quiet 300 ms after it (up to 4 s); negative when none.
double LastHeard(soundserver::Recorder *r, size_t mark)
{
    soundserver::HeardSound heard = soundserver::ListenUntilQuiet(r, mark, kRate);
    return heard.settled ? heard.lastHeard : -1;
}

struct Path {
    const char *what;
    std::vector<std::string> args;
    bench::Stats stats;
};

} // namespace

int main()
{
    if (soundserver::Server() == nullptr) {
        printf("voice end: skipped (no sound server; scripts/alsa-pulse-tests.sh BUILD --bench starts one)\n");
        return 0;
    }
    // CUSDLL_TEST_HOST_TOOL times another build's host (and so its library).
    const char *host = getenv("CUSDLL_TEST_HOST_TOOL");
    if (host == nullptr || host[0] == '\0')
        host = CUSDLL_HOST_TOOL;
    // CUSDLL_BENCH_LIB: the library the host loads (another build's).
    const char *lib = getenv("CUSDLL_BENCH_LIB");
    int trials = 10;
    if (const char *n = getenv("CUSDLL_BENCH_VOICE_END_TRIALS"))
        trials = atoi(n) > 0 ? atoi(n) : trials;
    char tmpl[] = "/tmp/cusdll-bench-end-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string file = std::string(tmpl) + "/sweep.wav";
    if (!soundmatch::WriteWav(file, soundmatch::Sweep(kRate, kSoundMs), kRate))
        return 1;
    soundserver::Recorder recorder;
    std::string why;
    if (!soundserver::StartRecorder(&recorder, kRate, &why)) {
        fprintf(stderr, "voice end: %s\n", why.c_str());
        return 1;
    }
    std::vector<Path> paths = {{"sound player", {"prompt", "--json"}, {}},
                               {"single wave-out", {"prompt", "--json", "--direct"}, {}},
                               {"speech channel, WAV job", {"speak", "--json", "--wav"}, {}}};
    bench::Stats aplay;
    for (Path &p : paths)
        p.stats.unit = "ms", p.stats.decimals = 1, p.stats.width = 60;
    aplay.unit = "ms", aplay.decimals = 1, aplay.width = 60;
    int lost = 0;
    for (int i = 0; i < trials; ++i) {
        size_t mark = soundserver::RecordedCount(&recorder);
        std::string err;
        int status = soundserver::Run(soundserver::ReferencePlayer(file), {}, 20, &err);
        double exited = soundserver::Now(), heard = LastHeard(&recorder, mark);
        if (status == 0 && heard >= 0)
            aplay.values.push_back((exited - heard) * 1000);
        else
            lost++;
        for (Path &p : paths) {
            std::vector<std::string> argv = {host};
            if (lib != nullptr && lib[0] != '\0')
                argv.insert(argv.end(), {"--lib", lib});
            argv.insert(argv.end(), p.args.begin(), p.args.end());
            argv.push_back(file);
            std::string out;
            mark = soundserver::RecordedCount(&recorder);
            status = soundserver::Run(argv, {"CUSDLL_AUDIO=alsa"}, 30, &err, &out);
            heard = LastHeard(&recorder, mark);
            double end = soundserver::VoiceEndAt(out);
            if (status == 0 && heard >= 0 && end >= 0)
                p.stats.values.push_back((end - heard) * 1000);
            else
                lost++;
        }
    }
    soundserver::StopRecorder(&recorder);
    unlink(file.c_str());
    rmdir(tmpl);
    char label[160];
    snprintf(label, sizeof label, "%s: last sample heard to aplay's exit (drained)", soundserver::Server());
    aplay.Print(label);
    for (const Path &p : paths) {
        snprintf(label, sizeof label, "%s: last sample heard to voice end, %s", soundserver::Server(), p.what);
        p.stats.Print(label);
    }
    if (lost > 0)
        printf("voice end: %d runs without a sound heard or a voice end\n", lost);
    return lost > 0 ? 1 : 0;
}
