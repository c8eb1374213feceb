// The GPS reader on a real pty: read methods, line settings, the
// initialisation sentence, a vanishing device, recording, stops and
// restarts.  All waits run on the virtual clock.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pl_syscall.h"
#include "support/clock_pusher.h"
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

struct PlantedCase {
    const char *what;
    // Puts something in the place of gps_0001.log that leads to path; false
    // when this run cannot (another user's file needs root).
    bool (*plant)(const std::string &log, const std::string &path);
};

void PrintTo(const PlantedCase &c, std::ostream *out) { *out << c.what; }

class GpsPlantedLog : public GpsFixture, public ::testing::WithParamInterface<PlantedCase> {};

// Another user who can write the recording directory puts something in the
// way of the next raw log: nothing is written through it, and the log goes
// on under the next name the host gives.
TEST_P(GpsPlantedLog, IsNotWrittenThrough)
{
    std::string dir = fakehost::TempDir();
    std::string victim = dir + "/victim", log = dir + "/gps_0001.log";
    fakehost::WriteFile(victim, "mine");
    if (!GetParam().plant(log, victim))
        GTEST_SKIP() << "cannot plant " << GetParam().what << " here (not root)";
    struct stat before;
    ASSERT_EQ(lstat(log.c_str(), &before), 0);
    config.gpsPortMode = 3;
    config.gpsSourceMode = 2;
    StartOnPty();
    std::string sentence = Join(MakeSentences(1));
    pty.Write(sentence);
    ASSERT_GE(fakehost::WaitSentences(1, 20000), 1u);
    CusDLL_ShutDownGPSThread();
    EXPECT_EQ(fakehost::ReadWholeFile(victim), "mine");
    struct stat after;
    ASSERT_EQ(lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(RawLog("gps_0002.log"), "Com Open Succeed 0\r\n" + sentence);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, GpsPlantedLog,
    ::testing::Values(
        PlantedCase{"symlink", [](const std::string &log,
                                  const std::string &path) { return symlink(path.c_str(), log.c_str()) == 0; }},
        PlantedCase{"hardLink", [](const std::string &log,
                                   const std::string &path) { return link(path.c_str(), log.c_str()) == 0; }},
        PlantedCase{"fifo", [](const std::string &log, const std::string &) { return mkfifo(log.c_str(), 0666) == 0; }},
        PlantedCase{"anotherUsersFile",
                    [](const std::string &log, const std::string &) {
                        fakehost::WriteFile(log, "theirs");
                        return geteuid() == 0 && chown(log.c_str(), 65534, 65534) == 0;
                    }}),
    [](const ::testing::TestParamInfo<PlantedCase> &info) { return info.param.what; });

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

// Counts what the module reads from one device, so that a test can hang the
// line up once the module holds a given number of its bytes.
struct DeviceReadCounter {
    std::mutex lock;
    std::string path;
    std::atomic<size_t> taken{0};
};
DeviceReadCounter deviceReads;

ssize_t CountingRead(int fd, void *buffer, size_t count)
{
    ssize_t n = read(fd, buffer, count);
    if (n <= 0)
        return n;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    std::lock_guard<std::mutex> hold(deviceReads.lock);
    if (length > 0 && std::string(path, static_cast<size_t>(length)) == deviceReads.path)
        deviceReads.taken += static_cast<size_t>(n);
    return n;
}

struct RestoreSystemCalls {
    ~RestoreSystemCalls() { PlRestoreSystemCalls(); }
};

class GpsHangUp : public GpsFixture, public ::testing::WithParamInterface<int> {};

// The receiver is unplugged right after sending two sentences, while the
// read that took them still waits for more (the event-driven read asks for a
// full buffer): the read fails, yet both sentences reach the sink and the raw
// log, and the reader then reopens the port as after any lost device.
TEST_P(GpsHangUp, SentencesReadBeforeTheHangUpAreDeliveredThenThePortReopens)
{
    int method = GetParam();
    config.gpsPortMode = method;
    config.gpsSourceMode = 2;
    config.baudRate = 4800;
    StartOnPty();
    {
        std::lock_guard<std::mutex> hold(deviceReads.lock);
        deviceReads.path = pty.slavePath;
        deviceReads.taken = 0;
    }
    RestoreSystemCalls restore;
    ASSERT_TRUE(PlSetSystemCall("read", reinterpret_cast<PlSystemCall>(&CountingRead)));

    std::vector<std::string> before = MakeSentences(2);
    pty.Write(Join(before));
    ASSERT_TRUE(WaitFor([&] { return deviceReads.taken.load() >= Join(before).size(); }, 20000));
    pty.Close(); // the hang-up
    ASSERT_TRUE(pty.Open(link));
    ASSERT_TRUE(WaitFor([&] { return pty.Configured(); }, 60000)) << "the port was not reopened";
    SleepFor(10);
    std::string after = MakeSentences(1, 2)[0];
    pty.Write(after + Join(MakeSentences(20, 100))); // the padding completes a full-buffer read
    ASSERT_GE(fakehost::WaitSentences(3, 20000), 3u);

    std::vector<std::string> got = SinkTexts();
    EXPECT_EQ(got[0], Delivered(before[0], method));
    EXPECT_EQ(got[1], Delivered(before[1], method));
    EXPECT_EQ(got[2], Delivered(after, method));
    CusDLL_ShutDownGPSThread();
    std::string log = RawLog();
    std::string head = "Com Open Succeed 4800\r\n" + Join(before) + "Com Open Succeed 4800\r\n" + after;
    EXPECT_EQ(log.substr(0, head.size()), head);
}

INSTANTIATE_TEST_SUITE_P(Methods, GpsHangUp, ::testing::Values(0, 2, 1, 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "method" + std::to_string(info.param);
                         });

// A device read that fails once, when armed, after taking what was waiting:
// the failed read of a full-count request has then delivered bytes.
// When asked, it also notes (on the reader's own thread) the method's state
// as the next read that brings bytes began.
std::atomic<bool> failNextDeviceRead{false}, noteNextRead{false};
std::atomic<int> retryCountAtRead{-1};
std::atomic<bool> failurePendingAtRead{false};

ssize_t FailingRead(int fd, void *buffer, size_t count)
{
    int16_t retries = gpsState.eventRetryCount;
    bool pending = gpsState.readFailurePending;
    ssize_t n = CountingRead(fd, buffer, count);
    if (n > 0 && noteNextRead.exchange(false)) {
        retryCountAtRead = retries;
        failurePendingAtRead = pending;
    }
    if (n > 0 && failNextDeviceRead.exchange(false)) {
        errno = EIO;
        return -1;
    }
    return n;
}

// An event-driven read that fails after delivering bytes: the bytes reach
// the sink and the raw log, and the failure counts as one empty attempt at
// the method's next call (its retry count is 1 while it waits again).  A
// failure that is still pending when the port is opened anew belongs to the
// old source: here the reader passes through a setting with no method (which
// reopens) before its next read, and the new port starts with no failure.
TEST_F(GpsFixture, ReadFailureWithBytesIsOneEmptyAttemptOfThatSourceOnly)
{
    config.gpsPortMode = 0;
    config.gpsSourceMode = 2;
    StartOnPty();
    {
        std::lock_guard<std::mutex> hold(deviceReads.lock);
        deviceReads.path = pty.slavePath;
        deviceReads.taken = 0;
    }
    RestoreSystemCalls restore;
    ASSERT_TRUE(PlSetSystemCall("read", reinterpret_cast<PlSystemCall>(&FailingRead)));
    std::atomic<bool> leaveForNoMethod{false}, sawSecond{false};
    fakehost::SetSinkHook([&](const char *, int32_t) {
        if (leaveForNoMethod.exchange(false)) {
            __atomic_store_n(&hostConfig.gpsPortMode, 5, __ATOMIC_RELAXED);
            sawSecond = true;
        }
    });
    std::vector<std::string> s = MakeSentences(3);
    // Sends a sentence (and what follows it); the reader's state as the
    // read that took it began.
    auto send = [&](const std::string &bytes, size_t sentence) {
        size_t before = deviceReads.taken.load();
        retryCountAtRead = -1;
        noteNextRead = true;
        pty.Write(bytes);
        EXPECT_TRUE(WaitFor([&] { return deviceReads.taken.load() >= before + sentence; }, 20000));
        return retryCountAtRead.load();
    };
    auto failNext = [&] {
        failNextDeviceRead = true;
        pty.Write("x"); // taken by the failing read
    };

    EXPECT_EQ(send(s[0], s[0].size()), 0);
    failNext();
    ASSERT_EQ(fakehost::WaitSentences(1, 20000), 1u);
    leaveForNoMethod = true;
    EXPECT_EQ(send(s[1], s[1].size()), 1) << "the failure was not taken up";
    EXPECT_FALSE(failurePendingAtRead.load());
    failNext();
    ASSERT_TRUE(WaitFor([&] { return sawSecond.load(); }, 20000));
    SleepFor(1000); // the pass without a method failed; its 3000 ms pause runs
    __atomic_store_n(&hostConfig.gpsPortMode, 0, __ATOMIC_RELAXED);
    ASSERT_TRUE(WaitFor([&] { return RawLog().rfind("Com Open") > 0; }, 5000));
    SleepFor(10);
    // The count is module-wide and only a read with bytes clears it: the
    // first failure's 1 stands, the second failure is not added.
    EXPECT_EQ(send(s[2] + Join(MakeSentences(20, 100)), s[2].size()), 1)
        << "the old source's failure was counted against the new one";
    ASSERT_GE(fakehost::WaitSentences(3, 20000), 3u);
    std::vector<std::string> got = SinkTexts();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], Delivered(s[i], 0)) << "sentence " << i;
    CusDLL_ShutDownGPSThread();
    fakehost::SetSinkHook(nullptr);
    std::string head = "Com Open Succeed 0\r\n" + s[0] + s[1] + "Com Open Succeed 0\r\n" + s[2];
    EXPECT_EQ(RawLog().substr(0, head.size()), head);
}

