// The reference host as a new integrator meets it: the manual describes the
// commands the help lists, speak and say refuse what they would play wrong
// and end properly on a signal, the files it records are private, and
// doctor names each failure of a bring-up by its own result.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gpsd_fixture.h"
#include "support/window_fixture.h"
#include "tts_espeak.h"

namespace {

struct ShellRun {
    int status = -1;
    std::string output;
};

// Runs shell command lines side by side (all started before any is read)
// and returns each one's run; standard error joins standard output unless
// a line redirects it itself.  A line that could not be started has
// status -1 and no output.
std::vector<ShellRun> ShellAll(const std::vector<std::string> &lines)
{
    std::vector<FILE *> pipes;
    for (const std::string &line : lines)
        pipes.push_back(popen(("{ " + line + "; } 2>&1 </dev/null").c_str(), "r"));
    std::vector<ShellRun> runs(lines.size());
    for (size_t k = 0; k < pipes.size(); k++) {
        if (pipes[k] == nullptr)
            continue;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipes[k])) > 0;)
            runs[k].output.append(buffer, n);
        int status = pclose(pipes[k]);
        runs[k].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return runs;
}

ShellRun Shell(const std::string &line) { return ShellAll({line})[0]; }

std::string Tool() { return std::string(CUSDLL_HOST_TOOL) + " --lib " + CUSDLL_SHARED_LIB; }

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TempDir(const char *name)
{
    std::string path = testing::TempDir() + "bringup_" + std::to_string(getpid()) + "_" + name;
    Shell("rm -rf '" + path + "'; mkdir -p '" + path + "'");
    return path;
}

// The manual's COMMANDS section: each entry's command name, with the text
// of its entry.
std::vector<std::pair<std::string, std::string>> ManualCommands(const std::string &page)
{
    std::vector<std::pair<std::string, std::string>> commands;
    size_t begin = page.find("\n.SH COMMANDS\n"), end = page.find("\n.SH ", begin + 1);
    std::istringstream section(page.substr(begin, end - begin));
    std::string line;
    bool next = false;
    while (std::getline(section, line)) {
        if (line == ".TP") {
            next = true;
            continue;
        }
        if (next) {
            // ".B name" or ".BR name ...": the synopsis line counts too.
            size_t at = line.rfind(".B ", 0) == 0 ? 3 : line.rfind(".BR ", 0) == 0 ? 4 : 0;
            size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz", at);
            if (at != 0 && end != at)
                commands.push_back({line.substr(at, end == std::string::npos ? end : end - at), line + "\n"});
            next = false;
            continue;
        }
        if (!commands.empty())
            commands.back().second += line + "\n";
    }
    return commands;
}

