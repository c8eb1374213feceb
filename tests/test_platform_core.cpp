// Threads, events, waits, termination and the virtual clock.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/module_fixture.h"

namespace {

// Checks the platform layer's Windows-style calls: events, threads, handles, critical sections,
// termination and the clock. Each fixture test runs on the virtual clock, which the test thread
// joins, so elapsed times can be compared for equality. Helper threads share a Probe or
// ResourceProbe with the test and report their progress in its stage field. Tests whose helpers
// spin, or which wait for the kernel, switch to the real clock with RealClockScope. TearDown
// demands that no thread is left running and that the number of open handles is back where it
// began.
class PlatformCore : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        // Taken before the test opens anything. TearDown compares with it, so a test has to close
        // each handle it creates, those of finished threads included.
        handlesBefore = PlOpenHandleCount();
        PlClockUseVirtual(true);
        PlClockJoin();
    }
    void TearDown() override
    {
        // Leaving comes before the switch back to real time, the reverse of SetUp. RealClockScope
        // keeps the same order in both directions.
        PlClockLeave();
        PlClockUseVirtual(false);
        EXPECT_EQ(PlRunningThreadCount(), 0);
        EXPECT_EQ(PlOpenHandleCount(), handlesBefore);
        ModuleFixture::TearDown();
    }
    int handlesBefore = 0;
};

// For the tests whose helper thread spins outside the platform layer: on the
// virtual clock time could not move while it runs.  Back to the fixture's
// virtual clock afterwards.
struct RealClockScope {
    // Declared first in its tests, so it is destroyed last and also when an ASSERT returns early.
    // TearDown can then rely on finding the virtual clock joined, as SetUp left it.
    RealClockScope()
    {
        PlClockLeave();
        PlClockUseVirtual(false);
    }
    ~RealClockScope()
    {
        PlClockUseVirtual(true);
        PlClockJoin();
    }
};

// Lives on the test's stack, so its thread must have ended before the test returns. The plain
// fields are set before CreateThread; what changes while both threads run is atomic.
struct Probe {
    HANDLE event = nullptr;
    // 0 until the thread runs, 1 just before it blocks or spins, 2 once the blocking call has
    // returned. The test stores 5 to release a spinning helper, and 6 means the helper got past
    // the point where termination should have ended it.
    std::atomic<int> stage{0};
    std::atomic<uint64_t> wokeAt{0};
    // Not initialised here: a test that uses it calls InitializeCriticalSection before the thread
    // starts.
    CRITICAL_SECTION section;
    DWORD sleepMs = 0;
};

DWORD SleepThenMark(LPVOID arg)
{
    Probe *p = static_cast<Probe *>(arg);
    p->stage = 1;
    Sleep(p->sleepMs);
    // Stored before stage becomes 2, so whoever sees 2 also sees the time.
    p->wokeAt = PlNowMs();
    p->stage = 2;
    // A distinctive exit code, which the test reads back through GetExitCodeThread.
    return 7;
}

DWORD WaitEventForever(LPVOID arg)
{
    Probe *p = static_cast<Probe *>(arg);
    p->stage = 1;
    WaitForSingleObject(p->event, INFINITE);
    p->stage = 2; // a terminated thread never gets here
    return 0;
}

DWORD HoldSectionAndSleep(LPVOID arg)
{
    Probe *p = static_cast<Probe *>(arg);
    // Stage 1 is set only after the section is entered, so a test that has seen it knows the lock
    // is held. The sleep has no end, which leaves termination as the way out.
    EnterCriticalSection(&p->section);
    p->stage = 1;
    Sleep(INFINITE);
    LeaveCriticalSection(&p->section);
    p->stage = 2;
    return 0;
}

DWORD SpinUntilReleased(LPVOID arg)
{
    Probe *p = static_cast<Probe *>(arg);
    p->stage = 1;
    while (p->stage.load() != 5) {
        // Busy outside the platform layer: termination waits for the
        // next platform call.
    }
    // The first platform call after the loop. With a termination pending the thread ends here;
    // without one the call returns and stage becomes 6.
    PlCheckTerminate();
    p->stage = 6;
    return 0;
}

