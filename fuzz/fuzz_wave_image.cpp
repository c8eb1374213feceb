// Drives the sound player's two RIFF/WAVE readers with arbitrary bytes.
//
// The image reader is handed an image whose RIFF size matches the bytes
// actually there (the host gives a whole image; the reader may trust its
// size field), in a buffer of exactly that size, so any read past it is a
// fault.  The same bytes, written to a file, go through the file reader,
// and the two must agree: both find the same format and the same samples,
// or both refuse.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/audio/pl_audio_internal.h"

namespace {

// The file reader gives up after this many chunks; the image reader does
// not, so they only have to agree on images too small to hold as many.
constexpr size_t kFileChunkLimit = 64;

int SoundFile()
{
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("fuzz-wave", MFD_CLOEXEC);
        if (fd < 0)
            abort();
    }
    return fd;
}

void CheckFormat(const PlAudioFormat &f)
{
    if (f.channels < 1 || f.channels > 2 || (f.bits != 8 && f.bits != 16))
        abort();
    if (f.rate < 1000 || f.rate > 192000)
        abort();
    if (f.blockAlign != f.channels * f.bits / 8 || f.bytesPerSec != f.rate * f.blockAlign)
        abort();
}

bool SameFormat(const PlAudioFormat &a, const PlAudioFormat &b)
{
    return a.channels == b.channels && a.bits == b.bits && a.rate == b.rate && a.blockAlign == b.blockAlign &&
           a.bytesPerSec == b.bytesPerSec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t inputSize)
{
    // Every image has at least the RIFF tag and its size.
    size_t size = inputSize < 8 ? 8 : inputSize;
    if (size - 8 > UINT32_MAX)
        return 0;
    uint8_t *image = static_cast<uint8_t *>(malloc(size));
    memset(image, 0, size);
    memcpy(image, input, inputSize);
    uint32_t riffSize = static_cast<uint32_t>(size - 8);
    for (int i = 0; i < 4; ++i)
        image[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));

    PlAudioFormat imageFmt;
    const uint8_t *data = nullptr;
    uint32_t dataLen = 0;
    bool imageOk = PlAudioParseWaveImage(image, &imageFmt, &data, &dataLen);
    if (imageOk) {
        CheckFormat(imageFmt);
        // The samples follow the header and a chunk header, inside the image.
        if (data < image + 20 || data > image + size || dataLen > static_cast<size_t>(image + size - data))
            abort();
    }

    int fd = SoundFile();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, image, size, 0) != static_cast<ssize_t>(size) ||
        lseek(fd, 0, SEEK_SET) != 0)
        abort();
    PlAudioFormat fileFmt;
    uint64_t fileLen = 0;
    bool fileOk = PlAudioParseWaveFile(fd, &fileFmt, &fileLen);
    if (fileOk) {
        CheckFormat(fileFmt);
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 20 || static_cast<size_t>(at) > size)
            abort();
        // What the file has of its samples is what the image reader gives.
        uint64_t there = size - static_cast<size_t>(at);
        uint64_t expectLen = fileLen < there ? fileLen : there;
        if (!imageOk || !SameFormat(imageFmt, fileFmt) || data != image + at || dataLen != expectLen)
            abort();
    } else if (imageOk && size < 12 + 8 * kFileChunkLimit) {
        abort();
    }

    free(image);
    return 0;
}