// The manual documents every command of the help and every option of each
// command's --help, so the two cannot drift apart.
TEST(HostManual, DescribesEveryCommandAndOptionTheHelpLists)
{
    ShellRun help = Shell(Tool() + " --help");
    ASSERT_EQ(help.status, 0) << help.output;
    std::set<std::string> listed;
    std::istringstream lines(help.output.substr(help.output.find("commands:\n")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty())
        listed.insert(line.substr(2, line.find(' ', 2) - 2));
    ASSERT_GE(listed.size(), 10u) << help.output;

    std::string page = ReadFile(std::string(CUSDLL_SOURCE_DIR) + "/tools/cusdll-host/cusdll-host.1");
    std::set<std::string> described;
    for (const auto &entry : ManualCommands(page)) {
        described.insert(entry.first);
        if (listed.count(entry.first) == 0)
            continue;
        ShellRun commandHelp = Shell(Tool() + " help " + entry.first);
        std::istringstream options(commandHelp.output);
        while (std::getline(options, line)) {
            if (line.rfind("  --", 0) != 0)
                continue;
            std::string name = line.substr(4, line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", 4) - 4);
            if (name == "help" || name == "version")
                continue;
            std::string roff = "\\-\\-";
            for (char c : name)
                roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(entry.second.find(roff), std::string::npos)
                << "the manual's " << entry.first << " lacks --" << name;
        }
    }
    EXPECT_EQ(described, listed);
}

// info and monitor name the real window directory and what is wrong with
// it; info names the library file it loaded and its version.
TEST(HostWindowDir, NamedWithItsProblemAndFix)
{
    std::string open = TempDir("open-windows");
    Shell("chmod 777 '" + open + "'");
    std::string env = "CUSDLL_WINDOW_DIR=" + open + " ";
    ShellRun monitor = Shell(env + Tool() + " monitor --class probe --timeout 0");
    EXPECT_EQ(monitor.status, 2) << monitor.output;
    EXPECT_NE(monitor.output.find("cannot open an endpoint in " + open +
                                  ": it is open to others (mode 0777) (chmod 700 " + open + ")"),
              std::string::npos)
        << monitor.output;
    ShellRun info = Shell(env + Tool() + " info");
    EXPECT_NE(
        info.output.find("window endpoint directory: " + open + " (CUSDLL_WINDOW_DIR): refused: it is open to others"),
        std::string::npos)
        << info.output;
    char real[PATH_MAX];
    ASSERT_NE(realpath(CUSDLL_SHARED_LIB, real), nullptr);
    EXPECT_NE(info.output.find(std::string("library: ") + real + "\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("library version: DLL"), std::string::npos) << info.output;
    ShellRun fallback = Shell("env -u CUSDLL_WINDOW_DIR -u XDG_RUNTIME_DIR " + Tool() + " info");
    EXPECT_NE(fallback.output.find("window endpoint directory: /tmp/cusdll-windows-" + std::to_string(geteuid())),
              std::string::npos)
        << fallback.output;
    Shell("rm -rf '" + open + "'");
}

// Refused before the module sees them, with the reason named, exit 2.
TEST(HostSpeech, RefusesWhatItWouldPlayWrong)
{
    windowtest::PrivateWindowDir windows;
    std::string dir = TempDir("speech");
    // Each would play at the wrong speed or as noise: only 16 kHz mono
    // 16-bit plays as it is.
    auto wav = [&dir](const char *name, uint32_t rate, uint16_t channels, uint16_t bits) {
        std::string path = dir + "/" + name;
        uint16_t align = static_cast<uint16_t>(channels * bits / 8);
        uint32_t byteRate = rate * align;
        unsigned char header[44] = {'R', 'I', 'F', 'F', 36 + 16, 0, 0,   0,   'W', 'A', 'V', 'E', 'f', 'm', 't',
                                    ' ', 16,  0,   0,   0,       1, 0,   0,   0,   0,   0,   0,   0,   0,   0,
                                    0,   0,   0,   0,   0,       0, 'd', 'a', 't', 'a', 16,  0,   0,   0};
        memcpy(header + 22, &channels, 2);
        memcpy(header + 24, &rate, 4);
        memcpy(header + 28, &byteRate, 4);
        memcpy(header + 32, &align, 2);
        memcpy(header + 34, &bits, 2);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(header), sizeof header);
        out.write(std::string(16, '\0').data(), 16);
        return path;
    };
    std::string stereo = wav("stereo.wav", 44100, 2, 16);
    std::string mono22 = wav("mono22.wav", 22050, 1, 16);
    std::string mono8 = wav("mono8.wav", 8000, 1, 16);
    std::string bytes16 = wav("bytes16.wav", 16000, 1, 8);
    // A NUL in the text read from standard input, after "前a".
    std::string nul = dir + "/nul.txt";
    {
        std::ofstream out(nul, std::ios::binary);
        out.write("\xe5\x89\x8d"
                  "a\0b",
                  6);
    }
    const std::string data = std::string(CUSDLL_SOURCE_DIR) + "/data/speech";
    struct Case {
        std::string args;
        const char *expected;
    } const cases[] = {
        {"speak --wav /etc/passwd", "--wav /etc/passwd: not a RIFF/WAVE file"},
        {"speak --wav " + stereo, "44100 Hz, 2 channels, 16-bit; the speech channel plays 16000 Hz mono"},
        {"speak --wav /", "--wav /: a directory, not a WAV file"},
        {"prompt /", "cusdll-host prompt: /: a directory, not a sound file"},
        {"prompt /etc/passwd", "cusdll-host prompt: /etc/passwd: not a sound file"},
        {"speak --vpk 999999:100", "past the end of the voice pack"},
        {"speak --list --vpk 56000:100", "past the end of the voice pack"},
        {"speak --wav " + data + "/hello.wav --background /etc/passwd", "--background /etc/passwd: not a RIFF"},
        {"speak --text 'caf\xc3'", "--text: not UTF-8: a character cut off by the end of the text (0xC3) at byte 4"},
        {"speak --text ' '", "--text: the text is only white space"},
        {"say 'gr\xfc\xdf'", "not UTF-8: a byte that begins no UTF-8 character (0xFC) at byte 3 (character 3)"},
        {"say '\t \xe3\x80\x80'", "the text is only white space: nothing to say"},
        {"say -", "the text is empty"}, // standard input is /dev/null here
        {"say - <" + nul, "a NUL at byte 5 (character 3): the module's text ends there"},
        {"say " + std::string(1024, 'a'), "a text job holds at most 1023"},
        {"say --voice no-such-voice hallo", "--voice no-such-voice: "},
        {"say --cut-after 10 hello ' '", "TEXT2: the text is only white space"},
        {"say --background " + stereo + " hello", "44100 Hz"},
        {"speak --wav " + mono22, "22050 Hz, 1 channel, 16-bit; the speech channel plays 16000 Hz mono"},
        {"say --background " + mono8 + " hello", "8000 Hz, 1 channel, 16-bit"},
        {"speak --wav " + bytes16, "16000 Hz, 1 channel, 8-bit"},
    };
    // The host's fileOpen refuses a directory by name: what a path given as
    // UTF-16 becomes ("/"), here a voice pack that is a directory.  It plays
    // for a while, so it runs beside the table.
    Shell("mkdir -p '" + dir + "/pack/VOICEWAVE.VPK'");
    FILE *pack = popen(("CUSDLL_AUDIO=null " + Tool() + " speak --base-dir " + dir + "/pack --wav " + data +
                        "/turn.wav 2>&1 </dev/null")
                           .c_str(),
                       "r");
    FILE *piped = popen(("echo 'ok then' | CUSDLL_AUDIO=null " + Tool() + " say --json - 2>/dev/null").c_str(), "r");
    ASSERT_NE(piped, nullptr);
    for (const Case &c : cases) {
        ShellRun run = Shell("CUSDLL_AUDIO=null " + Tool() + " " + c.args);
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.args << "\n" << run.output;
    }
    ASSERT_NE(pack, nullptr);
    std::string packOutput;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pack)) > 0;)
        packOutput.append(buffer, n);
    pclose(pack);
    EXPECT_NE(packOutput.find("fileOpen(\"" + dir + "/pack/VOICEWAVE.VPK\") refused: a directory, not a file"),
              std::string::npos)
        << packOutput;
    // "-" is standard input, not the text "-".
    std::string said;
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, piped)) > 0;)
        said.append(buffer, n);
    EXPECT_EQ(pclose(piped), 0) << said;
    EXPECT_NE(said.find("\"job\":1,\"text\":\"ok then\",\"result\":1}"), std::string::npos) << said;
    Shell("rm -rf '" + dir + "'");
}

