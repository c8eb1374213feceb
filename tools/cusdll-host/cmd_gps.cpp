// Placeholder until the subsystem's command lands.
#include <cstdio>

#include "host.h"

int CmdGps(int, char **)
{
    fprintf(stderr, "cusdll-host: 'gps' is not available in this build\n");
    return kExitUsage;
}
