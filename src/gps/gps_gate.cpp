// The integrity gate: off unless the host asks for it, since the feed's
// promise is every sentence as it came.  With CUSDLL_GPS_CHECKSUM=flag the
// sentences that fail are delivered and counted, with =drop they are
// counted and left out.
//
// A sentence passes when it is an NMEA or AIS sentence in its checksummed
// form: '$' or '!' first, printable ASCII only, and "*HH" at the end (a
// carriage return and line feed may follow) where HH is the exclusive-or of
// the bytes between the first byte and the '*'.  Anything else fails,
// comment lines, status lines and bytes before a '$' included.
#include <cstdlib>
#include <cstring>

#include "gps/gps_internal.h"

namespace {

const char *const kModeNames[] = {"pass", "flag", "drop"};

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

void Count(GpsGateReason reason) { gpsState.gate.counts[reason].fetch_add(1, std::memory_order_relaxed); }

} // namespace

GpsGateMode GpsGateModeFromText(const char *text)
{
    if (text == nullptr)
        return kGatePass;
    for (int mode = kGatePass; mode <= kGateDrop; ++mode)
        if (strcmp(text, kModeNames[mode]) == 0)
            return static_cast<GpsGateMode>(mode);
    return kGatePass; // not understood: the feed stays as it is
}

const char *GpsGateModeName(GpsGateMode mode) { return kModeNames[mode]; }

void GpsGateStart()
{
    char mode[16];
    gpsState.gate.mode = GpsGateModeFromText(PlSetting("CUSDLL_GPS_CHECKSUM", mode, sizeof mode) ? mode : nullptr);
    for (std::atomic<uint32_t> &count : gpsState.gate.counts)
        count.store(0, std::memory_order_relaxed);
    gpsState.gate.countsLogged = 0;
}

GpsGateReason GpsSentenceFault(const char *text, int length)
{
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    for (int i = 0; i < length; ++i)
        if (!Printable(bytes[i]))
            return kGateBinary;
    if (length < 4 || (text[0] != '$' && text[0] != '!') || text[length - 3] != '*')
        return kGateNoChecksum;
    unsigned sum = 0;
    for (int i = 1; i < length - 3; ++i)
        sum ^= bytes[i];
    int high = HexValue(text[length - 2]);
    int low = HexValue(text[length - 1]);
    if (high < 0 || low < 0)
        return kGateNoChecksum;
    return static_cast<unsigned>(high * 16 + low) == sum ? kGateValid : kGateBadChecksum;
}

namespace {

// Where the sentence begins: its '$' (the framing leaves at most one in a
// piece), else its last '!' (which no AIS payload holds, and the framing
// does not cut at), else the start.
int SentenceStart(const char *text, int length)
{
    const void *dollar = memchr(text, '$', static_cast<size_t>(length));
    if (dollar != nullptr)
        return static_cast<int>(static_cast<const char *>(dollar) - text);
    for (int i = length - 1; i >= 0; --i) {
        if (text[i] == '!')
            return i;
    }
    return 0;
}

} // namespace

int GpsGateAdmit(const char *text, int length)
{
    if (gpsState.gate.mode == kGatePass)
        return 0;
    // Bytes the framing left in front of a sentence (a binary packet, the
    // end of a broken line) are not the sentence: counted, and left out
    // when dropping.
    int start = text[0] == '$' ? 0 : SentenceStart(text, length);
    if (start > 0)
        GpsGateCountDropped(text, start, kGateNoChecksum);
    GpsGateReason fault = GpsSentenceFault(text + start, length - start);
    if (fault != kGateValid)
        Count(fault);
    if (gpsState.gate.mode == kGateFlag)
        return 0;
    return fault == kGateValid ? start : -1;
}

void GpsGateCountDropped(const char *run, int length, GpsGateReason textReason)
{
    if (gpsState.gate.mode == kGatePass)
        return;
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(run[i]);
        if (!Printable(c) && c != '\r' && c != '\n') {
            Count(kGateBinary);
            return;
        }
    }
    Count(textReason);
}

uint32_t GpsGateCount(GpsGateReason reason) { return gpsState.gate.counts[reason].load(std::memory_order_relaxed); }

void GpsGateLogCounts(FILE *rawLog)
{
    if (gpsState.gate.mode == kGatePass || rawLog == nullptr)
        return;
    uint32_t total = 0;
    for (const std::atomic<uint32_t> &count : gpsState.gate.counts)
        total += count.load(std::memory_order_relaxed);
    if (total == gpsState.gate.countsLogged)
        return;
    gpsState.gate.countsLogged = total;
    fprintf(rawLog, "Gps Checksum %s: bad checksum %u, no checksum %u, over-long %u, binary %u\r\n",
            GpsGateModeName(gpsState.gate.mode), GpsGateCount(kGateBadChecksum), GpsGateCount(kGateNoChecksum),
            GpsGateCount(kGateOverLong), GpsGateCount(kGateBinary));
    fflush(rawLog);
}
