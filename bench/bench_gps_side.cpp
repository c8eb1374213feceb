// The GPS reader side by side on the same feed, at the rates receivers send
// (10, 100 and 1000 sentences/s) and flat out: the module in each read
// method (loaded with dlopen, as a host loads it), a floor (a minimal
// reader: poll + read + line framing on the same kind of pty), gpsd alone,
// the module reading through gpsd (gpsd://) beside gpspipe -r on that gpsd,
// and the reference host's `gps` command printing into a pipe.
//
// Every reader runs once per rate in each round, right after a run of the
// floor, in an order that turns with the round, so a change in the
// machine's load falls on all of them; the table gives the median over the
// rounds with the smallest and largest value, and each reader's ratio to
// the floor run just before it (the module through gpsd: to gpspipe in the
// same run).  The feeder and the reader sit on cores of their own.
//
// Per reader: µs of CPU per sentence (the reading thread's run time from
// /proc/.../schedstat, which is the figure getrusage gives a thread for
// itself, in ns; processes: all their threads), wake-ups per sentence
// (voluntary context switches: every blocking wait that ended), latency
// p50 from the write into the master to the sink (rates only), and heap
// allocations while reading.  The module's sink checks every sentence
// against the feed; a lost or changed sentence is printed.
//
// Run: build/bench/bench_gps_side [options] [captures-dir]
//   --rounds N       rounds (default 7)
//   --seconds S      length of a run at a fixed rate (default 2; at least 20 sentences)
//   --rates LIST     e.g. 10,100,1000,0 (0 = flat out; default all four)
//   --rows LIST      of floor,m0,m1,m2,m3,gpsd,via-gpsd,host (default all)
//   --cores A,B[,C[,D]]  feeder, reader, the host's pipe reader and gpspipe, gpsd beside a
//                    client (default the last four)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "cusdll.h"
#include "support/alloc_counter.h"
#include "support/fake_host.h"

namespace {

double NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

int feederCore = -1, readerCore = -1, otherCore = -1, gpsdCore = -1;

void Pin(pid_t tid, int core)
{
    if (core < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(tid, sizeof set, &set);
}

pid_t SelfTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---- Feed -------------------------------------------------------------------

std::vector<std::string> feed; // each ends in a line feed
std::string feedBytes;         // all of it, for the flat-out writer
std::vector<double> writeUs, receiveUs;
size_t runLength = 0; // sentences in the current run: the first runLength of the feed

void LoadFeed(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::string bytes = fakehost::ReadWholeFile(dir + "/" + n);
        for (size_t at = 0; at < bytes.size();) {
            size_t end = bytes.find('\n', at);
            if (end == std::string::npos)
                break;
            std::string line = bytes.substr(at, end + 1 - at);
            at = end + 1;
            if (line[0] == '$' && line.size() <= 255 && line.find('$', 1) == std::string::npos &&
                line.find('\0') == std::string::npos)
                feed.push_back(line);
        }
    }
    if (feed.empty()) { // no captures: a stand-in of the same shape
        for (size_t i = 0; i < 6000; ++i)
            feed.push_back("$GPGGA," + std::to_string(100000 + i) +
                           ".00,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47\r\n");
        printf("no captures in %s: a synthetic feed\n", dir.c_str());
    }
}

struct Pty {
    int master = -1, slave = -1;
    char name[128] = {};
    bool Open()
    {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return false;
        termios tio;
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        return true;
    }
    void Close()
    {
        close(master);
        close(slave);
    }
};

void WriteAll(int fd, const char *data, size_t size)
{
    for (size_t at = 0; at < size;) {
        ssize_t n = write(fd, data + at, size - at);
        if (n > 0)
            at += static_cast<size_t>(n);
    }
}

// Writes the run's sentences into the master: one per 1/rate s slot, or
// (rate 0) everything as fast as the reader takes it.  Allocates nothing.
void Feed(int master, int rate)
{
    Pin(SelfTid(), feederCore);
    if (rate == 0) {
        size_t bytes = 0;
        for (size_t i = 0; i < runLength; ++i)
            bytes += feed[i].size();
        double now = NowUs();
        for (size_t i = 0; i < runLength; ++i)
            writeUs[i] = now;
        WriteAll(master, feedBytes.data(), bytes);
        return;
    }
    long period = 1000000000L / rate;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (size_t i = 0; i < runLength; ++i) {
        next.tv_nsec += period;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        writeUs[i] = NowUs();
        WriteAll(master, feed[i].data(), feed[i].size());
    }
}

// ---- CPU time and wake-ups ----------------------------------------------------

struct Usage {
    double cpuUs = 0;
    long wakes = 0; // voluntary context switches
};

Usage TaskUsage(const std::string &taskDir)
{
    Usage u;
    if (FILE *f = fopen((taskDir + "/schedstat").c_str(), "r")) {
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1)
            u.cpuUs = static_cast<double>(ns) / 1000.0;
        fclose(f);
    }
    if (FILE *f = fopen((taskDir + "/status").c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr)
            if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
                u.wakes = atol(line + 24);
        fclose(f);
    }
    return u;
}

