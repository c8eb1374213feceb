// The route record, the dispatcher and the shared conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "support/module_fixture.h"
#include "support/route_fixture.h"

namespace {

using routetest::RouteFixture;
using routetest::Sentinel;
using routetest::U16;

// ---- Set-up and release --------------------------------------------------------

class RouteSetupTest : public ModuleFixture {
  protected:
    // Gives each test a complete host configuration but no record: the tests call the set-up
    // themselves, after removing entries or arranging failures.
    void SetUp() override
    {
        ModuleFixture::SetUp();
        fakehost::FakeHostReset();
        hostConfig = fakehost::MakeConfig();
    }
    // The release comes before the memset, while hostConfig still holds the host's routeFree. The
    // live count then checks every test of this class for blocks left behind.
    void TearDown() override
    {
        RouteRecordRelease();
        EXPECT_EQ(fakehost::RouteMemory().live, 0);
        memset(&hostConfig, 0, sizeof hostConfig);
        ModuleFixture::TearDown();
    }
    // The parse of a valid message: the result and whether the host's
    // pointer was touched.
    int32_t ParseValid(RouteParams **out)
    {
        // The text has to be a writable local: the parser may overwrite a "," with a terminator,
        // so a string literal cannot be passed.
        std::u16string message = u"(TNC01,)";
        return CusDLL_RUD_GetRouteParams(0, &message[0], out);
    }
};

// Each message form with each host entry it needs missing: the route
// entries keep the subsystem absent; the text conversion is needed by the
// two TNC forms that hand code texts to the decoder.
TEST_F(RouteSetupTest, EveryRouteEntryIsRequired)
{
    // needsNarrow marks the forms that are refused when toNarrow is missing.
    struct Form {
        const char *name;
        const char16_t *text;
        bool needsNarrow;
    };
    const Form forms[] = {
        {"wide", u"(TNC,002,1,wx4g0ec19,Tiananmen,wx4g0s,wx4g2,A,H)", true},
        {"narrow", u"(TNC,002,1,wx4g0ec1,Home,B1,wx4g0s,Via,x,y,C0,z,n,H)", true},
        {"list", u"(TNC01,P39.95,116.32,Via,D3954.1234,11623.4567,Home)", false},
        {"location", u"$QJWLOC,2,2,39.9,116.4,#E", false},
    };
    for (const Form &form : forms) {
        // -1 is the control round with nothing missing, 0 to 5 each remove one route entry, and 6
        // removes the text conversion.
        for (int missing = -1; missing < 7; ++missing) {
            SCOPED_TRACE(std::string(form.name) + " missing " + std::to_string(missing));
            // Frees the record of the round before while that round's configuration is still in
            // place; the new one is put in afterwards.
            RouteRecordRelease();
            hostConfig = fakehost::MakeConfig();
            switch (missing) {
            case 0:
                hostConfig.routeConvertPoint = nullptr;
                break;
            case 1:
                hostConfig.routeAlloc = nullptr;
                break;
            case 2:
                hostConfig.routeFree = nullptr;
                break;
            case 3:
                hostConfig.routeReserved = nullptr;
                break;
            case 4:
                hostConfig.routeAdjustPoint = nullptr;
                break;
            case 5:
                hostConfig.routeDecodeCoord = nullptr;
                break;
            case 6:
                hostConfig.toNarrow = nullptr;
                break;
            default:
                break; // nothing missing: the message parses
            }
            bool routeEntryMissing = missing >= 0 && missing < 6;
            // The fake host is not reset between rounds, so its counter keeps growing and only the
            // difference within this round means anything.
            int allocationsBefore = fakehost::RouteMemory().allocations;
            EXPECT_EQ(RouteRecordSetup(), routeEntryMissing ? 0 : 1);
            if (routeEntryMissing) {
                EXPECT_EQ(RouteRecord(), nullptr);
                // The entries must be checked before the first allocation. With routeFree missing,
                // for instance, a block already taken could not be given back.
                EXPECT_EQ(fakehost::RouteMemory().allocations, allocationsBefore);
            }
            // With toNarrow missing, set-up still succeeds and the list and location forms still
            // parse; the wide and narrow forms are refused.
            bool parses = !routeEntryMissing && !(missing == 6 && form.needsNarrow);
            std::u16string message = form.text;
            // The sentinel is neither null nor the record, so the three outcomes can be told
            // apart: pointer untouched, set to null, or set to the record.
            RouteParams *out = Sentinel();
            int32_t result = CusDLL_RUD_GetRouteParams(0, &message[0], &out);
            if (parses) {
                EXPECT_GE(result, 1);
                EXPECT_EQ(out, RouteRecord());
            } else {
                EXPECT_EQ(result, 0);
                // An absent subsystem leaves the host's pointer alone.
                EXPECT_EQ(out, routeEntryMissing ? Sentinel() : nullptr);
            }
        }
    }
}

TEST_F(RouteSetupTest, AllocatesTheRecordAndAZeroedArrayOnce)
{
    ASSERT_EQ(RouteRecordSetup(), 1);
    // This is a copy taken at this moment; the later checks ask the fake host again to see the new
    // counts.
    fakehost::MemoryStats memory = fakehost::RouteMemory();
    ASSERT_EQ(memory.sizes.size(), 2u);
    EXPECT_EQ(memory.sizes[0], sizeof(RouteParams)); // 12 on 32-bit targets
    // The literal pins the whole array's size, so a change to the size of a point or to the number
    // of points shows up here.
    EXPECT_EQ(memory.sizes[1], 5440u);
    RouteParams *rec = RouteRecord();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->pointCount, 0);
    EXPECT_EQ(rec->routeOption, 0);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(rec->points);
    for (size_t i = 0; i < 5440; ++i)
        ASSERT_EQ(bytes[i], 0) << i; // the fake host hands out non-zero memory

