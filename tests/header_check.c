/* The public header is valid C: a host written in C compiles against it,
 * links the shared library, and sees the records at their documented sizes. */
#include <stdio.h>
#include <string.h>

#include "cusdll.h"

int main(void)
{
    char version[32];
    HostConfig config;
    memset(&config, 0, sizeof config);
    if (CusDLL_ProcMess(CUSDLL_WM_QUIT) != 1 || CusDLL_ProcMess(0) != 0)
        return 1;
    if (CusDLL_GetDLLVersion(version) != 1 || strlen(version) != 23)
        return 2;
    if (sizeof(void *) == 4 && (sizeof(HostConfig) != 524 || sizeof(RoutePoint) != 272))
        return 3;
    if (CusDLL_BeforSysInit(NULL) != 0)
        return 4;
    printf("C host: HostConfig %u bytes, version %u bytes\n", (unsigned)sizeof config, (unsigned)strlen(version));
    return 0;
}