std::vector<long> Tasks(const std::string &dir)
{
    std::vector<long> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(atol(e->d_name));
        closedir(d);
    }
    return out;
}

// Every thread of a process, by thread id, so that one that ends or starts
// between two samples is not counted as a difference of totals.
std::map<long, Usage> ProcessUsage(pid_t pid)
{
    std::map<long, Usage> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task/";
    for (long t : Tasks(base))
        out[t] = TaskUsage(base + std::to_string(t));
    return out;
}

Usage Difference(const std::map<long, Usage> &from, const std::map<long, Usage> &to)
{
    Usage d;
    for (const auto &[tid, u] : to) {
        auto was = from.find(tid);
        d.cpuUs += u.cpuUs - (was != from.end() ? was->second.cpuUs : 0);
        d.wakes += u.wakes - (was != from.end() ? was->second.wakes : 0);
    }
    return d;
}

void PinProcess(pid_t pid, int core)
{
    for (long t : Tasks("/proc/" + std::to_string(pid) + "/task/"))
        Pin(static_cast<pid_t>(t), core);
}

std::string SelfTask(long tid) { return "/proc/self/task/" + std::to_string(tid); }

struct Sample {
    bool ok = false;
    size_t delivered = 0, wrong = 0;
    double cpuUs = -1; // per sentence
    double wakes = -1; // per sentence
    double p50 = -1;   // µs, rates only
    long allocations = -1;
};

void Finish(Sample &s, const Usage &used, int rate)
{
    if (s.delivered == 0)
        return;
    s.ok = s.delivered == runLength && s.wrong == 0;
    s.cpuUs = used.cpuUs / static_cast<double>(s.delivered);
    s.wakes = static_cast<double>(used.wakes) / static_cast<double>(s.delivered);
    if (rate == 0)
        return;
    std::vector<double> lat;
    for (size_t i = 0; i < runLength; ++i)
        if (receiveUs[i] > 0)
            lat.push_back(receiveUs[i] - writeUs[i]);
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        s.p50 = lat[lat.size() / 2];
    }
}

// ---- The module -----------------------------------------------------------------

struct Module {
    void *lib = nullptr;
    int32_t (*beforSysInit)(const HostConfig *) = nullptr;
    int32_t (*startUp)() = nullptr;
    int32_t (*shutDown)() = nullptr;
    int32_t (*exitNavi)() = nullptr;
} module;

std::atomic<size_t> sinkIndex{0};
std::atomic<size_t> sinkWrong{0};
int sinkMethod = 0;

