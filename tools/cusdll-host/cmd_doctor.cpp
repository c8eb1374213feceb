// cusdll-host doctor: the bring-up check of a head unit in one command.
// Each check is one line (or one JSON record of class "check"): its name,
// a named result, what it found and, when it fails, the action that mends
// it; in JSON its figures are numbers whose names carry their units.  Every
// check is bounded, so a stopped or missing server is named, not waited for.
// A check whose precondition failed says "skipped" and why; it does not
// count as holding or failing by itself, the failed precondition does.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio_check.h"
#include "cusdll_receiver.h"
#include "gps_sources.h"
#include "host.h"
#include "library_info.h"
#include "serial_check.h"
#include "tts_espeak.h"
#include "tts_flite.h"
#include "tts_voices.h"
#include "wav.h"
#include "window_dir.h"

namespace {

constexpr uint32_t kToneRate = 16000;
// Long enough that a voice end late by the server's drain, or by a fixed
// delay of its own, is told apart from the tone's length.
constexpr uint32_t kToneMs = 2000;
constexpr uint32_t kNotifyMessage = 0x4F0;
constexpr uint64_t kGpsListenMs = 3000;
// A voice end later than the server's own drain of the same tone by more
// than this (the end timer's 100 ms poll, scheduling) is a late end.
constexpr int64_t kLateMarginMs = 250;
constexpr int kServerAnswerMs = 1500;

struct Number {
    const char *key; // with its unit: latency_ms, bytes, rtf
    double value;
    int decimals;
};

struct Check {
    std::string name;
    std::string result; // "ok", "skipped", or the failure's own name
    std::string cause;  // what was found or measured; for a failure, what is wrong
    std::string fix;    // for a failure, the action that mends it
    std::vector<Number> numbers;
    Check &With(const char *key, double value, int decimals = 0)
    {
        numbers.push_back({key, value, decimals});
        return *this;
    }
};

Check Skipped(const char *name, const std::string &why) { return {name, "skipped", why, "", {}}; }

struct Report {
    bool json = false;
    bool terminal = false; // progress lines, overwritten by each result
    int failures = 0;
    // Says what runs now and for how long at most, on a terminal only.
    void Begin(const char *name, const char *what)
    {
        if (json || !terminal)
            return;
        printf("%-14s ... %s\r", name, what);
        fflush(stdout);
    }
    void Add(const Check &c)
    {
        if (c.result != "ok" && c.result != "skipped")
            failures++;
        if (json) {
            JsonRecord record("check");
            record.Field("check", c.name)
                .Field("ok", c.result == "ok")
                .Field("result", c.result)
                .Field("cause", c.cause)
                .Field("fix", c.fix);
            for (const Number &n : c.numbers)
                record.Fixed(n.key, n.value, n.decimals);
            record.Print(stdout);
            return;
        }
        printf("%s%-14s %-16s %s%s%s\n", terminal ? "\033[K" : "", c.name.c_str(), c.result.c_str(), c.cause.c_str(),
               c.fix.empty() ? "" : "; fix: ", c.fix.c_str());
        fflush(stdout);
    }
};

std::string Ms(uint64_t ms) { return std::to_string(ms) + " ms"; }

Check LibraryCheck(bool *loaded)
{
    Check c{"library", "ok", "", "", {}};
    *loaded = LoadModule(RequestedLibraryPath());
    std::string path =
        RequestedLibraryPath().empty() ? "libcusdll.so next to the program or installed" : RequestedLibraryPath();
    if (!ModuleLoaded()) {
        c.result = "not-loaded";
        c.cause = path + " does not load";
        c.fix = "install libcusdll1, or give --lib PATH of the built libcusdll.so";
        return c;
    }
    int found = 0;
    std::string missing;
    for (const char *name : kExportNames) {
        if (ModuleExports(name))
            found++;
        else if (missing.size() < 120)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    c.With("exports", found);
    c.cause = ModuleFilePath() + ", version " + ModuleVersion() + ", " + std::to_string(found) + " of 32 exports";
    if (found == 0) {
        c.result = "not-cusdll";
        c.cause = ModuleFilePath() + " loads but exports none of the module's entries";
        c.fix = "give --lib the path of libcusdll.so";
    } else if (found != 32 || !*loaded) {
        c.result = "other-version";
        c.cause =
            ModuleFilePath() + (ModuleVersion().empty() ? "" : ", version " + ModuleVersion()) + ", lacks " + missing;
        c.fix = "install the library and this host from one build";
    }
    return c;
}

Check WindowDirCheck(bool *usable)
{
    WindowDirState w = InspectWindowDir();
    Check c{"window-dir", "ok", w.path + " (" + w.source + ")", "", {}};
    *usable = w.problem.empty();
    if (!*usable) {
        c.result = w.problem.find("too long") != std::string::npos ? "too-long" : "refused";
        c.cause = w.path + ": it " + w.problem;
        c.fix = w.fix;
    }
    return c;
}

// The named failure of a port check (CheckSerialPort's text), by its cause.
std::string PortResult(const std::string &why)
{
    // Pieces of text to look for, partly the system's own error messages: "Device or resource
    // busy" contains "busy" and so gives the result "busy". Rewording CheckSerialPort's messages
    // can turn a named result into "open-failed".
    struct Cause {
        const char *text;
        const char *result;
    } const causes[] = {
        {"No such file", "missing"},
        {"Permission denied", "permission"},
        {"Operation not permitted", "permission"},
        {"busy", "busy"},
        {"not a serial device", "not-serial"},
        {"baud", "rate"},
        {"no port hardware", "no-hardware"},
    };
    // The first match wins, so the order of the table matters for a text that contains two of the
    // pieces.
    for (const Cause &cause : causes)
        if (why.find(cause.text) != std::string::npos)
            return cause.result;
    return "open-failed";
}

// CheckSerialPort's text is "CAUSE (WHAT TO DO)" where it knows what to do:
// the two halves, so that the fix is the action alone.
void SplitCauseAndFix(const std::string &why, const std::string &device, Check *c)
{
    struct Fallback {
        const char *result;
        const char *fix;
    } const fallbacks[] = {
        {"not-serial", "give --port the receiver's serial device (ls /dev/serial/by-id/ lists USB receivers)"},
        {"no-hardware",
         "give --port the port the receiver is on (dmesg names a USB receiver's port as it is plugged in)"},
        {"rate", "give --baud a rate the port takes (the receiver's manual names its rate; 4800 and 9600 are usual)"},
    };
    size_t open = why.find(" (");
    bool action =
        open != std::string::npos && why.back() == ')' && c->result != "not-serial" && c->result != "no-hardware";
    c->cause = device + ": " + (action ? why.substr(0, open) : why);
    c->fix = action ? why.substr(open + 2, why.size() - open - 3) : "";
    for (const Fallback &f : fallbacks)
        if (c->fix.empty() && c->result == f.result)
            c->fix = f.fix;
    if (c->fix.empty())
        c->fix = "check the port's name (--port, CUSDLL_COMn) and that the receiver is connected";
}

// termios takes speed constants and not plain numbers. A rate missing from this list is listened
// to at 4800.
speed_t SpeedOf(uint32_t rate)
{
    switch (rate) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B4800;
    }
}

// What the port delivered while the doctor listened.
struct GpsListen {
    long sentences = 0, bytes = 0, broken = 0;
    uint64_t first = 0; // ms from the start to the first whole sentence, plus one; 0: none
    std::string line;   // the line being assembled
};

// Counts complete NMEA sentences ("$...*hh" and a line end); gpsd's own
// JSON reports ("{...}") are neither sentences nor noise.
void CountLines(GpsListen &heard, const char *buffer, size_t n, uint64_t start)
{
    heard.bytes += static_cast<long>(n);
    for (size_t i = 0; i < n; i++) {
        char ch = buffer[i];
        if (ch == '\n' || ch == '\r') {
            std::string &line = heard.line;
            size_t star = line.rfind('*');
            if (!line.empty() && line[0] == '$' && star != std::string::npos && star + 3 == line.size()) {
                heard.sentences++;
                if (heard.first == 0)
                    heard.first = MonotonicMs() - start + 1;
            } else if (!line.empty() && line[0] != '{') {
                heard.broken++;
            }
            line.clear();
        } else if (heard.line.size() < 256) {
            heard.line.push_back(ch);
        }
    }
}

// Reads fd for kGpsListenMs (a tty raw at rate and put back as it was).
GpsListen ListenForSentences(int fd, uint32_t rate)
{
    GpsListen heard;
    termios saved, raw;
    bool restore = rate != 0 && fd >= 0 && tcgetattr(fd, &saved) == 0;
    if (restore) {
        raw = saved;
        cfmakeraw(&raw);
        cfsetispeed(&raw, SpeedOf(rate));
        cfsetospeed(&raw, SpeedOf(rate));
        tcsetattr(fd, TCSANOW, &raw);
    }
    uint64_t start = MonotonicMs();
    while (fd >= 0 && MonotonicMs() - start < kGpsListenMs) {
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0 && rate == 0)
            break; // gpsd closed the connection
        if (n <= 0) {
            usleep(20 * 1000);
            continue;
        }
        CountLines(heard, buffer, static_cast<size_t>(n), start);
    }
    if (restore)
        tcsetattr(fd, TCSANOW, &saved);
    if (fd >= 0)
        close(fd);
    return heard;
}

