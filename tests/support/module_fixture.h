// The base of every fixture: each test starts from the state a fresh load
// of the module leaves, and leaves that state behind, through the one reset
// of each layer (the module's subsystems, the platform layer).  A fixture's
// own SetUp calls this one first, its TearDown calls this one last.
#pragma once

#include <gtest/gtest.h>

#include "host/module_state.h"
#include "platform/platform.h"

class ModuleFixture : public ::testing::Test {
  protected:
    void SetUp() override { ResetLayers(); }
    void TearDown() override { ResetLayers(); }

  private:
    static void ResetLayers()
    {
        ModuleStateReset();
        PlReset();
    }
};
