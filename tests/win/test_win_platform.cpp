// The Windows family of the platform layer: what it adds to the system's
// services, seen through the names module code uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/win/pl_win_tick.h"
#include "support/fake_host.h"

namespace {

DWORD WINAPI TakeOneMessage(LPVOID)
{
    MSG m;
    if (GetMessageW(&m, nullptr, WM_USER, WM_USER) <= 0)
        return 0;
    return static_cast<DWORD>(m.wParam);
}

// A message posted the moment CreateThread returns reaches the new thread:
// a wave-out device opened for it does just that.
// The 32-bit tick wraps every 49.7 days; the 64-bit one counts on.
TEST(WinPlatform, TickCarriesItsWraps)
{
    const uint64_t wrap = uint64_t{1} << 32;
    struct {
        uint64_t last;
        uint32_t now;
        uint64_t want;
    } cases[] = {
        {0, 0, 0},
        {5, 9, 9},
        {0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0xFFFFFFF0u, 3, wrap + 3},                  // the first wrap
        {wrap + 0xFFFFFF00u, 0x10, 2 * wrap + 0x10}, // a later one
        {3 * wrap + 100, 100, 3 * wrap + 100},       // no time passed
        {3 * wrap + 100, 99, 4 * wrap + 99},         // one tick short of a full turn
    };
    for (const auto &c : cases)
        EXPECT_EQ(PlTickAfter(c.last, c.now), c.want) << c.last << " then " << c.now;
    // The system's tick through it: never back, and with the system's.
    uint64_t a = PlTick64();
    uint64_t b = PlTick64();
    EXPECT_LE(a, b);
    uint32_t system = GetTickCount();
    uint64_t c = PlTick64();
    EXPECT_LE(static_cast<uint32_t>(c) - system, 1000u);
}

TEST(WinPlatform, ThreadHasItsQueueWhenCreateThreadReturns)
{
    for (DWORD round = 1; round <= 50; ++round) {
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, TakeOneMessage, nullptr, 0, &id);
        ASSERT_NE(thread, nullptr);
        bool posted = PostThreadMessageW(id, WM_USER, round, 0) != FALSE;
        // Without its queue yet the thread waits for a message that was
        // lost: give it one once it has a queue, so it ends.
        for (int i = 0; !posted && i < 500 && !PostThreadMessageW(id, WM_USER, 0, 0); ++i)
            Sleep(10);
        EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
        if (!posted) {
            CloseHandle(thread);
            FAIL() << "the message posted in round " << round << " was lost";
        }
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, round);
        CloseHandle(thread);
    }
}

TEST(WinPlatform, EventModifySetsResetsAndPulses)
{
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(manual, nullptr);
    EXPECT_TRUE(EventModify(manual, EVENT_SET));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // stays set
    EXPECT_TRUE(EventModify(manual, EVENT_RESET));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // A pulse with nobody waiting leaves the event reset.
    EXPECT_TRUE(EventModify(manual, EVENT_PULSE));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(EventModify(manual, 0));
    EXPECT_FALSE(EventModify(manual, 4));
    CloseHandle(manual);
}

DWORD WINAPI WaitForEvent(LPVOID event)
{
    WaitForSingleObject(static_cast<HANDLE>(event), 10000);
    return 0;
}

TEST(WinPlatform, BlockIsTakenOnlyFromARunningThread)
{
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, release, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    void *block = malloc(64);
    EXPECT_TRUE(PlFreeWhenThreadEnds(thread, block)); // the layer's now
    SetEvent(release);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    void *late = malloc(64);
    EXPECT_FALSE(PlFreeWhenThreadEnds(thread, late)); // the caller keeps it
    free(late);
    EXPECT_FALSE(PlFreeWhenThreadEnds(nullptr, nullptr));
    PlThreadReleaseIdle();
    CloseHandle(thread);
    CloseHandle(release);
}

