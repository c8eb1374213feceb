// cusdll-host say: speaks a text through the module's speech channel with the
// host's engines (flite, espeak-ng) behind the TTS entries, and prints the
// voice notifications this program's own endpoint receives.
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "audio_check.h"
#include "cusdll_receiver.h"
#include "host.h"
#include "speech_inputs.h"
#include "tts_voices.h"
#include "window_messages.h"

namespace {

// Checks the command line before the module starts, then runs one speech session: RunSay opens a
// receiver, builds a HostConfig that names it or another window for the notifications, starts the
// module and the engine, submits the text and waits for its end. SayOptions carries the checked
// request through these steps; SayLog carries the receiver, the JSON stream and the time origin
// through waiting and closing. Shutdown has a fixed order: engine uninit, ExitNavi, a last read of
// the receiver, then its close. For the exit code an interrupt outranks a missing voice end, which
// outranks missing sound.
constexpr int32_t kTextJob = 2;
// The notifications this program asks for (as speak does).
constexpr uint32_t kNotifyMessage = 0x4F0;
// This value and kEndWParam go into the HostConfig and come back as the wParam of the
// notifications. WaitForVoiceEnd tells start from end by them, so they must differ.
constexpr uint32_t kStartWParam = 1;
constexpr uint32_t kEndWParam = 2;
constexpr int32_t kBackgroundJob = 3;

// F is the function pointer type of the variable passed in, so the cast follows its declaration
// and a wrong signature there goes unnoticed. A missing symbol stores null and names itself on
// stderr.
template <typename F> bool Resolve(F *entry, const char *name)
{
    *entry = reinterpret_cast<F>(dlsym(ModuleHandle(), name));
    if (*entry == nullptr)
        fprintf(stderr, "cusdll-host say: the library lacks %s\n", name);
    return *entry != nullptr;
}

// The length is in bytes and includes the terminating zero: "Hi" is 2 units, so (2 + 1) * 2 = 6
// bytes.
int32_t SubmitText(const std::u16string &text)
{
    return module.PlaySoundEx(text.c_str(), static_cast<int32_t>((text.size() + 1) * sizeof(char16_t)), kTextJob);
}

// What the command line asks for, checked.
struct SayOptions {
    // cutAfter stays -1 without --cut-after. As 0 is a legal delay, tests for a cut use >= 0, not
    // > 0.
    int64_t role = 0, cutAfter = -1;
    // haveRole tells an explicit --role 0 from no --role; role is 0 in both cases.
    bool resident = false, haveRole = false;
    // text and cutText keep the UTF-8 form for printing, records and the deadline. wideText and
    // wideCut are what the module gets, and wideCut stays empty without a cut.
    std::string text, cutText, background, outDir, voice, window;
    std::u16string wideText, wideCut;
    std::string resources = HostDataDir() + "/tts";
};

// The texts ("-": standard input) and the background, checked.
int ReadSayTexts(const ParsedArgs &args, SayOptions *o)
{
    o->text = args.operands[0];
    // Reading operands[1] relies on ReadSayOptions having counted the operands first: with a cut
    // there are exactly two.
    if (o->cutAfter >= 0)
        o->cutText = args.operands[1];
    // The first read of standard input would leave nothing for the second text.
    if (o->text == "-" && o->cutText == "-")
        return args.Usage("standard input gives one text, not both");
    for (std::string *t : {&o->text, &o->cutText}) {
        std::string why;
        if (*t == "-" && !ReadTextFromStdin(t, &why))
            return args.Usage("-: %s", why.c_str());
    }
    // The second text is converted only when there is a cut; otherwise its empty string would be
    // checked as if it had been given.
    for (int k = 0; k < (o->cutAfter >= 0 ? 2 : 1); k++) {
        std::string why = TextForModule(k == 0 ? o->text : o->cutText, k == 0 ? &o->wideText : &o->wideCut);
        if (!why.empty())
            return args.Usage("%s%s", k == 0 ? "" : "TEXT2: ", why.c_str());
    }
    // A voice that is not there would speak nothing while the channel
    // announces a start and an end.
    if (!o->voice.empty()) {
        std::string why = CheckHostVoice(o->voice);
        if (!why.empty())
            return args.Usage("--voice %s: %s", o->voice.c_str(), why.c_str());
    } else {
        // Without --voice each text may need a different voice, for example a Latin TEXT cut by a
        // Han TEXT2, so both are looked up. The empty wideCut of a run without a cut is skipped.
        for (const std::u16string *w : {&o->wideText, &o->wideCut}) {
            if (w->empty())
                continue;
            std::string voice = VoiceForText(w->c_str(), -1);
            std::string why = CheckHostVoice(voice);
            if (!why.empty())
                return args.Usage("the text's voice %s: %s", voice.c_str(), why.c_str());
        }
    }
    if (!o->background.empty()) {
        std::string why = CheckSpeechWave(o->background);
        if (!why.empty())
            return args.Usage("--background %s: %s", o->background.c_str(), why.c_str());
    }
    return kExitOk;
}

// The options, or the exit code of a refusal (kExitOk: go on).
int ReadSayOptions(const ParsedArgs &args, SayOptions *o)
{
    o->resident = args.Has("resident");
    o->haveRole = args.Has("role");
    // The lower bound 0 keeps a given --cut-after apart from the -1 that stands for no cut. The
    // bounds on role let StartEngine narrow it to int32_t without loss.
    if (!args.Number("role", INT32_MIN, INT32_MAX, &o->role) || !args.Number("cut-after", 0, 600000, &o->cutAfter))
        return kExitUsage;
    if (args.Value("resources") != nullptr)
        o->resources = args.Value("resources");
    if (args.Value("background") != nullptr)
        o->background = args.Value("background");
    if (args.Value("out") != nullptr)
        o->outDir = args.Value("out");
    if (args.Value("voice") != nullptr)
        o->voice = args.Value("voice");
    if (args.Value("window") != nullptr)
        o->window = args.Value("window");
    size_t wanted = o->cutAfter >= 0 ? 2 : 1;
    if (args.operands.size() != wanted)
        return args.Usage(o->cutAfter >= 0 ? "--cut-after MS takes two texts: TEXT and the TEXT2 that cuts it"
                                           : "one TEXT to speak");
    return ReadSayTexts(args, o);
}

// The TTS entries are looked up by name in the loaded library. Find stops at the first one
// missing, so a single name is reported and the later pointers stay null; RunSay leaves before any
// of them is called.
struct SayEntries {
    int32_t (*initTts)(const char *, int32_t) = nullptr;
    int32_t (*uninitTts)(void) = nullptr;
    int32_t (*setRole)(int32_t) = nullptr;
    bool Find()
    {
        return Resolve(&initTts, "CusDLL_QRT_InitTTS") && Resolve(&uninitTts, "CusDLL_QRT_UnInitTTS") &&
               Resolve(&setRole, "CusDLL_ivTTS_SetRole");
    }
};

// Besides filling the config this installs the engine and sets its voice, so it has to run before
// StartEngine calls the init entry. A build without engines gets a warning and the run goes on.
HostConfig SayHostConfig(const SayOptions &o, const std::string &ownClass)
{
    HostConfig config = MakeHostConfig(o.resources);
    config.speechMode = 1;
    config.notifyMessage = kNotifyMessage;
    config.startWParam = kStartWParam;
    config.endWParam = kEndWParam;
    if (!InstallHostTtsEngine(config, o.resident))
        fprintf(stderr, "cusdll-host say: this host was built without flite and espeak-ng: no engine speaks\n");
    SetHostTtsVoice(o.voice);
    std::u16string window = Utf8ToUtf16(o.window.empty() ? ownClass : o.window);
    // At most 63 UTF-16 units are copied, so a longer name is cut. No terminator is written here;
    // the rest of the array must already be zero.
    memcpy(config.notifyWindowName, window.data(), std::min<size_t>(window.size(), 63) * sizeof(char16_t));
    return config;
}

// The job records (--json) and the notifications this program's endpoint
// receives, printed as they come.
struct SayLog {
    // Borrowed from RunSay, which closes it after SayEpilogue has done its last read.
    cusdll_receiver *own;
    FILE *records; // null without --json
    // Times in the printed lines and records are milliseconds since this moment, taken after the
    // engine was started.
    uint64_t t0;

