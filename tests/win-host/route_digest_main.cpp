// route-digest: the route digests of this build's shared library, for the
// Win32 host's run under Wine to be compared with (scripts/wine-host-tests.sh);
// with --each, a line per message after them.
#include <cstdio>
#include <cstring>

#include "route_digest.h"

int main(int argc, char **argv)
{
    bool each = argc > 1 && strcmp(argv[1], "--each") == 0;
    HostConfig config;
    memset(&config, 0, sizeof config);
    routedigest::SetHostEntries(&config);
    CusDLL_BeforSysInit(&config);
    if (routedigest::Allocations() == 0) {
        fprintf(stderr, "route-digest: the module set up no route record\n");
        return 1;
    }
    routedigest::Group fixtures, seeded, numbers;
    std::vector<std::string> lines;
    if (each)
        fixtures.each = seeded.each = numbers.each = &lines;
    routedigest::ParseAll(CusDLL_RUD_GetRouteParams, &fixtures, &seeded, &numbers);
    CusDLL_ExitNavi();
    for (const routedigest::Group *g : {&fixtures, &seeded, &numbers})
        printf("%s\n", routedigest::Describe(*g).c_str());
    for (const std::string &line : lines)
        printf("%s\n", line.c_str());
    return 0;
}
