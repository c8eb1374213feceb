// The module's settings from the environment (pl_setting.h).
#include "platform/pl_setting.h"

#include <cstdlib>
#include <cstring>

// Copies an environment value out only when it fits with its terminator (seven characters need
// capacity 8), otherwise leaving out untouched.
bool PlSetting(const char *name, char *out, size_t capacity)
{
    const char *value = getenv(name);
    if (value == nullptr || capacity == 0)
        return false;
    size_t n = strlen(value);
    if (n >= capacity)
        return false;
    memcpy(out, value, n + 1);
    return true;
}
