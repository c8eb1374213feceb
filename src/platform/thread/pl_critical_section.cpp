// Critical sections: recursive, owned by a thread record, released when a
// terminated thread leaves.
#include "platform/thread/pl_thread_internal.h"

#include <sched.h>

namespace plcore {

struct CsImpl {
    ThreadRec *owner;
    int recursion;
    ThreadRec *waiters;
    uint32_t magic;
};
static_assert(sizeof(CsImpl) <= sizeof(CRITICAL_SECTION), "critical section storage");
constexpr uint32_t kCsMagic = 0x43534543u;

namespace {

void NoteOwnedLocked(ThreadRec *self, CsImpl *cs)
{
    if (self->ownedCount < kMaxOwnedSections)
        self->owned[self->ownedCount++] = cs;
}

void ForgetOwnedLocked(ThreadRec *self, CsImpl *cs)
{
    for (int i = 0; i < self->ownedCount; i++) {
        if (self->owned[i] == cs) {
            self->owned[i] = self->owned[--self->ownedCount];
            return;
        }
    }
}

} // namespace

void ReleaseOwnedSectionsLocked(ThreadRec *self)
{
    // A thread made to leave must not take a lock with it.
    for (int i = 0; i < self->ownedCount; i++) {
        CsImpl *cs = self->owned[i];
        cs->owner = nullptr;
        cs->recursion = 0;
        WakeWaitersLocked(cs->waiters);
    }
    self->ownedCount = 0;
}

// Leaves the calling thread without returning to its routine.
[[noreturn]] void ExitNow(ThreadRec *self)
{
    Lock();
    ReleaseOwnedSectionsLocked(self);
    Unlock();
    pthread_exit(nullptr);
}

} // namespace plcore

using namespace plcore;

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    CsImpl *cs = reinterpret_cast<CsImpl *>(section->opaque);
    cs->owner = nullptr;
    cs->recursion = 0;
    cs->waiters = nullptr;
    cs->magic = kCsMagic;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    CsImpl *cs = reinterpret_cast<CsImpl *>(section->opaque);
    Lock();
    cs->magic = 0;
    Unlock();
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    CsImpl *cs = reinterpret_cast<CsImpl *>(section->opaque);
    ThreadRec *self = Self();
    Lock();
    for (;;) {
        if (self != nullptr && self->terminate.load() != 0) {
            Unlock();
            ExitNow(self);
        }
        if (cs->owner == nullptr || (cs->owner == self && self != nullptr)) {
            if (cs->owner == nullptr && self != nullptr)
                NoteOwnedLocked(self, cs);
            cs->owner = self;
            cs->recursion++;
            Unlock();
            return;
        }
        if (self == nullptr) {
            // No thread record to block on: yield and try again.
            Unlock();
            sched_yield();
            Lock();
            continue;
        }
        BlockDropsLock(self, &cs->waiters, -1, 0, kNoDeadline);
    }
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    CsImpl *cs = reinterpret_cast<CsImpl *>(section->opaque);
    ThreadRec *self = Self();
    Lock();
    if (cs->owner == self && cs->recursion > 0 && --cs->recursion == 0) {
        cs->owner = nullptr;
        if (self != nullptr)
            ForgetOwnedLocked(self, cs);
        WakeWaitersLocked(cs->waiters);
    }
    Unlock();
}
