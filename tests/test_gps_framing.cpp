// Sentence framing: reads, carried pieces and what the sink sees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_internal.h"
#include "support/fake_host.h"
#include "support/module_fixture.h"

namespace {

// One expected call of the sentence sink. Length and trailing bytes are kept apart because the
// methods differ there: the framed ones leave the line feed out of the length, the byte method
// counts it.
struct SinkCall {
    std::string text;  // exactly `length` bytes
    // For a framed sentence this is the line feed, still in the buffer behind the counted text. A
    // piece cut short by a second dollar is expected to show one too, although its input had none
    // there.
    std::string after; // bytes after the text up to the buffer's zero (at most 4)
};

// One row of the table: the reads go in one after another through the same buffer, so a piece
// carried from one read is completed by the next.
struct FramingCase {
    const char *legend;
    int method; // units digit of gpsPortMode
    std::vector<std::string> reads;
    // Needs one entry per read, "" where nothing is kept; the test stops at once if the two sizes
    // differ.
    std::vector<std::string> carried; // what is kept at the buffer's start after each read
    // The calls of all reads together, in order, since they are compared only after the last read.
    std::vector<SinkCall> sinks;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FramingCase.
// Without it a failing case would be printed as raw object bytes.
void PrintTo(const FramingCase &c, std::ostream *out) { *out << c.legend; }

// The explicit count keeps zero bytes that a plain conversion from a literal would stop at. It
// must be recounted when a literal changes; the count of 30 below takes in the literal's own
// terminator as one more zero to drop.
std::string Bytes(const char *text, size_t n) { return std::string(text, n); }
std::string Run(char c, size_t n) { return std::string(n, c); }

// 15 and 13 bytes, each ending in CR LF.
const std::string kS15 = "$GPTXT,012*AB\r\n";
const std::string kS13 = "$GPZZA,1*4C\r\n";

const std::vector<FramingCase> kCases = {
    {"two sentences in one read, framed", 3, {kS15 + kS13}, {""}, {{"$GPTXT,012*AB\r", "\n"}, {"$GPZZA,1*4C\r", "\n"}}},
    {"the same data byte by byte: one line per pass, line feed counted",
     1,
     {kS15, kS13},
     {"", ""},
     {{kS15, ""}, {kS13, ""}}},
    {"event-driven frames like polled", 0, {kS15 + kS13}, {""}, {{"$GPTXT,012*AB\r", "\n"}, {"$GPZZA,1*4C\r", "\n"}}},
    {"a read ending mid-sentence carries 10 bytes",
     3,
     {"$GPRMC,123", "456,A*00\r\n", kS13},
     {"$GPRMC,123", "", ""},
     {{"$GPRMC,123456,A*00\r", "\n"}, {"$GPZZA,1*4C\r", "\n"}}},
    {"a second dollar after 9 bytes: the piece is delivered and framing goes on at that dollar",
     3,
     {"$GPGGA,12$GPRMC,1*00\r\n" + kS13, "$GPZZA,2*4C\r\n"},
     {"", ""},
     {{"$GPGGA,12", "\n"}, {"$GPRMC,1*00\r", "\n"}, {"$GPZZA,1*4C\r", "\n"}, {"$GPZZA,2*4C\r", "\n"}}},
    {"a piece cut by a dollar, then an unfinished sentence carried",
     0,
     {"$GPAAA,1$GPB", "BB*00\r\n"},
     {"$GPB", ""},
     {{"$GPAAA,1", "\n"}, {"$GPBBB*00\r", "\n"}}},
    {"a dollar right before the line feed still cuts the piece: it is a sentence of its own",
     3,
     {"$GPAAA,1$\n" + kS13},
     {""},
     {{"$GPAAA,1", "\n"}, {"$", "\n"}, {"$GPZZA,1*4C\r", "\n"}}},
    {"300 bytes of noise: 255 dropped, 45 joined to the next sentence",
     3,
     {Run('x', 300), kS13},
     {Run('x', 45), ""},
     {{Run('x', 45) + "$GPZZA,1*4C\r", "\n"}}},
    {"a sentence behind 250 bytes of binary data: the run is dropped, framing resumes at its dollar",
     3,
     {Run('\xB5', 250) + kS13 + kS15},
     {""},
     {{"$GPZZA,1*4C\r", "\n"}, {"$GPTXT,012*AB\r", "\n"}}},
    {"leading bytes stay with the sentence that follows",
     3,
     {"garbage" + kS13},
     {""},
     {{"garbage$GPZZA,1*4C\r", "\n"}}},
    {"zero bytes in a read are dropped and framing goes on, also in a carried piece",
     3,
     {Bytes("$GPAAA*00\r\n$GPB\0BB*00\r\n\0\0$GPC", 30), Bytes("C\0C*00\r\n", 8), "$GPEEE*00\r\n"},
     {"$GPC", "", ""},
     {{"$GPAAA*00\r", "\n"}, {"$GPBBB*00\r", "\n"}, {"$GPCCC*00\r", "\n"}, {"$GPEEE*00\r", "\n"}}},
    {"byte by byte, zero bytes are delivered with the line",
     1,
     {Bytes("$GP\0X\r\n", 7)},
     {""},
     {{Bytes("$GP\0X\r\n", 7), ""}}},
    {"empty lines are passed over",
     3,
     {"\n$GPAAA*00\r\n\n\n$GPBBB*00\r\n"},
     {""},
     {{"$GPAAA*00\r", "\n"}, {"$GPBBB*00\r", "\n"}}},
    {"a 255-byte sentence is delivered whole, terminated in the buffer",
     3,
     {"$" + Run('a', 254) + "\n"},
     {""},
     {{"$" + Run('a', 254), "\n"}}},
    {"256 bytes before the line feed: 255 dropped, the last byte delivered alone",
     3,
     {"$" + Run('b', 255) + "\n"},
     {""},
     {{"b", "\n"}}},
    {"a second dollar at the capacity: the full piece is dropped",
     3,
     {"$" + Run('c', 254) + kS13},
     {""},
     {{"$GPZZA,1*4C\r", "\n"}}},
    {"256 bytes byte by byte without a line feed (a full buffer) are cut to 255",
     1,
     {Run('w', 256)},
     {""},
     {{Run('w', 255), ""}}},
    {"a 256-byte line read byte by byte keeps its line feed",
     1,
     {Run('y', 255) + "\n"},
     {""},
     {{Run('y', 255) + "\n", ""}}},
    {"a byte-by-byte line longer than the sentence buffer is cut to 255 bytes",
     1,
     {Run('z', 299) + "\n"},
     {""},
     {{Run('z', 255), ""}}},
};

class GpsFraming : public ModuleFixture, public ::testing::WithParamInterface<FramingCase> {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        fakehost::FakeHostReset();
        HostConfig config = fakehost::MakeConfig();
        CopyHostConfig(&config);
        buffer = static_cast<char *>(malloc(kBufferSize));
        memset(buffer, 0x5A, kBufferSize);
        hostConfig.gpsBuffer = buffer;
        hostConfig.gpsBufferSize = kBufferSize;
    }
    void TearDown() override
    {
        hostConfig.gpsBuffer = nullptr;
        hostConfig.gpsBufferSize = 0;
        free(buffer);
        ModuleFixture::TearDown();
    }