// Raises the stop flag inside the next device read that brings bytes, as a
// stop request arriving while that read runs.
std::atomic<bool> stopInNextDeviceRead{false};

ssize_t StoppingRead(int fd, void *buffer, size_t count)
{
    ssize_t n = CountingRead(fd, buffer, count);
    if (n > 0 && stopInNextDeviceRead.exchange(false))
        gpsState.gpsStopFlag = 1;
    return n;
}

class GpsStopRecording : public GpsFixture, public ::testing::WithParamInterface<int> {};

// Once a stop has been asked for, nothing more goes into the raw log: not
// the read during which it came, nor (byte by byte) the rest of that line
// served from what the port read ahead.  The reader then ends by itself.
TEST_P(GpsStopRecording, NothingIsRecordedAfterTheStopRequest)
{
    config.gpsPortMode = GetParam();
    config.gpsSourceMode = 2;
    StartOnPty();
    {
        std::lock_guard<std::mutex> hold(deviceReads.lock);
        deviceReads.path = pty.slavePath;
        deviceReads.taken = 0;
    }
    RestoreSystemCalls restore;
    ASSERT_TRUE(PlSetSystemCall("read", reinterpret_cast<PlSystemCall>(&StoppingRead)));
    std::vector<std::string> s = MakeSentences(2);
    pty.Write(s[0]);
    ASSERT_EQ(fakehost::WaitSentences(1, 20000), 1u);
    // The stopper's part: it keeps the thread handle before the flag rises.
    HANDLE reader = gpsState.gpsThread.load();
    stopInNextDeviceRead = true;
    pty.Write(s[1]);
    ASSERT_TRUE(WaitFor([] { return gpsState.gpsThread.load() == nullptr; }, 20000)) << "the reader did not end";
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_EQ(RawLog(), "Com Open Succeed 0\r\n" + s[0]);
}