Check SentencesCheck(const GpsListen &heard, bool gpsd, const std::string &others)
{
    Check data{"gps-sentences", "ok", "", "", {}};
    char figure[160];
    snprintf(figure, sizeof figure, "%ld sentences, %ld bytes in %.1f s%s", heard.sentences, heard.bytes,
             kGpsListenMs / 1000.0, heard.first > 0 ? (", the first after " + Ms(heard.first - 1)).c_str() : "");
    data.cause = figure;
    data.With("sentences", heard.sentences).With("bytes", heard.bytes).With("listen_ms", kGpsListenMs);
    if (heard.first > 0)
        data.With("first_ms", heard.first - 1);
    if (heard.sentences == 0 && gpsd) {
        data.result = "no-data";
        data.fix = "gpsd hands out no sentence: is its receiver powered and sending (gpsmon shows what gpsd sees)?";
    } else if (heard.sentences == 0) {
        data.result = heard.bytes == 0 ? "no-data" : "no-sentences";
        data.fix = heard.bytes == 0 ? "nothing arrives: power the receiver, or give --port the port it is on"
                                    : "bytes arrive but no NMEA sentence: try another rate (--baud 9600, 38400, ...)";
        if (heard.broken > 0 && heard.bytes > 0)
            data.cause += ", " + std::to_string(heard.broken) + " lines that are no sentence";
        if (!others.empty())
            data.fix = "stop " + others + " if it reads the port (it would take the bytes); else " + data.fix;
    }
    return data;
}

// The GPS listen runs beside the sound checks so that the whole run stays short.
struct GpsListening {
    bool running = false;
    bool gpsd = false;
    std::string others; // other processes that have the serial port open
    GpsListen heard;
    std::thread thread;
};