    // One reader pass: the read lands behind the carried piece in an area
    // zeroed first, asking for at most the room left minus one byte.
    void Pass(int method, const std::string &bytes, int &carry)
    {
        // The byte method starts every pass at the front of the buffer; the others append to the
        // piece the previous pass kept there.
        int offset = method == 1 ? 0 : carry;
        memset(buffer + offset, 0, kBufferSize - offset);
        // With 10 bytes carried the room is 1024 - 10 - 1 = 1013, which leaves at least one zero
        // behind the data. Input beyond the room is silently cut, so a row's reads must stay below
        // it.
        size_t room = method == 1 ? kBufferSize : kBufferSize - offset - 1;
        size_t n = bytes.size() < room ? bytes.size() : room;
        memcpy(buffer + offset, bytes.data(), n);
        // Reset only after the offset has been taken from it; from here on it is the output of the
        // call.
        carry = 0;
        // The framed methods get the total in the buffer, not just the new bytes: 10 carried plus
        // 10 read gives 20.
        DeliverGpsData(method, static_cast<int>(method == 1 ? n : offset + n), &carry);
    }

    static constexpr int kBufferSize = 1024;
    char *buffer = nullptr;
};

TEST_P(GpsFraming, SinkCallsAndCarriedPieces)
{
    const FramingCase &c = GetParam();
    ASSERT_EQ(c.reads.size(), c.carried.size());
    int carry = 0;
    for (size_t i = 0; i < c.reads.size(); ++i) {
        Pass(c.method, c.reads[i], carry);
        SCOPED_TRACE("after read " + std::to_string(i));
        // Fatal on purpose: the next line builds a string of this length, and a wrong carry would
        // also spoil every later pass.
        ASSERT_EQ(carry, static_cast<int>(c.carried[i].size()));
        EXPECT_EQ(std::string(buffer, carry), c.carried[i]);
        if (carry > 0) {
            EXPECT_EQ(buffer[carry], '\0'); // the rest of the buffer was cleared
        }
    }
    std::vector<fakehost::Sentence> got = fakehost::Sentences();
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.sinks.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("sink call " + std::to_string(i));
        EXPECT_EQ(got[i].length, static_cast<int32_t>(c.sinks[i].text.size()));
        EXPECT_EQ(got[i].text, c.sinks[i].text);
        EXPECT_EQ(got[i].after, c.sinks[i].after);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GpsFraming, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FramingCase> &info) {
                             // Names follow the position in kCases, so a row inserted in the
                             // middle renames the cases after it.
                             return "case" + std::to_string(info.index);
                         });

