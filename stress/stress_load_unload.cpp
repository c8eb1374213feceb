// Load/unload cycles: each cycle loads the library, runs one life of the
// module on a host thread of its own (start-up, a prompt and a second-
// channel sound on one of the three output arrangements, the exit while
// both still play), frees the prompt images, unloads the library while
// that host thread is still alive, and only then lets the thread exit.
// The process's descriptors and threads must stay at what the first cycle
// left (the library stays pinned once loaded).
//
// Usage: stress_load_unload LIBRARY [--cycles N]   (default 600)
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <vector>

#include "cusdll.h"
#include "stress_common.h"

namespace {

struct Entries {
    int32_t (*beforSysInit)(const HostConfig *);
    int32_t (*afterSysInit)(void);
    int32_t (*exitNavi)(void);
    int32_t (*playSound)(const PlaySoundRequest *);
    int32_t (*setVolume)(uint32_t);
};

// The threads of the process once those that have just ended are gone.
// A joined thread can still be listed for a moment: the kernel wakes its
// joiner before it takes the task out of the list, and on a loaded
// machine that moment is long.  One that is really left stays listed.
int SettledThreads(int expected)
{
    int threads = stress::Threads();
    for (int waited = 0; threads > expected && waited < 500; waited += 5) {
        usleep(5000);
        threads = stress::Threads();
    }
    return threads;
}

// The name and state of every thread but the calling one, for the report
// of a cycle that left one behind (the module names its helper threads).
void SayThreads(long cycle)
{
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return;
    char self[32];
    snprintf(self, sizeof self, "%ld", static_cast<long>(gettid()));
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || strcmp(e->d_name, self) == 0)
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        char name[64] = "?", stat[256] = "";
        if (FILE *f = fopen((base + "/comm").c_str(), "r")) {
            if (fgets(name, sizeof name, f) != nullptr)
                name[strcspn(name, "\n")] = '\0';
            fclose(f);
        }
        if (FILE *f = fopen((base + "/stat").c_str(), "r")) {
            if (fgets(stat, sizeof stat, f) == nullptr)
                stat[0] = '\0';
            fclose(f);
        }
        const char *state = strrchr(stat, ')');
        fprintf(stderr, "cycle %ld: thread %s (%s) is still there, state %c\n", cycle, e->d_name, name,
                state != nullptr && state[1] != '\0' ? state[2] : '?');
    }
    closedir(d);
}