// The module's UTF-16 names reach the wide calls as they are, non-ASCII
// included.
TEST(WinPlatform, WideCallsTakeTheModulesText)
{
    fakehost::FakeHostReset();
    std::string dir = fakehost::TempDir();
    std::u16string wideDir(dir.begin(), dir.end());
    std::u16string path = wideDir + u"\\\u5730\u56fe-log.txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    CloseHandle(file);

    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((wideDir + u"\\*.txt").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(PlFoundName(found)), u"\u5730\u56fe-log.txt");
    EXPECT_FALSE(FindNextFileW(search, &found));
    FindClose(search);

    file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char bytes[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(file, bytes, sizeof bytes, &got, nullptr));
    EXPECT_EQ(std::string(bytes, got), "abc");
    CloseHandle(file);

    EXPECT_EQ(FindWindowW(u"cusdll-test-no-such-class", nullptr), nullptr);
    EXPECT_EQ(CreateFileW(u"COM9:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST(WinPlatform, VoiceMessagesAreTheSystemsRegisteredNumbers)
{
    const char16_t *names[2] = {u"NAVI_VOICE_START", u"NAVI_VOICE_END"};
    UINT numbers[2] = {0, 0};
    ASSERT_EQ(PlRegisterWindowMessages(names, numbers, 2), PL_REGISTER_OK);
    EXPECT_EQ(numbers[0], RegisterWindowMessageW(L"NAVI_VOICE_START"));
    EXPECT_EQ(numbers[1], RegisterWindowMessageW(L"navi_voice_end")); // case is ignored
    EXPECT_NE(numbers[0], numbers[1]);
    for (UINT n : numbers) {
        EXPECT_GE(n, 0xC000u);
        EXPECT_LE(n, 0xFFFFu);
    }
}

} // namespace

namespace {

struct ClockWaiter {
    HANDLE event;
    DWORD busyMs; // real time spent running before the wait
    DWORD timeoutMs;
    DWORD result;
    uint64_t wokeAt;
};

DWORD WINAPI WaitThenSleep(LPVOID raw)
{
    auto *w = static_cast<ClockWaiter *>(raw);
    for (ULONGLONG until = GetTickCount64() + w->busyMs; GetTickCount64() < until;) {
    }
    w->result = WaitForSingleObject(w->event, w->timeoutMs);
    w->wokeAt = PlNowMs();
    Sleep(250);
    return 0;
}

} // namespace

// On the virtual clock time moves only once every thread waits, to the
// nearest deadline; a set event ends its wait at once and the end of a
// thread ends the wait for it, neither moving time.  A thread that runs
// holds time still, whoever else sleeps.
TEST(WinPlatform, VirtualClockMovesWhenEveryThreadWaits)
{
    PlClockUseVirtual(true);
    PlClockJoin();
    const uint64_t start = PlNowMs();
    const DWORD ticks = GetTickCount();
    struct Case {
        DWORD busyMs;
        DWORD timeoutMs;
        bool set; // set by this thread after its own 1000 ms sleep
        DWORD result;
        uint64_t wokeAt; // virtual ms after the case began
        uint64_t endsAt;
    } cases[] = {{0, 5000, true, WAIT_OBJECT_0, 1000, 1250},
                 {0, 300, false, WAIT_TIMEOUT, 300, 550},
                 {0, INFINITE, true, WAIT_OBJECT_0, 1000, 1250},
                 {100, 300, true, WAIT_TIMEOUT, 300, 1000}};
    uint64_t base = start;
    for (const Case &c : cases) {
        ClockWaiter w{CreateEventW(nullptr, FALSE, FALSE, nullptr), c.busyMs, c.timeoutMs, 0, 0};
        HANDLE thread = CreateThread(nullptr, 0, WaitThenSleep, &w, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        if (c.set) {
            Sleep(1000);
            EXPECT_EQ(PlNowMs() - base, 1000u);
            SetEvent(w.event);
        }
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(w.result, c.result) << "timeout " << c.timeoutMs;
        EXPECT_EQ(w.wokeAt - base, c.wokeAt) << "timeout " << c.timeoutMs;
        EXPECT_EQ(PlNowMs() - base, c.endsAt) << "timeout " << c.timeoutMs;
        base = PlNowMs();
        CloseHandle(thread);
        CloseHandle(w.event);
    }
    EXPECT_EQ(GetTickCount() - ticks, static_cast<DWORD>(base - start));
    PlClockLeave();
    PlClockUseVirtual(false);
    EXPECT_GE(PlNowMs(), base);
}

namespace {

struct MessageWaiter {
    DWORD param;
    uint64_t gotAt;
};

DWORD WINAPI TakeOneMessageNoting(LPVOID raw)
{
    auto *w = static_cast<MessageWaiter *>(raw);
    MSG m;
    BOOL got = GetMessageW(&m, nullptr, WM_USER, WM_USER);
    w->param = got > 0 ? static_cast<DWORD>(m.wParam) : 0;
    w->gotAt = PlNowMs();
    return 0;
}

} // namespace

// A thread waiting for its messages waits on the virtual clock: time moves
// past it, and a message posted to it ends its wait without moving time.
TEST(WinPlatform, VirtualClockMovesPastAThreadWaitingForMessages)
{
    PlClockUseVirtual(true);
    PlClockJoin();
    std::atomic<bool> done{false};
    // Were that thread counted as running, time would stand still and this
    // test wait for ever: after 5 s of real time, time is pushed on.
    std::thread watchdog([&done] {
        for (int i = 0; i < 500 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load())
            PlClockAdvanceTo(PlNowMs() + 100000);
    });
    const uint64_t start = PlNowMs();
    MessageWaiter w{0, 0};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, TakeOneMessageNoting, &w, 0, &id);
    ASSERT_NE(thread, nullptr);
    Sleep(500);
    EXPECT_EQ(PlNowMs() - start, 500u);
    EXPECT_TRUE(PostThreadMessageW(id, WM_USER, 7, 0));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.param, 7u);
    EXPECT_EQ(w.gotAt - start, 500u);
    done.store(true);
    watchdog.join();
    CloseHandle(thread);
    PlClockLeave();
    PlClockUseVirtual(false);
}

namespace {

struct SectionWaiter {
    CRITICAL_SECTION *section;
    uint64_t enteredAt;
};

DWORD WINAPI EnterAndNote(LPVOID raw)
{
    auto *w = static_cast<SectionWaiter *>(raw);
    EnterCriticalSection(w->section);
    w->enteredAt = PlNowMs();
    LeaveCriticalSection(w->section);
    return 0;
}

} // namespace

// A thread waiting for a critical section waits on the virtual clock: time
// moves past it, and leaving the section lets it in without moving time.
TEST(WinPlatform, VirtualClockMovesPastAThreadWaitingForASection)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    PlClockUseVirtual(true);
    PlClockJoin();
    std::atomic<bool> done{false};
    std::thread watchdog([&done] {
        for (int i = 0; i < 500 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load())
            PlClockAdvanceTo(PlNowMs() + 100000);
    });
    const uint64_t start = PlNowMs();
    EnterCriticalSection(&section);
    SectionWaiter w{&section, 0};
    HANDLE thread = CreateThread(nullptr, 0, EnterAndNote, &w, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    Sleep(300);
    EXPECT_EQ(PlNowMs() - start, 300u);
    LeaveCriticalSection(&section);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.enteredAt - start, 300u);
    done.store(true);
    watchdog.join();
    CloseHandle(thread);
    PlClockLeave();
    PlClockUseVirtual(false);
    DeleteCriticalSection(&section);
}