INSTANTIATE_TEST_SUITE_P(Methods, GpsStopRecording, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "method" + std::to_string(info.param);
                         });

enum StopPoint {
    kSilentPort,      // in the method's serial wait
    kFailedReadPause, // 1000 ms into the 3000 ms pause after a failed read
    kFailedOpenPause, // 1000 ms into the 5000 ms pause after a failed open
    kGpsdDownPause,   // 500 ms into the 1000 ms pause after gpsd did not answer
    kReplayPacing,    // between two replayed sentences, 100 ms apart
};

struct StopCase {
    int portMode;
    bool cooperative;
    StopPoint at;
    uint32_t minStopMs, maxStopMs;
};

// Named by StopCaseName; printed without its padding.
void PrintTo(const StopCase &c, std::ostream *out)
{
    *out << "{method " << c.portMode << (c.cooperative ? ", cooperative" : ", plain") << ", point " << c.at << "}";
}

class GpsStops : public GpsFixture, public ::testing::WithParamInterface<StopCase> {};

// Both stop styles at the places a reader waits: the reader is gone, nothing
// leaks, and the stop takes the time its style allows.  The plain stop
// terminates the reader at once, wherever it is, and leaves the raw log to
// the next reader.  The cooperative one cancels the serial wait the reader
// sits in and ends the pause it may be in, so it sees the request at once,
// ends by itself and closes the raw log.
TEST_P(GpsStops, StopInBoundedTime)
{
    const StopCase &c = GetParam();
    config.gpsPortMode = c.portMode;
    config.gpsSourceMode = 2;
    config.deviceCode = c.cooperative ? 3000 : 2000;
    std::string log = "Com Open Succeed 0\r\n";
    if (c.at == kReplayPacing) {
        config.gpsSourceMode = 1;
        std::string lines;
        for (int i = 0; i < 20; ++i)
            lines += "$GPGGA," + std::to_string(i) + "\r\n";
        mkdir((fakehost::TempDir() + "/GPS_LOG").c_str(), 0755);
        fakehost::WriteFile(fakehost::TempDir() + "/GPS_LOG/aa", lines);
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_StartUpGPSThread();
        ASSERT_TRUE(WaitFor([&] { return fakehost::SentenceCount() >= 3; }, 20000));
        SleepFor(50);
    } else if (c.at == kFailedOpenPause || c.at == kGpsdDownPause) {
        log = "Com Open Failed\r\n"; // no device behind the name, or no gpsd
        if (c.at == kGpsdDownPause)
            TestSetEnv("CUSDLL_COM3", "gpsd://127.0.0.1:1");
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_StartUpGPSThread();
        ASSERT_TRUE(WaitFor([&] { return RawLog() == log; }, 20000));
        SleepFor(c.at == kGpsdDownPause ? 500 : 1000);
    } else {
        StartOnPty(); // 10 ms after the open
        SleepFor(c.at == kFailedReadPause ? 990 : 2500);
    }
    ASSERT_EQ(gpsState.rawLogFile != nullptr, c.at != kReplayPacing);
    uint64_t start = PlNowMs();
    CusDLL_ShutDownGPSThread();
    uint64_t took = PlNowMs() - start;
    EXPECT_GE(took, c.minStopMs);
    EXPECT_LE(took, c.maxStopMs);
    EXPECT_EQ(PlRunningThreadCount(), 0);
    EXPECT_EQ(gpsState.gpsThread.load(), nullptr);
    EXPECT_EQ(gpsState.gpsHandle.load(), INVALID_HANDLE_VALUE);
    if (c.at == kReplayPacing)
        return; // nothing recorded
    EXPECT_EQ(gpsState.rawLogFile == nullptr, c.cooperative) << "a reader that ends by itself closes the log";
    EXPECT_EQ(RawLog(), log);
}

