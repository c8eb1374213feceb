// The sound player's readers of RIFF/WAVE data: a sound image in memory and
// a sound file.  Only PCM formats the wave-out devices play are taken.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/audio/pl_audio_internal.h"

namespace {

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool FormatFromChunk(const uint8_t *p, uint32_t size, PlAudioFormat *out)
{
    if (size < 16)
        return false;
    WAVEFORMATEX f;
    f.wFormatTag = Le16(p);
    f.nChannels = Le16(p + 2);
    f.nSamplesPerSec = Le32(p + 4);
    f.nAvgBytesPerSec = Le32(p + 8);
    f.nBlockAlign = Le16(p + 12);
    f.wBitsPerSample = Le16(p + 14);
    f.cbSize = 0;
    return PlAudioValidFormat(&f, out);
}

} // namespace

// Finds the format and the samples of a RIFF/WAVE image in memory.  The
// image has no size but its own, so nothing beyond its RIFF size is read.
bool PlAudioParseWaveImage(const uint8_t *img, PlAudioFormat *fmt, const uint8_t **data, uint32_t *dataLen)
{
    // The form type is inside the RIFF size only when that is at least 4.
    if (memcmp(img, "RIFF", 4) != 0 || Le32(img + 4) < 4 || memcmp(img + 8, "WAVE", 4) != 0)
        return false;
    uint64_t end = uint64_t{Le32(img + 4)} + 8;
    uint64_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= end) {
        uint32_t size = Le32(img + at + 4);
        const uint8_t *body = img + at + 8;
        uint64_t avail = end - (at + 8);
        if (memcmp(img + at, "fmt ", 4) == 0) {
            if (size > avail || !FormatFromChunk(body, size, fmt))
                return false;
            haveFormat = true;
        } else if (memcmp(img + at, "data", 4) == 0) {
            if (!haveFormat)
                return false;
            *data = body;
            *dataLen = static_cast<uint32_t>(size < avail ? size : avail);
            return true;
        }
        at += 8 + uint64_t{size} + (size & 1);
    }
    return false;
}

long PlAudioReadFull(int fd, uint8_t *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

// Finds the format and the data chunk of a WAV file; leaves fd at the
// first sample.
bool PlAudioParseWaveFile(int fd, PlAudioFormat *fmt, uint64_t *dataLen)
{
    uint8_t h[40];
    if (PlAudioReadFull(fd, h, 12) != 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    for (int chunks = 0; chunks < 64; ++chunks) {
        if (PlAudioReadFull(fd, h, 8) != 8)
            return false;
        uint32_t size = Le32(h + 4);
        if (memcmp(h, "data", 4) == 0) {
            *dataLen = size;
            return haveFormat;
        }
        uint64_t skip = uint64_t{size} + (size & 1);
        if (memcmp(h, "fmt ", 4) == 0) {
            uint32_t take = size < sizeof h ? size : static_cast<uint32_t>(sizeof h);
            if (PlAudioReadFull(fd, h, take) != static_cast<long>(take) || !FormatFromChunk(h, take, fmt))
                return false;
            haveFormat = true;
            skip -= take;
        }
        if (skip > 0 && lseek(fd, static_cast<off_t>(skip), SEEK_CUR) < 0)
            return false;
    }
    return false;
}