    void Job(uint64_t t, int job, const std::string &text, int32_t result)
    {
        if (records != nullptr)
            JsonRecord("job")
                .Field("t", t)
                .Field("job", job)
                .Field("text", text)
                .Field("result", result)
                .Print(records);
    }
    void Message(const cusdll_message &m, const char *what)
    {
        if (records != nullptr)
            PrintWindowMessage(records, m, MonotonicMs() - t0, true);
        printf("%8" PRIu64 " ms  message 0x%04" PRIX32 "  wParam %" PRIu64 "  lParam %" PRId64 "  (%s)\n",
               MonotonicMs() - t0, m.message, m.wparam, m.lparam, what);
    }
};

// Prints the notifications until the voice end of the last text (the cut
// submitted on the way), the deadline or an interrupt; true at the end.
bool WaitForVoiceEnd(const SayOptions &o, SayLog *log)
{
    uint64_t t0 = log->t0;
    // While this is set nothing counts as the end, so a first text that finishes early does not
    // stop the loop before TEXT2 is submitted.
    bool cutPending = o.cutAfter >= 0;
    // A long sentence at the slowest voice, plus the channel's drain.
    uint64_t deadline = t0 + 2000 + 150 * (o.text.size() + o.cutText.size()) + (o.cutAfter > 0 ? o.cutAfter : 0);
    bool ended = false;
    while (!ended && MonotonicMs() < deadline && InterruptCount() == 0) {
        uint64_t now = MonotonicMs();
        // Another window gets the notifications: the channel's status is
        // looked at this often.  Ours: the wait is for a message.
        uint64_t wait = o.window.empty() ? deadline - now : std::min<uint64_t>(deadline - now, 50);
        // The wait below is shortened to the cut's due time, so this test is reached close to it
        // even when no message arrives.
        if (cutPending && now >= t0 + static_cast<uint64_t>(o.cutAfter)) {
            cutPending = false;
            int32_t cut = SubmitText(o.wideCut);
            printf("%8" PRIu64 " ms  cut: CusDLL_PlaySoundEx(type 2) = %d\n", now - t0, cut);
            log->Job(now - t0, 2, o.cutText, cut);
        }
        // If the cut is still pending here, now lies before its due time and the unsigned
        // subtraction cannot wrap. With a cut at 1500 ms and 1480 ms gone, the wait becomes 20 ms.
        if (cutPending)
            wait = std::min<uint64_t>(wait, t0 + static_cast<uint64_t>(o.cutAfter) - now);
        // Another window gets the notifications: the channel's status
        // tells when the text has ended.
        if (!o.window.empty()) {
            usleep(static_cast<useconds_t>(wait) * 1000);
            // A status of 0 is taken as the end, but not before the cut has been submitted.
            ended = !cutPending && module.GetPlayingStatus() == 0;
            continue;
        }
        cusdll_message m;
        // A timeout or an interrupt gives no message; the loop condition then decides whether to
        // go on.
        if (ReceiveUnlessInterrupted(log->own, &m, wait, 0) != 1)
            continue;
        bool end = m.message == kNotifyMessage && m.wparam == kEndWParam;
        bool start = m.message == kNotifyMessage && m.wparam == kStartWParam;
        log->Message(m, end ? "voice end" : start ? "voice start" : "?");
        // An end received while the cut is pending is printed and passed over; the first one read
        // after the cut was submitted ends the loop.
        ended = !cutPending && end;
    }
    return ended;
}

// Where the sound went.
void ReportSayOutput(const std::string &outDir)
{
    const char *audio = getenv("CUSDLL_AUDIO");
    const char *device = getenv("CUSDLL_ALSA_DEVICE");
    if (!outDir.empty())
        printf("sound: captured in %s\n", outDir.c_str());
    else
        printf("sound: %s%s%s\n", audio != nullptr && *audio != '\0' ? audio : "ALSA where it opens, else null",
               device != nullptr ? ", device " : "", device != nullptr ? device : "");
}

// After CusDLL_ExitNavi: the end it announces for a cut-off text, and any
// still queued; then the closing record.
void SayEpilogue(SayLog *log, bool ended, bool interrupted, int rc)
{
    // The 300 ms start again with every message, so the loop drains the queue and stops after one
    // quiet interval. It uses the plain receive instead of the interruptible one of the wait loop,
    // because the end announced by ExitNavi is wanted after an interrupt too.
    for (cusdll_message m; cusdll_receiver_recv(log->own, &m, 300) == 1;)
        log->Message(m,
                     m.message == kNotifyMessage && m.wparam == kEndWParam ? "voice end, from CusDLL_ExitNavi" : "?");
    if (log->records != nullptr)
        JsonRecord("end")
            .Field("t", MonotonicMs() - log->t0)
            .Field("ended", ended)
            .Field("interrupted", interrupted)
            .Field("exit", static_cast<int64_t>(rc))
            .Print(log->records);
}

// The engine as the options ask, and the background under the text.
void StartEngine(const SayOptions &o, const SayEntries &tts)
{
    // The role goes to the init entry even without --role, as 0. The module must have been through
    // BeforSysInit by now.
    int32_t init = tts.initTts(o.resources.c_str(), static_cast<int32_t>(o.role));
    printf("init: CusDLL_QRT_InitTTS(\"%s\", %" PRId64 ") = %d (%s)\n", o.resources.c_str(), o.role, init,
           o.resident ? "resident" : "streamed");
    // The SetRole call sits in the printf arguments; dropping the output would drop the call.
    if (o.haveRole)
        printf("role: CusDLL_ivTTS_SetRole(%" PRId64 ") = %d\n", o.role, tts.setRole(static_cast<int32_t>(o.role)));
    // Submitted ahead of the text so that it is in place when the speech begins. The path is
    // passed by pointer into the options, which live until RunSay returns.
    if (!o.background.empty())
        module.PlaySoundEx(o.background.c_str(), 1, kBackgroundJob);
}

// Submits the text and waits for its end; *ended is false only when the end
// did not come in time.
int SayText(const SayOptions &o, SayLog *log, bool *ended)
{
    // The result is recorded as job 1; a cut later becomes job 2. Only -1 counts as a refusal, and
    // it returns without waiting.
    int32_t submitted = SubmitText(o.wideText);
    printf("text: CusDLL_PlaySoundEx(type 2) = %d\n", submitted);
    log->Job(MonotonicMs() - log->t0, 1, o.text, submitted);
    *ended = true; // a refused text has nothing to wait for
    if (submitted == -1) {
        fprintf(stderr, "cusdll-host say: the module refused the text job (no speech channel)\n");
        return kExitFailure;
    }
    *ended = WaitForVoiceEnd(o, log);
    return kExitOk;
}

int RunSay(const ParsedArgs &args)
{
    SayOptions o;
    int status = ReadSayOptions(args, &o);
    if (status != kExitOk)
        return status;
    // Taken after the options were accepted and before the first ordinary output, so that standard
    // output holds nothing but records.
    FILE *records = args.Has("json") ? TakeStdoutForJson() : nullptr;
    SayEntries tts;
    if (!tts.Find())
        return kExitNoLibrary;
    // Set before BeforSysInit so that the module starts with it; the 1 replaces a value inherited
    // from the environment.
    if (!o.outDir.empty())
        setenv("CUSDLL_AUDIO", ("capture:" + o.outDir).c_str(), 1);
    // The process id keeps the endpoint names of two runs at the same time apart.
    std::string ownClass = "cusdll-host-" + std::to_string(getpid());
    cusdll_receiver *own = cusdll_receiver_open(ownClass.c_str(), "cusdll-host say");
    if (own == nullptr) {
        fprintf(stderr, "cusdll-host say: cannot open an endpoint: %s\n", strerror(errno));
        return kExitUsage;
    }
    HostConfig config = SayHostConfig(o, ownClass);

    // Line buffering makes the notifications appear as they come even when the output goes to a
    // pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CatchInterrupts();
    // The watch opens before the module starts and closes after ExitNavi, so it covers the whole
    // session.
    WatchNoSound();
    module.BeforSysInit(&config);
    StartEngine(o, tts);

    SayLog log{own, records, MonotonicMs()};
    bool ended = true;
    int rc = SayText(o, &log, &ended);
    bool interrupted = InterruptCount() > 0;
    // This comes before the deadline test, because an interrupted wait also leaves ended false and
    // would otherwise be reported as a missing voice end.
    if (interrupted) {
        fprintf(stderr, "say: interrupted: shutting the module down (it announces the voice end)\n");
        rc = kExitInterrupted;
    }
    if (rc == kExitOk && !ended) {
        fprintf(stderr, "cusdll-host say: no voice-end notification before the deadline\n");
        rc = kExitFailure;
    }
    // The last block may still be sounding when the end arrives.
    if (ended)
        SleepUnlessInterrupted(600);
    // The uninit entry is called from within the printf arguments and has to stay ahead of
    // ExitNavi.
    printf("uninit: CusDLL_QRT_UnInitTTS() = %d\n", tts.uninitTts());
    module.ExitNavi();
    std::string noSound = StopWatchingNoSound();
    // Missing sound changes the exit code only when nothing else went wrong, so an earlier failure
    // or interrupt keeps its own code.
    if (!noSound.empty() && rc == kExitOk) {
        fprintf(stderr, "cusdll-host say: no sound: %s\n", noSound.c_str());
        rc = kExitFailure;
    }
    SayEpilogue(&log, ended, interrupted, rc);
    ReportSayOutput(o.outDir);
    cusdll_receiver_close(own);
    return rc;
}

// ReadSayOptions and RunSay look these options up by name, so a name changed here has to change
// there too.
const HostOption kSayOptions[] = {
    {"role", kValue, "N",
     "role index for CusDLL_QRT_InitTTS, also set with CusDLL_ivTTS_SetRole (0 yp, 1 xm, 2 xr, 3 xl, 4 yf)"},
    {"resident", kNoValue, nullptr, "resident resources (dic1.irf, dic2.irf, voice file) instead of Resource.irf"},
    {"resources", kValue, "DIR", "resource and voice files (default: the shipped tts data)"},
    {"background", kValue, "FILE", "mix the 16 kHz mono WAV file under the speech"},
    {"out", kValue, "DIR", "capture the sound as WAV files in DIR instead of playing it"},
    {"cut-after", kValue, "MS", "after MS milliseconds, speak TEXT2 instead (it cuts the first text)"},
    {"voice", kValue, "NAME",
     "speak with this voice: flite (English), or an espeak-ng voice such as cmn, yue, de, en (default: by the "
     "text's script)"},
    {"window", kValue, "NAME",
     "notifyWindowName (default: this program's own endpoint; another window's notifications are not shown)"},
    {"json", kNoValue, nullptr,
     "standard output carries JSON records only (class message, job, end); the other lines go to standard error"},
};

} // namespace

// The option count is computed from the table, so a new row needs no other edit here.
const HostCommand kSayCommand = {
    "say",
    "say [options] TEXT [TEXT2]",
    "speak a text through the speech channel and show its notifications",
    "Speaks TEXT (UTF-8) as a text job (CusDLL_QRT_InitTTS, then CusDLL_PlaySoundEx type 2)\n"
    "with the host's TTS engine behind the module's engine entries, and prints the\n"
    "notifications this program's endpoint receives.  With --cut-after MS, TEXT2 is\n"
    "submitted MS milliseconds later and cuts TEXT.  A TEXT of \"-\" is read from standard input.\n"
    "TEXT is any UTF-8 text: without --voice, its script picks the voice (Han: cmn, Latin:\n"
    "English, ...).  Text that is not UTF-8 (the byte and character are named), empty or\n"
    "only white space, a voice that is not installed, and a background that is no 16 kHz\n"
    "mono 16-bit WAV are refused (exit 2).  SIGINT or SIGTERM shuts the module down\n"
    "(it announces the voice end) and leaves with 130.\n",
    kSayOptions,
    sizeof kSayOptions / sizeof kSayOptions[0],
    true,
    RunSay,
};
