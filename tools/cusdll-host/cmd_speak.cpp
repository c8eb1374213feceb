// cusdll-host speak: runs speech jobs on the module's speech channel (WAV
// files, voice-pack segments, lists of these, a background under them, a
// second job that cuts the first) and prints the notifications its own
// endpoint receives and where the sound went.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cusdll_receiver.h"
#include "host.h"

#ifndef CUSDLL_DATA_DIR
#define CUSDLL_DATA_DIR "data"
#endif

namespace {

constexpr int32_t kBlockBytes = 16384; // the module's staging block

struct Item {
    int32_t kind; // 0 WAV file, 2 text, 4 voice-pack segment
    std::string text;
    uint32_t offset = 0;
    int32_t size = 0;
};

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::set<std::string> WavFilesIn(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".wav") == 0)
            names.insert(n);
    }
    closedir(d);
    return names;
}

bool ParseNumber(const char *text, long long lo, long long hi, long long *out)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ParseSegment(const char *text, Item *item)
{
    std::string s = text;
    size_t colon = s.find(':');
    long long offset = 0, size = 0;
    if (colon == std::string::npos || !ParseNumber(s.substr(0, colon).c_str(), 0, INT32_MAX, &offset) ||
        !ParseNumber(s.substr(colon + 1).c_str(), 1, INT32_MAX - kBlockBytes, &size))
        return false;
    item->kind = 4;
    item->offset = static_cast<uint32_t>(offset);
    item->size = static_cast<int32_t>(size);
    return true;
}

void SpeakUsage(FILE *out)
{
    fprintf(out, "usage: cusdll-host speak [options] ITEM...\n"
                 "  Runs speech jobs on the module's speech channel and prints the notifications\n"
                 "  this program's own endpoint receives and where the sound went (set\n"
                 "  CUSDLL_AUDIO=capture:DIR to record it).  Items (16 kHz mono 16-bit sources):\n"
                 "  --wav FILE           a WAV file (its 44-byte header is stepped over)\n"
                 "  --vpk OFFSET:SIZE    SIZE bytes of samples of VOICEWAVE.VPK: as a job, read from\n"
                 "                       OFFSET; in a list, OFFSET is the segment's 44-byte header\n"
                 "  --text TEXT          a text, spoken by the host's engine (flite) with the shipped\n"
                 "                       resources (streamed, role 0); without flite it speaks nothing\n"
                 "  Without --list each item is one job, run one after the other.\n"
                 "  --list               all items form one list job\n"
                 "  --background FILE    a WAV file mixed under the speech (5/7 of the sum)\n"
                 "  --cut-after MS       the second job is submitted MS ms after the first and cuts it\n"
                 "  --base-dir DIR       where VOICEWAVE.VPK is (default: the shipped data/speech)\n"
                 "  --mode N             speechMode, 1 or 2 (2 raises the threads' priority)\n"
                 "  --message N          notifyMessage (default 0x4F0)\n"
                 "  --start-wparam N     startWParam (default 1)   --end-wparam N   endWParam (default 2)\n"
                 "  --window NAME        notifyWindowName (default: this program's own endpoint)\n");
}

} // namespace

