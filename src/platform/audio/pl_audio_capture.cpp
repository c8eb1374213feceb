// The capture output: each output writes what it plays, after its volume,
// to its own canonical WAV file DIR/NNNNNN-KIND.wav, numbered in the order
// outputs are opened, after the highest number already in DIR; past
// 999999 the number is 'z' and ten digits (DIR/zNNNNNNNNNN-KIND.wav), which
// sort after the six-digit names, so that name order stays opening order.  Bytes are written when their playing time
// begins; a stop cuts the file back to what had its time, so the file holds exactly what was played.  The header is
// brought up to date whenever the stream stops and when the output closes.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/audio/pl_audio_internal.h"
#include "platform/pl_syscall.h"

namespace {

// The capture directory and the number of the last file made, kept from
// the selection.
struct CaptureSelection {
    char dir[4096];
    std::atomic<unsigned> seq;
};

CaptureSelection selection = {{0}, {0}};

// An output's own record in its slot.
struct CaptureState {
    int fd;
    uint64_t fileBytes; // data bytes in the file
};

CaptureState *StateOf(PlAudioBackendState *st) { return PlAudioStateOf<CaptureState>(st); }

constexpr unsigned kSixDigitMax = 999999;

// The highest number of the capture files already there, so a new run adds
// to a capture directory instead of overwriting it.
unsigned HighestCaptureNumber(const char *dir)
{
    unsigned highest = 0;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return 0;
    while (const dirent *e = readdir(d)) {
        const char *name = e->d_name;
        bool wide = name[0] == 'z';
        if (wide)
            ++name;
        size_t digits = 0;
        unsigned long long value = 0;
        while (digits < 10 && name[digits] >= '0' && name[digits] <= '9')
            value = value * 10 + static_cast<unsigned long long>(name[digits++] - '0');
        size_t len = strlen(name);
        if ((wide ? digits != 10 : digits < 6 || digits > 9) || name[digits] != '-' || len < 4 ||
            strcmp(name + len - 4, ".wav") != 0)
            continue;
        if (value > highest && value < 0xFFFFFFF0ul)
            highest = static_cast<unsigned>(value);
    }
    closedir(d);
    return highest;
}

// "capture:DIR": DIR must be given and fit; trailing slashes go.
bool CaptureSelect(const char *dir)
{
    if (dir[0] == '\0' || strlen(dir) >= sizeof selection.dir)
        return false;
    snprintf(selection.dir, sizeof selection.dir, "%s", dir);
    size_t n = strlen(selection.dir);
    while (n > 1 && selection.dir[n - 1] == '/')
        selection.dir[--n] = '\0';
    selection.seq.store(HighestCaptureNumber(selection.dir));
    return true;
}

void CaptureForget()
{
    selection.dir[0] = '\0';
    selection.seq.store(0);
}

void PutLe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void PutLe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// A four-character chunk tag (not a string: no terminator).
void PutTag(uint8_t *p, const char *tag)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(tag[i]);
}

