// Placeholder until the subsystem's command lands.
#include <cstdio>

#include "host.h"

int CmdRoute(int, char **)
{
    fprintf(stderr, "cusdll-host: 'route' is not available in this build\n");
    return kExitUsage;
}
