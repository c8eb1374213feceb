// cusdll-host: command-line reference host for libcusdll.so.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host.h"

namespace {

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *usage;
};

const Command kCommands[] = {
    {"version", CmdVersion, "version                 print the module's version text (converted to UTF-8)"},
    {"info", CmdInfo, "info                    list the exported entries, the HostConfig size and the backends"},
    {"route", CmdRoute, "route [--json] [TEXT|-] parse route messages (TEXT, or one a line from stdin)"},
    {"gps", CmdGps, "gps [options]           run the GPS reader and print sentences (see 'gps --help')"},
    {"prompt", CmdPrompt, "prompt [options] FILE   play a WAV prompt and show its notifications (see 'prompt --help')"},
    {"monitor", CmdMonitor,
     "monitor --class NAME    receive voice notifications like a head unit (see 'monitor --help')"},
    {"speak", CmdSpeak, "speak [options] ITEM... run speech jobs on the speech channel (see 'speak --help')"},
    {"say", CmdSay, "say [options] TEXT      speak a text through the speech channel (see 'say --help')"},
    {"demo", CmdDemo, "demo                    parse, replay and play a little of everything"},
};

void Usage(FILE *out)
{
    fprintf(out, "usage: cusdll-host [--lib PATH] COMMAND [ARGS]\n\ncommands:\n");
    for (const Command &c : kCommands)
        fprintf(out, "  %s\n", c.usage);
    fprintf(out, "\noptions:\n"
                 "  --lib PATH              the library to load (default: libcusdll.so next to this program)\n"
                 "\nexit codes:\n"
                 "  0  done\n"
                 "  1  the module reported a failure (e.g. a route message it did not parse)\n"
                 "  2  bad command line, or an input file that cannot be read or is refused\n"
                 "  3  the library cannot be loaded or lacks an entry\n");
}

} // namespace

int CmdVersion(int, char **)
{
    char buffer[64];
    memset(buffer, 0, sizeof buffer);
    module.GetDLLVersion(buffer);
    printf("%s\n", GbkToUtf8(buffer).c_str());
    return kExitOk;
}

int CmdInfo(int, char **)
{
    int found = 0;
    printf("exports:\n");
    for (const char *name : kExportNames) {
        bool present = ModuleExports(name);
        found += present ? 1 : 0;
        printf("  %-36s %s\n", name, present ? "yes" : "MISSING");
    }
    printf("exported entries found: %d of 32\n", found);
    printf("sizeof(HostConfig): %zu bytes (%d-bit build)\n", sizeof(HostConfig), static_cast<int>(sizeof(void *) * 8));
    const char *audio = getenv("CUSDLL_AUDIO");
    printf("audio backend: %s\n",
           audio != nullptr && *audio != '\0' ? audio : "auto (ALSA where its device opens, else null)");
    const char *alsa = getenv("CUSDLL_ALSA_DEVICE");
    printf("ALSA device: %s\n", alsa != nullptr && *alsa != '\0' ? alsa : "default");
    const char *windows = getenv("CUSDLL_WINDOW_DIR");
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    printf("window endpoint directory: %s\n", windows != nullptr && *windows != '\0' ? windows
                                              : runtime != nullptr && *runtime != '\0'
                                                  ? (std::string(runtime) + "/cusdll-windows").c_str()
                                                  : "a private directory under /tmp");
    for (int n = 1; n <= 9; n++) {
        std::string var = "CUSDLL_COM" + std::to_string(n);
        const char *dev = getenv(var.c_str());
        if (dev != nullptr && *dev != '\0')
            printf("COM%d: -> %s (from %s)\n", n, dev, var.c_str());
    }
    printf("other COMn: -> /dev/ttyS{n-1}\n");
    return found == 32 ? kExitOk : kExitNoLibrary;
}

int main(int argc, char **argv)
{
    std::string lib;
    int i = 1;
    while (i < argc && strncmp(argv[i], "--", 2) == 0) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return kExitOk;
        }
        if (strcmp(argv[i], "--lib") == 0 && i + 1 < argc) {
            lib = argv[i + 1];
            i += 2;
            continue;
        }
        fprintf(stderr, "cusdll-host: unknown option %s\n", argv[i]);
        Usage(stderr);
        return kExitUsage;
    }
    if (i >= argc) {
        Usage(stderr);
        return kExitUsage;
    }
    if (strcmp(argv[i], "help") == 0) {
        Usage(stdout);
        return kExitOk;
    }
    for (const Command &c : kCommands) {
        if (strcmp(argv[i], c.name) != 0)
            continue;
        if (!LoadModule(lib))
            return kExitNoLibrary;
        return c.run(argc - i, argv + i);
    }
    fprintf(stderr, "cusdll-host: unknown command %s\n", argv[i]);
    Usage(stderr);
    return kExitUsage;
}
