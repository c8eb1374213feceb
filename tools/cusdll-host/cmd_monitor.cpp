// Placeholder until the subsystem's command lands.
#include <cstdio>

#include "host.h"

int CmdMonitor(int, char **)
{
    fprintf(stderr, "cusdll-host: 'monitor' is not available in this build\n");
    return kExitUsage;
}
