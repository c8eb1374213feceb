// A GPS receiver that gpsd owns, reached as a port: CreateFileW on the name
// "gpsd://HOST[:PORT][/DEVICE]" (directly, or as COMn: through CUSDLL_COMn)
// opens a connection to that gpsd and asks it for the sentences it reads,
// of DEVICE only when one is named.  The handle then reads like a serial
// port on which only the receiver's sentences arrive: the time-outs, the
// receive event and CancelSynchronousIo apply as on a port; gpsd's own
// reports (JSON, from a '{' at a line's start) are taken out, and with
// them whatever is no sentence; the line
// settings calls fail (gpsd sets the line); writes fail and send nothing
// (the receiver is gpsd's to configure).  gpsd going away (stopped,
// restarted) makes every later read fail, as a device that has gone: the
// handle never recovers, a new open connects again.
//
// The name's rule is pl_gpsd_url.h.  The connection is given up after
// 1000 ms without an answer.
#pragma once

#include "platform/pl_types.h"

// What a port name reaches as CreateFileW resolves it: gpsd (whether or
// not it answers now) or a serial device.
enum PlPortKind { PL_PORT_SERIAL, PL_PORT_GPSD, PL_PORT_KINDS };
PlPortKind PlPortKindOf(LPCWSTR name);