    // Parsing allocates nothing more.
    RouteParams *out = nullptr;
    EXPECT_EQ(ParseValid(&out), 1);
    EXPECT_EQ(out, rec);
    EXPECT_EQ(fakehost::RouteMemory().allocations, 2);

    RouteRecordRelease();
    EXPECT_EQ(RouteRecord(), nullptr);
    // One free for the record and one for its point array.
    EXPECT_EQ(fakehost::RouteMemory().frees, 2);
    RouteRecordRelease(); // nothing left to release
    EXPECT_EQ(fakehost::RouteMemory().frees, 2);
}

TEST_F(RouteSetupTest, FailedAllocationsLeaveTheSubsystemAbsent)
{
    // Index 0 refuses the record itself, so nothing is live; index 1 refuses the array after the
    // record was made, so one block is live. That is why the live count must equal failAt.
    for (int failAt : {0, 1}) {
        SCOPED_TRACE(failAt);
        fakehost::FailRouteMemoryAt(failAt);
        EXPECT_EQ(RouteRecordSetup(), 0);
        RouteParams *out = Sentinel();
        EXPECT_EQ(ParseValid(&out), 0);
        EXPECT_EQ(out, Sentinel());
        // A record without its array is still released.
        EXPECT_EQ(fakehost::RouteMemory().live, failAt);
        // Release has to cope with both states: no record at all, and a record that never got its
        // array.
        RouteRecordRelease();
        EXPECT_EQ(fakehost::RouteMemory().live, 0);
    }
}

TEST_F(RouteSetupTest, ExitReleasesTheRecordThroughTheExports)
{
    HostConfig config = fakehost::MakeConfig();
    // No direct call to RouteRecordSetup here: the initialising export has to do it, which the two
    // live blocks below confirm.
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    EXPECT_EQ(fakehost::RouteMemory().live, 2);
    CusDLL_ExitNavi();
    EXPECT_EQ(fakehost::RouteMemory().live, 0);
    RouteParams *out = Sentinel();
    // After the exit a parse behaves as if set-up had never succeeded: it returns 0 and does not
    // write the host's pointer.
    EXPECT_EQ(ParseValid(&out), 0);
    EXPECT_EQ(out, Sentinel());
}

// ---- Dispatcher ------------------------------------------------------------------

class RouteDispatchTest : public RouteFixture {};

