// GPS port yanks: a pty feeds sentences; over and over it is unplugged
// (closed and its name removed) and, after a pause, plugged in again under
// the same name.  The reader must come back each time, every sentence
// delivered must be whole, intact and in order, and none written while the
// port was plugged and being read may be missing.
//
// Usage: stress_port_yank [--yanks N]   (default 30; each takes the reader's
// reopen pauses, some 3 to 8 s)
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "cusdll.h"
#include "stress_common.h"

namespace {

std::mutex mu;
std::vector<long> seen; // sequence numbers in delivery order
std::atomic<long> broken{0};

void Sink(const char *text, int32_t length)
{
    long seq = stress::CheckSentence(text, length);
    std::lock_guard<std::mutex> lock(mu);
    if (seq < 0)
        broken++;
    else
        seen.push_back(seq);
}

size_t Seen()
{
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
}

} // namespace

int main(int argc, char **argv)
{
    long yanks = stress::Option(argc, argv, "--yanks", 30);
    char dir[] = "/tmp/cusdll-yank-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 2;
    stress::Pty pty;
    pty.link = std::string(dir) + "/gps";
    if (!pty.Plug())
        return 2;
    setenv("CUSDLL_COM3", pty.link.c_str(), 1);
    HostConfig config;
    memset(&config, 0, sizeof config);
    config.tickCount = stress::TickMs;
    config.gpsSentenceSink = Sink;
    config.toWide = stress::AsciiToWide;
    config.gpsPortMode = 3;
    config.baudRate = 9600;
    memcpy(config.portName, "COM3:", 6);
    CusDLL_BeforSysInit(&config);
    CusDLL_StartUpGPSThread();

    unsigned long seq = 0;
    long failures = 0;
    // Sequence ranges written while the reader was known to be reading.
    std::vector<std::pair<long, long>> steady;
    double t0 = stress::NowMs();
    for (long y = 0; y <= yanks; y++) {
        // Wait until the reader reads this plug-in, then feed it steadily.
        size_t before = Seen();
        double wait = stress::NowMs();
        while (Seen() == before && stress::NowMs() - wait < 15000) {
            pty.Write(stress::Sentence(seq++));
            pty.Drain();
            usleep(20000);
        }
        if (Seen() == before) {
            fprintf(stderr, "plug-in %ld: the reader did not come back within 15 s\n", y);
            failures++;
            break;
        }
        usleep(200000); // what was written before the reader came back is settled
        long first = static_cast<long>(seq);
        for (int i = 0; i < 50; i++) {
            pty.Write(stress::Sentence(seq++));
            usleep(4000);
        }
        long last = static_cast<long>(seq) - 1;
        usleep(300000); // let the last ones be read
        steady.push_back({first, last});
        if (y == yanks)
            break;
        pty.Unplug();
        usleep(static_cast<useconds_t>(50000 + (y % 5) * 100000));
        if (!pty.Plug()) {
            fprintf(stderr, "cannot plug the pty in again\n");
            return 2;
        }
    }
    CusDLL_ShutDownGPSThread();
    CusDLL_ExitNavi();
    pty.Unplug();
    rmdir(dir);

    std::lock_guard<std::mutex> lock(mu);
    long outOfOrder = 0, missing = 0;
    for (size_t i = 1; i < seen.size(); i++)
        if (seen[i] <= seen[i - 1])
            outOfOrder++;
    std::vector<bool> got(seq, false);
    for (long s : seen)
        if (s >= 0 && static_cast<unsigned long>(s) < seq)
            got[static_cast<size_t>(s)] = true;
    for (const auto &r : steady)
        for (long s = r.first; s <= r.second; s++)
            if (!got[static_cast<size_t>(s)])
                missing++;
    printf("port yank: %zu yanks in %.1f s, %zu sentences delivered, %ld broken, %ld out of order, %ld missing "
           "from steady stretches\n",
           steady.empty() ? 0 : steady.size() - 1, (stress::NowMs() - t0) / 1000, seen.size(), broken.load(),
           outOfOrder, missing);
    return failures == 0 && broken.load() == 0 && outOfOrder == 0 && missing == 0 ? 0 : 1;
}
