// The set-up the prompt and speech fixtures share: the fake host, the
// virtual clock joined, the module's sound captured to files in a directory
// of the test's own, and the head unit's voice window ("HMI_Voice") in a
// private window directory, named in the host configuration.  A derived
// SetUp calls this one first; its TearDown, after its own part, calls this
// one last.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/host_config.h"
#include "platform/platform.h"
#include "support/fake_host.h"
#include "support/module_fixture.h"
#include "support/window_fixture.h"

class HeadUnitFixture : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        fakehost::FakeHostReset();
        PlClockUseVirtual(true);
        PlClockJoin();
        captureDir = fakehost::TempDir() + "/capture";
        mkdir(captureDir.c_str(), 0700);
        PlAudioTestReset(("capture:" + captureDir).c_str());
        hmi.reset(new windowtest::Endpoint("HMI_Voice", "Head unit"));
        ASSERT_TRUE(hmi->ok());
        config = fakehost::MakeConfig();
        fakehost::SetWide(config.notifyWindowName, 64, u"HMI_Voice");
    }
    void TearDown() override
    {
        HostConfig zero;
        memset(&zero, 0, sizeof zero);
        CopyHostConfig(&zero);
        hmi.reset();
        PlClockLeave();
        PlClockUseVirtual(false);
        EXPECT_EQ(PlRunningThreadCount(), 0);
        ModuleFixture::TearDown();
    }

    HostConfig config;
    std::string captureDir;
    windowtest::PrivateWindowDir windowDir;
    std::unique_ptr<windowtest::Endpoint> hmi;
};
