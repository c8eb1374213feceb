// Placeholder until the subsystem's command lands.
#include <cstdio>

#include "host.h"

int CmdPrompt(int, char **)
{
    fprintf(stderr, "cusdll-host: 'prompt' is not available in this build\n");
    return kExitUsage;
}
