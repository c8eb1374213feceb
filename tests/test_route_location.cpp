// The location route message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/route_fixture.h"

namespace {

using routetest::RouteFixture;
using routetest::U16;

// Checks how a $QJWLOC message becomes points in the record. The text holds coordType, pointSet
// and then groups of y before x; coordType decides how the numbers are read, pointSet which groups
// are used and what kind each point gets. The tests pass text through Parse, then look at the
// result, the record handed back in out and the calls logged by the fake adjuster. A result of 1
// or more comes with the record, while 0 or less leaves out null.
class RouteLocationTest : public RouteFixture {};

TEST_F(RouteLocationTest, DegreePointsAreConvertedAndAdjusted)
{
    ASSERT_EQ(Parse(u"$QJWLOC,2,2,39.9,116.4,#E"), 1);
    EXPECT_EQ(out, record);
    EXPECT_EQ(record->pointCount, 1);
    EXPECT_EQ(record->routeOption, 0);
    EXPECT_EQ(Point(0).kind, CUSDLL_POINT_D);
    // Degrees are stored in units of 1/3,600,000 degree: 39.9 * 3600000 = 143640000.
    EXPECT_EQ(Point(0).y, 143640000);
    EXPECT_EQ(Point(0).x, 419040000);
    EXPECT_EQ(Point(0).extent, 200); // the fake adjuster changes nothing
    std::vector<fakehost::AdjustCall> calls = fakehost::AdjustCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mode, 1);
    // The adjuster gets x before y, the reverse of their order in the message.
    EXPECT_EQ(calls[0].words[0], 419040000);
    EXPECT_EQ(calls[0].words[1], 143640000);
    EXPECT_EQ(calls[0].words[2], 200);
    EXPECT_EQ(TextAsSeen(), u"$QJWLOC,2,2,39.9,116.4,#E");
}

TEST_F(RouteLocationTest, IntegerPointsAreStoredAsRead)
{
    // The result here is coordType + 1, taken after the cut to 16 bits: 65537 is 0x10001, so it
    // counts as 1 and gives 2. With coordType 0 the coordinates are hexadecimal, so 88FC5C0 is
    // 143640000; a "0x" prefix, a leading space and lower-case digits are accepted.
    const struct {
        const char *text;
        int32_t result;
        int32_t y, x;
        int32_t kind;
    } cases[] = {
        {"$QJWLOC,1,2,143640000,419040000,#E", 2, 143640000, 419040000, CUSDLL_POINT_D},
        {"$QJWLOC,0,1,88FC5C0,18FA0B00,#E", 1, 143640000, 419040000, CUSDLL_POINT_L},
        {"$QJWLOC,0,1,0x88FC5C0, 18fa0b00,#E", 1, 143640000, 419040000, CUSDLL_POINT_L},
        {"$QJWLOC,65537,3,7,8,#E", 2, 7, 8, CUSDLL_POINT_L}, // coordType is its low 16 bits
        {"#E$QJWLOC,1,2,5,6,", 2, 5, 6, CUSDLL_POINT_D},     // "#E" may come first
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Parse(U16(c.text)), c.result);
        EXPECT_EQ(out, record);
        ASSERT_EQ(record->pointCount, 1);
        EXPECT_EQ(Point(0).y, c.y);
        EXPECT_EQ(Point(0).x, c.x);
        EXPECT_EQ(Point(0).kind, c.kind);
        // Integer points do not pass through the adjuster, and their extent is 0 instead of the
        // 200 of degree points.
        EXPECT_EQ(Point(0).extent, 0);
    }
    EXPECT_TRUE(fakehost::AdjustCalls().empty());
}

