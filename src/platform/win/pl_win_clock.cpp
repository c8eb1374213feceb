// The platform clock on Windows, and the virtual clock tests replace it
// with.
//
// While the virtual clock is off (always, outside tests) the module's waits
// are the system's own: the inline wrappers in pl_win.h look at one flag and
// call WaitForSingleObject, Sleep, GetTickCount and SetEvent.  While it is
// on, those calls come here.  Participants are the threads made by
// CreateThread plus any thread that called PlClockJoin; virtual time moves
// only once every participant is blocked in one of these waits, to the
// nearest deadline.  A wait ends only by its deadline on that clock, its
// object, or a wake.  Whoever makes a blocked thread runnable marks it so
// under the lock before waking it (SetEvent of the waited event, the end of
// a waited thread); objects signalled behind the clock's back (by the
// system, or by a thread that is not counted) are looked at by the
// scheduler before it moves time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/win/pl_win.h"
#include "platform/win/pl_win_once.h"
#include "platform/win/pl_win_tick.h"

#undef WaitForSingleObject
#undef Sleep
#undef GetTickCount
#undef SetEvent
#undef CreateThread
#undef GetMessageW
#undef EnterCriticalSection
#undef LeaveCriticalSection
#undef PostThreadMessageW

std::atomic<bool> plClockVirtualOn{false};

