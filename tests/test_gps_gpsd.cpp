// The reader on a port that gpsd owns: a private gpsd on a pty, the module
// reaching it as gpsd://127.0.0.1:PORT, gpspipe -r beside it as the
// reference of what gpsd hands its clients.
#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/io/pl_file_internal.h"
#include "platform/io/pl_gpsd_url.h"
#include "support/gps_fixture.h"
#include "support/gpsd_fixture.h"
#include "support/module_fixture.h"

namespace {

using gpsdtest::Sentence;
using gpsdtest::WaitReal;

std::vector<std::string> Lines(const std::string &bytes)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = bytes.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(bytes.substr(at, end + 1 - at));
    return out;
}

// The sink's sentences as they stood in the stream (the framed methods
// leave the line feed out of the length; the byte method counts it).
std::vector<std::string> Delivered(int method)
{
    std::vector<std::string> out;
    for (const fakehost::Sentence &s : fakehost::Sentences())
        out.push_back(method == 1 ? s.text : s.text + "\n");
    return out;
}

bool Holds(const std::vector<std::string> &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

// What follows the last line equal to mark (all of it when there is none).
std::vector<std::string> After(const std::vector<std::string> &lines, const std::string &mark)
{
    size_t from = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == mark)
            from = i + 1;
    return std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end());
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class GpsGpsd : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        fakehost::FakeHostReset();
        handlesBefore = PlOpenHandleCount();
        config = fakehost::MakeConfig();
        config.deviceCode = 3000; // the cooperative stop: the reader must see it
    }
    void TearDown() override
    {
        CusDLL_ShutDownGPSThread();
        CusDLL_ExitNavi();
        GpsStateReset();
        gpsd.Close();
        unsetenv("CUSDLL_COM4");
        EXPECT_EQ(PlRunningThreadCount(), 0);
        EXPECT_EQ(PlOpenHandleCount(), handlesBefore);
        memset(&hostConfig, 0, sizeof hostConfig);
        ModuleFixture::TearDown();
    }
    void StartReader(const std::string &port, int method)
    {
        setenv("CUSDLL_COM4", port.c_str(), 1);
        snprintf(config.portName, sizeof config.portName, "COM4:");
        config.gpsPortMode = method;
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_StartUpGPSThread();
    }
    // Warm-up sentences until gpsd has found the receiver and both the
    // module and gpspipe get them, then a mark from which both must agree.
    void WarmUp(bool withPipe, const std::string &begin)
    {
        std::string warm = Sentence("GPTXT,01,01,02,WARM UP");
        bool ready = WaitReal(
            [&] {
                gpsd.Write(warm);
                usleep(20000);
                return Holds(Delivered(config.gpsPortMode % 10), warm) &&
                       (!withPipe || Holds(Lines(fakehost::ReadWholeFile(gpsd.pipeFile())), warm));
            },
            15000);
        ASSERT_TRUE(ready) << "gpsd never handed the warm-up sentences on";
        usleep(100000);
        gpsd.Write(begin);
    }

    HostConfig config;
    gpsdtest::PrivateGpsd gpsd;
    int handlesBefore = 0;
};

