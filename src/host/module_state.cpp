// The one reset of the module's state, over the subsystems' own resets.
#include "host/module_state.h"

#include <cstring>

#include "config/host_config.h"
#include "gps/gps_internal.h"
#include "prompt/prompt_state.h"
#include "route/route_internal.h"

void ModuleStateReset()
{
    GpsStateReset();
    RouteStateReset();
    PromptStateReset();
    HostConfig zero;
    memset(&zero, 0, sizeof zero);
    CopyHostConfig(&zero);
}
