// The GPS reader side by side, in one run, on the same feed: the module in
// each read method (loaded with dlopen, as a host loads it), a minimal reader
// (poll + read per wake-up: the floor for one wake-up per burst), and gpsd
// when it is installed (gpsd -N -n -b on the same kind of pty, alone and with
// a gpspipe -w watcher).  The feed is every plain NMEA sentence of the
// shared captures, written into a pty at a fixed 1000 sentences/s and then
// flat out.  The module's sink checks every sentence against the feed.
//
// Prints per reader: µs of CPU per sentence (the reading thread's time from
// /proc/self/task/*/schedstat; gpsd: all its threads), latency from the write
// into the master to the sink call (p50/p99; not for gpsd, which has no sink),
// heap allocations while reading, and the ratios to gpsd and to the floor.
//
// Also: method 3 with the checksum gate checking every sentence (flag), and the module reading
// through gpsd (gpsd://) beside gpspipe -r on that gpsd, one feed for both.
//
// Run: build/bench/bench_gps_side [sentences [captures-dir [rows]]]   (default all, ../shared/gps-captures)
// rows: "module" (the read methods and the floor) or "gpsd" (gpsd:// beside gpspipe -r) alone, for
// alternating runs of one comparison; default every row.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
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

// ---- Feed -------------------------------------------------------------------

std::vector<std::string> feed; // each ends in a line feed
std::string feedBytes;         // all of it, for the flat-out writer
std::vector<double> writeUs, receiveUs;

