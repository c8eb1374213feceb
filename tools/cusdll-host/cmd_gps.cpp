// cusdll-host gps: runs the module's GPS reader on a port or on replayed
// logs and prints the sentences it hands over.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "gps_sources.h"
#include "host.h"
#include "serial_check.h"

namespace {

struct GpsRun {
    bool json = false;
    bool byteMethod = false; // units digit 1: the delivered length counts the line feed
    int64_t maxCount = 0;    // 0 = no limit
    uint64_t startMs = 0;
    std::atomic<int64_t> sentences{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<uint64_t> lastSentenceMs{0};
    std::atomic<int> enumerations{0}; // replay passes the module has begun
    CusDllToWide hostToWide = nullptr;
    int nextLogNumber = 1;
    GpsdLink gpsd; // the check's connection, kept for the watch
};
GpsRun run;

void WriteAll(const char *bytes, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t wrote = write(STDOUT_FILENO, bytes + done, size - done);
        if (wrote > 0)
            done += static_cast<size_t>(wrote);
        else if (wrote < 0 && errno != EINTR)
            return; // what cannot be printed is not retried
    }
}

// The printed lines on their way out.  A write wakes whoever reads the
// output, which costs more than reading the sentence did.  A line that comes
// alone (kCloseMs or more after the one before: a receiver's 1 to 100 Hz, or
// the first of a burst) goes out at once; lines that follow each other
// closer than that gather here and leave in one write when the buffer fills
// or when the watching thread, woken by the first of them, finds them
// kBatchMs old.
constexpr uint64_t kCloseMs = 5, kBatchMs = 50;
struct HeldOutput {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    sem_t wake; // the watching thread's sleep; posted for the first line held
    char data[32 * 1024];
    size_t used = 0;
    uint64_t lastLineMs = 0;
    uint64_t heldSinceMs = 0; // when the first line now held came
};
HeldOutput held;

void Emit(const char *line, size_t size, uint64_t now)
{
    pthread_mutex_lock(&held.lock);
    bool first = false;
    if (held.used + size > sizeof held.data) {
        WriteAll(held.data, held.used);
        held.used = 0;
    }
    bool alone = now - held.lastLineMs >= kCloseMs;
    held.lastLineMs = now;
    if (held.used == 0 && alone) {
        WriteAll(line, size);
    } else if (size <= sizeof held.data) {
        first = held.used == 0;
        if (first)
            held.heldSinceMs = now;
        memcpy(held.data + held.used, line, size);
        held.used += size;
    }
    pthread_mutex_unlock(&held.lock);
    if (first)
        sem_post(&held.wake);
}

// Writes what is held; now == 0: whatever its age.  Returns when the held
// lines will be due (0: none held).
uint64_t FlushHeld(uint64_t now)
{
    pthread_mutex_lock(&held.lock);
    if (held.used > 0 && (now == 0 || now - held.heldSinceMs >= kBatchMs)) {
        WriteAll(held.data, held.used);
        held.used = 0;
    }
    uint64_t due = held.used > 0 ? held.heldSinceMs + kBatchMs : 0;
    pthread_mutex_unlock(&held.lock);
    return due;
}

// "%8llu %.*s\n", made by hand: printf costs the reader more than the read
// that brought the sentence.
void PrintLine(uint64_t t, const char *text, size_t length, uint64_t now)
{
    char line[8 + 20 + 1 + 256 + 1];
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + t % 10);
        t /= 10;
    } while (t != 0 && n < sizeof digits);
    size_t at = 0;
    for (size_t pad = n; pad < 8; ++pad)
        line[at++] = ' ';
    while (n > 0)
        line[at++] = digits[--n];
    line[at++] = ' ';
    size_t room = sizeof line - at - 1;
    size_t take = length < room ? length : room;
    memcpy(line + at, text, take);
    at += take;
    line[at++] = '\n';
    Emit(line, at, now);
}