TEST_F(RouteDispatchTest, NullTextOrOutPointerWritesNothing)
{
    ASSERT_EQ(Parse(u"(TNC01,D39.9,116.4,A)"), 1);
    // A parse resets the option, so the 9 works as a marker: it survives only if the null checks
    // come before anything is written to the record.
    record->routeOption = 9;
    RouteParams *untouched = Sentinel();
    EXPECT_EQ(ParseRouteMessage(0, nullptr, &untouched), 0);
    EXPECT_EQ(untouched, Sentinel());
    std::u16string message = u"(TNC01,D39.9,116.4,A)";
    // The text is valid this time, so only the null out pointer can be the reason for the refusal.
    EXPECT_EQ(ParseRouteMessage(0, &message[0], nullptr), 0);
    EXPECT_EQ(record->pointCount, 1);
    EXPECT_EQ(record->routeOption, 9);
}

enum class Form { None, Wide, Narrow, List, Location };

// Which parser ran, from the host calls it made.
Form FormSeen()
{
    // Any decoder call means a wide or narrow form, and its convert flag tells which: set for
    // wide, clear for narrow.
    std::vector<fakehost::DecodeCall> decodes = fakehost::DecodeCalls();
    if (!decodes.empty())
        return decodes[0].convert ? Form::Wide : Form::Narrow;
    // Without decoder calls the first adjust mode decides. Mode 3 stands for the list form only
    // with list digit 1, so the list cases below that parse use TNC11.
    if (!fakehost::AdjustCalls().empty())
        return fakehost::AdjustCalls()[0].mode == 3 ? Form::List : Form::Location;
    // No host call at all: the text was refused before a parser needed the host.
    return Form::None;
}

TEST_F(RouteDispatchTest, PicksTheFormByHeaderAndPositions4And20)
{
    // Field 1 starts at position 11. The 9 characters of K7Q2M9W4R fill 11 to 19 and put the ","
    // at 20; the 8 of DESTCODE end at 18, so the "," is at 19 and position 20 holds the "N" of
    // Name.
    struct Case {
        const char *text;
        int32_t result;
        Form form;
    } cases[] = {
        // "," at 4 and 20: wide, with its 9-character field 1.
        {"(TNC,002,1,K7Q2M9W4R,Name,,,A,H)", 1, Form::Wide},
        // "," at 4 only: narrow.
        {"(TNC,002,1,DESTCODE,Name,B0,a,b,c,d,C0,x,y,H)", 1, Form::Narrow},
        // Anything else at 4: list (list digit 1 adjusts with mode 3).
        {"(TNC11,D39.9,116.4,Home)", 1, Form::List},
        // The header need not be at the start, but positions count from it.
        {"xx(TNC11,D39.9,116.4,Home)", 1, Form::List},
        // Positions count from the start of the text, not from the header:
        // here position 4 holds "C", so the list parser refuses it.
        {"x(TNC,002,1,K7Q2M9W4R,Name,,,A,H)", 0, Form::None},
        // Positions beyond the end do not hold ",".
        {"(TNC,", 0, Form::None},
        {"$QJWLOC,2,2,39.9,116.4,#E", 1, Form::Location},
        // Both headers: always a TNC form.
        {"$QJWLOC,2,2,39.9,116.4,#E(TNC11,D39.9,116.4,Home)", 1, Form::List},
        {"hello", 0, Form::None},
        {"", 0, Form::None},
        {"(TN", 0, Form::None},
        {"$QJWLO,2,2,39.9,116.4,#E", 0, Form::None},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from an emptied call log, since FormSeen looks at the first call
        // recorded and would otherwise report an earlier case.
        fakehost::FakeHostReset();
        RouteStateReset();
        hostConfig = fakehost::MakeConfig();
        fakehost::SetDecoder(routetest::TestDecoder);
        ASSERT_EQ(RouteRecordSetup(), 1);
        // Set-up has just made a new record, so the fixture's pointer must be fetched again before
        // it is compared with out.
        record = RouteRecord();
        EXPECT_EQ(Parse(U16(c.text)), c.result);
        EXPECT_EQ(out, c.result >= 1 ? record : nullptr);
        // For a refused text only the result and the null pointer are checked, not which parser
        // looked at it.
        if (c.form != Form::None) {
            EXPECT_EQ(FormSeen(), c.form);
        }
    }
}