// The 44-byte header; sizes saturate rather than wrap past 4 GiB.
bool WriteHeader(int fd, const PlAudioFormat *fmt, uint64_t dataBytes)
{
    uint32_t data = dataBytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(dataBytes);
    uint8_t h[44];
    PutTag(h, "RIFF");
    PutLe32(h + 4, 36 + data);
    PutTag(h + 8, "WAVE");
    PutTag(h + 12, "fmt ");
    PutLe32(h + 16, 16);
    PutLe16(h + 20, WAVE_FORMAT_PCM);
    PutLe16(h + 22, static_cast<uint16_t>(fmt->channels));
    PutLe32(h + 24, fmt->rate);
    PutLe32(h + 28, fmt->bytesPerSec);
    PutLe16(h + 32, static_cast<uint16_t>(fmt->blockAlign));
    PutLe16(h + 34, static_cast<uint16_t>(fmt->bits));
    PutTag(h + 36, "data");
    PutLe32(h + 40, data);
    return pwrite(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
}

PlAudioOpenResult CaptureOpen(PlAudioBackendState *bst, const PlAudioFormat *fmt, PlAudioKind kind)
{
    CaptureState *st = PlAudioStateInit<CaptureState>(bst);
    st->fd = -1;
    unsigned seq = selection.seq.fetch_add(1) + 1;
    char path[4096];
    const char *kindName = kind == PL_AUDIO_SOUND ? "sound" : "waveout";
    int n = seq <= kSixDigitMax ? snprintf(path, sizeof path, "%s/%06u-%s.wav", selection.dir, seq, kindName)
                                : snprintf(path, sizeof path, "%s/z%010u-%s.wav", selection.dir, seq, kindName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return PL_AUDIO_REFUSED;
    // Numbers continue after the files already there; one that appeared
    // meanwhile is not overwritten.
    // Owner-only: a capture is the voice the user heard, not for other users.
    // O_EXCL: a name another user put there first (a file, a link) is not
    // written through; the output is refused instead.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "cusdll: audio capture: cannot create %s: %s\n", path, strerror(errno));
        return PL_AUDIO_REFUSED;
    }
    if (!WriteHeader(fd, fmt, 0) || lseek(fd, 44, SEEK_SET) != 44) {
        // A file without its header would be taken for a capture.
        int err = errno;
        close(fd);
        unlink(path);
        fprintf(stderr, "cusdll: audio capture: cannot write %s: %s\n", path, strerror(err));
        return PL_AUDIO_REFUSED;
    }
    st->fd = fd;
    st->fileBytes = 0;
    return PL_AUDIO_OPENED;
}

// A write that failed may have left part of its bytes in the file: the file
// is cut back to the whole writes it holds, its header made to match, and
// closed.  The output then goes on without it.
void CaptureGiveUp(CaptureState *st, const PlAudioFormat *fmt, int err)
{
    fprintf(stderr, "cusdll: audio capture: write failed (%s); the file keeps %llu bytes of sound\n", strerror(err),
            static_cast<unsigned long long>(st->fileBytes));
    if (ftruncate(st->fd, static_cast<off_t>(44 + st->fileBytes)) != 0)
        fprintf(stderr, "cusdll: audio capture: cannot cut file: %s\n", strerror(errno));
    WriteHeader(st->fd, fmt, st->fileBytes);
    close(st->fd);
    st->fd = -1;
}

long CaptureWrite(PlAudioBackendState *bst, const PlAudioFormat *fmt, const uint8_t *data, size_t len)
{
    CaptureState *st = StateOf(bst);
    if (st->fd < 0)
        return -1;
    size_t done = 0;
    while (done < len) {
        ssize_t w = PlSysWrite(st->fd, data + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            CaptureGiveUp(st, fmt, w < 0 ? errno : ENOSPC);
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    st->fileBytes += len;
    return static_cast<long>(len);
}

void CaptureStop(PlAudioBackendState *bst, const PlAudioFormat *fmt, uint64_t writtenBytes, uint64_t playedBytes)
{
    CaptureState *st = StateOf(bst);
    if (st->fd < 0)
        return;
    uint64_t unplayed = writtenBytes > playedBytes ? writtenBytes - playedBytes : 0;
    if (unplayed > st->fileBytes)
        unplayed = st->fileBytes;
    if (unplayed > 0) {
        st->fileBytes -= unplayed;
        if (ftruncate(st->fd, static_cast<off_t>(44 + st->fileBytes)) != 0 ||
            lseek(st->fd, static_cast<off_t>(44 + st->fileBytes), SEEK_SET) < 0)
            fprintf(stderr, "cusdll: audio capture: cannot cut file: %s\n", strerror(errno));
    }
    WriteHeader(st->fd, fmt, st->fileBytes);
}

void CaptureClose(PlAudioBackendState *bst, const PlAudioFormat *fmt)
{
    CaptureState *st = StateOf(bst);
    if (st->fd < 0)
        return;
    WriteHeader(st->fd, fmt, st->fileBytes);
    close(st->fd);
    st->fd = -1;
}

constexpr PlAudioBackend Describe()
{
    PlAudioBackend b{};
    b.name = "capture";
    b.pacing = &plAudioClockPacing;
    b.fallbackWhenRefused = true; // a capture that cannot make its file plays on without sound
    b.select = CaptureSelect;
    b.forget = CaptureForget;
    b.open = CaptureOpen;
    b.write = CaptureWrite;
    b.stop = CaptureStop;
    b.close = CaptureClose;
    return b;
}

} // namespace

const PlAudioBackend plAudioCaptureBackend = Describe();

unsigned PlAudioCaptureCount() { return selection.seq.load(); }
