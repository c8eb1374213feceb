// cusdll-host prompt: plays a WAV file as a voice prompt through the module
// and prints the voice notifications its own endpoint receives and where
// the sound went.
#include <dirent.h>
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

namespace {

constexpr size_t kPromptBuffer = 524288; // room for any silence the module inserts
constexpr size_t kMaxFile = 64u << 20;

uint32_t gainValue = 65535;
uint32_t PromptGain() { return gainValue; }

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t Le32(const std::vector<unsigned char> &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint32_t Le16(const std::vector<unsigned char> &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

// The module takes the canonical 44-byte layout on trust, so the host checks
// it: RIFF/WAVE, a 16-byte PCM format chunk, 16-bit samples, then "data".
bool LoadCanonicalWav(const char *path, std::vector<unsigned char> *image, std::string *why)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        *why = strerror(errno);
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= kMaxFile)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    if (bytes.size() > kMaxFile) {
        *why = "larger than 64 MiB";
        return false;
    }
    if (bytes.size() < 44 || memcmp(&bytes[0], "RIFF", 4) != 0 || memcmp(&bytes[8], "WAVE", 4) != 0) {
        *why = "not a RIFF/WAVE file";
        return false;
    }
    if (memcmp(&bytes[12], "fmt ", 4) != 0 || Le32(bytes, 16) != 16 || memcmp(&bytes[36], "data", 4) != 0) {
        *why = "not the canonical 44-byte layout (16-byte \"fmt \" chunk followed by \"data\")";
        return false;
    }
    uint32_t channels = Le16(bytes, 22), rate = Le32(bytes, 24), align = Le16(bytes, 32), bits = Le16(bytes, 34);
    if (Le16(bytes, 20) != 1 || bits != 16) {
        *why = "not 16-bit PCM";
        return false;
    }
    if (channels < 1 || channels > 2 || align != channels * 2 || rate == 0 || rate > 192000) {
        *why = "unusable format block (channels, block alignment or rate)";
        return false;
    }
    uint32_t data = Le32(bytes, 40);
    if (data > bytes.size() - 44) {
        *why = "data chunk longer than the file";
        return false;
    }
    bytes.resize(44 + data);
    bytes.resize(std::max(bytes.size(), kPromptBuffer), 0);
    *image = std::move(bytes);
    return true;
}

std::set<std::string> WavFilesIn(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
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

const char *PathName(int32_t waveMode, int32_t direct, bool second)
{
    if (waveMode == 4)
        return second ? "paired wave-out, second slot, module volume" : "paired wave-out, prompt slot, module volume";
    if (!second)
        return direct == 1 ? (waveMode == 3 ? "single wave-out, gain applied" : "single wave-out")
                           : "system sound player";
    if (direct != 1)
        return waveMode == 3 ? "single wave-out, gain applied" : "single wave-out";
    return waveMode == 3 ? "system sound player, gain applied" : "system sound player";
}

void PromptUsage(FILE *out)
{
    fprintf(out, "usage: cusdll-host prompt [options] FILE.wav\n"
                 "  Plays FILE (a canonical 16-bit PCM WAV) as a voice prompt and prints the\n"
                 "  notifications this program's own endpoint receives and where the sound went\n"
                 "  (set CUSDLL_AUDIO=capture:DIR to record it instead of playing it).\n"
                 "  --pad-mode N       padMode: units 1 lead-in, 2 silence before, 3 after, 4 both;\n"
                 "                     tens and above: number of 10240-byte silence blocks\n"
                 "  --wave-mode N      waveMode (3 gain, 4 paired devices, >4 paired with a volume floor)\n"
                 "  --direct           directWaveOut = 1\n"
                 "  --second           play on the second channel (secondChannel 1)\n"
                 "  --pre-announce     preAnnounce = 1\n"
                 "  --start-delay MS   startDelayMs\n"
                 "  --end-delay MS     endDelayMs\n"
                 "  --volume WORD      CusDLL_SetVolume(WORD) first (e.g. 0x80008000)\n"
                 "  --gain G           the host's sampleGain (65535 = unity; used in waveMode 3)\n"
                 "  --message N        notifyMessage (default 0: registered NAVI_VOICE_START/END)\n"
                 "  --start-wparam N   startWParam    --end-wparam N   endWParam\n"
                 "  --window NAME      notifyWindowName (default: this program's own endpoint)\n"
                 "  --base-dir DIR     baseDir, where the lead-in \"empty.wav\" is (default: FILE's directory)\n"
                 "  --json             notifications as JSON lines, as 'monitor --json' prints them\n");
}

std::string JsonString(const char *text)
{
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        char buf[8];
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

bool ParseNumber(const char *text, long long *out)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > UINT32_MAX)
        return false;
    *out = v;
    return true;
}

} // namespace