void LoadFeed(const std::string &dir, size_t limit)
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
        for (size_t at = 0; at < bytes.size() && feed.size() < limit;) {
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
        for (size_t i = 0; i < std::min<size_t>(limit, 6000); ++i)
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

// Writes the feed into the master: one sentence per millisecond slot, or
// everything as fast as the reader takes it.  Allocates nothing.
void Feed(int master, bool flatOut)
{
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    if (flatOut) {
        double now = NowUs();
        for (size_t i = 0; i < feed.size(); ++i)
            writeUs[i] = now;
        for (size_t at = 0; at < feedBytes.size();) {
            ssize_t n = write(master, feedBytes.data() + at, feedBytes.size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
        }
        return;
    }
    for (size_t i = 0; i < feed.size(); ++i) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        writeUs[i] = NowUs();
        for (size_t at = 0; at < feed[i].size();) {
            ssize_t n = write(master, feed[i].data() + at, feed[i].size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
        }
    }
}

// ---- CPU time -----------------------------------------------------------------

double TaskCpuUs(const std::string &schedstat)
{
    FILE *f = fopen(schedstat.c_str(), "r");
    if (f == nullptr)
        return 0;
    unsigned long long ns = 0;
    if (fscanf(f, "%llu", &ns) != 1)
        ns = 0;
    fclose(f);
    return static_cast<double>(ns) / 1000.0;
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

double ProcessCpuUs(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid) + "/task/";
    double total = 0;
    for (long t : Tasks(base))
        total += TaskCpuUs(base + std::to_string(t) + "/schedstat");
    return total;
}

struct Result {
    std::string name;
    bool flatOut = false;
    size_t delivered = 0, wrong = 0;
    double cpuUs = -1; // per sentence
    double p50 = -1, p99 = -1;
    long allocations = -1;
};

void Latency(Result &r)
{
    std::vector<double> lat;
    for (size_t i = 0; i < feed.size(); ++i)
        if (receiveUs[i] > 0)
            lat.push_back(receiveUs[i] - writeUs[i]);
    if (lat.empty() || r.flatOut)
        return;
    std::sort(lat.begin(), lat.end());
    r.p50 = lat[lat.size() / 2];
    r.p99 = lat[lat.size() * 99 / 100];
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
    if (i >= feed.size()) {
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

Result RunModule(int method, bool flatOut, const char *gate = nullptr)
{
    Result r;
    r.name = "module, read method " + std::to_string(method) + (gate != nullptr ? std::string(", gate ") + gate : "");
    if (gate != nullptr)
        setenv("CUSDLL_GPS_CHECKSUM", gate, 1);
    else
        unsetenv("CUSDLL_GPS_CHECKSUM");
    r.flatOut = flatOut;
    Pty pty;
    if (!pty.Open())
        return r;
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
    std::vector<long> before = Tasks("/proc/self/task");
    module.startUp();
    usleep(200000); // opened, purged, waiting
    long reader = 0;
    for (long t : Tasks("/proc/self/task"))
        if (std::find(before.begin(), before.end(), t) == before.end())
            reader = t;
    std::string stat = "/proc/self/task/" + std::to_string(reader) + "/schedstat";
    // The event-driven method reads whole blocks: empty lines push the last
    // one through.
    const std::string pad(2048, '\n');
    std::atomic<bool> go{false};
    std::thread feeder([&] {
        while (!go.load())
            usleep(100);
        Feed(pty.master, flatOut);
    });
    double cpu0 = TaskCpuUs(stat);
    long alloc0 = bench::Allocations();
    go = true;
    feeder.join();
    double deadline = NowUs() + 10e6;
    while (sinkIndex.load() < feed.size() && NowUs() < deadline) {
        if (method == 0 || method == 2) {
            ssize_t w = write(pty.master, pad.data(), pad.size());
            (void)w;
        }
        usleep(2000);
    }
    long alloc1 = bench::Allocations(); // before the /proc read, which allocates
    double cpu1 = TaskCpuUs(stat);
    module.shutDown();
    module.exitNavi();
    pty.Close();
    r.delivered = sinkIndex.load();
    r.wrong = sinkWrong.load();
    if (r.delivered > 0)
        r.cpuUs = (cpu1 - cpu0) / static_cast<double>(r.delivered);
    r.allocations = BENCH_COUNTS_ALLOCATIONS ? alloc1 - alloc0 : -1;
    Latency(r);
    return r;
}

// ---- The floor: poll + read --------------------------------------------------------

Result RunFloor(bool flatOut)
{
    Result r;
    r.name = "floor: poll + read";
    r.flatOut = flatOut;
    Pty pty;
    if (!pty.Open())
        return r;
    std::fill(receiveUs.begin(), receiveUs.end(), 0.0);
    std::atomic<long> tid{0};
    std::atomic<size_t> lines{0};
    std::atomic<bool> sampled{false};
    std::thread reader([&] {
        tid = static_cast<long>(syscall(SYS_gettid));
        char buf[4096];
        size_t n = 0;
        pollfd p = {pty.slave, POLLIN, 0};
        while (n < feed.size()) {
            if (poll(&p, 1, 2000) <= 0)
                break;
            ssize_t got = read(pty.slave, buf, sizeof buf);
            if (got <= 0)
                break;
            double now = NowUs();
            for (ssize_t i = 0; i < got; ++i)
                if (buf[i] == '\n' && n < feed.size())
                    receiveUs[n++] = now;
            lines.store(n, std::memory_order_release);
        }
        while (!sampled.load()) // its CPU time is read while it still exists
            usleep(1000);
    });
    while (tid.load() == 0)
        usleep(1000);
    usleep(100000);
    std::string stat = "/proc/self/task/" + std::to_string(tid.load()) + "/schedstat";
    double cpu0 = TaskCpuUs(stat);
    std::thread feeder(Feed, pty.master, flatOut);
    feeder.join();
    double deadline = NowUs() + 10e6;
    while (lines.load() < feed.size() && NowUs() < deadline)
        usleep(2000);
    double cpu1 = TaskCpuUs(stat);
    sampled = true;
    r.delivered = lines.load();
    reader.join();
    pty.Close();
    if (r.delivered > 0)
        r.cpuUs = (cpu1 - cpu0) / static_cast<double>(r.delivered);
    Latency(r);
    return r;
}

// ---- gpsd ------------------------------------------------------------------------

bool HaveProgram(const char *path) { return access(path, X_OK) == 0; }

pid_t Spawn(const std::vector<std::string> &args, bool quiet)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void Reap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

Result RunGpsd(bool flatOut, bool watcher)
{
    Result r;
    r.name = watcher ? "gpsd, gpspipe -w watching" : "gpsd, no client";
    r.flatOut = flatOut;
    Pty pty;
    if (!pty.Open())
        return r;
    std::string port = std::to_string(29470 + (watcher ? 1 : 0) + (flatOut ? 2 : 0));
    std::string socket = "/tmp/bench-gps-side-" + std::to_string(getpid()) + ".sock";
    pid_t gpsd = Spawn({"/usr/sbin/gpsd", "-N", "-n", "-b", "-s", "115200", "-S", port, "-F", socket, pty.name}, true);
    usleep(1500000); // it has opened the device
    pid_t pipe = watcher ? Spawn({"/usr/bin/gpspipe", "-w", "localhost:" + port}, true) : -1;
    if (watcher)
        usleep(500000);
    double cpu0 = ProcessCpuUs(gpsd);
    std::thread feeder(Feed, pty.master, flatOut);
    feeder.join();
    usleep(500000); // what is left in the line is taken
    double cpu1 = ProcessCpuUs(gpsd);
    Reap(pipe);
    Reap(gpsd);
    unlink(socket.c_str());
    pty.Close();
    r.delivered = feed.size();
    r.cpuUs = (cpu1 - cpu0) / static_cast<double>(feed.size());
    return r;
}

// The module reading through gpsd (gpsd://), beside gpspipe -r on the same
// gpsd and feed: the reader thread's CPU against gpspipe's, per sentence
// the module got.  gpsd leaves out what fails its own checks, so the sink
// counts rather than compares.
std::atomic<size_t> counted{0};
void CountingSink(const char *, int32_t) { counted.fetch_add(1, std::memory_order_relaxed); }

std::vector<Result> RunThroughGpsd(bool flatOut)
{
    std::vector<Result> rows(2);
    rows[0].name = "module via gpsd://, method 3";
    rows[1].name = "gpspipe -r, same gpsd";
    rows[0].flatOut = rows[1].flatOut = flatOut;
    Pty pty;
    if (!pty.Open())
        return rows;
    std::string port = std::to_string(29480 + (flatOut ? 1 : 0));
    std::string socket = "/tmp/bench-gps-side-gpsd-" + std::to_string(getpid()) + ".sock";
    setenv("GPSD_SHM_KEY", "0x47505399", 1); // not the system gpsd's segment
    pid_t gpsd = Spawn({"/usr/sbin/gpsd", "-N", "-n", "-b", "-S", port, "-F", socket, pty.name}, true);
    usleep(1500000);
    pid_t pipe = Spawn({"/usr/bin/gpspipe", "-r", "127.0.0.1:" + port}, true);
    unsetenv("CUSDLL_GPS_CHECKSUM");
    std::string url = "gpsd://127.0.0.1:" + port;
    setenv("CUSDLL_COM4", url.c_str(), 1);
    HostConfig config = fakehost::MakeConfig();
    snprintf(config.portName, sizeof config.portName, "COM4:");
    config.gpsPortMode = 3;
    config.deviceCode = 3000;
    config.gpsSentenceSink = CountingSink;
    module.beforSysInit(&config);
    std::vector<long> before = Tasks("/proc/self/task");
    module.startUp();
    usleep(500000);
    long reader = 0;
    for (long t : Tasks("/proc/self/task"))
        if (std::find(before.begin(), before.end(), t) == before.end())
            reader = t;
    std::string stat = "/proc/self/task/" + std::to_string(reader) + "/schedstat";
    // gpsd finds the receiver on the first sentences; those are not counted.
    for (int i = 0; i < 50; ++i) {
        ssize_t w = write(pty.master, feed[0].data(), feed[0].size());
        (void)w;
        usleep(20000);
    }
    usleep(300000);
    std::atomic<bool> go{false};
    std::thread feeder([&] {
        while (!go.load())
            usleep(100);
        Feed(pty.master, flatOut);
    });
    counted = 0;
    double module0 = TaskCpuUs(stat), pipe0 = ProcessCpuUs(pipe);
    long alloc0 = bench::Allocations();
    go = true;
    feeder.join();
    usleep(1000000);
    long alloc1 = bench::Allocations();
    double module1 = TaskCpuUs(stat), pipe1 = ProcessCpuUs(pipe);
    size_t got = counted.load();
    module.shutDown();
    module.exitNavi();
    Reap(pipe);
    Reap(gpsd);
    unlink(socket.c_str());
    pty.Close();
    for (Result &r : rows)
        r.delivered = got;
    if (got > 0) {
        rows[0].cpuUs = (module1 - module0) / static_cast<double>(got);
        rows[1].cpuUs = (pipe1 - pipe0) / static_cast<double>(got);
    }
    rows[0].allocations = BENCH_COUNTS_ALLOCATIONS ? alloc1 - alloc0 : -1;
    return rows;
}

void Print(const std::vector<Result> &rows)
{
    double gpsd = -1, floorCpu = -1;
    for (const Result &r : rows) {
        if (r.name == "gpsd, no client")
            gpsd = r.cpuUs;
        if (r.name == "floor: poll + read")
            floorCpu = r.cpuUs;
    }
    printf("%-30s %10s %9s %9s %9s %7s %8s %8s\n", "", "us CPU/s.", "p50 us", "p99 us", "got", "allocs", "/gpsd",
           "/floor");
    for (const Result &r : rows) {
        char p50[32] = "-", p99[32] = "-", toGpsd[32] = "-", toFloor[32] = "-", allocs[32] = "-";
        if (r.p50 >= 0)
            snprintf(p50, sizeof p50, "%.0f", r.p50);
        if (r.p99 >= 0)
            snprintf(p99, sizeof p99, "%.0f", r.p99);
        if (gpsd > 0 && r.cpuUs >= 0)
            snprintf(toGpsd, sizeof toGpsd, "%.2f", r.cpuUs / gpsd);
        if (floorCpu > 0 && r.cpuUs >= 0)
            snprintf(toFloor, sizeof toFloor, "%.2f", r.cpuUs / floorCpu);
        if (r.allocations >= 0)
            snprintf(allocs, sizeof allocs, "%ld", r.allocations);
        printf("%-30s %10.2f %9s %9s %4zu/%-4zu %7s %8s %8s%s\n", r.name.c_str(), r.cpuUs, p50, p99, r.delivered,
               feed.size(), allocs, toGpsd, toFloor, r.wrong != 0 ? "  SENTENCES DIFFER" : "");
    }
}

} // namespace

int main(int argc, char **argv)
{
    size_t limit = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 1000000;
    std::string dir = argc > 2 ? argv[2] : std::string(CUSDLL_SHARED_DIR) + "/gps-captures";
    if (const char *set = getenv("CUSDLL_GPS_CAPTURES"); argc <= 2 && set != nullptr && set[0] != '\0')
        dir = set;
    LoadFeed(dir, limit == 0 ? 1000000 : limit);
    for (const std::string &s : feed)
        feedBytes += s;
    writeUs.assign(feed.size(), 0);
    receiveUs.assign(feed.size(), 0);
    size_t bytes = 0;
    for (const std::string &s : feed)
        bytes += s.size();
    printf("feed: %zu sentences, %.1f bytes on average\n", feed.size(),
           static_cast<double>(bytes) / static_cast<double>(feed.size()));

    module.lib = dlopen(CUSDLL_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    if (module.lib == nullptr) {
        printf("cannot load %s: %s\n", CUSDLL_SHARED_LIB, dlerror());
        return 1;
    }
    module.beforSysInit = reinterpret_cast<int32_t (*)(const HostConfig *)>(dlsym(module.lib, "CusDLL_BeforSysInit"));
    module.startUp = reinterpret_cast<int32_t (*)()>(dlsym(module.lib, "CusDLL_StartUpGPSThread"));
    module.shutDown = reinterpret_cast<int32_t (*)()>(dlsym(module.lib, "CusDLL_ShutDownGPSThread"));
    module.exitNavi = reinterpret_cast<int32_t (*)()>(dlsym(module.lib, "CusDLL_ExitNavi"));
    bool gpsd = HaveProgram("/usr/sbin/gpsd");
    bool gpspipe = HaveProgram("/usr/bin/gpspipe");
    if (!gpsd)
        printf("gpsd not installed: its rows are left out\n");

    std::string only = argc > 3 ? argv[3] : "";
    bool moduleRows = only.empty() || only == "module";
    bool gpsdRows = only.empty() || only == "gpsd";
    if (!moduleRows && !gpsdRows) {
        printf("rows: \"module\" or \"gpsd\", not \"%s\"\n", only.c_str());
        return 2;
    }
    for (bool flatOut : {false, true}) {
        printf("\n--- %s ---\n", flatOut ? "flat out" : "1000 sentences/s");
        std::vector<Result> rows;
        if (moduleRows) {
            for (int method = 0; method < 4; ++method)
                rows.push_back(RunModule(method, flatOut));
            rows.push_back(RunModule(3, flatOut, "flag")); // checks every sentence, drops none
            rows.push_back(RunFloor(flatOut));
        }
        if (gpsd && only.empty())
            rows.push_back(RunGpsd(flatOut, false));
        if (gpsd && gpspipe && gpsdRows) {
            if (only.empty())
                rows.push_back(RunGpsd(flatOut, true));
            for (const Result &r : RunThroughGpsd(flatOut))
                rows.push_back(r);
        }
        Print(rows);
        if (!only.empty())
            continue;
        // One pair of runs varies by more than the gate's work: three pairs,
        // alternating, and the medians.
        std::vector<double> plain = {rows[3].cpuUs}, gated = {rows[4].cpuUs};
        for (int i = 0; i < 2; ++i) {
            plain.push_back(RunModule(3, flatOut).cpuUs);
            gated.push_back(RunModule(3, flatOut, "flag").cpuUs);
        }
        std::sort(plain.begin(), plain.end());
        std::sort(gated.begin(), gated.end());
        if (plain[1] > 0 && gated[1] > 0)
            printf("gate (flag: every sentence checked), method 3, median of 3 alternating runs: %.2f -> %.2f us, "
                   "%+.1f %% per sentence\n",
                   plain[1], gated[1], (gated[1] / plain[1] - 1) * 100);
    }
    return 0;
}
