// Voice lease stress: many prompts back to back, on a loaded machine, and
// a head unit that follows the leases must never see a stall.  Most
// prompts are cut by the next one after a few milliseconds; every 50th
// plays to its voice end; one in 500 is long enough to be renewed.  Busy
// threads (--load N) keep every core of the machine taken, so the output
// and end-timer threads have to compete for time as on a loaded head unit.
//
// Usage: stress_voice_lease [--prompts N] [--load THREADS] [--seed S]
// Exits 1 when a stall (or a lost voice end) was seen.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "cusdll.h"
#include "cusdll_receiver.h"
#include "stress_common.h"

namespace {

std::atomic<bool> running{true};
std::atomic<long> starts{0}, ends{0}, stalls{0}, resumes{0};
int32_t playing = 0;

void *Busy(void *)
{
    volatile unsigned long x = 0;
    while (running.load(std::memory_order_relaxed))
        x = x + 1;
    return nullptr;
}

cusdll_wchar *ToWide(const char *in, cusdll_wchar *out, int32_t n)
{
    int32_t i = 0;
    for (; i + 1 < n && in[i] != '\0'; i++)
        out[i] = static_cast<unsigned char>(in[i]);
    if (n > 0)
        out[i] = 0;
    return out;
}

struct Head {
    cusdll_receiver *r;
    uint32_t start, end;
};

void *Receive(void *arg)
{
    Head *h = static_cast<Head *>(arg);
    while (running.load()) {
        pollfd p = {cusdll_receiver_wait_fd(h->r), POLLIN, 0};
        poll(&p, 1, 100);
        cusdll_event ev;
        while (cusdll_receiver_next(h->r, &ev, 0) == 1) {
            if (ev.kind == CUSDLL_EVENT_MESSAGE && ev.message.message == h->start)
                starts++;
            else if (ev.kind == CUSDLL_EVENT_MESSAGE && ev.message.message == h->end)
                ends++;
            else if (ev.kind == CUSDLL_EVENT_PEER_STALLED) {
                stalls++;
                fprintf(stderr, "stall: renewed %llu ms before, lease %u ms\n",
                        static_cast<unsigned long long>(ev.peer_stall.stalled_ms - ev.peer_stall.renewed_ms),
                        ev.peer_stall.lease_ms);
            } else if (ev.kind == CUSDLL_EVENT_PEER_RESUMED)
                resumes++;
        }
    }
    return nullptr;
}

std::vector<unsigned char> Image(uint32_t ms)
{
    const uint32_t rate = 8000, bytes = rate * 2 * ms / 1000;
    std::vector<unsigned char> image(44 + bytes, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            image[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    memcpy(&image[0], "RIFF", 4);
    put32(4, 36 + bytes);
    memcpy(&image[8], "WAVEfmt ", 8);
    put32(16, 16);
    image[20] = 1;
    image[22] = 1;
    put32(24, rate);
    put32(28, rate * 2);
    image[32] = 2;
    image[34] = 16;
    memcpy(&image[36], "data", 4);
    put32(40, bytes);
    return image;
}

bool WaitEnd(double ms)
{
    double until = stress::NowMs() + ms;
    while (__atomic_load_n(&playing, __ATOMIC_ACQUIRE) != 0) {
        if (stress::NowMs() > until)
            return false;
        usleep(1000);
    }
    return true;
}

// The captured prompts, one file each.
void RemoveCaptures(const char *path)
{
    DIR *d = opendir(path);
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

} // namespace

int main(int argc, char **argv)
{
    long prompts = stress::Option(argc, argv, "--prompts", 10000);
    long load = stress::Option(argc, argv, "--load", 0);
    srand(static_cast<unsigned>(stress::Option(argc, argv, "--seed", 1)));
    char dir[] = "/tmp/cusdll-lease-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 2;
    setenv("CUSDLL_WINDOW_DIR", dir, 1);
    // Captured, so that the prompts are sound: an output that plays
    // nothing renews no lease, and its voice would rightly stall.
    std::string capture = std::string(dir) + "/capture";
    if (mkdir(capture.c_str(), 0700) != 0)
        return 2;
    setenv("CUSDLL_AUDIO", ("capture:" + capture).c_str(), 1);

    Head head;
    head.r = cusdll_receiver_open("LeaseStress", "");
    if (head.r == nullptr || cusdll_receiver_watch_senders(head.r, 0) < 0) {
        fprintf(stderr, "no receiver\n");
        return 2;
    }
    head.start = cusdll_register_message("NAVI_VOICE_START");
    head.end = cusdll_register_message("NAVI_VOICE_END");
    pthread_t receiver;
    pthread_create(&receiver, nullptr, Receive, &head);
    std::vector<pthread_t> busy(static_cast<size_t>(load));
    for (pthread_t &t : busy)
        pthread_create(&t, nullptr, Busy, nullptr);

    HostConfig config;
    memset(&config, 0, sizeof config);
    config.tickCount = stress::TickMs;
    config.toWide = ToWide;
    config.hostPlayingFlag = &playing;
    const char16_t name[] = u"LeaseStress";
    memcpy(config.notifyWindowName, name, sizeof name);
    CusDLL_BeforSysInit(&config);
    CusDLL_AfterSysInit();

    std::vector<unsigned char> shortOne = Image(40), longOne = Image(1500);
    // The module plays the host's image in place until the next prompt
    // stops it: two buffers in turn, so the one being filled is never the
    // one playing.
    std::vector<unsigned char> images[2];
    long waited = 0, missingEnds = 0;
    double t0 = stress::NowMs();
    for (long i = 0; i < prompts; i++) {
        bool isLong = i % 500 == 100;
        std::vector<unsigned char> &image = images[i % 2];
        image = isLong ? longOne : shortOne; // the module grows and scales it in place
        PlaySoundRequest request = {image.data(), static_cast<int32_t>(image.size() - 44), 0, 0};
        __atomic_store_n(&playing, 1, __ATOMIC_RELEASE);
        CusDLL_PlaySound(&request);
        if (isLong || i % 50 == 49) {
            waited++;
            if (!WaitEnd(10000))
                missingEnds++;
        } else {
            usleep(static_cast<useconds_t>(rand() % 8000));
        }
    }
    WaitEnd(10000);
    // Time for a last stall to show, had a lease been left open.
    usleep(1500 * 1000);
    CusDLL_ExitNavi();
    running = false;
    pthread_join(receiver, nullptr);
    for (pthread_t &t : busy)
        pthread_join(t, nullptr);
    cusdll_receiver_close(head.r);
    RemoveCaptures(capture.c_str());
    rmdir(capture.c_str());
    rmdir(dir);
    printf("voice lease: %ld prompts in %.1f s (%ld played to their end), %ld busy threads: %ld starts, %ld ends "
           "received, %ld stalls, %ld resumes, %ld ends not posted in time\n",
           prompts, (stress::NowMs() - t0) / 1000.0, waited, load, starts.load(), ends.load(), stalls.load(),
           resumes.load(), missingEnds);
    return stalls.load() == 0 && missingEnds == 0 ? 0 : 1;
}
