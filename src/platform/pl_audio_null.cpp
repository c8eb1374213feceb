// The null output: takes every byte when it is due and plays nothing.  The
// device core does the pacing, so callers see buffers come back at the
// rate they would have played.  It never fails, which is why an output that
// fails mid-stream continues on it.
#include "pl_audio_internal.h"

namespace {

bool NullOpen(PlAudioBackendState *, const PlAudioFormat *, PlAudioKind, unsigned) { return true; }

long NullWrite(PlAudioBackendState *, const PlAudioFormat *, const uint8_t *, size_t len)
{
    return static_cast<long>(len);
}

void NullStop(PlAudioBackendState *, const PlAudioFormat *, uint64_t, uint64_t) {}

void NullClose(PlAudioBackendState *, const PlAudioFormat *) {}

} // namespace

const PlAudioBackend plAudioNullBackend = {"null", true, NullOpen, NullWrite, nullptr, NullStop, NullClose};
