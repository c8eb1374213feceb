// cusdll-host gps: runs the module's GPS reader on a port or a replay
// directory and prints the sentences it hands over.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "host.h"

namespace {

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

struct GpsRun {
    bool json = false;
    long maxCount = 0; // 0 = no limit
    double startSec = 0;
    std::atomic<long> sentences{0};
    std::atomic<long> bytes{0};
};
GpsRun run;

double NowSec()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Prints one sentence with its time since the start; runs on the reader
// thread.  Line ends are not printed (the framed methods leave the line
// feed out, the byte-by-byte method counts it).
void PrintingSink(const char *text, int32_t length)
{
    if (text == nullptr || length <= 0)
        return;
    run.sentences.fetch_add(1);
    run.bytes.fetch_add(length);
    int32_t shown = length;
    while (shown > 0 && (text[shown - 1] == '\n' || text[shown - 1] == '\r'))
        --shown;
    double t = NowSec() - run.startSec;
    if (!run.json) {
        printf("%9.3f %.*s\n", t, static_cast<int>(shown), text);
    } else {
        printf("{\"t\":%.3f,\"length\":%d,\"text\":\"", t, static_cast<int>(length));
        for (int32_t i = 0; i < shown; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\')
                printf("\\%c", c);
            else if (c < 0x20 || c >= 0x7F)
                printf("\\u%04x", c);
            else
                putchar(c);
        }
        printf("\"}\n");
    }
    fflush(stdout);
}

void Usage(FILE *out)
{
    fprintf(out, "usage: cusdll-host gps [options]\n"
                 "  --port DEV      serial device: a path or COM1: .. COM9: (default COM2:)\n"
                 "  --baud N        speed (default 4800)\n"
                 "  --method N      read method: 0/2 event-driven, 1 byte by byte, 3 polled (default 3)\n"
                 "  --init          send the receiver initialisation sentence at every open\n"
                 "  --mode N        gpsPortMode as a whole (overrides --method and --init)\n"
                 "  --replay DIR    replay the log files of DIR instead of reading a port\n"
                 "  --record [DIR]  record the raw bytes read to numbered logs in DIR (default: the base)\n"
                 "  --base DIR      the module's base directory (default: a fresh temporary one)\n"
                 "  --cooperative   stop the reader cooperatively (device variant 3)\n"
                 "  --seconds N     stop after N seconds (default: until Ctrl-C)\n"
                 "  --count N       stop after N sentences\n"
                 "  --json          one JSON object per sentence instead of text lines\n"
                 "Each sentence is printed with the seconds since the start; a summary follows on stderr.\n");
}

bool ParseNumber(const char *text, long &value)
{
    char *end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

std::string Absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

} // namespace

int CmdGps(int argc, char **argv)
{
    std::string port, replay, record, base;
    long baud = 0, method = 3, mode = -1, seconds = 0;
    bool init = false, recording = false, cooperative = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        long number = 0;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return kExitOk;
        } else if (arg == "--port" && hasValue) {
            port = argv[++i];
        } else if (arg == "--baud" && hasValue && ParseNumber(argv[i + 1], number) && number > 0) {
            baud = number;
            ++i;
        } else if (arg == "--method" && hasValue && ParseNumber(argv[i + 1], number) && number >= 0 && number <= 9) {
            method = number;
            ++i;
        } else if (arg == "--mode" && hasValue && ParseNumber(argv[i + 1], number)) {
            mode = number;
            ++i;
        } else if (arg == "--init") {
            init = true;
        } else if (arg == "--replay" && hasValue) {
            replay = argv[++i];
        } else if (arg == "--record") {
            recording = true;
            if (hasValue && strncmp(argv[i + 1], "--", 2) != 0)
                record = argv[++i];
        } else if (arg == "--base" && hasValue) {
            base = argv[++i];
        } else if (arg == "--cooperative") {
            cooperative = true;
        } else if (arg == "--seconds" && hasValue && ParseNumber(argv[i + 1], number) && number > 0) {
            seconds = number;
            ++i;
        } else if (arg == "--count" && hasValue && ParseNumber(argv[i + 1], number) && number > 0) {
            run.maxCount = number;
            ++i;
        } else if (arg == "--json") {
            run.json = true;
        } else {
            fprintf(stderr, "cusdll-host gps: bad option %s\n", arg.c_str());
            Usage(stderr);
            return kExitUsage;
        }
    }
    if (!replay.empty() && recording) {
        fprintf(stderr, "cusdll-host gps: --replay and --record exclude each other\n");
        return kExitUsage;
    }
    if (!record.empty())
        base = record; // log names are relative to the base directory
    if (base.empty()) {
        char temp[] = "/tmp/cusdll-gps-XXXXXX";
        if (mkdtemp(temp) == nullptr) {
            fprintf(stderr, "cusdll-host gps: cannot make a base directory\n");
            return kExitFailure;
        }
        base = temp;
    }
    base = Absolute(base);
    mkdir(base.c_str(), 0755);
    if (base.size() >= sizeof(HostConfig::baseDir)) {
        fprintf(stderr, "cusdll-host gps: base directory path too long\n");
        return kExitUsage;
    }
    if (!replay.empty()) {
        struct stat info;
        if (stat(replay.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            fprintf(stderr, "cusdll-host gps: %s is not a directory\n", replay.c_str());
            return kExitUsage;
        }
        // The module replays BASE/GPS_LOG.
        std::string logDir = base + "/GPS_LOG";
        std::string target = Absolute(replay);
        if (target != logDir) {
            unlink(logDir.c_str());
            if (symlink(target.c_str(), logDir.c_str()) != 0) {
                fprintf(stderr, "cusdll-host gps: cannot link %s as %s\n", target.c_str(), logDir.c_str());
                return kExitFailure;
            }
        }
    }

    HostConfig config = MakeHostConfig(base);
    config.gpsSentenceSink = PrintingSink;
    config.gpsPortMode = mode >= 0 ? static_cast<int32_t>(mode) : static_cast<int32_t>(method + (init ? 10 : 0));
    config.baudRate = static_cast<int32_t>(baud);
    config.gpsSourceMode = !replay.empty() ? 1 : recording ? 2 : 0;
    config.deviceCode = cooperative ? 3000 : 0;
    if (!port.empty()) {
        if (port.size() < sizeof config.portName) {
            snprintf(config.portName, sizeof config.portName, "%s", port.c_str());
        } else {
            // Too long for the module's 16-byte name: reach it as COM9:.
            setenv("CUSDLL_COM9", port.c_str(), 1);
            snprintf(config.portName, sizeof config.portName, "COM9:");
        }
    }

    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
    run.startSec = NowSec();
    module.BeforSysInit(&config);
    module.StartUpGPSThread();
    while (!interrupted) {
        if (seconds > 0 && NowSec() - run.startSec >= static_cast<double>(seconds))
            break;
        if (run.maxCount > 0 && run.sentences.load() >= run.maxCount)
            break;
        usleep(20000);
    }
    module.ShutDownGPSThread();
    module.ExitNavi();
    fprintf(stderr, "sentences %ld, bytes %ld, seconds %.1f%s%s\n", run.sentences.load(), run.bytes.load(),
            NowSec() - run.startSec, recording ? ", raw logs in " : "", recording ? base.c_str() : "");
    return kExitOk;
}