// Byte for byte what gpsd's own NMEA client receives, in the same run, and
// none of gpsd's JSON; then a stop while connected ends the reader at once.
TEST_F(GpsGpsd, EverySentenceGpspipeGetsReachesTheSinkInOrder)
{
    REQUIRE_GPSD();
    std::string dir = gpstest::CaptureDir();
    REQUIRE_GPS_CAPTURES(dir);
    ASSERT_TRUE(gpsd.Open(fakehost::TempDir()));
    ASSERT_TRUE(gpsd.Start());
    ASSERT_TRUE(gpsd.StartPipe());
    StartReader(gpsd.url(), 3);
    std::string begin = Sentence("GPTXT,01,01,02,BEGIN");
    std::string end = Sentence("GPTXT,01,01,02,END");
    WarmUp(true, begin);

    const char *captures[] = {"bu353s4.log", "ublox-neo-m8n.log", "ais-18-27.log"};
    for (const char *name : captures)
        gpsd.Write(fakehost::ReadWholeFile(dir + "/" + name));
    gpsd.Write(end);
    ASSERT_TRUE(WaitReal(
        [&] { return Holds(Delivered(3), end) && Holds(Lines(fakehost::ReadWholeFile(gpsd.pipeFile())), end); },
        20000));

    std::vector<std::string> reference;
    for (const std::string &line : After(Lines(fakehost::ReadWholeFile(gpsd.pipeFile())), begin))
        if (line[0] != '{')
            reference.push_back(line);
    std::vector<std::string> got = After(Delivered(3), begin);
    EXPECT_GT(reference.size(), 100u);
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], reference[i]) << "sentence " << i;
    for (const std::string &line : Delivered(3))
        EXPECT_NE(line[0], '{') << line;

    uint64_t before = MonoMs();
    CusDLL_ShutDownGPSThread();
    EXPECT_LT(MonoMs() - before, 1000u);
    EXPECT_EQ(gpsState.gpsThread.load(), nullptr) << "the reader had to be terminated";
}

// gpsd killed mid-feed and started again: the raw log shows the port
// reopened, as after a serial hang-up, the reader is back within 2 s of gpsd
// answering, and the feed goes on with nothing repeated or lost after it.
class GpsGpsdRestart : public GpsGpsd, public ::testing::WithParamInterface<int> {};

TEST_P(GpsGpsdRestart, FeedResumesWithinTwoSecondsNothingDuplicated)
{
    REQUIRE_GPSD();
    int method = GetParam();
    ASSERT_TRUE(gpsd.Open(fakehost::TempDir()));
    ASSERT_TRUE(gpsd.Start());
    config.gpsSourceMode = 2; // recording: the raw log is the status path
    StartReader(gpsd.url(), method);
    WarmUp(false, Sentence("GPTXT,01,01,02,BEGIN"));

    std::atomic<bool> feeding{true};
    std::atomic<int> written{0};
    // The event-driven method reads 1023 bytes at a time: long sentences
    // keep it moving.
    auto numbered = [](int n) {
        char body[96];
        snprintf(body, sizeof body, "GPTXT,01,01,02,SEQ %06d PADDING PADDING PADDING PADDING", n);
        return Sentence(body);
    };
    std::thread feeder([&] {
        for (int n = 0; feeding.load(); ++n) {
            gpsd.Write(numbered(n));
            written = n + 1;
            usleep(5000);
        }
    });
    std::string log = fakehost::TempDir() + "/gps_0001.log";
    usleep(400000);
    gpsd.Kill();
    usleep(300000);
    ASSERT_TRUE(gpsd.Start());
    uint64_t answering = MonoMs();
    bool back = WaitReal([&] { return Count(fakehost::ReadWholeFile(log), "Com Open Succeed") >= 2; }, 5000);
    uint64_t reopened = MonoMs();
    int writtenAtReopen = written.load();
    ASSERT_TRUE(back);
    EXPECT_LE(reopened - answering, 2000u);
    RecordProperty("reopened_ms_after_gpsd_answered", static_cast<int>(reopened - answering));
    // Enough after the reopen that gpsd has found the receiver again.
    ASSERT_TRUE(WaitReal([&] { return written.load() > writtenAtReopen + 200; }, 10000));
    feeding = false;
    feeder.join();
    int last = written.load() - 1;
    for (int i = 0; i < 20; ++i) // the event-driven method's full-count read gets through to the last
        gpsd.Write(Sentence("GPTXT,01,01,02,PADDING PADDING PADDING PADDING PADDING"));
    ASSERT_TRUE(WaitReal([&] { return Holds(Delivered(method), numbered(last)); }, 10000)) << "the feed did not resume";

    std::string raw = fakehost::ReadWholeFile(log);
    EXPECT_EQ(raw.find("{\"class\""), std::string::npos) << "gpsd's JSON reached the raw log";

    // Every numbered sentence once, in order, whole; after the first one
    // that came through the new gpsd, none missing.
    int previous = -1, resumedAt = -1;
    std::vector<int> seen;
    for (const std::string &line : Delivered(method)) {
        int n = -1;
        if (sscanf(line.c_str(), "$GPTXT,01,01,02,SEQ %d", &n) != 1)
            continue;
        ASSERT_EQ(line, numbered(n));
        ASSERT_GT(n, previous) << "repeated or out of order";
        if (previous >= 0 && n != previous + 1 && resumedAt < 0) {
            resumedAt = n; // the outage
        } else if (resumedAt >= 0) {
            EXPECT_EQ(n, previous + 1) << "lost after the feed resumed";
        }
        previous = n;
    }
    EXPECT_EQ(previous, last);
}