// gpsd's next line within the deadline, or "" (buffer keeps what follows).
std::string GpsdLine(int fd, std::string &buffer, uint64_t deadline)
{
    for (;;) {
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        uint64_t now = MonotonicMs();
        pollfd p = {fd, POLLIN, 0};
        if (now >= deadline || buffer.size() > 65536 || poll(&p, 1, static_cast<int>(deadline - now)) != 1)
            return "";
        char chunk[1024];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return "";
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// A JSON text value of a gpsd report, e.g. "release"; crude but bounded.
std::string GpsdText(const std::string &line, const char *key)
{
    std::string marker = std::string("\"") + key + "\":\"";
    size_t at = line.find(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    size_t end = line.find('"', at);
    return end == std::string::npos ? "" : line.substr(at, end - at);
}

// The receivers of a DEVICES report, by their "path".
std::vector<std::string> GpsdDevices(const std::string &line)
{
    std::vector<std::string> devices;
    const std::string marker = "\"path\":\"";
    for (size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at)) {
        at += marker.size();
        size_t end = line.find('"', at);
        if (end == std::string::npos)
            break;
        devices.push_back(line.substr(at, end - at));
    }
    return devices;
}

// gpsd as the module meets it: it answers, says its version, has the
// receiver, and its sentences are then counted like a port's.
Check GpsdCheck(const std::string &port, const std::string &how, GpsListening *listening)
{
    Check c{"gps-port", "ok", "", "", {}};
    std::string shown, receiver, why;
    int fd = ConnectGpsd(port, 1000, &shown, &receiver, &why);
    std::string named = port + (how.empty() ? "" : " (" + how + ")");
    if (fd < 0 && shown.empty()) {
        c.result = "bad-url";
        c.cause = named + ": " + why;
        c.fix = "write the port as gpsd://ADDRESS[:PORT][/DEVICE], e.g. gpsd://127.0.0.1:2947";
        return c;
    }
    if (fd < 0) {
        c.result = "no-gpsd";
        c.cause = "gpsd does not answer at " + shown + " (" + why + ")";
        c.fix = "start gpsd (systemctl start gpsd.socket gpsd) or give the port it listens on (gpsd -S PORT)";
        return c;
    }
    std::string buffer;
    uint64_t deadline = MonotonicMs() + 1000;
    std::string version = GpsdLine(fd, buffer, deadline);
    if (GpsdText(version, "class") != "VERSION") {
        close(fd);
        c.result = "not-gpsd";
        c.cause = "something answers at " + shown + ", but " +
                  (version.empty() ? std::string("says nothing within 1 s") : "not with gpsd's version report");
        c.fix = "give --port the address and port gpsd itself listens on (gpsd -S PORT; default 2947)";
        return c;
    }
    std::string watch = receiver.empty() ? "?WATCH={\"enable\":true,\"nmea\":true}\n"
                                         : "?WATCH={\"enable\":true,\"nmea\":true,\"device\":\"" + receiver + "\"}\n";
    std::vector<std::string> devices;
    bool listed = false;
    std::string refused; // gpsd's ERROR report, e.g. of a receiver it does not know
    if (write(fd, watch.data(), watch.size()) == static_cast<ssize_t>(watch.size())) {
        for (std::string line; !(line = GpsdLine(fd, buffer, deadline)).empty();) {
            std::string kind = GpsdText(line, "class");
            if (kind == "DEVICES") {
                devices = GpsdDevices(line);
                listed = true;
            } else if (kind == "ERROR") {
                refused = GpsdText(line, "message");
            }
            if (kind == "DEVICES" || kind == "ERROR" || kind == "WATCH")
                break;
        }
    }
    std::string list;
    for (const std::string &d : devices)
        list += (list.empty() ? "" : ", ") + d;
    c.cause = "gpsd " + GpsdText(version, "release") + " at " + shown + (how.empty() ? "" : " (" + how + ")") +
              (listed ? ", receivers: " + (list.empty() ? std::string("none") : list) : "");
    c.With("devices", static_cast<double>(devices.size()));
    bool has =
        receiver.empty() ? !devices.empty() : std::find(devices.begin(), devices.end(), receiver) != devices.end();
    if (!refused.empty() || (listed && !has)) {
        close(fd);
        c.result = "no-receiver";
        if (!refused.empty())
            c.cause += "; gpsd says: " + refused;
        else if (!receiver.empty())
            c.cause += "; " + receiver + " is not among them";
        c.fix = "give gpsd the receiver: gpsdctl add " + (receiver.empty() ? std::string("/dev/ttyUSB0") : receiver) +
                " (or start gpsd with the device)";
        return c;
    }
    listening->gpsd = true;
    listening->running = true;
    // What arrived after the DEVICES report is already the feed.
    listening->thread = std::thread([listening, fd, buffer] {
        GpsListen heard;
        uint64_t start = MonotonicMs();
        CountLines(heard, buffer.data(), buffer.size(), start);
        GpsListen rest = ListenForSentences(fd, 0);
        heard.sentences += rest.sentences;
        heard.bytes += rest.bytes;
        heard.broken += rest.broken;
        if (heard.first == 0 && rest.first != 0)
            heard.first = rest.first;
        listening->heard = heard;
    });
    return c;
}

// Every port form the module takes: a path, COM1: .. COM9: through
// CUSDLL_COMn (which may itself name gpsd), gpsd://.
Check GpsPortCheck(const std::string &portName, uint32_t rate, GpsListening *listening)
{
    std::string how;
    std::string device = ResolvePortName(portName, &how);
    if (IsGpsdPort(device))
        return GpsdCheck(device, how, listening);
    Check port{"gps-port",
               "ok",
               device + (how.empty() ? "" : " (" + how + ")") + " at " + std::to_string(rate) + " baud",
               "",
               {}};
    port.With("baud", rate);
    std::string why = CheckSerialPort(device, rate);
    // gpsd takes no lock on its receiver: two readers would split its
    // bytes.  Another opener may be a reader too, or the feeder of a pty
    // (socat holds both ends): it is named, and blamed only if nothing comes.
    std::string other = why.empty() ? OtherOpener(device) : "";
    if (other.compare(0, 5, "gpsd ") == 0) {
        port.result = "busy";
        port.cause = device + ": " + other + " has it open too; two readers would split the receiver's bytes";
        port.fix = "read the receiver through gpsd: --port gpsd://127.0.0.1";
        return port;
    }
    if (!other.empty()) {
        port.cause += "; also open in " + other;
        listening->others = other;
    }
    if (!why.empty()) {
        port.result = PortResult(why);
        SplitCauseAndFix(why, device + (how.empty() ? "" : " (" + how + ")"), &port);
        return port;
    }
    int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        listening->running = true;
        listening->thread = std::thread([listening, fd, rate] { listening->heard = ListenForSentences(fd, rate); });
    }
    return port;
}

Check FinishGpsListen(GpsListening &listening)
{
    if (!listening.running)
        return Skipped("gps-sentences", "the port did not open");
    listening.thread.join();
    return SentencesCheck(listening.heard, listening.gpsd, listening.others);
}

// Root mean square of the samples, 0 for none. A full sine gives its peak divided by the square
// root of 2, so the tone's 12000 comes out as 8485.
double Rms(const int16_t *samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += static_cast<double>(samples[i]) * samples[i];
    return count == 0 ? 0 : sqrt(sum / count);
}

// The newest capture the module wrote, its samples.
std::vector<int16_t> NewestCapture(const std::string &dir)
{
    std::vector<int16_t> samples;
    // Capture names are NNNNNN-KIND.wav, numbered in order: the greatest is the newest.
    std::string newest;
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        const dirent *e = readdir(d);
        if (e == nullptr)
            break;
        std::string name = e->d_name;
        // Six digits, a dash, at least one character of kind and ".wav" make 12 characters or
        // more. The first character that is no digit being at 6 shows that all six before it are
        // digits, and with equal widths comparing text compares the numbers: 000010 is greater
        // than 000009.
        if (name.size() > 11 && name[6] == '-' && name.compare(name.size() - 4, 4, ".wav") == 0 &&
            name.find_first_not_of("0123456789") == 6 && name > newest)
            newest = name;
    }
    if (d != nullptr)
        closedir(d);
    if (newest.empty())
        return samples;
    FILE *f = fopen((dir + "/" + newest).c_str(), "rb");
    if (f == nullptr)
        return samples;
    // Skips the 44 bytes of a canonical WAVE header, so what follows is read as samples.
    fseek(f, 44, SEEK_SET);
    int16_t block[4096];
    size_t n;
    // The size is tested between blocks, so about 10 s are kept, give or take a block.
    while ((n = fread(block, 2, 4096, f)) > 0 && samples.size() < 16000 * 10)
        samples.insert(samples.end(), block, block + n);
    fclose(f);
    return samples;
}

