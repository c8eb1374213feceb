// The system sound player, and how long its sound plays.
#include <atomic>
#include <cstring>

#include "platform/win/pl_win.h"

#undef PlaySoundW

namespace {

// When the sound last given to the player has played out (PlNowMs), 0 when
// none plays.
std::atomic<uint64_t> soundEndsAt{0};

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

} // namespace

uint64_t PlWaveImagePlayingMs(const uint8_t *img)
{
    if (memcmp(img, "RIFF", 4) != 0 || Le32(img + 4) < 4 || memcmp(img + 8, "WAVE", 4) != 0)
        return 0;
    uint64_t end = uint64_t{Le32(img + 4)} + 8;
    uint64_t at = 12;
    uint32_t bytesPerSecond = 0;
    while (at + 8 <= end) {
        uint32_t size = Le32(img + at + 4);
        uint64_t avail = end - (at + 8);
        if (memcmp(img + at, "fmt ", 4) == 0 && size >= 16 && size <= avail) {
            bytesPerSecond = Le32(img + at + 8 + 8);
        } else if (memcmp(img + at, "data", 4) == 0) {
            if (bytesPerSecond == 0)
                return 0;
            uint64_t bytes = size < avail ? size : avail;
            return (bytes * 1000 + bytesPerSecond - 1) / bytesPerSecond;
        }
        at += 8 + uint64_t{size} + (size & 1);
    }
    return 0;
}

BOOL PlPlaySound(const void *sound, HMODULE module, DWORD flags)
{
    // Every call stops the sound that plays.
    soundEndsAt.store(0);
    BOOL played = ::PlaySoundW(static_cast<LPCWSTR>(sound), module, flags);
    if (played && sound != nullptr && (flags & SND_MEMORY) != 0 && (flags & SND_ASYNC) != 0) {
        uint64_t ms = PlWaveImagePlayingMs(static_cast<const uint8_t *>(sound));
        if (ms != 0)
            soundEndsAt.store(PlNowMs() + ms);
    }
    return played;
}

BOOL PlSoundIsPlaying()
{
    uint64_t endsAt = soundEndsAt.load();
    return endsAt != 0 && PlNowMs() < endsAt ? TRUE : FALSE;
}
