// Wake-ups of an idle module: the end timer running with no prompt, and the
// GPS reader on a port that sends nothing, in each read method.  Counts the
// context switches of every thread but the main one over a stretch of real
// time (each wake-up from a wait is one voluntary switch).
//
// Run: build/bench/bench_idle [seconds]   (default 10 per method)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pty.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "cusdll.h"
#include "gps/gps.h"
#include "prompt/prompt.h"
#include "prompt/voice_notify.h"
#include "support/fake_host.h"

namespace {

long SwitchesOf(const std::string &status)
{
    long total = 0;
    FILE *f = fopen(status.c_str(), "r");
    if (f == nullptr)
        return 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        long n = 0;
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
            sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
            total += n;
    }
    fclose(f);
    return total;
}

// Context switches of every thread of the process except the caller.
long OtherThreadSwitches(int &threads)
{
    long self = static_cast<long>(syscall(SYS_gettid));
    long total = 0;
    threads = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || atol(e->d_name) == self)
            continue;
        total += SwitchesOf(std::string("/proc/self/task/") + e->d_name + "/status");
        ++threads;
    }
    closedir(d);
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        printf("idle: no pty\n");
        return 1;
    }
    setenv("CUSDLL_COM4", name, 1);
    fakehost::FakeHostReset();
    for (int method : {0, 1, 3}) {
        HostConfig config = fakehost::MakeConfig();
        snprintf(config.portName, sizeof config.portName, "COM4:");
        fakehost::SetWide(config.notifyWindowName, 64, u"HMI_Voice");
        config.gpsPortMode = method;
        config.deviceCode = 3000;
        CusDLL_BeforSysInit(&config);
        CusDLL_AfterSysInit(); // the end timer
        CusDLL_StartUpGPSThread();
        sleep(1); // settled: the port is open and the reader waits
        int threads = 0;
        long before = OtherThreadSwitches(threads);
        sleep(static_cast<unsigned>(seconds));
        long after = OtherThreadSwitches(threads);
        CusDLL_ShutDownGPSThread();
        CusDLL_ExitNavi();
        VoiceNotifyReset(); // this build never clears the end timer's stop request by itself
        printf("idle, read method %d: %.2f wake-ups per second over %d s (%d threads besides the host's)\n", method,
               static_cast<double>(after - before) / seconds, seconds, threads);
    }
    close(master);
    close(slave);
    return 0;
}
