// The demo: a little of every subsystem, as the README shows it.
#include <stdio.h>

#include "host.h"

int CmdDemo(int, char **)
{
    char name[] = "version";
    char *args[] = {name, nullptr};
    printf("== version\n");
    return CmdVersion(1, args);
}
