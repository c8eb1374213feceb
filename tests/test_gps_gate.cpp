// The integrity gate: what counts as a sentence that passes, and every
// receiver capture with 1 % of its bits flipped through the framing in the
// three settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/gps_fixture.h"

namespace {

struct FaultCase {
    const char *legend;
    std::string text;
    GpsGateReason expected;
};

TEST(GpsGate, SentenceFaults)
{
    const FaultCase cases[] = {
        {"valid, CR LF", "$GPTXT,01,01,02,HELLO*0F\r\n", kGateValid},
        {"valid, framed (no line feed)", "$GPTXT,01,01,02,HELLO*0F\r", kGateValid},
        {"valid AIS", "!AIVDM,1,1,,A,K3KLehP0rPTJ10Qr,0*2A\r\n", kGateValid},
        {"lower-case hex", "$GPRTE,1,1,c,*37", kGateValid},
        {"checksum off by one", "$GPTXT,01,01,02,HELLO*0E\r\n", kGateBadChecksum},
        {"body changed", "$GPTXT,01,01,02,HELLP*0F\r\n", kGateBadChecksum},
        {"no checksum", "$GPTXT,01,01,02,HELLO\r\n", kGateNoChecksum},
        {"one hex digit", "$GPBOD,,T,,M,,*4\r\n", kGateNoChecksum},
        {"not hex", "$GPTXT,01,01,02,HELLO*G0\r\n", kGateNoChecksum},
        {"no start marker", "GPTXT,01,01,02,HELLO*0F\r\n", kGateNoChecksum},
        {"comment line", "# Name: a receiver\n", kGateNoChecksum},
        {"control byte inside",
         "$GPTXT,01,\x01"
         "01,02,HELLO*0E\r\n",
         kGateBinary},
        {"high byte inside", "$GPTXT,01,01,02,HELL\xcf*0F\r\n", kGateBinary},
        {"carriage return inside", "$GPTXT,01*5D\rJ\n", kGateBinary},
    };
    for (const FaultCase &c : cases)
        EXPECT_EQ(GpsSentenceFault(c.text.data(), static_cast<int>(c.text.size())), c.expected) << c.legend;
    EXPECT_EQ(GpsGateModeFromText("drop"), kGateDrop);
    EXPECT_EQ(GpsGateModeFromText("flag"), kGateFlag);
    EXPECT_EQ(GpsGateModeFromText("DROP"), kGatePass);
    EXPECT_EQ(GpsGateModeFromText(nullptr), kGatePass);
}

// The oracle for the corrupted captures: a sentence of a capture is a run
// from a '$' to the next '$' or line feed (or, on a line without '$', from
// its last '!' to the line feed), at most 255 bytes without its zero bytes
// (the framing drops those, and so does Image); it is valid when its
// start, its printable bytes and its "*HH" make it a checksummed sentence.
struct Candidate {
    size_t at, end; // [at, end) in the capture, the line feed included
    bool cut;       // ended by the next '$': delivered with no line feed of its own
};

bool ValidSentence(const std::string &s)
{
    std::string t = s;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    if (t.size() < 4 || (t[0] != '$' && t[0] != '!') || t[t.size() - 3] != '*')
        return false;
    unsigned sum = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c > 0x7E)
            return false;
        if (i > 0 && i < t.size() - 3)
            sum ^= c;
    }
    return t.substr(t.size() - 2) == std::string(1, "0123456789ABCDEF"[sum >> 4]) + "0123456789ABCDEF"[sum & 15] ||
           t.substr(t.size() - 2) == std::string(1, "0123456789abcdef"[sum >> 4]) + "0123456789abcdef"[sum & 15];
}

size_t Kept(const std::string &bytes, size_t from, size_t to)
{
    return static_cast<size_t>(std::count_if(bytes.begin() + static_cast<long>(from),
                                             bytes.begin() + static_cast<long>(to), [](char b) { return b != '\0'; }));
}

std::vector<Candidate> Candidates(const std::string &bytes)
{
    std::vector<Candidate> out;
    for (size_t line = 0; line < bytes.size();) {
        size_t end = bytes.find('\n', line);
        if (end == std::string::npos)
            break;
        size_t at = bytes.find('$', line);
        if (at > end) {
            at = bytes.rfind('!', end);
            if (at != std::string::npos && at >= line && Kept(bytes, at, end + 1) <= 255)
                out.push_back({at, end + 1, false});
            at = end;
        }
        while (at < end) {
            size_t next = bytes.find('$', at + 1);
            bool cut = next < end;
            size_t stop = cut ? next : end + 1;
            if (Kept(bytes, at, stop) <= (cut ? 254u : 255u))
                out.push_back({at, stop, cut});
            at = cut ? next : end;
        }
        line = end + 1;
    }
    return out;
}

std::string Image(const std::string &bytes, const Candidate &k)
{
    std::string out;
    for (size_t i = k.at; i < k.end; ++i)
        if (bytes[i] != '\0')
            out += bytes[i];
    return k.cut ? out + "\n" : out;
}

std::vector<std::string> delivered;

void Collect(const char *text, int32_t length) { delivered.emplace_back(text, static_cast<size_t>(length)); }

