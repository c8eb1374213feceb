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

#include "audio_check.h"
#include "cusdll_receiver.h"
#include "host.h"
#include "speech_inputs.h"
#include "tts_voices.h"
#include "window_messages.h"

namespace {

// Turns the items of the command line into speech jobs, submits them in order and counts the voice
// ends that come back. Options are parsed into SpeakOptions and refused early if an item is
// unplayable; then RunSpeak opens an endpoint, starts the module, and has MakeJobs describe the
// items as Job records for RunJobs. These records point into the options, the converted texts and
// the list bytes, which therefore stay in RunSpeak's scope until ExitNavi is done. NotificationLog
// is shared by the job loop and the shutdown, so its count of ends covers both.
constexpr int32_t kBlockBytes = 16384; // the module's staging block

// kind doubles as the job type handed to PlaySoundEx and as the kind in a list entry, so its
// numbers cannot be changed freely. text holds a path for kind 0 and the words for kind 2; offset
// and size matter for kind 4 alone.
struct Item {
    int32_t kind; // 0 WAV file, 2 text, 4 voice-pack segment
    std::string text;
    uint32_t offset = 0;
    int32_t size = 0;
};

uint64_t NowMs() { return MonotonicMs(); }

// Splits at the first colon: "4096:32000" gives offset 4096 and size 32000. The item is written
// only after every test has passed.
bool ParseSegment(const char *text, Item *item)
{
    std::string s = text;
    size_t colon = s.find(':');
    int64_t offset = 0, size = 0;
    // The upper limit on size leaves room for the kBlockBytes that MakeJobs adds in a list, so
    // that sum still fits an int32_t.
    if (colon == std::string::npos || !ParseNumber(s.substr(0, colon).c_str(), &offset) ||
        !ParseNumber(s.substr(colon + 1).c_str(), &size) || offset < 0 || offset > INT32_MAX || size < 1 ||
        size > INT32_MAX - kBlockBytes)
        return false;
    item->kind = 4;
    item->offset = static_cast<uint32_t>(offset);
    item->size = static_cast<int32_t>(size);
    return true;
}

// Exit 2 before the module starts for an item it would play wrong: a file
// that is no WAVE of the channel's format, a range outside the voice pack,
// text the engine cannot speak.
int RefuseUnplayableItems(const ParsedArgs &args, const std::vector<Item> &items, const std::string &background,
                          const std::string &baseDir, bool list, const std::string &voiceWanted)
{
    // -2 means the pack has not been looked at yet. The lookup waits for the first voice-pack
    // item, so a run without one does not need the pack, and later items reuse the answer.
    int64_t packBytes = -2;
    std::string packWhy;
    for (const Item &it : items) {
        if (it.kind == 0) {
            std::string why = CheckSpeechWave(it.text);
            if (!why.empty())
                return args.Usage("--wav %s: %s", it.text.c_str(), why.c_str());
        } else if (it.kind == 2) {
            std::u16string wide;
            std::string why = TextForModule(it.text, &wide);
            // The voice is worked out even for a text that failed its check, but the text's own
            // error is the one reported.
            std::string voice = voiceWanted.empty() ? VoiceForText(wide.c_str(), -1) : voiceWanted;
            if (why.empty())
                why = CheckHostVoice(voice);
            if (!why.empty())
                return args.Usage("--text: %s", why.c_str());
        } else if (it.kind == 4) {
            if (packBytes == -2)
                packBytes = VoicePackBytes(baseDir, &packWhy);
            if (packBytes < 0)
                return args.Usage("--vpk %u:%d: no voice pack: %s", it.offset, it.size, packWhy.c_str());
            // In a list the offset names the segment's 44-byte header.
            int64_t end = static_cast<int64_t>(it.offset) + (list ? 44 : 0) + it.size;
            if (end > packBytes)
                return args.Usage("--vpk %u:%d: ends at byte %lld, past the end of the voice pack (%lld bytes)",
                                  it.offset, it.size, static_cast<long long>(end), static_cast<long long>(packBytes));
        }
    }
    if (!background.empty()) {
        std::string why = CheckSpeechWave(background);
        if (!why.empty())
            return args.Usage("--background %s: %s", background.c_str(), why.c_str());
    }
    return kExitOk;
}

// What the command line asks for, checked.
struct SpeakOptions {
    // MakeJobs hands out pointers to the strings and offsets in here, so the vector must not
    // change once the jobs are made.
    std::vector<Item> items; // in the order given
    std::string background, window, voice, baseDir = HostDataDir() + "/speech";
    bool list = false;
    // cutAfter is -1 when no cut is wanted. The other four are held wide for parsing and narrowed
    // in SpeakHostConfig.
    int64_t cutAfter = -1, mode = 1, message = 0x4F0, startW = 1, endW = 2;
};

// The options, or the exit code of a refusal (kExitOk: go on).
int ReadSpeakOptions(const ParsedArgs &args, SpeakOptions *o)
{
    o->list = args.Has("list");
    // The options are walked in the order given instead of being looked up by name, because --wav,
    // --text and --vpk may be mixed and their order is the playing order.
    for (const auto &option : args.options) {
        Item item;
        if (option.first == "wav" || option.first == "text") {
            item.kind = option.first == "wav" ? 0 : 2;
            item.text = option.second;
            o->items.push_back(item);
        } else if (option.first == "vpk") {
            if (!ParseSegment(option.second.c_str(), &item))
                return args.Usage("--vpk: '%s' is not OFFSET:SIZE", option.second.c_str());
            o->items.push_back(item);
        }
    }
    if (args.Value("background") != nullptr)
        o->background = args.Value("background");
    if (args.Value("base-dir") != nullptr)
        o->baseDir = args.Value("base-dir");
    if (args.Value("window") != nullptr)
        o->window = args.Value("window");
    if (args.Value("voice") != nullptr)
        o->voice = args.Value("voice");
    // These ranges are what makes the narrowing casts in SpeakHostConfig lossless.
    if (!args.Number("cut-after", 0, 600000, &o->cutAfter) || !args.Number("mode", 1, 2, &o->mode) ||
        !args.Number("message", 0, UINT32_MAX, &o->message) ||
        !args.Number("start-wparam", 0, UINT32_MAX, &o->startW) || !args.Number("end-wparam", 0, UINT32_MAX, &o->endW))
        return kExitUsage;
    if (!args.operands.empty())
        return args.Usage("unexpected operand '%s' (items are --wav, --vpk or --text)", args.operands[0].c_str());
    if (o->items.empty())
        return args.Usage("no item to speak (--wav FILE, --vpk OFFSET:SIZE or --text TEXT)");
    // A cut needs a first job to interrupt and a second to do it; a list would merge both items
    // into one job.
    if (o->cutAfter >= 0 && (o->list || o->items.size() != 2))
        return args.Usage("--cut-after takes two items as two jobs (no --list)");
    // Runs last because the checks depend on the list flag, the pack directory and the voice,
    // whichever order they were given in.
    return RefuseUnplayableItems(args, o->items, o->background, o->baseDir, o->list, o->voice);
}

// This program's own endpoint, closed on every way out of the command.
struct OwnEndpoint {
    // Owned by this object and closed by its destructor, so a copy of the object would close it
    // twice.
    cusdll_receiver *receiver = nullptr;
    std::string name = "cusdll-host-" + std::to_string(getpid());
    bool Open()
    {
        // On failure receiver stays null, the destructor does nothing, and errno is left for the
        // caller's message.
        receiver = cusdll_receiver_open(name.c_str(), "cusdll-host speak");
        return receiver != nullptr;
    }
    ~OwnEndpoint()
    {
        if (receiver != nullptr)
            cusdll_receiver_close(receiver);
    }
};

struct TtsEntries {
    int32_t (*init)(const char *, int32_t) = nullptr;
    int32_t (*uninit)(void) = nullptr;
};

// Both entries must be found, since StartEngine and the shutdown call them without a further test.
// Run only when a text is among the items, so WAV and voice-pack runs work with a library that
// lacks them.
bool FindTtsEntries(TtsEntries *tts)
{
    tts->init = reinterpret_cast<int32_t (*)(const char *, int32_t)>(dlsym(ModuleHandle(), "CusDLL_QRT_InitTTS"));
    tts->uninit = reinterpret_cast<int32_t (*)(void)>(dlsym(ModuleHandle(), "CusDLL_QRT_UnInitTTS"));
    return tts->init != nullptr && tts->uninit != nullptr;
}

// Expects o.window to be filled in already, which OpenEndpointAndEntries does. *engine reports
// whether an engine was installed; without one the run still goes on.
HostConfig SpeakHostConfig(const SpeakOptions &o, bool *engine)
{
    HostConfig config = MakeHostConfig(o.baseDir);
    *engine = InstallHostTtsEngine(config, false);
    SetHostTtsVoice(o.voice);
    config.speechMode = static_cast<int16_t>(o.mode);
    config.notifyMessage = static_cast<uint32_t>(o.message);
    config.startWParam = static_cast<uint32_t>(o.startW);
    config.endWParam = static_cast<uint32_t>(o.endW);
    std::u16string wide = Utf8ToUtf16(o.window);
    // Copies at most 63 UTF-16 units and no terminator, so the array has to be zero behind them.
    memcpy(config.notifyWindowName, wide.data(), std::min<size_t>(wide.size(), 63) * sizeof(char16_t));
    return config;
}

// data is borrowed, and its meaning follows type: a path for 0, list entries for 1, UTF-16 text
// for 2, the address of an offset for 4. length is a byte count for a list or a voice-pack range
// and 1 for a path or a text.
struct Job {
    const void *data;
    int32_t length, type;
    std::string what;
};

// The items' texts in UTF-16, one an item.
std::vector<std::u16string> ItemTexts(const std::vector<Item> &items)
{
    std::vector<std::u16string> texts;
    texts.reserve(items.size());
    // Every item gets an entry, even one that is not a text, so that texts[k] belongs to items[k].
    for (const Item &it : items) {
        texts.emplace_back();
        if (it.kind == 2)
            TextForModule(it.text, &texts.back()); // checked before the module started
        else
            texts.back() = Utf8ToUtf16(it.text);
    }
    return texts;
}

// The jobs the items make: one list job, or one job an item.  Texts and the
// list live in the caller's storage until the module has finished with
// them: it reads the items' paths and texts when it reaches them.
std::vector<Job> MakeJobs(const SpeakOptions &o, const std::vector<std::u16string> &texts,
                          std::vector<uint8_t> *listBytes)
{
    // A reference, not a copy: the jobs keep addresses inside these items, and a local copy would
    // leave them dangling on return.
    const std::vector<Item> &items = o.items;
    std::vector<Job> jobs;
    if (o.list) {
        for (size_t k = 0; k < items.size(); k++) {
            const Item &it = items[k];
            SpeechJobItem e = {it.kind, 0, 0};
            // A size of 32000 is stored as 32000 + 16384 = 48384, of which the module plays 32000.
            // A voice-pack item outside a list passes its size unchanged.
            if (it.kind == 4) {
                e.pointer = it.offset;
                e.size = it.size + kBlockBytes; // the module plays size - 16384 bytes
            } else {
                // A path goes in as the 8-bit string of the item, a text as its UTF-16 conversion;
                // the entry's kind tells the module which it is.
                e.pointer = it.kind == 0 ? reinterpret_cast<uintptr_t>(items[k].text.c_str())
                                         : reinterpret_cast<uintptr_t>(texts[k].c_str());
            }
            const uint8_t *p = reinterpret_cast<const uint8_t *>(&e);
            // Entries are appended as raw bytes, so the layout of SpeechJobItem is exactly what
            // the module reads.
            listBytes->insert(listBytes->end(), p, p + sizeof e);
        }
        // The data pointer is taken after the last insert, because a growing vector may move its
        // storage. The length is the size in bytes, not the number of items.
        jobs.push_back({listBytes->data(), static_cast<int32_t>(listBytes->size()), 1,
                        "list of " + std::to_string(items.size()) + " items"});
        return jobs;
    }
    for (size_t k = 0; k < items.size(); k++) {
        // For a voice-pack job the data pointer is the address of the item's offset field, so the
        // items must stay where they are until the job has been played.
        const Item &it = items[k];
        if (it.kind == 0)
            jobs.push_back({it.text.c_str(), 1, 0, "wav " + it.text});
        else if (it.kind == 2)
            jobs.push_back({texts[k].c_str(), 1, 2, "text \"" + it.text + "\""});
        else
            jobs.push_back({&items[k].offset, it.size, 4,
                            "voice pack " + std::to_string(it.offset) + ":" + std::to_string(it.size)});
    }
    return jobs;
}

// The notifications that reach this program's endpoint, printed as they come.
struct NotificationLog {
    cusdll_receiver *own;
    // Points at RunSpeak's config, whose message and wParam values decide what counts as a voice
    // end.
    const HostConfig *config;
    FILE *records; // null without --json
    uint64_t t0;
    // Runs over the whole session, including the end that ExitNavi announces.
    int ends = 0;
    bool exited = false; // after CusDLL_ExitNavi its last notifications are taken even when interrupted

