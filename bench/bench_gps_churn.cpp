// Start/stop churn of the GPS reader in the cooperative stop variant, on a
// pty that a feeder keeps full of sentences (or feeds at 10 sentences a
// second, or leaves silent): each cycle starts the reader with the next read
// method (0, 1, 2, 3 in turn), lets it read for a random moment and stops
// it.  Prints the stop times per method and how many reached the 5000 ms
// limit (where the stop gives up waiting and terminates the reader).
//
// Run: build/bench/bench_gps_churn [cycles [flat|10hz|silent]]   (default 100000 flat)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "cusdll.h"
#include "gps/gps.h"
#include "gps/gps_internal.h"
#include "support/fake_host.h"

namespace {

double NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

std::atomic<long> sentences{0};
void CountingSink(const char *, int32_t) { sentences.fetch_add(1, std::memory_order_relaxed); }

std::atomic<bool> feeding{true};
int feedPauseUs = 0; // between sentences; 0 = as fast as the line takes them
bool silent = false;

// Writes sentences into the master.
void Feed(int master)
{
    if (silent)
        return;
    std::string block;
    for (int i = 0; i < 64; ++i) {
        char line[96];
        snprintf(line, sizeof line, "$GPGGA,%06d.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", i);
        block += line;
    }
    if (feedPauseUs > 0) {
        const std::string one = block.substr(0, block.find('\n') + 1);
        while (feeding.load(std::memory_order_relaxed)) {
            ssize_t n = write(master, one.data(), one.size());
            (void)n; // a full line (no reader) drops it, as a receiver's would
            usleep(static_cast<useconds_t>(feedPauseUs));
        }
        return;
    }
    size_t at = 0;
    while (feeding.load(std::memory_order_relaxed)) {
        ssize_t n = write(master, block.data() + at, block.size() - at);
        if (n > 0) {
            at = (at + static_cast<size_t>(n)) % block.size();
            continue;
        }
        usleep(50); // the line is full while no reader drains it
    }
}

struct Figures {
    std::vector<float> stopMs;
    long atLimit = 0;
};

} // namespace

int main(int argc, char **argv)
{
    long cycles = argc > 1 ? atol(argv[1]) : 100000;
    std::string feed = argc > 2 ? argv[2] : "flat";
    if (feed == "10hz")
        feedPauseUs = 100000;
    else if (feed == "silent")
        silent = true;
    else if (feed != "flat") {
        printf("usage: bench_gps_churn [cycles [flat|10hz|silent]]\n");
        return 1;
    }
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        printf("churn: no pty\n");
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    setenv("CUSDLL_COM4", name, 1);
    fakehost::FakeHostReset();
    HostConfig config = fakehost::MakeConfig();
    snprintf(config.portName, sizeof config.portName, "COM4:");
    config.gpsPortMode = 3;
    config.baudRate = 115200;
    config.deviceCode = 3000; // cooperative stops
    config.gpsSentenceSink = CountingSink;
    CusDLL_BeforSysInit(&config);
    std::thread feeder(Feed, master);

    Figures figures[4];
    unsigned seed = 12345;
    double began = NowMs();
    for (long i = 0; i < cycles; ++i) {
        int method = static_cast<int>(i % 4);
        __atomic_store_n(&hostConfig.gpsPortMode, method, __ATOMIC_RELAXED);
        long before = sentences.load();
        CusDLL_StartUpGPSThread();
        // Stop at a random moment once the reader is delivering (flowing
        // feed: in a wait, a read, the framing or the sink) or has had time
        // to open the port and wait in its read.
        for (int spin = 0; spin < 2000 && feedPauseUs == 0 && !silent && sentences.load() == before; ++spin)
            usleep(50);
        if (feedPauseUs != 0 || silent)
            usleep(2000);
        seed = seed * 1103515245u + 12345u;
        usleep((seed >> 16) % 2000);
        double start = NowMs();
        CusDLL_ShutDownGPSThread();
        float took = static_cast<float>(NowMs() - start);
        figures[method].stopMs.push_back(took);
        if (took >= 5000)
            figures[method].atLimit++;
        if ((i + 1) % 10000 == 0) {
            printf("  %ld cycles, %.0f s\n", i + 1, (NowMs() - began) / 1000);
            fflush(stdout);
        }
    }
    double total = (NowMs() - began) / 1000;
    feeding = false;
    feeder.join();
    CusDLL_ExitNavi();
    close(master);
    close(slave);

    printf("churn (%s feed): %ld start/stop cycles in %.0f s, %ld sentences delivered, %d module threads left\n",
           feed.c_str(), cycles, total, sentences.load(), PlRunningThreadCount());
    long limitTotal = 0;
    for (int m = 0; m < 4; ++m) {
        std::vector<float> &v = figures[m].stopMs;
        if (v.empty())
            continue;
        std::sort(v.begin(), v.end());
        printf("method %d: %zu stops, ms p50 %.3f p99 %.3f p99.9 %.3f max %.3f, at the 5000 ms limit %ld\n", m,
               v.size(), v[v.size() / 2], v[v.size() * 99 / 100], v[v.size() * 999 / 1000], v.back(),
               figures[m].atLimit);
        limitTotal += figures[m].atLimit;
    }
    printf("at the limit: %ld of %ld\n", limitTotal, cycles);
    return limitTotal == 0 ? 0 : 2;
}
