// wine-heard SOURCE.wav -- COMMAND...: SOURCE played by aplay, then COMMAND
// run (the Win32 host playing the same file under Wine), each recorded from
// the sink's monitor with a recorder started just before it; the sound
// counts as heard when the recording holds every audible sample of the
// source, in place (tests/support/sound_match.h), as in the ALSA tests.
// COMMAND's output (its own checks) is passed on, and its exit status.
// Exit 0 when both were heard whole.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/sound_match.h"
#include "support/sound_server.h"

namespace {

// What the monitor recorded while argv ran, and a little after: the sink
// may mix new sound after what it had mixed ahead, so the recording is
// complete once it has held sound, at least as much as the source, and has
// been quiet for 300 ms since; a silent one is given up after 4 s.
std::vector<int16_t> RecordWhile(const std::vector<std::string> &argv, size_t sourceLength, unsigned rate, int *status,
                                 std::string *out, std::string *err)
{
    soundserver::Recorder r;
    std::string why;
    if (!soundserver::StartRecorder(&r, rate, &why)) {
        *err = why;
        *status = -1;
        return {};
    }
    *status = soundserver::Run(argv, {}, 120, err, out);
    std::vector<int16_t> got = soundserver::ListenUntilQuiet(&r, 0, rate, sourceLength).got;
    soundserver::StopRecorder(&r);
    return got;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: wine-heard SOURCE.wav -- COMMAND...\n");
        return 2;
    }
    std::vector<int16_t> source;
    unsigned rate = 0;
    if (!soundmatch::ReadWav(argv[1], &source, &rate)) {
        fprintf(stderr, "wine-heard: %s is not a 16-bit PCM WAV file\n", argv[1]);
        return 2;
    }
    struct Player {
        const char *name;
        std::vector<std::string> argv;
        soundmatch::Match match;
        int status;
    } players[] = {{"aplay", soundserver::ReferencePlayer(argv[1]), {}, 0},
                   {"host", std::vector<std::string>(argv + 3, argv + argc), {}, 0}};
    bool ok = true;
    for (Player &p : players) {
        std::string out, err;
        std::vector<int16_t> got = RecordWhile(p.argv, source.size(), rate, &p.status, &out, &err);
        p.match = soundmatch::Find(source, got);
        fputs(out.c_str(), stdout);
        if (p.status != 0)
            fprintf(stdout, "%s exited with %d: %s\n", p.name, p.status, err.c_str());
        // The host's failed checks are its own lines; here it need only have run.
        bool ran = &p == &players[0] ? p.status == 0 : p.status >= 0;
        ok = ok && ran && soundmatch::Complete(p.match);
    }
    const Player &ref = players[0], &host = players[1];
    printf("heard: host %zu/%zu audible samples (%.1f%%), aplay %zu/%zu (%.1f%%)\n", host.match.matched,
           host.match.audible, host.match.audible ? 100.0 * host.match.matched / host.match.audible : 0.0,
           ref.match.matched, ref.match.audible,
           ref.match.audible ? 100.0 * ref.match.matched / ref.match.audible : 0.0);
    printf("  aplay: %s\n  host:  %s\n", soundmatch::Describe(ref.match, rate).c_str(),
           soundmatch::Describe(host.match, rate).c_str());
    return ok ? 0 : 1;
}