std::string StopCaseName(const ::testing::TestParamInfo<StopCase> &info)
{
    static const char *const at[] = {"", "InReadRetryPause", "InOpenRetryPause", "InGpsdRetryPause", "InReplayPacing"};
    return std::string(info.param.cooperative ? "cooperative" : "plain") + "Method" +
           std::to_string(info.param.portMode) + at[info.param.at];
}

// Units digit 5 selects no read method: every pass fails and pauses.
INSTANTIATE_TEST_SUITE_P(
    Variants, GpsStops,
    ::testing::Values(StopCase{0, false, kSilentPort, 0, 10}, StopCase{1, false, kSilentPort, 0, 10},
                      StopCase{3, false, kSilentPort, 0, 10}, StopCase{0, true, kSilentPort, 0, 10},
                      StopCase{1, true, kSilentPort, 0, 10}, StopCase{2, true, kSilentPort, 0, 10},
                      StopCase{3, true, kSilentPort, 0, 10}, StopCase{5, false, kFailedReadPause, 0, 10},
                      StopCase{5, true, kFailedReadPause, 0, 10}, StopCase{3, false, kFailedOpenPause, 0, 10},
                      StopCase{3, true, kFailedOpenPause, 0, 10}, StopCase{3, true, kGpsdDownPause, 0, 10},
                      StopCase{3, true, kReplayPacing, 0, 10}, StopCase{1, true, kReplayPacing, 0, 10}),
    StopCaseName);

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