TEST_F(RouteDispatchTest, NegativeResultsGiveTheHostANullPointer)
{
    // In both messages the result is the first field plus one: -5 gives -4 and -1 gives 0. The
    // host gets the record only from 1 upwards, so a negative result needs the null pointer just
    // as 0 does.
    EXPECT_EQ(Parse(u"$QJWLOC,-5,1,,,#E"), -4);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Parse(u"$QJWLOC,-1,1,,,#E"), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(RouteDispatchTest, EveryParseStartsAfreshInTheSameRecord)
{
    // Fills three entries and sets option 2, so that the next, shorter parse has something to
    // leave behind or clear.
    ASSERT_EQ(Parse(u"(TNC12,D39.9,116.4,One,A39.8,116.3,Two,P39.7,116.2,Three)"), 1);
    ASSERT_EQ(record->pointCount, 3);
    EXPECT_EQ(record->routeOption, 2);
    RouteParams *first = out;
    // These coordinates are whole numbers already in the record's unit, so 40000000 is stored as
    // it stands and not multiplied as degrees would be.
    ASSERT_EQ(Parse(u"$QJWLOC,1,2,40000000,420000000,#E"), 2);
    EXPECT_EQ(out, first);
    EXPECT_EQ(record->pointCount, 1);
    EXPECT_EQ(record->routeOption, 0);
    EXPECT_EQ(Point(0).y, 40000000);
    // Entries beyond the count keep what the earlier parse left (the
    // location form cleared entry 1, its next current entry).
    EXPECT_EQ(Name(1), u"");
    // Entry 2 lies beyond the count of 1 and still holds the old name: a reader must stop at
    // pointCount and not look for an empty entry.
    EXPECT_EQ(Name(2), u"Three");
    EXPECT_EQ(Point(2).kind, CUSDLL_POINT_P);
}

// ---- Shared conversions ----------------------------------------------------------

TEST(RouteConvertTest, DegreeValues)
{
    // Below 1000 the value is plain degrees times 3600000. From 1000 on it is degrees and minutes:
    // 3954.1234 is 39 degrees 54.1234 minutes, 140400000 + 3247404 = 143647404. The result is
    // truncated, not rounded, so 3954.0 gives 143639999, one less than 39.9 does.
    struct Case {
        double value;
        int32_t expected;
    } cases[] = {
        {39.9, 143640000},      {116.397, 419029200},    {0.5, 1800000},      {-1.5, -5400000}, {1000.0, 36000000},
        {3954.1234, 143647404}, {11623.4567, 419007402}, {3954.0, 143639999}, {0.0, 0},         {-0.25, -900000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ConvertDegreeValue(c.value), c.expected) << c.value;
    }
}

TEST(RouteConvertTest, ValuesWithoutA32BitResultGiveZero)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The limit is 2147483647 / 3600000, about 596.52 degrees. 999.0 is still plain degrees and
    // too large, while 59700.0 is 597 degrees 0 minutes and gives 2149200000, also too large. C++
    // leaves the conversion of such a double, or of NaN, to an integer undefined, so it must be
    // caught first.
    const double values[] = {596.6, 999.0,  999.99, 59700.0, 99999.0, 1e12,
                             1e300, -1e300, -596.6, inf,     -inf,    std::nan("")};
    for (double v : values) {
        EXPECT_EQ(ConvertDegreeValue(v), 0) << v;
    }
    // The last values that still fit.
    EXPECT_EQ(ConvertDegreeValue(596.5), 2147400000);
    // The range is the same on both sides of zero: -596.5 fits and -596.6 above does not.
    EXPECT_EQ(ConvertDegreeValue(-596.5), -2147400000);
    EXPECT_EQ(ConvertDegreeValue(59600.0), 2145600000);
}

// The host entry is a plain function pointer that cannot carry test state, so what the adjuster
// sees is kept in these globals.
int32_t adjustModeSeen = 0;
const HostConfig *adjustConfigSeen = nullptr;
PointAdjustRecord adjustRecordSeen;

int32_t RecordingAdjust(int32_t mode, PointAdjustRecord *rec, const HostConfig *config)
{
    adjustModeSeen = mode;
    adjustConfigSeen = config;
    // The copy must come before the changes below, so that the test compares what was sent and not
    // what was handed back.
    adjustRecordSeen = *rec;
    // The first three words are each changed in a different way, so a word that is swapped or not
    // taken back shows in the point.
    rec->words[0] += 1;
    rec->words[1] -= 1;
    rec->words[2] = rec->words[2] * 2;
    rec->words[3] = 5; // not read back
    return 0;
}