TEST_F(PlatformCore, EventsAutoAndManualReset)
{
    // The second argument chooses manual reset and the third the initial state: this event resets
    // itself and starts set, the next one stays set until ResetEvent and starts clear.
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(autoEvent, nullptr);
    ASSERT_NE(manual, nullptr);

    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0); // initially set
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);  // consumed
    EXPECT_TRUE(EventModify(autoEvent, EVENT_SET));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 10), WAIT_OBJECT_0);

    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // stays set
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(CloseHandle(autoEvent));
    EXPECT_TRUE(CloseHandle(manual));
}

TEST_F(PlatformCore, ClosedOrInvalidHandlesFail)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    // The first entry was a real handle until a moment ago, so the list covers a stale value as
    // well as ones that were made up.
    const HANDLE bad[] = {event, nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(uintptr_t{12345}),
                          reinterpret_cast<HANDLE>(uintptr_t{1})};
    for (HANDLE h : bad) {
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        // An endless wait on a bad handle has to fail at once; if it blocked, the test would hang.
        EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
        EXPECT_FALSE(EventModify(h, EVENT_SET));
        EXPECT_FALSE(CloseHandle(h));
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(h, &code));
        EXPECT_FALSE(TerminateThread(h, 0));
    }
    // A handle of another type is not waitable.
    int payload = 0;
    // The handle is valid but of type PL_OBJ_FILE. A wait refuses it, and a payload lookup answers
    // only when the type asked for matches the one it was created with.
    HANDLE other = PlHandleCreate(PL_OBJ_FILE, &payload, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_FAILED);
    EXPECT_EQ(PlHandlePayload(other, PL_OBJ_FILE), &payload);
    EXPECT_EQ(PlHandlePayload(other, PL_OBJ_FIND), nullptr);
    EXPECT_TRUE(CloseHandle(other));
}

TEST_F(PlatformCore, VirtualTimeOutsAreExact)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    uint64_t start = PlNowMs();
    // Nobody sets the event, so the clock moves straight to the deadline: exactly 5000 ms, then
    // 8000 after the sleep, without that much real time passing.
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_TIMEOUT);
    EXPECT_EQ(PlNowMs() - start, 5000u);
    Sleep(3000);
    EXPECT_EQ(PlNowMs() - start, 8000u);
    CloseHandle(event);
}

TEST_F(PlatformCore, ThreadsSleepOnTheSameClock)
{
    Probe p;
    p.sleepMs = 5000;
    uint64_t start = PlNowMs();
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, SleepThenMark, &p, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    // The thread cannot have finished yet: virtual time does not reach its 5000 ms while the
    // joined test thread is still running.
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The waiter's deadline is later, so the thread's comes first.
    EXPECT_EQ(WaitForSingleObject(t, 100000), WAIT_OBJECT_0);
    EXPECT_EQ(p.wokeAt.load() - start, 5000u);
    // The wait ends with the thread at 5000 ms. A clock that ran on to the waiter's own deadline
    // would show 100000.
    EXPECT_EQ(PlNowMs() - start, 5000u);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(t));
}

TEST_F(PlatformCore, WaitOnThreadTimesOutWhileItRuns)
{
    Probe p;
    p.sleepMs = 1000;
    HANDLE t = CreateThread(nullptr, 0, SleepThenMark, &p, 0, nullptr);
    // Taken after CreateThread and still exact, since virtual time stands still until this thread
    // blocks.
    uint64_t start = PlNowMs();
    EXPECT_EQ(WaitForSingleObject(t, 300), WAIT_TIMEOUT);
    EXPECT_EQ(PlNowMs() - start, 300u);
    EXPECT_EQ(p.stage.load(), 1);
    // The timed-out wait left the thread undisturbed: it ends at 1000 ms from the start, not 1300.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(PlNowMs() - start, 1000u);
    CloseHandle(t);
}

