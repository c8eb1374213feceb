// The Windows family of the platform layer: what it adds to the system's
// services, seen through the names module code uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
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
