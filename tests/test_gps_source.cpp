// The GPS source: the platform's files and directory search, the log
// enumeration, and replay through the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/gps_fixture.h"

namespace {

using gpstest::GpsFixture;
using gpstest::SleepFor;

std::u16string Wide(const std::string &utf8) { return fakehost::U16(utf8); }

std::string ReadAll(HANDLE file)
{
    std::string out;
    char buf[256];
    DWORD got = 0;
    while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    return out;
}

// Files: exclusive opens, directories refused, backslashes as separators,
// UTF-16 names; comm calls fail on a regular file; a search lists every
// entry but "." and ".." in byte order.
TEST_F(GpsFixture, PlatformFilesAndSearch)
{
    std::string dir = fakehost::TempDir() + "/d\xC3\xA9";
    fakehost::WriteFile(dir + "/b.log", "B");
    fakehost::WriteFile(dir + "/a.log", "A");
    fakehost::WriteFile(dir + "/Z", "Z");
    mkdir((dir + "/sub").c_str(), 0755);
    std::u16string base = Wide(fakehost::TempDir()) + u"\\d\u00e9\\";

    HANDLE a = CreateFileW((base + u"a.log").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW((base + u"a.log").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(a), "A");
    DWORD got = 7;
    char byte;
    EXPECT_TRUE(ReadFile(a, &byte, 1, &got, nullptr));
    EXPECT_EQ(got, 0u);
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD events = 0;
    EXPECT_FALSE(GetCommState(a, &dcb));
    EXPECT_FALSE(SetCommTimeouts(a, &timeouts));
    EXPECT_FALSE(SetCommMask(a, EV_RXCHAR));
    EXPECT_FALSE(WaitCommEvent(a, &events, nullptr));
    EXPECT_FALSE(PurgeComm(a, PURGE_RXCLEAR));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(CreateFileW((base + u"sub").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW((base + u"missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);

    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((base + u"*.*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::string> names{fakehost::U8(data.cFileName)};
    while (FindNextFileW(search, &data))
        names.push_back(fakehost::U8(data.cFileName));
    EXPECT_TRUE(FindClose(search));
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "a.log", "b.log", "sub"}));
    EXPECT_EQ(FindFirstFileW((base + u"none\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
}

struct EnumerationCase {
    const char *legend;
    std::vector<std::string> entries; // a trailing "/" makes a directory
    std::vector<std::string> opens;   // content of each opened file, "-" for a failed open
};

class GpsLogEnumeration : public GpsFixture, public ::testing::WithParamInterface<EnumerationCase> {};

// Successive opens walk the directory and wrap; a one-character first name
// is passed over; a match that cannot be opened ends the enumeration.
TEST_P(GpsLogEnumeration, OpensInOrderAndWraps)
{
    const EnumerationCase &c = GetParam();
    std::string logDir = fakehost::TempDir() + "/GPS_LOG";
    mkdir(logDir.c_str(), 0755);
    for (const std::string &entry : c.entries) {
        if (entry.back() == '/')
            mkdir((logDir + "/" + entry).c_str(), 0755);
        else
            fakehost::WriteFile(logDir + "/" + entry, entry);
    }
    CopyHostConfig(&config);
    for (size_t i = 0; i < c.opens.size(); ++i) {
        HANDLE file = OpenNextGpsLog();
        std::string content = file == INVALID_HANDLE_VALUE ? "-" : ReadAll(file);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        EXPECT_EQ(content, c.opens[i]) << "open " << i;
        EXPECT_EQ(gpsState.gpsLogFindData.cFileName[0], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpsLogEnumeration,
    ::testing::Values(EnumerationCase{"three files", {"cc", "aa", "bb"}, {"aa", "bb", "cc", "-", "aa"}},
                      EnumerationCase{"single-character first name", {"x", "yy", "zz"}, {"yy", "zz", "-", "yy"}},
                      EnumerationCase{"single-character later name", {"aa", "b", "cc"}, {"aa", "b", "cc", "-"}},
                      EnumerationCase{"a directory ends the enumeration", {"aa", "bb/", "cc"}, {"aa", "-", "aa", "-"}},
                      EnumerationCase{"empty directory", {}, {"-", "-"}}),
    [](const ::testing::TestParamInfo<EnumerationCase> &info) { return "case" + std::to_string(info.index); });

// A base directory whose paths do not fit the 80-unit wide path is refused:
// nothing is opened rather than a cut path.
TEST_F(GpsFixture, PathsThatDoNotFitAreRefused)
{
    std::string base = fakehost::TempDir();
    while (base.size() < 56)
        base += "/p";
    fakehost::WriteFile(base + "/GPS_LOG/aa", "aa");
    fakehost::WriteFile(base + "/GPS_LOG/b" + std::string(30, 'b'), "long");
    snprintf(config.baseDir, sizeof config.baseDir, "%s", base.c_str());
    CopyHostConfig(&config);
    std::vector<std::string> opens;
    for (int i = 0; i < 3; ++i) {
        HANDLE file = OpenNextGpsLog();
        opens.push_back(file == INVALID_HANDLE_VALUE ? "-" : ReadAll(file));
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    EXPECT_EQ(opens, (std::vector<std::string>{"aa", "-", "aa"}));

    std::string tooLong(120, 'q');
    snprintf(config.baseDir, sizeof config.baseDir, "/%s", tooLong.c_str());
    CopyHostConfig(&config);
    EXPECT_EQ(OpenNextGpsLog(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(gpsState.gpsLogFind, INVALID_HANDLE_VALUE);
}

std::vector<std::string> LogFile(char tag, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(std::string("$GPTAG,") + tag + std::to_string(i) + "*00\r\n");
    return out;
}

class GpsReplay : public GpsFixture {
  protected:
    void WriteLogs()
    {
        files = {{"a1.nmea", LogFile('a', 3)}, {"b2.nmea", LogFile('b', 2)}, {"c3.nmea", LogFile('c', 1)}};
        for (const auto &f : files) {
            std::string bytes;
            for (const std::string &s : f.second)
                bytes += s;
            fakehost::WriteFile("GPS_LOG/" + f.first, bytes);
        }
        fakehost::SetSinkHook([this](const char *, int32_t) { times.push_back(PlNowMs()); });
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    std::vector<uint64_t> times; // written on the reader thread, read after it stopped
};

// Replay runs through the files in order and starts again after the last,
// one sentence per 100 ms; between files about 5 s of empty reads and the
// 3 s pause, and at the wrap the 5 s after the failed open as well.
TEST_F(GpsReplay, FilesInOrderWithWrapAndPacing)
{
    WriteLogs();
    config.gpsSourceMode = 1;
    config.gpsPortMode = 3;
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    CusDLL_StartUpGPSThread();
    ASSERT_EQ(fakehost::WaitSentences(9, 120000), 9u);
    CusDLL_ShutDownGPSThread();

    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round)
        for (const auto &f : files)
            for (const std::string &s : f.second)
                expected.push_back(s.substr(0, s.size() - 1));
    std::vector<fakehost::Sentence> got = fakehost::Sentences();
    ASSERT_GE(got.size(), 9u);
    ASSERT_GE(times.size(), 9u);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(got[i].text, expected[i]) << i;
    // Gaps after each sentence: within a file, at the file's end, at the wrap.
    const uint64_t within = 100, nextFile = 100 + 5000 + 3000 + 100, wrap = nextFile + 5000;
    std::vector<uint64_t> gaps{within, within, nextFile, within, nextFile, wrap, within, within};
    for (size_t i = 0; i + 1 < 9; ++i) {
        uint64_t gap = times[i + 1] - times[i];
        EXPECT_GE(gap, gaps[i]) << "after sentence " << i;
        EXPECT_LT(gap, gaps[i] + 200) << "after sentence " << i;
    }
}

// A plain restart terminates the reader, which leaves the enumeration open:
// the new reader goes on with the next file.  A cooperative one lets the
// reader end by itself, closing the enumeration: it starts again at the first.
TEST_F(GpsReplay, RestartContinuesOrRestartsTheEnumeration)
{
    for (bool cooperative : {false, true}) {
        SCOPED_TRACE(cooperative ? "cooperative" : "plain");
        fakehost::FakeHostReset();
        GpsStateReset();
        times.clear();
        config = fakehost::MakeConfig();
        WriteLogs();
        config.gpsSourceMode = 1;
        config.gpsPortMode = 3;
        config.deviceCode = cooperative ? 3000 : 0;
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_StartUpGPSThread();
        ASSERT_EQ(fakehost::WaitSentences(1, 20000), 1u);
        int32_t replay[2] = {0, 1};
        CusDLL_HMIReserve1(replay);
        size_t before = fakehost::SentenceCount();
        ASSERT_GE(fakehost::WaitSentences(before + 1, 30000), before + 1);
        CusDLL_ShutDownGPSThread();
        std::string first = fakehost::Sentences()[before].text;
        EXPECT_EQ(first, cooperative ? "$GPTAG,a0*00\r" : "$GPTAG,b0*00\r");
        CusDLL_ExitNavi();
    }
}

// 8-bit paths (the raw log's) are GBK: a backslash is a separator, but a
// 0x5C that is the second byte of a double-byte character is part of it.
TEST_F(GpsFixture, NarrowPathsKeepDoubleByteCharacters)
{
    struct Case {
        const char *path;     // below the temporary directory, as the module writes it
        const char *expected; // the file that must appear (its directories are made first)
    } cases[] = {
        {"\x95\x5C.log", "\x95\x5C.log"},
        {"d\x81\x5C\\f\xFE\x5C", "d\x81\x5C/f\xFE\x5C"},
        {"sub\\plain.log", "sub/plain.log"},
        {"\xB1\xED\\\xC1\x5C\\x", "\xB1\xED/\xC1\x5C/x"},
        {"tail\x81", "tail\x81"},
    };
    std::string base = fakehost::TempDir();
    for (const Case &c : cases) {
        std::string expected = c.expected;
        for (size_t slash = expected.find('/'); slash != std::string::npos; slash = expected.find('/', slash + 1))
            mkdir((base + "/" + expected.substr(0, slash)).c_str(), 0755);
        FILE *f = PlFopen((base + "\\" + c.path).c_str(), "ab");
        ASSERT_NE(f, nullptr) << expected;
        fclose(f);
        struct stat st;
        EXPECT_EQ(stat((base + "/" + expected).c_str(), &st), 0) << expected;
    }
}

// Replay of real receivers' captures: every line of a capture comes out as
// one sentence, in order, when the capture has no line the framing would
// change (two dollar signs, an empty line, a zero byte, 255 bytes or more).
TEST_F(GpsFixture, ReplaysRecordedCaptures)
{
    std::string corpus = gpstest::CaptureDir();
    REQUIRE_GPS_CAPTURES(corpus);
    DIR *dir = opendir(corpus.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent *e = readdir(dir))
        names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<std::vector<std::string>> picked;
    mkdir((fakehost::TempDir() + "/GPS_LOG").c_str(), 0755);
    for (const std::string &name : names) {
        if (picked.size() == 2 || name.size() < 2)
            continue;
        std::string bytes = fakehost::ReadWholeFile(corpus + "/" + name);
        if (bytes.empty() || bytes.size() > 8000 || bytes.back() != '\n')
            continue;
        std::vector<std::string> lines;
        bool plain = true;
        for (size_t at = 0; at < bytes.size() && plain;) {
            size_t end = bytes.find('\n', at);
            std::string line = bytes.substr(at, end - at);
            plain = !line.empty() && line.size() < 250 && line.find('\0') == std::string::npos &&
                    std::count(line.begin(), line.end(), '$') <= 1 &&
                    (line.find('$') == std::string::npos || line.find('$') == 0);
            lines.push_back(line);
            at = end + 1;
        }
        if (!plain || lines.size() < 5)
            continue;
        std::string target = fakehost::TempDir() + "/GPS_LOG/" + std::to_string(picked.size()) + "_" + name;
        ASSERT_EQ(symlink((corpus + "/" + name).c_str(), target.c_str()), 0);
        picked.push_back(lines);
    }
    ASSERT_EQ(picked.size(), 2u);
    std::vector<std::string> expected;
    for (const auto &lines : picked)
        expected.insert(expected.end(), lines.begin(), lines.end());

    config.gpsSourceMode = 1;
    config.gpsPortMode = 3;
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    CusDLL_StartUpGPSThread();
    ASSERT_GE(fakehost::WaitSentences(expected.size(), 600000), expected.size());
    CusDLL_ShutDownGPSThread();
    std::vector<fakehost::Sentence> got = fakehost::Sentences();
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(got[i].text, expected[i]) << "sentence " << i;
}

} // namespace