TEST_F(PlatformCore, TerminateWakesABlockedThreadAndSkipsTheRest)
{
    Probe p;
    p.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, WaitEventForever, &p, 0, nullptr);
    // Termination should strike a thread that has begun its work, so the test waits for stage 1.
    // Sleep gives the helper its turn on the virtual clock, where a spin would hold time still.
    while (p.stage.load() == 0)
        Sleep(1);
    EXPECT_TRUE(TerminateThread(t, 42));
    DWORD code = 0;
    // No wait stands between the two calls: when TerminateThread returns, the thread has ended and
    // its exit code is the one given there, 42.
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(p.stage.load(), 1);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));
    CloseHandle(p.event);
}

TEST_F(PlatformCore, TerminatedThreadLeavesNoCriticalSectionHeld)
{
    Probe p;
    InitializeCriticalSection(&p.section);
    HANDLE t = CreateThread(nullptr, 0, HoldSectionAndSleep, &p, 0, nullptr);
    while (p.stage.load() == 0)
        Sleep(1);
    EXPECT_TRUE(TerminateThread(t, 1));
    EnterCriticalSection(&p.section); // would hang if the lock went with the thread
    LeaveCriticalSection(&p.section);
    EXPECT_EQ(p.stage.load(), 1);
    CloseHandle(t);
    DeleteCriticalSection(&p.section);
}

TEST_F(PlatformCore, TerminateWaitsForTheNextPlatformCall)
{
    RealClockScope realClock; // the helper spins outside the platform layer
    Probe p;
    HANDLE t = CreateThread(nullptr, 0, SpinUntilReleased, &p, 0, nullptr);
    while (p.stage.load() == 0)
        std::this_thread::yield();
    // A separate thread must do the release, because TerminateThread does not return while the
    // helper spins. The 20 ms let the termination become pending before the helper leaves its
    // loop.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.stage = 5;
    });
    EXPECT_TRUE(TerminateThread(t, 9));
    releaser.join();
    EXPECT_EQ(p.stage.load(), 5); // left at PlCheckTerminate, before stage 6
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 9u);
    CloseHandle(t);
}

// Carries the results of calls made while a termination is pending. The handle in made is already
// closed when the test reads it, so it is only compared with null.
struct ResourceProbe {
    std::atomic<int> stage{0};
    std::atomic<HANDLE> made{nullptr};
    std::atomic<int> closed{0};
};

DWORD MakeAndCloseUnderTermination(LPVOID arg)
{
    ResourceProbe *p = static_cast<ResourceProbe *>(arg);
    p->stage = 1;
    // Contains no platform call, so the pending termination cannot take effect before the resource
    // calls that follow.
    while (p->stage.load() != 5) {
    }
    // Termination is pending now: making and releasing resources still
    // completes, so nothing is stranded half-made.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p->made = event;
    p->closed = CloseHandle(event) ? 1 : 0;
    // Unlike the creation and the close above, a sleep is a point where a terminated thread
    // leaves, so stage stays at 5.
    Sleep(INFINITE); // leaves here
    p->stage = 6;
    return 0;
}

TEST_F(PlatformCore, ResourceCallsAreNoLeavingPoints)
{
    RealClockScope realClock;
    ResourceProbe p;
    HANDLE t = CreateThread(nullptr, 0, MakeAndCloseUnderTermination, &p, 0, nullptr);
    while (p.stage.load() == 0)
        std::this_thread::yield();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.stage = 5;
    });
    EXPECT_TRUE(TerminateThread(t, 3));
    releaser.join();
    EXPECT_NE(p.made.load(), nullptr);
    EXPECT_EQ(p.closed.load(), 1);
    EXPECT_EQ(p.stage.load(), 5);
    CloseHandle(t);
}

