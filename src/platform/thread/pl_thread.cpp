// Threads: start, end, priority, termination and the module's thread key.
#include "platform/thread/pl_thread_internal.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

using namespace plcore;

namespace {

constexpr DWORD kTerminateWaitMs = 5000;

// ---- Thread start and end ----------------------------------------------

void ApplyPriority(pid_t tid, int priority)
{
    // 3 is normal; each step away is five nice levels.  Raising needs
    // privileges the process may not have.
    int nice = (priority - THREAD_PRIORITY_NORMAL) * 5;
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

void FinishThreadLocked(ThreadRec *rec, DWORD exitCode)
{
    Object *obj = &core.objects[rec->objectIndex];
    obj->exited = true;
    obj->exitCode = exitCode;
    obj->threadRec = -1;
    free(obj->freeWhenEnded);
    obj->freeWhenEnded = nullptr;
    WakeWaitersLocked(obj->waiters);
    if (rec->participant) {
        core.participants--;
        core.running--;
        core.changes++;
        pthread_cond_broadcast(&schedCond);
    }
    ReleaseThreadRec(rec);
    if (!obj->handleOpen) {
        // Nobody is left to join it.
        pthread_detach(obj->pthread);
        FreeObjectLocked(obj);
    }
}

// A module thread that leaves through pthread_exit ends here.
void ModuleThreadExit(void *value)
{
    ThreadRec *rec = static_cast<ThreadRec *>(value);
    Lock();
    FinishThreadLocked(rec, rec->terminateCode);
    Unlock();
}

pthread_once_t moduleKeyOnce = PTHREAD_ONCE_INIT;
void MakeModuleKey()
{
    pthread_key_create(&moduleKey, ModuleThreadExit);
    moduleKeyMade.store(true, std::memory_order_release);
}

void *ThreadMain(void *arg)
{
    ThreadRec *rec = static_cast<ThreadRec *>(arg);
    pthread_once(&coreOnce, MakeKey);
    pthread_setspecific(core.key, nullptr);
    pthread_setspecific(moduleKey, rec);
    Lock();
    rec->tid = static_cast<pid_t>(syscall(SYS_gettid));
    Object *obj = &core.objects[rec->objectIndex];
    LPTHREAD_START_ROUTINE routine = obj->routine;
    LPVOID parameter = obj->parameter;
    int priority = obj->priority;
    Unlock();
    if (priority != THREAD_PRIORITY_NORMAL)
        ApplyPriority(rec->tid, priority);
    DWORD code = 0;
    if (rec->terminate.load() == 0)
        code = routine(parameter);
    else
        code = rec->terminateCode;
    pthread_setspecific(moduleKey, nullptr);
    Lock();
    ReleaseOwnedSectionsLocked(rec);
    FinishThreadLocked(rec, code);
    Unlock();
    return nullptr;
}

} // namespace

// ---- Threads --------------------------------------------------------------

// Calls that make or release a resource (threads, events, handles) are no
// leaving points for a terminated thread: other platform calls make them
// half-way through their own work, and leaving there would strand what they
// had already acquired.  The thread leaves at its next wait or query.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD,
                    DWORD *threadId)
{
    if (routine == nullptr)
        return nullptr;
    pthread_once(&moduleKeyOnce, MakeModuleKey);
    Lock();
    Object *obj = AllocObjectLocked(PL_OBJ_THREAD);
    ThreadRec *rec = obj != nullptr ? AllocThreadRecLocked() : nullptr;
    if (rec == nullptr) {
        if (obj != nullptr)
            FreeObjectLocked(obj);
        Unlock();
        return nullptr;
    }
    obj->routine = routine;
    obj->parameter = parameter;
    obj->priority = THREAD_PRIORITY_NORMAL;
    obj->threadRec = static_cast<int>(rec - core.threads);
    rec->moduleThread = true;
    rec->objectIndex = IndexOf(obj);
    // Counted as running from now, so the virtual clock cannot move before
    // the new thread has had its chance to run.
    rec->participant = true;
    core.participants++;
    core.running++;
    core.changes++;
    HANDLE handle = HandleOf(obj);
    DWORD id = rec->threadId;

    // Joinable: closing the handle of an ended thread waits until it has
    // left the module's code, not just its routine.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize >= 65536)
        pthread_attr_setstacksize(&attr, stackSize);
    int rc = pthread_create(&obj->pthread, &attr, ThreadMain, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        core.participants--;
        core.running--;
        ReleaseThreadRec(rec);
        FreeObjectLocked(obj);
        Unlock();
        return nullptr;
    }
    Unlock();
    if (threadId != nullptr)
        *threadId = id;
    return handle;
}

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    PlCheckTerminate();
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE)
        return FALSE;
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD) {
        Unlock();
        return FALSE;
    }
    obj->priority = priority;
    pid_t tid = obj->threadRec >= 0 ? core.threads[obj->threadRec].tid : 0;
    Unlock();
    if (tid != 0)
        ApplyPriority(tid, priority);
    return TRUE;
}

int GetThreadPriority(HANDLE thread)
{
    Lock();
    Object *obj = LookupLocked(thread);
    int priority = obj != nullptr && obj->type == PL_OBJ_THREAD ? obj->priority : 0x7FFFFFFF;
    Unlock();
    return priority;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD *exitCode)
{
    PlCheckTerminate();
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD || exitCode == nullptr) {
        Unlock();
        return FALSE;
    }
    *exitCode = obj->exited ? obj->exitCode : STILL_ACTIVE;
    Unlock();
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode)
{
    PlCheckTerminate();
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD) {
        Unlock();
        return FALSE;
    }
    if (obj->exited) {
        Unlock();
        return TRUE;
    }
    ThreadRec *target = &core.threads[obj->threadRec];
    if (target == SelfModuleRec()) {
        target->terminateCode = exitCode;
        target->terminate.store(1);
        Unlock();
        ExitNow(target);
    }
    target->terminateCode = exitCode;
    target->terminate.store(1);
    WakeLocked(target);
    Unlock();
    // The thread leaves at its next platform call; a host callback it is
    // running is let finish.
    return PlWait(thread, -1, 0, kTerminateWaitMs) == PL_WAIT_OBJECT ? TRUE : FALSE;
}

BOOL CancelSynchronousIo(HANDLE thread)
{
    PlCheckTerminate();
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD || obj->exited || obj->threadRec < 0) {
        Unlock();
        return FALSE;
    }
    ThreadRec *target = &core.threads[obj->threadRec];
    target->ioCancel.fetch_add(1);
    WakeLocked(target);
    Unlock();
    return TRUE;
}

BOOL PlFreeWhenThreadEnds(HANDLE thread, void *block)
{
    Lock();
    Object *obj = LookupLocked(thread);
    if (obj == nullptr || obj->type != PL_OBJ_THREAD || obj->exited || obj->freeWhenEnded != nullptr) {
        Unlock();
        return FALSE;
    }
    obj->freeWhenEnded = block;
    Unlock();
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    ThreadRec *self = Self();
    return self != nullptr ? self->threadId : 0;
}

bool PlTerminationRequested(HANDLE thread)
{
    Lock();
    Object *obj = LookupLocked(thread);
    bool requested = obj != nullptr && obj->type == PL_OBJ_THREAD && !obj->exited && obj->threadRec >= 0 &&
                     core.threads[obj->threadRec].terminate.load() != 0;
    Unlock();
    return requested;
}

int PlRunningThreadCount()
{
    Lock();
    int count = 0;
    for (const ThreadRec &rec : core.threads)
        if (rec.inUse && rec.moduleThread)
            count++;
    Unlock();
    return count;
}
