// GPS feed figures: framing throughput over the recorded captures, and the
// live reader on a pty (latency from a write into the master to the sink
// call, reader CPU time per sentence, heap allocations while it runs).
//
// Run: build/bench/bench_gps [captures-dir]   (default ../shared/gps-captures)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "cusdll.h"
#include "gps/gps.h"
#include "gps/gps_internal.h"
#include "support/alloc_counter.h"
#include "support/fake_host.h"

namespace {

// Measures sentence framing on recorded data, then the running reader thread on a pseudo-terminal.
// The first half joins the captures into one string and passes it to DeliverGpsData in pieces,
// with CountingSink counting what comes out. The second half writes numbered sentences into the
// pty master, and TimingSink uses the number to pair each arrival with its send time. TimingSink
// leaves its results in globals, which LiveReader evaluates after it has shut the reader down.
// Missing captures skip only the first half.
double NowSec(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Relaxed order is enough, since this is a plain count that guards no other data.
std::atomic<long> sentences{0};
void CountingSink(const char *, int32_t) { sentences.fetch_add(1, std::memory_order_relaxed); }

std::string LoadCorpus(const std::string &dir, int &files)
{
    std::string all;
    files = 0;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty corpus, which main reports as skipped.
    if (d == nullptr)
        return all;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir returns names in no fixed order; sorting makes the corpus the same on every run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        FILE *f = fopen((dir + "/" + name).c_str(), "rb");
        if (f == nullptr)
            continue;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            all.append(buf, n);
        fclose(f);
        ++files;
    }
    return all;
}

// Frames the corpus in 1023-byte reads exactly as the polled reader does.
void FramingThroughput(const std::string &corpus)
{
    static char buffer[1024];
    hostConfig.gpsBuffer = buffer;
    hostConfig.gpsBufferSize = sizeof buffer;
    hostConfig.gpsSentenceSink = CountingSink;
    hostConfig.gpsSourceMode = 0;
    const int rounds = 5;
    sentences = 0;
    long allocBefore = bench::Allocations();
    double start = NowSec();
    for (int r = 0; r < rounds; ++r) {
        int carry = 0;
        size_t at = 0;
        while (at < corpus.size()) {
            // One byte is kept back so that the text always ends in a zero: 1023 bytes fit with no
            // carry, 983 with a carry of 40.
            size_t room = sizeof buffer - static_cast<size_t>(carry) - 1;
            size_t n = std::min(room, corpus.size() - at);
            // Clears everything behind the carried bytes, so nothing of the previous piece remains
            // after a shorter one.
            memset(buffer + carry, 0, sizeof buffer - static_cast<size_t>(carry));
            memcpy(buffer + carry, corpus.data() + at, n);
            at += n;
            size_t held = static_cast<size_t>(carry) + n;
            carry = 0;
            // Sets carry to the length of the unfinished sentence. The next piece is copied in at
            // that offset, so the loop relies on the remainder lying at the front of the buffer.
            DeliverGpsData(3, static_cast<int>(held), &carry);
        }
    }
    double took = NowSec() - start;
    long allocs = bench::Allocations() - allocBefore;
    double mb = static_cast<double>(corpus.size()) * rounds / 1e6;
    printf("framing: %.1f MB in %.3f s: %.1f MB/s, %.0f sentences/s, %.1f ns/sentence, %ld allocations for %ld "
           "sentences\n",
           mb, took, mb / took, static_cast<double>(sentences.load()) / took,
           took * 1e9 / static_cast<double>(sentences.load()), allocs, sentences.load());
    hostConfig.gpsBuffer = nullptr;
}

// ---- The live reader on a pty ---------------------------------------------
constexpr int kLiveSentences = 2000;
double writeTime[kLiveSentences];
// Zero means that the sentence has not arrived; such entries are left out of the latencies.
double receiveTime[kLiveSentences];
std::atomic<long> received{0};
// Sampled in the sink at the first and the latest sentence, so starting the thread and opening the
// port are not counted.
double readerCpuFirst = 0, readerCpuLast = 0;
long allocFirst = 0, allocLast = 0;

void TimingSink(const char *text, int32_t length)
{
    double now = NowSec();
    // "$GPBEN,<index>,..." carries its index.
    int index = atoi(text + 7);
    // A sentence without a usable index still counts as received but gets no arrival time.
    if (length > 8 && index >= 0 && index < kLiveSentences)
        receiveTime[index] = now;
    long n = received.fetch_add(1) + 1;
    if (n == 1) {
        // The sink runs on the reader thread, so this clock gives the reader's CPU time, without
        // the writer's.
        readerCpuFirst = NowSec(CLOCK_THREAD_CPUTIME_ID);
        allocFirst = bench::Allocations();
    }
    readerCpuLast = NowSec(CLOCK_THREAD_CPUTIME_ID);
    allocLast = bench::Allocations();
}

void LiveReader(int portMode)
{
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        printf("live: no pty\n");
        return;
    }
    // Points the configured COM4 at the pty's slave end; it has to be set before the reader
    // starts.
    setenv("CUSDLL_COM4", name, 1);
    HostConfig config = fakehost::MakeConfig();
    snprintf(config.portName, sizeof config.portName, "COM4:");
    config.gpsPortMode = portMode;
    config.baudRate = 115200;
    config.gpsSentenceSink = TimingSink;
    CusDLL_BeforSysInit(&config);
    // All lines are formatted in advance, to keep that work and its allocations out of the timed
    // loop.
    std::vector<std::string> lines;
    for (int i = 0; i < kLiveSentences; ++i) {
        char line[96];
        snprintf(line, sizeof line, "$GPBEN,%d,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47\r\n", i);
        lines.push_back(line);
        receiveTime[i] = 0;
    }
    received = 0;
    CusDLL_StartUpGPSThread();
    usleep(300000); // the port is set up and purged
    for (int i = 0; i < kLiveSentences; ++i) {
        // Taken before the write, so the latency includes the write call itself.
        writeTime[i] = NowSec();
        ssize_t w = write(master, lines[static_cast<size_t>(i)].data(), lines[static_cast<size_t>(i)].size());
        (void)w;
        usleep(1000); // about 1000 sentences/s, a busy multi-receiver feed
    }
    // Waits at most 2 s (200 times 10 ms) for late sentences, so a lost one cannot hang the run.
    for (int wait = 0; wait < 200 && received.load() < kLiveSentences; ++wait)
        usleep(10000);
    // The reader is stopped before the pty is closed and before the plain arrays it fills are
    // read.
    CusDLL_ShutDownGPSThread();
    CusDLL_ExitNavi();
    close(master);
    close(slave);