namespace {

constexpr int kMaxRecs = 64;
constexpr uint64_t kNoDeadline = ~uint64_t{0};
// How often the scheduler looks for participants that ended without
// saying so (a thread ended by TerminateThread); one that is ending is
// looked at every millisecond.
constexpr DWORD kReapMs = 10;

struct ClockRec {
    bool inUse;
    bool participant;
    bool blocked;
    bool gotObject;             // the scheduler took the waited object for this thread
    bool messages;              // blocked until a message is posted to it
    LPCRITICAL_SECTION section; // blocked until this section is left
    bool ending;                // its routine has returned; counted until its handle is signalled
    DWORD threadId;
    uint64_t deadline;
    HANDLE object;    // waited on, else null
    HANDLE wake;      // auto-reset, made once per slot and kept
    HANDLE thread;    // a participant's own thread (a duplicate), to see it end
    HANDLE ownAsSeen; // the handle CreateThread returned for it, else null
};

struct ClockState {
    PlOnce once;
    CRITICAL_SECTION lock;
    // The scheduler's wake: auto-reset, so a wake given while it runs is
    // kept for its next wait (no condition variables on every Windows).
    HANDLE schedWake;
    DWORD tlsSlot; // the calling thread's ClockRec
    ClockRec recs[kMaxRecs];
    uint64_t virtualNow;
    int64_t realOffset; // keeps PlNowMs monotonic across a switch back
    int running;        // participants not blocked
    uint64_t changes;   // bumped whenever a thread blocks or unblocks
    bool schedStop;
    HANDLE schedThread;
};
ClockState vclock;

void Unlock() { LeaveCriticalSection(&vclock.lock); }

void InitClock()
{
    InitializeCriticalSection(&vclock.lock);
    vclock.schedWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    vclock.tlsSlot = TlsAlloc();
    if (vclock.schedWake == nullptr || vclock.tlsSlot == TLS_OUT_OF_INDEXES) {
        fprintf(stderr, "cusdll: no event or thread slot for the virtual clock\n");
        abort();
    }
}

void Lock()
{
    PlRunOnce(&vclock.once, InitClock);
    EnterCriticalSection(&vclock.lock);
}

// The calling thread's record, in a dynamic thread slot (a DLL's static
// thread-local storage is not set up on every Windows).
ClockRec *OwnRec()
{
    PlRunOnce(&vclock.once, InitClock);
    return static_cast<ClockRec *>(TlsGetValue(vclock.tlsSlot));
}
void SetOwnRec(ClockRec *rec)
{
    PlRunOnce(&vclock.once, InitClock);
    TlsSetValue(vclock.tlsSlot, rec);
}

void WakeScheduler() { PlSysSetEvent(vclock.schedWake); }

// Waits for a wake of the scheduler or the time given, the lock left
// meanwhile.
void SchedulerPause(DWORD milliseconds)
{
    Unlock();
    ::WaitForSingleObject(vclock.schedWake, milliseconds);
    Lock();
}

uint64_t NowLocked()
{
    if (plClockVirtualOn.load(std::memory_order_relaxed))
        return vclock.virtualNow;
    return static_cast<uint64_t>(static_cast<int64_t>(PlTick64()) + vclock.realOffset);
}

ClockRec *AllocLocked(bool participant)
{
    for (ClockRec &rec : vclock.recs) {
        if (rec.inUse)
            continue;
        if (rec.wake == nullptr) {
            rec.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (rec.wake == nullptr)
                return nullptr;
        }
        ResetEvent(rec.wake);
        rec.inUse = true;
        rec.participant = participant;
        rec.blocked = false;
        rec.gotObject = false;
        rec.messages = false;
        rec.section = nullptr;
        rec.ending = false;
        rec.threadId = GetCurrentThreadId();
        rec.deadline = kNoDeadline;
        rec.object = nullptr;
        rec.thread = nullptr;
        rec.ownAsSeen = nullptr;
        if (participant) {
            vclock.running++;
            vclock.changes++;
        }
        return &rec;
    }
    return nullptr;
}

// Makes a blocked thread runnable; counted as running from this instant.
void WakeLocked(ClockRec *rec)
{
    if (!rec->blocked)
        return;
    rec->blocked = false;
    if (rec->participant)
        vclock.running++;
    vclock.changes++;
    PlSysSetEvent(rec->wake);
}

void ReleaseLocked(ClockRec *rec)
{
    if (rec->participant) {
        if (!rec->blocked)
            vclock.running--;
        vclock.changes++;
        WakeScheduler();
    }
    // Whoever waits for this thread to end is runnable once it has.
    if (rec->ownAsSeen != nullptr)
        for (ClockRec &other : vclock.recs)
            if (other.inUse && other.blocked && other.object == rec->ownAsSeen)
                WakeLocked(&other);
    if (rec->thread != nullptr)
        CloseHandle(rec->thread);
    rec->thread = nullptr;
    // Handed back, so that a test sees the process's handles as it left
    // them.
    CloseHandle(rec->wake);
    rec->wake = nullptr;
    rec->blocked = false;
    rec->inUse = false;
}

// Participants whose thread ended without leaving (TerminateThread).
void ReapLocked()
{
    for (ClockRec &rec : vclock.recs)
        if (rec.inUse && rec.thread != nullptr && ::WaitForSingleObject(rec.thread, 0) == WAIT_OBJECT_0)
            ReleaseLocked(&rec);
}

bool AnyEndingLocked()
{
    for (const ClockRec &rec : vclock.recs)
        if (rec.inUse && rec.ending)
            return true;
    return false;
}

bool AnyTimedWaiterLocked()
{
    for (const ClockRec &rec : vclock.recs)
        if (rec.inUse && rec.blocked && rec.deadline != kNoDeadline)
            return true;
    return false;
}

// The calling thread's record for one wait, taken under the lock: its own,
// or for a thread the clock does not count (the system's, a test's) one made
// for this wait, which EndWaitLocked gives back.  Null when out of records.
ClockRec *BeginWaitLocked(bool *temporary)
{
    ClockRec *own = OwnRec();
    *temporary = own == nullptr;
    return *temporary ? AllocLocked(false) : own;
}

void EndWaitLocked(ClockRec *self, bool temporary)
{
    if (temporary && self != nullptr)
        ReleaseLocked(self);
}

// Marks the thread blocked (what it waits for is in its record already),
// drops the lock for the system's wait and takes it back; runnable again
// from there unless a waker has counted it so.  Returns what the wait did.
template <typename Wait> DWORD BlockDropsLock(ClockRec *self, Wait wait)
{
    self->blocked = true;
    if (self->participant)
        vclock.running--;
    vclock.changes++;
    WakeScheduler();
    Unlock();
    DWORD woke = wait();
    Lock();
    if (self->blocked) {
        self->blocked = false;
        if (self->participant)
            vclock.running++;
        vclock.changes++;
    }
    return woke;
}

DWORD WINAPI Scheduler(LPVOID)
{
    Lock();
    for (;;) {
        while (!vclock.schedStop && !(vclock.running <= 0 && AnyTimedWaiterLocked())) {
            SchedulerPause(AnyEndingLocked() ? 1 : kReapMs);
            ReapLocked();
        }
        if (vclock.schedStop)
            break;
        uint64_t seen = vclock.changes;
        Unlock();
        // A thread that has just been let go by the system (its object
        // signalled) is given its chance to say so before time moves.
        ::Sleep(0);
        Lock();
        if (vclock.changes != seen || vclock.running > 0)
            continue;
        // Objects signalled behind the clock's back: the waiter is woken with
        // the object taken for it (an auto-reset event is consumed by the look).
        bool woke = false;
        for (ClockRec &rec : vclock.recs) {
            if (rec.inUse && rec.blocked && rec.object != nullptr &&
                ::WaitForSingleObject(rec.object, 0) == WAIT_OBJECT_0) {
                rec.gotObject = true;
                WakeLocked(&rec);
                woke = true;
            }
        }
        if (woke)
            continue;
        uint64_t next = kNoDeadline;
        for (const ClockRec &rec : vclock.recs)
            if (rec.inUse && rec.blocked && rec.deadline < next)
                next = rec.deadline;
        if (next == kNoDeadline)
            continue;
        if (next > vclock.virtualNow)
            vclock.virtualNow = next;
        for (ClockRec &rec : vclock.recs)
            if (rec.inUse && rec.blocked && rec.deadline <= vclock.virtualNow)
                WakeLocked(&rec);
    }
    Unlock();
    return 0;
}

} // namespace