// Reads the sound server's monitor of the default output while the tone
// plays: where one can be read, "heard" means it reached the server.
struct MonitorRecording {
    FILE *pipe = nullptr;
    // The time at which the samples after the discarded first 10 ms begin. MonitorHeardCheck
    // counts from it to place the tone.
    uint64_t startedMs = 0; // 0: the stream never ran
};

bool ServerMonitorReadable()
{
    // Both tools must be there and the server must answer. The timeout keeps a server that hangs
    // from holding up the doctor.
    return system("command -v parec >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1 && "
                  "timeout 2 pactl info >/dev/null 2>&1") == 0;
}

MonitorRecording StartMonitorRecording()
{
    MonitorRecording recording;
    // The timeout of 4 s ends parec by itself, which bounds the reads and the pclose even if the
    // server delivers nothing.
    recording.pipe = popen("exec timeout 4 parec -d @DEFAULT_MONITOR@ --raw --format=s16le --rate=16000 "
                           "--channels=1 --latency-msec=10 2>/dev/null",
                           "r");
    if (recording.pipe != nullptr) {
        // Wait for the stream to run before the tone starts.
        int16_t warm[160];
        // The read blocks until 160 samples, 10 ms, have come in, which shows that the stream
        // runs. If it falls short, startedMs stays 0 and the sound check is skipped, not failed.
        if (fread(warm, 2, 160, recording.pipe) == 160)
            recording.startedMs = MonotonicMs();
    }
    return recording;
}

// What the monitor recorded from its start until readUntil (read from the
// pipe, however late); the recording is closed.
std::vector<int16_t> FinishMonitorRecording(MonitorRecording &recording, uint64_t readUntil)
{
    std::vector<int16_t> heard;
    if (recording.pipe == nullptr)
        return heard;
    size_t wanted = readUntil > recording.startedMs ? (readUntil - recording.startedMs) * 16 : 0;
    int16_t block[800];
    while (heard.size() < wanted && fread(block, 2, 800, recording.pipe) == 800)
        heard.insert(heard.end(), block, block + 800);
    pclose(recording.pipe);
    recording.pipe = nullptr;
    return heard;
}