    std::vector<double> latency;
    for (int i = 0; i < kLiveSentences; ++i)
        if (receiveTime[i] > 0)
            latency.push_back((receiveTime[i] - writeTime[i]) * 1e6);
    std::sort(latency.begin(), latency.end());
    // Returns before the percentiles index an empty vector.
    if (latency.empty()) {
        printf("live method %d: nothing received\n", portMode % 10);
        return;
    }
    long n = received.load();
    // With all 2000 latencies, p50 is entry 1000 and p99 entry 1980 of the sorted list. CPU time
    // is divided by n - 1 because the first sample is taken at the first sentence; a single
    // sentence divides by 1.
    printf("live method %d: %ld/%d sentences, latency p50 %.0f us, p99 %.0f us, reader CPU %.2f us/sentence, "
           "%ld allocations while running\n",
           portMode % 10, n, kLiveSentences, latency[latency.size() / 2], latency[latency.size() * 99 / 100],
           (readerCpuLast - readerCpuFirst) * 1e6 / static_cast<double>(n > 1 ? n - 1 : 1), allocLast - allocFirst);
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : std::string(CUSDLL_SHARED_DIR) + "/gps-captures";
    int files = 0;
    std::string corpus = LoadCorpus(dir, files);
    // Skipping an empty corpus also keeps FramingThroughput from dividing by a sentence count of
    // zero.
    if (corpus.empty()) {
        printf("framing: no captures in %s, skipped\n", dir.c_str());
    } else {
        printf("corpus: %d files, %zu bytes\n", files, corpus.size());
        FramingThroughput(corpus);
    }
    fakehost::FakeHostReset();
    LiveReader(1);
    LiveReader(3);
    return 0;
}
