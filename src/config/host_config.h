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

// Every write of the module's copy goes through the functions below (in
// host_config.cpp), so there is one place to look for who changes what.

// Copies a HostConfig-shaped block over the module's copy (cleared first).
void CopyHostConfig(const HostConfig *source);
// A run-time change of one word.  The module's threads may read the word at
// any moment, so it is stored whole.
void ChangeHostConfig(int32_t HostConfig::*field, int32_t value);
// A run-time change of the GPS port name, stored a byte at a time for the
// same reason; the reader takes it when it next opens the port.
void ChangeHostConfigPortName(const char (&portName)[sizeof HostConfig::portName]);
// The GPS read buffer the module allocates at start-up; at exit the buffer
// becomes null and the size stays.
void SetHostConfigGpsBuffer(char *buffer, int32_t size);
// Clears gpsBuffer and returns what it held, in one step (a reader that is
// still running may read the field).
char *TakeHostConfigGpsBuffer();