// Runs work in a child process and takes its answer from a pipe, giving up
// after timeoutMs: a stopped or slow sound server holds libasound's calls
// without a bound of their own.  False when the child did not answer in time.
bool RunBounded(int timeoutMs, const std::function<std::string()> &work, std::string *answer)
{
    int fds[2];
    fflush(stdout);
    fflush(stderr);
    pid_t pid = pipe2(fds, O_CLOEXEC) == 0 ? fork() : -1;
    if (pid == 0) {
        close(fds[0]);
        std::string text = work();
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    if (pid < 0) {
        *answer = "cannot start a child process: " + std::string(strerror(errno));
        return false;
    }
    close(fds[1]);
    uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    bool ended = false;
    answer->clear();
    while (!ended) {
        uint64_t now = MonotonicMs();
        pollfd p = {fds[0], POLLIN, 0};
        if (now >= deadline || poll(&p, 1, static_cast<int>(deadline - now)) == 0)
            break;
        char buffer[512];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ended = true;
        else
            answer->append(buffer, static_cast<size_t>(n));
    }
    if (!ended)
        kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    return ended;
}

Check ServerCheck(const SoundServer &server)
{
    if (!server.found)
        return Skipped("sound-server", server.cause + "; the ALSA device is used directly");
    Check c{
        "sound-server", "ok", (server.name.empty() ? "a sound server" : server.name) + " on " + server.socket, "", {}};
    if (!server.answers) {
        c.result = server.cause.find("is stopped") != std::string::npos        ? "stopped"
                   : server.cause.find("nothing listens") != std::string::npos ? "gone"
                                                                               : "no-answer";
        c.cause = server.cause;
        c.fix = server.fix;
    }
    return c;
}

// The output opened as the module will, in a child with a bound.
Check SoundDeviceCheck(const AudioChoice &choice, const SoundServer &server, AudioCheck *device)
{
    const int kOpenBoundMs = 2500;
    std::string answer;
    bool answered = RunBounded(
        kOpenBoundMs,
        [&choice] {
            std::string output;
            AudioCheck got = CheckAudioOutput(choice, kToneRate, &output);
            return std::string(1, static_cast<char>('0' + got)) + output;
        },
        &answer);
    Check dev{"sound-device", "ok", "", "", {}};
    if (!answered || answer.empty()) {
        *device = kAudioFailed;
        dev.result = "no-answer";
        dev.cause = "ALSA device " + choice.alsaDevice + " did not open within " + Ms(kOpenBoundMs) +
                    (server.found ? " (" + (server.name.empty() ? "the sound server" : server.name) + " on " +
                                        server.socket + " behind it hangs)"
                                  : "");
        dev.fix = server.found ? "restart the sound server: systemctl --user restart pipewire-pulse (or pulseaudio -k)"
                               : "find what holds the device: fuser -v /dev/snd/*";
        return dev;
    }
    *device = static_cast<AudioCheck>(answer[0] - '0');
    dev.cause = answer.substr(1);
    bool serverMissing = !server.found && choice.alsaDevice == "default";
    if (*device == kAudioSilent && choice.kind == AudioChoice::kNull) {
        dev.result = "null-output";
        dev.fix = "unset CUSDLL_AUDIO to play through ALSA";
    } else if (*device == kAudioSilent || *device == kAudioFailed) {
        dev.result = *device == kAudioSilent ? "null-output" : "no-device";
        if (serverMissing) {
            dev.cause += "; " + server.cause;
            dev.fix = server.fix;
        } else {
            dev.fix = "give the module a device that opens: aplay -L lists them, CUSDLL_ALSA_DEVICE=NAME sets one";
        }
    } else if (*device == kAudioBadSetting) {
        dev.result = "bad-setting";
        dev.fix = "make the capture directory, writable by this user";
    }
    return dev;
}

// The 1 kHz tone's samples.
std::vector<int16_t> ToneSamples(uint32_t count)
{
    std::vector<int16_t> samples(count);
    for (uint32_t i = 0; i < count; i++)
        samples[i] = static_cast<int16_t>(12000 * sin(2 * M_PI * 1000.0 * i / kToneRate));
    return samples;
}

// A canonical WAVE image of the tone.
std::vector<unsigned char> ToneImage(const std::vector<int16_t> &samples)
{
    uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::vector<unsigned char> image(44 + dataBytes + 65536, 0);
    PutCanonicalHeader(image.data(), kToneRate, dataBytes);
    memcpy(&image[44], samples.data(), dataBytes);
    return image;
}

// Directs the module's notifications at the doctor's own endpoint. The values 1 and 2 for start
// and end are the ones PlayTone compares wparam with.
HostConfig DoctorConfig(const std::string &ownClass)
{
    HostConfig config = MakeHostConfig(".");
    config.notifyMessage = kNotifyMessage;
    config.startWParam = 1;
    config.endWParam = 2;
    config.busyFlagMode = 1;
    std::u16string wide = Utf8ToUtf16(ownClass);
    // The copy takes at most 63 characters. A class name cut short would no longer match the one
    // the receiver was opened with; "cusdll-doctor-" and a process number stay far below that.
    memcpy(config.notifyWindowName, wide.data(), std::min<size_t>(wide.size(), 63) * sizeof(char16_t));
    return config;
}

// When the tone's notifications arrived, in ms after t0 plus one (0: never).
struct ToneTimes {
    uint64_t t0 = 0, startAt = 0, endAt = 0;
};

// The module's own give-up is the sound's length + 2 s: waiting a little
// longer shows a late end as late rather than as missing.
constexpr uint64_t kEndWaitMs = kToneMs + 2500;

// Plays the tone through the module and waits for its end (the voice-end
// notification, or without an endpoint the playing flag falling).
ToneTimes PlayTone(std::vector<unsigned char> &image, uint32_t dataBytes, cusdll_receiver *own)
{
    ToneTimes times;
    __atomic_store_n(&hostPlayingFlag, 1, __ATOMIC_RELEASE);
    PlaySoundRequest request = {image.data(), static_cast<int32_t>(dataBytes), 0, 0};
    times.t0 = MonotonicMs();
    module.PlaySound(&request);
    while (MonotonicMs() - times.t0 < kEndWaitMs && times.endAt == 0) {
        cusdll_message m;
        if (own == nullptr) {
            // No endpoint: the tone still plays; its end clears the flag.
            if (__atomic_load_n(&hostPlayingFlag, __ATOMIC_ACQUIRE) == 0)
                break;
            usleep(50 * 1000);
            continue;
        }
        if (cusdll_receiver_recv(own, &m, 50) != 1)
            continue;
        if (m.message == kNotifyMessage && m.wparam == 1 && times.startAt == 0)
            times.startAt = MonotonicMs() - times.t0 + 1;
        if (m.message == kNotifyMessage && m.wparam == 2)
            times.endAt = MonotonicMs() - times.t0 + 1;
    }
    return times;
}

Check EndpointCheck(bool opened, bool windowsUsable, int endpointErr, const ToneTimes &times)
{
    Check endpoint{"endpoint", "ok", "", "", {}};
    if (!opened) {
        endpoint.result = windowsUsable ? "no-endpoint" : "skipped";
        endpoint.cause = windowsUsable ? std::string("this program cannot open an endpoint: ") + strerror(endpointErr)
                                       : "no usable window directory";
        if (windowsUsable)
            endpoint.fix = "free the window directory's space or its endpoints (cusdll-host info lists them)";
    } else if (times.startAt == 0) {
        endpoint.result = "no-round-trip";
        endpoint.cause = "no voice-start notification within " + Ms(kEndWaitMs);
        endpoint.fix = "run the module and this program with the same XDG_RUNTIME_DIR or CUSDLL_WINDOW_DIR";
    } else {
        endpoint.cause = "voice start after " + Ms(times.startAt - 1);
        endpoint.With("start_ms", times.startAt - 1);
    }
    return endpoint;
}

// The voice end against the tone's length, beside the server's own drain
// of the same tone where one was measured (drainMs: the drain's total, 0 none).
Check VoiceEndCheck(const ToneTimes &times, uint64_t drainMs, const std::string &drainNote)
{
    Check end{"voice-end", "ok", "", "", {}};
    if (times.startAt == 0)
        return Skipped("voice-end", "no voice start to time it from");
    end.With("tone_ms", kToneMs);
    if (drainMs != 0)
        end.With("drain_ms", static_cast<double>(drainMs));
    std::string beside = drainMs > kToneMs ? "; the server drains the same tone in " + Ms(drainMs)
                         : drainMs != 0    ? "; the device drains the same tone in " + Ms(drainMs) +
                                              ", faster than it plays: no figure of the server's"
                                        : drainNote;
    if (times.endAt == 0) {
        end.result = "no-voice-end";
        end.cause = "no voice end within " + Ms(kEndWaitMs) + " of a " + Ms(kToneMs) + " tone" + beside;
        end.fix = "update libcusdll: the head unit would wait for the end for ever; cusdll-host prompt --json shows "
                  "each notification";
        return end;
    }
    int64_t over = static_cast<int64_t>(times.endAt - 1) - kToneMs;
    // A drain shorter than the tone is a device that does not play in real
    // time (ALSA's null PCM): it says nothing of when the sound is over.
    int64_t drainOver = drainMs > kToneMs ? static_cast<int64_t>(drainMs) - kToneMs : 0;
    int64_t allowed = drainOver + kLateMarginMs;
    end.With("end_ms", times.endAt - 1).With("end_late_ms", static_cast<double>(over));
    end.cause = "voice end after " + Ms(times.endAt - 1) + ", " + std::to_string(over) + " ms past the " + Ms(kToneMs) +
                " tone" + beside;
    if (over < -kLateMarginMs / 5) {
        end.result = "early-end";
        end.fix = "update libcusdll: the head unit would bring other sound back over the voice";
    } else if (over > allowed) {
        end.result = "late-end";
        end.cause += " (" + std::to_string(over - allowed + kLateMarginMs) + " ms late)";
        end.fix = "update libcusdll: the head unit keeps other sound down after the voice has ended";
    }
    return end;
}

Check CapturedCheck(const std::string &captureDir)
{
    Check sound{"sound-heard", "ok", "", "", {}};
    std::vector<int16_t> captured = NewestCapture(captureDir);
    double rms = Rms(captured.data(), captured.size());
    double level = rms * sqrt(static_cast<double>(captured.size()) / (kToneRate * kToneMs / 1000));
    char figure[120];
    snprintf(figure, sizeof figure, "captured %.0f ms, level %.0f (the tone is 8485)", captured.size() / 16.0, level);
    sound.cause = figure;
    sound.With("captured_ms", captured.size() / 16.0).With("level", level);
    if (captured.empty() || rms < 100) {
        sound.result = "silent";
        sound.fix = "run 'cusdll-host prompt' with the same CUSDLL_AUDIO and look at what it captures";
    }
    return sound;
}

Check MonitorHeardCheck(const std::vector<int16_t> &heard, uint64_t recordingStart, uint64_t t0)
{
    Check sound{"sound-heard", "ok", "", "", {}};
    // Onset: the first 10 ms window loud enough to be the tone.
    size_t onset = SIZE_MAX;
    for (size_t i = 0; i + 160 <= heard.size(); i += 160)
        if (Rms(&heard[i], 160) > 1000) {
            onset = i;
            break;
        }
    if (onset == SIZE_MAX) {
        sound.result = "silent";
        sound.cause = "the sound server's monitor stayed quiet for " + Ms(heard.size() / 16);
        sound.fix = "unmute the output and raise its volume (pactl list sinks), or set CUSDLL_ALSA_DEVICE";
    } else {
        uint64_t at = recordingStart + onset / 16;
        uint64_t latency = at > t0 ? at - t0 : 0;
        sound.cause = "heard on the sound server's monitor; latency about " + Ms(latency);
        sound.With("latency_ms", static_cast<double>(latency));
    }
    return sound;
}

// The server's own drain of the tone, as any player would see it, with a bound.
uint64_t MeasureDrain(const AudioChoice &choice, const std::vector<int16_t> &tone, std::string *note)
{
    std::string answer;
    bool answered = RunBounded(
        kToneMs + 2000,
        [&] {
            uint64_t total = 0;
            std::string why;
            if (!MeasureAlsaDrain(choice.alsaDevice, tone.data(), tone.size(), kToneRate, &total, &why))
                return "!" + why;
            return std::to_string(total);
        },
        &answer);
    if (!answered || answer.empty() || answer[0] == '!') {
        *note = "; the server's own drain " +
                (answered && !answer.empty() ? answer.substr(1) : "did not end within " + Ms(kToneMs + 2000));
        return 0;
    }
    uint64_t total = strtoull(answer.c_str(), nullptr, 10);
    return total > 0 ? total : 1;
}

void SoundChecks(Report &report, bool windowsUsable)
{
    AudioChoice choice;
    std::string why;
    if (!ReadAudioChoice(&choice, &why)) {
        report.Add(
            {"sound-device", "bad-setting", why, "set CUSDLL_AUDIO to alsa, null or capture:DIR, or unset it", {}});
        report.Add(Skipped("endpoint", "no output to time a prompt on"));
        report.Add(Skipped("voice-end", "no output to time a prompt on"));
        report.Add(Skipped("sound-heard", "no output"));
        return;
    }
    bool alsa = choice.kind == AudioChoice::kAuto || choice.kind == AudioChoice::kAlsa;
    SoundServer server;
    if (alsa) {
        report.Begin("sound-server", "does it answer? (1.5 s at most)");
        server = ProbeSoundServer(kServerAnswerMs);
        report.Add(ServerCheck(server));
    }
    AudioCheck device = kAudioFailed;
    bool hung = server.found && !server.answers;
    if (hung) {
        // The module would wait on it too: its prompt is timed on the null
        // output instead, so the endpoint and the voice end are still seen.
        report.Add(Skipped("sound-device", "the sound server does not answer"));
        setenv("CUSDLL_AUDIO", "null", 1);
    } else {
        report.Begin("sound-device", "opening the output (2.5 s at most)");
        report.Add(SoundDeviceCheck(choice, server, &device));
        if (device != kAudioPlays && choice.kind != AudioChoice::kNull)
            setenv("CUSDLL_AUDIO", "null", 1);
    }

    // One prompt, a tone, times the notifications (the endpoint round trip
    // through the module, the voice end against the tone) and the sound.
    std::string ownClass = "cusdll-doctor-" + std::to_string(getpid());
    cusdll_receiver *own = windowsUsable ? cusdll_receiver_open(ownClass.c_str(), "cusdll-host doctor") : nullptr;
    int endpointErr = own == nullptr ? errno : 0;
    std::vector<int16_t> tone = ToneSamples(kToneRate * kToneMs / 1000);
    std::vector<unsigned char> image = ToneImage(tone);
    const uint32_t dataBytes = static_cast<uint32_t>(tone.size() * 2);
    HostConfig config = DoctorConfig(ownClass);

    // The server's own drain of the same tone goes first: libpulse refuses
    // to work in a child forked from a process that has used it, as this
    // one has once the module played.
    uint64_t drainMs = 0;
    std::string drainNote;
    if (device == kAudioPlays && alsa) {
        report.Begin("voice-end", "the same tone drained through ALSA");
        drainMs = MeasureDrain(choice, tone, &drainNote);
    }

    bool monitor = device == kAudioPlays && choice.kind != AudioChoice::kCapture && ServerMonitorReadable();
    MonitorRecording recording;
    if (monitor)
        recording = StartMonitorRecording();

    report.Begin("endpoint", "a 2 s tone through the module");
    module.BeforSysInit(&config);
    module.AfterSysInit();
    ToneTimes times = PlayTone(image, dataBytes, own);
    std::vector<int16_t> heard = FinishMonitorRecording(recording, times.t0 + 1000);
    module.ExitNavi();
    if (own != nullptr)
        cusdll_receiver_close(own);
    report.Add(EndpointCheck(own != nullptr, windowsUsable, endpointErr, times));

    report.Add(VoiceEndCheck(times, drainMs, drainNote));

    if (device != kAudioPlays)
        report.Add(Skipped("sound-heard", "no output device"));
    else if (choice.kind == AudioChoice::kCapture)
        report.Add(CapturedCheck(choice.captureDir));
    else if (!monitor || recording.startedMs == 0)
        report.Add(Skipped("sound-heard", "no sound server monitor to listen to: listen for the 1 kHz tone yourself"));
    else
        report.Add(MonitorHeardCheck(heard, recording.startedMs, times.t0));
}

// Hands the engine pieces of the resource file held in memory; source is the address of TtsCheck's
// string. It returns -1 for success and 0 for failure.
int32_t ReadResource(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    const std::string &image = *reinterpret_cast<const std::string *>(source);
    // The offset is tested first, so the subtraction cannot wrap. Adding offset and count instead
    // could overflow 32 bits and let a range past the end through. With 100 bytes, offset 90 and
    // count 20 fail because just 10 are left.
    if (dst == nullptr || offset > image.size() || count > image.size() - offset)
        return 0;
    memcpy(dst, image.data() + offset, count);
    return -1;
}

// A global because CountSamples is passed no pointer to the caller's own data. TtsCheck sets it to
// zero before each synthesis.
size_t ttsBytes;
int32_t CountSamples(uintptr_t, uintptr_t, const void *, uint32_t byteCount)
{
    ttsBytes += byteCount;
    return 0;
}

// The figures of a sentence the engine spoke (ttsBytes of it, at 16 kHz
// mono): its warm-up and real-time factor, and the failure when it spoke
// nothing or slower than speech plays.  A sentence takes an engine a
// millisecond or two, so the synthesis is timed in microseconds and its
// factor shown to enough places to be more than a rounded zero.
void JudgeSpeech(Check &c, const char *prefix, uint64_t warmMs, uint64_t tookUs, const char *noSpeechFix)
{
    double audioMs = ttsBytes / 32.0;
    double tookMs = tookUs / 1000.0;
    double rtf = audioMs > 0 ? tookMs / audioMs : 0.0;
    char figure[200];
    snprintf(figure, sizeof figure, "%swarm-up %" PRIu64 " ms, real-time factor %.5f (%.2f ms for %.0f ms of speech)",
             prefix, warmMs, rtf, tookMs, audioMs);
    c.cause = figure;
    c.With("warmup_ms", static_cast<double>(warmMs))
        .With("rtf", rtf, 6)
        .With("synth_ms", tookMs, 3)
        .With("speech_ms", audioMs);
    if (audioMs <= 0) {
        c.result = "no-speech";
        c.fix = noSpeechFix;
    } else if (tookMs > audioMs) {
        c.result = "too-slow";
        c.fix = "give the engine a faster core, or a lighter voice: slower than speech, the voice would stutter";
    }
}

void TtsCheck(Report &report, const std::string &resources)
{
    Check c{"tts", "ok", "", "", {}};
    if (!FliteEngineAvailable()) {
        report.Add({"tts",
                    "no-engine",
                    "this host was built without flite",
                    "install flite1-dev and rebuild the reference host",
                    {}});
        return;
    }
    std::string path = resources + "/Resource.irf";
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        report.Add({"tts",
                    "no-resources",
                    path + ": " + strerror(errno),
                    "give --resources DIR, the directory that holds Resource.irf",
                    {}});
        return;
    }
    report.Begin("tts", "synthesising a sentence");
    std::string image;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && image.size() < (1u << 20))
        image.append(buffer, n);
    fclose(f);
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(&image);
    entry.readProc = ReadResource;
    uintptr_t handle = 0;
    uint64_t t0 = MonotonicMs();
    if (FliteTtsCreate(&handle, nullptr, 0, 0, &entry, 1, 0, "") != 0 || handle == 0) {
        report.Add({"tts",
                    "no-resources",
                    path + ": the engine does not take it",
                    "reinstall the package that ships it (cusdll-host), or give --resources another DIR",
                    {}});
        return;
    }
    FliteTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&CountSamples));
    ttsBytes = 0;
    FliteTtsSynthText(handle, u"Ready.", -1);
    uint64_t warm = MonotonicMs() - t0;
    ttsBytes = 0;
    uint64_t t1 = MonotonicUs();
    FliteTtsSynthText(handle, u"In three hundred metres, turn left onto the ring road.", -1);
    uint64_t took = MonotonicUs() - t1;
    FliteTtsDestroy(handle);
    JudgeSpeech(c, "", warm, took, "reinstall flite's voice (libflite1)");
    report.Add(c);
}