// Prints one sentence; runs on the reader thread.  Sentences beyond
// --count are not printed, so the count is exact however fast they come.
void PrintingSink(const char *text, int32_t length)
{
    if (text == nullptr || length <= 0)
        return;
    int64_t n = run.sentences.fetch_add(1) + 1;
    if (run.maxCount > 0 && n > run.maxCount)
        return;
    run.bytes.fetch_add(length);
    uint64_t now = MonotonicMs();
    run.lastSentenceMs.store(now);
    uint64_t t = now - run.startMs;
    // The framed methods count the bytes before the line feed, which
    // follows them in the buffer; the byte method counts it.
    size_t raw = static_cast<size_t>(length);
    if (!run.byteMethod && text[length] == '\n')
        raw++;
    if (run.json) {
        std::string line = JsonRecord("sentence").Field("t", t).Field("length", length).Field("text", text, raw).Line();
        Emit(line.data(), line.size(), now);
        return;
    }
    int32_t shown = length;
    while (shown > 0 && (text[shown - 1] == '\n' || text[shown - 1] == '\r'))
        --shown;
    PrintLine(t, text, static_cast<size_t>(shown), now);
}

// The module converts the search pattern of the log directory at the start
// of every pass through the logs: that is how the host sees a replay wrap.
cusdll_wchar *WatchingToWide(const char *src, cusdll_wchar *dst, int32_t capacity)
{
    if (src != nullptr) {
        size_t n = strlen(src);
        static const char kPattern[] = "\\GPS_LOG\\*.*";
        // sizeof counts the terminating zero, hence the - 1. The length test comes first so that
        // src + n - ... cannot point before the start of a short string. Only the end is compared,
        // so any base directory in front of the pattern matches.
        if (n >= sizeof kPattern - 1 && strcmp(src + n - (sizeof kPattern - 1), kPattern) == 0)
            run.enumerations.fetch_add(1);
    }
    // Each call goes on to the converter that GpsHostConfig saved, null source included; the count
    // is only a side effect. hostToWide must therefore be set before the module gets this
    // function.
    return run.hostToWide(src, dst, capacity);
}

// The caller's buffer must hold 64 bytes. Each call uses up a number: when PrepareRecordDir found
// gps_0007.log as the highest, the first call gives gps_0008.log and the next gps_0009.log.
void NumberedLogName(char *name64) { snprintf(name64, 64, "gps_%04d.log", run.nextLogNumber++); }

std::string UserName(uid_t uid)
{
    const passwd *entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "user " + std::to_string(uid);
}