// The peak of a capture's samples and how long its audible part lasts (ms).
void CaptureLoudness(const std::string &path, int *peak, int *audibleMs)
{
    std::string raw = ReadFile(path);
    *peak = 0;
    size_t first = 0, last = 0;
    for (size_t i = 44; i + 1 < raw.size(); i += 2) {
        int v = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8);
        v = v < 0 ? -v : v;
        if (v > 100) {
            first = first == 0 ? i : first;
            last = i;
        }
        *peak = v > *peak ? v : *peak;
    }
    *audibleMs = last > first ? static_cast<int>((last - first) / 32) : 0;
}

// An integrator's own instruction, in the head unit's language, from the
// command line: say by the text's script and by --voice, with the
// notifications at another window, and a route's point names.
TEST(HostSpeech, SpeaksTheHeadUnitsLanguage)
{
    if (!EspeakEngineAvailable())
        GTEST_SKIP() << "built without espeak-ng";
    windowtest::PrivateWindowDir windows;
    windowtest::Endpoint headUnit("head-unit", "head unit");
    ASSERT_TRUE(headUnit.ok());
    std::string dir = TempDir("language");
    struct Case {
        std::string args;
        const char *shown;
    } const cases[] = {
        {"say '前方三百米右转'", "(voice start)"},
        {"say --voice yue '前面三百米右轉'", "(voice start)"},
        {"say --voice de --window head-unit 'In dreihundert Metern links abbiegen'", "uninit"},
        {"route --say '(TNC,002,1,wx4g0ec19,天安门,wx4g0s,wx4g2,A,H)'", "say: point 0 \"天安门\" (voice cmn) -> 1"},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string capture = dir + "/" + std::to_string(++k);
        Shell("mkdir -p '" + capture + "'");
        ShellRun run = Shell("CUSDLL_AUDIO=capture:" + capture + " " + Tool() + " " + c.args);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
        int peak = 0, audibleMs = 0;
        CaptureLoudness(capture + "/000001-waveout.wav", &peak, &audibleMs);
        EXPECT_GT(peak, 1000);
        EXPECT_GT(audibleMs, 400);
    }
    // The notifications of --window went to that window.
    std::vector<uint64_t> wparams;
    windowtest::Received m;
    while (headUnit.Next(&m, 500))
        wparams.push_back(m.wparam);
    ASSERT_GE(wparams.size(), 2u);
    EXPECT_EQ(wparams[0], 1u);
    EXPECT_EQ(wparams[1], 2u);
    Shell("rm -rf '" + dir + "'");
}

// Started from a script (SIGINT ignored), interrupted mid-speech: the module
// is shut down, the voice end reaches the endpoint, the exit status is 130,
// and --json keeps standard output to records.
TEST(HostSpeech, SignalShutsTheModuleDownWithItsVoiceEnd)
{
    windowtest::PrivateWindowDir windows;
    const std::string data = std::string(CUSDLL_SOURCE_DIR) + "/data/speech";
    struct Case {
        std::string command;
        const char *signal;
    } const cases[] = {
        {"speak --json --wav " + data + "/background.wav", "INT"},
        {"say --json 'this sentence is long enough to be cut off by the signal before it ends'", "TERM"},
    };
    std::string out = TempDir("signals") + "/out";
    for (const Case &c : cases) {
        // The signal goes once the voice start is out, so a slow start
        // (qemu, sanitizers) cannot make it arrive before the handlers; the
        // last case's output is gone first, or its start would count.
        ShellRun run =
            Shell("rm -f " + out + "; trap '' INT; CUSDLL_AUDIO=null " + Tool() + " " + c.command + " >" + out +
                  " 2>/dev/null & p=$!; for i in $(seq 200); do grep -qs '\"wparam\":1' " + out +
                  " && break; sleep 0.05; done; kill -" + c.signal + " $p; wait $p; echo \"status $?\"; cat " + out);
        EXPECT_NE(run.output.find("status 130"), std::string::npos) << c.command << "\n" << run.output;
        EXPECT_NE(run.output.find("\"wparam\":2"), std::string::npos) << "no voice end\n" << run.output;
        EXPECT_NE(run.output.find("\"interrupted\":true"), std::string::npos) << run.output;
        std::istringstream lines(run.output);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_TRUE(line.rfind("{\"class\":", 0) == 0 || line.rfind("status ", 0) == 0) << line;
    }
}