namespace {

// The initialisation sentence goes out at each open exactly when the tens of
// gpsPortMode (toward zero) are 1.
TEST_F(GpsFixture, InitialisationSentenceByTensDigit)
{
    ASSERT_TRUE(pty.Open(link));
    CopyHostConfig(&config);
    struct Case {
        int32_t portMode;
        bool sent;
    } cases[] = {{10, true},   {12, true},   {19, true},   {13, true},   {9, false},  {20, false},
                 {110, false}, {513, false}, {-10, false}, {-12, false}, {-19, false}};
    for (const Case &c : cases) {
        hostConfig.gpsPortMode = c.portMode;
        HANDLE port = OpenGpsPort();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(port));
        gpsState.gpsHandle = INVALID_HANDLE_VALUE;
        EXPECT_EQ(pty.Drain(), c.sent ? "$PSRF104,0,0,0,96000,237759,922,12,4*2E\r\n" : "") << c.portMode;
    }
}

struct SilentCase {
    int method;
    bool timesOut; // the port's 1000 ms first-byte time-out (methods 1 and 3)
};

void PrintTo(const SilentCase &c, std::ostream *out) { *out << "{method " << c.method << "}"; }

class GpsSilentPort : public GpsFixture, public ::testing::WithParamInterface<SilentCase> {};

// A silent port.  The methods with a first-byte time-out make 101 empty
// attempts with 100 pauses of 50 ms between them, pause 3000 ms and open the
// port again; the event-driven methods wait for a receive event and never
// give up.  Then one sentence arrives: the time-out methods hand it on at
// once, the event-driven ones only when their read of a full buffer is
// complete.
TEST_P(GpsSilentPort, ReopenTimelineAndFirstSentence)
{
    const SilentCase &c = GetParam();
    config.gpsPortMode = c.method;
    config.gpsSourceMode = 2;
    StartOnPty();
    auto opens = [&] {
        std::string log = RawLog();
        size_t n = 0;
        for (size_t at = log.find("Com Open"); at != std::string::npos; at = log.find("Com Open", at + 1))
            ++n;
        return n;
    };
    ASSERT_EQ(opens(), 1u);
    uint64_t first = PlNowMs() - 10; // StartOnPty's 10 ms after the open's set-up
    SleepFor(static_cast<uint32_t>(first + 108990 - PlNowMs()));
    EXPECT_EQ(opens(), 1u);
    if (c.timesOut) {
        ASSERT_TRUE(WaitFor([&] { return opens() == 2; }, 1000));
        uint64_t second = PlNowMs();
        EXPECT_GE(second - first, 101u * 1000 + 100 * 50 + 3000 - 5);
        EXPECT_LE(second - first, 101u * 1000 + 100 * 50 + 3000 + 15);
        SleepFor(10);
    } else {
        SleepFor(300000);
        EXPECT_EQ(opens(), 1u) << "an event-driven reader gave up on a silent port";
    }

    std::string sentence = MakeSentences(1)[0];
    pty.Write(sentence);
    bool atOnce = WaitFor([] { return fakehost::SentenceCount() >= 1; }, 1000);
    EXPECT_EQ(atOnce, c.timesOut) << (c.timesOut ? "not handed on" : "handed on before its read was complete");
    if (!atOnce)
        pty.Write(Join(MakeSentences(20, 100))); // completes the event-driven read
    ASSERT_GE(fakehost::WaitSentences(1, 20000), 1u);
    EXPECT_EQ(SinkTexts()[0], Delivered(sentence, c.method));
    std::string head = c.timesOut ? "Com Open Succeed 0\r\nCom Open Succeed 0\r\n" : "Com Open Succeed 0\r\n";
    EXPECT_EQ(RawLog().substr(0, head.size() + sentence.size()), head + sentence);
}

INSTANTIATE_TEST_SUITE_P(Methods, GpsSilentPort,
                         ::testing::Values(SilentCase{0, false}, SilentCase{1, true}, SilentCase{2, false},
                                           SilentCase{3, true}),
                         [](const ::testing::TestParamInfo<SilentCase> &info) {
                             return "method" + std::to_string(info.param.method);
                         });

// A sink the host holds up: it returns only once the stopper has asked the
// reader to leave (or, for the long case, once the test lets it go).
struct HeldSink {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    bool waitForTermination = true;
    int calls = 0;

    void Enter()
    {
        std::unique_lock<std::mutex> lock(mu);
        if (++calls > 1)
            return;
        entered = true;
        cv.notify_all();
        HANDLE reader = gpsState.gpsThread.load();
        while (!release && !(waitForTermination && PlTerminationRequested(reader)))
            cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
        cv.notify_all();
    }
};