// Each installed voice that has a sentence of its language (and the one
// --voice names), through the entries the module gets: the warm-up (the
// engine and voice loaded, a first word spoken) and the real-time factor on
// the sentence.  A voice asked for that is not there is a failure; others
// that are not installed are only counted.
void VoiceChecks(Report &report, const std::string &resources, const std::string &wanted)
{
    std::string path = resources + "/Resource.irf";
    std::string image;
    FILE *f = fopen(path.c_str(), "rb");
    char buffer[4096];
    for (size_t n; f != nullptr && (n = fread(buffer, 1, sizeof buffer, f)) > 0 && image.size() < (1u << 20);)
        image.append(buffer, n);
    if (f != nullptr)
        fclose(f);
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(&image);
    entry.readProc = ReadResource;
    std::vector<VoiceSample> voices;
    bool wantedListed = wanted.empty();
    for (const VoiceSample &v : VoiceSamples()) {
        wantedListed = wantedListed || wanted == v.voice;
        if (v.voice != std::string(kFliteVoice) || wanted == kFliteVoice)
            voices.push_back(v);
    }
    if (!wantedListed)
        voices.push_back({wanted.c_str(), wanted.c_str(), u"300, 500, 1000"});
    int missing = 0;
    for (const VoiceSample &v : voices) {
        Check c{std::string("tts-") + v.voice, "ok", "", "", {}};
        std::string why = CheckHostVoice(v.voice);
        if (!why.empty()) {
            if (wanted == v.voice)
                report.Add({c.name, "missing", why, "install the package named, or choose another --voice", {}});
            missing++;
            continue;
        }
        SetHostTtsVoice(v.voice);
        uintptr_t handle = 0;
        uint64_t t0 = MonotonicMs();
        if (HostTtsCreate(&handle, nullptr, 0, 0, &entry, 1, 0, "") != 0 || handle == 0) {
            report.Add({c.name, "no-resources", path + ": the engine does not take it", "reinstall the tts data", {}});
            continue;
        }
        HostTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&CountSamples));
        HostTtsSynthText(handle, u"1", -1);
        uint64_t warm = MonotonicMs() - t0;
        ttsBytes = 0;
        uint64_t t1 = MonotonicUs();
        HostTtsSynthText(handle, v.sentence, -1);
        uint64_t took = MonotonicUs() - t1;
        HostTtsDestroy(handle);
        JudgeSpeech(c, (std::string(v.language) + ": ").c_str(), warm, took,
                    "the voice produced no samples: reinstall espeak-ng-data");
        report.Add(c);
    }
    SetHostTtsVoice("");
    std::vector<std::string> languages = EspeakLanguages("");
    std::string figure = EspeakEngineAvailable() ? std::to_string(languages.size()) + " espeak-ng languages installed"
                                                 : "this host was built without espeak-ng: English only";
    if (missing > 0)
        figure += ", " + std::to_string(missing) + " of the voices above not installed";
    report.Add(Check{"tts-voices", "ok", figure, "", {}}.With("languages", static_cast<double>(languages.size())));
}