// A pty standing in for a GPS receiver; feeds sentences while asked.
struct FakeReceiver {
    int master = -1, slave = -1;
    std::string path;
    std::atomic<bool> feeding{false}, stop{false};
    std::thread feeder;
    explicit FakeReceiver(
        bool talk, const char *sentence = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n",
        bool keepOpen = false)
    {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        // Not handed to the commands the test starts: they would be other
        // openers of the port too.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        path = name;
        // Only the reader under test has the receiver's side open, unless
        // asked (as socat keeps it): the doctor names any other process that has.
        if (!keepOpen) {
            close(slave);
            slave = -1;
        } else {
            fcntl(slave, F_SETFD, FD_CLOEXEC); // this process alone, not the doctors it starts
        }
        feeding = talk;
        feeder = std::thread([this, sentence] {
            while (!stop) {
                if (feeding && write(master, sentence, strlen(sentence)) < 0)
                    usleep(1000);
                usleep(100 * 1000);
            }
        });
    }
    ~FakeReceiver()
    {
        stop = true;
        if (feeder.joinable())
            feeder.join();
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
};

// The line of one check in doctor's text output.
std::string CheckLine(const std::string &output, const std::string &name)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + " ", 0) == 0)
            return line;
    return "";
}

// The JSON record of one check.
std::string CheckJson(const std::string &output, const std::string &name)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("{\"class\":\"check\",\"check\":\"" + name + "\"", 0) == 0)
            return line;
    return "";
}

// One figure of a JSON record; NaN when the record lacks it.
double JsonFigure(const std::string &record, const std::string &key)
{
    size_t at = record.find("\"" + key + "\":");
    return at == std::string::npos ? std::nan("") : atof(record.c_str() + at + key.size() + 3);
}

// A sentence's figures: synthesised in some time and spoken for some, and
// the real-time factor their ratio, above the zero a whole-millisecond
// clock or too few places would round a fast engine's to.
void ExpectSpeechFigures(const std::string &record)
{
    double rtf = JsonFigure(record, "rtf"), synthMs = JsonFigure(record, "synth_ms"),
           speechMs = JsonFigure(record, "speech_ms");
    EXPECT_GT(rtf, 0.0) << record;
    EXPECT_GT(synthMs, 0.0) << record;
    EXPECT_GT(speechMs, 500.0) << record;
    EXPECT_NEAR(rtf, synthMs / speechMs, 2e-6 + rtf / 1000) << record;
}

void ExpectResult(const ShellRun &run, const std::string &name, const std::string &result)
{
    std::string line = CheckLine(run.output, name);
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    EXPECT_EQ(second, result) << name << "\n" << run.output;
}

