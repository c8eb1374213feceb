// The system sound player.  Each sound plays on a device slot of its own
// (kind PL_AUDIO_SOUND) through the same output thread as the wave-out
// devices: a memory image as one buffer read in place, a file through two
// blocks that the output thread refills as they come back.  Only one sound
// plays at a time: every call stops the one before.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/audio/pl_audio_internal.h"
#include "platform/io/pl_path.h"
#include "platform/thread/pl_thread.h"

bool PlSoundRefill(PlAudioSlot *s, WAVEHDR *h)
{
    if (s->soundFd < 0 || s->soundLeft == 0)
        return false;
    size_t want = s->soundLeft < kPlSoundBlock ? static_cast<size_t>(s->soundLeft) : kPlSoundBlock;
    long got = PlAudioReadFull(s->soundFd, reinterpret_cast<uint8_t *>(h->lpData), want);
    if (got <= 0) {
        s->soundLeft = 0;
        return false;
    }
    s->soundLeft = static_cast<size_t>(got) < want ? 0 : s->soundLeft - static_cast<uint64_t>(got);
    h->dwBufferLength = static_cast<DWORD>(got);
    return true;
}

void PlSoundStopAll()
{
    for (PlAudioSlot &slot : plAudio.slots) {
        PlAudioSlot *s = &slot;
        PlAudioLock();
        bool live = s->state == PL_SLOT_OPEN && s->kind == PL_AUDIO_SOUND && s->thread != nullptr;
        if (!live) {
            PlAudioUnlock();
            continue;
        }
        s->holds++; // keeps the slot from being reaped under us
        PlAudioResetSlotUnlocks(s);
        PlAudioWaitAndReapHeld(s);
    }
}

BOOL PlSoundIsPlaying()
{
    PlCheckTerminate();
    bool playing = false;
    PlAudioLock();
    for (const PlAudioSlot &slot : plAudio.slots) {
        // Every buffer of a sound comes back once the device has played it;
        // a sound whose buffers are all back has been heard out, even while
        // its thread is still closing the output.
        if (slot.state == PL_SLOT_OPEN && slot.kind == PL_AUDIO_SOUND && !slot.threadEnded &&
            !(slot.soundQueued && slot.head == nullptr))
            playing = true;
    }
    PlAudioUnlock();
    return playing ? TRUE : FALSE;
}

namespace {

// Opens the source of a sound: the image in place, or the file at its
// first sample (*fd then owns it).
bool OpenSource(LPCWSTR sound, DWORD flags, PlAudioFormat *fmt, const uint8_t **data, uint32_t *dataLen, int *fd,
                uint64_t *fileLeft)
{
    if (flags & SND_MEMORY)
        return PlAudioParseWaveImage(reinterpret_cast<const uint8_t *>(sound), fmt, data, dataLen);
    char path[4096];
    if (!PlUtf16ToPath(sound, path, sizeof path))
        return false;
    *fd = open(path, O_RDONLY | O_CLOEXEC);
    if (*fd < 0)
        return false;
    if (!PlAudioParseWaveFile(*fd, fmt, fileLeft)) {
        close(*fd);
        *fd = -1;
        return false;
    }
    return true;
}

void QueueSound(PlAudioSlot *s, WAVEHDR *h)
{
    h->dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
    PlAudioLock();
    PlAudioAppendLocked(s, h);
    PlAudioUnlock();
}

// Queues the first buffers of a sound: the image, or the file's first two
// blocks.
void QueueFirstBlocks(PlAudioSlot *s, const uint8_t *data, uint32_t dataLen)
{
    if (s->soundFd < 0) {
        WAVEHDR *h = &s->soundHeader[0];
        memset(h, 0, sizeof *h);
        h->lpData = reinterpret_cast<LPSTR>(const_cast<uint8_t *>(data));
        h->dwBufferLength = dataLen;
        QueueSound(s, h);
        return;
    }
    for (int i = 0; i < 2; ++i) {
        WAVEHDR *h = &s->soundHeader[i];
        memset(h, 0, sizeof *h);
        h->lpData = reinterpret_cast<LPSTR>(s->soundBlock[i]);
        if (!PlSoundRefill(s, h))
            break;
        QueueSound(s, h);
    }
}

} // namespace

BOOL PlaySoundW(LPCWSTR sound, HMODULE, DWORD flags)
{
    PlCheckTerminate();
    PlSoundStopAll();
    if (sound == nullptr)
        return TRUE;

    PlAudioFormat fmt;
    const uint8_t *data = nullptr;
    uint32_t dataLen = 0;
    int fd = -1;
    uint64_t fileLeft = 0;
    if (!OpenSource(sound, flags, &fmt, &data, &dataLen, &fd, &fileLeft))
        return FALSE;

    PlAudioSlot *s = nullptr;
    if (PlAudioOpenSlot(PL_AUDIO_SOUND, &fmt, 0, 0, &s, fd, fileLeft) != MMSYSERR_NOERROR) {
        if (fd >= 0)
            close(fd);
        return FALSE;
    }
    QueueFirstBlocks(s, data, dataLen);
    bool wait = !(flags & SND_ASYNC);
    PlAudioLock();
    s->soundQueued = true;
    if (!wait)
        s->holds--; // a waiting caller keeps the hold it took at the open
    HANDLE wake = s->wake;
    PlAudioUnlock();
    SetEvent(wake);
    if (wait)
        PlAudioWaitAndReapHeld(s);
    return TRUE;
}