int RunDoctor(const ParsedArgs &args)
{
    int64_t baud = 4800;
    if (!args.Number("baud", 1, 4000000, &baud))
        return kExitUsage;
    if (!args.operands.empty())
        return args.Usage("takes no operands (got %s)", args.operands[0].c_str());
    Report report;
    report.json = args.Has("json");
    report.terminal = isatty(STDOUT_FILENO) == 1;
    std::string port = args.Value("port") != nullptr ? args.Value("port") : "COM2:";
    std::string resources = args.Value("resources") != nullptr ? args.Value("resources") : HostDataDir() + "/tts";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t t0 = MonotonicMs();

    bool loaded = false, windows = false;
    report.Begin("library", "loading");
    report.Add(LibraryCheck(&loaded));
    report.Add(WindowDirCheck(&windows));
    report.Begin("gps-port", "opening (1 s at most)");
    GpsListening listening;
    report.Add(GpsPortCheck(port, static_cast<uint32_t>(baud), &listening));
    // The port is listened to while the sound is checked.
    if (loaded) {
        SoundChecks(report, windows);
    } else {
        for (const char *name : {"sound-device", "endpoint", "voice-end", "sound-heard"})
            report.Add(Skipped(name, "no library"));
    }
    TtsCheck(report, resources);
    VoiceChecks(report, resources, args.Value("voice") != nullptr ? args.Value("voice") : "");
    report.Begin("gps-sentences", "listening (3 s)");
    report.Add(FinishGpsListen(listening));
    uint64_t took = MonotonicMs() - t0;
    if (report.json)
        JsonRecord("summary")
            .Field("t", took)
            .Field("ok", report.failures == 0)
            .Field("failures", static_cast<int64_t>(report.failures))
            .Print(stdout);
    else
        printf("%s in %.1f s\n",
               report.failures == 0 ? "all checks hold" : (std::to_string(report.failures) + " failed").c_str(),
               took / 1000.0);
    return report.failures == 0 ? kExitOk : kExitFailure;
}

