// The platform layer's reset for tests (PlReset, platform.h), beside the
// module's ModuleStateReset.  The system keeps the rest of what the Linux
// family resets (devices, windows, thread queues); the clock is ours.
#include "platform/win/pl_win.h"

void PlReset()
{
    PlClockLeave();
    PlClockUseVirtual(false);
}
