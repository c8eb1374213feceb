// The Windows family's parts that only desktop Windows needs or has:
// EventModify built from the event calls, and the handle count of the
// tests.
#include "platform/win/pl_win.h"

BOOL EventModify(HANDLE event, DWORD function)
{
    switch (function) {
    case EVENT_SET:
        return PlSetEvent(event);
    case EVENT_RESET:
        return ResetEvent(event);
    case EVENT_PULSE:
        return PulseEvent(event);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

// Counted by probing the handle values (multiples of 4) below 64 K:
// GetProcessHandleCount answers 0 under Wine.
int PlProbeHandleCount()
{
    int count = 0;
    DWORD flags = 0;
    for (UINT_PTR value = 4; value < 0x10000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            count++;
    return count;
}