INSTANTIATE_TEST_SUITE_P(Methods, GpsGpsdRestart, ::testing::Values(0, 1, 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "method" + std::to_string(info.param);
                         });

struct PauseStop {
    const char *what;
    bool gpsd;     // else a serial device that is not there
    bool exitNavi; // else CusDLL_ShutDownGPSThread
};

class GpsPauseStop : public GpsGpsd, public ::testing::WithParamInterface<PauseStop> {};

// In real time, the reader waiting to open again (gpsd down: every second;
// no device: every 5 s): the stop ends the pause, and the reader ends by
// itself, within a tenth of a second.
TEST_P(GpsPauseStop, EndsThePauseWithinATenthOfASecond)
{
    const PauseStop &c = GetParam();
    config.gpsSourceMode = 2;
    StartReader(
        c.gpsd ? "gpsd://127.0.0.1:" + std::to_string(gpsdtest::FreePort()) : fakehost::TempDir() + "/no-such-port", 3);
    std::string log = fakehost::TempDir() + "/gps_0001.log";
    ASSERT_TRUE(WaitReal([&] { return Count(fakehost::ReadWholeFile(log), "Com Open Failed") >= 1; }, 5000));
    usleep(200000);
    uint64_t before = MonoMs();
    if (c.exitNavi)
        CusDLL_ExitNavi();
    else
        CusDLL_ShutDownGPSThread();
    EXPECT_LT(MonoMs() - before, 100u);
    EXPECT_EQ(gpsState.gpsThread.load(), nullptr) << "the reader had to be terminated";
    EXPECT_EQ(Count(fakehost::ReadWholeFile(log), "Com Open Failed"), 1u);
    EXPECT_EQ(fakehost::SentenceCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ports, GpsPauseStop,
                         ::testing::Values(PauseStop{"gpsdDown", true, false}, PauseStop{"gpsdDownExit", true, true},
                                           PauseStop{"noDevice", false, false}, PauseStop{"noDeviceExit", false, true}),
                         [](const ::testing::TestParamInfo<PauseStop> &info) { return info.param.what; });

// gpsd's own port when the name gives none, with and without a device: a
// listener on 2947 of a loopback address of the test's own (127.0.0.1:2947
// may be a system gpsd's) takes the reader's connection and its request.
TEST_F(GpsGpsd, NoPortMeansGpsdsOwn)
{
    const struct {
        const char *suffix, *request;
    } cases[] = {
        {"", "?WATCH={\"enable\":true,\"nmea\":true}\n"},
        {"/dev/gps7", "?WATCH={\"enable\":true,\"nmea\":true,\"device\":\"/dev/gps7\"}\n"},
    };
    for (const auto &c : cases) {
        // Another address each time, so that no earlier socket is in the way.
        std::string host = "127.83." + std::to_string(getpid() % 250) + "." + std::to_string(1 + (&c - cases));
        SCOPED_TRACE("gpsd://" + host + c.suffix);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(2947);
        ASSERT_EQ(inet_pton(AF_INET, host.c_str(), &a.sin_addr), 1);
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            int error = errno;
            close(listener);
            GTEST_SKIP() << host << ":2947 cannot be bound (" << strerror(error)
                         << "): a gpsd listens on every address here";
        }
        ASSERT_EQ(listen(listener, 4), 0);
        StartReader("gpsd://" + host + c.suffix, 3);
        pollfd p = {listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the reader did not connect to port 2947";
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        std::string request;
        char buffer[256];
        while (request.find('\n') == std::string::npos) {
            pollfd q = {peer, POLLIN, 0};
            if (poll(&q, 1, 3000) != 1)
                break;
            ssize_t n = read(peer, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(request, c.request);
        CusDLL_ShutDownGPSThread();
        CusDLL_ExitNavi();
        close(peer);
        close(listener);
    }
}

std::string RunHost(const std::string &arguments, int *status)
{
    std::string cmd =
        std::string(CUSDLL_HOST_TOOL) + " --lib " + CUSDLL_SHARED_LIB + " " + arguments + " 2>&1 </dev/null";
    std::string output;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int code = pclose(pipe);
    *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    return output;
}

// The reference host reads through gpsd, names a gpsd that does not
// answer, and gives the gate's counts in its summary and JSON.
TEST_F(GpsGpsd, ReferenceHostReadsThroughGpsdAndReportsTheGate)
{
    REQUIRE_GPSD();
    ASSERT_TRUE(gpsd.Open(fakehost::TempDir()));
    ASSERT_TRUE(gpsd.Start());
    std::string sentence = Sentence("GPTXT,01,01,02,THROUGH GPSD");
    std::atomic<bool> done{false};
    int status = -1;
    std::string output;
    std::thread host([&] {
        output = RunHost("gps --port " + gpsd.url() + " --count 3 --json", &status);
        done = true;
    });
    while (!done.load()) {
        gpsd.Write(sentence);
        usleep(20000);
    }
    host.join();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(Count(output, "{\"class\":\"sentence\""), 3u) << output;
    EXPECT_NE(output.find("\"text\":\"$GPTXT,01,01,02,THROUGH GPSD*"), std::string::npos) << output;

    int port = gpsdtest::FreePort();
    output = RunHost("gps --port gpsd://127.0.0.1:" + std::to_string(port) + " --seconds 1", &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("gpsd does not answer at 127.0.0.1:" + std::to_string(port)), std::string::npos) << output;
    output = RunHost("gps --port gpsd://gps-box --seconds 1", &status);
    EXPECT_NE(output.find("not a numeric address"), std::string::npos) << output;
    output = RunHost("gps --checksum strict --seconds 1", &status);
    EXPECT_EQ(status, 2) << output;

    // gpsd drops what fails its own checks: the gate is seen on a pty.
    gpstest::Pty pty;
    ASSERT_TRUE(pty.Open(fakehost::TempDir() + "/gate-port"));
    std::string good = Sentence("GPTXT,01,01,02,GOOD"), bad = "$GPTXT,01,01,02,BAD*00\r\n",
                none = "$GPTXT,01,01,02,NONE\r\n";
    done = false;
    std::thread gated([&] {
        output = RunHost("gps --port " + pty.slavePath + " --checksum drop --seconds 2 --json", &status);
        done = true;
    });
    while (!done.load()) {
        pty.Write(good + bad + none);
        pty.Drain();
        usleep(20000);
    }
    gated.join();
    pty.Close();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("BAD*00"), std::string::npos) << output;
    EXPECT_EQ(output.find("NONE"), std::string::npos) << output;
    EXPECT_NE(output.find("GOOD*"), std::string::npos) << output;
    unsigned badCount = 0, noneCount = 0;
    size_t stats = output.find("{\"class\":\"gps-stats\",\"mode\":\"drop\"");
    ASSERT_NE(stats, std::string::npos) << output;
    EXPECT_EQ(sscanf(output.c_str() + stats,
                     "{\"class\":\"gps-stats\",\"mode\":\"drop\",\"bad_checksum\":%u,\"no_checksum\":%u", &badCount,
                     &noneCount),
              2);
    EXPECT_GT(badCount, 10u);
    EXPECT_EQ(badCount, noneCount); // one of each per burst
    EXPECT_NE(output.find("checksum drop: bad checksum " + std::to_string(badCount)), std::string::npos) << output;
}

} // namespace

namespace {

// A gpsd that greets and then says nothing, counting the connections made
// to it; each stays open until the end.
class SilentGpsd {
  public:
    bool Start()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            while (!stop.load()) {
                pollfd p = {listener, POLLIN, 0};
                if (poll(&p, 1, 20) != 1)
                    continue;
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0)
                    continue;
                static const char kGreeting[] = "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n";
                if (write(fd, kGreeting, sizeof kGreeting - 1) < 0) {
                }
                clients.push_back(fd);
                accepted.fetch_add(1);
            }
        });
        return true;
    }
    ~SilentGpsd()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        for (int fd : clients)
            close(fd);
        if (listener >= 0)
            close(listener);
    }
    int port = 0;
    std::atomic<int> accepted{0};

  private:
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<int> clients;
};

