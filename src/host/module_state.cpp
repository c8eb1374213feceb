// The one reset of the module's state, over the subsystems' own resets.
#include "host/module_state.h"

#include <cstring>

#include "config/host_config.h"
#include "gps/gps_internal.h"
#include "notify/notify.h"
#include "prompt/prompt_state.h"
#include "route/route_internal.h"
#include "speech/speech_internal.h"
#include "speech/tts_binding.h"

void ModuleStateReset()
{
    GpsStateReset();
    RouteStateReset();
    PromptStateReset();
    NotifyStateReset();
    // The speech channel and the engine binding give back what they hold
    // through the host's entries, so they go before the configuration.
    SpeechStateReset();
    TtsBindingReset();
    HostConfig zero;
    memset(&zero, 0, sizeof zero);
    CopyHostConfig(&zero);
}
