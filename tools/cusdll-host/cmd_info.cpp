// cusdll-host info: what the library exports and what the environment
// selects.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "audio_check.h"
#include "host.h"

namespace {

int RunInfo(const ParsedArgs &args)
{
    if (!args.operands.empty())
        return args.Usage("takes no arguments (got %s)", args.operands[0].c_str());
    int found = 0;
    printf("exports:\n");
    for (const char *name : kExportNames) {
        bool present = ModuleExports(name);
        found += present ? 1 : 0;
        printf("  %-36s %s\n", name, present ? "yes" : "MISSING");
    }
    printf("exported entries found: %d of 32\n", found);
    printf("sizeof(HostConfig): %zu bytes (%d-bit build)\n", sizeof(HostConfig), static_cast<int>(sizeof(void *) * 8));
    AudioChoice audio;
    std::string why;
    if (ReadAudioChoice(&audio, &why)) {
        printf("audio output: %s\n", DescribeAudioChoice(audio).c_str());
    } else {
        printf("audio output: %s\n", why.c_str());
    }
    const char *windows = getenv("CUSDLL_WINDOW_DIR");
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string windowDir = windows != nullptr && *windows != '\0'   ? windows
                            : runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/cusdll-windows"
                                                                     : "a private directory under /tmp";
    printf("window endpoint directory: %s\n", windowDir.c_str());
    for (int n = 1; n <= 9; n++) {
        std::string var = "CUSDLL_COM" + std::to_string(n);
        const char *dev = getenv(var.c_str());
        if (dev != nullptr && *dev != '\0')
            printf("COM%d: -> %s (from %s)\n", n, dev, var.c_str());
    }
    printf("other COMn: -> /dev/ttyS{n-1}\n");
    printf("data: %s\n", HostDataDir().c_str());
    return found == 32 ? kExitOk : kExitNoLibrary;
}

} // namespace

const HostCommand kInfoCommand = {
    "info",
    "info",
    "list the exported entries, the HostConfig size and the backends",
    "Lists the 32 exports and whether the library has each, the size of HostConfig in this\n"
    "build, and what the environment selects: the audio output, the window endpoint\n"
    "directory and the devices behind COMn: names.  Exit code 3 when an export is missing.\n",
    nullptr,
    0,
    true,
    RunInfo,
};