int CmdSpeak(int argc, char **argv)
{
    std::vector<Item> items;
    std::string background, window, baseDir = std::string(CUSDLL_DATA_DIR) + "/speech";
    bool list = false;
    long long cutAfter = -1, mode = 1, message = 0x4F0, startW = 1, endW = 2;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        const char *value = hasValue ? argv[i + 1] : "";
        Item item;
        if (a == "--help" || a == "-h") {
            SpeakUsage(stdout);
            return kExitOk;
        } else if (a == "--list") {
            list = true;
            continue;
        } else if (!hasValue) {
            fprintf(stderr, "cusdll-host speak: %s needs a value\n", a.c_str());
            return kExitUsage;
        } else if (a == "--wav" || a == "--text") {
            item.kind = a == "--wav" ? 0 : 2;
            item.text = value;
            items.push_back(item);
        } else if (a == "--vpk") {
            if (!ParseSegment(value, &item)) {
                fprintf(stderr, "cusdll-host speak: --vpk needs OFFSET:SIZE\n");
                return kExitUsage;
            }
            items.push_back(item);
        } else if (a == "--background") {
            background = value;
        } else if (a == "--base-dir") {
            baseDir = value;
        } else if (a == "--window") {
            window = value;
        } else if (a == "--cut-after" || a == "--mode" || a == "--message" || a == "--start-wparam" ||
                   a == "--end-wparam") {
            long long *target = a == "--cut-after"      ? &cutAfter
                                : a == "--mode"         ? &mode
                                : a == "--message"      ? &message
                                : a == "--start-wparam" ? &startW
                                                        : &endW;
            long long lo = a == "--mode" ? 1 : 0, hi = a == "--mode" ? 2 : (a == "--cut-after" ? 600000 : UINT32_MAX);
            if (!ParseNumber(value, lo, hi, target)) {
                fprintf(stderr, "cusdll-host speak: %s: bad value %s\n", a.c_str(), value);
                return kExitUsage;
            }
        } else {
            fprintf(stderr, "cusdll-host speak: unknown option %s\n", a.c_str());
            SpeakUsage(stderr);
            return kExitUsage;
        }
        i++;
    }
    if (items.empty()) {
        SpeakUsage(stderr);
        return kExitUsage;
    }
    if (cutAfter >= 0 && (list || items.size() != 2)) {
        fprintf(stderr, "cusdll-host speak: --cut-after takes two items as two jobs (no --list)\n");
        return kExitUsage;
    }
    for (const Item &it : items) {
        if (it.kind == 0 && access(it.text.c_str(), R_OK) != 0) {
            fprintf(stderr, "cusdll-host speak: %s: %s\n", it.text.c_str(), strerror(errno));
            return kExitUsage;
        }
    }

    std::string ownClass = "cusdll-host-" + std::to_string(getpid());
    cusdll_receiver *own = cusdll_receiver_open(ownClass.c_str(), "cusdll-host speak");
    if (own == nullptr) {
        fprintf(stderr, "cusdll-host speak: cannot open an endpoint: %s\n", strerror(errno));
        return kExitUsage;
    }
    if (window.empty())
        window = ownClass;

    bool hasText = std::any_of(items.begin(), items.end(), [](const Item &it) { return it.kind == 2; });
    int32_t (*initTts)(const char *, int32_t) = nullptr;
    int32_t (*uninitTts)(void) = nullptr;
    if (hasText) {
        initTts = reinterpret_cast<int32_t (*)(const char *, int32_t)>(dlsym(ModuleHandle(), "CusDLL_QRT_InitTTS"));
        uninitTts = reinterpret_cast<int32_t (*)(void)>(dlsym(ModuleHandle(), "CusDLL_QRT_UnInitTTS"));
        if (initTts == nullptr || uninitTts == nullptr) {
            fprintf(stderr, "cusdll-host speak: the library lacks the TTS entries\n");
            cusdll_receiver_close(own);
            return kExitNoLibrary;
        }
    }

    HostConfig config = MakeHostConfig(baseDir);
    bool engine = InstallHostTtsEngine(config, false);
    config.speechMode = static_cast<int16_t>(mode);
    config.notifyMessage = static_cast<uint32_t>(message);
    config.startWParam = static_cast<uint32_t>(startW);
    config.endWParam = static_cast<uint32_t>(endW);
    std::u16string wide = Utf8ToUtf16(window);
    memcpy(config.notifyWindowName, wide.data(), std::min<size_t>(wide.size(), 63) * sizeof(char16_t));

    const char *audio = getenv("CUSDLL_AUDIO");
    std::string captureDir = audio != nullptr && strncmp(audio, "capture:", 8) == 0 ? audio + 8 : "";
    std::set<std::string> before = WavFilesIn(captureDir);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("channel: speechMode %lld, voice pack %s/VOICEWAVE.VPK, notify \"%s\"%s\n", mode, baseDir.c_str(),
           window.c_str(), window == ownClass ? " (this program's endpoint)" : "");
    if (module.BeforSysInit(&config) != 2) {
        fprintf(stderr, "cusdll-host speak: the module did not take the speech arrangement\n");
        cusdll_receiver_close(own);
        return kExitFailure;
    }
    module.AfterSysInit();
    const std::string resources = std::string(CUSDLL_DATA_DIR) + "/tts";
    if (hasText)
        printf("engine: %s, CusDLL_QRT_InitTTS(\"%s\", 0) = %d\n", engine ? "flite" : "none (built without flite)",
               resources.c_str(), initTts(resources.c_str(), 0));

    // Texts and the list live here until the module has finished with them:
    // it reads the items' paths and texts when it reaches them.
    std::vector<std::u16string> texts;
    texts.reserve(items.size());
    for (const Item &it : items)
        texts.push_back(Utf8ToUtf16(it.text));
    std::vector<uint8_t> listBytes;
    struct Job {
        const void *data;
        int32_t length, type;
        std::string what;
    };
    std::vector<Job> jobs;
    if (list) {
        for (size_t k = 0; k < items.size(); k++) {
            const Item &it = items[k];
            SpeechJobItem e = {it.kind, 0, 0};
            if (it.kind == 4) {
                e.pointer = it.offset;
                e.size = it.size + kBlockBytes; // the module plays size - 16384 bytes
            } else {
                e.pointer = it.kind == 0 ? reinterpret_cast<uintptr_t>(items[k].text.c_str())
                                         : reinterpret_cast<uintptr_t>(texts[k].c_str());
            }
            const uint8_t *p = reinterpret_cast<const uint8_t *>(&e);
            listBytes.insert(listBytes.end(), p, p + sizeof e);
        }
        jobs.push_back({listBytes.data(), static_cast<int32_t>(listBytes.size()), 1,
                        "list of " + std::to_string(items.size()) + " items"});
    } else {
        for (size_t k = 0; k < items.size(); k++) {
            const Item &it = items[k];
            if (it.kind == 0)
                jobs.push_back({it.text.c_str(), 1, 0, "wav " + it.text});
            else if (it.kind == 2)
                jobs.push_back({texts[k].c_str(), 1, 2, "text \"" + it.text + "\""});
            else
                jobs.push_back({&items[k].offset, it.size, 4,
                                "voice pack " + std::to_string(it.offset) + ":" + std::to_string(it.size)});
        }
    }
    if (!background.empty())
        printf("background: %s (%d)\n", background.c_str(),
               module.PlaySoundEx(background.c_str(), 1, 3)); // always -1: not a job

    uint64_t t0 = NowMs();
    int ends = 0;
    auto receive = [&](uint64_t untilMs, bool stopAtEnd) {
        for (;;) {
            uint64_t now = NowMs();
            if (now >= untilMs)
                return false;
            cusdll_message m;
            if (cusdll_receiver_recv(own, &m, static_cast<int>(std::min<uint64_t>(untilMs - now, 200))) != 1)
                continue;
            bool end = m.message == config.notifyMessage && m.wparam == config.endWParam;
            printf("%8" PRIu64 " ms  message 0x%04" PRIX32 "  wParam %" PRIu64 "  lParam %" PRId64 "  (%s)\n",
                   NowMs() - t0, m.message, m.wparam, m.lparam,
                   end ? "voice end" : (m.wparam == config.startWParam ? "voice start" : "?"));
            if (end) {
                ends++;
                if (stopAtEnd)
                    return true;
            }
        }
    };
    for (size_t k = 0; k < jobs.size(); k++) {
        const Job &j = jobs[k];
        if (k == 1 && cutAfter >= 0)
            receive(t0 + static_cast<uint64_t>(cutAfter), false);
        int32_t r = module.PlaySoundEx(j.data, j.length, j.type);
        printf("%8" PRIu64 " ms  job %zu: %s -> %d%s\n", NowMs() - t0, k + 1, j.what.c_str(), r,
               k == 1 && cutAfter >= 0 ? " (cuts job 1)" : "");
        if (cutAfter >= 0 && k == 0)
            continue;
        // Each job ends with its voice-end notification, at most a minute on.
        if (window == ownClass && !receive(NowMs() + 60000, true))
            printf("no voice-end notification reached this program's endpoint\n");
        if (window != ownClass)
            usleep(3000 * 1000);
    }
    // The last blocks play out after the end notification's drain.
    usleep(1200 * 1000);
    if (hasText)
        printf("%8" PRIu64 " ms  CusDLL_QRT_UnInitTTS() = %d\n", NowMs() - t0, uninitTts());
    printf("%8" PRIu64 " ms  CusDLL_ExitNavi (it announces the end once more)\n", NowMs() - t0);
    module.ExitNavi();
    receive(NowMs() + 300, false);
    printf("status after exit: %d, voice-end notifications: %d\n", module.GetPlayingStatus(), ends);

    if (!captureDir.empty()) {
        for (const std::string &n : WavFilesIn(captureDir)) {
            if (before.count(n) != 0)
                continue;
            struct stat st;
            std::string full = captureDir + "/" + n;
            long long size = stat(full.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
            printf("sound: %s (%lld bytes)\n", full.c_str(), size);
        }
    } else {
        const char *device = getenv("CUSDLL_ALSA_DEVICE");
        printf("sound: %s%s%s\n", audio != nullptr && *audio != '\0' ? audio : "ALSA where it opens, else null",
               device != nullptr ? ", device " : "", device != nullptr ? device : "");
    }
    cusdll_receiver_close(own);
    return kExitOk;
}
