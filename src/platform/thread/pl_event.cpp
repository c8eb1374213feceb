// Events.
#include "platform/thread/pl_thread_internal.h"

using namespace plcore;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR)
{
    Lock();
    Object *obj = AllocObjectLocked(PL_OBJ_EVENT);
    HANDLE handle = nullptr;
    if (obj != nullptr) {
        obj->manualReset = manualReset != FALSE;
        obj->signalled = initialState != FALSE;
        handle = HandleOf(obj);
    }
    Unlock();
    return handle;
}

BOOL EventModify(HANDLE event, DWORD function)
{
    PlCheckTerminate();
    Lock();
    Object *obj = LookupLocked(event);
    if (obj == nullptr || obj->type != PL_OBJ_EVENT) {
        Unlock();
        return FALSE;
    }
    switch (function) {
    case EVENT_SET:
        obj->signalled = true;
        WakeWaitersLocked(obj->waiters);
        break;
    case EVENT_RESET:
        obj->signalled = false;
        break;
    case EVENT_PULSE:
        // Releases a waiter of an auto-reset event: it stays set until one
        // of the woken threads consumes it.
        if (obj->waiters != nullptr && !obj->manualReset)
            obj->signalled = true;
        WakeWaitersLocked(obj->waiters);
        break;
    default:
        Unlock();
        return FALSE;
    }
    Unlock();
    return TRUE;
}

BOOL SetEvent(HANDLE event) { return EventModify(event, EVENT_SET); }
BOOL ResetEvent(HANDLE event) { return EventModify(event, EVENT_RESET); }
