// The gpsd port name, "gpsd://HOST[:PORT][/DEVICE]", as one rule for every
// reader of it: the module's connection, and the reference host's checks
// (which name what they refuse).  Plain POSIX, none of the platform layer,
// so that programs beside the module can build it in.
//
// HOST is empty or "localhost" (127.0.0.1), a dotted IPv4 address, or an
// IPv6 address in brackets; names are not looked up, since a resolver can
// keep the caller waiting without bound.  PORT is 1 to 65535 in decimal
// digits only (no sign, no blank), 2947 when not given.  DEVICE, when
// given, is the path gpsd knows the receiver by: at most 200 printable
// ASCII bytes, no quote or backslash, since it goes into the request as a
// JSON string as it is.
#pragma once

#include <sys/socket.h>

constexpr unsigned kPlGpsdDefaultPort = 2947;
constexpr unsigned kPlGpsdDeviceMax = 200;

struct PlGpsdUrl {
    sockaddr_storage address;
    socklen_t length;
    unsigned port;
    char device[kPlGpsdDeviceMax + 1]; // empty: every device gpsd has
};

// Whether the text is a gpsd port name at all (begins with "gpsd://").
bool PlGpsdIsUrl(const char *text);
// Null when the name is one to connect to (out filled in), else why not:
// a short English phrase, e.g. "the port is not a number from 1 to 65535".
const char *PlGpsdParseUrl(const char *url, PlGpsdUrl *out);
