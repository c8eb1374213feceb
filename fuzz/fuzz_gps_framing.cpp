// Drives the sentence framing with arbitrary bytes split into arbitrary
// reads, and checks every sink call against the framing rules.
//
// Input: byte 0 picks the read method (framed or byte by byte), the
// buffer size, the checksum gate's setting and whether the stream first
// goes through the gpsd filter (as from a gpsd:// port), byte 1 the split
// seed; the rest is the byte stream.  Each read is placed behind the carried
// piece exactly as the reader does.  With the gate dropping, every sentence
// the sink sees must pass it; after the gpsd filter no line begins with '{'.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gps/gps_internal.h"
#include "platform/io/pl_file_internal.h"

namespace {

int currentMethod = 3;
bool gpsdFiltered = false;

// The sink sees the reader's sentence buffer: the text, then (framed
// methods) a line feed or the appended one and a zero byte.
void CheckingSink(const char *text, int32_t length)
{
    if (text == nullptr || length <= 0)
        abort();
    if (gpsState.gate.mode == kGateDrop && GpsSentenceFault(text, length) != kGateValid)
        abort();

    if (currentMethod == 1) {
        // Up to 255 bytes, or a whole 256-byte line with its line feed.
        if (length > kSentenceCapacity || text[length] != '\0')
            abort();
        if (length == kSentenceCapacity && text[length - 1] != '\n')
            abort();
        return;
    }
    if (length > kSentenceCapacity - 1)
        abort();
    if (text[length] != '\n' || text[length + 1] != '\0')
        abort();
    int dollars = 0;
    for (int i = 0; i < length; ++i) {
        if (text[i] == '\0' || text[i] == '\n')
            abort();
        if (text[i] == '$' && ++dollars > 1)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const int kSizes[] = {256, 300, 1024, 2048};
    currentMethod = (data[0] & 1) != 0 ? 1 : 3;
    int bufferSize = kSizes[(data[0] >> 1) & 3];
    static const GpsGateMode kModes[] = {kGatePass, kGateFlag, kGateDrop, kGateDrop};
    gpsState.gate.mode = kModes[(data[0] >> 3) & 3];
    gpsdFiltered = (data[0] & 0x20) != 0;
    uint32_t seed = data[1] | 1u;
    data += 2;
    size -= 2;
    static uint8_t filtered[1 << 16];
    if (gpsdFiltered) {
        // The filter works on what one read brought, in arbitrary pieces.
        static PlFileRecord record;
        PlGpsdStartFilter(&record);
        size_t kept = 0;
        for (size_t at = 0; at < size && kept + (size - at) <= sizeof filtered;) {
            size_t piece = 1 + (seed >> 20) % 64;
            seed = seed * 1103515245u + 12345u;
            if (piece > size - at)
                piece = size - at;
            memcpy(filtered + kept, data + at, piece);
            kept += PlGpsdKeepSentences(&record, reinterpret_cast<char *>(filtered + kept), static_cast<DWORD>(piece));
            at += piece;
        }
        for (size_t i = 0; i < kept; ++i)
            if (filtered[i] == '{' && (i == 0 || filtered[i - 1] == '\n'))
                abort(); // one of gpsd's reports got through
        data = filtered;
        size = kept;
    }

    hostConfig.gpsSentenceSink = CheckingSink;
    hostConfig.gpsSourceMode = 0;
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(bufferSize)));
    hostConfig.gpsBuffer = buffer;
    hostConfig.gpsBufferSize = bufferSize;

    int carry = 0;
    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t want = 1 + (seed >> 16) % 400;
        if (currentMethod == 1) {
            // One line per pass: up to a line feed or a full buffer.
            size_t n = 0;
            memset(buffer, 0, static_cast<size_t>(bufferSize));
            while (at < size && n < static_cast<size_t>(bufferSize)) {
                buffer[n++] = static_cast<char>(data[at++]);
                if (buffer[n - 1] == '\n')
                    break;
            }
            carry = 0;
            DeliverGpsData(1, static_cast<int>(n), &carry);
            continue;
        }
        if (carry < 0 || carry >= kSentenceCapacity - 1)
            abort();
        size_t room = static_cast<size_t>(bufferSize - carry - 1);
        size_t n = want < room ? want : room;
        if (n > size - at)
            n = size - at;
        memset(buffer + carry, 0, static_cast<size_t>(bufferSize - carry));
        memcpy(buffer + carry, data + at, n);
        at += n;
        size_t held = static_cast<size_t>(carry) + n;
        carry = 0;
        DeliverGpsData(3, static_cast<int>(held), &carry);
    }
    hostConfig.gpsBuffer = nullptr;
    free(buffer);
    return 0;
}