class GpsStopInSink : public GpsFixture, public ::testing::WithParamInterface<int> {};

// A plain stop (a restart by kind 0) while the reader is inside the sink with
// more sentences of the same read to go: the reader leaves when the sink
// returns and delivers nothing more; its raw log stays open and the new
// reader's open line goes into the same file, without naming a new one.
TEST_P(GpsStopInSink, TerminatedReaderRunsNoFurther)
{
    int method = GetParam();
    config.gpsPortMode = method;
    config.gpsSourceMode = 2;
    config.baudRate = 4800;
    config.deviceCode = 0;
    StartOnPty();
    HeldSink held;
    fakehost::SetSinkHook([&](const char *, int32_t) { held.Enter(); });

    std::vector<std::string> s = MakeSentences(3);
    // The event-driven method reads whole 1023-byte blocks.
    auto block = [&](const std::string &head) {
        return method == 0 ? head + std::string(1023 - head.size(), 'p') : head;
    };
    std::string first = block(s[0] + s[1]);
    pty.Write(first);
    ASSERT_TRUE(held.WaitEntered());
    int32_t restart[2] = {0, 2};
    EXPECT_EQ(CusDLL_HMIReserve1(restart), 0);
    EXPECT_EQ(held.calls, 1);

    SleepFor(10);
    pty.Write(s[2] + std::string(method == 0 ? 1023 : 0, 'q'));
    ASSERT_EQ(fakehost::WaitSentences(2, 20000), 2u);
    CusDLL_ShutDownGPSThread();
    std::vector<std::string> got = SinkTexts();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Delivered(s[0], method));
    EXPECT_EQ(got[1], Delivered(s[2], method));
    EXPECT_EQ(fakehost::LogNameCalls(), 1);
    std::string log = RawLog();
    std::string head = "Com Open Succeed 4800\r\n" + first + "Com Open Succeed 4800\r\n" + s[2];
    EXPECT_EQ(log.substr(0, head.size()), head);
}

// A sink that outlasts the stop's grace: the stop returns in bounded time
// but does not pretend the reader ended; no second reader starts while it
// lives; CusDLL_ExitNavi leaves it the read buffer, which goes when the
// reader has left (at the sink's return).  Under ASan this is where a use
// after free or a leak of the buffer would show.
TEST_P(GpsStopInSink, ReaderHeldPastTheGraceStaysOwned)
{
    int method = GetParam();
    config.gpsPortMode = method;
    config.deviceCode = 0;
    StartOnPty();
    HeldSink held;
    held.waitForTermination = false;
    fakehost::SetSinkHook([&](const char *, int32_t) { held.Enter(); });
    std::vector<std::string> s = MakeSentences(2);
    std::string first = method == 0 ? s[0] + s[1] + std::string(1023 - s[0].size() - s[1].size(), 'p') : s[0] + s[1];
    pty.Write(first);
    ASSERT_TRUE(held.WaitEntered());
    HANDLE reader = gpsState.gpsThread.load();
    {
        cusdlltest::ClockPusher pusher;
        uint64_t start = PlNowMs();
        CusDLL_ShutDownGPSThread();
        EXPECT_GE(PlNowMs() - start, 5000u);
        EXPECT_EQ(gpsState.gpsThread.load(), reader);
        EXPECT_NE(gpsState.gpsHandle.load(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(PlRunningThreadCount(), 1);

        CusDLL_StartUpGPSThread();
        EXPECT_EQ(gpsState.gpsThread.load(), reader);
        EXPECT_EQ(PlRunningThreadCount(), 1);
        CusDLL_ExitNavi();
        EXPECT_EQ(hostConfig.gpsBuffer, nullptr);
        held.Release();
        ASSERT_TRUE(WaitFor([] { return PlRunningThreadCount() == 0; }, 20000));
    }
    EXPECT_EQ(held.calls, 1);
    EXPECT_EQ(fakehost::SentenceCount(), 1u);

    // Gone now: the next stop closes what it kept, and a start works again.
    CusDLL_ShutDownGPSThread();
    EXPECT_EQ(gpsState.gpsThread.load(), nullptr);
    EXPECT_EQ(gpsState.gpsHandle.load(), INVALID_HANDLE_VALUE);
    fakehost::SetSinkHook(nullptr);
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    CusDLL_StartUpGPSThread();
    ASSERT_TRUE(WaitFor([&] { return pty.Configured(); }, 20000));
    SleepFor(10);
    pty.Write(method == 0 ? first : s[1]);
    ASSERT_GE(fakehost::WaitSentences(2, 20000), 2u);
    EXPECT_EQ(SinkTexts()[1], Delivered(method == 0 ? s[0] : s[1], method));
}

INSTANTIATE_TEST_SUITE_P(FramedMethods, GpsStopInSink, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "method" + std::to_string(info.param);
                         });

} // namespace

