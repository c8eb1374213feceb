/* A host built against the installed packages with nothing but
 * `pkg-config --cflags --libs cusdll`: prints the module's version text. */
#include <stdio.h>
#include <string.h>

#include <cusdll.h>

int main(void)
{
    char version[64] = {0};
    if (CusDLL_GetDLLVersion(version) != 1 || strncmp(version, "DLL", 3) != 0 || strlen(version) != 23)
        return 1;
    /* The label between "DLL" and ':' is GBK; the build id after it is ASCII. */
    printf("libcusdll version: %s\n", strchr(version, ':') + 1);
    return 0;
}
