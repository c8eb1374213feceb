// The loaded library's file, from the loader's own record of it.
#include "library_info.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>

#include "host.h"

std::string ModuleFilePath()
{
    void *handle = ModuleHandle();
    link_map *map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
        return std::string();
    char resolved[PATH_MAX];
    return realpath(map->l_name, resolved) != nullptr ? std::string(resolved) : std::string(map->l_name);
}
