#include "config/host_config.h"

#include <cstring>

HostConfig hostConfig;

void CopyHostConfig(const HostConfig *source)
{
    memset(&hostConfig, 0, sizeof hostConfig);
    memcpy(&hostConfig, source, sizeof hostConfig);
}
