// The demo: a little of every subsystem, as doc/host.md shows it.
//
// Version text; one route message of each form; a few sentences replayed
// from the shipped GPS logs; a prompt played into a capture directory (or
// the sound card where there is one) with the notifications the host's own
// endpoint receives; speech-channel jobs; and a turn instruction spoken by
// the host's TTS engine through the module.  It reads the data installed
// with the program, so it runs from any directory.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host.h"
#include "tts_flite.h"

namespace {

int Run(const HostCommand &command, std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    fflush(stdout);
    ParsedArgs args;
    int rc = ParseCommandLine(command, static_cast<int>(words.size()), argv.data(), &args);
    if (rc == kRunCommand)
        rc = command.run(args);
    fflush(stdout);
    fflush(stderr);
    return rc;
}

bool HasSoundCard()
{
    FILE *f = fopen("/proc/asound/cards", "r");
    if (f == nullptr)
        return false;
    char line[256];
    bool card = false;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strstr(line, "no soundcards") == nullptr && line[0] != '\n')
            card = true;
    fclose(f);
    return card;
}

int RemoveEntry(const char *path, const struct stat *, int, FTW *) { return remove(path); }

// Without a sound card and without a choice of the user's, the demo's sound
// goes to WAV files under out, so that it still shows what was played.
void CaptureWithoutSoundCard(const std::string &out, bool temporary)
{
    const char *audio = getenv("CUSDLL_AUDIO");
    if ((audio == nullptr || *audio == '\0') && !HasSoundCard()) {
        std::string capture = out + "/capture";
        mkdir(out.c_str(), 0700);
        if (mkdir(capture.c_str(), 0700) != 0 && errno != EEXIST)
            fprintf(stderr, "cusdll-host demo: cannot make %s: %s\n", capture.c_str(), strerror(errno));
        setenv("CUSDLL_AUDIO", ("capture:" + capture).c_str(), 1);
        printf("(no sound card: the sound goes to WAV files in %s%s)\n", capture.c_str(),
               temporary ? ", removed at the end; --out DIR keeps them" : "");
    }
}

int RunDemo(const ParsedArgs &args)
{
    if (!args.operands.empty())
        return args.Usage("takes no operands (got %s)", args.operands[0].c_str());
    std::string data = args.Value("data") != nullptr ? args.Value("data") : HostDataDir();
    struct stat info;
    if (stat((data + "/gps_demo/GPS_LOG").c_str(), &info) != 0 || stat((data + "/prompt").c_str(), &info) != 0)
        return args.Usage("no demo data in %s (gps_demo/GPS_LOG and prompt/ are needed; --data DIR)", data.c_str());
    std::string out = args.Value("out") != nullptr ? args.Value("out") : "";
    std::string temp;
    if (out.empty()) {
        char pattern[] = "/tmp/cusdll-demo-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            fprintf(stderr, "cusdll-host demo: cannot make a temporary directory\n");
            return kExitFailure;
        }
        out = temp = pattern;
    }
    int worst = kExitOk;
    auto note = [&worst](int rc) {
        if (rc > worst)
            worst = rc;
    };

    printf("== version\n");
    note(Run(kVersionCommand, {"version"}));

    printf("\n== route messages, one of each form\n");
    for (const char *message :
         {"(TNC,002,1,wx4g0ec19,Tiananmen,wx4g0s,wx4g2,A,H)", "(TNC,002,1,wx4g0ec1,Home,B1,wx4g0s,Via,x,y,C0,z,n,H)",
          "(TNC01,P39.95,116.32,Via,D3954.1234,11623.4567,Home)", "$QJWLOC,2,2,39.9,116.4,#E"}) {
        note(Run(kRouteCommand, {"route", message}));
        printf("\n");
    }

    printf("== GPS: replaying %s/gps_demo/GPS_LOG (one sentence per 100 ms)\n", data.c_str());
    note(Run(kGpsCommand, {"gps", "--replay", data + "/gps_demo/GPS_LOG", "--count", "8"}));

    printf("\n== voice prompt with a lead-in, and its notifications\n");
    CaptureWithoutSoundCard(out, !temp.empty());
    note(Run(kPromptCommand, {"prompt", "--pad-mode", "1", data + "/prompt/prompt.wav"}));

    printf("\n== speech channel: a WAV job over a background, cut by a voice-pack segment\n");
    note(Run(kSpeakCommand, {"speak", "--base-dir", data + "/speech", "--background", data + "/speech/background.wav",
                             "--cut-after", "400", "--wav", data + "/speech/hello.wav", "--vpk", "12568:18560"}));

    printf("\n== text to speech: a turn instruction through the engine binding\n");
    if (FliteEngineAvailable())
        note(Run(kSayCommand, {"say", "--resources", data + "/tts", "In 300 metres, turn left"}));
    else
        printf("(this host was built without flite: no engine to speak with)\n");
    if (!temp.empty())
        nftw(temp.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return worst;
}

const HostOption kDemoOptions[] = {
    {"data", kValue, "DIR", "the demo data (default: the installed share/cusdll, else the source tree's data/)"},
    {"out", kValue, "DIR", "keep the captured sound in DIR/capture (default: a temporary directory)"},
};

} // namespace

const HostCommand kDemoCommand = {
    "demo",
    "demo [--data DIR] [--out DIR]",
    "parse, replay and play a little of everything",
    "Prints the version, parses one route message of each form, replays eight GPS sentences\n"
    "from the shipped logs, plays the shipped prompt with its lead-in, runs two speech-channel\n"
    "jobs (the second cuts the first) and speaks a turn instruction through the host's TTS\n"
    "engine (into WAV files where there is no sound card).\n",
    kDemoOptions,
    sizeof kDemoOptions / sizeof kDemoOptions[0],
    true,
    RunDemo,
};