// A quiet gpsd costs one connection of the host's check, kept for its
// watch, and the module's own: not one every tenth of a second.
TEST(GpsdHost, QuietGpsdIsNotConnectedToAgainAndAgain)
{
    SilentGpsd gpsd;
    ASSERT_TRUE(gpsd.Start());
    int status = -1;
    std::string output = RunHost("gps --port gpsd://127.0.0.1:" + std::to_string(gpsd.port) + " --seconds 3", &status);
    EXPECT_EQ(status, 1) << output; // no sentence came
    EXPECT_NE(output.find("no sentence arrived"), std::string::npos) << output;
    EXPECT_EQ(gpsd.accepted.load(), 2) << output;
}

struct UrlCase {
    const char *url;
    const char *refused; // a piece of the reason, or null when it connects
    unsigned port;
    const char *device;
};

void PrintTo(const UrlCase &c, std::ostream *out) { *out << c.url; }

class GpsdUrlRule : public ModuleFixture, public ::testing::WithParamInterface<UrlCase> {};

// One rule for the module and the host: what it refuses it names, and the
// host refuses the same names, with the same reason, before the module runs.
TEST_P(GpsdUrlRule, ModuleAndHostAgree)
{
    const UrlCase &c = GetParam();
    PlGpsdUrl url;
    const char *why = PlGpsdParseUrl(c.url, &url);
    if (c.refused == nullptr) {
        ASSERT_EQ(why, nullptr) << why;
        EXPECT_EQ(url.port, c.port);
        EXPECT_STREQ(url.device, c.device);
        return;
    }
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find(c.refused), std::string::npos) << why;
    int status = -1;
    std::string output = RunHost(std::string("gps --port '") + c.url + "' --seconds 1", &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(std::string("the module would not connect to it: ") + why), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Names, GpsdUrlRule,
    ::testing::Values(UrlCase{"gpsd://", nullptr, 2947, ""}, UrlCase{"gpsd://localhost:2948", nullptr, 2948, ""},
                      UrlCase{"gpsd://127.0.0.1/dev/ttyUSB0", nullptr, 2947, "/dev/ttyUSB0"},
                      UrlCase{"gpsd://[::1]:33017/dev/gps0", nullptr, 33017, "/dev/gps0"},
                      UrlCase{"gpsd://127.0.0.1:+33017", "port", 0, ""},
                      UrlCase{"gpsd://127.0.0.1: 33017", "port", 0, ""},
                      UrlCase{"gpsd://127.0.0.1:65536", "port", 0, ""}, UrlCase{"gpsd://127.0.0.1:", "port", 0, ""},
                      UrlCase{"gpsd://127.0.0.1/dev/gps\"0", "quote", 0, ""},
                      UrlCase{"gpsd://gps-box", "not a numeric address", 0, ""},
                      UrlCase{"gpsd://[::1]x", "brackets", 0, ""}),
    [](const ::testing::TestParamInfo<UrlCase> &info) { return "case" + std::to_string(info.index); });

} // namespace

