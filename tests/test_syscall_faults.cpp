// What the platform layer does when a system call fails the way real
// devices, disks and receivers fail now and then, injected through the
// system-call table: the serial read and write paths, the capture writer
// and the window send path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/pl_audio_internal.h"
#include "platform/io/pl_file_internal.h"
#include "platform/pl_syscall.h"
#include "platform/platform.h"
#include "support/alsa_pulse_fixture.h"
#include "support/audio_fixture.h"
#include "support/module_fixture.h"
#include "support/test_clock.h"
#include "support/window_fixture.h"

namespace {

// ---- The script ---------------------------------------------------------------

// One answer of a faked call.  For a read, `result` bytes are taken from
// the feed; for a write, the first `result` bytes really go to the
// descriptor, so what arrives can be checked on the other side.
struct Fault {
    ssize_t result; // -1: fails with `error`
    int error;
};
const int kHangUp = -1000; // with result 0: the line has hung up
// With result > 0: bytes that come only as the read's time-out ends, so a
// wait before them sees nothing.  Other bytes are there at once.
const int kLate = -1001;

const Fault kEintr = {-1, EINTR}, kEagain = {-1, EAGAIN}, kEio = {-1, EIO}, kEnospc = {-1, ENOSPC};
const Fault kHungUp = {0, kHangUp}, kEmpty = {0, 0};

// The answers for the calls on one descriptor (or, with a path prefix, on
// every descriptor of a file under it), in order; once they are used up
// the real calls answer.  Module threads make some of the calls, so the
// script is shared under a lock.
struct Script {
    std::mutex lock;
    int fd = -1;
    std::string pathPrefix;
    std::deque<Fault> faults;
    std::string feed;
    bool hungUp = false;
    int faultsUsed = 0;
    // Read scripts only: the real device is made readable exactly when the
    // next scripted read would answer at once (not EAGAIN, not late bytes),
    // so that the module's waits see what its reads will find.
    int mirrorMaster = -1;
    bool byteInDevice = false;