namespace {

DWORD WINAPI Spin(LPVOID raw)
{
    auto *running = static_cast<std::atomic<bool> *>(raw);
    running->store(true);
    for (;;) {
    }
}

} // namespace

// A thread ended by TerminateThread, which never leaves the clock itself,
// stops counting: time moves again once the others wait.
TEST(WinPlatform, VirtualClockForgetsATerminatedThread)
{
    PlClockUseVirtual(true);
    PlClockJoin();
    std::atomic<bool> done{false};
    std::thread watchdog([&done] {
        for (int i = 0; i < 500 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load())
            PlClockAdvanceTo(PlNowMs() + 100000);
    });
    std::atomic<bool> running{false};
    HANDLE thread = CreateThread(nullptr, 0, Spin, &running, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (!running.load())
        Sleep(0);
    ASSERT_TRUE(TerminateThread(thread, 3));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    const uint64_t start = PlNowMs();
    Sleep(100);
    EXPECT_EQ(PlNowMs() - start, 100u);
    done.store(true);
    watchdog.join();
    CloseHandle(thread);
    PlClockLeave();
    PlClockUseVirtual(false);
}

namespace {

DWORD WINAPI ReturnAtOnce(LPVOID) { return 5; }

} // namespace

// A thread's end ends a timed wait for it, whatever the thread still does
// in the system after its routine: time does not move to the wait's
// deadline meanwhile.
TEST(WinPlatform, VirtualClockWaitsForAThreadToEnd)
{
    PlClockUseVirtual(true);
    PlClockJoin();
    const uint64_t start = PlNowMs();
    int timedOut = 0;
    for (int round = 0; round < 50; ++round) {
        HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        if (WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0)
            timedOut++;
        CloseHandle(thread);
    }
    EXPECT_EQ(timedOut, 0);
    EXPECT_EQ(PlNowMs() - start, 0u);
    PlClockLeave();
    PlClockUseVirtual(false);
}

namespace {

void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// A RIFF/WAVE image of dataBytes of sound; listBytes > 0 puts a LIST chunk
// of that size (and its pad byte when odd) before the data; declared is the
// data chunk's size field (0: dataBytes).
std::vector<uint8_t> Image(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t dataBytes, uint32_t listBytes = 0,
                           uint32_t declared = 0)
{
    uint32_t list = listBytes == 0 ? 0 : 8 + listBytes + (listBytes & 1);
    std::vector<uint8_t> v(44 + list + dataBytes, 0);
    memcpy(&v[0], "RIFF", 4);
    Put32(v, 4, static_cast<uint32_t>(v.size() - 8));
    memcpy(&v[8], "WAVEfmt ", 8);
    Put32(v, 16, 16);
    uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    uint32_t words[] = {1u | uint32_t{channels} << 16, rate, rate * align, align | uint32_t{bits} << 16};
    for (int i = 0; i < 4; ++i)
        Put32(v, 20 + 4 * i, words[i]);
    size_t at = 36;
    if (list != 0) {
        memcpy(&v[at], "LIST", 4);
        Put32(v, at + 4, listBytes);
        at += list;
    }
    memcpy(&v[at], "data", 4);
    Put32(v, at + 4, declared != 0 ? declared : dataBytes);
    return v;
}

} // namespace

// The system player says nothing when a sound has played, so the module
// times it from the image: its data at the format's byte rate (not its
// sample rate, which is half of it for 16-bit mono and a quarter for
// 16-bit stereo), rounded up, never beyond the RIFF size.
TEST(WinPlatform, ImagePlayingTimeIsItsDataAtItsByteRate)
{
    const struct {
        const char *what;
        std::vector<uint8_t> image;
        uint64_t ms;
    } cases[] = {
        {"600 ms, 16 kHz mono 16-bit", Image(16000, 1, 16, 19200), 600},
        {"1 s, 8 kHz stereo 16-bit", Image(8000, 2, 16, 32000), 1000},
        {"100 ms, 22.05 kHz mono 8-bit", Image(22050, 1, 8, 2205), 100},
        {"one byte is a whole millisecond", Image(16000, 1, 16, 1), 1},
        {"an odd LIST chunk before the data", Image(16000, 1, 16, 3200, 7), 100},
        {"a data size beyond the RIFF size", Image(16000, 1, 16, 3200, 0, 64000), 100},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PlWaveImagePlayingMs(c.image.data()), c.ms) << c.what;
    std::vector<uint8_t> notWave = Image(16000, 1, 16, 3200);
    memcpy(&notWave[8], "AVI ", 4);
    EXPECT_EQ(PlWaveImagePlayingMs(notWave.data()), 0u) << "not a WAVE image";
}

namespace {

struct Holder {
    CRITICAL_SECTION section;
    std::atomic<int> rounds{0};
};

// Holds the section most of the time, sleeping inside it, as a module
// thread that waits with its lock held.
DWORD WINAPI HoldAndSleep(LPVOID raw)
{
    auto *h = static_cast<Holder *>(raw);
    for (;;) {
        EnterCriticalSection(&h->section);
        h->rounds.fetch_add(1);
        Sleep(20);
        LeaveCriticalSection(&h->section);
        Sleep(1);
    }
}

} // namespace

// TerminateThread ends a module thread at its next wait or sleep that finds
// it holding none of its sections, not where it happens to be: a thread
// ended inside a section (or the heap's, or the system's) would leave it
// held for every other thread.  The exit code is the one asked for.
TEST(WinPlatform, TerminateThreadEndsAThreadOutsideItsSections)
{
    Holder h;
    InitializeCriticalSection(&h.section);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HANDLE thread = CreateThread(nullptr, 0, HoldAndSleep, &h, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        int seen = h.rounds.load();
        while (h.rounds.load() < seen + 2)
            Sleep(1);
        DWORD t0 = GetTickCount();
        EXPECT_TRUE(TerminateThread(thread, 7));
        EXPECT_LT(GetTickCount() - t0, 500u) << "the thread should have left at its next sleep";
        EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 7u);
        BOOL free = TryEnterCriticalSection(&h.section);
        EXPECT_TRUE(free) << "the thread was ended holding its section";
        if (free)
            LeaveCriticalSection(&h.section);
        CloseHandle(thread);
    }
    DeleteCriticalSection(&h.section);
}

namespace {

// A module thread in a long sleep or wait, holding nothing.
DWORD WINAPI SleepLong(LPVOID)
{
    Sleep(10000);
    return 0;
}

DWORD WINAPI WaitLong(LPVOID raw)
{
    WaitForSingleObject(static_cast<HANDLE>(raw), 10000);
    return 0;
}

} // namespace

// Asked to end, a thread in the platform's sleep or wait is woken there and
// leaves at once: not after the grace, where it would be ended wherever it
// is.
TEST(WinPlatform, TerminateThreadWakesALongSleepOrWait)
{
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(never, nullptr);
    struct Case {
        const char *name;
        LPTHREAD_START_ROUTINE routine;
    };
    for (const Case &c : {Case{"sleep", SleepLong}, Case{"wait", WaitLong}}) {
        SCOPED_TRACE(c.name);
        HANDLE thread = CreateThread(nullptr, 0, c.routine, never, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ::Sleep(100); // well inside its sleep or wait
        DWORD t0 = GetTickCount();
        EXPECT_TRUE(TerminateThread(thread, 9));
        EXPECT_LT(GetTickCount() - t0, 500u) << "woken, not ended after the grace";
        EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 9u);
        CloseHandle(thread);
    }
    CloseHandle(never);
}