TEST(RouteConvertTest, AdjustSendsTheTwelveWordsAndTakesThreeBack)
{
    // These tests have no fixture to restore the global configuration, so each puts the saved copy
    // back at its end.
    HostConfig saved = hostConfig;
    hostConfig.routeAdjustPoint = RecordingAdjust;
    struct Case {
        int32_t extent;
        int32_t sent;
    } cases[] = {{0, 200}, {5001, 200}, {1, 1}, {5000, 5000}, {-3, 200}, {77, 77}};
    // Extents from 1 to 5000 are sent as they are; 0, negative values and anything above 5000 are
    // replaced by 200.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extent);
        RoutePoint point;
        memset(&point, 0, sizeof point);
        point.x = 419040000;
        point.y = 143640000;
        point.extent = c.extent;
        point.kind = 2;
        AdjustRoutePoint(3, &point);
        EXPECT_EQ(adjustModeSeen, 3);
        EXPECT_EQ(adjustConfigSeen, &hostConfig);
        // Only the first three words come from the point. The others are the same in every case,
        // and the kind is not sent at all.
        const int32_t expected[12] = {419040000, 143640000, c.sent, 73759, 120, 0, 0, 0, 0, 0, 0, 0};
        for (int w = 0; w < 12; ++w) {
            EXPECT_EQ(adjustRecordSeen.words[w], expected[w]) << "word " << w;
        }
        EXPECT_EQ(point.x, 419040001);
        EXPECT_EQ(point.y, 143639999);
        // The extent taken back builds on the one sent, not on the original: 0 is sent as 200 and
        // comes back as 400.
        EXPECT_EQ(point.extent, c.sent * 2);
        EXPECT_EQ(point.kind, 2);
    }
    hostConfig = saved;
}

TEST(RouteConvertTest, AnAdjusterThatChangesNothingLeavesExtent200)
{
    HostConfig saved = hostConfig;
    fakehost::FakeHostReset();
    hostConfig = fakehost::MakeConfig();
    RoutePoint point;
    memset(&point, 0, sizeof point);
    point.x = 5;
    point.y = 6;
    AdjustRoutePoint(1, &point);
    EXPECT_EQ(point.x, 5);
    EXPECT_EQ(point.y, 6);
    // The default is kept in the point, not just sent: the extent was 0 before the call and the
    // fake host changed nothing.
    EXPECT_EQ(point.extent, 200);
    hostConfig = saved;
}

TEST(RouteConvertTest, KindForPointSet)
{
    // Each pair is a code and the kind expected for it. Only 2 gives 0; the other codes, zero and
    // a negative one among them, fall back to 3.
    const int32_t codes[][2] = {{1, 3}, {2, 0}, {4, 3}, {0, 3}, {3, 3}, {-2, 3}};
    for (const auto &c : codes) {
        EXPECT_EQ(KindForPointSet(c[0]), c[1]) << c[0];
    }
}

// ---- Hostile texts ----------------------------------------------------------------

// Writes nothing outside the route memory and the host's text, and only
// ever turns a "," of the text into a terminator.
class RouteHostileTest : public RouteFixture {
  protected:
    // Parses one text between two guard areas and then checks everything the parser could have
    // written. It uses ASSERT, which leaves only this function, so a caller that wants to stop has
    // to test for the failure itself.
    void Check(const std::u16string &message)
    {
        const size_t guard = 16;
        std::u16string buffer(guard, u'\xA5A5');
        buffer += message;
        buffer.push_back(0);
        buffer.append(guard, u'\xA5A5');
        std::u16string before = buffer;
        RouteParams *result = Sentinel();
        // The parser gets a pointer just behind the leading guard, so a write before the text or
        // past its terminator changes a guard unit.
        int32_t r = ParseRouteMessage(0, &buffer[guard], &result);
        ASSERT_TRUE(fakehost::RouteGuardsIntact());
        EXPECT_EQ(result, r >= 1 ? record : nullptr);
        ASSERT_GE(record->pointCount, 0);
        ASSERT_LE(record->pointCount, CUSDLL_ROUTE_MAX_POINTS);
        for (size_t i = 0; i < buffer.size(); ++i) {
            if (buffer[i] != before[i]) {
                // Guard units and the terminator are not ",", so any change to them fails here as
                // well as a change to other text.
                ASSERT_TRUE(before[i] == u',' && buffer[i] == 0) << "unit " << i;
            }
        }
        // Goes over the whole array and not just pointCount entries, because a parse may have
        // written to an entry it did not count.
        for (int p = 0; p < CUSDLL_ROUTE_MAX_POINTS; ++p) {
            const char16_t *name = record->points[p].name;
            ASSERT_NE(std::char_traits<char16_t>::find(name, CUSDLL_ROUTE_NAME_UNITS, 0), nullptr);
        }
    }
};