    bool Targets(int candidate)
    {
        if (candidate == fd)
            return true;
        if (pathPrefix.empty())
            return false;
        char link[64], path[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", candidate);
        ssize_t n = readlink(link, path, sizeof path - 1);
        return n > 0 && std::string(path, static_cast<size_t>(n)).compare(0, pathPrefix.size(), pathPrefix) == 0;
    }
    // The next answer for a call on `candidate`, if one is scripted.
    bool Next(int candidate, Fault *out)
    {
        if (faults.empty() || !Targets(candidate))
            return false;
        *out = faults.front();
        faults.pop_front();
        faultsUsed++;
        return true;
    }
    void MirrorReadableLocked()
    {
        if (mirrorMaster < 0)
            return;
        bool readable = !faults.empty() && faults.front().error != EAGAIN &&
                        !(faults.front().result > 0 && faults.front().error == kLate);
        if (readable == byteInDevice)
            return;
        // Through the pty's own buffering: wait until the byte is there or gone.
        pollfd p = {fd, POLLIN, 0};
        if (readable) {
            ASSERT_EQ(write(mirrorMaster, "x", 1), 1);
            ASSERT_EQ(poll(&p, 1, 2000), 1);
        } else {
            char c;
            ASSERT_EQ(poll(&p, 1, 2000), 1);
            ASSERT_EQ(read(fd, &c, 1), 1);
        }
        byteInDevice = readable;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        fd = -1;
        pathPrefix.clear();
        faults.clear();
        feed.clear();
        hungUp = false;
        faultsUsed = 0;
        mirrorMaster = -1;
        byteInDevice = false;
    }
};
Script script;

ssize_t ScriptedRead(int fd, void *buffer, size_t count)
{
    std::unique_lock<std::mutex> hold(script.lock);
    Fault f;
    if (!script.Next(fd, &f)) {
        hold.unlock();
        return read(fd, buffer, count);
    }
    script.MirrorReadableLocked();
    if (f.result < 0) {
        errno = f.error;
        return -1;
    }
    script.hungUp = f.result == 0 && f.error == kHangUp;
    size_t n = std::min({count, static_cast<size_t>(f.result), script.feed.size()});
    memcpy(buffer, script.feed.data(), n);
    script.feed.erase(0, n);
    return static_cast<ssize_t>(n);
}

int ScriptedPoll(pollfd *fds, nfds_t count, int timeoutMs)
{
    {
        std::lock_guard<std::mutex> hold(script.lock);
        if (count == 1 && script.hungUp && script.Targets(fds[0].fd)) {
            fds[0].revents = POLLHUP;
            return 1;
        }
    }
    return poll(fds, count, timeoutMs);
}

ssize_t ScriptedWrite(int fd, const void *buffer, size_t count)
{
    std::unique_lock<std::mutex> hold(script.lock);
    Fault f;
    if (!script.Next(fd, &f)) {
        hold.unlock();
        return write(fd, buffer, count);
    }
    if (f.result < 0) {
        errno = f.error;
        return -1;
    }
    return write(fd, buffer, std::min(count, static_cast<size_t>(f.result)));
}

ssize_t ScriptedSendto(int fd, const void *buffer, size_t count, int flags, const sockaddr *to, socklen_t toLength)
{
    // The module sends from one socket of its own: every send is scripted.
    {
        std::lock_guard<std::mutex> hold(script.lock);
        if (!script.faults.empty()) {
            Fault f = script.faults.front();
            script.faults.pop_front();
            script.faultsUsed++;
            errno = f.error;
            return -1;
        }
    }
    return sendto(fd, buffer, count, flags, to, toLength);
}

template <typename Call> void Override(const char *name, Call call)
{
    ASSERT_TRUE(PlSetSystemCall(name, reinterpret_cast<PlSystemCall>(call))) << name;
}

// Every test leaves the table as it found it.
class SyscallTable : public ModuleFixture {
  protected:
    void TearDown() override
    {
        PlRestoreSystemCalls();
        script.Reset();
        ModuleFixture::TearDown();
    }
};

} // namespace

TEST_F(SyscallTable, EntriesAreFoundByNameAndRestored)
{
    std::vector<std::string> names;
    for (const char *n = PlNextSystemCall(nullptr); n != nullptr; n = PlNextSystemCall(n))
        names.push_back(n);
    std::vector<std::string> expected = {"read", "write", "poll", "tcsetattr", "sendto", "flock", "eventfd_write"};
#if CUSDLL_HAVE_ALSA
    for (const char *pcmCall : {"snd_pcm_writei", "snd_pcm_delay", "snd_pcm_avail_update", "snd_pcm_state",
                                "snd_pcm_start", "snd_pcm_drop", "snd_pcm_drain", "snd_pcm_open"})
        expected.push_back(pcmCall);
#endif
    EXPECT_EQ(names, expected);
    PlSystemCall real = PlGetSystemCall("read");
    ASSERT_NE(real, nullptr);
    EXPECT_FALSE(PlSetSystemCall("open", reinterpret_cast<PlSystemCall>(&ScriptedRead)));
    EXPECT_EQ(PlGetSystemCall("open"), nullptr);
    Override("read", &ScriptedRead);
    EXPECT_EQ(PlGetSystemCall("read"), reinterpret_cast<PlSystemCall>(&ScriptedRead));
    EXPECT_TRUE(PlSetSystemCall("read", nullptr));
    EXPECT_EQ(PlGetSystemCall("read"), real);
    Override("write", &ScriptedWrite);
    PlRestoreSystemCalls();
    EXPECT_NE(PlGetSystemCall("write"), reinterpret_cast<PlSystemCall>(&ScriptedWrite));

    // The real calls answer through the table.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(PlSysWrite(pipeFds[1], "ab", 2), 2);
    char got[2] = {};
    EXPECT_EQ(PlSysRead(pipeFds[0], got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "ab");
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// ---- Serial port ---------------------------------------------------------------

namespace {

// A serial port on a pty, opened as COM7: on the virtual clock, with reads
// bounded to 100 ms in total and writes to 100 ms.
class SerialFaults : public SyscallTable {
  protected:
    void SetUp() override
    {
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        setenv("CUSDLL_COM7", name, 1);
        PlClockUseVirtual(true);
        PlClockJoin();
        port = CreateFileW(u"COM7:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = 4800;
        dcb.ByteSize = 8;
        ASSERT_TRUE(SetCommState(port, &dcb));
        COMMTIMEOUTS t{};
        t.ReadTotalTimeoutConstant = 100;
        t.WriteTotalTimeoutConstant = 100;
        ASSERT_TRUE(SetCommTimeouts(port, &t));
        script.fd = PlFileFromHandle(port)->fd;
        Override("read", &ScriptedRead);
        Override("poll", &ScriptedPoll);
        Override("write", &ScriptedWrite);
    }
    void TearDown() override
    {
        SyscallTable::TearDown();
        if (port != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(port));
        }
        PlClockLeave();
        PlClockUseVirtual(false);
        close(master);
        close(slave);
        unsetenv("CUSDLL_COM7");
    }
    std::string Drain()
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    int master = -1, slave = -1;
    HANDLE port = INVALID_HANDLE_VALUE;
};

} // namespace

// The rules of a read of 6 bytes: EINTR is retried at once; EAGAIN and an
// empty read without a hang-up mean "nothing yet" and the read waits out
// its time-out, taking bytes that came meanwhile; EIO or a hang-up mean the
// device has gone: the read fails, and the bytes it had already delivered
// are kept (counted in *bytesRead, left in the caller's buffer).  After a
// read(2) that took everything there was, the next look is a wait, which
// ends at once when bytes are there.
TEST_F(SerialFaults, ReadPathTable)
{
    struct Case {
        const char *legend;
        std::vector<Fault> faults;
        BOOL result;
        std::string delivered;
        uint64_t elapsedMs;
    } cases[] = {
        {"EINTR is retried", {kEintr, kEintr, {6, 0}}, TRUE, "$GPGGA", 0},
        {"bytes come in pieces", {{2, 0}, kEintr, {4, 0}}, TRUE, "$GPGGA", 0},
        {"EAGAIN waits out the time-out, then takes what came", {kEagain, {6, kLate}}, TRUE, "$GPGGA", 100},
        {"EAGAIN and nothing came: a time-out, not a failure", {kEagain, kEagain}, TRUE, "", 100},
        {"an empty read without a hang-up is nothing yet", {{3, 0}, kEmpty, {3, kLate}}, TRUE, "$GPGGA", 100},
        {"EIO mid-read: gone, the bytes before it kept", {{3, 0}, kEio}, FALSE, "$GP", 0},
        {"hang-up mid-read: gone, the bytes before it kept", {{4, 0}, kHungUp}, FALSE, "$GPG", 0},
        {"hang-up before any byte", {kHungUp}, FALSE, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        {
            std::lock_guard<std::mutex> hold(script.lock);
            script.faults.assign(c.faults.begin(), c.faults.end());
            script.feed = "$GPGGA,";
            script.hungUp = false;
            script.faultsUsed = 0;
            script.mirrorMaster = master;
            script.MirrorReadableLocked();
        }
        // Each case begins with a read(2), as a read after a wake-up does.
        PlFileFromHandle(port)->deviceDrained = false;
        char buffer[8];
        memset(buffer, 0, sizeof buffer);
        DWORD got = 99;
        uint64_t t0 = PlNowMs();
        EXPECT_EQ(ReadFile(port, buffer, 6, &got, nullptr), c.result);
        EXPECT_EQ(PlNowMs() - t0, c.elapsedMs);
        EXPECT_EQ(std::string(buffer, got), c.delivered);
        std::lock_guard<std::mutex> hold(script.lock);
        EXPECT_EQ(script.faultsUsed, static_cast<int>(c.faults.size())) << "every scripted answer was asked for";
    }
}

namespace {

std::atomic<int> portReads{0};

ssize_t CountedRead(int fd, void *buffer, size_t count)
{
    if (fd == script.fd)
        portReads++;
    return read(fd, buffer, count);
}

} // namespace

// A receiver's pace: one sentence per wake-up, so the read(2) after one that
// drained the line would find nothing.  Reads that return what came (the
// polled method's time-outs) wait first instead, and still take bytes that
// are there at once, whole and in order.
TEST_F(SerialFaults, ReadAfterTheLineWasDrainedWaitsFirst)
{
    COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, 100, 0, 100};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    PlRestoreSystemCalls();
    Override("read", &CountedRead);
    struct Step {
        const char *legend;
        const char *written; // into the line before the read
        int reads;           // read(2) calls the ReadFile makes
        uint64_t elapsedMs;
    } steps[] = {
        {"a sentence waiting: taken by the first read(2)", "$GPGGA,1*00\r\n", 1, 0},
        {"nothing comes: one read(2), as the time-out ends", "", 1, 100},
        {"a sentence came after the line was drained: at once", "$GPRMC,2*00\r\n", 1, 0},
        {"two sentences, one read", "$GPGSA,3*00\r\n$GPGSV,4*00\r\n", 1, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.legend);
        size_t length = strlen(step.written);
        if (length > 0) {
            ASSERT_EQ(write(master, step.written, length), static_cast<ssize_t>(length));
            pollfd p = {script.fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 2000), 1);
            usleep(2000); // the whole write through the pty, not its first piece
        }
        portReads = 0;
        char buffer[128];
        DWORD got = 0;
        uint64_t t0 = PlNowMs();
        EXPECT_TRUE(ReadFile(port, buffer, sizeof buffer, &got, nullptr));
        EXPECT_EQ(std::string(buffer, got), step.written);
        EXPECT_EQ(portReads.load(), step.reads);
        EXPECT_EQ(PlNowMs() - t0, step.elapsedMs);
    }
}

// The rules of a write of 8 bytes: EINTR and short writes continue with
// the rest; EAGAIN waits until the line takes more; EIO stops at once: the
// write fails and reports what the device took.
TEST_F(SerialFaults, WritePathTable)
{
    struct Case {
        const char *legend;
        std::vector<Fault> faults;
        BOOL result;
        std::string arrived;
    } cases[] = {
        {"short writes continue with the rest", {{3, 0}, {1, 0}}, TRUE, "$PSRF100"},
        {"EINTR is retried", {kEintr, {2, 0}, kEintr}, TRUE, "$PSRF100"},
        {"EAGAIN waits for the line", {kEagain, {5, 0}, kEagain}, TRUE, "$PSRF100"},
        {"EIO after a short write", {{3, 0}, kEio}, FALSE, "$PS"},
        {"EIO before any byte", {kEio}, FALSE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        {
            std::lock_guard<std::mutex> hold(script.lock);
            script.faults.assign(c.faults.begin(), c.faults.end());
            script.faultsUsed = 0;
        }
        DWORD written = 99;
        uint64_t t0 = PlNowMs();
        EXPECT_EQ(WriteFile(port, "$PSRF100", 8, &written, nullptr), c.result);
        EXPECT_EQ(PlNowMs(), t0) << "the line is writable: no wait";
        EXPECT_EQ(written, c.arrived.size());
        EXPECT_EQ(Drain(), c.arrived);
        std::lock_guard<std::mutex> hold(script.lock);
        EXPECT_EQ(script.faultsUsed, static_cast<int>(c.faults.size()));
    }
}

// A line setting the device refuses, and a lock another opener holds, are
// failures of the call, with nothing left open.
TEST_F(SerialFaults, RefusedLineSettingAndLockFail)
{
    auto refuse = +[](int, int, const termios *) -> int {
        errno = EIO;
        return -1;
    };
    Override("tcsetattr", refuse);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    EXPECT_FALSE(SetCommState(port, &dcb));

    auto locked = +[](int, int) -> int {
        errno = EWOULDBLOCK;
        return -1;
    };
    char path[] = "/tmp/cusdll-lock-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::u16string name(path, path + strlen(path));
    int handles = PlOpenHandleCount();
    Override("flock", locked);
    EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(PlOpenHandleCount(), handles);
    // Shared opens take no lock.
    HANDLE shared = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(shared, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(shared));
    PlSetSystemCall("flock", nullptr);
    HANDLE own = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(own, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(own));
    unlink(path);
}

// ---- Capture writer --------------------------------------------------------------

namespace {

class CaptureFaults : public audiotest::AudioTest {
  protected:
    void TearDown() override
    {
        PlRestoreSystemCalls();
        script.Reset();
        AudioTest::TearDown();
    }
};

} // namespace

// 200 ms of 16 kHz mono goes out in 20 ms steps of 640 bytes.  A full disk
// (ENOSPC) after two steps: the device goes on on the null output, the
// buffer comes back on time and the file keeps the two steps.  EINTR and
// short writes lose nothing.
TEST_F(CaptureFaults, WriterFaultTable)
{
    struct Case {
        const char *legend;
        std::vector<Fault> faults;
        const char *backendAfter;
        size_t capturedBytes;
    } cases[] = {
        {"ENOSPC after two steps falls back to null", {{640, 0}, {640, 0}, kEnospc}, "null", 1280},
        {"ENOSPC at once", {kEnospc}, "null", 0},
        {"EINTR is retried", {kEintr, {640, 0}, kEintr}, "capture", 6400},
        {"short writes continue with the rest", {{100, 0}, {540, 0}, {1, 0}}, "capture", 6400},
    };
    std::vector<uint8_t> d = audiotest::Ramp16(3200); // 200 ms
    const WAVEFORMATEX mono = audiotest::Format(16000, 1, 16);
    unsigned file = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        {
            std::lock_guard<std::mutex> hold(script.lock);
            script.pathPrefix = dir + "/";
            script.faults.assign(c.faults.begin(), c.faults.end());
            script.faultsUsed = 0;
        }
        Override("write", &ScriptedWrite);
        WAVEHDR h{};
        h.lpData = reinterpret_cast<LPSTR>(d.data());
        h.dwBufferLength = static_cast<DWORD>(d.size());
        HWAVEOUT dev = nullptr;
        ASSERT_EQ(waveOutOpen(&dev, 0, &mono, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
        ++file;
        EXPECT_EQ(NextMessage().message, MM_WOM_OPEN);
        waveOutPrepareHeader(dev, &h, sizeof h);
        uint64_t t0 = PlNowMs();
        waveOutWrite(dev, &h, sizeof h);
        MSG m = NextMessage();
        EXPECT_EQ(m.message, MM_WOM_DONE);
        EXPECT_EQ(m.time - t0, 200u);
        EXPECT_STREQ(PlAudioBackendName(dev), c.backendAfter);
        waveOutUnprepareHeader(dev, &h, sizeof h);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        EXPECT_EQ(NextMessage().message, MM_WOM_CLOSE);
        PlSetSystemCall("write", nullptr);
        audiotest::Capture capture = audiotest::ReadCapture(File(file, "waveout"));
        EXPECT_TRUE(capture.canonical);
        EXPECT_TRUE(capture.data == std::vector<uint8_t>(d.begin(), d.begin() + c.capturedBytes))
            << "captured " << capture.data.size() << " bytes";
        std::lock_guard<std::mutex> hold(script.lock);
        EXPECT_EQ(script.faultsUsed, static_cast<int>(c.faults.size()));
    }
}

// ---- Window send path ------------------------------------------------------------

namespace {

class WindowSendFaults : public SyscallTable {
  protected:
    void SetUp() override
    {
        PlMessageQueuesReset();
        PlClockUseVirtual(true);
        PlClockJoin();
        Override("sendto", &ScriptedSendto);
    }
    void TearDown() override
    {
        SyscallTable::TearDown();
        PlMessageQueuesReset();
        PlClockLeave();
        PlClockUseVirtual(false);
    }
    windowtest::PrivateWindowDir dir;
};

} // namespace

// A receiver whose queue is full (EAGAIN) or that has gone (ECONNREFUSED)
// loses that message: the post fails at once, never waits, and the next
// post arrives.  A broadcast still reaches the other receivers.
TEST_F(WindowSendFaults, SendFaultTable)
{
    windowtest::Endpoint first("Head", "unit"), second("Other", "");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    for (int error : {EAGAIN, ECONNREFUSED}) {
        SCOPED_TRACE(error);
        {
            std::lock_guard<std::mutex> hold(script.lock);
            script.faults.assign({{-1, error}});
            script.faultsUsed = 0;
        }
        uint64_t t0 = PlNowMs();
        EXPECT_FALSE(PostMessageW(first.handle(), 0x8001, 1, 2));
        EXPECT_EQ(PlNowMs(), t0);
        EXPECT_TRUE(PostMessageW(first.handle(), 0x8001, 3, 4));
        std::vector<windowtest::Received> got = first.Drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].wparam, 3u);
        EXPECT_EQ(got[0].lparam, 4);

        // One of the two broadcast sends fails; the other arrives.
        {
            std::lock_guard<std::mutex> hold(script.lock);
            script.faults.assign({{-1, error}});
        }
        EXPECT_TRUE(PostMessageW(HWND_BROADCAST, 0x8002, 5, 6));
        size_t arrived = first.Drain().size() + second.Drain().size();
        EXPECT_EQ(arrived, 1u);
        std::lock_guard<std::mutex> hold(script.lock);
        EXPECT_EQ(script.faultsUsed, 2);
    }
}

// ---- ALSA write path (through PulseAudio: scripts/alsa-pulse-tests.sh) ----------

#if CUSDLL_HAVE_ALSA

namespace {

typedef long (*PcmWritei)(_snd_pcm *, const void *, unsigned long);

// The real write, and the one faked write of the next stream: the call
// with number failAt answers failWith; until then the real call answers
// and the frames it took are counted.
std::atomic<PcmWritei> realPcmWritei{nullptr};
std::atomic<int> pcmCalls{0}, pcmFailAt{0}, pcmFailWith{0};
std::atomic<long> pcmFramesTaken{0};

long ScriptedPcmWritei(_snd_pcm *pcm, const void *buffer, unsigned long frames)
{
    int call = ++pcmCalls;
    if (call == pcmFailAt.load())
        return -pcmFailWith.load();
    long r = realPcmWritei.load()(pcm, buffer, frames);
    if (r > 0 && call < pcmFailAt.load())
        pcmFramesTaken += r;
    return r;
}

class AlsaPulseFaults : public AlsaPulseFixture {
  protected:
    void SetUp() override
    {
        AlsaPulseFixture::SetUp();
        if (IsSkipped())
            return;
        realPcmWritei = reinterpret_cast<PcmWritei>(PlGetSystemCall("snd_pcm_writei"));
        ASSERT_NE(realPcmWritei.load(), nullptr);
    }
    void TearDown() override
    {
        PlRestoreSystemCalls();
        AlsaPulseFixture::TearDown();
    }
};

} // namespace

// One second of sound whose second write fails.  An underrun (-EPIPE) is
// counted and recovered, and the device plays on; a device that has gone
// (-ENODEV) is given up for the null output, which plays the rest at the
// sound's pace: the buffer comes back no sooner than the frames ALSA had not
// taken would have played.
TEST_F(AlsaPulseFaults, WritePathTable)
{
    struct Case {
        const char *legend;
        int error;
        const char *backendAfter;
        unsigned underruns;
    } cases[] = {
        {"underrun", EPIPE, "alsa", 1},
        {"vanished device", ENODEV, "null", 0},
    };
    const WAVEFORMATEX mono = audiotest::Format(16000, 1, 16);
    std::vector<uint8_t> d(32000);
    for (size_t i = 0; i < d.size() / 2; ++i) {
        int16_t v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
        memcpy(&d[2 * i], &v, 2);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        PlAudioTestReset("alsa");
        pcmCalls = 0;
        pcmFramesTaken = 0;
        pcmFailAt = 2;
        pcmFailWith = c.error;
        Override("snd_pcm_writei", &ScriptedPcmWritei);
        WAVEHDR h{};
        h.lpData = reinterpret_cast<LPSTR>(d.data());
        h.dwBufferLength = static_cast<DWORD>(d.size());
        HWAVEOUT dev = nullptr;
        ASSERT_EQ(waveOutOpen(&dev, 0, &mono, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
        ASSERT_STREQ(PlAudioBackendName(dev), "alsa");
        MSG m;
        ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
        waveOutPrepareHeader(dev, &h, sizeof h);
        double t0 = MonoSeconds();
        ASSERT_EQ(waveOutWrite(dev, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
        double wall = MonoSeconds() - t0;
        EXPECT_EQ(m.message, MM_WOM_DONE);
        EXPECT_GE(pcmCalls.load(), 2) << "the faked write was reached";
        EXPECT_STREQ(PlAudioBackendName(dev), c.backendAfter);
        EXPECT_EQ(PlAudioUnderruns(), c.underruns);
        if (c.error == ENODEV) {
            double untaken = static_cast<double>(16000 - pcmFramesTaken.load()) / 16000;
            EXPECT_GE(wall, untaken - 0.05) << pcmFramesTaken.load() << " frames taken before the device went";
        }
        printf("%s: buffer back after %.3f s, %ld frames taken before the fault\n", c.legend, wall,
               pcmFramesTaken.load());
        waveOutUnprepareHeader(dev, &h, sizeof h);
        EXPECT_EQ(waveOutClose(dev), MMSYSERR_NOERROR);
        ASSERT_GT(GetMessageW(&m, nullptr, MM_WOM_OPEN, MM_WOM_DONE), 0);
        EXPECT_EQ(m.message, MM_WOM_CLOSE);
        PlSetSystemCall("snd_pcm_writei", nullptr);
    }
}

#endif
