// A GPS receiver that gpsd owns, reached as a port: CreateFileW on the name
// "gpsd://HOST[:PORT][/DEVICE]" (directly, or as COMn: through CUSDLL_COMn)
// opens a connection to that gpsd and asks it for the sentences it reads,
// of DEVICE only when one is named.  The handle then reads like a serial
// port on which only the receiver's sentences arrive: the time-outs, the
// receive event and CancelSynchronousIo apply as on a port; gpsd's own
// reports (JSON lines, those beginning with '{') are taken out; the line
// settings calls fail (gpsd sets the line); writes fail and send nothing
// (the receiver is gpsd's to configure).  gpsd going away (stopped,
// restarted) makes every later read fail, as a device that has gone: the
// handle never recovers, a new open connects again.
//
// HOST is empty or "localhost" (127.0.0.1), a dotted IPv4 address, or an
// IPv6 address in brackets; names are not looked up, since a resolver can
// keep the caller waiting without bound.  PORT defaults to gpsd's 2947.
// The connection is given up after 1000 ms without an answer.
#pragma once

#include "platform/pl_types.h"

// What a port name reaches as CreateFileW resolves it: gpsd (whether or
// not it answers now) or a serial device.
enum PlPortKind { PL_PORT_SERIAL, PL_PORT_GPSD, PL_PORT_KINDS };
PlPortKind PlPortKindOf(LPCWSTR name);