const HostOption kDoctorOptions[] = {
    {"port", kValue, "DEV",
     "the GPS port as the module takes it: a path, COM1: .. COM9: (CUSDLL_COMn), or gpsd://HOST[:PORT][/DEVICE]; "
     "default COM2:"},
    {"baud", kValue, "N", "its rate (default 4800)"},
    {"resources", kValue, "DIR", "the TTS resources (default: the shipped tts data)"},
    {"voice", kValue, "NAME", "also check this voice (flite, or an espeak-ng voice); it must be installed"},
    {"json", kNoValue, nullptr,
     "one JSON record a check (class check: check, ok, result, cause, fix, figures), then a summary"},
};

} // namespace

const HostCommand kDoctorCommand = {
    "doctor",
    "doctor [--json] [--port DEV] [--baud N] [--resources DIR] [--voice NAME]",
    "check a head unit's bring-up in one go: library, windows, GPS, sound, TTS",
    "Checks, one line each: the library (loads, version, exports); the window directory;\n"
    "the GPS port as the module takes it (a serial port: exists, permission, no other\n"
    "reader, rate; gpsd: answers, version, receivers) and its sentences within 3 s; the\n"
    "sound server (answers within 1.5 s; named with its socket and process); the output\n"
    "(opens, within 2.5 s); a 2 s tone through the module timing the endpoint round\n"
    "trip and the voice end against the tone's length and the server's own drain of the\n"
    "same tone; where a sound server's monitor or a capture can be read, that the tone\n"
    "was heard and its latency; the TTS engine's warm-up and real-time factor.  Each\n"
    "line gives the check, its result (ok, skipped, or the failure's name), what was\n"
    "found and, for a failure, the fix.  On a terminal a progress line shows the check\n"
    "running.  Exit 0 when every check holds, 1 otherwise.  It takes about 6 s, 10 s\n"
    "at most.\n",
    kDoctorOptions,
    sizeof kDoctorOptions / sizeof kDoctorOptions[0],
    false,
    RunDoctor,
};
