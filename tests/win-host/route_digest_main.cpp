// route-digest: the route digests of this build's shared library, for the
// Win32 host's run under Wine to be compared with (scripts/wine-host-tests.sh).
#include <cstdio>
#include <cstring>

#include "route_digest.h"

int main()
{
    HostConfig config;
    memset(&config, 0, sizeof config);
    routedigest::SetHostEntries(&config);
    CusDLL_BeforSysInit(&config);
    if (routedigest::Allocations() == 0) {
        fprintf(stderr, "route-digest: the module set up no route record\n");
        return 1;
    }
    routedigest::Group fixtures, seeded, numbers;
    routedigest::ParseAll(CusDLL_RUD_GetRouteParams, &fixtures, &seeded, &numbers);
    CusDLL_ExitNavi();
    for (const routedigest::Group *g : {&fixtures, &seeded, &numbers})
        printf("%s\n", routedigest::Describe(*g).c_str());
    return 0;
}