namespace {

class GpsRawLog : public GpsFixture, public ::testing::WithParamInterface<int> {};

// Whatever the reads' sizes (a byte at a time, or what is buffered), the raw
// log holds the feed byte for byte, binary and all, and it is on disk while
// the reader waits for more.
TEST_P(GpsRawLog, HoldsTheFeedByteForByte)
{
    config.gpsPortMode = GetParam();
    config.gpsSourceMode = 2;
    config.baudRate = 115200;
    StartOnPty();
    std::string feed = Join(MakeSentences(40));
    uint32_t seed = 7;
    for (int i = 0; i < 6000; ++i) {
        seed = seed * 1103515245u + 12345u;
        feed += static_cast<char>(seed >> 24);
    }
    feed += Join(MakeSentences(5, 40));
    for (size_t at = 0; at < feed.size(); at += 777)
        pty.Write(feed.substr(at, 777));
    const std::string head = "Com Open Succeed 115200\r\n";
    ASSERT_TRUE(WaitFor([&] { return RawLog().size() >= head.size() + feed.size(); }, 60000));
    EXPECT_TRUE(RawLog() == head + feed);
    CusDLL_ShutDownGPSThread();
    EXPECT_TRUE(RawLog() == head + feed);
}

INSTANTIATE_TEST_SUITE_P(Methods, GpsRawLog, ::testing::Values(1, 3), [](const ::testing::TestParamInfo<int> &info) {
    return "method" + std::to_string(info.param);
});

// The serial handle reads ahead: a one-byte read takes what is waiting, and
// the rest is served to the next reads; a purge discards it, a pending
// WaitCommEvent sees it, and the time-outs still count from an empty line.
TEST_F(GpsFixture, SerialReadAheadKeepsTheLineSemantics)
{
    ASSERT_TRUE(pty.Open(link));
    HANDLE port = CreateFileW(u"COM3:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = 9600;
    ASSERT_TRUE(SetCommState(port, &dcb));
    COMMTIMEOUTS firstByte = {MAXDWORD, MAXDWORD, 1000, 0, 600};
    ASSERT_TRUE(SetCommTimeouts(port, &firstByte));
    auto readOne = [&](std::string &out) {
        char c = 0;
        DWORD got = 0;
        BOOL ok = ReadFile(port, &c, 1, &got, nullptr);
        out = got == 1 ? std::string(1, c) : std::string();
        return ok;
    };
    std::string b;
    pty.Write("abcdef");
    SleepFor(1);
    ASSERT_TRUE(readOne(b));
    EXPECT_EQ(b, "a");
    ASSERT_TRUE(readOne(b));
    EXPECT_EQ(b, "b");
    // bytes read ahead count as received
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    DWORD events = 0;
    uint64_t before = PlNowMs();
    ASSERT_TRUE(WaitCommEvent(port, &events, nullptr));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_EQ(PlNowMs(), before);
    // a larger read takes the rest of what was read ahead
    char buf[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "cdef");
    // an empty line: the 1000 ms first-byte time-out, as ever
    before = PlNowMs();
    ASSERT_TRUE(readOne(b));
    EXPECT_EQ(b, "");
    EXPECT_EQ(PlNowMs() - before, 1000u);
    // a purge discards what was read ahead
    pty.Write("ghij");
    SleepFor(1);
    ASSERT_TRUE(readOne(b));
    EXPECT_EQ(b, "g");
    ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
    pty.Write("X");
    SleepFor(1);
    ASSERT_TRUE(readOne(b));
    EXPECT_EQ(b, "X");
    // a hang-up: what was read ahead comes first, then the read fails
    pty.Write("YZ");
    SleepFor(1);
    ASSERT_TRUE(readOne(b));
    EXPECT_EQ(b, "Y");
    pty.Close();
    ASSERT_TRUE(readOne(b));
    EXPECT_EQ(b, "Z");
    EXPECT_FALSE(readOne(b));
    EXPECT_TRUE(CloseHandle(port));
}

} // namespace
