// What `cusdll-host gps` needs to know about the module's GPS sources
// beyond a serial device: gpsd as a port, and the counts of the integrity
// gate, which the module writes into its raw log.
#pragma once

#include <cstdint>
#include <string>

// A port the module reaches through gpsd: "gpsd://HOST[:PORT][/DEVICE]".
bool IsGpsdPort(const std::string &device);
// Connects as the module will and looks at gpsd's greeting (1 s at most).
// Empty when gpsd answers, else the cause and what to do about it.
std::string CheckGpsd(const std::string &device);
// Whether gpsd takes a connection now (a quick probe, 200 ms at most).
bool GpsdAnswers(const std::string &device);
// A socket connected to the gpsd a port names, within timeoutMs, or -1 with
// *why.  *shown is HOST:PORT as messages give it, *receiver the DEVICE part
// ("" for every receiver gpsd has).  The port's reading lives here alone.
int ConnectGpsd(const std::string &device, int timeoutMs, std::string *shown, std::string *receiver, std::string *why);

// The other processes that have the device open, as "NAME (pid N)" joined
// by ", " (gpsd first, four at most), or empty.
// gpsd takes no lock on its receiver, so the lock check alone misses it.
std::string OtherOpener(const std::string &device);

// The gate's setting: --checksum, else CUSDLL_GPS_CHECKSUM, else "pass".
// False for a value other than pass, flag and drop.
bool GateSetting(const char *option, std::string *mode);

// The counts of the last gate status line in the raw logs of dir.
struct GateCounts {
    bool found = false;
    std::string mode;
    uint32_t badChecksum = 0, noChecksum = 0, overLong = 0, binary = 0;
};
GateCounts LastGateCounts(const std::string &dir);
