/*
 * Stamps the first accepted PCM write and the first drop from wrappers around the ALSA calls, and
 * offers polling waits on the same monotonic clock. The stamps are shared atomics: storing 0 arms
 * one, the wrapper fills it on whichever thread calls ALSA, and FirstSampleAfter polls for it.
 */
#include "support/pcm_probe.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cusdll.h"

namespace bench {

std::atomic<double> firstPcmWrite{0};
std::atomic<double> firstPcmDrop{0};

uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double NowSec() { return static_cast<double>(NowNs()) * 1e-9; }

double CpuSec()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

off_t FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void WaitIdle(double timeoutSec)
{
    double end = NowSec() + timeoutSec;
    while (CusDLL_GetPlayingStatus() == 1 && NowSec() < end)
        usleep(2000);
}

double FirstSampleAfter(double t0, const std::string &capture, off_t before)
{
    if (!capture.empty()) {
        while (FileSize(capture) <= before && NowSec() < t0 + 2)
            usleep(50);
        return NowSec() - t0;
    }
    while (firstPcmWrite.load() == 0 && NowSec() < t0 + 2)
        usleep(50);
    return firstPcmWrite.load() > 0 ? firstPcmWrite.load() - t0 : -1;
}

} // namespace bench

typedef long (*WriteiFn)(void *, const void *, unsigned long);
typedef int (*DropFn)(void *);

extern "C" long snd_pcm_writei(void *pcm, const void *buffer, unsigned long frames)
{
    // RTLD_NEXT finds the definition after this one; an ordinary lookup could return this wrapper
    // and recurse. The result is kept for later calls.
    static WriteiFn next = reinterpret_cast<WriteiFn>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
    long r = next != nullptr ? next(pcm, buffer, frames) : -1;
    double zero = 0;
    if (r > 0)
        bench::firstPcmWrite.compare_exchange_strong(zero, bench::NowSec());
    return r;
}

extern "C" int snd_pcm_drop(void *pcm)
{
    static DropFn next = reinterpret_cast<DropFn>(dlsym(RTLD_NEXT, "snd_pcm_drop"));
    int r = next != nullptr ? next(pcm) : -1;
    // Must be a fresh 0 on each call, because a failed exchange overwrites it with the stored
    // time.
    double zero = 0;
    bench::firstPcmDrop.compare_exchange_strong(zero, bench::NowSec());
    return r;
}