std::string GroupName(gid_t gid)
{
    const group *entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// Puts the current directory in front of a relative path, without resolving "." or "..". If the
// current directory cannot be read, the path comes back unchanged.
std::string Absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

int RemoveEntry(const char *path, const struct stat *, int, FTW *) { return remove(path); }

// A temporary directory that goes away on every way out of the command.
struct TempDir {
    std::string path;
    // An empty path means no directory was made, so there is nothing to remove. FTW_DEPTH visits
    // the contents before their directory, which remove needs because it fails on a directory that
    // is not empty. FTW_PHYS keeps the walk from following symbolic links, so a link is deleted
    // but not its target.
    ~TempDir()
    {
        if (!path.empty())
            nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

// Returns bare names, without the directory. Names that start with a dot are left out, as is
// whatever is not a regular file; stat follows links, so a link to a file counts. A directory that
// cannot be opened gives the same empty list as an empty one, so callers check access themselves.
std::vector<std::string> FilesIn(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat info;
        std::string full = dir + "/" + e->d_name;
        if (stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end()); // byte order, as the module's search returns them
    return names;
}

struct CopyResult {
    long lines = 0;
    long comments = 0;
};

// Copies a log into the replay directory, without its '#' lines when asked.
bool CopyLog(const std::string &from, const std::string &to, bool skipComments, CopyResult *result, std::string *why)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr) {
        *why = from + ": " + strerror(errno);
        return false;
    }
    FILE *out = fopen(to.c_str(), "wb");
    if (out == nullptr) {
        *why = to + ": " + strerror(errno);
        fclose(in);
        return false;
    }
    // getline allocates this buffer, grows it as needed and reuses it for each line, so it is
    // freed once, after the loop.
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    bool ok = true;
    while ((n = getline(&line, &capacity, in)) > 0) {
        result->lines++;
        // Only a '#' in the first column makes a comment line. It is counted whether or not it is
        // skipped, since PrepareReplay uses the count for its note when the lines stay in.
        if (line[0] == '#') {
            result->comments++;
            if (skipComments)
                continue;
        }
        if (fwrite(line, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
            ok = false;
    }
    free(line);
    // getline returns -1 both at the end of the file and on a read error; ferror tells the two
    // apart.
    if (ferror(in)) {
        *why = from + ": " + strerror(errno);
        ok = false;
    }
    fclose(in);
    // Buffered data may reach the disk only at fclose, so a full disk can show up here first.
    // fclose stands first in the condition so that the file is closed even when ok is already
    // false.
    if (fclose(out) != 0 || !ok) {
        // A read error has already filled why and is kept. This works only if the caller passes in
        // an empty string.
        if (why->empty())
            *why = to + ": cannot write";
        return false;
    }
    return true;
}

// Gives the number in a name such as gps_0012.log, here 12, and 0 for other names. The tail takes
// up to four characters, one more than "log" has, so that gps_7.logs is read as "logs" and turned
// down.
int LogNumber(const std::string &name)
{
    int number = 0;
    char tail[8];
    if (sscanf(name.c_str(), "gps_%d.%4s", &number, tail) == 2 && strcmp(tail, "log") == 0)
        return number;
    return 0;
}

const HostOption kGpsOptions[] = {
    {"port", kValue, "DEV", "serial device: a path, or COM1: .. COM9: (default COM2:); or gpsd://HOST[:PORT][/DEVICE]"},
    {"baud", kValue, "N", "speed (default 4800)"},
    {"method", kValue, "N", "read method: 0/2 event-driven, 1 byte by byte, 3 polled (default 3)"},
    {"init", kNoValue, nullptr, "send the receiver initialisation sentence at every open"},
    {"mode", kValue, "N", "gpsPortMode as a whole (overrides --method and --init)"},
    {"replay", kValue, "PATH", "replay a log file, or the files of a directory (repeatable)"},
    {"skip-comments", kNoValue, nullptr, "replay without the '#' comment lines of captures"},
    {"once", kNoValue, nullptr, "replay the logs once, then stop"},
    {"record", kValue, "DIR", "also record the raw bytes read to numbered logs in DIR"},
    {"append", kNoValue, nullptr, "record into a DIR that already holds logs (new files after them)"},
    {"cooperative", kNoValue, nullptr, "stop the reader cooperatively (device variant 3)"},
    {"seconds", kValue, "N", "stop after N seconds"},
    {"count", kValue, "N", "stop after exactly N sentences"},
    {"checksum", kValue, "MODE", "integrity gate: pass (default), flag or drop (sets CUSDLL_GPS_CHECKSUM)"},
    {"json", kNoValue, nullptr, "one JSON record per sentence (class \"sentence\")"},
};

// A serial device is checked by opening it; gpsd by connecting to it.
// gpsd takes no lock on its receiver, so the lock check misses it: a
// device gpsd reads is named, since two readers would split its bytes.
std::string CheckPort(const std::string &device, uint32_t baud)
{
    if (IsGpsdPort(device))
        return run.gpsd.Check(device);
    std::string why = CheckSerialPort(device, baud);
    std::string other = why.empty() ? OtherOpener(device) : "";
    if (other.compare(0, 5, "gpsd ") == 0)
        why = "busy: " + other + " reads it (read the receiver through gpsd instead: --port gpsd://)";
    return why;
}

bool PortPresent(const std::string &source, uint64_t quietMs)
{
    struct stat info;
    if (!IsGpsdPort(source))
        return stat(source.c_str(), &info) == 0;
    return quietMs < 1000 || run.gpsd.Answers(MonotonicMs());
}

const char *ReopenPause(const std::string &source) { return IsGpsdPort(source) ? "1 s" : "5 s"; }

// The gate's counts come from the module's raw log: with the gate on, a
// live source is always recorded (into a temporary directory without
// --record).
void ReportGate(const std::string &mode, bool replaying, const std::string &logDir, bool json)
{
    if (mode == "pass")
        return;
    if (replaying) {
        fprintf(stderr,
                "checksum %s: no counts while replaying (the module writes them into the raw log, which it "
                "keeps only for a live source)\n",
                mode.c_str());
        return;
    }
    // logDir must still exist at this point. With the gate on and no --record it is the temporary
    // directory, which RunGps removes only after the summary.
    GateCounts counts = LastGateCounts(logDir);
    fprintf(stderr, "checksum %s: bad checksum %u, no checksum %u, over-long %u, binary %u\n", mode.c_str(),
            counts.badChecksum, counts.noChecksum, counts.overLong, counts.binary);
    if (json)
        JsonRecord("gps-stats")
            .Field("mode", mode)
            .Field("bad_checksum", counts.badChecksum)
            .Field("no_checksum", counts.noChecksum)
            .Field("over_long", counts.overLong)
            .Field("binary", counts.binary)
            .Print(stdout);
}

// What the command line asks for, checked.
struct GpsOptions {
    int64_t baud = 4800;
    int64_t seconds = 0; // 0 = no limit
    int32_t portMode = 3;
    std::vector<std::string> replays;
    const char *record = nullptr; // --record DIR
    bool replaying = false;
    std::string port;     // --port as given
    std::string gateMode; // the checksum gate: pass, flag or drop
};

// The options, or the exit code of a refusal (kExitOk: go on).
int ReadGpsOptions(const ParsedArgs &args, GpsOptions *o)
{
    // -1 stands for no --mode. As -1 can also be typed, the choice further down asks
    // args.Has("mode") as well.
    int64_t method = 3, mode = -1;
    if (!args.Number("baud", 1, 4000000, &o->baud) || !args.Number("method", 0, 9, &method) ||
        !args.Number("mode", INT32_MIN, INT32_MAX, &mode) || !args.Number("seconds", 1, 86400 * 366, &o->seconds) ||
        !args.Number("count", 1, INT64_MAX, &run.maxCount))
        return kExitUsage;
    if (!args.operands.empty())
        return args.Usage("takes no operands (got %s); logs are given with --replay", args.operands[0].c_str());
    if (!SupportedBaudRate(o->baud))
        return args.Usage("--baud: %lld is not a rate the port can be set to (%s)", static_cast<long long>(o->baud),
                          SupportedBaudRates().c_str());
    o->replays = args.Values("replay");
    o->record = args.Value("record");
    o->replaying = !o->replays.empty();
    if (o->replaying && o->record != nullptr)
        return args.Usage("--replay and --record exclude each other");
    if (!o->replaying && (args.Has("once") || args.Has("skip-comments")))
        return args.Usage("--once and --skip-comments go with --replay");
    if (args.Has("append") && o->record == nullptr)
        return args.Usage("--append goes with --record DIR");
    if (o->replaying && args.Has("port"))
        return args.Usage("--replay and --port exclude each other");
    run.json = args.Has("json");
    if (!GateSetting(args.Value("checksum"), &o->gateMode))
        return args.Usage("--checksum (or CUSDLL_GPS_CHECKSUM): \"%s\" is none of pass, flag, drop",
                          o->gateMode.c_str());
    // Written back even when the setting came from the environment, so that the variable holds the
    // checked mode before the module starts.
    setenv("CUSDLL_GPS_CHECKSUM", o->gateMode.c_str(), 1);
    // The units digit of the port mode is the read method, and 10 is added for the initialisation
    // sentence: --method 1 --init gives 11. The test below takes the units digit again, so --mode
    // 11 is treated as the same method.
    o->portMode = mode >= 0 || args.Has("mode") ? static_cast<int32_t>(mode)
                                                : static_cast<int32_t>(method + (args.Has("init") ? 10 : 0));
    run.byteMethod = o->portMode % 10 == kByteByByteMethod;
    o->port = args.Value("port") != nullptr ? args.Value("port") : "";
    return kExitOk;
}

// The module replays BASE/GPS_LOG: the logs are copied there, in the order
// given (a directory's files in name order), into a temporary BASE.
int PrepareReplay(const ParsedArgs &args, const GpsOptions &o, TempDir *temp, std::string *base, std::string *source)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/cusdll-gps-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fprintf(stderr, "cusdll-host gps: cannot make a temporary directory: %s\n", strerror(errno));
        return kExitFailure;
    }
    // Handing the path to temp at once means that each later return, errors included, removes the
    // directory with whatever was copied so far.
    temp->path = *base = pattern;
    std::string logDir = *base + "/GPS_LOG";
    if (mkdir(logDir.c_str(), 0700) != 0) {
        fprintf(stderr, "cusdll-host gps: cannot make %s: %s\n", logDir.c_str(), strerror(errno));
        return kExitFailure;
    }
    // Counts across all --replay arguments, not for each one. If the first directory holds three
    // logs they become 0001.log to 0003.log, and the next argument starts at 0004.log. The zero
    // padding makes name order equal the order given, up to 9999 logs.
    int copied = 0;
    long comments = 0;
    for (const std::string &path : o.replays) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
            return args.Usage("--replay %s: %s", path.c_str(), strerror(errno));
        std::vector<std::string> files;
        if (S_ISDIR(info.st_mode)) {
            // FilesIn cannot report why a directory gave nothing, so access is tested first;
            // otherwise a missing permission would be reported as a directory without logs.
            if (access(path.c_str(), R_OK | X_OK) != 0)
                return args.Usage("--replay %s: the directory cannot be read: %s", path.c_str(), strerror(errno));
            for (const std::string &name : FilesIn(path))
                files.push_back(path + "/" + name);
            if (files.empty())
                return args.Usage("--replay %s: the directory holds no log files", path.c_str());
        } else if (S_ISREG(info.st_mode)) {
            files.push_back(path);
        } else {
            return args.Usage("--replay %s: neither a file nor a directory", path.c_str());
        }
        for (const std::string &file : files) {
            // The module builds the path in 80 wide characters: short names.
            char name[16];
            snprintf(name, sizeof name, "%04d.log", ++copied);
            CopyResult result;
            std::string why;
            if (!CopyLog(file, logDir + "/" + name, args.Has("skip-comments"), &result, &why)) {
                fprintf(stderr, "cusdll-host gps: --replay: %s\n", why.c_str());
                return kExitUsage;
            }
            comments += result.comments;
        }
    }
    if (comments > 0 && !args.Has("skip-comments"))
        fprintf(stderr,
                "gps: note: the logs hold %ld '#' comment line%s, replayed as sentences (--skip-comments "
                "leaves them out)\n",
                comments, comments == 1 ? "" : "s");
    *source = std::to_string(copied) + (copied == 1 ? " log" : " logs");
    return kExitOk;
}

