// The module's own settings outside HostConfig (diagnostic switches such as
// the GPS checksum gate's mode): the environment on Linux and desktop
// Windows, the registry on CE, which has no environment.
#pragma once

#include <cstddef>

// The setting's text into out (terminated); false when it is not set or
// does not fit.
bool PlSetting(const char *name, char *out, size_t capacity);
