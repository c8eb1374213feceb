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
// Allowance in the voice-end deadline for an end that falls due just after the timer has looked.
constexpr uint64_t kEndTimerPollMs = 100;
constexpr uint64_t kEndSlackMs = 2000; // scheduling on a loaded machine
constexpr uint64_t kSoundSlackMs = 200;

// Kept at file scope because the callback below takes no arguments. ReadPromptOptions sets it
// before the module is started with a pointer to that callback.
uint32_t gainValue = 65535;
uint32_t PromptGain() { return gainValue; }

// Reads four bytes, lowest first, so 00 04 00 00 gives 1024. There is no bounds check: at + 3 must
// lie inside the vector.
uint32_t Le32(const std::vector<unsigned char> &b, size_t at)
{
    // Each byte is widened to unsigned before its shift. Left as int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Says in words which output a prompt takes. The mode is compared for equality, so the caller
// first folds modes above kWaveModePaired into it, as DescribePrompt does.
const char *PathName(int32_t waveMode, int32_t direct, bool second)
{
    if (waveMode == kWaveModePaired)
        return second ? "paired wave-out, second slot, module volume" : "paired wave-out, prompt slot, module volume";
    // On the first channel direct 1 selects the wave-out, and the gain counts only there:
    // kWaveModeHostGain with direct 0 is still the plain system sound player.
    if (!second)
        return direct == 1 ? (waveMode == kWaveModeHostGain ? "single wave-out, gain applied" : "single wave-out")
                           : "system sound player";
    // On the second channel the flag works the other way round. Direct 0 gives the wave-out and
    // direct 1 the system player, and the gain is mentioned for both.
    if (direct != 1)
        return waveMode == kWaveModeHostGain ? "single wave-out, gain applied" : "single wave-out";
    return waveMode == kWaveModeHostGain ? "system sound player, gain applied" : "system sound player";
}

// The data bytes a capture file's header declares, or -1.
long long CapturedDataBytes(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return -1;
    // A plain WAV header is 44 bytes with the data size in its last four, lowest byte first. This
    // reads that layout only and does not search for chunks.
    unsigned char h[44];
    size_t n = fread(h, 1, sizeof h, f);
    fclose(f);
    // A file shorter than the header declares nothing, which the caller must be able to tell from
    // a declared size of 0.
    if (n != sizeof h)
        return -1;
    // The result is wider than 32 bits, so that the full unsigned range and the -1 for failure can
    // both be returned.
    return static_cast<long long>(static_cast<uint32_t>(h[40]) | static_cast<uint32_t>(h[41]) << 8 |
                                  static_cast<uint32_t>(h[42]) << 16 | static_cast<uint32_t>(h[43]) << 24);
}

// ReadPromptOptions, ResolveBaseDir, PromptHostConfig and RunPrompt look these up by name, so a
// renamed option has to change there too.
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

// What the command line asks for, checked.
struct PromptOptions {
    // Held in 64 bits so that one type takes both the negative modes and values up to UINT32_MAX.
    // A rate of 0 means the file's own rate.
    int64_t padMode = 0, waveMode = 0, startDelay = 0, endDelay = 0, volume = 0, gain = 65535, message = 0, startW = 0,
            endW = 0, rate = 0;
    std::string file;
    bool second = false, pre = false, json = false, haveVolume = false;
    int32_t direct = 0;
    std::string baseDir;
};

// The options, or the exit code of a refusal (kExitOk: go on).
int ReadPromptOptions(const ParsedArgs &args, PromptOptions *o)
{
    // The first value out of range stops the chain. The ranges also make the later casts to 32
    // bits lossless, so widening one here means looking at its cast in PromptHostConfig. The
    // delays are capped at 600000 ms, ten minutes.
    if (!args.Number("pad-mode", INT32_MIN, INT32_MAX, &o->padMode) ||
        !args.Number("wave-mode", INT32_MIN, INT32_MAX, &o->waveMode) ||
        !args.Number("start-delay", 0, 600000, &o->startDelay) || !args.Number("end-delay", 0, 600000, &o->endDelay) ||
        !args.Number("volume", 0, UINT32_MAX, &o->volume) || !args.Number("gain", 0, UINT32_MAX, &o->gain) ||
        !args.Number("message", 0, UINT32_MAX, &o->message) ||
        !args.Number("start-wparam", 0, UINT32_MAX, &o->startW) ||
        !args.Number("end-wparam", 0, UINT32_MAX, &o->endW) ||
        !args.Number("rate", kPromptMinRate, kPromptMaxRate, &o->rate))
        return kExitUsage;
    if (args.operands.size() != 1)
        return args.Usage(args.operands.empty() ? "a FILE to play is needed (\"-\" reads standard input)"
                                                : "one FILE only");
    o->file = args.operands[0];
    o->second = args.Has("second");
    o->pre = args.Has("pre-announce");
    o->json = args.Has("json");
    o->haveVolume = args.Has("volume");
    o->direct = args.Has("direct") ? 1 : 0;
    // Has to happen before the module starts, since PromptGain hands out whatever stands here when
    // it is called.
    gainValue = static_cast<uint32_t>(o->gain);
    return kExitOk;
}

// The sound to play and the output it goes to, checked before the module
// starts.  The exit code of a refusal, or kExitOk.
int PreparePromptSound(const PromptOptions &o, AudioChoice *audio, PromptAudio *sound, std::string *output)
{
    std::string why;
    if (!ReadAudioChoice(audio, &why)) {
        fprintf(stderr, "cusdll-host prompt: %s\n", why.c_str());
        return kExitUsage;
    }
    if (!LoadPromptAudio(o.file, static_cast<uint32_t>(o.rate), kPromptBuffer, sound, &why)) {
        fprintf(stderr, "cusdll-host prompt: %s: %s\n", o.file == "-" ? "standard input" : o.file.c_str(), why.c_str());
        return kExitUsage;
    }
    // Length in whole milliseconds of 16-bit mono, two bytes a sample. At 22050 Hz, 44 bytes give
    // 44 * 1000 / 2 / 22050 = 0 and are refused, while 46 bytes give 1 and pass.
    if (static_cast<uint64_t>(sound->dataBytes) * 1000 / 2 / sound->rate == 0) {
        // The module would announce it and never time its end.
        fprintf(stderr, "cusdll-host prompt: %s: shorter than 1 ms\n", o.file.c_str());
        return kExitUsage;
    }
    // The string serves two ends: after a refusal it holds the reason, otherwise the description
    // that DescribePrompt prints on its "sound:" line.
    AudioCheck check = CheckAudioOutput(*audio, sound->rate, output);
    if (check == kAudioBadSetting || check == kAudioFailed) {
        fprintf(stderr, "cusdll-host prompt: %s\n", output->c_str());
        // A setting the user can correct counts as a usage error; an output that does not work
        // counts as a failure.
        return check == kAudioBadSetting ? kExitUsage : kExitFailure;
    }
    return kExitOk;
}

// --base-dir, else the file's directory.
int ResolveBaseDir(const ParsedArgs &args, PromptOptions *o)
{
    o->baseDir = args.Value("base-dir") != nullptr ? args.Value("base-dir") : "";
    if (o->baseDir.empty()) {
        size_t slash = o->file.rfind('/');
        // "/a/b.wav" gives "/a", "b.wav" gives ".", and "/b.wav" gives "/", where cutting at the
        // slash would leave an empty path. Standard input has no directory and gets "." too.
        o->baseDir = o->file == "-" || slash == std::string::npos ? "." : slash == 0 ? "/" : o->file.substr(0, slash);
    }
    // The test and the limit in the message have to agree. For an array of 260 bytes, a path of
    // 248 passes (259 is below 260) and 249 is refused, which is the size minus 12.
    if (o->baseDir.size() + 11 >= sizeof(HostConfig::baseDir))
        return args.Usage("--base-dir: the path is too long for the module (at most %zu bytes)",
                          sizeof(HostConfig::baseDir) - 12);
    return kExitOk;
}

// Starts from the common host configuration and overrides what the command line governs. The casts
// rely on the ranges ReadPromptOptions has enforced.
HostConfig PromptHostConfig(const ParsedArgs &args, const PromptOptions &o, const std::string &window)
{
    std::u16string wide = Utf8ToUtf16(window);
    HostConfig config = MakeHostConfig(o.baseDir);
    config.notifyMessage = static_cast<uint32_t>(o.message);
    config.startWParam = static_cast<uint32_t>(o.startW);
    config.endWParam = static_cast<uint32_t>(o.endW);
    config.startDelayMs = static_cast<int32_t>(o.startDelay);
    config.endDelayMs = static_cast<int32_t>(o.endDelay);
    config.padMode = static_cast<int32_t>(o.padMode);
    config.busyFlagMode = 1;
    config.directWaveOut = o.direct;
    // The mode goes to the module as given, modes above kWaveModePaired included; only the printed
    // description folds them.
    config.waveMode = static_cast<int32_t>(o.waveMode);
    // Without --gain the callback that MakeHostConfig chose stays in place.
    if (args.Has("gain"))
        config.sampleGain = PromptGain;
    // A long name is cut so that the array's last unit is never written. No terminator is stored
    // here either: what follows the name is what MakeHostConfig left there.
    size_t units = std::min<size_t>(wide.size(), sizeof config.notifyWindowName / sizeof(cusdll_wchar) - 1);
    // The count comes from cusdll_wchar and the byte length from char16_t, so the copy is right
    // only while the two have the same size.
    memcpy(config.notifyWindowName, wide.data(), units * sizeof(char16_t));
    return config;
}

// Where the notifications and the sound will go, said before playing.
struct PromptTarget {
    std::string window;
    // Found by comparing names, so it is also true when --window spells out this program's own
    // class.
    bool ownWindow;
    bool announced; // the prompt posts notifications
    bool broadcast; // no window has the name: every endpoint gets them
};

// Everything here goes to the info stream, which is stderr under --json, so the records on stdout
// stay unmixed.
void DescribePrompt(FILE *info, const PromptOptions &o, const PromptAudio &sound, const PromptTarget &target,
                    const std::string &output)
{
    fprintf(info, "prompt: %s (%s, %" PRIu32 " Hz, %d channel%s) as 16-bit mono, %" PRIu32 " Hz, %" PRIu32 " bytes\n",
            o.file == "-" ? "standard input" : o.file.c_str(), sound.sourceFormat.c_str(), sound.sourceRate,
            sound.sourceChannels, sound.sourceChannels == 1 ? "" : "s", sound.rate, sound.dataBytes);
    if (target.ownWindow)
        fprintf(info, "notify: this program's endpoint \"%s\"\n", target.window.c_str());
    else if (!target.broadcast)
        fprintf(info, "notify: window \"%s\"\n", target.window.c_str());
    else
        fprintf(info, "notify: no window has the class or title \"%s\": the module broadcasts to every endpoint\n",
                target.window.c_str());
    if (!target.announced)
        fprintf(info, "notify: none (the second channel is not announced; --pre-announce announces it)\n");
    // A mode above kWaveModePaired is the paired mode with a volume floor, so it is folded into it
    // for PathName and for the notes below.
    int32_t effectiveMode = o.waveMode > kWaveModePaired ? kWaveModePaired : static_cast<int32_t>(o.waveMode);
    fprintf(info, "path: %s\n", PathName(effectiveMode, o.direct, o.second));
    fprintf(info, "sound: %s\n", output.c_str());
    if (effectiveMode == kWaveModePaired && !o.haveVolume)
        fprintf(info, "note: waveMode 4 plays at the module's own volume, which starts at 0 (silent); give "
                      "--volume 0xFFFFFFFF to hear it\n");
    if (o.haveVolume && effectiveMode != kWaveModePaired)
        fprintf(info, "note: --volume sets the system volume (the ALSA mixer's playback control where there is one); "
                      "it is put back at exit\n");
    // Only the units digit chooses the padding: 21 % 10 is 1, a lead-in, and the remaining 2 is
    // the number of silence blocks.
    if (o.padMode % 10 == kPadLeadIn) {
        std::string leadIn = o.baseDir + "/empty.wav";
        // A missing lead-in does not stop the prompt, so it is reported as a note and the run goes
        // on.
        if (access(leadIn.c_str(), R_OK) != 0)
            fprintf(info, "note: no lead-in %s (%s): the module goes on without it\n", leadIn.c_str(), strerror(errno));
    }
}

// When the prompt's sound and its voice-end notification are due.
struct PromptTimes {
    // Also the zero point of the times printed with each notification.
    uint64_t t0;          // just before CusDLL_PlaySound
    // Carries kSoundSlackMs on top of the computed length, so leaving at this point does not clip
    // the tail.
    uint64_t soundEnd;    // the sound has played
    uint64_t endDeadline; // the voice end is late
};

PromptTimes StartPrompt(const PromptOptions &o, PromptAudio *sound, bool announced)
{
    // Raised before the play call, because WaitForPromptEnd takes 0 as the end. Raised afterwards,
    // it could overwrite a clear that had already happened, and the wait would run into its
    // deadline. An unannounced prompt leaves it at 0.
    __atomic_store_n(&hostPlayingFlag, announced ? 1 : 0, __ATOMIC_RELEASE);
    // The request points into the image instead of holding a copy, so the vector must not be
    // resized or freed while the sound may play. RunPrompt keeps it until after ExitNavi.
    PlaySoundRequest request = {sound->image.data(), static_cast<int32_t>(sound->dataBytes), o.second ? 1 : 0,
                                o.pre ? 1 : 0};
    PromptTimes times;
    times.t0 = MonotonicMs();
    module.PlaySound(&request);
    // Read after the call returns, so time spent inside it moves both due times later, never
    // earlier.
    uint64_t started = MonotonicMs();
    // The module grew the image by the silence it inserted; it times the
    // prompt (and plays it) from that length.
    uint64_t soundMs = static_cast<uint64_t>(Le32(sound->image, 40)) * 1000 / 2 / sound->rate;
    // With 88200 data bytes at 22050 Hz soundMs is 2000, so the sound counts as played at started
    // + 2200. With no end delay, the voice end counts as late at started + 2000 + 100 + 2000 =
    // started + 4100.
    times.soundEnd = started + soundMs + kSoundSlackMs;
    // The end timer posts at its first poll after the duration, then
    // sleeps endDelayMs: the start tick lies before 'started'.
    times.endDeadline = started + soundMs + kEndTimerPollMs + static_cast<uint64_t>(o.endDelay) + kEndSlackMs;
    return times;
}

// Prints the notifications until the voice end is posted and the sound has
// played; a first interrupt waits for that, a second leaves at once.
int WaitForPromptEnd(cusdll_receiver *own, const PromptTimes &times, bool announced, bool json)
{
    int rc = kExitOk;
    int interruptsSeen = 0;
    // With no notification to come, only the sound's own length is waited for.
    bool ended = !announced;
    for (;;) {
        int interrupts = InterruptCount();
        // Comparing with the last count handles each interrupt once. Two that arrive between
        // passes show up as a count of 2 and leave at once, without the first notice.
        if (interrupts > interruptsSeen) {
            interruptsSeen = interrupts;
            if (interrupts == 1) {
                uint64_t now = MonotonicMs();
                // The estimate leaves out the slack, which is there for slow machines and not
                // expected to be used. In a prompt due at 2200 for the sound and 4100 for the
                // deadline it says 2200, the larger of 2200 and 2100.
                uint64_t left = std::max(times.soundEnd, ended ? 0 : times.endDeadline - kEndSlackMs);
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
        // Looked at before the receive, so notifications still queued when the flag drops are
        // printed before the loop can end.
        if (!ended && __atomic_load_n(&hostPlayingFlag, __ATOMIC_ACQUIRE) == 0)
            ended = true;
        uint64_t now = MonotonicMs();
        // Keeps a voice end that never comes from holding the program for good.
        if (!ended && now >= times.endDeadline) {
            fprintf(stderr, "cusdll-host prompt: no voice-end notification within %llu ms of the start\n",
                    static_cast<unsigned long long>(times.endDeadline - times.t0));
            rc = kExitFailure;
            break;
        }
        cusdll_message m;
        // Once the end is posted, take what is queued without waiting.
        int wait =
            ended ? (now >= times.soundEnd ? 0 : static_cast<int>(std::min<uint64_t>(times.soundEnd - now, 100))) : 100;
        // No wait exceeds 100 ms, so the flag and the interrupts are looked at often. With the end
        // posted and 30 ms of sound left, it waits just those 30.
        int got = cusdll_receiver_recv(own, &m, wait);
        if (got == 1) {
            PrintWindowMessage(stdout, m, MonotonicMs() - times.t0, json);
            continue;
        }
        // Reached only when the receive gave no message, because a printed one loops back first.
        // The queue is therefore drained before leaving.
        if (ended && now >= times.soundEnd)
            break;
    }
    // An interrupt decides the exit code even if the prompt then ran to its proper end.
    return interruptsSeen > 0 ? kExitInterrupted : rc;
}

// Where the notifications went and what was captured.
void PromptSummary(FILE *info, const PromptTarget &target, const AudioChoice &audio,
                   const std::set<std::string> &before)
{
    // Notifications to another window never passed through this program, so the user is told how
    // to see them. Broadcast ones reach the own endpoint and were printed.
    if (!target.ownWindow && target.announced && !target.broadcast)
        fprintf(info, "notifications went to \"%s\" (run 'cusdll-host monitor --class %s' to see them)\n",
                target.window.c_str(), target.window.c_str());
    // A capture is recognised by a name that was not in the directory before playing. A file
    // rewritten under an old name is therefore not listed.
    for (const std::string &n : WavFilesIn(audio.captureDir)) {
        if (before.count(n) != 0)
            continue;
        std::string full = audio.captureDir + "/" + n;
        struct stat st;
        // If the file cannot be examined the size becomes -1, which fails the test below, so the
        // file is listed as unfinished instead of being dropped.
        long long size = stat(full.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        // A finished capture declares exactly what follows its header: a file of 88244 bytes has
        // to declare 88200.
        long long data = CapturedDataBytes(full);
        fprintf(info, "captured: %s (%lld data bytes%s)\n", full.c_str(), data,
                size >= 44 && data == size - 44 ? "" : ", header and size disagree: unfinished");
    }
}

int RunPrompt(const ParsedArgs &args)
{
    PromptOptions o;
    AudioChoice audio;
    PromptAudio sound;
    std::string output;
    // Each step runs only if the one before it passed, and ResolveBaseDir needs the file name read
    // here. All refusals over the command line and the sound come before an endpoint is opened or
    // the module started.
    int status = ReadPromptOptions(args, &o);
    if (status == kExitOk)
        status = PreparePromptSound(o, &audio, &sound, &output);
    if (status == kExitOk)
        status = ResolveBaseDir(args, &o);
    if (status != kExitOk)
        return status;
    FILE *info = o.json ? stderr : stdout;

    // The process id keeps the endpoints of prompts running at the same time apart.
    std::string ownClass = "cusdll-host-" + std::to_string(getpid());
    // Opened even when --window names another one, because the wait loop uses its receive call as
    // its timer and broadcasts arrive here as well.
    cusdll_receiver *own = cusdll_receiver_open(ownClass.c_str(), "cusdll-host prompt");
    if (own == nullptr) {
        int err = errno;
        fprintf(stderr, "cusdll-host prompt: cannot open an endpoint: %s%s\n", strerror(err),
                err == EPERM ? " (the endpoint directory must belong to you and have mode 0700)" : "");
        return kExitUsage;
    }
    PromptTarget target;
    target.window = args.Value("window") != nullptr ? args.Value("window") : ownClass;
    target.ownWindow = target.window == ownClass;
    HostConfig config = PromptHostConfig(args, o, target.window);

    // Taken before anything plays, since PromptSummary finds the new captures by comparing with
    // it.
    std::set<std::string> before = WavFilesIn(audio.captureDir);
    target.announced = !o.second || o.pre;
    // Looked up once, for the description only. The lookup is skipped for the own endpoint, which
    // is known to be open.
    target.broadcast = !target.ownWindow && !WindowExists(target.window);
    DescribePrompt(info, o, sound, target, output);

    // From here an interrupt is counted instead of ending the program, so the volume is put back
    // and the module shut down below.
    CatchInterrupts();
    // The watch spans the whole life of the module and is read only after ExitNavi, so trouble
    // reported during shutdown is caught too.
    WatchNoSound();
    module.BeforSysInit(&config);
    module.AfterSysInit();
    uint32_t oldVolume = 0;
    // The old value has to be read before the new one is set, and both need the module running.
    // For the same reason it is put back before ExitNavi.
    if (o.haveVolume) {
        oldVolume = module.GetVolume();
        module.SetVolume(static_cast<uint32_t>(o.volume));
    }
    PromptTimes times = StartPrompt(o, &sound, target.announced);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rc = WaitForPromptEnd(own, times, target.announced, o.json);
    if (o.haveVolume)
        module.SetVolume(oldVolume);
    module.ExitNavi();
    std::string noSound = StopWatchingNoSound();
    // Silence turns a success into a failure, but an interrupt or a missing voice end keeps its
    // own code.
    if (!noSound.empty() && rc == kExitOk) {
        fprintf(stderr, "cusdll-host prompt: no sound: %s\n", noSound.c_str());
        rc = kExitFailure;
    }
    // Comes after ExitNavi, since the header of a capture still being written may not yet agree
    // with its size.
    PromptSummary(info, target, audio, before);
    cusdll_receiver_close(own);
    return rc;
}

} // namespace

// The help text promises how the wait ends and what Ctrl-C does, so it has to follow changes in
// WaitForPromptEnd.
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
