// Drives the GPS reader's read methods and framing with arbitrary bytes on
// a real serial line (a pty), and checks what the sink gets against the
// bytes that went in.
//
// Input: byte 0 picks the read method (bit 0 byte by byte; else bit 6
// event-driven, or polled), the buffer size (bits 1-2), the checksum gate's
// setting (bits 3-4) and whether the stream first goes through the gpsd
// filter, as from a gpsd:// port (bit 5); byte 1 the seed of the write
// sizes; the rest is the byte stream.  Each pass is the reader's own: the
// method reads behind the carried piece, then the framing delivers and may
// carry a new piece.  The polled method finds the stream on the line in
// pieces put there between passes; the event-driven method reads a full
// request, so it gets exactly that many bytes (a tail too short for another
// one is not sent); the byte-by-byte method, which waits for a line's end,
// finds it all there.  All waits run on the virtual clock.
//
// Checks, besides the sink's shape: every text the sink gets is a run of
// consecutive input bytes (zero bytes left out in the framed methods),
// later than the previous text, so nothing is invented, repeated or
// reordered; every clean sentence of the input (a dollar sign, at most 253
// more bytes none of which is a dollar sign, line feed or zero, then a line
// feed; byte by byte, at a line's start) reaches the sink whole, at the end
// of a text (when dropping, those that pass the gate); with the gate
// dropping, every sentence the sink sees passes it; after the gpsd filter no
// line begins with '{'; and the methods take every byte that was sent.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_internal.h"
#include "platform/io/pl_file_internal.h"
#include "platform/thread/pl_clock.h"

namespace {

int currentMethod = 3;
std::vector<std::string> delivered;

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
    } else {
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
    delivered.emplace_back(text, static_cast<size_t>(length));
}

char16_t *ToWide(const char *text, char16_t *out, int32_t capacity)
{
    int32_t i = 0;
    for (; i + 1 < capacity && text[i] != 0; i++)
        out[i] = static_cast<unsigned char>(text[i]);
    out[i] = 0;
    return out;
}

int master = -1;

// A pty for the receiver, found by the module as COM3, on the virtual clock.
bool SetUpOnce()
{
    PlClockUseVirtual(true);
    PlClockJoin();
    int slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        abort();
    close(slave); // the module opens its own
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    setenv("CUSDLL_COM3", name, 1);
    return true;
}

void Send(const uint8_t *bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(master, bytes + done, count - done);
        if (n <= 0)
            abort(); // the line holds more than any input brings
        done += static_cast<size_t>(n);
    }
}

// The clean sentences of the stream, each without its line feed: a dollar
// sign, at most 253 more bytes none of which is a dollar sign, line feed or
// zero, then a line feed.  Only those at a line's start when lineStart.
std::vector<std::string> CleanSentences(const std::string &stream, bool lineStart)
{
    std::vector<std::string> found;
    for (size_t at = stream.find('$'); at != std::string::npos; at = stream.find('$', at + 1)) {
        if (lineStart && at > 0 && stream[at - 1] != '\n')
            continue;
        size_t end = stream.find_first_of(std::string("$\n\0", 3), at + 1);
        if (end != std::string::npos && stream[end] == '\n' && end - at <= 254)
            found.push_back(stream.substr(at, end - at));
    }
    return found;
}