int CmdPrompt(int argc, char **argv)
{
    int32_t padMode = 0, waveMode = 0, direct = 0, startDelay = 0, endDelay = 0;
    uint32_t message = 0, startW = 0, endW = 0, volume = 0;
    bool second = false, pre = false, json = false, haveVolume = false, haveGain = false;
    std::string window, baseDir, file;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        long long v = 0;
        auto number = [&](int64_t lo, int64_t hi) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &v) || v < lo || v > hi) {
                fprintf(stderr, "cusdll-host prompt: %s needs a number\n", a.c_str());
                return false;
            }
            i++;
            return true;
        };
        if (a == "--help" || a == "-h") {
            PromptUsage(stdout);
            return kExitOk;
        } else if (a == "--pad-mode") {
            if (!number(INT32_MIN, INT32_MAX))
                return kExitUsage;
            padMode = static_cast<int32_t>(v);
        } else if (a == "--wave-mode") {
            if (!number(INT32_MIN, INT32_MAX))
                return kExitUsage;
            waveMode = static_cast<int32_t>(v);
        } else if (a == "--start-delay" || a == "--end-delay") {
            if (!number(0, 600000))
                return kExitUsage;
            (a == "--start-delay" ? startDelay : endDelay) = static_cast<int32_t>(v);
        } else if (a == "--volume" || a == "--gain" || a == "--message" || a == "--start-wparam" ||
                   a == "--end-wparam") {
            if (!number(0, UINT32_MAX))
                return kExitUsage;
            uint32_t u = static_cast<uint32_t>(v);
            if (a == "--volume") {
                volume = u;
                haveVolume = true;
            } else if (a == "--gain") {
                gainValue = u;
                haveGain = true;
            } else if (a == "--message") {
                message = u;
            } else if (a == "--start-wparam") {
                startW = u;
            } else {
                endW = u;
            }
        } else if (a == "--direct") {
            direct = 1;
        } else if (a == "--second") {
            second = true;
        } else if (a == "--pre-announce") {
            pre = true;
        } else if (a == "--json") {
            json = true;
        } else if ((a == "--window" || a == "--base-dir") && i + 1 < argc) {
            (a == "--window" ? window : baseDir) = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "cusdll-host prompt: unknown option %s\n", a.c_str());
            PromptUsage(stderr);
            return kExitUsage;
        } else if (file.empty()) {
            file = a;
        } else {
            fprintf(stderr, "cusdll-host prompt: one FILE only\n");
            return kExitUsage;
        }
    }
    if (file.empty()) {
        PromptUsage(stderr);
        return kExitUsage;
    }
    std::vector<unsigned char> image;
    std::string why;
    if (!LoadCanonicalWav(file.c_str(), &image, &why)) {
        fprintf(stderr, "cusdll-host prompt: %s: refused: %s\n", file.c_str(), why.c_str());
        return kExitUsage;
    }
    if (baseDir.empty()) {
        size_t slash = file.rfind('/');
        baseDir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    }
    uint32_t rate = Le32(image, 24), channels = Le16(image, 22), dataBytes = Le32(image, 40);

    std::string ownClass = "cusdll-host-" + std::to_string(getpid());
    cusdll_receiver *own = cusdll_receiver_open(ownClass.c_str(), "cusdll-host prompt");
    if (own == nullptr) {
        fprintf(stderr, "cusdll-host prompt: cannot open an endpoint: %s%s\n", strerror(errno),
                errno == EPERM ? " (the endpoint directory must belong to you and have mode 0700)" : "");
        return kExitUsage;
    }
    if (window.empty())
        window = ownClass;

    HostConfig config = MakeHostConfig(baseDir);
    config.notifyMessage = message;
    config.startWParam = startW;
    config.endWParam = endW;
    config.startDelayMs = startDelay;
    config.endDelayMs = endDelay;
    config.padMode = padMode;
    config.busyFlagMode = 1;
    config.directWaveOut = direct;
    config.waveMode = waveMode;
    if (haveGain)
        config.sampleGain = PromptGain;
    std::u16string wide = Utf8ToUtf16(window);
    size_t units = std::min<size_t>(wide.size(), 63);
    memcpy(config.notifyWindowName, wide.data(), units * sizeof(char16_t));

    const char *audio = getenv("CUSDLL_AUDIO");
    std::string captureDir = audio != nullptr && strncmp(audio, "capture:", 8) == 0 ? audio + 8 : "";
    std::set<std::string> before = WavFilesIn(captureDir);

    FILE *info = json ? stderr : stdout;
    fprintf(info, "prompt: %s, %" PRIu32 " Hz, %" PRIu32 " channel%s, %" PRIu32 " bytes\n", file.c_str(), rate,
            channels, channels == 1 ? "" : "s", dataBytes);
    if (channels != 1)
        fprintf(info, "note: the module times prompts as mono; this one's notifications come early\n");
    fprintf(info, "notify: window \"%s\"%s\n", window.c_str(), window == ownClass ? " (this program's endpoint)" : "");
    int32_t effectiveMode = waveMode > 4 ? 4 : waveMode;
    fprintf(info, "path: %s\n", PathName(effectiveMode, direct, second));

    module.BeforSysInit(&config);
    module.AfterSysInit();
    if (haveVolume)
        module.SetVolume(volume);

    uint32_t endNumber = cusdll_register_message("NAVI_VOICE_END");
    bool configuredEnd = message != 0 || endW != 0;
    PlaySoundRequest request = {image.data(), static_cast<int32_t>(dataBytes), second ? 1 : 0, pre ? 1 : 0};
    uint64_t t0 = MonotonicMs();
    module.PlaySound(&request);
    uint32_t played = Le32(image, 40);
    uint64_t playMs = static_cast<uint64_t>(played) * 1000 / (static_cast<uint64_t>(rate) * channels * 2);
    uint64_t deadline = MonotonicMs() + playMs + static_cast<uint64_t>(endDelay) + 1500;
    // Only notifications for this program's own endpoint are waited for.
    bool announced = (!second || pre) && window == ownClass;

    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool ended = false;
    while (announced && !ended) {
        uint64_t now = MonotonicMs();
        if (now >= deadline)
            break;
        cusdll_message m;
        int got = cusdll_receiver_recv(own, &m, static_cast<int>(std::min<uint64_t>(deadline - now, 200)));
        if (got != 1)
            continue;
        uint64_t t = MonotonicMs() - t0;
        char name[256];
        bool named = cusdll_message_name(m.message, name, sizeof name) == 1;
        if (json)
            printf("{\"t\":%" PRIu64 ",\"message\":%" PRIu32 ",\"wParam\":%" PRIu64 ",\"lParam\":%" PRId64 "%s%s}\n", t,
                   m.message, m.wparam, m.lparam, named ? ",\"name\":" : "", named ? JsonString(name).c_str() : "");
        else
            printf("%8" PRIu64 " ms  message 0x%04" PRIX32 "%s%s  wParam %" PRIu64 "  lParam %" PRId64 "\n", t,
                   m.message, named ? " " : "", named ? name : "", m.wparam, m.lparam);
        ended = configuredEnd ? (m.message == message && m.wparam == endW) : m.message == endNumber;
    }
    if (announced && !ended)
        fprintf(info, "no voice-end notification reached this program's endpoint\n");
    if (window != ownClass)
        fprintf(info, "notifications went to \"%s\" (run 'cusdll-host monitor --class %s' to see them)\n",
                window.c_str(), window.c_str());
    // Let the sound finish before the module is shut down.
    uint64_t soundEnd = t0 + playMs + 100;
    uint64_t now = MonotonicMs();
    if (now < soundEnd)
        usleep(static_cast<useconds_t>((soundEnd - now) * 1000));
    module.ExitNavi();

    if (!captureDir.empty()) {
        for (const std::string &n : WavFilesIn(captureDir)) {
            if (before.count(n) != 0)
                continue;
            struct stat st;
            std::string full = captureDir + "/" + n;
            long long size = stat(full.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
            fprintf(info, "sound: %s (%lld bytes)\n", full.c_str(), size);
        }
    } else {
        const char *device = getenv("CUSDLL_ALSA_DEVICE");
        fprintf(info, "sound: %s%s%s\n", audio != nullptr && *audio != '\0' ? audio : "ALSA where it opens, else null",
                device != nullptr ? ", device " : "", device != nullptr ? device : "");
    }
    cusdll_receiver_close(own);
    return kExitOk;
}