namespace {

struct FilterCase {
    const char *what;
    std::string in, kept;
};

void PrintTo(const FilterCase &c, std::ostream *out) { *out << c.what; }

std::string Filtered(const std::string &in, size_t piece)
{
    PlGpsdFilter filter;
    PlGpsdStartFilter(&filter);
    std::string out;
    for (size_t at = 0; at < in.size(); at += piece) {
        std::string part = in.substr(at, piece);
        DWORD n = PlGpsdKeepSentences(&filter, &part[0], static_cast<DWORD>(part.size()));
        out += part.substr(0, n);
    }
    return out;
}

class GpsdFilter : public ModuleFixture, public ::testing::WithParamInterface<FilterCase> {};

// What a broken or hostile gpsd can send, and what of it goes on as the
// receiver's: the same whether it comes in one read or byte by byte.
TEST_P(GpsdFilter, KeepsOnlySentences)
{
    const FilterCase &c = GetParam();
    EXPECT_EQ(Filtered(c.in, c.in.size()), c.kept);
    EXPECT_EQ(Filtered(c.in, 1), c.kept);
}

const std::string kLong = "$GPTXT," + std::string(300, 'X') + "*00\r\n";

INSTANTIATE_TEST_SUITE_P(
    Streams, GpsdFilter,
    ::testing::Values(
        FilterCase{"reports", "{\"class\":\"VERSION\"}\r\n$GPGGA,1*00\r\n{\"class\":\"TPV\"}\r\n", "$GPGGA,1*00\r\n"},
        FilterCase{"sentenceAfterAReport", "{\"class\":\"TPV\"}$GPRMC,2*00\r\n", "$GPRMC,2*00\r\n"},
        FilterCase{"aisAfterReports", "{\"a\":1}{\"b\":2}\r!AIVDM,3*00\r\n", "!AIVDM,3*00\r\n"},
        FilterCase{"reportAfterAZero", std::string("\0{\"class\":\"TPV\"}\r\n$GPGGA,4*00\r\n", 32), "$GPGGA,4*00\r\n"},
        // The framing cuts the head off at the next dollar sign.
        FilterCase{"zeroInASentence", std::string("$GPGGA,5\0{\"class\":\"TPV\"}\r\n$GPGGA,6*00\r\n", 40),
                   "$GPGGA,5$GPGGA,6*00\r\n"},
        FilterCase{"sentenceInsideAReport", "{\"class\":\"TPV\",$GPGGA,7*00\r\n\"lat\":1}\r\n$GPGGA,8*00\r\n",
                   "$GPGGA,8*00\r\n"},
        FilterCase{"lineFeedInAString", "{\"s\":\"a\n$GPFAKE,9*00\"}\r\n$GPGGA,10*00\r\n", "$GPGGA,10*00\r\n"},
        FilterCase{"bracesAndDollarsInStrings", "{\"a\":{\"b\":\"}$GPFAKE\\\"}\"}}$GPGGA,11*00\r\n",
                   "$GPGGA,11*00\r\n"},
        FilterCase{"overLongLine", kLong + "$GPGGA,12*00\r\n", kLong.substr(0, 255) + "$GPGGA,12*00\r\n"},
        FilterCase{"noiseBeforeASentence", "junk {\"a\":1}\r\nxy$GPGGA,13*00\r\n", "$GPGGA,13*00\r\n"},
        FilterCase{"unendedReportEndsAtTheLine", "{\"a\":[1,2\r\n$GPGGA,14*00\r\n", "$GPGGA,14*00\r\n"}),
    [](const ::testing::TestParamInfo<FilterCase> &info) { return info.param.what; });

} // namespace
