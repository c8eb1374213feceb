// The module's audio on ALSA into the private sound server that
// scripts/alsa-pulse-tests.sh starts and names with CUSDLL_TEST_ALSA_PULSE=1;
// without it the case is skipped.  A derived SetUp returns at once when
// IsSkipped().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/audio/pl_audio.h"
#include "platform/platform.h"
#include "support/module_fixture.h"

class AlsaPulseFixture : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        const char *on = getenv("CUSDLL_TEST_ALSA_PULSE");
        if (on == nullptr || strcmp(on, "1") != 0)
            GTEST_SKIP() << "set CUSDLL_TEST_ALSA_PULSE=1 (scripts/alsa-pulse-tests.sh)";
        PlAudioTestReset("alsa");
    }
    void TearDown() override
    {
        PlAudioTestReset(nullptr);
        MSG m;
        while (PeekMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE, PM_REMOVE))
            ;
        ModuleFixture::TearDown();
    }
};