// --record DIR: a directory the module can write its numbered logs into,
// after those already there only when --append says so.
int PrepareRecordDir(const ParsedArgs &args, const char *record, std::string *base)
{
    *base = Absolute(record);
    struct stat info;
    if (stat(base->c_str(), &info) != 0) {
        if (mkdir(base->c_str(), 0700) != 0)
            return args.Usage("--record %s: cannot make it: %s", record, strerror(errno));
    } else if (!S_ISDIR(info.st_mode)) {
        return args.Usage("--record %s: not a directory", record);
    } else if (info.st_uid != geteuid()) {
        return args.Usage("--record %s: refused: it belongs to %s (mode %04o), who decides what is in it and could "
                          "put links or files in the place of the logs; record into a directory of your own",
                          record, UserName(info.st_uid).c_str(), static_cast<unsigned>(info.st_mode & 07777));
    } else if ((info.st_mode & S_IWOTH) != 0) {
        return args.Usage("--record %s: refused: every user can write there (mode %04o), so another could put links "
                          "or files in the place of the logs; chmod o-w %s, or choose another directory",
                          record, static_cast<unsigned>(info.st_mode & 07777), record);
    } else if ((info.st_mode & S_IWGRP) != 0) {
        fprintf(stderr,
                "gps: note: --record %s: group %s can write there too (mode %04o); the module writes no log through "
                "a link or a file of theirs, but chmod g-w %s keeps them out\n",
                record, GroupName(info.st_gid).c_str(), static_cast<unsigned>(info.st_mode & 07777), record);
    }
    if (access(base->c_str(), W_OK | X_OK) != 0)
        return args.Usage("--record %s: cannot write there: %s", record, strerror(errno));
    int highest = 0;
    bool logs = false;
    for (const std::string &name : FilesIn(*base)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            logs = true;
        highest = std::max(highest, LogNumber(name));
    }
    if (logs && !args.Has("append"))
        return args.Usage("--record %s: the directory already holds logs (--append adds new ones after "
                          "them, or choose an empty directory)",
                          record);
    run.nextLogNumber = highest + 1;
    if (base->size() + 64 >= sizeof(HostConfig::baseDir))
        return args.Usage("--record %s: the path is too long for the module (at most %zu bytes)", record,
                          sizeof(HostConfig::baseDir) - 65);
    return kExitOk;
}

