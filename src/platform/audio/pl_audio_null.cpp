// The null output: takes every byte when it is due and plays nothing.  The
// stream loop does the pacing, so callers see buffers come back at the
// rate they would have played.  It never fails, which is why it is the last
// entry of the backend list: an output that fails, mid-stream or at open,
// continues on it.
#include "platform/audio/pl_audio_internal.h"

namespace {

PlAudioOpenResult NullOpen(PlAudioBackendState *, const PlAudioFormat *, PlAudioKind) { return PL_AUDIO_OPENED; }

long NullWrite(PlAudioBackendState *, const PlAudioFormat *, const uint8_t *, size_t len)
{
    return static_cast<long>(len);
}

void NullStop(PlAudioBackendState *, const PlAudioFormat *, uint64_t, uint64_t) {}

void NullClose(PlAudioBackendState *, const PlAudioFormat *) {}

constexpr PlAudioBackend Describe()
{
    PlAudioBackend b{};
    b.name = "null";
    b.pacing = &plAudioClockPacing;
    b.automatic = true;
    b.silent = true;
    b.open = NullOpen;
    b.write = NullWrite;
    b.stop = NullStop;
    b.close = NullClose;
    return b;
}

} // namespace

const PlAudioBackend plAudioNullBackend = Describe();
