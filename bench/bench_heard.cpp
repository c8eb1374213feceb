// Time from CusDLL_PlaySound to the first audible sample at a real sound
// server's sink monitor, beside aplay of the same file (from its start as a
// process, as a user's player).  Needs the server scripts/alsa-pulse-tests.sh
// starts: run `scripts/alsa-pulse-tests.sh BUILD --bench`; skipped without
// one.
//
// One recorder (parec, 20 ms) runs throughout, so these are the times of a
// settled server.  A sample's time is when the read from the recorder's pipe
// that brought it returned (support/sound_server.h): the recorder's own
// delay and block size are in both figures alike, so the difference between
// them is ours.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cusdll.h"
#include "platform/audio/pl_audio_internal.h"
#include "support/fake_host.h"
#include "support/sound_match.h"
#include "support/sound_server.h"
#include "support/stats.h"

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kSoundMs = 200;

std::vector<uint8_t> ReadAll(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Seconds from t0 to the first audible sample recorded from index mark on,
// waiting up to 3 s for it; negative when none came.
double Onset(soundserver::Recorder *r, size_t mark, double t0)
{
    double deadline = soundserver::Now() + 3;
    while (soundserver::Now() < deadline) {
        std::vector<int16_t> got = soundserver::Recorded(r, mark);
        for (size_t i = 0; i < got.size(); ++i)
            if (std::abs(got[i]) > soundmatch::kNoiseFloor)
                return soundserver::DeliveredAt(r, mark + i) - t0;
        usleep(5000);
    }
    return -1;
}

} // namespace

int main()
{
    if (soundserver::Server() == nullptr) {
        printf("heard: skipped (no sound server; scripts/alsa-pulse-tests.sh BUILD --bench starts one)\n");
        return 0;
    }
    int trials = 30;
    if (const char *n = getenv("CUSDLL_BENCH_HEARD_TRIALS"))
        trials = atoi(n) > 0 ? atoi(n) : trials;
    char tmpl[] = "/tmp/cusdll-bench-heard-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string file = std::string(tmpl) + "/sweep.wav";
    std::vector<int16_t> sweep = soundmatch::Sweep(kRate, kSoundMs);
    if (!soundmatch::WriteWav(file, sweep, kRate))
        return 1;
    std::vector<uint8_t> image = ReadAll(file);

    soundserver::Recorder recorder;
    std::string why;
    if (!soundserver::StartRecorder(&recorder, kRate, &why)) {
        fprintf(stderr, "heard: %s\n", why.c_str());
        return 1;
    }
    usleep(1000000); // settled: the figures are not about a cold server

    PlAudioTestReset("alsa");
    fakehost::FakeHostReset();
    HostConfig config = fakehost::MakeConfig();
    if (CusDLL_BeforSysInit(&config) != 1) {
        fprintf(stderr, "heard: the module does not start\n");
        return 1;
    }
    CusDLL_AfterSysInit();
    CusDLL_SetVolume(0xFFFFFFFFu);

    bench::Stats ours, theirs;
    ours.unit = theirs.unit = "ms";
    ours.decimals = theirs.decimals = 2;
    int lost = 0;
    auto playOurs = [&] {
        size_t mark = soundserver::RecordedCount(&recorder);
        double t0 = soundserver::Now();
        PlaySoundRequest request = {image.data(), static_cast<int32_t>(image.size()), 0, 0};
        CusDLL_PlaySound(&request);
        double at = Onset(&recorder, mark, t0);
        if (at >= 0)
            ours.values.push_back(at * 1000);
        else
            lost++;
        usleep((kSoundMs + 400) * 1000);
    };
    auto playTheirs = [&] {
        size_t mark = soundserver::RecordedCount(&recorder);
        double t0 = soundserver::Now();
        std::string err;
        // aplay is waited for after its onset is seen: Run blocks, so
        // the onset is looked for in what was recorded meanwhile.
        int status = soundserver::Run(soundserver::ReferencePlayer(file), {}, 10, &err);
        double at = Onset(&recorder, mark, t0);
        if (status == 0 && at >= 0)
            theirs.values.push_back(at * 1000);
        else
            lost++;
        usleep(400 * 1000);
    };
    // PulseAudio's sink mixes up to two seconds ahead until a stream (the
    // recorder's) asks it for less, and the first sound played takes what
    // is left of that, whoever plays it: one aplay of the file, untimed,
    // takes it before the rounds.  Who goes first alternates as well.
    std::string settleErr;
    soundserver::Run(soundserver::ReferencePlayer(file), {}, 10, &settleErr);
    usleep(400 * 1000);
    for (int i = 0; i < trials; ++i) {
        if (i % 2 == 0) {
            playOurs();
            playTheirs();
        } else {
            playTheirs();
            playOurs();
        }
    }
    CusDLL_ExitNavi();
    PlAudioTestReset(nullptr);
    soundserver::StopRecorder(&recorder);
    unlink(file.c_str());
    rmdir(tmpl);

    char label[120];
    snprintf(label, sizeof label, "%s: CusDLL_PlaySound to first audible sample", soundserver::Server());
    ours.Print(label);
    snprintf(label, sizeof label, "%s: aplay start to first audible sample", soundserver::Server());
    theirs.Print(label);
    if (lost > 0)
        printf("heard: %d sounds not found at the monitor within 3 s\n", lost);
    return lost > 0 ? 1 : 0;
}
