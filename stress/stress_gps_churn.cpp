// GPS reader start/stop churn: a pty feeds whole sentences without pause
// while the reader is started and stopped over and over, across read
// methods 0 to 3 and both stop variants.  Every sentence delivered must be
// whole and intact, in order; a stop that runs into the forced limit
// (5000 ms) is a failure.
//
// Usage: stress_gps_churn [--cycles N] [--seconds S]   (default 20000 cycles,
// no time limit; whichever ends first)
#include <pthread.h>

#include <atomic>
#include <climits>

#include "cusdll.h"
#include "stress_common.h"

namespace {

std::atomic<long> delivered{0};
std::atomic<long> broken{0};
std::atomic<long> lastSeq{-1};
std::atomic<long> outOfOrder{0};
std::atomic<bool> writing{true};
stress::Pty pty;

void Sink(const char *text, int32_t length)
{
    long seq = stress::CheckSentence(text, length);
    if (seq < 0) {
        broken++;
        return;
    }
    long prev = lastSeq.exchange(seq);
    if (seq <= prev)
        outOfOrder++;
    delivered++;
}

void *Writer(void *)
{
    unsigned long seq = 0;
    while (writing.load()) {
        std::string batch;
        for (int i = 0; i < 4; i++)
            batch += stress::Sentence(seq++);
        pty.Write(batch);
        pty.Drain();
        usleep(2000);
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    long cycles = stress::Option(argc, argv, "--cycles", 20000);
    long seconds = stress::Option(argc, argv, "--seconds", LONG_MAX / 2000);
    char dir[] = "/tmp/cusdll-churn-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 2;
    pty.link = std::string(dir) + "/gps";
    if (!pty.Plug())
        return 2;
    setenv("CUSDLL_COM3", pty.link.c_str(), 1);
    pthread_t writer;
    pthread_create(&writer, nullptr, Writer, nullptr);

    const int32_t methods[4] = {0, 1, 2, 3};
    long done = 0, atLimit = 0;
    double slowest = 0, total = 0;
    double t0 = stress::NowMs();
    while (done < cycles && stress::NowMs() - t0 < seconds * 1000.0) {
        HostConfig config;
        memset(&config, 0, sizeof config);
        config.tickCount = stress::TickMs;
        config.gpsSentenceSink = Sink;
        config.toWide = stress::AsciiToWide;
        config.gpsPortMode = methods[done % 4];
        config.deviceCode = (done / 4) % 2 == 0 ? 0 : 3000;
        config.baudRate = 9600;
        memcpy(config.portName, "COM3:", 6);
        CusDLL_BeforSysInit(&config);
        long before = delivered.load();
        CusDLL_StartUpGPSThread();
        // Stopped at a different moment each time: at once, or after the
        // first sentences.
        if (done % 3 != 0) {
            double wait = stress::NowMs();
            while (delivered.load() == before && stress::NowMs() - wait < 2000)
                usleep(200);
        }
        double s = stress::NowMs();
        CusDLL_ShutDownGPSThread();
        double took = stress::NowMs() - s;
        CusDLL_ExitNavi();
        total += took;
        slowest = took > slowest ? took : slowest;
        if (took >= 4900) {
            atLimit++;
            fprintf(stderr, "cycle %ld (method %d, device code %d): the stop took %.0f ms\n", done, config.gpsPortMode,
                    config.deviceCode, took);
        }
        done++;
    }
    writing = false;
    pthread_join(writer, nullptr);
    pty.Unplug();
    rmdir(dir);
    printf("gps churn: %ld start/stop cycles in %.1f s, %ld sentences delivered, %ld broken, %ld out of order; "
           "stop %.1f ms mean, %.0f ms slowest, %ld at the forced limit\n",
           done, (stress::NowMs() - t0) / 1000, delivered.load(), broken.load(), outOfOrder.load(),
           done > 0 ? total / static_cast<double>(done) : 0.0, slowest, atLimit);
    return broken.load() == 0 && outOfOrder.load() == 0 && atLimit == 0 && delivered.load() > 0 ? 0 : 1;
}
