// cusdll-host route: parses route messages through the module and prints
// the result and the record, as text or as one JSON record per message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "host.h"
#include "tts_voices.h"

namespace {

// Map units (1/3,600,000 degree) as degrees with seven decimals, in
// integers: units * 10^7 / 3,600,000 = units * 25 / 9, rounded half away
// from zero.  It gives what "%.7f" of the quotient gives (units * 25 is
// never within 1/18 of a tie), at a fraction of the cost, which matters at
// hundreds of thousands of messages a second.
const char *Degrees(int32_t units, char (&out)[24])
{
    // Widened before multiplying, since 25 times a large 32-bit coordinate does not fit in 32
    // bits. The sign change below has room for INT32_MIN for the same reason.
    int64_t scaled = static_cast<int64_t>(units) * 25;
    bool negative = scaled < 0;
    uint64_t magnitude = static_cast<uint64_t>(negative ? -scaled : scaled);
    // Adding half the divisor makes the division round. 3600000 units give (180000000 + 9) / 18 =
    // 10000000, printed as 1.0000000; a single unit gives (50 + 9) / 18 = 3, printed as 0.0000003.
    uint64_t n = (magnitude * 2 + 9) / 18; // nearest
    uint64_t whole = n / 10000000, fraction = n % 10000000;
    char *p = out;
    if (negative && n != 0)
        *p++ = '-';
    // The digits come out lowest first and are turned round afterwards. The loop tests at its end,
    // so a whole part of 0 still yields one digit. The largest whole part is 596, so the caller's
    // 24 characters are ample.
    char reversed[20];
    int k = 0;
    do {
        reversed[k++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    while (k > 0)
        *p++ = reversed[--k];
    *p++ = '.';
    // Filled from the right over all seven places, which keeps the leading zeros: a fraction of 3
    // becomes 0000003.
    for (int d = 6; d >= 0; --d) {
        p[d] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    p[7] = '\0';
    return out;
}

// The range test comes first because the value indexes the literal: 2 gives P, while 4 or -1 gives
// a question mark.
char KindLetter(int32_t kind) { return (kind >= 0 && kind <= 3) ? "DAPL"[kind] : '?'; }

// --say: the parsed points' names spoken through the speech channel and the
// TTS binding, one text job each, each to its end before the next (a new
// job would cut it).
struct RouteSpeech {
    bool on = false;
    // Both stay null unless --say is given, when RunRoute looks them up in the loaded module.
    int32_t (*initTts)(const char *, int32_t) = nullptr;
    int32_t (*uninitTts)(void) = nullptr;
    // Counts refused text jobs; one is enough to make the command's exit code a failure.
    int failed = 0;
    std::string voice; // "" : by the name's script

    // Needs the module started and initTts called. It blocks until the names are spoken, so with
    // --say a message's record is printed after its speech.
    void Say(const RouteParams &record)
    {
        // The count comes from the record, so it is held to 0 to 20 before it drives the index: -1
        // becomes 0 and 25 becomes 20.
        int32_t count = record.pointCount < 0 ? 0 : record.pointCount > 20 ? 20 : record.pointCount;
        for (int32_t i = 0; i < count && InterruptCount() == 0; ++i) {
            const RoutePoint &p = record.points[i];
            std::u16string name;
            // The bound matters as much as the zero test, as a name that fills its whole field
            // would have no terminator to stop at.
            for (int k = 0; k < CUSDLL_ROUTE_NAME_UNITS && p.name[k] != 0; k++)
                name.push_back(static_cast<char16_t>(p.name[k]));
            // A name that is empty or made only of ordinary and ideographic spaces has nothing to
            // speak, and is skipped without counting as a failure.
            if (name.find_first_not_of(u" \u3000") == std::u16string::npos)
                continue;
            // The length is in bytes and includes the terminator: four units give (4 + 1) * 2 =
            // 10.
            int32_t r = module.PlaySoundEx(name.c_str(), static_cast<int32_t>((name.size() + 1) * 2), 2);
            fprintf(stderr, "say: point %d \"%s\" (voice %s) -> %d\n", i, Utf16ToUtf8(name.c_str()).c_str(),
                    (voice.empty() ? VoiceForText(name.c_str(), -1) : voice).c_str(), r);
            // No job was started, so there is nothing to wait for and the next point follows at
            // once.
            if (r == -1) {
                failed++;
                continue;
            }
            // A short name at the slowest voice, and the channel's drain.
            uint64_t deadline = MonotonicMs() + 3000 + 300 * name.size();
            // The deadline keeps a channel that never goes idle from hanging the command. A name
            // of 10 units is given at most 3000 + 3000 = 6000 ms.
            while (module.GetPlayingStatus() != 0 && MonotonicMs() < deadline && InterruptCount() == 0)
                usleep(20 * 1000);
        }
    }
};
// Shared at file scope: RunRoute sets it up, RunMessage speaks through it, and RunRoute reads its
// failure count at the end.
RouteSpeech speech;

// Parses one message; returns true when the module accepted it.
bool RunMessage(const std::string &utf8, bool json, std::u16string &text)
{
    text = Utf8ToUtf16(utf8);
    text.push_back(0); // the module may write terminators into its copy
    RouteParams *record = nullptr;
    int32_t result = module.RUD_GetRouteParams(0, &text[0], &record);
    // Both conditions are needed before the record is read, since the pointer stays null when the
    // module sets none.
    bool parsed = result >= 1 && record != nullptr;
    if (parsed && speech.on)
        speech.Say(*record);

    if (json) {
        JsonRecord line("route");
        line.Field("input", utf8).Field("result", result).Field("parsed", parsed);
        // A rejected message still gets its record, with the input, the result and parsed as
        // false, so each input keeps one line of output.
        if (parsed) {
            line.Field("point_count", record->pointCount).Field("route_option", record->routeOption);
            line.BeginArray("points");
            // The array is held to 20 entries although point_count above reports the number as the
            // module gave it.
            int32_t count = record->pointCount < 0 ? 0 : record->pointCount > 20 ? 20 : record->pointCount;
            for (int32_t i = 0; i < count; ++i) {
                const RoutePoint &p = record->points[i];
                char kind[2] = {KindLetter(p.kind), 0};
                // Degrees returns the buffer it is given, so longitude and latitude need one each;
                // with a shared one the second would overwrite the first.
                char lon[24], lat[24];
                line.BeginObject()
                    .Field("kind", kind)
                    .Field("x", p.x)
                    .Field("y", p.y)
                    .Field("extent", p.extent)
                    .Number("lon", Degrees(p.x, lon))
                    .Number("lat", Degrees(p.y, lat))
                    .Field("name", Utf16ToUtf8(p.name))
                    .EndObject();
            }
            line.EndArray();
        }
        std::string out = line.Line();
        fwrite(out.data(), 1, out.size(), stdout);
        return parsed;
    }

    // Built as one piece and written once: formatted output per field was
    // most of the cost of a message.
    std::string out = "message: " + utf8 + "\n";
    if (!parsed) {
        out += "result: " + std::to_string(result) + " (not parsed)\n";
        fwrite(out.data(), 1, out.size(), stdout);
        return false;
    }
    out += "result: " + std::to_string(result) + "\npoints: " + std::to_string(record->pointCount) +
           "  option: " + std::to_string(record->routeOption) + "\n";
    // A negative count gives no turns, and a large one stops at 20 as in the JSON branch.
    for (int32_t i = 0; i < record->pointCount && i < 20; ++i) {
        const RoutePoint &p = record->points[i];
        char lon[24], lat[24];
        // One space less from 10 on keeps the columns in line.
        out += i < 10 ? "   " : "  ";
        out += std::to_string(i) + " " + KindLetter(p.kind) + "  x=" + std::to_string(p.x) +
               " y=" + std::to_string(p.y) + " extent=" + std::to_string(p.extent) + "  lon=" + Degrees(p.x, lon) +
               " lat=" + Degrees(p.y, lat) + "  name=\"" + Utf16ToUtf8(p.name) + "\"\n";
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return true;
}

int RunRoute(const ParsedArgs &args)
{
    bool json = args.Has("json");
    if (args.operands.size() > 1)
        return args.Usage("one TEXT at most (quote a message that holds spaces); got %zu", args.operands.size());
    const char *text = args.operands.empty() ? nullptr : args.operands[0].c_str();

    HostConfig config = MakeHostConfig(".");
    speech.on = args.Has("say");
    std::string voice = args.Value("voice") != nullptr ? args.Value("voice") : "";
    // A voice without speech would have no effect, so it is refused instead of being ignored.
    if (!speech.on && !voice.empty())
        return args.Usage("--voice goes with --say");
    if (!voice.empty()) {
        std::string why = CheckHostVoice(voice);
        if (!why.empty())
            return args.Usage("--voice %s: %s", voice.c_str(), why.c_str());
    }
    if (speech.on) {
        // Looked up only for --say, so plain parsing also works with a library that lacks these
        // entries.
        speech.initTts =
            reinterpret_cast<int32_t (*)(const char *, int32_t)>(dlsym(ModuleHandle(), "CusDLL_QRT_InitTTS"));
        speech.uninitTts = reinterpret_cast<int32_t (*)(void)>(dlsym(ModuleHandle(), "CusDLL_QRT_UnInitTTS"));
        if (speech.initTts == nullptr || speech.uninitTts == nullptr) {
            fprintf(stderr, "cusdll-host route: the library lacks the TTS entries\n");
            return kExitNoLibrary;
        }
        // This and the engine installed below have to be in the configuration before BeforSysInit
        // receives it.
        config.speechMode = 1;
        if (!InstallHostTtsEngine(config, false))
            fprintf(stderr, "cusdll-host route: this host was built without flite and espeak-ng: no engine speaks\n");
        SetHostTtsVoice(voice);
        speech.voice = voice;
        // Installed only for --say, where the speech loop and the exit code below look at the
        // interrupt count.
        CatchInterrupts();
    }
    module.BeforSysInit(&config);
    // The binding is started after the module and ended before it. Its result is only printed;
    // jobs that fail later are counted by Say.
    if (speech.on) {
        std::string resources = HostDataDir() + "/tts";
        fprintf(stderr, "say: CusDLL_QRT_InitTTS(\"%s\", 0) = %d\n", resources.c_str(),
                speech.initTts(resources.c_str(), 0));
    }
    bool allParsed = true;
    std::u16string wide;
    if (text != nullptr && strcmp(text, "-") != 0) {
        allParsed = RunMessage(text, json, wide);
    } else {
        char *line = nullptr;
        size_t capacity = 0;
        ssize_t n;
        while ((n = getline(&line, &capacity, stdin)) >= 0) {
            // Built from the returned length and not up to the first zero, so the line is taken
            // whole.
            std::string message(line, static_cast<size_t>(n));
            // Removes both line-end styles, so text from a file with CR LF endings parses like any
            // other.
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
                message.pop_back();
            if (message.empty())
                continue;
            // The call stands on the left of the && on purpose: the other way round, one rejected
            // message would keep all later ones from being parsed.
            allParsed = RunMessage(message, json, wide) && allParsed;
        }
        free(line);
        // getline returns -1 both at the end of input and on an error, and only the stream's error
        // flag tells them apart.
        if (ferror(stdin)) {
            fprintf(stderr, "cusdll-host route: cannot read standard input\n");
            module.ExitNavi();
            return kExitUsage;
        }
    }
    // Records are written without a flush each, so they are pushed out here, before the pause and
    // the shutdown.
    fflush(stdout);
    if (speech.on) {
        // The last block may still be sounding when the channel goes idle.
        usleep(600 * 1000);
        speech.uninitTts();
    }
    module.ExitNavi();
    // An interrupted speech run reports the interrupt, even if a message or a job had failed
    // before it.
    if (speech.on && InterruptCount() > 0)
        return kExitInterrupted;
    // One rejected message or one refused speech job is enough for a failure. Input without a
    // non-empty line counts as success.
    return allParsed && speech.failed == 0 ? kExitOk : kExitFailure;
}

const HostOption kRouteOptions[] = {
    {"json", kNoValue, nullptr, "one JSON record per message (class \"route\")"},
    {"say", kNoValue, nullptr,
     "speak each parsed point's name through the speech channel (the lines about it go to standard error)"},
    {"voice", kValue, "NAME", "with --say: the voice (flite, cmn, yue, de, ...; default: by the name's script)"},
};

} // namespace

// The help names the kind letters that KindLetter produces and the exit code RunRoute returns, so
// it has to follow both.
const HostCommand kRouteCommand = {
    "route",
    "route [--json] [--say [--voice NAME]] [TEXT|-]",
    "parse route messages (TEXT, or one a line from standard input)",
    "Parses TEXT, or each non-empty line of standard input when TEXT is absent or \"-\", as\n"
    "a route message and prints the result and the record: count, option, and each point's\n"
    "kind (D, A, P, L), x, y, extent and name, with x and y also as longitude and latitude.\n"
    "Code texts of the TNC forms are decoded as geohashes.  Exit code 1 when a message is\n"
    "not parsed.  With --say, each point's name is spoken as a text job, one after the other.\n",
    kRouteOptions,
    sizeof kRouteOptions / sizeof kRouteOptions[0],
    true,
    RunRoute,
};