void CheckingSink(const char *text, int32_t length)
{
    double now = NowUs();
    size_t i = sinkIndex.load(std::memory_order_relaxed);
    if (i >= runLength) {
        sinkWrong.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::string &want = feed[i];
    size_t n = sinkMethod == 1 ? want.size() : want.size() - 1;
    if (static_cast<size_t>(length) != n || memcmp(text, want.data(), n) != 0)
        sinkWrong.fetch_add(1, std::memory_order_relaxed);
    receiveUs[i] = now;
    sinkIndex.store(i + 1, std::memory_order_release);
}

std::atomic<size_t> counted{0};
void CountingSink(const char *, int32_t) { counted.fetch_add(1, std::memory_order_relaxed); }

// The reader thread the start-up created, pinned to the reader's core.
long StartReader()
{
    std::vector<long> before = Tasks("/proc/self/task");
    module.startUp();
    long reader = 0;
    for (int i = 0; i < 200 && reader == 0; ++i) {
        usleep(1000);
        for (long t : Tasks("/proc/self/task"))
            if (std::find(before.begin(), before.end(), t) == before.end())
                reader = t;
    }
    Pin(static_cast<pid_t>(reader), readerCore);
    return reader;
}

Sample RunModule(int method, int rate)
{
    Sample s;
    Pty pty;
    if (!pty.Open())
        return s;
    unsetenv("CUSDLL_GPS_CHECKSUM");
    setenv("CUSDLL_COM4", pty.name, 1);
    HostConfig config = fakehost::MakeConfig();
    snprintf(config.portName, sizeof config.portName, "COM4:");
    config.gpsPortMode = method;
    config.baudRate = 115200;
    config.deviceCode = 3000;
    config.gpsSentenceSink = CheckingSink;
    sinkMethod = method;
    sinkIndex = 0;
    sinkWrong = 0;
    std::fill(receiveUs.begin(), receiveUs.end(), 0.0);
    module.beforSysInit(&config);
    std::string task = SelfTask(StartReader());
    usleep(200000); // opened, purged, waiting
    // The event-driven method reads whole blocks: zero bytes (noise the
    // framing drops at the cost of one pass over them) push the last
    // sentences through.
    const std::string pad(2048, '\0');
    std::atomic<bool> go{false};
    std::thread feeder([&] { // made before the count: a thread's start allocates
        while (!go.load())
            usleep(100);
        Feed(pty.master, rate);
    });
    Usage u0 = TaskUsage(task);
    long alloc0 = bench::Allocations();
    go = true;
    feeder.join();
    double deadline = NowUs() + 10e6;
    while (sinkIndex.load() < runLength && NowUs() < deadline) {
        if (method == 0 || method == 2)
            WriteAll(pty.master, pad.data(), pad.size());
        usleep(20000);
    }
    long alloc1 = bench::Allocations(); // before the /proc reads, which allocate
    Usage u1 = TaskUsage(task);
    module.shutDown();
    module.exitNavi();
    pty.Close();
    s.delivered = sinkIndex.load();
    s.wrong = sinkWrong.load();
    s.allocations = BENCH_COUNTS_ALLOCATIONS ? alloc1 - alloc0 : -1;
    Finish(s, Usage{u1.cpuUs - u0.cpuUs, u1.wakes - u0.wakes}, rate);
    return s;
}

// ---- The floor: poll + read + line framing -------------------------------------

Sample RunFloor(int rate)
{
    Sample s;
    Pty pty;
    if (!pty.Open())
        return s;
    std::fill(receiveUs.begin(), receiveUs.end(), 0.0);
    std::atomic<long> tid{0};
    std::atomic<size_t> lines{0};
    std::atomic<size_t> wrong{0};
    std::atomic<bool> sampled{false};
    std::thread reader([&] {
        Pin(SelfTid(), readerCore);
        tid = SelfTid();
        char buf[4096];
        char line[256];
        size_t used = 0, n = 0;
        pollfd p = {pty.slave, POLLIN, 0};
        while (n < runLength) {
            if (poll(&p, 1, 2000) <= 0)
                break;
            ssize_t got = read(pty.slave, buf, sizeof buf);
            if (got <= 0)
                break;
            double now = NowUs();
            for (ssize_t i = 0; i < got; ++i) {
                if (used < sizeof line)
                    line[used++] = buf[i];
                if (buf[i] == '\n') {
                    if (n < runLength) {
                        if (used != feed[n].size() || memcmp(line, feed[n].data(), used) != 0)
                            wrong.fetch_add(1, std::memory_order_relaxed);
                        receiveUs[n++] = now;
                    }
                    used = 0;
                }
            }
            lines.store(n, std::memory_order_release);
        }
        while (!sampled.load()) // its CPU time is read while it still exists
            usleep(1000);
    });
    while (tid.load() == 0)
        usleep(1000);
    usleep(100000);
    std::string task = SelfTask(tid.load());
    Usage u0 = TaskUsage(task);
    std::thread feeder(Feed, pty.master, rate);
    feeder.join();
    double deadline = NowUs() + 10e6;
    while (lines.load() < runLength && NowUs() < deadline)
        usleep(2000);
    Usage u1 = TaskUsage(task);
    sampled = true;
    s.delivered = lines.load();
    s.wrong = wrong.load();
    reader.join();
    pty.Close();
    Finish(s, Usage{u1.cpuUs - u0.cpuUs, u1.wakes - u0.wakes}, rate);
    return s;
}

// ---- gpsd ------------------------------------------------------------------------

bool HaveProgram(const char *path) { return access(path, X_OK) == 0; }

// stdoutFd: where its standard output goes (-1: /dev/null).
pid_t Spawn(const std::vector<std::string> &args, int stdoutFd, int core)
{
    pid_t pid = fork();
    if (pid == 0) {
        Pin(0, core);
        int null = open("/dev/null", O_RDWR);
        dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void Reap(pid_t pid, int sig = SIGTERM)
{
    if (pid <= 0)
        return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
}

int gpsdRuns = 0; // each gpsd gets a port of its own: a socket left in TIME_WAIT is no matter

Sample RunGpsd(int rate)
{
    Sample s;
    Pty pty;
    if (!pty.Open())
        return s;
    std::string port = std::to_string(29470 + gpsdRuns++ % 400);
    std::string socket = "/tmp/bench-gps-side-" + std::to_string(getpid()) + ".sock";
    setenv("GPSD_SHM_KEY", "0x47505399", 1); // not the system gpsd's segment
    pid_t gpsd =
        Spawn({"/usr/sbin/gpsd", "-N", "-n", "-b", "-s", "115200", "-S", port, "-F", socket, pty.name}, -1, readerCore);
    usleep(1500000); // it has opened the device
    PinProcess(gpsd, readerCore);
    auto u0 = ProcessUsage(gpsd);
    std::thread feeder(Feed, pty.master, rate);
    feeder.join();
    usleep(300000); // what is left in the line is taken
    auto u1 = ProcessUsage(gpsd);
    Reap(gpsd);
    unlink(socket.c_str());
    pty.Close();
    s.delivered = runLength; // gpsd has no sink: what was fed
    Finish(s, Difference(u0, u1), 0);
    s.ok = true;
    return s;
}

// The module reading through gpsd (gpsd://), beside gpspipe -r on the same
// gpsd and feed: the reader thread's CPU against gpspipe's, per sentence
// the module got.  gpsd leaves out what fails its own checks, so the sink
// counts rather than compares.
void RunThroughGpsd(int rate, Sample &viaGpsd, Sample &gpspipe)
{
    Pty pty;
    if (!pty.Open())
        return;
    std::string port = std::to_string(29470 + gpsdRuns++ % 400);
    std::string socket = "/tmp/bench-gps-side-gpsd-" + std::to_string(getpid()) + ".sock";
    setenv("GPSD_SHM_KEY", "0x47505399", 1);
    pid_t gpsd = Spawn({"/usr/sbin/gpsd", "-N", "-n", "-b", "-S", port, "-F", socket, pty.name}, -1, gpsdCore);
    usleep(1500000);
    pid_t pipe = Spawn({"/usr/bin/gpspipe", "-r", "127.0.0.1:" + port}, -1, otherCore);
    unsetenv("CUSDLL_GPS_CHECKSUM");
    std::string url = "gpsd://127.0.0.1:" + port;
    setenv("CUSDLL_COM4", url.c_str(), 1);
    HostConfig config = fakehost::MakeConfig();
    snprintf(config.portName, sizeof config.portName, "COM4:");
    config.gpsPortMode = 3;
    config.deviceCode = 3000;
    config.gpsSentenceSink = CountingSink;
    module.beforSysInit(&config);
    std::string task = SelfTask(StartReader());
    usleep(300000);
    // gpsd finds the receiver on the first sentences; those are not counted.
    for (int i = 0; i < 50; ++i) {
        WriteAll(pty.master, feed[0].data(), feed[0].size());
        usleep(20000);
    }
    usleep(300000);
    counted = 0;
    std::atomic<bool> go{false};
    std::thread feeder([&] {
        while (!go.load())
            usleep(100);
        Feed(pty.master, rate);
    });
    Usage m0 = TaskUsage(task);
    auto p0 = ProcessUsage(pipe);
    long alloc0 = bench::Allocations();
    go = true;
    feeder.join();
    usleep(500000);
    long alloc1 = bench::Allocations();
    Usage m1 = TaskUsage(task);
    auto p1 = ProcessUsage(pipe);
    size_t got = counted.load();
    module.shutDown();
    module.exitNavi();
    Reap(pipe);
    Reap(gpsd);
    unlink(socket.c_str());
    pty.Close();
    viaGpsd.delivered = gpspipe.delivered = got;
    viaGpsd.allocations = BENCH_COUNTS_ALLOCATIONS ? alloc1 - alloc0 : -1;
    Finish(viaGpsd, Usage{m1.cpuUs - m0.cpuUs, m1.wakes - m0.wakes}, 0);
    Finish(gpspipe, Difference(p0, p1), 0);
    // What gpsd passed on is what both got; that it is all of it is
    // gpsd's business.
    viaGpsd.ok = gpspipe.ok = got > 0;
}

// ---- The reference host ------------------------------------------------------------

Sample RunHost(int rate)
{
    Sample s;
    Pty pty;
    int out[2];
    if (!pty.Open() || pipe(out) != 0)
        return s;
    pid_t host = Spawn({CUSDLL_HOST_PROGRAM, "--lib", CUSDLL_SHARED_LIB, "gps", "--port", pty.name, "--baud", "115200",
                        "--method", "3"},
                       out[1], readerCore);
    close(out[1]);
    // What it prints is taken as fast as it comes, on a core of its own.
    std::atomic<size_t> lines{0};
    std::thread drain([&] {
        Pin(SelfTid(), otherCore);
        char buf[65536];
        size_t n = 0;
        for (;;) {
            ssize_t got = read(out[0], buf, sizeof buf);
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i)
                n += buf[i] == '\n';
            lines.store(n, std::memory_order_release);
        }
    });
    usleep(500000); // the port checked, the module loaded, the reader waiting
    PinProcess(host, readerCore);
    auto u0 = ProcessUsage(host);
    std::thread feeder(Feed, pty.master, rate);
    feeder.join();
    double deadline = NowUs() + 10e6;
    while (lines.load() < runLength && NowUs() < deadline)
        usleep(2000);
    auto u1 = ProcessUsage(host);
    s.delivered = lines.load();
    Reap(host, SIGINT);
    drain.join();
    close(out[0]);
    pty.Close();
    Finish(s, Difference(u0, u1), 0);
    return s;
}

// ---- Rounds and the table ----------------------------------------------------------

enum Row { kFloor, kM0, kM1, kM2, kM3, kGpsd, kViaGpsd, kGpspipe, kHost, kRows };
const char *const kRowKeys[kRows] = {"floor", "m0", "m1", "m2", "m3", "gpsd", "via-gpsd", "gpspipe", "host"};
const char *const kRowNames[kRows] = {
    "floor: poll+read+lines", "read method 0",      "read method 1",         "read method 2",       "read method 3",
    "gpsd, no client",        "module via gpsd://", "gpspipe -r, same gpsd", "cusdll-host gps, m3",
};

struct Stat {
    double median = -1, min = -1, max = -1;
};

Stat Summarise(std::vector<double> v)
{
    Stat s;
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

std::string Show(const Stat &s, const char *format)
{
    if (s.median < 0)
        return "-";
    char a[32], b[32], c[32];
    snprintf(a, sizeof a, format, s.median);
    snprintf(b, sizeof b, format, s.min);
    snprintf(c, sizeof c, format, s.max);
    return std::string(a) + " [" + b + "-" + c + "]";
}

std::vector<int> ParseList(const std::string &text)
{
    std::vector<int> out;
    for (size_t at = 0; at <= text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > at)
            out.push_back(atoi(text.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    return out;
}

double LoadAverage()
{
    double load = -1;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &load) != 1)
            load = -1;
        fclose(f);
    }
    return load;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 7;
    double seconds = 2;
    std::vector<int> rates = {10, 100, 1000, 0};
    std::string rowList;
    std::string dir = std::string(CUSDLL_SHARED_DIR) + "/gps-captures";
    if (const char *set = getenv("CUSDLL_GPS_CAPTURES"); set != nullptr && set[0] != '\0')
        dir = set;
    int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    feederCore = cpus >= 3 ? cpus - 1 : -1;
    readerCore = cpus >= 3 ? cpus - 2 : -1;
    otherCore = cpus >= 3 ? cpus - 3 : -1;
    gpsdCore = cpus >= 4 ? cpus - 4 : otherCore;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool value = i + 1 < argc;
        if (a == "--rounds" && value)
            rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--seconds" && value)
            seconds = atof(argv[++i]);
        else if (a == "--rates" && value)
            rates = ParseList(argv[++i]);
        else if (a == "--rows" && value)
            rowList = argv[++i];
        else if (a == "--cores" && value) {
            std::vector<int> c = ParseList(argv[++i]);
            feederCore = c.size() > 0 ? c[0] : -1;
            readerCore = c.size() > 1 ? c[1] : -1;
            otherCore = c.size() > 2 ? c[2] : readerCore;
            gpsdCore = c.size() > 3 ? c[3] : otherCore;
        } else if (a[0] != '-')
            dir = a;
        else {
            printf("usage: %s [--rounds N] [--seconds S] [--rates 10,100,1000,0] [--rows floor,m0,...] "
                   "[--cores A,B,C] [captures-dir]\n",
                   argv[0]);
            return 2;
        }
    }
    LoadFeed(dir);
    for (const std::string &s : feed)
        feedBytes += s;
    writeUs.assign(feed.size(), 0);
    receiveUs.assign(feed.size(), 0);
    printf("feed: %zu sentences, %.1f bytes on average; %d rounds; cores: feeder %d, reader %d, other %d, gpsd %d; "
           "load average %.2f on %d cores\n",
           feed.size(), static_cast<double>(feedBytes.size()) / static_cast<double>(feed.size()), rounds, feederCore,
           readerCore, otherCore, gpsdCore, LoadAverage(), cpus);

    module.lib = dlopen(CUSDLL_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    if (module.lib == nullptr) {
        printf("cannot load %s: %s\n", CUSDLL_SHARED_LIB, dlerror());
        return 1;
    }
    module.beforSysInit = reinterpret_cast<int32_t (*)(const HostConfig *)>(dlsym(module.lib, "CusDLL_BeforSysInit"));
    module.startUp = reinterpret_cast<int32_t (*)()>(dlsym(module.lib, "CusDLL_StartUpGPSThread"));
    module.shutDown = reinterpret_cast<int32_t (*)()>(dlsym(module.lib, "CusDLL_ShutDownGPSThread"));
    module.exitNavi = reinterpret_cast<int32_t (*)()>(dlsym(module.lib, "CusDLL_ExitNavi"));

    bool wanted[kRows];
    for (int r = 0; r < kRows; ++r)
        wanted[r] =
            rowList.empty() || ("," + rowList + ",").find(std::string(",") + kRowKeys[r] + ",") != std::string::npos;
    wanted[kFloor] = true; // every ratio needs it
    wanted[kGpspipe] = wanted[kViaGpsd] = wanted[kViaGpsd] || wanted[kGpspipe];
    bool haveGpsd = HaveProgram("/usr/sbin/gpsd"), haveGpspipe = HaveProgram("/usr/bin/gpspipe");
    if (!haveGpsd)
        printf("gpsd not installed: its rows are left out\n");
    wanted[kGpsd] = wanted[kGpsd] && haveGpsd;
    wanted[kViaGpsd] = wanted[kGpspipe] = wanted[kViaGpsd] && haveGpsd && haveGpspipe;
    wanted[kHost] = wanted[kHost] && HaveProgram(CUSDLL_HOST_PROGRAM);
    signal(SIGPIPE, SIG_IGN);

    // samples[rate][row][round]; floors: the floor's run right before that
    // row's, which its ratio is taken against.
    std::map<int, std::vector<std::vector<Sample>>> samples, floors;
    for (int rate : rates) {
        samples[rate].assign(kRows, std::vector<Sample>(static_cast<size_t>(rounds)));
        floors[rate].assign(kRows, std::vector<Sample>(static_cast<size_t>(rounds)));
    }
    const Row order[] = {kM0, kM1, kM2, kM3, kGpsd, kViaGpsd, kHost};
    const int orderCount = sizeof order / sizeof order[0];
    for (int round = 0; round < rounds; ++round) {
        for (int rate : rates) {
            runLength = rate == 0 ? feed.size()
                                  : std::min(feed.size(), std::max<size_t>(20, static_cast<size_t>(rate * seconds)));
            auto &at = samples[rate];
            for (int k = 0; k < orderCount; ++k) {
                Row row = order[(k + round) % orderCount];
                if (!wanted[row])
                    continue;
                size_t i = static_cast<size_t>(round);
                floors[rate][row][i] = RunFloor(rate);
                switch (row) {
                case kM0:
                    at[row][i] = RunModule(0, rate);
                    break;
                case kM1:
                    at[row][i] = RunModule(1, rate);
                    break;
                case kM2:
                    at[row][i] = RunModule(2, rate);
                    break;
                case kM3:
                    at[row][i] = RunModule(3, rate);
                    break;
                case kGpsd:
                    at[row][i] = RunGpsd(rate);
                    break;
                case kViaGpsd:
                    RunThroughGpsd(rate, at[kViaGpsd][i], at[kGpspipe][i]);
                    break;
                case kHost:
                    at[row][i] = RunHost(rate);
                    break;
                default:
                    break;
                }
            }
        }
        printf("round %d of %d done, load average %.2f\n", round + 1, rounds, LoadAverage());
        fflush(stdout);
    }

    for (int rate : rates) {
        auto &at = samples[rate];
        if (rate == 0)
            printf("\n--- flat out, %zu sentences a run ---\n", feed.size());
        else
            printf("\n--- %d sentences/s, %zu a run ---\n", rate,
                   std::min(feed.size(), std::max<size_t>(20, static_cast<size_t>(rate * seconds))));
        printf("%-24s %-22s %-22s %-22s %-18s %7s %s\n", "", "us CPU/sentence", "x floor (run before)",
               "wake-ups/sentence", "p50 latency us", "allocs", "lost/changed");
        for (int r = 0; r < kRows; ++r) {
            if (!wanted[r])
                continue;
            std::vector<double> cpu, ratio, wakes, p50;
            long allocs = -1;
            int bad = 0;
            std::vector<const Sample *> runs;
            std::vector<const Sample *> bases;
            for (size_t i = 0; i < static_cast<size_t>(rounds); ++i) {
                if (r == kFloor) { // every floor run of the rate
                    for (int other = 0; other < kRows; ++other)
                        if (other != kFloor && other != kGpspipe && wanted[other])
                            runs.push_back(&floors[rate][static_cast<size_t>(other)][i]);
                    continue;
                }
                runs.push_back(&at[static_cast<size_t>(r)][i]);
                // The module through gpsd is held against gpspipe on that gpsd.
                bases.push_back(r == kViaGpsd   ? &at[kGpspipe][i]
                                : r == kGpspipe ? &floors[rate][kViaGpsd][i]
                                                : &floors[rate][static_cast<size_t>(r)][i]);
            }
            for (size_t k = 0; k < runs.size(); ++k) {
                const Sample &s = *runs[k];
                cpu.push_back(s.cpuUs);
                wakes.push_back(s.wakes);
                p50.push_back(s.p50);
                if (k < bases.size() && s.cpuUs >= 0 && bases[k]->cpuUs > 0)
                    ratio.push_back(s.cpuUs / bases[k]->cpuUs);
                allocs = std::max(allocs, s.allocations);
                bad += s.ok ? 0 : 1;
            }
            std::string ratioText = Show(Summarise(ratio), "%.2f");
            if (r == kViaGpsd && ratioText != "-")
                ratioText += " /gpspipe";
            char allocText[24] = "-";
            if (allocs >= 0)
                snprintf(allocText, sizeof allocText, "%ld", allocs);
            printf("%-24s %-22s %-22s %-22s %-18s %7s %s\n", kRowNames[r], Show(Summarise(cpu), "%.2f").c_str(),
                   r == kFloor ? "1" : ratioText.c_str(), Show(Summarise(wakes), "%.2f").c_str(),
                   Show(Summarise(p50), "%.0f").c_str(), allocText,
                   bad == 0 ? "none" : (std::to_string(bad) + " of " + std::to_string(runs.size()) + " runs").c_str());
        }
    }
    printf("\nload average %.2f at the end\n", LoadAverage());
    return 0;
}
