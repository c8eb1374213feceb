// The Windows family's parts that differ on CE.
#include "platform/win/pl_win.h"

// CE keeps no per-process handle table a program can probe; the count is
// test support, and the test suite does not run on CE.
int PlProbeHandleCount() { return -1; }