class GpsGateCaptures : public gpstest::GpsFixture {
  protected:
    // The capture through the framing as the reader hands it reads of
    // random sizes; the sentences delivered, each with its line feed.
    std::vector<std::string> Frame(const std::string &bytes, const char *mode, std::mt19937 &random)
    {
        TestSetEnv("CUSDLL_GPS_CHECKSUM", mode);
        GpsGateStart();
        delivered.clear();
        char *buffer = GpsBufferNow();
        int size = hostConfig.gpsBufferSize;
        int carry = 0;
        std::uniform_int_distribution<int> readSize(1, 700);
        for (size_t pos = 0; pos < bytes.size();) {
            int offset = carry;
            int n = std::min({readSize(random), size - offset - 1, static_cast<int>(bytes.size() - pos)});
            memset(buffer + offset, 0, static_cast<size_t>(size - offset));
            memcpy(buffer + offset, bytes.data() + pos, static_cast<size_t>(n));
            pos += static_cast<size_t>(n);
            carry = 0;
            DeliverGpsData(0, offset + n, &carry);
        }
        std::vector<std::string> out;
        for (const std::string &d : delivered)
            out.push_back(d + "\n");
        return out;
    }
    uint32_t Counted()
    {
        return GpsGateCount(kGateBadChecksum) + GpsGateCount(kGateNoChecksum) + GpsGateCount(kGateOverLong) +
               GpsGateCount(kGateBinary);
    }
};

TEST_F(GpsGateCaptures, OnePercentFlippedEveryCorruptedSentenceDroppedNoValidOne)
{
    std::string dir = gpstest::CaptureDir();
    REQUIRE_GPS_CAPTURES(dir);
    config.gpsSentenceSink = Collect;
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strstr(e->d_name, ".log") != nullptr)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    ASSERT_FALSE(names.empty());
    std::mt19937 random(20261225);
    size_t validKept = 0, corruptedDropped = 0, unseen = 0;
    for (const std::string &name : names) {
        std::string original = fakehost::ReadWholeFile(dir + "/" + name);
        std::string corrupted = original;
        std::vector<bool> flipped(original.size(), false);
        std::bernoulli_distribution pick(0.01);
        std::uniform_int_distribution<int> bit(0, 7);
        for (size_t i = 0; i < corrupted.size(); ++i)
            if (pick(random)) {
                corrupted[i] = static_cast<char>(corrupted[i] ^ (1 << bit(random)));
                flipped[i] = true;
            }

        std::vector<std::string> passed = Frame(corrupted, "pass", random);
        EXPECT_EQ(Counted(), 0u) << name << ": pass counts nothing";
        std::mt19937 same = random;
        std::vector<std::string> flagged = Frame(corrupted, "flag", random);
        uint32_t flagCounts[kGateReasons];
        for (int r = 0; r < kGateReasons; ++r)
            flagCounts[r] = GpsGateCount(static_cast<GpsGateReason>(r));
        random = same;
        std::vector<std::string> dropped = Frame(corrupted, "drop", random);
        EXPECT_EQ(flagged, passed) << name << ": flag delivers what pass does";
        for (int r = 0; r < kGateReasons; ++r)
            EXPECT_EQ(GpsGateCount(static_cast<GpsGateReason>(r)), flagCounts[r]) << name << ": reason " << r;

        // No valid sentence dropped: every one the reader's own framing hands
        // on (pass) that is valid, from its '$' or '!', comes through drop,
        // in order.
        size_t next = 0;
        for (const std::string &p : passed) {
            size_t from = p.find('$') != std::string::npos ? p.find('$') : p.rfind('!');
            std::string sentence = from == std::string::npos ? p : p.substr(from);
            if (!ValidSentence(sentence))
                continue;
            while (next < dropped.size() && dropped[next] != sentence)
                ++next;
            ASSERT_LT(next, dropped.size()) << name << ": valid sentence dropped: " << sentence;
            ++next;
        }
        // Every corrupted sentence dropped: what drop delivers is a sentence
        // of the capture as it was, unless the flips cancel out in the
        // checksum (two flips or more, or the letter case of a hex digit).
        std::set<std::string> originals;
        std::vector<Candidate> candidates = Candidates(original);
        for (const Candidate &k : candidates)
            originals.insert(Image(original, k));
        size_t unseenHere = 0;
        for (const std::string &d : dropped) {
            if (originals.count(d) != 0) {
                ++validKept;
                continue;
            }
            ++unseenHere;
            int nearest = 1000;
            for (const std::string &o : originals) {
                if (o.size() != d.size())
                    continue;
                int differ = 0;
                for (size_t i = 0; i < o.size(); ++i)
                    if (o[i] != d[i] &&
                        !(tolower(static_cast<unsigned char>(o[i])) == tolower(static_cast<unsigned char>(d[i])) &&
                          i + 4 >= o.size()))
                        ++differ;
                nearest = std::min(nearest, differ);
            }
            EXPECT_NE(nearest, 1) << name << ": a single flip got through: " << d;
        }
        size_t touched = 0;
        for (const Candidate &k : candidates)
            if (std::count(flipped.begin() + static_cast<long>(k.at), flipped.begin() + static_cast<long>(k.end),
                           true) > 0)
                ++touched;
        EXPECT_GE(Counted(), touched - unseenHere) << name << ": dropped sentences not counted";
        corruptedDropped += touched - unseenHere;
        unseen += unseenHere;
    }
    RecordProperty("valid_kept", static_cast<int>(validKept));
    RecordProperty("corrupted_dropped", static_cast<int>(corruptedDropped));
    RecordProperty("corrupted_unseen_by_checksum", static_cast<int>(unseen));
    printf("gate: %zu valid sentences kept, %zu corrupted dropped, %zu corrupted that the checksum cannot see\n",
           validKept, corruptedDropped, unseen);
    EXPECT_GT(validKept, 20000u);
    EXPECT_GT(corruptedDropped, 1000u);
    TestSetEnv("CUSDLL_GPS_CHECKSUM", nullptr);
}

} // namespace