// The port is opened and set to the rate first, so that a missing device,
// a permission, a busy port or a rate is named before the module starts;
// the recording directory, an option, before that.
int PreparePort(const ParsedArgs &args, const GpsOptions &o, TempDir *temp, std::string *base, std::string *source)
{
    if (o.record != nullptr) {
        int status = PrepareRecordDir(args, o.record, base);
        if (status != kExitOk)
            return status;
    }
    std::string how;
    std::string device = ResolvePortName(o.port, &how);
    std::string why = CheckPort(device, static_cast<uint32_t>(o.baud));
    if (!why.empty()) {
        fprintf(stderr, "cusdll-host gps: port %s%s%s: %s\n", device.c_str(), how.empty() ? "" : ", ", how.c_str(),
                why.c_str());
        return kExitFailure;
    }
    *source = device;
    if (o.record != nullptr)
        return kExitOk;
    if (o.gateMode != "pass") {
        char pattern[] = "/tmp/cusdll-gps-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            fprintf(stderr, "cusdll-host gps: cannot make a temporary directory: %s\n", strerror(errno));
            return kExitFailure;
        }
        temp->path = *base = pattern;
    }
    return kExitOk;
}

HostConfig GpsHostConfig(const ParsedArgs &args, const GpsOptions &o, const std::string &base)
{
    HostConfig config = MakeHostConfig(base);
    config.gpsSentenceSink = PrintingSink;
    config.gpsLogName = NumberedLogName;
    // The original converter must be saved before it is replaced. In the other order
    // WatchingToWide would end up calling itself without end.
    run.hostToWide = config.toWide;
    config.toWide = WatchingToWide;
    config.gpsPortMode = o.portMode;
    config.baudRate = static_cast<int32_t>(o.baud);
    // Replay wins over the rest. A live source is recorded when the user asked for it or when the
    // gate is on, because ReportGate needs the raw log; otherwise the port is read without a log.
    config.gpsSourceMode = o.replaying                                   ? kGpsSourceReplay
                           : o.record != nullptr || o.gateMode != "pass" ? kGpsSourceRecorded
                                                                         : kGpsSourcePort;
    config.deviceCode = args.Has("cooperative") ? kCooperativeDeviceCode : 0;
    if (!o.replaying && !o.port.empty()) {
        if (o.port.size() < sizeof config.portName) {
            snprintf(config.portName, sizeof config.portName, "%s", o.port.c_str());
        } else {
            // Too long for the module's 16-byte name: reach it as COM9:.
            fprintf(stderr,
                    "gps: note: %s is longer than the 15 bytes of portName; reaching it as COM9: through "
                    "CUSDLL_COM9\n",
                    o.port.c_str());
            setenv("CUSDLL_COM9", o.port.c_str(), 1);
            snprintf(config.portName, sizeof config.portName, "COM9:");
        }
    }
    return config;
}

