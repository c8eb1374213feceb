// The three TNC route message forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/route_fixture.h"

namespace {

using routetest::ExpectedX;
using routetest::ExpectedY;
using routetest::RouteFixture;
using routetest::U16;

class RouteTncTest : public RouteFixture {
  protected:
    // Runs one parser directly, as the dispatcher would.
    template <typename Parser> int32_t Direct(Parser parser, const std::u16string &message)
    {
        text = message;
        text.push_back(0);
        record->pointCount = 0;
        record->routeOption = 0;
        return parser(0, &text[0]);
    }

    // Code texts the host was asked to decode, from call `from` on.
    std::vector<std::string> DecodedTexts(bool convert, size_t from = 0)
    {
        std::vector<std::string> texts;
        std::vector<fakehost::DecodeCall> calls = fakehost::DecodeCalls();
        for (size_t i = from; i < calls.size(); ++i) {
            const fakehost::DecodeCall &call = calls[i];
            EXPECT_EQ(call.convert, convert);
            EXPECT_EQ(call.code, convert ? 0 : CUSDLL_ROUTE_DECODE_CODE);
            texts.push_back(call.text);
        }
        return texts;
    }

    void ExpectPoint(int i, int32_t kind, const std::string &code, const std::u16string &name = u"")
    {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(Point(i).kind, kind);
        EXPECT_EQ(Point(i).x, ExpectedX(code));
        EXPECT_EQ(Point(i).y, ExpectedY(code));
        EXPECT_EQ(Name(i), name);
    }
};

// ---- Wide form ----------------------------------------------------------------------

TEST_F(RouteTncTest, WideFormWithOnlyField1)
{
    ASSERT_EQ(Parse(u"(TNC,002,1,K7Q2M9W4R,Name,,,A,H)"), 1);
    EXPECT_EQ(out, record);
    EXPECT_EQ(record->pointCount, 1);
    EXPECT_EQ(record->routeOption, 1);
    ExpectPoint(0, CUSDLL_POINT_D, "K7Q2M9W4R", u"Name");
    EXPECT_EQ(DecodedTexts(true), std::vector<std::string>{"K7Q2M9W4R"});
    // Terminators over the "," after field 1 and field 2, and nowhere else.
    EXPECT_EQ(TextAsSeen(), u"(TNC,002,1,K7Q2M9W4R");
    std::u16string expected = u"(TNC,002,1,K7Q2M9W4R_Name_,,A,H)";
    expected[20] = 0;
    expected[25] = 0;
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST_F(RouteTncTest, WideFormGivesField4BeforeField3)
{
    // Entries are not cleared: extent keeps what they held.
    for (int i = 0; i < 3; ++i)
        Point(i).extent = 70 + i;
    ASSERT_EQ(Parse(u"(TNC,002,3,K7Q2M9W4R,Home,P3T8,N5V6,xA,H)"), 1);
    EXPECT_EQ(record->pointCount, 3);
    EXPECT_EQ(record->routeOption, 3);
    ExpectPoint(0, CUSDLL_POINT_D, "K7Q2M9W4R", u"Home");
    ExpectPoint(1, CUSDLL_POINT_A, "N5V6");
    ExpectPoint(2, CUSDLL_POINT_P, "P3T8");
    EXPECT_EQ(Point(0).extent, 70);
    EXPECT_EQ(Point(2).extent, 72);
    EXPECT_EQ(DecodedTexts(true), (std::vector<std::string>{"K7Q2M9W4R", "N5V6", "P3T8"}));
    EXPECT_TRUE(fakehost::AdjustCalls().empty()); // wide points are not adjusted
    std::u16string expected = u"(TNC,002,3,K7Q2M9W4R_Home_P3T8_N5V6_xA,H)";
    for (size_t i : {20u, 25u, 30u, 35u})
        expected[i] = 0;
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST_F(RouteTncTest, WideFormFieldsOutsideOneToNineCharacters)
{
    struct Case {
        const char *text;
        int32_t result;
        int32_t points;
        const char *terminated; // the host's text read as zero-terminated text
    } cases[] = {
        // A field 3 of 10 characters gives no point and keeps its ",".
        {"(TNC,002,1,K7Q2M9W4R,,P123456789,N5V6,A,H)", 1, 2, "(TNC,002,1,K7Q2M9W4R"},
        {"(TNC,002,1,K7Q2,,,N5V6,A,H)", 1, 2, "(TNC,002,1,K7Q2"},
        // Field 1 must have 1 to 9 characters.
        {"(TNC,002,1,K7Q2M9W4R0,Name,,,A,H)", 0, 0, "(TNC,002,1,K7Q2M9W4R0,Name,,,A,H)"},
        {"(TNC,002,1,,Name,,,A,H)", 0, 0, "(TNC,002,1,,Name,,,A,H)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Direct(ParseTncWideMessage, U16(c.text)), c.result);
        if (c.result == 1) {
            EXPECT_EQ(record->pointCount, c.points);
        }
        EXPECT_EQ(TextAsSeen(), U16(c.terminated));
    }
}

TEST_F(RouteTncTest, WideFormFailuresKeepTheOptionAlreadyRead)
{
    struct Case {
        const char *text;
        int32_t option;
    } cases[] = {
        {"(TNC,002,4,K7Q2M9W4R,Name,,,A,X)", 4},  // no "A,H)" after field 4
        {"(TNC,002,4,K7Q2M9W4R,Name,,A,H)", 4},   // "A,H)" is field 4's own text
        {"(TNC,002,5x,K7Q2M9W4R,Name,,,A,H)", 5}, // option not followed by ","
        {"(TNC,002,2,K7Q2M9W4R", 2},              // no "," after field 1
        {"(TNC,002,2,K7Q2M9W4R,Name", 2},         // ... after field 2
        {"(TNC,002,2,K7Q2M9W4R,Name,P1", 2},      // ... after field 3
        {"(TNC,002,2,K7Q2M9W4R,Name,P1,A1", 2},   // ... after field 4
        {"(TNC,003,2,K7Q2M9W4R,Name,,,A,H)", 0},  // no header
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Direct(ParseTncWideMessage, U16(c.text)), 0);
        EXPECT_EQ(record->routeOption, c.option);
    }
}

TEST_F(RouteTncTest, WideFormReadsTheOptionLikeTheStandardConversion)
{
    const struct {
        const char *text;
        int32_t option;
    } cases[] = {
        {"(TNC,002, -7,K,N,,,A,H)", -7},
        {"(TNC,002,,K,N,,,A,H)", 0},
        {"(TNC,002,99999999999,K,N,,,A,H)", 2147483647}, // saturates like a 32-bit long
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Direct(ParseTncWideMessage, U16(c.text)), 1);
        EXPECT_EQ(record->routeOption, c.option);
    }
}

// Both forms that carry a name cut it at 127 units, never between the
// halves of a surrogate pair; an empty name empties the one an earlier parse
// left in the entry.
TEST_F(RouteTncTest, LongNamesAreCutTo127Units)
{
    const struct {
        const char *form;
        bool wide;
        std::u16string before, after;
    } forms[] = {
        {"wide", true, u"(TNC,002,1,K,", u",,,A,H)"},
        {"list", false, u"(TNC01,D1,2,", u")"},
    };
    const struct {
        std::u16string name, kept;
    } cases[] = {
        {std::u16string(300, u'n'), std::u16string(127, u'n')},
        {std::u16string(126, u'a') + u"\U0001F600\U0001F600", std::u16string(126, u'a')},
        {std::u16string(125, u'b') + u"\U0001F600\U0001F600", std::u16string(125, u'b') + u"\U0001F600"},
        {u"", u""},
    };
    for (const auto &f : forms)
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << f.form << " form, name of " << c.name.size() << " units");
            std::u16string message = f.before + c.name + f.after;
            ASSERT_EQ(f.wide ? Direct(ParseTncWideMessage, message) : Direct(ParseTncListMessage, message), 1);
            EXPECT_EQ(Name(0), c.kept);
        }
}

