// cusdll-host info: what the library exports and what the environment
// selects.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "audio_check.h"
#include "host.h"
#include "library_info.h"
#include "window_dir.h"

namespace {

// Only the export count decides the exit code. A refused audio setting or window directory is
// printed as part of the report and the run goes on, so a missing entry still leaves the later
// lines for diagnosis.
int RunInfo(const ParsedArgs &args)
{
    if (!args.operands.empty())
        return args.Usage("takes no arguments (got %s)", args.operands[0].c_str());
    int found = 0;
    printf("library: %s\n", ModuleFilePath().c_str());
    printf("library version: %s\n", ModuleVersion().c_str());
    printf("exports:\n");
    for (const char *name : kExportNames) {
        bool present = ModuleExports(name);
        found += present ? 1 : 0;
        printf("  %-36s %s\n", name, present ? "yes" : "MISSING");
    }
    printf("exported entries found: %d of 32\n", found);
    // HostConfig holds a function pointer (sampleGain), so its size can change with the pointer
    // width printed beside it: 8-byte pointers give 64.
    printf("sizeof(HostConfig): %zu bytes (%d-bit build)\n", sizeof(HostConfig), static_cast<int>(sizeof(void *) * 8));
    AudioChoice audio;
    std::string why;
    if (ReadAudioChoice(&audio, &why)) {
        printf("audio output: %s\n", DescribeAudioChoice(audio).c_str());
    } else {
        printf("audio output: %s\n", why.c_str());
    }
    WindowDirState windows = InspectWindowDir();
    printf("window endpoint directory: %s (%s)%s%s%s%s\n", windows.path.c_str(), windows.source.c_str(),
           windows.problem.empty() ? "" : ": refused: it ", windows.problem.c_str(),
           windows.problem.empty() ? "" : "; ", windows.fix.c_str());
    // A variable that is set but empty counts as unset. CUSDLL_COM3=/dev/ttyUSB0 prints "COM3: ->
    // /dev/ttyUSB0 (from CUSDLL_COM3)".
    for (int n = 1; n <= 9; n++) {
        std::string var = "CUSDLL_COM" + std::to_string(n);
        const char *dev = getenv(var.c_str());
        if (dev != nullptr && *dev != '\0')
            printf("COM%d: -> %s (from %s)\n", n, dev, var.c_str());
    }
    printf("other COMn: -> /dev/ttyS{n-1}\n");
    printf("data: %s\n", HostDataDir().c_str());
    // The loop takes its length from kExportNames, but 32 is written out here, in the printed
    // total and in the help text, so a change to the list has to reach all three. One missing
    // entry gives 31 and kExitNoLibrary.
    return found == 32 ? kExitOk : kExitNoLibrary;
}

} // namespace

const HostCommand kInfoCommand = {
    "info",
    "info",
    "list the exported entries, the HostConfig size and the backends",
    "Shows the library file that was loaded and its version, lists the 32 exports and whether\n"
    "the library has each, the size of HostConfig in this\n"
    "build, and what the environment selects: the audio output, the window endpoint\n"
    "directory and the devices behind COMn: names.  Exit code 3 when an export is missing.\n",
    nullptr,
    0,
    true,
    RunInfo,
};
