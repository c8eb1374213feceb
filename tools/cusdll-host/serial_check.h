// Checks a GPS port before the module opens it.  The module's port open
// reports nothing (it retries every 5 s for ever), so the host opens the
// device itself first and says what it found.
#pragma once

#include <cstdint>
#include <string>

// The device a portName reaches, as the platform layer resolves it: a path
// as it is ('\' as '/'), COM1: .. COM9: through CUSDLL_COMn, else
// /dev/ttyS0 .. /dev/ttyS8.  *how says which rule applied.
std::string ResolvePortName(const std::string &portName, std::string *how);

// The rates the port can be set to (the platform layer's table).
bool SupportedBaudRate(int64_t rate);
std::string SupportedBaudRates(); // "1200, 1800, ..."

// Opens the device as the module will (read/write, exclusive), sets the
// rate and puts the settings back.  Empty when it works, else the cause
// and what to do about it.
std::string CheckSerialPort(const std::string &device, uint32_t rate);
