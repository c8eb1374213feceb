// Shared pieces of the GPS tests: a pty standing in for the receiver, and a
// fixture on the virtual clock that checks no thread or handle outlives a
// test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cusdll.h"
#include "gps/gps.h"
#include "gps/gps_internal.h"
#include "support/fake_host.h"
#include "support/gps_pty.h"
#include "support/module_fixture.h"
#include "support/portable.h"

namespace gpstest {

// Sleeps on the platform clock until done() or timeoutMs passed.
template <typename Done> bool WaitFor(Done done, uint32_t timeoutMs)
{
    uint64_t deadline = PlNowMs() + timeoutMs;
    while (!done()) {
        if (PlNowMs() >= deadline)
            return false;
        Sleep(5);
    }
    return true;
}

// Where the recorded receiver captures are: CUSDLL_GPS_CAPTURES, else
// gps-captures in the directory shared beside the source tree.
inline std::string CaptureDir()
{
    const char *set = getenv("CUSDLL_GPS_CAPTURES");
    return set != nullptr && set[0] != '\0' ? std::string(set) : std::string(CUSDLL_SHARED_DIR) + "/gps-captures";
}

// Without the captures a replay test is skipped, except in CI, where a
// missing corpus must not pass as a green run.
#define REQUIRE_GPS_CAPTURES(dir)                                                                                      \
    do {                                                                                                               \
        struct stat captureStat;                                                                                       \
        if (stat((dir).c_str(), &captureStat) != 0 || !S_ISDIR(captureStat.st_mode)) {                                 \
            const char *ci = getenv("CI");                                                                             \
            if (ci != nullptr && strcmp(ci, "true") == 0)                                                              \
                FAIL() << "no GPS captures at " << (dir) << " (CI=true)";                                              \
            GTEST_SKIP() << "no GPS captures at " << (dir) << " (CUSDLL_GPS_CAPTURES names their directory)";          \
        }                                                                                                              \
    } while (0)

inline void SleepFor(uint32_t ms)
{
    uint64_t end = PlNowMs() + ms;
    while (PlNowMs() < end)
        Sleep(static_cast<DWORD>(end - PlNowMs()));
}

class GpsFixture : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        fakehost::FakeHostReset();
        handlesBefore = PlOpenHandleCount();
        PlClockUseVirtual(true);
        PlClockJoin();
        config = fakehost::MakeConfig();
        link = fakehost::TempDir() + "/gps-port";
        TestSetEnv("CUSDLL_COM3", link.c_str());
        snprintf(config.portName, sizeof config.portName, "COM3:");
    }
    void TearDown() override
    {
        CusDLL_ShutDownGPSThread();
        CusDLL_ExitNavi();
        GpsStateReset();
        pty.Close();
        PlClockLeave();
        PlClockUseVirtual(false);
        EXPECT_EQ(PlRunningThreadCount(), 0);
        EXPECT_EQ(PlOpenHandleCount(), handlesBefore);
        memset(&hostConfig, 0, sizeof hostConfig);
        ModuleFixture::TearDown();
    }
    // Starts the reader on the pty and waits until the port is set up.
    void StartOnPty()
    {
        ASSERT_TRUE(pty.Open(link));
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_StartUpGPSThread();
        ASSERT_TRUE(WaitFor([&] { return pty.Configured(); }, 20000));
        // The clock moves only once the reader blocks in its first read,
        // after the set-up's purge, so bytes written from here on stay.
        SleepFor(10);
    }
    std::string RawLog(const std::string &name = "gps_0001.log")
    {
        return fakehost::ReadWholeFile(fakehost::TempDir() + "/" + name);
    }

    HostConfig config;
    std::string link;
    Pty pty;
    int handlesBefore = 0;
};

} // namespace gpstest
