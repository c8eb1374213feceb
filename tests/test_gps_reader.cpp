// The GPS reader on a real pty: read methods, line settings, the
// initialisation sentence, a vanishing device, recording, stops and
// restarts.  All waits run on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gps_fixture.h"

namespace {

using gpstest::GpsFixture;
using gpstest::SleepFor;
using gpstest::WaitFor;

// NMEA-like sentences of varying length, each ending in CR LF.
std::vector<std::string> MakeSentences(int count, int first = 0)
{
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) {
        std::string body = "GPRMC," + std::to_string(100000 + i) + ".00,A,4807.038,N,01131.000,E," +
                           std::string(static_cast<size_t>(i % 7), '0') + "022.4,084.4,230394,003.1,W";
        unsigned char sum = 0;
        for (char c : body)
            sum ^= static_cast<unsigned char>(c);
        char tail[8];
        snprintf(tail, sizeof tail, "*%02X\r\n", sum);
        out.push_back("$" + body + tail);
    }
    return out;
}

std::string Join(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &p : parts)
        out += p;
    return out;
}

// What the sink gets for a sentence: framed methods leave the line feed in
// the buffer, the byte-by-byte method counts it.
std::string Delivered(const std::string &sentence, int method)
{
    return method == 1 ? sentence : sentence.substr(0, sentence.size() - 1);
}

std::vector<std::string> SinkTexts()
{
    std::vector<std::string> out;
    for (const fakehost::Sentence &s : fakehost::Sentences())
        out.push_back(s.text);
    return out;
}

class GpsReaderMethods : public GpsFixture, public ::testing::WithParamInterface<int> {};

// Bytes written to the device reach the sink unchanged and in order, in
// odd-sized writes; the line is raw 8N1 at the configured speed, and the
// initialisation sentence goes out exactly for settings 10 to 19.
TEST_P(GpsReaderMethods, BytesReachTheSinkInOrderOnARawLine)
{
    int portMode = GetParam();
    int method = portMode % 10;
    config.gpsPortMode = portMode;
    config.baudRate = 9600;
    StartOnPty();

    struct termios tio;
    ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);

    std::vector<std::string> sentences = MakeSentences(30);
    std::string stream = Join(sentences);
    // The event-driven method reads full 1023-byte blocks; the padding
    // pushes the last of the 30 through.
    std::string padding = Join(MakeSentences(20, 100));
    for (size_t at = 0; at < stream.size(); at += 97)
        pty.Write(stream.substr(at, 97));
    pty.Write(padding);
    ASSERT_GE(fakehost::WaitSentences(30, 60000), 30u);

    std::vector<std::string> got = SinkTexts();
    for (size_t i = 0; i < sentences.size(); ++i)
        EXPECT_EQ(got[i], Delivered(sentences[i], method)) << "sentence " << i;
    std::string wire = pty.Drain();
    EXPECT_EQ(wire, portMode / 10 == 1 ? "$PSRF104,0,0,0,96000,237759,922,12,4*2E\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(PortModes, GpsReaderMethods, ::testing::Values(0, 11, 2, 13, 3),
                         [](const ::testing::TestParamInfo<int> &info) { return "mode" + std::to_string(info.param); });

// Recording: the raw log holds the open line with the configured speed
// (0 here, although the port runs at 4800) and every byte read, including
// bytes the framing drops.
TEST_F(GpsFixture, RecordingWritesTheExactRawLog)
{
    config.gpsPortMode = 3;
    config.gpsSourceMode = 2;
    config.baudRate = 0;
    StartOnPty();
    struct termios tio;
    ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B4800));

    std::string noise("\xB5\x62\x01\x07\x01\x02\xFF", 7);
    std::string stream = Join(MakeSentences(3)) + noise + std::string(300, 'x') + Join(MakeSentences(2, 3));
    pty.Write(stream);
    ASSERT_GE(fakehost::WaitSentences(5, 20000), 5u);
    EXPECT_EQ(fakehost::Sentences()[3].text,
              (noise + std::string(300, 'x')).substr(255) + Delivered(MakeSentences(1, 3)[0], 3));
    ASSERT_TRUE(WaitFor([&] { return RawLog().size() >= stream.size() + 20; }, 20000));
    CusDLL_ShutDownGPSThread();
    EXPECT_EQ(RawLog(), "Com Open Succeed 0\r\n" + stream);
    EXPECT_EQ(fakehost::LogNameCalls(), 1);
}

// A device that goes away makes the reads fail; the reader gives up, finds
// the device missing (one status line per failed open), and reads again once
// it is back under the same name.
TEST_F(GpsFixture, DeviceVanishesAndComesBack)
{
    config.gpsPortMode = 3;
    config.gpsSourceMode = 2;
    config.baudRate = 4800;
    StartOnPty();
    std::string before = MakeSentences(1)[0];
    pty.Write(before);
    ASSERT_EQ(fakehost::WaitSentences(1, 20000), 1u);

    pty.Close();
    unlink(link.c_str());
    SleepFor(25000); // give-up after 5 s of failing reads, 3 s pause, then 5 s per failed open
    EXPECT_EQ(fakehost::SentenceCount(), 1u);

    ASSERT_TRUE(pty.Open(link));
    ASSERT_TRUE(WaitFor([&] { return pty.Configured(); }, 20000));
    SleepFor(10);
    std::string after = MakeSentences(1, 1)[0];
    pty.Write(after);
    ASSERT_EQ(fakehost::WaitSentences(2, 20000), 2u);
    EXPECT_EQ(fakehost::Sentences()[1].text, Delivered(after, 3));
    CusDLL_ShutDownGPSThread();

    std::string log = RawLog();
    std::string head = "Com Open Succeed 4800\r\n" + before;
    std::string tail = "Com Open Succeed 4800\r\n" + after;
    ASSERT_GE(log.size(), head.size() + tail.size());
    EXPECT_EQ(log.substr(0, head.size()), head);
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    std::string middle = log.substr(head.size(), log.size() - head.size() - tail.size());
    const std::string failed = "Com Open Failed\r\n";
    ASSERT_GE(middle.size(), failed.size());
    ASSERT_EQ(middle.size() % failed.size(), 0u) << middle;
    for (size_t at = 0; at < middle.size(); at += failed.size())
        EXPECT_EQ(middle.substr(at, failed.size()), failed);
}