// Every failure doctor knows is seeded once and named by its own result;
// the runs go side by side so the 3 s listens overlap.
TEST(HostDoctor, NamesEachFailureAndHoldsWhenAllIsWell)
{
    windowtest::PrivateWindowDir windows;
    std::string dir = TempDir("doctor");
    std::string open = dir + "/open", capture = dir + "/capture";
    Shell("mkdir -m 777 '" + open + "'; chmod 777 '" + open + "'; mkdir -m 700 '" + capture + "'");
    FakeReceiver talking(true), quiet(false), held(false), noisy(true, "line noise, no sentence\r\n"),
        shared(false, "", true), talkingToo(true), wrongRate(true);
    // ALSA's null PCM: a sound device that opens and plays, with no sound
    // server whose monitor doctor could listen to.
    std::string alsaConfig = dir + "/alsa.conf";
    Shell("printf 'pcm.null {\\n    type null\\n}\\n' > '" + alsaConfig + "'");
    ASSERT_FALSE(talking.path.empty());
    int lock = ::open(held.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

    std::string tool = CUSDLL_HOST_TOOL;
    // This process's name as another process reads it (under qemu, the
    // emulator's).
    std::string ownName = Shell("cat /proc/" + std::to_string(getpid()) + "/comm").output;
    ownName.erase(ownName.find_last_not_of("\n") + 1);
    struct Case {
        std::string line;
        int status;
        std::vector<std::pair<std::string, std::string>> results;
        std::string text = ""; // in the output too
    } const cases[] = {
        {"CUSDLL_AUDIO=null CUSDLL_WINDOW_DIR=" + open + " " + tool +
             " --lib /nonexistent/libcusdll.so doctor --port /dev/null --resources /nonexistent",
         1,
         {{"library", "not-loaded"},
          {"window-dir", "refused"},
          {"gps-port", "not-serial"},
          {"gps-sentences", "skipped"},
          {"tts", CUSDLL_HAVE_FLITE ? "no-resources" : "no-engine"}}},
        {"CUSDLL_AUDIO=null " + Tool() + " doctor --port /nonexistent-port",
         1,
         {{"gps-port", "missing"}, {"sound-device", "null-output"}, {"endpoint", "ok"}, {"sound-heard", "skipped"}}},
        {"CUSDLL_AUDIO=null " + Tool() + " doctor --port " + held.path, 1, {{"gps-port", "busy"}}},
        // Each case that opens a port has a port of its own: the cases run at
        // once, and a port another case holds is busy.
        {"CUSDLL_AUDIO=null " + Tool() + " doctor --baud 12345 --port " + wrongRate.path, 1, {{"gps-port", "rate"}}},
        {"CUSDLL_AUDIO=null " + Tool() + " doctor --port " + quiet.path, 1, {{"gps-sentences", "no-data"}}},
        {"CUSDLL_AUDIO=null " + Tool() + " doctor --port " + noisy.path, 1, {{"gps-sentences", "no-sentences"}}},
        // Another opener is named; blamed only when nothing arrives.
        {"CUSDLL_AUDIO=null " + Tool() + " doctor --port " + shared.path,
         1,
         {{"gps-port", "ok"}, {"gps-sentences", "no-data"}},
         "fix: stop " + ownName + " (pid " + std::to_string(getpid()) + ")"},
        {"CUSDLL_AUDIO=bogus CUSDLL_WINDOW_DIR=/tmp/" + std::string(90, 'x') + " " + tool +
             " --lib libm.so.6 doctor --port /dev/null",
         1,
         {{"library", "not-cusdll"}, {"window-dir", "too-long"}, {"sound-device", "skipped"}}},
        {"CUSDLL_AUDIO=bogus " + Tool() + " doctor --port /dev/null", 1, {{"sound-device", "bad-setting"}}},
        {"CUSDLL_AUDIO=alsa CUSDLL_ALSA_DEVICE=nonexistent-device " + Tool() + " doctor --port /dev/null",
         1,
         {{"sound-device", "no-device"}}},
        {"CUSDLL_AUDIO=capture:" + capture + " " + Tool() + " doctor --port " + talking.path,
         CUSDLL_HAVE_FLITE ? 0 : 1,
         {{"library", "ok"},
          {"window-dir", "ok"},
          {"gps-port", "ok"},
          {"gps-sentences", "ok"},
          {"sound-device", "ok"},
          {"endpoint", "ok"},
          {"voice-end", "ok"},
          {"sound-heard", "ok"}}},
        // Healthy, with a check it could not make: skipped is no failure.
        {"ALSA_CONFIG_PATH=" + alsaConfig + " CUSDLL_AUDIO=alsa CUSDLL_ALSA_DEVICE=null " + Tool() + " doctor --port " +
             talkingToo.path,
         CUSDLL_HAVE_FLITE ? 0 : 1,
         {{"gps-sentences", "ok"}, {"sound-device", "ok"}, {"sound-heard", "skipped"}}},
    };
    std::vector<std::string> commands;
    for (const Case &c : cases)
        commands.push_back(c.line);
    std::vector<ShellRun> runs = ShellAll(commands);
    for (size_t k = 0; k < runs.size(); k++) {
        const ShellRun &run = runs[k];
        const Case &c = cases[k];
        EXPECT_EQ(run.status, c.status) << c.line << "\n" << run.output;
        for (const auto &expected : c.results)
            ExpectResult(run, expected.first, expected.second);
        EXPECT_NE(run.output.find(c.text), std::string::npos) << c.text << "\n" << run.output;
    }
    close(lock);

    // JSON: one record a check, each with its fields in order and its
    // figures as numbers whose names carry their units, then the summary.
    ShellRun json = Shell("CUSDLL_AUDIO=null " + Tool() + " doctor --json --port " + talking.path + " 2>/dev/null");
    EXPECT_EQ(json.status, 1);
    std::istringstream lines(json.output);
    std::string line;
    std::set<std::string> seen;
    int voiceChecks = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("{\"class\":\"summary\",\"t\":", 0) == 0) {
            EXPECT_NE(line.find(",\"ok\":false,\"failures\":1}"), std::string::npos) << line;
            continue;
        }
        ASSERT_EQ(line.rfind("{\"class\":\"check\",\"check\":\"", 0), 0u) << line;
        const size_t from = strlen("{\"class\":\"check\",\"check\":\"");
        std::string name = line.substr(from, line.find('"', from) - from);
        // Besides the fixed checks, one a voice installed, and their count.
        if (name.rfind("tts-", 0) == 0)
            voiceChecks++;
        else
            seen.insert(name);
        size_t ok = line.find("\",\"ok\":"), result = line.find(",\"result\":\""), cause = line.find("\",\"cause\":\""),
               fix = line.find("\",\"fix\":\"");
        EXPECT_TRUE(ok != std::string::npos && ok < result && result < cause && cause < fix) << line;
        bool held = line.find("\"result\":\"ok\"") != std::string::npos;
        EXPECT_NE(line.find(held ? "\"ok\":true" : "\"ok\":false"), std::string::npos) << line;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"library", "window-dir", "gps-port", "sound-device", "endpoint", "voice-end",
                                           "sound-heard", "tts", "gps-sentences"}))
        << json.output;
    struct Figure {
        const char *check, *key, *value; // value: "" for any number
    } const figures[] = {
        {"library", "exports", "32"},     {"gps-port", "baud", "4800"},      {"gps-sentences", "sentences", ""},
        {"gps-sentences", "bytes", ""},   {"gps-sentences", "first_ms", ""}, {"endpoint", "start_ms", ""},
        {"voice-end", "tone_ms", "2000"}, {"voice-end", "end_late_ms", ""},
    };
    for (const Figure &f : figures) {
        std::string record = CheckJson(json.output, f.check);
        std::string key = std::string("\"") + f.key + "\":";
        size_t at = record.find(key);
        ASSERT_NE(at, std::string::npos) << f.key << "\n" << record;
        std::string value = record.substr(at + key.size(), record.find_first_of(",}", at) - at - key.size());
        EXPECT_EQ(value.find_first_not_of("-0123456789."), std::string::npos) << f.key << " is no number\n" << record;
        EXPECT_FALSE(value.empty()) << record;
        if (f.value[0] != '\0') {
            EXPECT_EQ(value, f.value) << record;
        }
    }
    if (CUSDLL_HAVE_FLITE) {
        ExpectSpeechFigures(CheckJson(json.output, "tts"));
    }
    EXPECT_GE(voiceChecks, 2) << json.output; // the voices installed and their count
    EXPECT_NE(CheckJson(json.output, "tts-voices").find("\"ok\":true"), std::string::npos) << json.output;
    if (EspeakEngineAvailable()) {
        std::string cmn = CheckJson(json.output, "tts-cmn");
        EXPECT_NE(cmn.find("\"ok\":true"), std::string::npos) << json.output;
        EXPECT_NE(cmn.find("\"cause\":\"Mandarin: warm-up "), std::string::npos) << cmn;
        ExpectSpeechFigures(cmn);
        ShellRun missing =
            Shell("CUSDLL_AUDIO=null " + Tool() + " doctor --json --port /dev/null --voice no-such 2>/dev/null");
        EXPECT_NE(CheckJson(missing.output, "tts-no-such").find("\"ok\":false,\"result\":\"missing\""),
                  std::string::npos)
            << missing.output;
    }

    // On a terminal, each slow check says what runs before its result
    // overwrites the line; in a pipe there is no such line.
    ShellRun terminal =
        Shell("script -qec \"CUSDLL_AUDIO=null " + Tool() + " doctor --port " + talking.path + "\" /dev/null");
    EXPECT_NE(terminal.output.find("gps-sentences  ... listening (3 s)\r"), std::string::npos) << terminal.output;
    EXPECT_NE(terminal.output.find("\033[Kgps-sentences  ok"), std::string::npos) << terminal.output;
    EXPECT_EQ(json.output.find("..."), std::string::npos) << json.output;
    Shell("rm -rf '" + dir + "'");
}

