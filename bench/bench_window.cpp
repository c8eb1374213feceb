// Window lookup figures: FindWindowW by class (found and not found) and a
// whole prompt notification (class, then title, then broadcast when the
// window is missing) with many dead endpoints in the directory, as left by
// receivers that died without closing.
//
// Usage: bench_window [DEAD]   (default 100000)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cusdll_receiver.h"
#include "platform/platform.h"

namespace {

double NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Mean microseconds per call of f over n calls.
template <typename F> double PerCall(int n, F f)
{
    double t0 = NowUs();
    for (int i = 0; i < n; i++)
        f();
    return (NowUs() - t0) / n;
}

} // namespace

int main(int argc, char **argv)
{
    long dead = argc > 1 ? strtol(argv[1], nullptr, 10) : 100000;
    char dir[] = "/tmp/cusdll-bench-win-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    setenv("CUSDLL_WINDOW_DIR", dir, 1);
    for (long i = 0; i < dead; i++) {
        char path[128];
        snprintf(path, sizeof path, "%s/%08lx.win", dir, 0x20000000L + i);
        FILE *f = fopen(path, "w");
        if (f == nullptr)
            return 1;
        fputs("cusdll-window 1\nclass=Dead\ntitle=dead\n", f);
        fclose(f);
    }
    cusdll_receiver *hmi = cusdll_receiver_open("HMI", "Head unit");
    if (hmi == nullptr)
        return 1;
    // Leftovers are cleaned up by the next receiver that opens; these are
    // made again after it, as the files of receivers that died since.
    for (long i = 0; i < dead; i++) {
        char path[128];
        snprintf(path, sizeof path, "%s/%08lx.win", dir, 0x30000000L + i);
        FILE *f = fopen(path, "w");
        if (f == nullptr)
            return 1;
        fputs("cusdll-window 1\nclass=Dead\ntitle=dead\n", f);
        fclose(f);
    }
    // File times settle (the lookup trusts a directory unchanged for 2 s).
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 10, 0}};
    utimensat(AT_FDCWD, dir, times, 0);

    double first = PerCall(1, [] { FindWindowW(u"HMI", nullptr); });
    double found = PerCall(2000, [] { FindWindowW(u"HMI", nullptr); });
    double missing = PerCall(2000, [] { FindWindowW(u"NOPE", nullptr); });
    double notify = PerCall(2000, [] {
        HWND w = FindWindowW(u"NOPE", nullptr);
        if (w == nullptr)
            w = FindWindowW(nullptr, u"NOPE");
        PostMessageW(w != nullptr ? w : HWND_BROADCAST, 0x401, 1, 1);
    });
    printf("window lookup with %ld dead endpoints: first lookup (scan) %.0f us; by class, found %.1f us, not found "
           "%.1f us; a notification to a missing window (class, title, broadcast) %.1f us; %u scans\n",
           dead, first, found, missing, notify, PlWindowScanCount());
    cusdll_receiver_close(hmi);
    std::string rm = std::string("rm -rf '") + dir + "'";
    int rc = system(rm.c_str());
    (void)rc;
    return 0;
}