struct StopCase {
    int method;
    bool cooperative;
    bool endsByItself; // else it is terminated
    uint32_t maxStopMs;
};

class GpsStops : public GpsFixture, public ::testing::WithParamInterface<StopCase> {};

// Both stop styles from each method on a silent port: the reader is gone,
// nothing leaks, and the stop takes the time its style allows.  Only the
// polled method sees the cooperative request between attempts; the others
// are cut off after the 5 s grace.  A reader that ends by itself closes the
// raw log, a terminated one leaves it to the next reader.
TEST_P(GpsStops, StopInBoundedTime)
{
    const StopCase &c = GetParam();
    config.gpsPortMode = c.method;
    config.gpsSourceMode = 2;
    config.deviceCode = c.cooperative ? 3000 : 2000;
    StartOnPty();
    SleepFor(2500);
    ASSERT_NE(gpsState.rawLogFile, nullptr);
    uint64_t start = PlNowMs();
    CusDLL_ShutDownGPSThread();
    uint64_t took = PlNowMs() - start;
    EXPECT_LE(took, c.maxStopMs);
    if (!c.endsByItself && c.cooperative) {
        EXPECT_GE(took, 5000u);
    }
    EXPECT_EQ(PlRunningThreadCount(), 0);
    EXPECT_EQ(gpsState.gpsThread.load(), nullptr);
    EXPECT_EQ(gpsState.gpsHandle.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(gpsState.rawLogFile == nullptr, c.endsByItself);
    EXPECT_EQ(RawLog(), "Com Open Succeed 0\r\n");
}

INSTANTIATE_TEST_SUITE_P(Variants, GpsStops,
                         ::testing::Values(StopCase{0, false, false, 10}, StopCase{1, false, false, 10},
                                           StopCase{3, false, false, 10}, StopCase{0, true, false, 5010},
                                           StopCase{1, true, false, 5010}, StopCase{3, true, true, 1100}),
                         [](const ::testing::TestParamInfo<StopCase> &info) {
                             return std::string(info.param.cooperative ? "cooperative" : "plain") + "Method" +
                                    std::to_string(info.param.method);
                         });

// kind 1: a new port mode restarts the reader, which opens the port with the
// new settings (here: the initialisation sentence); the terminated reader's
// raw log goes on in the same file.  kind 0 back to 0: the new reader closes
// the log it inherited at its first pass.
TEST_F(GpsFixture, RestartsThroughHmiReserve1KeepOrCloseTheRawLog)
{
    config.gpsPortMode = 3;
    config.gpsSourceMode = 2;
    config.baudRate = 4800;
    StartOnPty();
    std::vector<std::string> s = MakeSentences(3);
    pty.Write(s[0]);
    ASSERT_EQ(fakehost::WaitSentences(1, 20000), 1u);
    EXPECT_EQ(pty.Drain(), "");

    int32_t newPortMode[2] = {1, 13};
    EXPECT_EQ(CusDLL_HMIReserve1(newPortMode), 0);
    SleepFor(10); // the new reader is past its set-up (and purge)
    ASSERT_TRUE(WaitFor([&] { return pty.Drain() == "$PSRF104,0,0,0,96000,237759,922,12,4*2E\r\n"; }, 20000));
    pty.Write(s[1]);
    ASSERT_EQ(fakehost::WaitSentences(2, 20000), 2u);
    EXPECT_EQ(fakehost::LogNameCalls(), 1);
    EXPECT_EQ(RawLog(), "Com Open Succeed 4800\r\n" + s[0] + "Com Open Succeed 4800\r\n" + s[1]);

    int32_t portOnly[2] = {0, 0};
    EXPECT_EQ(CusDLL_HMIReserve1(portOnly), 0);
    SleepFor(10);
    pty.Write(s[2]);
    ASSERT_EQ(fakehost::WaitSentences(3, 20000), 3u);
    EXPECT_EQ(gpsState.rawLogFile, nullptr);
    EXPECT_EQ(fakehost::Sentences()[2].text, Delivered(s[2], 3));
    EXPECT_EQ(RawLog(), "Com Open Succeed 4800\r\n" + s[0] + "Com Open Succeed 4800\r\n" + s[1]);
}

// Starting twice leaves one reader; stopping with none only sets the flag;
// a reader without a read buffer (no start-up) reads nothing and stops.
TEST_F(GpsFixture, StartStopEdges)
{
    CusDLL_ShutDownGPSThread();
    EXPECT_EQ(gpsState.gpsStopFlag.load(), 1);
    EXPECT_EQ(PlRunningThreadCount(), 0);

    ASSERT_TRUE(pty.Open(link));
    CopyHostConfig(&config); // no CusDLL_BeforSysInit: no buffer
    config.gpsPortMode = 3;
    CusDLL_StartUpGPSThread();
    CusDLL_StartUpGPSThread();
    EXPECT_EQ(PlRunningThreadCount(), 1);
    pty.Write(Join(MakeSentences(2)));
    SleepFor(10000);
    EXPECT_EQ(fakehost::SentenceCount(), 0u);
    CusDLL_ShutDownGPSThread();
    EXPECT_EQ(PlRunningThreadCount(), 0);
}

} // namespace