// What the status lines have said so far: a silence, a port that goes and
// comes back, a replay that starts the logs again.
struct GpsWatch {
    bool silenceReported = false;
    bool gone = false;     // the device node is missing
    uint64_t lostAtMs = 0; // non-zero: lost, and no sentence since
    // Starts at 1 because the first pass is the normal start. Only the second enumeration means
    // that the logs have been played through.
    int passesSeen = 1;
};

// One look at the run, every 100 ms; false when it is over (--seconds,
// --count, or --once at the end of the logs).
bool WatchStep(const ParsedArgs &args, const GpsOptions &o, const std::string &source, GpsWatch *w)
{
    uint64_t now = MonotonicMs();
    if (o.seconds > 0 && now - run.startMs >= static_cast<uint64_t>(o.seconds) * 1000)
        return false;
    // The sink goes on counting past the limit between two looks, so the test is >= and not
    // equality.
    if (run.maxCount > 0 && run.sentences.load() >= run.maxCount)
        return false;
    int passes = run.enumerations.load();
    if (o.replaying && passes > w->passesSeen) {
        w->passesSeen = passes;
        if (args.Has("once")) {
            fprintf(stderr, "gps: replay: every log played once\n");
            return false;
        }
        fprintf(stderr, "gps: replay: every log played; starting again with the first\n");
    }
    uint64_t last = run.lastSentenceMs.load();
    // Only a sentence newer than the loss proves that the reader has the port open again; the
    // device node coming back is not enough. The mark therefore outlives w->gone and is cleared
    // here.
    if (w->lostAtMs != 0 && last > w->lostAtMs) {
        fprintf(stderr, "gps: reopened: data from %s again\n", source.c_str());
        w->lostAtMs = 0;
    }
    uint64_t quiet = now - last;
    if (quiet < 1000) {
        // Fresh data re-arms the note, so one silence is reported once and not at every look.
        w->silenceReported = false;
    } else if (o.replaying && quiet >= 1500 && !w->silenceReported) {
        fprintf(stderr, "gps: replay: at the end of a log; the reader takes the next one after its retry "
                        "pauses (5 s of empty reads, then 3 s; 5 s more before it starts the logs again)\n");
        // The replay note comes sooner than the live one, 1.5 s against 3 s. The live note is also
        // held back while lostAtMs is set, since the loss has already been reported.
        w->silenceReported = true;
    } else if (!o.replaying && w->lostAtMs == 0 && quiet >= 3000 && !w->silenceReported) {
        fprintf(stderr,
                "gps: waiting for data: nothing from %s for 3 s (receiver powered?  right --baud?  "
                "methods 0 and 2 deliver only in bursts of about 1 KiB)\n",
                source.c_str());
        w->silenceReported = true;
    }
    if (!o.replaying) {
        bool present = PortPresent(source, quiet);
        // The gone flag turns a state into an event: a message appears only when presence changes,
        // not ten times a second while the device is missing.
        if (!present && !w->gone) {
            fprintf(stderr, "gps: port lost: %s is gone; the reader tries to reopen it every %s\n", source.c_str(),
                    ReopenPause(source));
            w->gone = true;
            w->lostAtMs = now;
        } else if (present && w->gone) {
            fprintf(stderr, "gps: %s is back; waiting for the reader to reopen it\n", source.c_str());
            w->gone = false;
        }
    }
    return true;
}