uint64_t PlNowMs()
{
    if (!plClockVirtualOn.load(std::memory_order_relaxed) && vclock.realOffset == 0)
        return PlTick64();
    Lock();
    uint64_t now = NowLocked();
    Unlock();
    return now;
}

uint32_t PlMsUntil(uint64_t deadline)
{
    uint64_t now = PlNowMs();
    if (deadline <= now)
        return 0;
    uint64_t left = deadline - now;
    return left >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(left);
}

void PlClockUseVirtual(bool on)
{
    Lock();
    bool was = plClockVirtualOn.load();
    if (on == was) {
        Unlock();
        return;
    }
    if (on) {
        vclock.virtualNow = NowLocked();
        vclock.schedStop = false;
        plClockVirtualOn.store(true);
        vclock.schedThread = CreateThread(nullptr, 0, Scheduler, nullptr, 0, nullptr);
        if (vclock.schedThread == nullptr) {
            Unlock();
            fprintf(stderr, "cusdll: no thread for the virtual clock\n");
            abort();
        }
        Unlock();
        return;
    }
    int64_t real = static_cast<int64_t>(PlTick64());
    int64_t offset = static_cast<int64_t>(vclock.virtualNow) - real;
    vclock.realOffset = offset > 0 ? offset : 0;
    plClockVirtualOn.store(false);
    vclock.schedStop = true;
    WakeScheduler();
    HANDLE scheduler = vclock.schedThread;
    vclock.schedThread = nullptr;
    // Waits that were on the virtual clock look at the real one.
    for (ClockRec &rec : vclock.recs)
        if (rec.inUse)
            WakeLocked(&rec);
    Unlock();
    ::WaitForSingleObject(scheduler, INFINITE);
    CloseHandle(scheduler);
}

