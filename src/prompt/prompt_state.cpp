// The prompt subsystem's state record and its reset.
#include "prompt/prompt_state.h"

#include "prompt/prompt_internal.h"
#include "prompt/voice_notify.h"

// Laid down at build time (aggregate initialisation of constants only), so
// the library needs no load-time initialiser for it.
PromptState promptState = {};

PromptTiming &promptTiming = promptState.timing;

void PromptStateReset()
{
    PromptPlaybackReset();
    VoiceNotifyReset();
    VolumeReset();
}