TEST_F(RouteHostileTest, CraftedTextsStayInBounds)
{
    std::u16string longName(400, u'n');
    std::u16string many = u"(TNC01,";
    // Sixty points with 400-unit names, and one more after the loop, press on the point limit and
    // the name length together.
    for (int i = 0; i < 60; ++i)
        many += u"D39.9,116.4," + longName + u",";
    many += u"D1,1,x)";
    std::u16string narrowLong = u"(TNC,002,1,DESTCODE,Name,B2,";
    narrowLong += std::u16string(1100, u'p');
    narrowLong += u",n,q,m,C1,ACODE,N3,H)";
    const std::u16string texts[] = {
        u"(TNC,002,1,K7Q2M9W4R," + longName + u",P,A,A,H)",
        u"(TNC,002,99999999999999999999,K7Q2M9W4R,,,,A,H)",
        many,
        narrowLong,
        u"(TNC,002,1,DEST",
        u"(TNC,002,-1",
        u"(TNC,002,",
        u"(TNC,",
        u"(TNC0",
        u"(TNC01",
        u"(TNC01,D",
        u"(TNC01,D1e999,",
        u"(TNC01,Dnan,nan,x,",
        u"(TNC01,D39.9,116.4,",
        u"$QJWLOC,2,4,1,1,1,1,1,1,1#E",
        u"$QJWLOC,0,4,FFFFFFFFFFFF,7FFFFFFF,1,1,1,1,1,1,#E",
        u"#E$QJWLOC,",
        u"$QJWLOC,1,4,1,1,1",
        std::u16string(3000, u','),
        u"(TNC" + std::u16string(3000, u','),
        u"(TNC,002,1,D,N,B99,a,b,c,d,C99," + std::u16string(2000, u'x'),
    };
    // The record is not reset between texts, so each one is parsed over whatever the texts before
    // it left.
    for (const std::u16string &t : texts) {
        SCOPED_TRACE(fakehost::U8(t).substr(0, 60));
        Check(t);
    }
}

TEST_F(RouteHostileTest, RandomTextsStayInBounds)
{
    // Texts assembled from the forms' own tokens, so that parses get deep.
    const char16_t *tokens[] = {u"(TNC",   u",002,",  u",",     u"A,H)", u"$QJWLOC",   u"#E",  u"B1",   u"B2",
                                u"C1",     u"H",      u"D",     u"L",    u"P",         u"A",   u"39.9", u"3954.1234",
                                u"-1",     u"0x1F",   u"1e999", u")",    u"K7Q2M9W4R", u"NEG", u"ZERO", u"nan",
                                u"\xD83D", u"\xDE00", u"01",    u"13",   u"2",         u"4",   u"  ",   u"99999999999"};
    // The fixed seed repeats the same sequence on every run, so a failing text can be reproduced.
    std::mt19937 random(12345);
    // Both ends of the distribution are included, hence the -1 to stay within the token array.
    std::uniform_int_distribution<size_t> pick(0, sizeof tokens / sizeof tokens[0] - 1);
    std::uniform_int_distribution<int> length(1, 60);
    for (int round = 0; round < 3000; ++round) {
        std::u16string t;
        int n = length(random);
        for (int i = 0; i < n; ++i)
            t += tokens[pick(random)];
        // Every third text gets a header in front; otherwise most would be turned away before
        // reaching one of the TNC parsers.
        if (round % 3 == 0)
            t = u"(TNC" + t;
        Check(t);
        // Stops at the first failing text and prints it in full, since Check itself does not show
        // the message.
        if (HasFatalFailure()) {
            ADD_FAILURE() << "text: " << fakehost::U8(t);
            return;
        }
    }
}

} // namespace
