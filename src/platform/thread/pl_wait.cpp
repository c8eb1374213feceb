// Waits: every blocking call of the platform layer comes through here.
#include "platform/thread/pl_thread_internal.h"

#include <poll.h>
#include <sched.h>

using namespace plcore;

namespace {

bool FdReady(int fd, short events)
{
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

bool SignalledLocked(Object *obj)
{
    if (obj->type == PL_OBJ_EVENT)
        return obj->signalled;
    return obj->exited;
}

void ConsumeLocked(Object *obj)
{
    if (obj->type == PL_OBJ_EVENT && !obj->manualReset)
        obj->signalled = false;
}

// fdChecked: the caller has just found the descriptor not ready, so the
// first look at it is the blocking poll itself.
PlWaitResult WaitImpl(HANDLE object, int fd, short fdEvents, DWORD timeoutMs, bool io, unsigned cancelMark,
                      bool fdChecked)
{
    ThreadRec *self = Self();
    if (self == nullptr) {
        // Out of thread records: wait without the clock's bookkeeping.
        pollfd p = {fd, fdEvents, 0};
        int n = poll(&p, fd >= 0 ? 1 : 0, timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs));
        return n > 0 ? PL_WAIT_FD : PL_WAIT_TIMEOUT;
    }
    Lock();
    uint64_t deadline = timeoutMs == INFINITE ? kNoDeadline : NowLocked() + timeoutMs;
    short fdSeen = 0;         // what the last blocking poll saw on the descriptor
    bool fdKnown = fdChecked; // whether that (or the caller) is fresh
    for (;;) {
        if (self->terminate.load() != 0) {
            Unlock();
            ExitNow(self);
        }
        if (io && self->ioCancel.load() != cancelMark) {
            Unlock();
            return PL_WAIT_CANCELLED;
        }
        Object *obj = nullptr;
        if (object != nullptr) {
            obj = LookupLocked(object);
            if (obj == nullptr || (obj->type != PL_OBJ_EVENT && obj->type != PL_OBJ_THREAD)) {
                Unlock();
                return PL_WAIT_FAILED;
            }
            if (SignalledLocked(obj)) {
                ConsumeLocked(obj);
                Unlock();
                return PL_WAIT_OBJECT;
            }
        }
        if (fd >= 0 && (fdKnown ? fdSeen != 0 : FdReady(fd, fdEvents))) {
            Unlock();
            return PL_WAIT_FD;
        }
        if (deadline != kNoDeadline && NowLocked() >= deadline) {
            Unlock();
            return PL_WAIT_TIMEOUT;
        }
        fdSeen = BlockDropsLock(self, obj != nullptr ? &obj->waiters : nullptr, fd, fdEvents, deadline);
        // Ready by the poll: no second look.  Not ready: the wake that ended
        // the poll may have come for the descriptor (the virtual clock's
        // scheduler), so look again.
        fdKnown = fdSeen != 0;
    }
}

} // namespace

PlWaitResult PlWait(HANDLE object, int fd, short fdEvents, DWORD timeoutMs)
{
    return WaitImpl(object, fd, fdEvents, timeoutMs, false, 0, false);
}

unsigned PlIoCancelMark()
{
    ThreadRec *self = Self();
    return self != nullptr ? self->ioCancel.load() : 0;
}

PlWaitResult PlWaitIo(HANDLE object, int fd, short fdEvents, DWORD timeoutMs, unsigned cancelMark, bool fdJustEmpty)
{
    return WaitImpl(object, fd, fdEvents, timeoutMs, true, cancelMark, fdJustEmpty);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    if (object == nullptr)
        return WAIT_FAILED;
    switch (PlWait(object, -1, 0, milliseconds)) {
    case PL_WAIT_OBJECT:
        return WAIT_OBJECT_0;
    case PL_WAIT_TIMEOUT:
        return WAIT_TIMEOUT;
    default:
        return WAIT_FAILED;
    }
}

// Every wait is a leaving point for a thread told to terminate.
void PlCheckTerminate()
{
    ThreadRec *self = SelfModuleRec();
    if (self != nullptr && self->terminate.load() != 0)
        ExitNow(self);
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        PlCheckTerminate();
        sched_yield();
        return;
    }
    PlWait(nullptr, -1, 0, milliseconds);
}
