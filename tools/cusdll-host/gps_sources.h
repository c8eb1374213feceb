// What `cusdll-host gps` needs to know about the module's GPS sources
// beyond a serial device: gpsd as a port, and the counts of the integrity
// gate, which the module writes into its raw log.
#pragma once

#include <cstdint>
#include <string>

// A port the module reaches through gpsd: "gpsd://HOST[:PORT][/DEVICE]",
// read by the module's own rule (pl_gpsd_url.h).
bool IsGpsdPort(const std::string &device);

// One connection to gpsd for a whole run: the check's, kept open, so that
// the watch sees gpsd go away (the connection ends) without connecting
// again and again; once it has gone, a new one is tried once a second, as
// often as the reader tries.
class GpsdLink {
  public:
    GpsdLink() = default;
    GpsdLink(const GpsdLink &) = delete;
    GpsdLink &operator=(const GpsdLink &) = delete;
    ~GpsdLink();
    // Connects as the module will and looks at gpsd's greeting (1 s at
    // most).  Empty when gpsd answers, else the cause and what to do about
    // it (a name the module would refuse is named with its fault).
    std::string Check(const std::string &device);
    // Whether gpsd is there now (after a Check that succeeded).
    bool Answers(uint64_t nowMs);

  private:
    void Close();
    int fd_ = -1;
    std::string device_;
    uint64_t nextTryMs_ = 0;
};

// Check on a link of its own, closed again.
std::string CheckGpsd(const std::string &device);
// A socket connected to the gpsd a port names, within timeoutMs, or -1 with
// *why.  *shown is HOST:PORT as messages give it (empty when the name is
// refused), *receiver the DEVICE part ("" for every receiver gpsd has).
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