bool EndsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = SetUpOnce();
    (void)ready;
    if (size < 2)
        return 0;
    static const int kSizes[] = {256, 300, 1024, 2048};
    currentMethod = (data[0] & 1) != 0 ? 1 : (data[0] & 0x40) != 0 ? 0 : 3;
    int bufferSize = kSizes[(data[0] >> 1) & 3];
    static const GpsGateMode kModes[] = {kGatePass, kGateFlag, kGateDrop, kGateDrop};
    GpsGateMode gate = kModes[(data[0] >> 3) & 3];
    bool gpsdFiltered = (data[0] & 0x20) != 0;
    uint32_t seed = data[1] | 1u;
    data += 2;
    size -= 2;
    if (size > 3000)
        size = 3000; // within what the line buffers unread
    static uint8_t filtered[4096];
    if (gpsdFiltered) {
        // The filter works on what one read brought, in arbitrary pieces.
        static PlGpsdFilter filter;
        PlGpsdStartFilter(&filter);
        size_t kept = 0;
        for (size_t at = 0; at < size && kept + (size - at) <= sizeof filtered;) {
            size_t piece = 1 + (seed >> 20) % 64;
            seed = seed * 1103515245u + 12345u;
            if (piece > size - at)
                piece = size - at;
            memcpy(filtered + kept, data + at, piece);
            kept += PlGpsdKeepSentences(&filter, reinterpret_cast<char *>(filtered + kept), static_cast<DWORD>(piece));
            at += piece;
        }
        for (size_t i = 0; i < kept; ++i)
            if (filtered[i] == '{' && (i == 0 || filtered[i - 1] == '\n'))
                abort(); // one of gpsd's reports got through
        data = filtered;
        size = kept;
    }

    memset(&hostConfig, 0, sizeof hostConfig);
    gpsState.gate.mode = gate;
    hostConfig.gpsSentenceSink = CheckingSink;
    hostConfig.toWide = ToWide;
    hostConfig.gpsPortMode = currentMethod;
    hostConfig.baudRate = 4800;
    memcpy(hostConfig.portName, "COM3:", 6);
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    hostConfig.gpsBuffer = buffer.data();
    hostConfig.gpsBufferSize = bufferSize;
    delivered.clear();
    HANDLE port = OpenGpsPort(); // sets the line up for the method and purges it
    if (port == INVALID_HANDLE_VALUE)
        abort();

    size_t sent = 0, taken = 0;
    int carry = 0;
    for (;;) {
        // The next piece onto the line.
        size_t pending = sent - taken;
        size_t piece = 0;
        if (currentMethod == 0) {
            size_t request = static_cast<size_t>(bufferSize - carry - 1);
            if (request > pending + (size - sent))
                break; // too short for a full request
            piece = request - pending;
        } else if (currentMethod == 1) {
            piece = size - sent; // its lines are its own pieces
        } else if (sent < size) {
            seed = seed * 1103515245u + 12345u;
            piece = 1 + (seed >> 16) % 400;
            if (piece > size - sent)
                piece = size - sent;
        }
        Send(data + sent, piece);
        sent += piece;
        if (sent == taken)
            break;
        // One pass of the reader.
        int offset = carry;
        int got = currentMethod == 0   ? ReadEventDriven(port, offset)
                  : currentMethod == 1 ? ReadByteByByte(port, offset)
                                       : ReadPolled(port, offset);
        carry = 0;
        if (got < 1) {
            // Only the byte-by-byte method gives up on bytes it took: a last
            // line that never ends.
            if (currentMethod != 1 || sent != size)
                abort();
            break;
        }
        taken += static_cast<size_t>(got);
        if (taken > sent || carry < 0)
            abort();
        DeliverGpsData(currentMethod, offset + got, &carry);
        if (carry < 0 || carry >= kSentenceCapacity - 1)
            abort();
    }
    CloseHandle(port);
    hostConfig.gpsBuffer = nullptr;

    // What went onto the line, as the framing sees it.
    std::string stream(reinterpret_cast<const char *>(data), sent);
    if (currentMethod != 1) {
        std::string kept;
        for (char c : stream)
            if (c != '\0')
                kept += c;
        stream = kept;
    }
    size_t cursor = 0;
    for (const std::string &text : delivered) {
        size_t at = stream.find(text, cursor);
        if (at == std::string::npos)
            abort(); // not a run of input bytes after the previous text
        cursor = at + text.size();
    }
    // The framed methods find a sentence wherever it starts (what came
    // before it on its line ends up in front of it, or is noise and goes);
    // the byte-by-byte method keeps lines, so only a line's first sentence
    // is sure to arrive.
    size_t next = 0;
    for (const std::string &sentence : CleanSentences(stream, currentMethod == 1)) {
        std::string tail = currentMethod == 1 ? sentence + "\n" : sentence;
        if (gate == kGateDrop && GpsSentenceFault(tail.data(), static_cast<int>(tail.size())) != kGateValid)
            continue; // dropped by the gate, as it should be
        while (next < delivered.size() && !EndsWith(delivered[next], tail))
            ++next;
        if (next == delivered.size())
            abort(); // a clean sentence was lost
        ++next;
    }
    return 0;
}
