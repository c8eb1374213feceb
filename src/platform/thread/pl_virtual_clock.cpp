// The virtual clock for tests: it stands still while any participant runs
// and jumps to the next deadline once all of them are blocked.
#include "platform/thread/pl_thread_internal.h"

#include <poll.h>
#include <unistd.h>

#include "platform/thread/pl_clock.h"

using namespace plcore;

namespace {

bool AnyTimedWaiterLocked()
{
    for (const ThreadRec &rec : core.threads)
        if (rec.inUse && rec.blocked && rec.deadline != kNoDeadline)
            return true;
    return false;
}

void *Scheduler(void *)
{
    Lock();
    for (;;) {
        while (!core.schedStop && !(core.running <= 0 && AnyTimedWaiterLocked()))
            pthread_cond_wait(&schedCond, &coreMu);
        if (core.schedStop)
            break;
        uint64_t seen = core.changes;
        Unlock();
        // Data written by another process (a pty, a socket) may still be on
        // its way through the kernel; give it a moment before declaring
        // everyone idle and moving time on.
        usleep(200);
        Lock();
        if (core.changes != seen || core.running > 0)
            continue;
        // The look at the waiters' descriptors happens under the lock, with
        // each owner still blocked: a descriptor a waiter has left and closed
        // meanwhile would otherwise stay referenced by this poll, keeping its
        // device lock past the close (a reopen right after the close fails),
        // or be a reused number that belongs to something else.  A zero
        // time-out never blocks.
        pollfd fds[kMaxThreads];
        ThreadRec *owners[kMaxThreads];
        int count = 0;
        for (ThreadRec &rec : core.threads) {
            if (rec.inUse && rec.blocked && rec.waitFd >= 0) {
                fds[count] = {rec.waitFd, rec.waitFdEvents, 0};
                owners[count++] = &rec;
            }
        }
        int ready = count > 0 ? poll(fds, static_cast<nfds_t>(count), 0) : 0;
        if (ready > 0) {
            for (int i = 0; i < count; i++)
                if (fds[i].revents != 0)
                    WakeLocked(owners[i]);
            continue;
        }
        uint64_t next = kNoDeadline;
        for (const ThreadRec &rec : core.threads)
            if (rec.inUse && rec.blocked && rec.deadline < next)
                next = rec.deadline;
        if (next == kNoDeadline)
            continue;
        if (next > core.virtualNow)
            core.virtualNow = next;
        for (ThreadRec &rec : core.threads)
            if (rec.inUse && rec.blocked && rec.deadline <= core.virtualNow)
                WakeLocked(&rec);
    }
    Unlock();
    return nullptr;
}

} // namespace

void PlClockUseVirtual(bool on)
{
    Lock();
    if (on == core.virtualClock) {
        Unlock();
        return;
    }
    if (on) {
        core.virtualNow = NowLocked();
        core.virtualClock = true;
        if (!core.schedStarted) {
            core.schedStop = false;
            core.schedStarted = pthread_create(&core.schedThread, nullptr, Scheduler, nullptr) == 0;
        }
        Unlock();
        return;
    }
    uint64_t mono = MonotonicMs();
    if (core.virtualNow > mono + static_cast<uint64_t>(core.realOffset.load()))
        core.realOffset.store(static_cast<int64_t>(core.virtualNow - mono));
    core.virtualClock.store(false, std::memory_order_release);
    core.schedStop = true;
    bool started = core.schedStarted;
    core.schedStarted = false;
    pthread_cond_broadcast(&schedCond);
    // Waiters that slept on the virtual clock re-arm on the real one.
    for (ThreadRec &rec : core.threads)
        if (rec.inUse && rec.blocked)
            PostWake(&rec);
    Unlock();
    if (started)
        pthread_join(core.schedThread, nullptr);
}

void PlClockJoin()
{
    ThreadRec *self = Self();
    if (self == nullptr)
        return;
    Lock();
    if (!self->participant) {
        self->participant = true;
        core.participants++;
        core.running++;
        core.changes++;
    }
    Unlock();
}

void PlClockLeave()
{
    ThreadRec *self = Self();
    if (self == nullptr || self->moduleThread)
        return;
    Lock();
    if (self->participant) {
        self->participant = false;
        core.participants--;
        core.running--;
        core.changes++;
        pthread_cond_broadcast(&schedCond);
    }
    Unlock();
}

void PlClockAdvanceTo(uint64_t ms)
{
    Lock();
    if (core.virtualClock && ms > core.virtualNow) {
        core.virtualNow = ms;
        for (ThreadRec &rec : core.threads)
            if (rec.inUse && rec.blocked && rec.deadline <= ms)
                WakeLocked(&rec);
    }
    Unlock();
}