    // Until untilMs; with stopAtEnd, true at the first voice end.
    bool Receive(uint64_t untilMs, bool stopAtEnd)
    {
        for (;;) {
            uint64_t now = NowMs();
            // Checking the time first keeps the unsigned difference below from wrapping. Once
            // exited is set, an interrupt no longer stops the reading.
            if (now >= untilMs || (InterruptCount() > 0 && !exited))
                return false;
            cusdll_message m;
            // Waits in slices of at most 200 ms, so an interrupt is noticed soon even when the
            // limit is a minute away.
            if (cusdll_receiver_recv(own, &m, static_cast<int>(std::min<uint64_t>(untilMs - now, 200))) != 1)
                continue;
            bool end = m.message == config->notifyMessage && m.wparam == config->endWParam;
            if (records != nullptr)
                PrintWindowMessage(records, m, NowMs() - t0, true);
            printf("%8" PRIu64 " ms  message 0x%04" PRIX32 "  wParam %" PRIu64 "  lParam %" PRId64 "  (%s)\n",
                   NowMs() - t0, m.message, m.wparam, m.lparam,
                   end ? "voice end" : (m.wparam == config->startWParam ? "voice start" : "?"));
            // Without stopAtEnd the ends are counted and reading goes on until the time is up, so
            // the result is then false.
            if (end) {
                ends++;
                if (stopAtEnd)
                    return true;
            }
        }
    }
};

// Normally waits for each job's end before submitting the next. With a cut, the first job skips
// that wait and the delay is spent reading notifications ahead of the second.
void RunJobs(const SpeakOptions &o, const std::vector<Job> &jobs, bool ownWindow, NotificationLog *log)
{
    for (size_t k = 0; k < jobs.size() && InterruptCount() == 0; k++) {
        const Job &j = jobs[k];
        // The delay counts from t0, set just before this loop, and not from the return of the
        // first PlaySoundEx. With --cut-after 500 the second job is due at t0 + 500 ms.
        if (k == 1 && o.cutAfter >= 0)
            log->Receive(log->t0 + static_cast<uint64_t>(o.cutAfter), false);
        // Receive also returns on an interrupt, and then the second job must not be started.
        if (InterruptCount() > 0)
            break;
        int32_t r = module.PlaySoundEx(j.data, j.length, j.type);
        if (log->records != nullptr)
            JsonRecord("job")
                .Field("t", NowMs() - log->t0)
                .Field("job", static_cast<uint64_t>(k + 1))
                .Field("what", j.what)
                .Field("result", r)
                .Print(log->records);
        printf("%8" PRIu64 " ms  job %zu: %s -> %d%s\n", NowMs() - log->t0, k + 1, j.what.c_str(), r,
               k == 1 && o.cutAfter >= 0 ? " (cuts job 1)" : "");
        // Waiting for the first job's end here would leave nothing to cut.
        if (o.cutAfter >= 0 && k == 0)
            continue;
        // Each job ends with its voice-end notification, at most a minute on.
        if (ownWindow && !log->Receive(NowMs() + 60000, true) && InterruptCount() == 0)
            printf("no voice-end notification reached this program's endpoint\n");
        // The ends go to the other window and cannot be seen here, so a fixed three seconds take
        // the place of the wait.
        if (!ownWindow)
            SleepUnlessInterrupted(3000);
    }
}

// Where the sound went: the new recordings of a capture directory, else
// the output the module chose.
void ReportSound(const char *audio, const std::string &captureDir, const std::set<std::string> &before)
{
    if (!captureDir.empty()) {
        for (const std::string &n : WavFilesIn(captureDir)) {
            // New means a name that was absent before the module started; a file rewritten under
            // an old name is not listed.
            if (before.count(n) != 0)
                continue;
            struct stat st;
            std::string full = captureDir + "/" + n;
            // A file that cannot be examined is still listed, with -1 for its size.
            long long size = stat(full.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
            printf("sound: %s (%lld bytes)\n", full.c_str(), size);
        }
        return;
    }
    const char *device = getenv("CUSDLL_ALSA_DEVICE");
    printf("sound: %s%s%s\n", audio != nullptr && *audio != '\0' ? audio : "ALSA where it opens, else null",
           device != nullptr ? ", device " : "", device != nullptr ? device : "");
}

// CusDLL_ExitNavi and the end it announces once more; the closing count.
void ExitAndCount(NotificationLog *log, bool interrupted)
{
    module.ExitNavi();
    // Set before Receive, which would otherwise return at once after an interrupt and miss the
    // last end.
    log->exited = true;
    // Reads for the full 300 ms instead of stopping at the first end. Two jobs that each ended and
    // the one at exit make a count of 3.
    log->Receive(NowMs() + 300, false);
    printf("status after exit: %d, voice-end notifications: %d\n", module.GetPlayingStatus(), log->ends);
    if (log->records != nullptr)
        JsonRecord("end")
            .Field("t", NowMs() - log->t0)
            .Field("voice_ends", static_cast<int64_t>(log->ends))
            .Field("interrupted", interrupted)
            .Print(log->records);
}

// This program's endpoint (the notifications' default window) and, when a
// text is among the items, the library's TTS entries.
int OpenEndpointAndEntries(SpeakOptions *o, OwnEndpoint *own, TtsEntries *tts, bool *hasText)
{
    // Opened even when --window names another window; in that case RunJobs does not wait on it.
    if (!own->Open()) {
        fprintf(stderr, "cusdll-host speak: cannot open an endpoint: %s\n", strerror(errno));
        return kExitUsage;
    }
    // Has to happen before SpeakHostConfig copies the name. RunSpeak later compares the two names
    // to learn whether the notifications come here.
    if (o->window.empty())
        o->window = own->name;
    *hasText = std::any_of(o->items.begin(), o->items.end(), [](const Item &it) { return it.kind == 2; });
    if (*hasText && !FindTtsEntries(tts)) {
        fprintf(stderr, "cusdll-host speak: the library lacks the TTS entries\n");
        return kExitNoLibrary;
    }
    return kExitOk;
}

// The init entry is called inside the printf arguments, so this output line cannot be removed
// without losing the initialisation.
void StartEngine(bool engine, const TtsEntries &tts)
{
    const std::string resources = HostDataDir() + "/tts";
    printf("engine: %s, CusDLL_QRT_InitTTS(\"%s\", 0) = %d\n",
           engine ? "flite/espeak-ng" : "none (built without flite and espeak-ng)", resources.c_str(),
           tts.init(resources.c_str(), 0));
}

int RunSpeak(const ParsedArgs &args)
{
    SpeakOptions o;
    int status = ReadSpeakOptions(args, &o);
    if (status != kExitOk)
        return status;
    // Usage errors have been dealt with by now, so standard output is taken over only for a run
    // that goes ahead.
    FILE *records = args.Has("json") ? TakeStdoutForJson() : nullptr;
    // Declared ahead of the log that borrows its receiver, and closed by its destructor on the
    // early returns below as well.
    OwnEndpoint own;
    TtsEntries tts;
    bool hasText = false;
    status = OpenEndpointAndEntries(&o, &own, &tts, &hasText);
    if (status != kExitOk)
        return status;
    bool engine = false;
    HostConfig config = SpeakHostConfig(o, &engine);

    const char *audio = getenv("CUSDLL_AUDIO");
    // "capture:" is 8 characters long, so "capture:/tmp/x" gives "/tmp/x"; any other setting
    // leaves the directory empty and ReportSound names the output instead.
    std::string captureDir = audio != nullptr && strncmp(audio, "capture:", 8) == 0 ? audio + 8 : "";
    // Taken before the module starts, so that recordings made in this run stand out by not being
    // in the set.
    std::set<std::string> before = WavFilesIn(captureDir);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CatchInterrupts();
    printf("channel: speechMode %" PRId64 ", voice pack %s/VOICEWAVE.VPK, notify \"%s\"%s\n", o.mode, o.baseDir.c_str(),
           o.window.c_str(), o.window == own.name ? " (this program's endpoint)" : "");
    WatchNoSound();
    // 2 is the answer that means the speech arrangement was taken. On any other the sound watch is
    // ended and the run stops before a job is made.
    if (module.BeforSysInit(&config) != 2) {
        StopWatchingNoSound();
        fprintf(stderr, "cusdll-host speak: the module did not take the speech arrangement\n");
        return kExitFailure;
    }
    module.AfterSysInit();
    if (hasText)
        StartEngine(engine, tts);

    // texts and listBytes are kept here, not in MakeJobs, because the module reads through their
    // pointers while it plays. Neither may be changed after the jobs are built.
    std::vector<std::u16string> texts = ItemTexts(o.items);
    std::vector<uint8_t> listBytes;
    std::vector<Job> jobs = MakeJobs(o, texts, &listBytes);
    if (!o.background.empty())
        printf("background: %s (%d)\n", o.background.c_str(),
               module.PlaySoundEx(o.background.c_str(), 1, 3)); // always -1: not a job

    // The clock starts here, after engine start and background, and the cut delay is measured from
    // it.
    NotificationLog log{own.receiver, &config, records, NowMs()};
    RunJobs(o, jobs, o.window == own.name, &log);
    // Sampled once after the jobs, so an interrupt during the shutdown below does not change the
    // exit code.
    bool interrupted = InterruptCount() > 0;
    if (interrupted)
        fprintf(stderr, "speak: interrupted: shutting the module down (it announces the voice end)\n");
    // The last blocks play out after the end notification's drain.
    SleepUnlessInterrupted(1200);
    // Matches the init in StartEngine, which ran under the same condition, and comes before
    // ExitNavi.
    if (hasText)
        printf("%8" PRIu64 " ms  CusDLL_QRT_UnInitTTS() = %d\n", NowMs() - log.t0, tts.uninit());
    printf("%8" PRIu64 " ms  CusDLL_ExitNavi (it announces the end once more)\n", NowMs() - log.t0);
    ExitAndCount(&log, interrupted);
    // Stopped after ExitNavi so that trouble during the last blocks is still caught. The sound
    // report follows before any exit code is chosen, so recordings are listed after an interrupt
    // too.
    std::string noSound = StopWatchingNoSound();
    ReportSound(audio, captureDir, before);
    if (interrupted)
        return kExitInterrupted;
    if (!noSound.empty()) {
        fprintf(stderr, "cusdll-host speak: no sound: %s\n", noSound.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

// The item options may be repeated; ReadSpeakOptions picks them out by these names, and a new kind
// of item needs a branch there, in RefuseUnplayableItems and in MakeJobs.
const HostOption kSpeakOptions[] = {
    {"wav", kValue, "FILE", "a WAV file (its 44-byte header is stepped over)"},
    {"vpk", kValue, "OFFSET:SIZE",
     "SIZE bytes of samples of VOICEWAVE.VPK: as a job, read from OFFSET; in a list, OFFSET is the segment's 44-byte "
     "header"},
    {"text", kValue, "TEXT",
     "a UTF-8 text, spoken by the host's engines with the shipped resources (streamed, role 0): flite for "
     "English, espeak-ng for the other scripts, or the --voice"},
    {"voice", kValue, "NAME", "the voice of every --text: flite, or an espeak-ng voice such as cmn, yue, de"},
    {"list", kNoValue, nullptr, "all items form one list job (without it each item is one job, one after the other)"},
    {"background", kValue, "FILE", "a WAV file mixed under the speech (5/7 of the sum)"},
    {"cut-after", kValue, "MS", "the second job is submitted MS ms after the first and cuts it"},
    {"base-dir", kValue, "DIR", "where VOICEWAVE.VPK is (default: the shipped speech data)"},
    {"mode", kValue, "N", "speechMode, 1 or 2 (2 raises the threads' priority)"},
    {"message", kValue, "N", "notifyMessage (default 0x4F0)"},
    {"start-wparam", kValue, "N", "startWParam (default 1)"},
    {"end-wparam", kValue, "N", "endWParam (default 2)"},
    {"window", kValue, "NAME", "notifyWindowName (default: this program's own endpoint)"},
    {"json", kNoValue, nullptr,
     "standard output carries JSON records only (class message, job, end); the other lines go to standard error"},
};

} // namespace

// RunSpeak is the entry point, and its return value is the exit code the help text speaks of.
const HostCommand kSpeakCommand = {
    "speak",
    "speak [options] ITEM...",
    "run speech jobs on the speech channel and show their notifications",
    "Runs speech jobs on the module's speech channel and prints the notifications this\n"
    "program's own endpoint receives and where the sound went (set CUSDLL_AUDIO=capture:DIR\n"
    "to record it).  Items are 16 kHz mono 16-bit sources, given as --wav, --vpk and --text\n"
    "in the order they are to play; a file of another format, a range outside the voice pack\n"
    "or text that is not UTF-8, empty or only white space is refused (exit 2).  SIGINT or SIGTERM shuts the module\n"
    "down (it announces the voice end) and leaves with 130.\n",
    kSpeakOptions,
    sizeof kSpeakOptions / sizeof kSpeakOptions[0],
    true,
    RunSpeak,
};
