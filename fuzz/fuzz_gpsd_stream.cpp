// What gpsd sends, arbitrary bytes, through the gpsd port's stream filter
// and the reader's framing, as a polled read on a gpsd:// port takes it.
//
// Input: byte 0 the seed of the read sizes, byte 1 the buffer size (bits
// 0-1); the rest is the stream.
//
// Checks: the filter keeps the same bytes whether the stream comes in one
// piece, byte by byte or in random pieces; no byte of one of gpsd's reports
// is kept (reports found here line by line, as the filter's rule has them:
// a '{' at a line's start or right after a report, to its closing brace,
// strings and escapes followed, ending at the line's end, or at the next
// line's end after a line feed inside a string); every text the sink gets
// is a run of kept bytes, in order; and every clean sentence outside the
// reports (a dollar sign, at most 253 more bytes none of which is a dollar
// sign, '!', line feed or zero, then a line feed) reaches the sink whole,
// at the end of a text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_internal.h"
#include "platform/io/pl_file_internal.h"

namespace {

std::vector<std::string> delivered;

void Sink(const char *text, int32_t length)
{
    if (text == nullptr || length <= 0 || length > kSentenceCapacity - 1)
        abort();
    delivered.emplace_back(text, static_cast<size_t>(length));
}

// Where the report that opens at `at` ends: past its closing brace, or at
// the line feed that ends it.
size_t ReportEnd(const std::string &s, size_t at)
{
    unsigned depth = 0;
    bool inString = false, escaped = false, carried = false;
    for (size_t i = at; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\n') {
            if (inString && !carried) {
                carried = true;
                continue;
            }
            return i;
        }
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{') {
            if (depth < 255)
                ++depth;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return s.size();
}

std::vector<bool> ReportBytes(const std::string &s)
{
    std::vector<bool> report(s.size(), false);
    size_t i = 0;
    bool opensReport = true; // at a line's start
    while (i < s.size()) {
        if (opensReport && s[i] == '{') {
            size_t end = ReportEnd(s, i);
            for (size_t k = i; k < end; ++k)
                report[k] = true;
            i = end;
            while (i < s.size() && s[i] == '\r')
                ++i;
            opensReport = i < s.size() && s[i] != '\n' && end > 0 && s[end - 1] == '}';
            if (!opensReport && i < s.size() && s[i] == '\n') {
                opensReport = true;
                ++i;
            }
            continue;
        }
        opensReport = s[i] == '\n';
        ++i;
    }
    return report;
}

std::string FilterInPieces(const std::string &in, uint32_t seed)
{
    PlGpsdFilter filter;
    PlGpsdStartFilter(&filter);
    std::string out;
    for (size_t at = 0; at < in.size();) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 700;
        if (piece > in.size() - at)
            piece = in.size() - at;
        std::string part = in.substr(at, piece);
        DWORD kept = PlGpsdKeepSentences(&filter, &part[0], static_cast<DWORD>(part.size()));
        if (kept > part.size())
            abort();
        out += part.substr(0, kept);
        at += piece;
    }
    return out;
}

bool EndsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t seed = data[0] | 1u;
    static const int kSizes[] = {256, 300, 1024, 2048};
    int bufferSize = kSizes[data[1] & 3];
    std::string stream(reinterpret_cast<const char *>(data + 2), size > 3002 ? 3000 : size - 2);

    // Byte by byte, so that each kept byte's place in the stream is known.
    PlGpsdFilter filter;
    PlGpsdStartFilter(&filter);
    std::vector<size_t> keptAt;
    std::string kept;
    for (size_t i = 0; i < stream.size(); ++i) {
        char c = stream[i];
        if (PlGpsdKeepSentences(&filter, &c, 1) == 1) {
            if (c != stream[i])
                abort();
            keptAt.push_back(i);
            kept += c;
        }
    }
    if (FilterInPieces(stream, seed) != kept || FilterInPieces(stream, ~seed) != kept)
        abort(); // the pieces a read brings changed what is kept
    std::vector<bool> report = ReportBytes(stream);
    for (size_t at : keptAt)
        if (report[at])
            abort(); // a byte of one of gpsd's reports got through

    // The framing as the polled method feeds it: reads behind the carried
    // piece, each leaving a zero byte behind its data.
    memset(&hostConfig, 0, sizeof hostConfig);
    gpsState.gate.mode = kGatePass;
    hostConfig.gpsSentenceSink = Sink;
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    hostConfig.gpsBuffer = buffer.data();
    hostConfig.gpsBufferSize = bufferSize;
    delivered.clear();
    int carry = 0;
    for (size_t at = 0; at < kept.size();) {
        seed = seed * 1103515245u + 12345u;
        size_t room = static_cast<size_t>(bufferSize - carry - 1);
        size_t got = 1 + (seed >> 16) % room;
        if (got > kept.size() - at)
            got = kept.size() - at;
        memset(buffer.data() + carry, 0, static_cast<size_t>(bufferSize - carry));
        memcpy(buffer.data() + carry, kept.data() + at, got);
        at += got;
        int offset = carry;
        carry = 0;
        DeliverGpsData(kReadPolled, offset + static_cast<int>(got), &carry);
        if (carry < 0 || carry >= kSentenceCapacity - 1)
            abort();
    }
    hostConfig.gpsBuffer = nullptr;

    size_t cursor = 0;
    for (const std::string &text : delivered) {
        size_t at = kept.find(text, cursor);
        if (at == std::string::npos)
            abort(); // not a run of kept bytes after the previous text
        cursor = at + text.size();
    }
    size_t next = 0;
    for (size_t at = stream.find('$'); at != std::string::npos; at = stream.find('$', at + 1)) {
        if (report[at])
            continue;
        size_t end = stream.find_first_of(std::string("$!\n\0", 4), at + 1);
        if (end == std::string::npos || stream[end] != '\n' || end - at > 254)
            continue;
        std::string sentence = stream.substr(at, end - at);
        while (next < delivered.size() && !EndsWith(delivered[next], sentence))
            ++next;
        if (next == delivered.size())
            abort(); // a sentence was lost
        ++next;
    }
    return 0;
}
