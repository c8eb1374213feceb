// The route messages of the route tests, and a seeded run of texts built
// from the forms' own tokens, parsed by a loaded module; what the module did
// with each is folded into a digest.  The same source runs in the Linux
// build (route-digest over libcusdll.so) and in the Win32 host under Wine
// (over cusdll.dll), so equal digests mean the two builds parse alike.
//
// Everything the host side contributes is fixed here and independent of the
// platform: the decoder of the route tests (tests/support/route_fixture.h:
// "NEG..." gives x -5, "ZERO..." y 0, any other text x 1000 + its length and
// y 2000 + its first byte), a fixed adjustment, and text conversions that
// map ASCII to itself and anything else to '?'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cusdll.h"

namespace routedigest {

struct Group {
    std::string name;
    int messages = 0;
    int parsed = 0;       // result 1 or more
    long points = 0;      // over the parsed records
    int guardsBroken = 0; // texts the module wrote beyond
    uint64_t digest = 0;
    // With a list: one line per message (its result, point count and the
    // digest so far), for finding where two builds part.
    std::vector<std::string> *each = nullptr;
};

// The route entries and the text conversions, into a host's block.
void SetHostEntries(HostConfig *config);
// routeAlloc calls so far: none after CusDLL_BeforSysInit means no record.
long Allocations();
// Parses the groups through a module set up with SetHostEntries' entries:
// the tests' messages, seeded texts of tokens, seeded well-formed messages
// with random numbers.
void ParseAll(decltype(&CusDLL_RUD_GetRouteParams) getRouteParams, Group *fixtures, Group *seeded, Group *numbers);

// "route fixtures: 150 messages, 82 parsed, 190 points, digest 0123456789abcdef"
std::string Describe(const Group &g);

} // namespace routedigest
