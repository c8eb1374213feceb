// The demo: a little of every subsystem, as the README shows it.
//
// Version text; one route message of each form; a few sentences replayed
// from the shipped GPS logs; a prompt played into a capture directory (or
// the sound card where there is one) with the notifications the host's own
// endpoint receives; speech-channel jobs; and a turn instruction spoken by
// the host's TTS engine through the module.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host.h"
#include "tts_flite.h"

#ifndef CUSDLL_DATA_DIR
#define CUSDLL_DATA_DIR "data"
#endif

namespace {

int Run(int (*command)(int, char **), std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    fflush(stdout);
    int rc = command(static_cast<int>(words.size()), argv.data());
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

} // namespace

int CmdDemo(int argc, char **argv)
{
    std::string data = CUSDLL_DATA_DIR;
    std::string out = "out/demo";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--data" || a == "--out") && i + 1 < argc) {
            (a == "--data" ? data : out) = argv[++i];
        } else {
            fprintf(stderr, "usage: cusdll-host demo [--data DIR] [--out DIR]\n");
            return a == "--help" || a == "-h" ? kExitOk : kExitUsage;
        }
    }
    int worst = kExitOk;
    auto note = [&worst](int rc) {
        if (rc > worst)
            worst = rc;
    };

    printf("== version\n");
    note(Run(CmdVersion, {"version"}));

    printf("\n== route messages, one of each form\n");
    for (const char *message :
         {"(TNC,002,1,wx4g0ec19,Tiananmen,wx4g0s,wx4g2,A,H)", "(TNC,002,1,wx4g0ec1,Home,B1,wx4g0s,Via,x,y,C0,z,n,H)",
          "(TNC01,P39.95,116.32,Via,D3954.1234,11623.4567,Home)", "$QJWLOC,2,2,39.9,116.4,#E"}) {
        note(Run(CmdRoute, {"route", message}));
        printf("\n");
    }

    printf("== GPS: replaying %s/gps_demo/GPS_LOG (one sentence per 100 ms)\n", data.c_str());
    note(Run(CmdGps, {"gps", "--replay", data + "/gps_demo/GPS_LOG", "--count", "8"}));

    printf("\n== voice prompt with a lead-in, and its notifications\n");
    const char *audio = getenv("CUSDLL_AUDIO");
    if ((audio == nullptr || *audio == '\0') && !HasSoundCard()) {
        std::string capture = out + "/capture";
        std::string cmd = "mkdir -p '" + capture + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cusdll-host demo: cannot make %s\n", capture.c_str());
        setenv("CUSDLL_AUDIO", ("capture:" + capture).c_str(), 1);
        printf("(no sound card: the sound goes to WAV files in %s)\n", capture.c_str());
    }
    note(Run(CmdPrompt, {"prompt", "--pad-mode", "1", data + "/prompt/prompt.wav"}));

    printf("\n== speech channel: a WAV job over a background, cut by a voice-pack segment\n");
    note(Run(CmdSpeak, {"speak", "--base-dir", data + "/speech", "--background", data + "/speech/background.wav",
                        "--cut-after", "400", "--wav", data + "/speech/hello.wav", "--vpk", "12568:18560"}));

    printf("\n== text to speech: a turn instruction through the engine binding\n");
    if (FliteEngineAvailable())
        note(Run(CmdSay, {"say", "--resources", data + "/tts", "In 300 metres, turn left"}));
    else
        printf("(this host was built without flite: no engine to speak with)\n");
    return worst;
}