// A stopper's SetCommMask on a port the reader is closing: each call acts on
// the port still open or fails, and never on the record the next open took.
TEST_F(PlatformCore, CommCallRacingACloseNeverReachesTheNextOpen)
{
    RealClockScope realClock; // the caller spins outside the platform layer
    int master = -1;
    int slave = -1;
    char name[128];
    // The slave side of a pseudo-terminal stands in for the serial port, so the test needs no
    // hardware.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::u16string path(name, name + strlen(name));
    // Shared, so that an open never waits for the previous close's lock.
    auto open = [&] {
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    };
    int wrongMasks = 0;
    // Whether the calls overlap is up to the scheduler, hence many rounds with a count of the
    // wrong masks.
    for (int round = 0; round < 2000; ++round) {
        HANDLE first = open();
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetCommMask(first, EV_RXCHAR));
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go.load()) {
            }
            // Until the close shows: the calls that overlap it and the reopen.
            while (SetCommMask(first, 0)) {
            }
        });
        go = true;
        // The results are kept and asserted only after the join. An ASSERT that returned earlier
        // would destroy a joinable std::thread, and that ends the whole program.
        BOOL closed = CloseHandle(first);
        HANDLE second = open();
        BOOL set = second != INVALID_HANDLE_VALUE && SetCommMask(second, EV_RXCHAR);
        stopper.join();
        ASSERT_TRUE(closed);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(set);
        DWORD mask = 0;
        ASSERT_TRUE(GetCommMask(second, &mask));
        // The second open asked for EV_RXCHAR, so another value here can only come from the
        // stopper's call on the first handle.
        if (mask != EV_RXCHAR)
            ++wrongMasks;
        ASSERT_TRUE(CloseHandle(second));
    }
    EXPECT_EQ(wrongMasks, 0);
    close(master);
    close(slave);
}

// Reads resolve their handle without the handle table's lock.  A handle that
// was closed reads nothing once the next open has taken its slot and record,
// and leaves the new port's bytes to the new handle.
TEST_F(PlatformCore, ClosedFileHandleReadsNothingOfTheNextOpen)
{
    RealClockScope realClock; // bytes cross the pty on the kernel's time
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    // In its default mode a terminal holds input back until a line end; raw mode passes on single
    // bytes such as "a".
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    std::u16string path(name, name + strlen(name));
    // With both MAXDWORD values and a constant of 2000, a read returns at once with whatever is
    // there, or waits up to 2 s for the first byte.
    const COMMTIMEOUTS firstByteWait = {MAXDWORD, MAXDWORD, 2000, 0, 0};
    auto open = [&] {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return the handle.
        EXPECT_TRUE(h != INVALID_HANDLE_VALUE && SetCommTimeouts(h, &firstByteWait));
        return h;
    };
    auto read = [](HANDLE h, std::string &out) {
        char bytes[8] = {};
        // Starts at 0, so a failed read that leaves it alone gives an empty text.
        DWORD got = 0;
        BOOL ok = ReadFile(h, bytes, sizeof bytes, &got, nullptr);
        out.assign(bytes, got);
        return ok;
    };
    std::string got;
    HANDLE first = open();
    ASSERT_EQ(write(master, "a", 1), 1);
    ASSERT_TRUE(read(first, got)); // the reader has resolved this handle
    EXPECT_EQ(got, "a");
    ASSERT_TRUE(CloseHandle(first));

    HANDLE second = open();
    // Handle values must differ even when the slot is used again; otherwise the old handle would
    // be as good as the new one.
    ASSERT_NE(second, first);
    ASSERT_EQ(write(master, "bc", 2), 2);
    // Two bytes are already on their way to the port. The old handle must fail without taking
    // them, and the reads through the new handle then have to find both.
    EXPECT_FALSE(read(first, got));
    EXPECT_EQ(got, "");
    std::string rest;
    // The two bytes may arrive in one read or in two, so the loop allows a second read and no
    // more.
    for (int i = 0; i < 2 && rest.size() < 2 && read(second, got); ++i)
        rest += got;
    EXPECT_EQ(rest, "bc");
    ASSERT_TRUE(CloseHandle(second));

    // Nor does a handle of another family that took the slot.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(read(event, got));
    EXPECT_FALSE(read(second, got));
    ASSERT_TRUE(CloseHandle(event));
    close(master);
    close(slave);
}