// How long the watch sleeps before its next look.  While sentences flow
// nothing it reports can change until the line has been quiet for a second,
// so it looks once a second then (at a receiver's 10 Hz, ten looks a second
// would cost as much as reading the sentences); a quiet or lost line, a
// replay and --count are watched every 100 ms.  --seconds is kept to.
useconds_t WatchPauseUs(const GpsOptions &o, const GpsWatch &w)
{
    const uint64_t kStepMs = 100, kFlowingMs = 1000;
    uint64_t now = MonotonicMs();
    uint64_t wakeAt = now + kStepMs;
    uint64_t last = run.lastSentenceMs.load();
    bool flowing = now - last < kFlowingMs && last != run.startMs;
    if (flowing && !o.replaying && run.maxCount == 0 && !w.gone && w.lostAtMs == 0)
        wakeAt = std::max(wakeAt, last + kFlowingMs);
    if (o.seconds > 0)
        wakeAt = std::min(wakeAt, std::max(now, run.startMs + static_cast<uint64_t>(o.seconds) * 1000));
    return static_cast<useconds_t>((wakeAt - now) * 1000);
}

// Until the watch's next look, held lines' due time (0: none) or the first
// line held; an interrupt ends it too.
void SleepWatching(useconds_t pauseUs, uint64_t heldDueMs)
{
    uint64_t now = MonotonicMs();
    uint64_t until = now + pauseUs / 1000;
    if (heldDueMs != 0 && heldDueMs < until)
        until = heldDueMs > now ? heldDueMs : now;
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    uint64_t ns = static_cast<uint64_t>(at.tv_nsec) + (until - now) * 1000000u;
    at.tv_sec += static_cast<time_t>(ns / 1000000000u);
    at.tv_nsec = static_cast<long>(ns % 1000000000u);
    sem_clockwait(&held.wake, CLOCK_MONOTONIC, &at);
}