// Replay is paced: 100 ms before each sentence and once more when a read is
// used up; without a sink the pauses still apply.
TEST(GpsFramingPacing, ReplayPausesBeforeEachSentence)
{
    fakehost::FakeHostReset();
    HostConfig config = fakehost::MakeConfig();
    CopyHostConfig(&config);
    static char buffer[1024];
    hostConfig.gpsBuffer = buffer;
    hostConfig.gpsBufferSize = sizeof buffer;
    // The pauses are compared exactly, which holds only on a virtual clock; real sleeps would
    // overshoot.
    PlClockUseVirtual(true);
    PlClockJoin();
    const std::string data = kS15 + kS13 + kS15;
    // With source mode 1 the framed method pauses before each of three sentences and once at the
    // end, 3 * 100 + 100 = 400 ms. The byte method delivers one line per call and pauses once, 100
    // ms. Source mode 0 does not pause at all.
    struct Step {
        int32_t sourceMode;
        int method;
        bool sink;
        uint64_t pausedMs;
        size_t sentences;
    } steps[] = {{1, 3, true, 400, 3}, {1, 1, true, 100, 1}, {1, 3, false, 400, 0}, {0, 3, true, 0, 3}};
    for (const Step &step : steps) {
        // Starts each step from a clean fake host, as the sentence count is checked per step.
        fakehost::FakeHostReset();
        hostConfig.gpsSourceMode = step.sourceMode;
        // The local config still holds the sink, so a step after the one without a sink can put it
        // back.
        hostConfig.gpsSentenceSink = step.sink ? config.gpsSentenceSink : nullptr;
        memset(buffer, 0, sizeof buffer);
        memcpy(buffer, data.data(), data.size());
        int carry = 0;
        uint64_t start = PlNowMs();
        // The byte method is told of the first 15 bytes only, one line; the framed method gets all
        // 43.
        DeliverGpsData(step.method, static_cast<int>(step.method == 1 ? kS15.size() : data.size()), &carry);
        EXPECT_EQ(PlNowMs() - start, step.pausedMs) << "mode " << step.sourceMode << " method " << step.method;
        EXPECT_EQ(fakehost::SentenceCount(), step.sentences);
    }
    PlClockLeave();
    // The clock setting outlives this test, so it is switched back for whatever runs next in the
    // process.
    PlClockUseVirtual(false);
    hostConfig.gpsBuffer = nullptr;
}

} // namespace
