// 'cusdll-host duck' on a real PulseAudio: a music stream is lowered while
// a prompt plays and gets its own volume back after the voice end, after
// its sender is killed, after it is stopped, and when duck itself is
// ended.  The volumes are the server's, read back with pactl.
//
// Runs only under scripts/duck-pulse-tests.sh, which starts a private
// daemon (CUSDLL_TEST_DUCK_PULSE=1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/module_fixture.h"
#include "support/test_clock.h"
#include "support/window_fixture.h"

namespace {

constexpr int kFull = 65536;   // PA_VOLUME_NORM
constexpr int kDucked = 30419; // -20 dB on PulseAudio's cubic scale

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output, when read
    std::string buffered;
};

// ownGroup: for a child the test stops.  Left in the test's group, it would
// get SIGHUP from the kernel should the group be orphaned while it is
// stopped (a shell that backgrounded this run and left).
Child Start(const std::string &command, bool readOutput, bool ownGroup = false)
{
    Child c;
    int p[2] = {-1, -1};
    if (readOutput && pipe2(p, O_CLOEXEC) != 0)
        return c;
    c.pid = fork();
    if (c.pid == 0) {
        if (ownGroup)
            setpgid(0, 0);
        if (readOutput)
            dup2(p[1], 1);
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (readOutput) {
        close(p[1]);
        c.out = p[0];
    }
    return c;
}

int Reap(Child &c)
{
    int status = -1;
    if (c.pid > 0)
        waitpid(c.pid, &status, 0);
    c.pid = -1;
    if (c.out >= 0)
        close(c.out);
    c.out = -1;
    return status;
}

// The next line of c's output that contains want, within ms.
bool LineWith(Child &c, const std::string &want, int ms, std::string *line)
{
    uint64_t deadline = MonoMs() + static_cast<uint64_t>(ms);
    for (;;) {
        size_t nl;
        while ((nl = c.buffered.find('\n')) != std::string::npos) {
            std::string l = c.buffered.substr(0, nl);
            c.buffered.erase(0, nl + 1);
            if (l.find(want) != std::string::npos) {
                *line = l;
                return true;
            }
        }
        uint64_t now = MonoMs();
        if (now >= deadline)
            return false;
        pollfd p = {c.out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0)
            return false;
        c.buffered.append(buf, static_cast<size_t>(n));
    }
}

// The first channel's volume of every stream with this media.role, as the
// server has it.
std::vector<int> PropertyVolumes(const std::string &property)
{
    std::vector<int> volumes;
    FILE *f = popen("LC_ALL=C pactl list sink-inputs 2>/dev/null", "r");
    if (f == nullptr)
        return volumes;
    char line[1024];
    int volume = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        const char *v = strstr(line, "\tVolume: ");
        if (v != nullptr) {
            const char *colon = strchr(v + 9, ':');
            volume = colon != nullptr ? atoi(colon + 1) : -1;
        }
        if (strstr(line, property.c_str()) != nullptr)
            volumes.push_back(volume);
    }
    pclose(f);
    return volumes;
}

std::vector<int> RoleVolumes(const std::string &role) { return PropertyVolumes("media.role = \"" + role + "\""); }

// Waits until every stream of the role is at volume (within 1%).
bool RoleAt(const std::string &role, int volume, size_t streams, int ms)
{
    uint64_t deadline = MonoMs() + static_cast<uint64_t>(ms);
    for (;;) {
        std::vector<int> v = RoleVolumes(role);
        bool all = v.size() == streams;
        for (int x : v)
            all = all && abs(x - volume) <= kFull / 100;
        if (all)
            return true;
        if (MonoMs() >= deadline) {
            std::string seen;
            for (int x : v)
                seen += std::to_string(x) + " ";
            ADD_FAILURE() << role << " streams at [" << seen << "], wanted " << streams << " at " << volume;
            return false;
        }
        usleep(20 * 1000);
    }
}

