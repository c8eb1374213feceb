// Cutting the byte stream into sentences and handing them to the host.
//
// Only three byte values mean anything here: zero (end of the data), the
// dollar sign (start of a sentence) and the line feed (end of one).
// Everything else passes through unchanged, checksums and all.
#include <cstring>

#include "gps/gps_internal.h"

// The step ends at the first zero byte, line feed or second dollar sign
// among the first capacity bytes (memchr finds them: a byte-at-a-time loop
// costs more than the read that brought the sentence), or when those run
// out.
const char *FrameSentence(const char *source, const char *end, char *destination, int capacity, int16_t *length)
{
    size_t available = source < end ? static_cast<size_t>(end - source) : 0;
    bool full = available >= static_cast<size_t>(capacity);
    size_t scan = full ? static_cast<size_t>(capacity) : available;
    enum { kRanOut, kZero, kLineFeed, kSecondDollar } stop = kRanOut;
    size_t at = scan;
    if (const void *feed = memchr(source, '\n', scan)) {
        at = static_cast<size_t>(static_cast<const char *>(feed) - source);
        stop = kLineFeed;
    }
    if (const void *zero = memchr(source, '\0', at)) {
        at = static_cast<size_t>(static_cast<const char *>(zero) - source);
        stop = kZero;
    }
    if (const void *first = memchr(source, '$', at)) {
        size_t from = static_cast<size_t>(static_cast<const char *>(first) - source) + 1;
        if (const void *second = memchr(source + from, '$', at - from)) {
            at = static_cast<size_t>(static_cast<const char *>(second) - source);
            stop = kSecondDollar;
        }
    }
    int j = static_cast<int>(at);
    switch (stop) {
    case kZero:
        memcpy(destination, source, at);
        *length = static_cast<int16_t>(j);
        return source + at;
    case kLineFeed:
        memcpy(destination, source, at + 1);
        destination[j + 1] = '\0'; // j + 1 <= capacity: the buffer's extra byte
        *length = static_cast<int16_t>(j);
        return source + at + 1;
    case kSecondDollar:
        // The next sentence begins before this one ended: close this one
        // with a line feed of its own.
        memcpy(destination, source, at);
        if (j + 1 < capacity) {
            destination[j] = '\n';
            destination[j + 1] = '\0';
            *length = static_cast<int16_t>(j + 1);
        } else {
            destination[j - 1] = '\n';
            destination[j] = '\0';
            *length = static_cast<int16_t>(j);
        }
        return source + at;
    case kRanOut:
        break;
    }
    memcpy(destination, source, at);
    if (!full) {
        *length = static_cast<int16_t>(j);
        return source + at;
    }
    // Full without a line feed: give back the last byte so the next step
    // starts with it.
    destination[capacity - 1] = '\0';
    *length = static_cast<int16_t>(capacity - 1);
    return source + capacity - 1;
}

namespace {

void PaceReplay()
{
    if (GpsReplaying())
        GpsPause(kReplayPauseMs);
}

// Each sentence handed over is also where a reader that is being
// terminated leaves, sink or no sink, so a long read never keeps it.
void CallSink(const char *sentence, int length)
{
    CusDllGpsSentenceSink sink = hostConfig.gpsSentenceSink;
    if (sink != nullptr)
        PlCallHost(sink, sentence, length);
    else
        PlCheckTerminate();
}

void HandToHost(const char *sentence, int length)
{
    int from = GpsGateAdmit(sentence, length);
    if (from >= 0)
        CallSink(sentence + from, length - from);
    else
        PlCheckTerminate();
}

// A line cut to fit has lost its end, checksum included: to the gate it is
// an over-long line (or a binary run).
void HandCutLineToHost(const char *line, int length)
{
    if (gpsState.gate.mode != kGatePass)
        GpsGateCountDropped(line, length, kGateOverLong);
    if (gpsState.gate.mode == kGateDrop)
        PlCheckTerminate();
    else
        CallSink(line, length);
}

// A zero byte on the line is noise: it goes, and the bytes around it are
// framed as if it had never come.  The freed tail is zeroed again.
int DropZeroBytes(char *data, int length)
{
    char *zero = static_cast<char *>(memchr(data, 0, static_cast<size_t>(length)));
    if (zero == nullptr)
        return length;
    char *out = zero;
    for (const char *in = zero; in < data + length; ++in)
        if (*in != '\0')
            *out++ = *in;
    int kept = static_cast<int>(out - data);
    memset(out, 0, static_cast<size_t>(length - kept));
    return kept;
}

} // namespace

void DeliverGpsData(int readMethod, int length, int *carryLength)
{
    char *buffer = GpsBufferNow();
    int bufferSize = hostConfig.gpsBufferSize;
    if (buffer == nullptr || bufferSize < kMinGpsBufferSize || length <= 0)
        return;
    char sentenceBuffer[kSentenceBufferSize];

    if (readMethod == kReadByteByByte) {
        // One line per pass, line feed included.  A line that does not fit
        // the sentence buffer with its line feed is cut to 255 bytes.
        int kept = length < bufferSize ? length : bufferSize;
        bool wholeLine = kept == kSentenceCapacity && buffer[kept - 1] == '\n';
        bool cut = kept >= kSentenceCapacity && !wholeLine;
        if (cut)
            kept = kSentenceCapacity - 1;
        memset(sentenceBuffer, 0, sizeof sentenceBuffer);
        memcpy(sentenceBuffer, buffer, static_cast<size_t>(kept));
        PaceReplay();
        if (cut)
            HandCutLineToHost(sentenceBuffer, kept);
        else
            HandToHost(sentenceBuffer, kept);
        return;
    }

    // Every read leaves at least one zero byte behind its data.
    int dataLength = DropZeroBytes(buffer, length < bufferSize ? length : bufferSize - 1);
    const char *end = buffer + dataLength;
    const char *position = buffer;
    for (;;) {
        memset(sentenceBuffer, 0, sizeof sentenceBuffer);
        int16_t framed = 0;
        const char *next = FrameSentence(position, end, sentenceBuffer, kSentenceCapacity, &framed);
        if (next > position && next[-1] == '\n') {
            if (framed > 0) { // an empty line is passed over
                PaceReplay();
                HandToHost(sentenceBuffer, framed);
            }
            position = next;
            continue;
        }
        if (framed <= 0) {
            PaceReplay();
            return;
        }
        if (next < end && *next == '$' && framed < kSentenceCapacity - 1) {
            // Cut short by the next sentence's dollar sign: it is complete as
            // far as it goes, and the next one starts right here.
            PaceReplay();
            HandToHost(sentenceBuffer, framed - 1);
            position = next;
            continue;
        }
        if (framed >= kSentenceCapacity - 1) {
            // 255 bytes without a line feed: noise, dropped.  A sentence that
            // begins inside it (after binary data, say) is framed from its
            // dollar sign, so what came before cannot cost it.
            const void *dollar =
                next - position > 1 ? memchr(position + 1, '$', static_cast<size_t>(next - position - 1)) : nullptr;
            const char *resume = dollar != nullptr ? static_cast<const char *>(dollar) : next;
            GpsGateCountDropped(position, static_cast<int>(resume - position), kGateOverLong);
            position = resume;
            continue;
        }
        // Unfinished: keep it at the front for the next read to join.
        *carryLength = framed;
        memset(buffer, 0, static_cast<size_t>(bufferSize));
        memcpy(buffer, sentenceBuffer, static_cast<size_t>(framed));
        return;
    }
}
