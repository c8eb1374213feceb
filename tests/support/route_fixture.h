// Shared fixture of the route tests: the fake host's route entries, a fresh
// record per test, and a decoder whose answers the tests can predict.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/host_config.h"
#include "route/route_internal.h"
#include "support/fake_host.h"
#include "support/module_fixture.h"

namespace routetest {

// Code texts starting with "NEG" decode to a negative x, "ZERO" to y 0;
// any other text to x = 1000 + its length, y = 2000 + its first byte.
inline void TestDecoder(const char *text, int32_t *x, int32_t *y)
{
    if (strncmp(text, "NEG", 3) == 0) {
        *x = -5;
        *y = 10;
    } else if (strncmp(text, "ZERO", 4) == 0) {
        *x = 10;
        *y = 0;
    } else {
        *x = 1000 + static_cast<int32_t>(strlen(text));
        *y = 2000 + static_cast<unsigned char>(text[0]);
    }
}

inline int32_t ExpectedX(const std::string &code) { return 1000 + static_cast<int32_t>(code.size()); }
inline int32_t ExpectedY(const std::string &code) { return 2000 + static_cast<unsigned char>(code[0]); }

inline std::u16string U16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// What the host's pointer holds before a parse, to see whether it was written.
inline RouteParams *Sentinel() { return reinterpret_cast<RouteParams *>(static_cast<uintptr_t>(0x1000)); }

class RouteFixture : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        fakehost::FakeHostReset();
        hostConfig = fakehost::MakeConfig();
        fakehost::SetDecoder(TestDecoder);
        ASSERT_EQ(RouteRecordSetup(), 1);
        record = RouteRecord();
    }

    void TearDown() override
    {
        EXPECT_TRUE(fakehost::RouteGuardsIntact());
        RouteRecordRelease();
        memset(&hostConfig, 0, sizeof hostConfig);
        ModuleFixture::TearDown();
    }

    // Runs the dispatcher on a writable copy of text (kept in `text` for
    // inspection afterwards); `out` starts as a sentinel.
    int32_t Parse(const std::u16string &message)
    {
        text = message;
        text.push_back(0); // the copy's own terminator stays inside the buffer
        out = Sentinel();
        return ParseRouteMessage(0x5A5A, &text[0], &out);
    }

    // The host's text read as a zero-terminated text.
    std::u16string TextAsSeen() const { return std::u16string(text.c_str()); }

    RoutePoint &Point(int i) { return record->points[i]; }
    std::u16string Name(int i) { return std::u16string(record->points[i].name); }

    RouteParams *record = nullptr;
    std::u16string text;
    RouteParams *out = nullptr;
};

} // namespace routetest