void WriteTone(const std::string &path, int seconds)
{
    const uint32_t rate = 8000, bytes = rate * 2 * static_cast<uint32_t>(seconds);
    auto put32 = [](unsigned char *p, uint32_t v) {
        for (int i = 0; i < 4; i++)
            p[i] = static_cast<unsigned char>(v >> (8 * i));
    };
    unsigned char h[44] = {};
    memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    h[20] = 1;
    h[22] = 1;
    put32(h + 24, rate);
    put32(h + 28, rate * 2);
    h[32] = 2;
    h[34] = 16;
    memcpy(h + 36, "data", 4);
    put32(h + 40, bytes);
    std::vector<unsigned char> data(bytes);
    for (uint32_t i = 0; i < bytes / 2; i++) {
        int16_t s = static_cast<int16_t>(8000 * ((i / 20) % 2 == 0 ? 1 : -1));
        data[2 * i] = static_cast<unsigned char>(s);
        data[2 * i + 1] = static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8);
    }
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(h, 1, sizeof h, f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

class DuckPulse : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        if (getenv("CUSDLL_TEST_DUCK_PULSE") == nullptr)
            GTEST_SKIP() << "needs the private PulseAudio of scripts/duck-pulse-tests.sh";
        music = dir.path + "/music.wav";
        voice = dir.path + "/voice.wav";
        WriteTone(music, 60);
        WriteTone(voice, 3);
        duck = Start(std::string(CUSDLL_HOST_TOOL) + " duck --class DuckHU --json --ramp 150", true);
        std::string line;
        ASSERT_TRUE(LineWith(duck, "\"ready\"", 10000, &line));
        radio = Start("paplay --property=media.role=music '" + music + "'", false);
        ASSERT_TRUE(RoleAt("music", kFull, 1, 10000));
    }
    void TearDown() override
    {
        if (duck.pid > 0) {
            kill(duck.pid, SIGTERM);
            Reap(duck);
        }
        for (Child *c : {&radio, &second}) {
            if (c->pid > 0) {
                kill(c->pid, SIGKILL);
                Reap(*c);
            }
        }
        ModuleFixture::TearDown();
    }
    // A prompt sent to the duck's window, through ALSA into the same
    // server (its own stream must stay as it is).
    Child Prompt()
    {
        return Start(std::string(CUSDLL_HOST_TOOL) + " prompt --window DuckHU '" + voice + "' >/dev/null 2>&1", false,
                     true);
    }
    void ExpectAction(const char *action, const char *cause, int ms)
    {
        std::string line;
        ASSERT_TRUE(LineWith(duck, std::string("{\"class\":\"") + action + "\"", ms, &line)) << action;
        EXPECT_NE(line.find(std::string("\"cause\":\"") + cause + "\""), std::string::npos) << line;
    }
    windowtest::PrivateWindowDir dir;
    std::string music, voice;
    Child duck, radio, second;
};

TEST_F(DuckPulse, DuckedDuringAPromptAndRestoredAfterItsEnd)
{
    Child prompt = Prompt();
    ExpectAction("duck", "start", 10000);
    EXPECT_TRUE(RoleAt("music", kDucked, 1, 1000));
    // The voice's own stream is left as it is.
    std::vector<int> own = PropertyVolumes("application.process.id = \"" + std::to_string(prompt.pid) + "\"");
    ASSERT_EQ(own.size(), 1u) << "the prompt does not play through the server";
    EXPECT_EQ(own[0], kFull);
    // A stream that starts during the duck starts ducked.
    second = Start("paplay --property=media.role=music '" + music + "'", false);
    EXPECT_TRUE(RoleAt("music", kDucked, 2, 3000));
    ExpectAction("restore", "end", 10000);
    EXPECT_TRUE(RoleAt("music", kFull, 2, 1000));
    EXPECT_EQ(Reap(prompt), 0);
}

TEST_F(DuckPulse, RestoredWhenTheSenderIsKilled)
{
    Child prompt = Prompt();
    ExpectAction("duck", "start", 10000);
    EXPECT_TRUE(RoleAt("music", kDucked, 1, 1000));
    kill(prompt.pid, SIGKILL);
    Reap(prompt);
    ExpectAction("restore", "peer-lost", 2000);
    EXPECT_TRUE(RoleAt("music", kFull, 1, 1000));
}

TEST_F(DuckPulse, RestoredWhenTheSenderIsStoppedAndDuckedAgainWhenItGoesOn)
{
    Child prompt = Prompt();
    ExpectAction("duck", "start", 10000);
    EXPECT_TRUE(RoleAt("music", kDucked, 1, 1000));
    usleep(300 * 1000);
    kill(prompt.pid, SIGSTOP);
    ExpectAction("restore", "peer-stalled", 2000);
    EXPECT_TRUE(RoleAt("music", kFull, 1, 1000));
    kill(prompt.pid, SIGCONT);
    ExpectAction("duck", "peer-resumed", 3000);
    ExpectAction("restore", "end", 10000);
    EXPECT_TRUE(RoleAt("music", kFull, 1, 1000));
    EXPECT_EQ(Reap(prompt), 0);
}

TEST_F(DuckPulse, NoStreamStaysDuckedWhenDuckIsEnded)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        if (duck.pid < 0) {
            duck = Start(std::string(CUSDLL_HOST_TOOL) + " duck --class DuckHU --json", true);
            std::string line;
            ASSERT_TRUE(LineWith(duck, "\"ready\"", 10000, &line));
        }
        Child prompt = Prompt();
        ExpectAction("duck", "start", 10000);
        EXPECT_TRUE(RoleAt("music", kDucked, 1, 1000));
        kill(duck.pid, sig);
        int status = Reap(duck);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
        EXPECT_TRUE(RoleAt("music", kFull, 1, 200)); // already back when it has gone
        Reap(prompt);
    }
}

} // namespace