void PlClockJoin()
{
    ClockRec *own = OwnRec();
    if (own != nullptr && own->participant)
        return;
    HANDLE self = nullptr;
    PlDuplicateForWait(GetCurrentThread(), &self);
    Lock();
    ClockRec *rec = AllocLocked(true);
    if (rec != nullptr)
        rec->thread = self;
    else if (self != nullptr)
        CloseHandle(self);
    SetOwnRec(rec);
    Unlock();
}

void PlClockLeave()
{
    Lock();
    ClockRec *own = OwnRec();
    if (own != nullptr)
        ReleaseLocked(own);
    SetOwnRec(nullptr);
    Unlock();
}

void PlClockAdvanceTo(uint64_t ms)
{
    Lock();
    if (plClockVirtualOn.load() && ms > vclock.virtualNow) {
        vclock.virtualNow = ms;
        for (ClockRec &rec : vclock.recs)
            if (rec.inUse && rec.blocked && rec.deadline <= ms)
                WakeLocked(&rec);
    }
    Unlock();
}

void *PlClockThreadMade()
{
    if (!plClockVirtualOn.load(std::memory_order_relaxed))
        return nullptr;
    Lock();
    // Counted as running from now, so time cannot move before the new
    // thread has had its chance to run.
    ClockRec *rec = AllocLocked(true);
    Unlock();
    return rec;
}

void PlClockThreadStarted(void *token, HANDLE thread)
{
    if (token == nullptr)
        return;
    auto *rec = static_cast<ClockRec *>(token);
    Lock();
    if (thread == nullptr) {
        ReleaseLocked(rec);
    } else {
        HANDLE copy = nullptr;
        PlDuplicateForWait(thread, &copy);
        rec->thread = copy;
        rec->ownAsSeen = thread;
    }
    Unlock();
}

void PlClockThreadRuns(void *token)
{
    auto *own = static_cast<ClockRec *>(token);
    SetOwnRec(own);
    if (own != nullptr) {
        Lock();
        own->threadId = GetCurrentThreadId();
        Unlock();
    }
}

void PlClockThreadEnds()
{
    ClockRec *own = OwnRec();
    if (own == nullptr)
        return;
    Lock();
    // The thread still runs in the system after its routine, and its handle
    // is signalled only once it has ended: until then it counts as running,
    // or a timed wait for it could see time jump to its deadline.  The
    // scheduler lets it go when the handle is signalled.
    if (own->thread != nullptr) {
        own->ending = true;
        WakeScheduler();
    } else {
        ReleaseLocked(own);
    }
    SetOwnRec(nullptr);
    Unlock();
}

DWORD PlVirtualWait(HANDLE object, DWORD milliseconds)
{
    bool temporary;
    Lock();
    ClockRec *self = BeginWaitLocked(&temporary);
    if (self == nullptr) {
        Unlock();
        return ::WaitForSingleObject(object, milliseconds);
    }
    uint64_t deadline = milliseconds == INFINITE ? kNoDeadline : NowLocked() + milliseconds;
    DWORD result;
    for (;;) {
        if (self->gotObject) {
            self->gotObject = false;
            result = WAIT_OBJECT_0;
            break;
        }
        if (object != nullptr) {
            DWORD now = ::WaitForSingleObject(object, 0);
            if (now != WAIT_TIMEOUT) {
                result = now;
                break;
            }
        }
        if (!plClockVirtualOn.load()) {
            // Switched back to real time meanwhile: the rest on the system's.
            uint64_t left = deadline == kNoDeadline ? INFINITE : deadline - std::min(deadline, NowLocked());
            Unlock();
            if (object != nullptr)
                result = ::WaitForSingleObject(object, static_cast<DWORD>(std::min<uint64_t>(left, INFINITE)));
            else {
                ::Sleep(static_cast<DWORD>(std::min<uint64_t>(left, INFINITE - 1)));
                result = WAIT_TIMEOUT;
            }
            Lock();
            break;
        }
        if (deadline != kNoDeadline && NowLocked() >= deadline) {
            result = WAIT_TIMEOUT;
            break;
        }
        self->deadline = deadline;
        self->object = object;
        HANDLE both[2] = {self->wake, object};
        DWORD woke = BlockDropsLock(
            self, [&] { return ::WaitForMultipleObjects(object != nullptr ? 2 : 1, both, FALSE, INFINITE); });
        self->object = nullptr;
        self->deadline = kNoDeadline;
        if (woke == WAIT_OBJECT_0 + 1) {
            self->gotObject = false;
            result = WAIT_OBJECT_0;
            break;
        }
        if (woke == WAIT_FAILED) {
            result = WAIT_FAILED;
            break;
        }
    }
    EndWaitLocked(self, temporary);
    Unlock();
    return result;
}

void PlVirtualSleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        ::Sleep(0);
        return;
    }
    PlVirtualWait(nullptr, milliseconds);
}

BOOL PlVirtualSetEvent(HANDLE event)
{
    Lock();
    BOOL ok = PlSysSetEvent(event);
    // Its waiters are runnable from now: the clock must not move before
    // they have run.
    if (ok)
        for (ClockRec &rec : vclock.recs)
            if (rec.inUse && rec.blocked && rec.object == event)
                WakeLocked(&rec);
    Unlock();
    return ok;
}

BOOL PlVirtualGetMessage(LPMSG message, HWND window, UINT first, UINT last)
{
    bool temporary;
    Lock();
    ClockRec *self = BeginWaitLocked(&temporary);
    if (self == nullptr) {
        Unlock();
        return ::GetMessageW(message, window, first, last);
    }
    BOOL result;
    for (;;) {
        if (PeekMessageW(message, window, first, last, PM_REMOVE)) {
            result = message->message == WM_QUIT ? FALSE : TRUE;
            break;
        }
        if (!plClockVirtualOn.load()) {
            Unlock();
            result = ::GetMessageW(message, window, first, last);
            Lock();
            break;
        }
        self->messages = true;
        DWORD woke = BlockDropsLock(self, [&] { return PlMsgWait(1, &self->wake, INFINITE, QS_POSTMESSAGE); });
        self->messages = false;
        if (woke == WAIT_FAILED) {
            result = -1;
            break;
        }
    }
    EndWaitLocked(self, temporary);
    Unlock();
    return result;
}

BOOL PlVirtualPostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    Lock();
    BOOL ok = ::PostThreadMessageW(threadId, message, wParam, lParam);
    // The receiver is runnable from now, before the clock may move.
    if (ok)
        for (ClockRec &rec : vclock.recs)
            if (rec.inUse && rec.blocked && rec.messages && rec.threadId == threadId)
                WakeLocked(&rec);
    Unlock();
    return ok;
}

void PlVirtualEnterCriticalSection(LPCRITICAL_SECTION section)
{
    if (TryEnterCriticalSection(section))
        return;
    bool temporary;
    Lock();
    ClockRec *self = BeginWaitLocked(&temporary);
    // Tried again under the clock's lock: a section left meanwhile was left
    // under it too, so its wake cannot be missed.
    bool entered = false;
    while (self != nullptr && plClockVirtualOn.load() && !(entered = TryEnterCriticalSection(section) != FALSE)) {
        self->section = section;
        BlockDropsLock(self, [&] { return ::WaitForSingleObject(self->wake, INFINITE); });
        self->section = nullptr;
    }
    EndWaitLocked(self, temporary);
    Unlock();
    // Out of records, or switched back to real time: the system's wait.
    if (!entered)
        EnterCriticalSection(section);
}

void PlVirtualLeaveCriticalSection(LPCRITICAL_SECTION section)
{
    Lock();
    LeaveCriticalSection(section);
    for (ClockRec &rec : vclock.recs)
        if (rec.inUse && rec.blocked && rec.section == section)
            WakeLocked(&rec);
    Unlock();
}
