// Links the shared library and the receiver library from the installed CMake
// package: prints the version and registers a message name both ways.
#include <cstdio>
#include <cstring>

#include <cusdll.h>
#include <cusdll_receiver.h>

int main()
{
    char version[64] = {};
    if (CusDLL_GetDLLVersion(version) != 1 || std::strlen(version) != 23)
        return 1;
    const uint32_t message = cusdll_register_message("CUSDLL_PACKAGE_CHECK");
    char name[256] = {};
    if (message == 0 || cusdll_message_name(message, name, sizeof name) != 1 ||
        std::strcmp(name, "CUSDLL_PACKAGE_CHECK") != 0)
        return 2;
    std::printf("libcusdll version: %s; message %u is %s\n", std::strchr(version, ':') + 1, message, name);
    return 0;
}