template <typename F> bool Find(void *lib, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

std::vector<unsigned char> Image(uint32_t ms)
{
    uint32_t data = 32 * ms; // 16 kHz mono 16-bit
    std::vector<unsigned char> v(44 + data, 0);
    auto put32 = [&](size_t at, uint32_t x) { memcpy(&v[at], &x, 4); };
    auto put16 = [&](size_t at, uint16_t x) { memcpy(&v[at], &x, 2); };
    memcpy(&v[0], "RIFF", 4);
    put32(4, 36 + data);
    memcpy(&v[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 16000);
    put32(28, 32000);
    put16(32, 2);
    put16(34, 16);
    memcpy(&v[36], "data", 4);
    put32(40, data);
    for (uint32_t i = 0; i < data / 2; i++) {
        int16_t s = static_cast<int16_t>((i * 37) % 20000 - 10000);
        memcpy(&v[44 + 2 * i], &s, 2);
    }
    return v;
}

struct Cycle {
    Entries e;
    int arrangement; // 0 sound player / single, 1 single / sound player, 2 paired
    sem_t lifeDone;
    sem_t unloaded;
    bool ok;
};

void *HostThread(void *arg)
{
    Cycle *c = static_cast<Cycle *>(arg);
    HostConfig config;
    memset(&config, 0, sizeof config);
    config.tickCount = stress::TickMs;
    config.toWide = stress::AsciiToWide;
    config.toNarrow = stress::WideToAscii;
    config.waveMode = c->arrangement == 2 ? 4 : 0;
    config.directWaveOut = c->arrangement == 1 ? 1 : 0;
    config.busyFlagMode = 1;
    const char16_t name[] = u"HMI";
    memcpy(config.notifyWindowName, name, sizeof name);
    c->ok = c->e.beforSysInit(&config) == 1;
    c->e.afterSysInit();
    c->e.setVolume(0xFFFFFFFFu);
    auto prompt = new std::vector<unsigned char>(Image(1000));
    auto second = new std::vector<unsigned char>(Image(1000));
    PlaySoundRequest s = {second->data(), 32000, 1, 0};
    c->e.playSound(&s);
    PlaySoundRequest p = {prompt->data(), 32000, 0, 0};
    c->e.playSound(&p);
    usleep(20000);
    c->e.exitNavi();
    // Nothing of the module may refer to these any more.
    memset(prompt->data(), 0x5A, prompt->size());
    delete prompt;
    delete second;
    sem_post(&c->lifeDone);
    sem_wait(&c->unloaded);
    return nullptr; // the module's per-thread clean-up runs after the unload
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s LIBRARY [--cycles N]\n", argv[0]);
        return 2;
    }
    long cycles = stress::Option(argc, argv, "--cycles", 600);
    setenv("CUSDLL_AUDIO", "null", 0); // an audio device is not what is tested here
    char dir[] = "/tmp/cusdll-stress-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 2;
    setenv("CUSDLL_WINDOW_DIR", dir, 1);

    int fdsBefore = stress::OpenDescriptors(), threadsBefore = stress::Threads();
    int fdsFirst = 0, threadsFirst = 0, fdsMax = 0, threadsMax = 0;
    double t0 = stress::NowMs();
    for (long i = 0; i < cycles; i++) {
        void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            fprintf(stderr, "cycle %ld: dlopen: %s\n", i, dlerror());
            return 1;
        }
        Cycle c;
        memset(&c, 0, sizeof c);
        if (!Find(lib, "CusDLL_BeforSysInit", &c.e.beforSysInit) ||
            !Find(lib, "CusDLL_AfterSysInit", &c.e.afterSysInit) || !Find(lib, "CusDLL_ExitNavi", &c.e.exitNavi) ||
            !Find(lib, "CusDLL_PlaySound", &c.e.playSound) || !Find(lib, "CusDLL_SetVolume", &c.e.setVolume)) {
            fprintf(stderr, "missing entry\n");
            return 1;
        }
        c.arrangement = static_cast<int>(i % 3);
        sem_init(&c.lifeDone, 0, 0);
        sem_init(&c.unloaded, 0, 0);
        pthread_t host;
        pthread_create(&host, nullptr, HostThread, &c);
        sem_wait(&c.lifeDone);
        if (dlclose(lib) != 0) {
            fprintf(stderr, "cycle %ld: dlclose: %s\n", i, dlerror());
            return 1;
        }
        sem_post(&c.unloaded);
        pthread_join(host, nullptr);
        sem_destroy(&c.lifeDone);
        sem_destroy(&c.unloaded);
        if (!c.ok) {
            fprintf(stderr, "cycle %ld: CusDLL_BeforSysInit failed\n", i);
            return 1;
        }
        int fds = stress::OpenDescriptors(), threads = SettledThreads(i == 0 ? threadsBefore : threadsFirst);
        if (i == 0) {
            fdsFirst = fds;
            threadsFirst = threads;
        }
        if (i > 0 && threads > threadsMax && threads > threadsFirst)
            SayThreads(i);
        fdsMax = fds > fdsMax ? fds : fdsMax;
        threadsMax = threads > threadsMax ? threads : threadsMax;
    }
    int fdsAfter = stress::OpenDescriptors(), threadsAfter = SettledThreads(threadsFirst);
    printf("load/unload: %ld cycles in %.1f s; descriptors %d before, %d after the first cycle, %d at most, %d after; "
           "threads %d, %d, %d, %d\n",
           cycles, (stress::NowMs() - t0) / 1000, fdsBefore, fdsFirst, fdsMax, fdsAfter, threadsBefore, threadsFirst,
           threadsMax, threadsAfter);
    std::string rm = std::string("rm -rf '") + dir + "'";
    int rc = system(rm.c_str());
    (void)rc;
    if (fdsMax > fdsFirst || threadsMax > threadsFirst) {
        fprintf(stderr, "load/unload: descriptors or threads grew\n");
        return 1;
    }
    return 0;
}