int GpsSummary(const GpsOptions &o, const std::string &base, const std::string &source)
{
    int64_t delivered = run.sentences.load();
    // Sentences after the limit were counted but not printed: with --count 10 and 12 deliveries
    // the summary says 10. The byte total needs no such cut, because the sink adds only the bytes
    // of printed sentences.
    if (run.maxCount > 0 && delivered > run.maxCount)
        delivered = run.maxCount;
    double elapsed = static_cast<double>(MonotonicMs() - run.startMs) / 1000.0;
    fprintf(stderr, "sentences %lld, bytes %lld, seconds %.1f%s%s\n", static_cast<long long>(delivered),
            static_cast<long long>(run.bytes.load()), elapsed, o.record != nullptr ? ", raw logs in " : "",
            o.record != nullptr ? base.c_str() : "");
    ReportGate(o.gateMode, o.replaying, base, run.json);
    // Tested before the empty result, so a run interrupted before the first sentence returns the
    // interrupt code and not a failure.
    if (InterruptCount() > 0)
        return kExitInterrupted;
    if (delivered == 0) {
        fprintf(stderr, "cusdll-host gps: no sentence arrived from %s in %.1f s\n", source.c_str(), elapsed);
        return kExitFailure;
    }
    return kExitOk;
}

int RunGps(const ParsedArgs &args)
{
    GpsOptions o;
    int status = ReadGpsOptions(args, &o);
    TempDir temp;
    std::string base = ".";
    std::string source;
    if (status == kExitOk)
        status =
            o.replaying ? PrepareReplay(args, o, &temp, &base, &source) : PreparePort(args, o, &temp, &base, &source);
    if (status != kExitOk)
        return status;
    HostConfig config = GpsHostConfig(args, o, base);

    CatchInterrupts();
    fprintf(stderr, "gps: reading %s%s\n", source.c_str(),
            o.record != nullptr ? (", recording into " + base).c_str() : "");
    fflush(stdout); // the sentences go past stdio, after anything it holds
    sem_init(&held.wake, 0, 0);
    run.startMs = MonotonicMs();
    run.lastSentenceMs.store(run.startMs);
    module.BeforSysInit(&config);
    // The reader starts with interrupts blocked, so that they reach this
    // thread and end its sleep at once.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, &before);
    module.StartUpGPSThread();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    GpsWatch watch;
    while (InterruptCount() == 0 && WatchStep(args, o, source, &watch))
        SleepWatching(WatchPauseUs(o, watch), FlushHeld(MonotonicMs()));
    module.ShutDownGPSThread();
    module.ExitNavi();
    FlushHeld(0);
    return GpsSummary(o, base, source);
}

} // namespace

const HostCommand kGpsCommand = {
    "gps",
    "gps [options]",
    "run the GPS reader and print sentences (see 'gps --help')",
    "Runs the module's GPS reader on a serial port (the port is opened and set to the rate\n"
    "first, so a missing device, a permission, a busy port or a rate is named before the\n"
    "module starts) or on replayed logs, one sentence per 100 ms, and prints each sentence\n"
    "with the milliseconds since the start.  Replay starts the logs again after the last\n"
    "one, after the reader's retry pauses.  Status lines and a summary go to standard error.\n"
    "JSON records: {\"class\":\"sentence\",\"t\":MS,\"length\":N,\"text\":S}, text with its line feed.\n",
    kGpsOptions,
    sizeof kGpsOptions / sizeof kGpsOptions[0],
    true,
    RunGps,
};
