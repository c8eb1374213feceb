// The guards of function-local statics for the CE build.  The compiler
// calls __cxa_guard_acquire before such a static's first initialisation
// and __cxa_guard_release after it; no C++ runtime is linked on CE, so they
// are here.  Without them the build would have to drop the guards, and two
// threads reaching a static first would both initialise it.
//
// The guard is a word the compiler zero-initialises; its inline check reads
// bit 0 of the first byte (set: initialised).  0x100 marks a thread at the
// initialisation; any other thread waits for the word to become 1.
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

constexpr uint32_t kGuardDone = 1;
constexpr uint32_t kGuardBusy = 0x100;

void GuardPause()
{
#if defined(_WIN32)
    Sleep(1); // also lets a thread of lower priority finish, as CE schedules
#else
    sched_yield();
#endif
}

} // namespace

// 1: the caller initialises the static and then releases (or aborts) the
// guard; 0: it is initialised.
int PlGuardAcquire(uint32_t *guard)
{
    for (;;) {
        uint32_t seen = 0;
        if (__atomic_compare_exchange_n(guard, &seen, kGuardBusy, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return 1;
        if ((seen & kGuardDone) != 0)
            return 0;
        GuardPause();
    }
}

void PlGuardRelease(uint32_t *guard) { __atomic_store_n(guard, kGuardDone, __ATOMIC_RELEASE); }

void PlGuardAbort(uint32_t *guard) { __atomic_store_n(guard, 0, __ATOMIC_RELEASE); }

#if defined(_WIN32_WCE)
extern "C" int __cxa_guard_acquire(uint32_t *guard) { return PlGuardAcquire(guard); }
extern "C" void __cxa_guard_release(uint32_t *guard) { PlGuardRelease(guard); }
extern "C" void __cxa_guard_abort(uint32_t *guard) { PlGuardAbort(guard); }
#endif