TEST_F(RouteTncTest, WideCodeBuffersHoldAtMost11Bytes)
{
    // Nine CJK characters are 27 bytes in UTF-8: the conversion is cut.
    std::u16string field(9, u'\x4E2D');
    ASSERT_EQ(Direct(ParseTncWideMessage, u"(TNC,002,1," + field + u",N,,,A,H)"), 1);
    std::vector<fakehost::DecodeCall> calls = fakehost::DecodeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_LE(calls[0].text.size(), 11u);
}

// ---- Narrow form ---------------------------------------------------------------------

const char kNarrowExample[] = "(TNC,002,1,DESTCODE,Name,B2,PCODE1,Name1,PCODE2,Name2,C1,ACODE,Name3,H)";

TEST_F(RouteTncTest, NarrowFormWithEverySection)
{
    ASSERT_EQ(Parse(U16(kNarrowExample)), 1);
    EXPECT_EQ(out, record);
    EXPECT_EQ(record->pointCount, 4);
    EXPECT_EQ(record->routeOption, 2);
    ExpectPoint(0, CUSDLL_POINT_D, "DESTCODE");
    ExpectPoint(1, CUSDLL_POINT_P, "PCODE1");
    ExpectPoint(2, CUSDLL_POINT_P, "PCODE2");
    ExpectPoint(3, CUSDLL_POINT_A, "ACODE");
    EXPECT_EQ(Point(3).extent, 0);
    EXPECT_EQ(DecodedTexts(false), (std::vector<std::string>{"DESTCODE", "PCODE1", "PCODE2", "ACODE"}));
    EXPECT_EQ(TextAsSeen(), U16(kNarrowExample)); // parsed on a copy
}

