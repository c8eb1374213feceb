// The platform layer's reset for tests, beside the module's
// ModuleStateReset: each family back to what a fresh load has.
#include "platform/pl_syscall.h"
#include "platform/platform.h"

void PlReset()
{
    PlClockLeave();
    PlClockUseVirtual(false);
    PlRestoreSystemCalls();
    PlAudioTestReset(nullptr);
    PlMessageQueuesReset();
}
