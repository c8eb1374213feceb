// The prompt subsystem's state record (its reset, which resets each part,
// is with playback, the part above the others).
#include "prompt/prompt_state.h"

// Laid down at build time (aggregate initialisation of constants only), so
// the library needs no load-time initialiser for it.
PromptState promptState = {};

PromptTiming &promptTiming = promptState.timing;