TEST_F(RouteTncTest, NarrowFormOptionRemapping)
{
    const struct {
        const char *option;
        int32_t result;
        int32_t stored;
        int32_t kind;
    } cases[] = {
        {"-1", 1, 0, CUSDLL_POINT_L},
        {"0", 1, 1, 0},
        {"1", 1, 2, 0},
        {"2", 1, 4, 0},
        {"3", 1, 5, 0},
        {"4", 1, 3, 0},
        {"5", 1, 1, 0},
        {"-2", 1, 1, 0},
        {"-99999999999", 1, 1, 0},
        {"6", 0, 6, 0},
        {"60", 0, 60, 0},
        {"99999999999", 0, 2147483647, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        fakehost::FakeHostReset();
        hostConfig = fakehost::MakeConfig();
        fakehost::SetDecoder(routetest::TestDecoder);
        RouteStateReset();
        ASSERT_EQ(RouteRecordSetup(), 1);
        record = RouteRecord();
        std::string message = std::string("(TNC,002,") + c.option + ",DESTCODE,Name,B1,PCODE1,N,x,y,C0,z,n,H)";
        EXPECT_EQ(Direct(ParseTncNarrowMessage, U16(message)), c.result);
        EXPECT_EQ(record->routeOption, c.stored);
        if (c.result == 0) {
            EXPECT_TRUE(fakehost::DecodeCalls().empty());
            continue;
        }
        EXPECT_EQ(Point(0).kind, c.kind);
        if (c.kind == CUSDLL_POINT_L) {
            // Nothing after the destination code is read.
            EXPECT_EQ(record->pointCount, 1);
            EXPECT_EQ(DecodedTexts(false), std::vector<std::string>{"DESTCODE"});
        } else {
            EXPECT_EQ(record->pointCount, 2);
        }
    }
}

TEST_F(RouteTncTest, NarrowFormSectionCounts)
{
    const struct {
        const char *text;
        std::vector<std::string> decoded;
        int32_t points;
    } cases[] = {
        {"(TNC,002,1,DEST,N,B0,P1,n1,P2,n2,C0,A1,n3,H)", {"DEST"}, 1},
        {"(TNC,002,1,DEST,N,B1,P1,n1,P2,n2,C0,A1,n3,H)", {"DEST", "P1"}, 2},
        {"(TNC,002,1,DEST,N,B7,P1,n1,P2,n2,C3junk,A1,n3,Hx)", {"DEST", "P1", "P2", "A1"}, 4},
        // A code that does not decode to positive values drops its point;
        // the entry is reused for the next one.
        {"(TNC,002,1,DEST,N,B2,NEG1,n1,P2,n2,C1,ZERO,n3,H)", {"DEST", "NEG1", "P2", "ZERO"}, 2},
        {"(TNC,002,1,DEST,N,B2,NEG1,n1,NEG2,n2,C1,A1,n3,H)", {"DEST", "NEG1", "NEG2", "A1"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t from = fakehost::DecodeCalls().size();
        EXPECT_EQ(Direct(ParseTncNarrowMessage, U16(c.text)), 1);
        EXPECT_EQ(DecodedTexts(false, from), c.decoded);
        EXPECT_EQ(record->pointCount, c.points);
    }
    // The last case: entry 1 is the A point.
    EXPECT_EQ(Point(1).kind, CUSDLL_POINT_A);
    EXPECT_EQ(Point(1).x, ExpectedX("A1"));
}

TEST_F(RouteTncTest, NarrowFormFailures)
{
    const char *const cases[] = {
        "x(TNC,002,1,DEST,N,B0,a,b,c,d,C0,e,f,H)",   // first byte not "("
        "(TNX,002,1,DEST,N,B0,a,b,c,d,C0,e,f,H)",    // no "TNC"
        "(TNC,003,1,DEST,N,B0,a,b,c,d,C0,e,f,H)",    // no "002"
        "(TNC,002,1,NEGDEST,N,B0,a,b,c,d,C0,e,f,H)", // destination not positive
        "(TNC,002,1,ZERO,N,B0,a,b,c,d,C0,e,f,H)",
        "(TNC,002,1,DEST,N,X0,a,b,c,d,C0,e,f,H)", // no "B"
        "(TNC,002,1,DEST,N, B0,a,b,c,d,C0,e,f,H)",
        "(TNC,002,1,DEST,N,B0,a,b,c,C0,e,f,H)",   // B fields missing: "C" misplaced
        "(TNC,002,1,DEST,N,B0,a,b,c,d,e,f,H)",    // no "C"
        "(TNC,002,1,DEST,N,B0,a,b,c,d,C0,e,f,X)", // no "H"
        "(TNC,002,1,DEST,N,B0,a,b,c,d,C0,e,f",    // runs out
        "(TNC,002,1,DEST,N,B0,a,b,c,d,C0,e",
        "(TNC,002,1,DEST,N,B0,a,b,c,d,C0",
        "(TNC,002,1,DEST,N,B0,a,b,c,d",
        "(TNC,002,1,DEST,N,B2,a",
        "(TNC,002,1,DEST,N",
        "(TNC,002,1,DEST",
        "(TNC,002",
        "",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Direct(ParseTncNarrowMessage, U16(c)), 0);
        EXPECT_EQ(TextAsSeen(), U16(c));
    }
}

TEST_F(RouteTncTest, NarrowCopyIsCutAt1023Bytes)
{
    // The same message parses when it fits and fails when its "H" falls
    // beyond the cut.
    std::string head = "(TNC,002,1,DEST,N,B1,P1,";
    std::string tail = ",P2,n2,C0,A1,n3,H";
    for (size_t nameLength : {size_t(900), size_t(1023 - head.size() - tail.size()),
                              size_t(1023 - head.size() - tail.size() + 1), size_t(5000)}) {
        SCOPED_TRACE(nameLength);
        std::string message = head + std::string(nameLength, 'n') + tail;
        int32_t expected = message.size() <= 1023 ? 1 : 0;
        EXPECT_EQ(Direct(ParseTncNarrowMessage, U16(message)), expected);
    }
}

// ---- List form ------------------------------------------------------------------------

TEST_F(RouteTncTest, ListFormEmpty)
{
    ASSERT_EQ(Parse(u"(TNC01,)"), 1);
    EXPECT_EQ(out, record);
    EXPECT_EQ(record->pointCount, 0);
    EXPECT_EQ(record->routeOption, 1);
}

TEST_F(RouteTncTest, ListFormOnePointIsConvertedAndAdjusted)
{
    fakehost::SetAdjuster([](int32_t, PointAdjustRecord *r) { r->words[2] = 321; });
    ASSERT_EQ(Parse(u"(TNC13,D39.9,116.4,Home)"), 1);
    EXPECT_EQ(record->pointCount, 1);
    EXPECT_EQ(record->routeOption, 3);
    EXPECT_EQ(Point(0).kind, CUSDLL_POINT_D);
    EXPECT_EQ(Point(0).y, 143640000);
    EXPECT_EQ(Point(0).x, 419040000);
    EXPECT_EQ(Point(0).extent, 321);
    EXPECT_EQ(Name(0), u"Home");
    std::vector<fakehost::AdjustCall> calls = fakehost::AdjustCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mode, 3);
    EXPECT_EQ(calls[0].words[0], 419040000);
    EXPECT_EQ(calls[0].words[1], 143640000);
    EXPECT_EQ(calls[0].words[2], 200);
    EXPECT_EQ(TextAsSeen(), u"(TNC13,D39.9,116.4,Home)");
}

TEST_F(RouteTncTest, ListFormItems)
{
    const struct {
        const char *text;
        int32_t option;
        std::vector<int32_t> kinds;
        std::vector<std::u16string> names;
    } cases[] = {
        {"(TNC01,P39.95,116.32,Via,D3954.1234,11623.4567,Home)", 1, {2, 0}, {u"Via", u"Home"}},
        {"(TNC00,A1,2,,P3,4,)", 0, {1, 2}, {u"", u""}},
        {"(TNC05,D1,2,x)", 0, {0}, {u"x"}},
        // "L" ends the list at once and clears the option.
        {"(TNC02,L39.9,116.4,Here,D1,2,x,junk", 0, {3}, {u"Here"}},
        // A name runs to the next "," anywhere, ")" only when none is left.
        {"(TNC04,D1,2,a)b,A3,4,c)", 4, {0, 1}, {u"a)b", u"c"}},
        // Numbers as wcstod reads them.
        {"(TNC01,D  +1e1,0x10,n)", 1, {0}, {u"n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Parse(U16(c.text)), 1);
        EXPECT_EQ(record->routeOption, c.option);
        ASSERT_EQ(record->pointCount, static_cast<int32_t>(c.kinds.size()));
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            EXPECT_EQ(Point(i).kind, c.kinds[i]);
            EXPECT_EQ(Name(i), c.names[i]);
        }
        EXPECT_EQ(TextAsSeen(), U16(c.text));
    }
    // The last case: degrees 10 and 16.
    EXPECT_EQ(Point(0).y, 36000000);
    EXPECT_EQ(Point(0).x, 57600000);
}

TEST_F(RouteTncTest, ListFormStopsAt20Points)
{
    std::u16string message = u"(TNC01,";
    for (int i = 0; i < 25; ++i)
        message += u"A39.9,116.4,n" + U16(std::to_string(i)) + u",";
    message += u"D1,1,x)";
    ASSERT_EQ(Parse(message), 1);
    EXPECT_EQ(record->pointCount, 20);
    EXPECT_EQ(Name(19), u"n19");
    EXPECT_EQ(fakehost::AdjustCalls().size(), 20u);
}

TEST_F(RouteTncTest, ListFormFailures)
{
    const char *const cases[] = {
        "(TNC21,D1,2,x)", // list digit
        "(TNC0",          // ends at the option digit
        "(TNC01",         // no ","
        "(TNC01x",
        "(TNC01,",        // ends before ")"
        "(TNC01,D1,2,x,", // last item followed by "," and the end
        "(TNC01,X1,2,x)", // letter
        "(TNC01,d1,2,x)",
        "(TNC01,D1,L1,2,x)", // number not followed by ","
        "(TNC01,D1;2,x)",
        "(TNC01,D1,2x,n)",
        "(TNC01,D1,2,name",      // name with neither "," nor ")"
        "(TNC01,D1,2,x,L1,2,y)", // "L" as the second item
        "(TNC01,D-1,2,x)",       // coordinates of 0 or less
        "(TNC01,D1,0,x)",
        "(TNC01,D,,x)",
        "(TNC01,D600,2,x)", // no 32-bit result
        "(TNC01,Dinf,2,x)",
        "(TNC01,Dnan,2,x)",
        "(TNC01,D1e400,2,x)",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Parse(U16(c)), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(TextAsSeen(), U16(c));
    }
}

} // namespace
