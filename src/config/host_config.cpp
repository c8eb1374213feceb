/*
 * Holds one global host configuration, filled by a whole-struct copy and then changed field by
 * field with relaxed stores, which order no other memory.
 */
#include "config/host_config.h"

#include <cstring>

HostConfig hostConfig;

void CopyHostConfig(const HostConfig *source)
{
    memset(&hostConfig, 0, sizeof hostConfig);
    memcpy(&hostConfig, source, sizeof hostConfig);
}

void ChangeHostConfig(int32_t HostConfig::*field, int32_t value)
{
    __atomic_store_n(&(hostConfig.*field), value, __ATOMIC_RELAXED);
}

void ChangeHostConfigPortName(const char (&portName)[sizeof HostConfig::portName])
{
    // Atomic per byte, not per name; bytes after the terminator are copied too.
    for (size_t i = 0; i < sizeof hostConfig.portName; i++)
        __atomic_store_n(&hostConfig.portName[i], portName[i], __ATOMIC_RELAXED);
}

void SetHostConfigGpsBuffer(char *buffer, int32_t size)
{
    hostConfig.gpsBufferSize = size;
    hostConfig.gpsBuffer = buffer;
}

// The exchange leaves null, so a second call returns null until a buffer is set again.
char *TakeHostConfigGpsBuffer() { return __atomic_exchange_n(&hostConfig.gpsBuffer, nullptr, __ATOMIC_ACQ_REL); }
