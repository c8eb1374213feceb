// cusdll-host prompt: plays a sound file as a voice prompt through the
// module, prints the voice notifications its own endpoint receives and
// where the sound went, and leaves only once the prompt has ended.
#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "audio_check.h"
#include "cusdll_receiver.h"
#include "host.h"
#include "wav.h"
#include "window_messages.h"

namespace {

constexpr size_t kPromptBuffer = 524288; // room for any silence the module inserts
constexpr uint64_t kEndTimerPollMs = 100;
constexpr uint64_t kEndSlackMs = 2000; // scheduling on a loaded machine
constexpr uint64_t kSoundSlackMs = 200;

uint32_t gainValue = 65535;
uint32_t PromptGain() { return gainValue; }

uint32_t Le32(const std::vector<unsigned char> &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::set<std::string> WavFilesIn(const std::string &dir)
{
    std::set<std::string> names;
    if (dir.empty())
        return names;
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

// The data bytes a capture file's header declares, or -1.
long long CapturedDataBytes(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return -1;
    unsigned char h[44];
    size_t n = fread(h, 1, sizeof h, f);
    fclose(f);
    if (n != sizeof h)
        return -1;
    return static_cast<long long>(static_cast<uint32_t>(h[40]) | static_cast<uint32_t>(h[41]) << 8 |
                                  static_cast<uint32_t>(h[42]) << 16 | static_cast<uint32_t>(h[43]) << 24);
}

const HostOption kPromptOptions[] = {
    {"pad-mode", kValue, "N",
     "padMode: units 1 lead-in, 2 silence before, 3 after, 4 both; tens and above: "
     "number of 10240-byte silence blocks"},
    {"wave-mode", kValue, "N", "waveMode (3 gain, 4 paired devices at the module's volume, >4 with a volume floor)"},
    {"direct", kNoValue, nullptr, "directWaveOut = 1"},
    {"second", kNoValue, nullptr, "play on the second channel (secondChannel 1: no notifications)"},
    {"pre-announce", kNoValue, nullptr, "preAnnounce = 1"},
    {"start-delay", kValue, "MS", "startDelayMs"},
    {"end-delay", kValue, "MS", "endDelayMs"},
    {"volume", kValue, "WORD", "CusDLL_SetVolume(WORD) first (e.g. 0x80008000), put back at exit"},
    {"gain", kValue, "G", "the host's sampleGain (65535 = unity; used in waveMode 3)"},
    {"message", kValue, "N", "notifyMessage (default 0: registered NAVI_VOICE_START/END)"},
    {"start-wparam", kValue, "N", "startWParam"},
    {"end-wparam", kValue, "N", "endWParam"},
    {"window", kValue, "NAME", "notifyWindowName (default: this program's own endpoint)"},
    {"base-dir", kValue, "DIR", "baseDir, where the lead-in \"empty.wav\" is (default: FILE's directory)"},
    {"rate", kValue, "HZ", "resample to HZ first (otherwise the file's own rate is played)"},
    {"json", kNoValue, nullptr, "notifications as JSON records, as 'monitor --json' prints them"},
};

int RunPrompt(const ParsedArgs &args)
{
    int64_t padMode = 0, waveMode = 0, startDelay = 0, endDelay = 0, volume = 0, gain = 65535, message = 0, startW = 0,
            endW = 0, rate = 0;
    if (!args.Number("pad-mode", INT32_MIN, INT32_MAX, &padMode) ||
        !args.Number("wave-mode", INT32_MIN, INT32_MAX, &waveMode) ||
        !args.Number("start-delay", 0, 600000, &startDelay) || !args.Number("end-delay", 0, 600000, &endDelay) ||
        !args.Number("volume", 0, UINT32_MAX, &volume) || !args.Number("gain", 0, UINT32_MAX, &gain) ||
        !args.Number("message", 0, UINT32_MAX, &message) || !args.Number("start-wparam", 0, UINT32_MAX, &startW) ||
        !args.Number("end-wparam", 0, UINT32_MAX, &endW) || !args.Number("rate", kPromptMinRate, kPromptMaxRate, &rate))
        return kExitUsage;
    if (args.operands.size() != 1)
        return args.Usage(args.operands.empty() ? "a FILE to play is needed (\"-\" reads standard input)"
                                                : "one FILE only");
    const std::string file = args.operands[0];
    const bool second = args.Has("second"), pre = args.Has("pre-announce"), json = args.Has("json");
    const bool haveVolume = args.Has("volume");
    const int32_t direct = args.Has("direct") ? 1 : 0;
    gainValue = static_cast<uint32_t>(gain);
    FILE *info = json ? stderr : stdout;

    AudioChoice audio;
    std::string why;
    if (!ReadAudioChoice(&audio, &why)) {
        fprintf(stderr, "cusdll-host prompt: %s\n", why.c_str());
        return kExitUsage;
    }
    PromptAudio sound;
    if (!LoadPromptAudio(file, static_cast<uint32_t>(rate), kPromptBuffer, &sound, &why)) {
        fprintf(stderr, "cusdll-host prompt: %s: refused: %s\n", file == "-" ? "standard input" : file.c_str(),
                why.c_str());
        return kExitUsage;
    }
    if (static_cast<uint64_t>(sound.dataBytes) * 1000 / 2 / sound.rate == 0) {
        // The module would announce it and never time its end.
        fprintf(stderr, "cusdll-host prompt: %s: refused: shorter than 1 ms\n", file.c_str());
        return kExitUsage;
    }
    std::string output;
    AudioCheck check = CheckAudioOutput(audio, sound.rate, &output);
    if (check == kAudioBadSetting || check == kAudioFailed) {
        fprintf(stderr, "cusdll-host prompt: %s\n", output.c_str());
        return check == kAudioBadSetting ? kExitUsage : kExitFailure;
    }

    std::string baseDir = args.Value("base-dir") != nullptr ? args.Value("base-dir") : "";
    if (baseDir.empty()) {
        size_t slash = file.rfind('/');
        baseDir = file == "-" || slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    }
    if (baseDir.size() + 11 >= sizeof(HostConfig::baseDir))
        return args.Usage("--base-dir: the path is too long for the module (at most %zu bytes)",
                          sizeof(HostConfig::baseDir) - 12);

    std::string ownClass = "cusdll-host-" + std::to_string(getpid());
    cusdll_receiver *own = cusdll_receiver_open(ownClass.c_str(), "cusdll-host prompt");
    if (own == nullptr) {
        int err = errno;
        fprintf(stderr, "cusdll-host prompt: cannot open an endpoint: %s%s\n", strerror(err),
                err == EPERM ? " (the endpoint directory must belong to you and have mode 0700)" : "");
        return kExitUsage;
    }
    std::string window = args.Value("window") != nullptr ? args.Value("window") : ownClass;
    std::u16string wide = Utf8ToUtf16(window);

    HostConfig config = MakeHostConfig(baseDir);
    config.notifyMessage = static_cast<uint32_t>(message);
    config.startWParam = static_cast<uint32_t>(startW);
    config.endWParam = static_cast<uint32_t>(endW);
    config.startDelayMs = static_cast<int32_t>(startDelay);
    config.endDelayMs = static_cast<int32_t>(endDelay);
    config.padMode = static_cast<int32_t>(padMode);
    config.busyFlagMode = 1;
    config.directWaveOut = direct;
    config.waveMode = static_cast<int32_t>(waveMode);
    if (args.Has("gain"))
        config.sampleGain = PromptGain;
    size_t units = std::min<size_t>(wide.size(), sizeof config.notifyWindowName / sizeof(cusdll_wchar) - 1);
    memcpy(config.notifyWindowName, wide.data(), units * sizeof(char16_t));

    std::set<std::string> before = WavFilesIn(audio.captureDir);
    fprintf(info, "prompt: %s (%s, %" PRIu32 " Hz, %d channel%s) as 16-bit mono, %" PRIu32 " Hz, %" PRIu32 " bytes\n",
            file == "-" ? "standard input" : file.c_str(), sound.sourceFormat.c_str(), sound.sourceRate,
            sound.sourceChannels, sound.sourceChannels == 1 ? "" : "s", sound.rate, sound.dataBytes);
    bool announced = !second || pre;
    bool broadcast = window != ownClass && !WindowExists(window);
    if (window == ownClass)
        fprintf(info, "notify: this program's endpoint \"%s\"\n", window.c_str());
    else if (!broadcast)
        fprintf(info, "notify: window \"%s\"\n", window.c_str());
    else
        fprintf(info, "notify: no window has the class or title \"%s\": the module broadcasts to every endpoint\n",
                window.c_str());
    if (!announced)
        fprintf(info, "notify: none (the second channel is not announced; --pre-announce announces it)\n");
    int32_t effectiveMode = waveMode > 4 ? 4 : static_cast<int32_t>(waveMode);
    fprintf(info, "path: %s\n", PathName(effectiveMode, direct, second));
    fprintf(info, "sound: %s\n", output.c_str());
    if (effectiveMode == 4 && !haveVolume)
        fprintf(info, "note: waveMode 4 plays at the module's own volume, which starts at 0 (silent); give "
                      "--volume 0xFFFFFFFF to hear it\n");
    if (haveVolume && effectiveMode != 4)
        fprintf(info, "note: --volume sets the system volume (the ALSA mixer's playback control where there is one); "
                      "it is put back at exit\n");
    if (padMode % 10 == 1) {
        std::string leadIn = baseDir + "/empty.wav";
        if (access(leadIn.c_str(), R_OK) != 0)
            fprintf(info, "note: no lead-in %s (%s): the module goes on without it\n", leadIn.c_str(), strerror(errno));
    }

    CatchInterrupts();
    WatchNoSound();
    module.BeforSysInit(&config);
    module.AfterSysInit();
    uint32_t oldVolume = 0;
    if (haveVolume) {
        oldVolume = module.GetVolume();
        module.SetVolume(static_cast<uint32_t>(volume));
    }

    __atomic_store_n(&hostPlayingFlag, announced ? 1 : 0, __ATOMIC_RELEASE);
    PlaySoundRequest request = {sound.image.data(), static_cast<int32_t>(sound.dataBytes), second ? 1 : 0, pre ? 1 : 0};
    uint64_t t0 = MonotonicMs();
    module.PlaySound(&request);
    uint64_t started = MonotonicMs();
    // The module grew the image by the silence it inserted; it times the
    // prompt (and plays it) from that length.
    uint64_t soundMs = static_cast<uint64_t>(Le32(sound.image, 40)) * 1000 / 2 / sound.rate;
    uint64_t soundEnd = started + soundMs + kSoundSlackMs;
    // The end timer posts at its first poll after the duration, then
    // sleeps endDelayMs: the start tick lies before 'started'.
    uint64_t endDeadline = started + soundMs + kEndTimerPollMs + static_cast<uint64_t>(endDelay) + kEndSlackMs;

    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rc = kExitOk;
    int interruptsSeen = 0;
    bool ended = !announced;
    for (;;) {
        int interrupts = InterruptCount();
        if (interrupts > interruptsSeen) {
            interruptsSeen = interrupts;
            if (interrupts == 1) {
                uint64_t now = MonotonicMs();
                uint64_t left = std::max(soundEnd, ended ? 0 : endDeadline - kEndSlackMs);
                fprintf(stderr,
                        "prompt: interrupted: letting the prompt end first, so that its voice-end "
                        "notification goes out (about %llu ms; interrupt again to leave at once)\n",
                        static_cast<unsigned long long>(left > now ? left - now : 0));
            } else {
                fprintf(stderr, "prompt: interrupted again: leaving now; %s\n",
                        ended ? "the sound may be cut off" : "the voice-end notification is not posted");
                break;
            }
        }
        if (!ended && __atomic_load_n(&hostPlayingFlag, __ATOMIC_ACQUIRE) == 0)
            ended = true;
        uint64_t now = MonotonicMs();
        if (!ended && now >= endDeadline) {
            fprintf(stderr, "cusdll-host prompt: no voice-end notification within %llu ms of the start\n",
                    static_cast<unsigned long long>(endDeadline - t0));
            rc = kExitFailure;
            break;
        }
        cusdll_message m;
        // Once the end is posted, take what is queued without waiting.
        int wait = ended ? (now >= soundEnd ? 0 : static_cast<int>(std::min<uint64_t>(soundEnd - now, 100))) : 100;
        int got = cusdll_receiver_recv(own, &m, wait);
        if (got == 1) {
            PrintWindowMessage(stdout, m, MonotonicMs() - t0, json);
            continue;
        }
        if (ended && now >= soundEnd)
            break;
    }
    if (interruptsSeen > 0)
        rc = kExitInterrupted;
    if (haveVolume)
        module.SetVolume(oldVolume);
    module.ExitNavi();
    std::string noSound = StopWatchingNoSound();
    if (!noSound.empty() && rc == kExitOk) {
        fprintf(stderr, "cusdll-host prompt: no sound: %s\n", noSound.c_str());
        rc = kExitFailure;
    }

    if (window != ownClass && announced && !broadcast)
        fprintf(info, "notifications went to \"%s\" (run 'cusdll-host monitor --class %s' to see them)\n",
                window.c_str(), window.c_str());
    for (const std::string &n : WavFilesIn(audio.captureDir)) {
        if (before.count(n) != 0)
            continue;
        std::string full = audio.captureDir + "/" + n;
        struct stat st;
        long long size = stat(full.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        long long data = CapturedDataBytes(full);
        fprintf(info, "captured: %s (%lld data bytes%s)\n", full.c_str(), data,
                size >= 44 && data == size - 44 ? "" : ", header and size disagree: unfinished");
    }
    cusdll_receiver_close(own);
    return rc;
}

} // namespace

const HostCommand kPromptCommand = {
    "prompt",
    "prompt [options] FILE|-",
    "play a sound file as a prompt and show its notifications (see 'prompt --help')",
    "Plays FILE (any file libsndfile reads: WAV of any layout or depth, FLAC, ...; \"-\" reads\n"
    "standard input) as a voice prompt.  It is converted to the 16-bit mono image the module\n"
    "plays (channels averaged); its rate is kept unless --rate resamples it.  Prints the\n"
    "notifications this program's endpoint receives and where the sound went, and exits once\n"
    "the voice-end notification is posted and the sound has played.  Ctrl-C lets the prompt\n"
    "end first (a second Ctrl-C leaves at once).  CUSDLL_AUDIO=capture:DIR records the sound.\n",
    kPromptOptions,
    sizeof kPromptOptions / sizeof kPromptOptions[0],
    true,
    RunPrompt,
};