// Every port form the module takes, on a private gpsd: gpsd:// itself, the
// default COM2: reaching it through CUSDLL_COM2, and the serial port gpsd
// reads, where the doctor names gpsd and its pid as gps does.
TEST(HostDoctor, ReadsEveryPortFormTheModuleTakes)
{
    REQUIRE_GPSD();
    windowtest::PrivateWindowDir windows;
    std::string dir = TempDir("doctor_gpsd");
    gpsdtest::PrivateGpsd gpsd;
    ASSERT_TRUE(gpsd.Open(dir));
    ASSERT_TRUE(gpsd.Start());
    struct Feeder {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Feeder()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } feeder;
    feeder.thread = std::thread([&] {
        while (!feeder.stop) {
            gpsd.Write(gpsdtest::Sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
            usleep(100 * 1000);
        }
    });
    ASSERT_TRUE(gpsdtest::WaitReal(
        [&] {
            return Shell("timeout 2 " + gpsdtest::FindProgram("gpspipe") +
                         " -r -n 6 127.0.0.1:" + std::to_string(gpsd.port()))
                       .output.find("$GPGGA") != std::string::npos;
        },
        15000))
        << "gpsd never handed the sentences on";
    struct Case {
        std::string env, port;
        const char *result, *sentences, *named;
    } const cases[] = {
        {"", gpsd.url(), "ok", "ok", "receivers: "},
        {"CUSDLL_COM2=" + gpsd.url(), "", "ok", "ok", "(COM2: through CUSDLL_COM2)"},
        {"", gpsd.device(), "busy", "skipped", "gpsd (pid "},
        {"", gpsd.url() + "/dev/nonexistent-receiver", "no-receiver", "skipped", "; gpsd says: "},
        {"", "gpsd://127.0.0.1:" + std::to_string(gpsdtest::FreePort()), "no-gpsd", "skipped",
         "gpsd does not answer at 127.0.0.1:"},
        {"", "gpsd://gps.example:2947", "bad-url", "skipped", "not a numeric address"},
    };
    std::vector<std::string> lines;
    for (const Case &c : cases)
        lines.push_back(c.env + " CUSDLL_AUDIO=null " + Tool() + " doctor" +
                        (c.port.empty() ? "" : " --port " + c.port));
    std::vector<ShellRun> runs = ShellAll(lines);
    for (size_t k = 0; k < runs.size(); k++) {
        const ShellRun &run = runs[k];
        const Case &c = cases[k];
        ExpectResult(run, "gps-port", c.result);
        ExpectResult(run, "gps-sentences", c.sentences);
        EXPECT_NE(CheckLine(run.output, "gps-port").find(c.named), std::string::npos) << c.port << "\n" << run.output;
        if (std::string(c.result) == "ok") {
            EXPECT_NE(CheckLine(run.output, "gps-port").find(gpsd.device()), std::string::npos) << run.output;
        }
    }
    Shell("rm -rf '" + dir + "'");
}

// Each sentence is one line: the milliseconds since the start, right-aligned
// in eight columns, a space, and the text without its CR LF; in the order
// the receiver sent them, --count of them exactly.
TEST(HostGps, PrintsEachSentenceAsItsTimeAndText)
{
    const char kSentence[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    FakeReceiver receiver(true, "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
    ASSERT_FALSE(receiver.path.empty());
    ShellRun gps = Shell(Tool() + " gps --port " + receiver.path + " --count 3 --seconds 20 2>/dev/null");
    ASSERT_EQ(gps.status, 0) << gps.output;
    std::istringstream lines(gps.output);
    std::string line;
    std::vector<long> times;
    while (std::getline(lines, line)) {
        ASSERT_GT(line.size(), 9u) << line;
        EXPECT_EQ(line.substr(9), kSentence) << line;
        EXPECT_EQ(line[8], ' ') << line;
        size_t digits = line.find_first_not_of(' ');
        ASSERT_LT(digits, 8u) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789", digits), 8u) << line;
        times.push_back(atol(line.c_str() + digits));
    }
    ASSERT_EQ(times.size(), 3u) << gps.output;
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << gps.output;
}

// Sentences that come faster than the host writes them out are gathered and
// written together: a burst reaches the output whole and in order while the
// command still runs, not at its end.
TEST(HostGps, ABurstIsPrintedWholeWhileTheCommandRuns)
{
    FakeReceiver receiver(false);
    ASSERT_FALSE(receiver.path.empty());
    std::string dir = TempDir("burst");
    std::string out = dir + "/out";
    ShellRun started = Shell(Tool() + " gps --port " + receiver.path + " --baud 115200 --seconds 30 >" + out +
                             " 2>/dev/null & echo $!");
    pid_t host = static_cast<pid_t>(atol(started.output.c_str()));
    ASSERT_GT(host, 0) << started.output;
    usleep(1500 * 1000); // the port checked, the module's reader waiting
    std::string burst;
    for (int i = 0; i < 40; ++i)
        burst += "$GPZDA," + std::to_string(100000 + i) + ",05,01,2027,00,00*00\r\n";
    ASSERT_EQ(write(receiver.master, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    std::vector<std::string> lines;
    for (int waited = 0; waited < 5000 && lines.size() < 40; waited += 20) {
        usleep(20 * 1000);
        std::istringstream text(ReadFile(out));
        lines.clear();
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
    }
    bool running = kill(host, 0) == 0;
    kill(host, SIGINT);
    for (int i = 0; i < 500 && kill(host, 0) == 0; ++i)
        usleep(10 * 1000);
    EXPECT_TRUE(running) << "the burst came out only at the end";
    ASSERT_EQ(lines.size(), 40u) << ReadFile(out);
    for (int i = 0; i < 40; ++i)
        EXPECT_NE(lines[static_cast<size_t>(i)].find(" $GPZDA," + std::to_string(100000 + i) + ","), std::string::npos)
            << lines[static_cast<size_t>(i)];
    Shell("rm -rf '" + dir + "'");
}

// A process that listens on a sound server's socket and never speaks:
// stopped (SIGSTOP) it is a server a user has suspended, running a hung
// one.  Gone, it leaves its socket behind.
struct MuteServer {
    pid_t pid = -1;
    explicit MuteServer(const std::string &socketPath)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
            char ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 8) == 0 ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1 || !ok)
                _exit(1);
            for (;;)
                pause();
        }
        char ok = 0;
        if (pid < 0 || read(ready[0], &ok, 1) != 1 || !ok)
            Stop();
        close(ready[0]);
        close(ready[1]);
    }
    void Stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~MuteServer() { Stop(); }
};

// Against a sound server that is stopped, hung, gone or missing, each check
// ends within its bound (the whole run in 10 s) and the failure names the
// server's socket and process and an action that mends it.
TEST(HostDoctor, BoundedAgainstASoundServerThatDoesNotAnswer)
{
    windowtest::PrivateWindowDir windows;
    std::string dir = TempDir("doctor_server");
    std::string stopped = dir + "/stopped", hung = dir + "/hung", gone = dir + "/gone", none = dir + "/none";
    Shell("mkdir -p " + stopped + "/pulse " + hung + "/pulse " + gone + "/pulse " + none);
    MuteServer stoppedServer(stopped + "/pulse/native"), hungServer(hung + "/pulse/native"),
        goneServer(gone + "/pulse/native");
    ASSERT_GT(stoppedServer.pid, 0);
    ASSERT_GT(hungServer.pid, 0);
    ASSERT_GT(goneServer.pid, 0);
    kill(stoppedServer.pid, SIGSTOP);
    goneServer.Stop();
    bool pactl = Shell("command -v pactl").status == 0;
    struct Case {
        std::string runtime;
        const char *result;
        std::vector<std::string> named; // in the sound-server line
    } const cases[] = {
        {stopped,
         "stopped",
         {stopped + "/pulse/native", "(pid " + std::to_string(stoppedServer.pid) + ")", "is stopped",
          "fix: let it run again: kill -CONT " + std::to_string(stoppedServer.pid)}},
        {hung, pactl ? "no-answer" : "ok", {hung + "/pulse/native", "(pid " + std::to_string(hungServer.pid) + ")"}},
        {gone, "gone", {"nothing listens on " + gone + "/pulse/native", "fix: start it again"}},
        {none, "skipped", {none + "/pulse/native", none + "/pipewire-0"}},
    };
    std::vector<std::string> lines;
    for (const Case &c : cases)
        lines.push_back("s=$(date +%s%N); env -u CUSDLL_AUDIO -u PULSE_SERVER XDG_RUNTIME_DIR=" + c.runtime + " " +
                        Tool() + " doctor --port /dev/null; echo \"took $(( ($(date +%s%N) - s) / 1000000 ))\"");
    std::vector<ShellRun> runs = ShellAll(lines);
    for (size_t k = 0; k < runs.size(); k++) {
        const ShellRun &run = runs[k];
        const Case &c = cases[k];
        ExpectResult(run, "sound-server", c.result);
        for (const std::string &named : c.named)
            EXPECT_NE(CheckLine(run.output, "sound-server").find(named), std::string::npos) << named << "\n"
                                                                                            << run.output;
        size_t took = run.output.find("\ntook ");
        ASSERT_NE(took, std::string::npos) << run.output;
        EXPECT_LT(atoi(run.output.c_str() + took + 6), 10000) << run.output;
        // The prompt is still timed (on the null output) when the server hangs.
        if (std::string(c.result) != "ok" && std::string(c.result) != "skipped") {
            ExpectResult(run, "endpoint", "ok");
        }
    }
    kill(stoppedServer.pid, SIGCONT);
    Shell("rm -rf '" + dir + "'");
}

// Under umask 022, what the module and the host write is the owner's alone:
// the captured voice and the raw GPS log.
TEST(HostFiles, CapturesAndRawLogsArePrivate)
{
    windowtest::PrivateWindowDir windows;
    std::string dir = TempDir("files");
    FakeReceiver receiver(true);
    ASSERT_FALSE(receiver.path.empty());
    ShellRun prompt = Shell("umask 022; mkdir '" + dir + "/capture'; CUSDLL_AUDIO=capture:" + dir + "/capture " +
                            Tool() + " prompt " + CUSDLL_SOURCE_DIR + "/data/prompt/prompt.wav");
    ASSERT_EQ(prompt.status, 0) << prompt.output;
    ShellRun gps = Shell("umask 022; " + Tool() + " gps --port " + receiver.path + " --record " + dir +
                         "/logs --count 2 --seconds 10");
    ASSERT_EQ(gps.status, 0) << gps.output;
    ShellRun modes = Shell("cd '" + dir + "' && stat -c '%a %n' capture/*.wav logs logs/*");
    // Every file 600, the directory the host made 700.
    std::istringstream lines(modes.output);
    std::string line;
    int files = 0;
    while (std::getline(lines, line)) {
        if (line == "700 logs")
            continue;
        files++;
        EXPECT_EQ(line.substr(0, 4), "600 ") << modes.output;
    }
    EXPECT_NE(modes.output.find("700 logs\n"), std::string::npos) << modes.output;
    EXPECT_NE(modes.output.find("600 capture/"), std::string::npos) << modes.output;
    EXPECT_NE(modes.output.find("600 logs/gps_0001.log"), std::string::npos) << modes.output;
    EXPECT_GE(files, 2) << modes.output;
    Shell("rm -rf '" + dir + "'");
}

} // namespace
