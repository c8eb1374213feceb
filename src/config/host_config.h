// The module's copy of the host's configuration block, and the small
// derived values every subsystem uses.
#pragma once

#include "cusdll.h"

// Zero until the first CusDLL_BeforSysInit; every subsystem reads its
// settings and calls the host's services through it.
extern HostConfig hostConfig;

// Thousands digit of deviceCode; 3 selects the cooperative thread stops.
inline int DeviceVariant() { return (hostConfig.deviceCode / 1000) % 10; }

// speechMode 1 or 2: the speech channel carries the voice.
inline bool SpeechChannelMode() { return hostConfig.speechMode == 1 || hostConfig.speechMode == 2; }

// Copies a HostConfig-shaped block over the module's copy (cleared first).
void CopyHostConfig(const HostConfig *source);