TEST_F(PlatformCore, CriticalSectionIsRecursiveAndExcludes)
{
    struct Shared {
        CRITICAL_SECTION section;
        int counter = 0;
    } shared;
    InitializeCriticalSection(&shared.section);
    EnterCriticalSection(&shared.section);
    // A lock that was not recursive would hang here. Each entry needs its own leave, or the
    // section would still be held when the workers start.
    EnterCriticalSection(&shared.section);
    LeaveCriticalSection(&shared.section);
    LeaveCriticalSection(&shared.section);

    auto work = [](LPVOID arg) -> DWORD {
        Shared *s = static_cast<Shared *>(arg);
        for (int i = 0; i < 2000; i++) {
            EnterCriticalSection(&s->section);
            // The increment is split on purpose, with a sleep between read and write when i is 0,
            // 500, 1000 and 1500. Without exclusion the other thread would count during that gap
            // and its work would be overwritten; with it, 2 * 2000 gives 4000.
            int v = s->counter;
            if (i % 500 == 0)
                Sleep(1);
            s->counter = v + 1;
            LeaveCriticalSection(&s->section);
        }
        return 0;
    };
    HANDLE a = CreateThread(nullptr, 0, work, &shared, 0, nullptr);
    HANDLE b = CreateThread(nullptr, 0, work, &shared, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(shared.counter, 4000);
    CloseHandle(a);
    CloseHandle(b);
    DeleteCriticalSection(&shared.section);
}

TEST_F(PlatformCore, ManyTimedThreadsAreDeterministic)
{
    // Eight threads each sleep a different number of steps; the virtual
    // clock orders their wake-ups exactly, however loaded the machine is.
    constexpr int kThreads = 8;
    Probe probes[kThreads];
    HANDLE threads[kThreads];
    uint64_t start = PlNowMs();
    for (int i = 0; i < kThreads; i++) {
        // Thread i sleeps 100 * (i + 1) ms, so i = 2 wakes at 300 and the last one at 800. One
        // start time serves them all, since creating the threads takes no virtual time.
        probes[i].sleepMs = 100u * static_cast<DWORD>(i + 1);
        threads[i] = CreateThread(nullptr, 0, SleepThenMark, &probes[i], 0, nullptr);
    }
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(WaitForSingleObject(threads[i], INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(probes[i].wokeAt.load() - start, 100u * static_cast<uint64_t>(i + 1));
        CloseHandle(threads[i]);
    }
}

TEST_F(PlatformCore, ThreadPriorityIsKept)
{
    Probe p;
    p.sleepMs = 10;
    HANDLE t = CreateThread(nullptr, 0, SleepThenMark, &p, 0, nullptr);
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);
    // 99 is not one of the defined priorities, and the call must refuse it.
    EXPECT_FALSE(SetThreadPriority(t, 99));
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

// Works without the fixture because it switches the clock itself. The jump puts virtual time an
// hour ahead; after the return to the real clock, PlNowMs may not fall behind the last virtual
// value, and it must go on advancing with real time.
TEST(PlatformClock, RealClockIsMonotonicAcrossVirtualUse)
{
    uint64_t before = PlNowMs();
    PlClockUseVirtual(true);
    PlClockAdvanceTo(PlNowMs() + 3600000);
    uint64_t virtualLate = PlNowMs();
    PlClockUseVirtual(false);
    EXPECT_GE(PlNowMs(), virtualLate);
    EXPECT_GE(virtualLate, before + 3600000);
    uint64_t real = PlNowMs();
    Sleep(20);
    EXPECT_GE(PlNowMs(), real + 20);
}

} // namespace