TEST_F(RouteLocationTest, PointSetSelectsGroupsAndKinds)
{
    // pointSet 4 uses all four groups, with kinds 3, 2, 1, 0 by position in the text. The other
    // values listed use group 1 only, as kind 0 for pointSet 2 and kind 3 otherwise. A dropped
    // group takes its kind with it: with "0,0" second, the kinds are 3, 1, 0 and not 3, 2, 1.
    const struct {
        const char *text;
        std::vector<int32_t> kinds;
        std::vector<int32_t> ys;
    } cases[] = {
        {"$QJWLOC,1,1,1,2,3,4,5,6,7,8#E", {3}, {1}},
        {"$QJWLOC,1,3,1,2,#E", {3}, {1}},
        {"$QJWLOC,1,2,1,2,#E", {0}, {1}},
        {"$QJWLOC,1,4,40000000,420000000,39000000,419000000,38000000,418000000,37000000,417000000#E",
         {3, 2, 1, 0},
         {40000000, 39000000, 38000000, 37000000}},
        // Group 2 of "0,0" gives no point; the others move up.
        {"$QJWLOC,1,4,1,2,0,0,5,6,7,8#E", {3, 1, 0}, {1, 5, 7}},
        {"$QJWLOC,1,4,-1,2,3,4,5,-6,7,8,#E", {2, 0}, {3, 7}},
        // Base 16 for pointSet when coordType is not 1: "10" is sixteen.
        {"$QJWLOC,0,10,1,2,3,4,5,6,7,8#E", {3}, {1}},
        {"$QJWLOC,0,4,1,2,3,4,5,6,A,B#E", {3, 2, 1, 0}, {1, 3, 5, 10}},
        {"$QJWLOC,1,10,1,2,3,4,5,6,7,8#E", {3}, {1}},
        // Points that are not both positive give no point, no failure.
        {"$QJWLOC,1,1,0,2,#E", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Only a lower bound, since the cases mix coordType 0 and 1, which give different results.
        EXPECT_GE(Parse(U16(c.text)), 1);
        ASSERT_EQ(record->pointCount, static_cast<int32_t>(c.kinds.size()));
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            EXPECT_EQ(Point(i).kind, c.kinds[i]) << i;
            EXPECT_EQ(Point(i).y, c.ys[i]) << i;
            EXPECT_EQ(Name(i), u"");
        }
    }
}

TEST_F(RouteLocationTest, EveryDegreePointIsAdjustedInOrder)
{
    // Group 2 is "0,0", so four groups give three points and three calls. 3954.1234 is degrees and
    // minutes run together: 39 * 3600000 + 54.1234 * 60000 = 143647404.
    ASSERT_EQ(Parse(u"$QJWLOC,2,4,39.9,116.4,0,0,3954.1234,11623.4567,1,2#E"), 1);
    ASSERT_EQ(record->pointCount, 3);
    std::vector<fakehost::AdjustCall> calls = fakehost::AdjustCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].words[1], 143640000);
    EXPECT_EQ(calls[1].words[1], 143647404);
    EXPECT_EQ(calls[1].words[0], 419007402);
    EXPECT_EQ(calls[2].words[1], 3600000);
    for (const fakehost::AdjustCall &call : calls) {
        EXPECT_EQ(call.mode, 1);
    }
}

TEST_F(RouteLocationTest, OtherCoordTypesReadNothing)
{
    // The numbers are left out but their commas still count: one after pointSet, one after y and
    // one after x.
    EXPECT_EQ(Parse(u"$QJWLOC,3,1,,,#E"), 4);
    EXPECT_EQ(out, record); // a result of 1 or more hands the record over
    EXPECT_EQ(record->pointCount, 0);
    EXPECT_EQ(Parse(u"$QJWLOC,7,4,,,,,,,,#E"), 8);
    EXPECT_EQ(record->pointCount, 0);
    EXPECT_EQ(Parse(u"$QJWLOC,3,1,5,6,#E"), 0); // the "," must follow at once
    // -2 + 1 is -1, which is below 1, so no record is handed over.
    EXPECT_EQ(Parse(u"$QJWLOC,-2,1,,,#E"), -1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(RouteLocationTest, Failures)
{
    // Group 1's x needs a "," after it even when it is the last number, whereas group 4's x may be
    // followed directly by "#E".
    const char *const cases[] = {
        "$QJWLOC,2,2,39.9,116.4",      // no "#E"
        "$QJWLOC#E",                   // 9 characters
        "$QJWLOC;1,2,5,6,#E",          // no "," after the header
        "$QJWLOC,1;2,5,6,#E",          // ... after coordType
        "$QJWLOC,1,2;5,6,#E",          // ... after pointSet
        "$QJWLOC,1,2,5;6,#E",          // ... after y
        "$QJWLOC,1,2,5,6#E",           // ... after group 1's x
        "$QJWLOC,1,4,1,2,3,4#E",       // ... after group 2's x
        "$QJWLOC,1,4,1,2,3,4,5,6,7#E", // ... after group 4's y
        "$QJWLOC,1,4,1,2,3,4,5,6,",    // no "#E"
        "$QJWLO,1,2,5,6,#E",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Parse(U16(c)), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(TextAsSeen(), U16(c));
    }
}

} // namespace
