// Every recorded receiver capture through a pty and the reader: whatever the
// read boundaries, and whatever binary data, stray dollar signs, empty lines
// or zero bytes lie around them, each complete sentence of a capture reaches
// the sink, in order and byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <mutex>
#include <string>
#include <vector>

#include "support/capture_sentences.h"
#include "support/gps_fixture.h"

namespace {

using gpstest::GpsFixture;
using gpstest::WaitFor;

std::mutex sinkMu;
std::vector<std::string> delivered;
std::atomic<int> marksSeen{0};

const char kMark[] = "$PCUSD,MARK*00";

void CollectingSink(const char *text, int32_t length)
{
    std::string sentence(text, static_cast<size_t>(length));
    bool mark = sentence.find(kMark) != std::string::npos;
    {
        std::lock_guard<std::mutex> lock(sinkMu);
        delivered.push_back(std::move(sentence));
    }
    if (mark)
        marksSeen.fetch_add(1);
}

// Index of the first expected sentence that is not found, in order, among
// the delivered texts, or -1.  Framed methods may put the bytes before a
// sentence's dollar sign in front of it.
long FirstMissing(const std::vector<std::string> &expected, const std::vector<std::string> &got, int method)
{
    size_t g = 0;
    for (size_t e = 0; e < expected.size(); ++e) {
        const std::string &want = expected[e];
        for (;; ++g) {
            if (g == got.size())
                return static_cast<long>(e);
            const std::string &text = got[g];
            bool match = method == 1 ? text == want
                                     : text.size() >= want.size() &&
                                           text.compare(text.size() - want.size(), want.size(), want) == 0;
            if (match)
                break;
        }
        ++g;
    }
    return -1;
}

std::vector<std::string> CaptureNames(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class GpsCaptures : public GpsFixture, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override
    {
        GpsFixture::SetUp();
        std::lock_guard<std::mutex> lock(sinkMu);
        delivered.clear();
        marksSeen = 0;
    }
};

TEST_P(GpsCaptures, EverySentenceOfEveryCaptureArrives)
{
    int method = GetParam();
    std::string dir = gpstest::CaptureDir();
    REQUIRE_GPS_CAPTURES(dir);
    std::vector<std::string> names = CaptureNames(dir);
    ASSERT_FALSE(names.empty()) << dir;

    config.gpsPortMode = method;
    config.baudRate = 115200;
    config.gpsSentenceSink = CollectingSink;
    StartOnPty();

    // After each capture: a line feed (ending a last line that lacks one), a
    // mark, and a few whole sentences so that the event-driven method's
    // full-count read gets through to the mark.
    std::string trailer = std::string("\n") + kMark + "\r\n";
    for (int i = 0; i < 100; ++i)
        trailer += "$PCUSD,PAD,000*00\r\n";

    size_t total = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string bytes = fakehost::ReadWholeFile(dir + "/" + names[i]);
        std::vector<std::string> expected = ExpectedSentences(bytes, method);
        pty.Write(bytes + trailer);
        int marks = static_cast<int>(i) + 1;
        ASSERT_TRUE(WaitFor([&] { return marksSeen.load() >= marks; }, 600000)) << names[i];
        std::vector<std::string> got;
        {
            std::lock_guard<std::mutex> lock(sinkMu);
            got.swap(delivered);
        }
        long missing = FirstMissing(expected, got, method);
        ASSERT_EQ(missing, -1) << names[i] << ": " << expected.size() << " expected, lost from \""
                               << (missing >= 0 ? expected[static_cast<size_t>(missing)] : "") << "\"";
        total += expected.size();
    }
    RecordProperty("sentences", static_cast<int>(total));
    EXPECT_GT(total, 10000u);
}

INSTANTIATE_TEST_SUITE_P(Methods, GpsCaptures, ::testing::Values(0, 1, 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "method" + std::to_string(info.param);
                         });

} // namespace
