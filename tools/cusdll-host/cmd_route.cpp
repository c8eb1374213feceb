// cusdll-host route: parses route messages through the module and prints
// the result and the record, as text or as one JSON record per message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host.h"

namespace {

// Map units (1/3,600,000 degree) as degrees with seven decimals, in
// integers: units * 10^7 / 3,600,000 = units * 25 / 9, rounded half away
// from zero.  It gives what "%.7f" of the quotient gives (units * 25 is
// never within 1/18 of a tie), at a fraction of the cost, which matters at
// hundreds of thousands of messages a second.
const char *Degrees(int32_t units, char (&out)[24])
{
    int64_t scaled = static_cast<int64_t>(units) * 25;
    bool negative = scaled < 0;
    uint64_t magnitude = static_cast<uint64_t>(negative ? -scaled : scaled);
    uint64_t n = (magnitude * 2 + 9) / 18; // nearest
    uint64_t whole = n / 10000000, fraction = n % 10000000;
    char *p = out;
    if (negative && n != 0)
        *p++ = '-';
    char reversed[20];
    int k = 0;
    do {
        reversed[k++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    while (k > 0)
        *p++ = reversed[--k];
    *p++ = '.';
    for (int d = 6; d >= 0; --d) {
        p[d] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    p[7] = '\0';
    return out;
}

char KindLetter(int32_t kind) { return (kind >= 0 && kind <= 3) ? "DAPL"[kind] : '?'; }

// Parses one message; returns true when the module accepted it.
bool RunMessage(const std::string &utf8, bool json, std::u16string &text)
{
    text = Utf8ToUtf16(utf8);
    text.push_back(0); // the module may write terminators into its copy
    RouteParams *record = nullptr;
    int32_t result = module.RUD_GetRouteParams(0, &text[0], &record);
    bool parsed = result >= 1 && record != nullptr;

    if (json) {
        JsonRecord line("route");
        line.Field("input", utf8).Field("result", result).Field("parsed", parsed);
        if (parsed) {
            line.Field("point_count", record->pointCount).Field("route_option", record->routeOption);
            line.BeginArray("points");
            int32_t count = record->pointCount < 0 ? 0 : record->pointCount > 20 ? 20 : record->pointCount;
            for (int32_t i = 0; i < count; ++i) {
                const RoutePoint &p = record->points[i];
                char kind[2] = {KindLetter(p.kind), 0};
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
    for (int32_t i = 0; i < record->pointCount && i < 20; ++i) {
        const RoutePoint &p = record->points[i];
        char lon[24], lat[24];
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
    module.BeforSysInit(&config);
    bool allParsed = true;
    std::u16string wide;
    if (text != nullptr && strcmp(text, "-") != 0) {
        allParsed = RunMessage(text, json, wide);
    } else {
        char *line = nullptr;
        size_t capacity = 0;
        ssize_t n;
        while ((n = getline(&line, &capacity, stdin)) >= 0) {
            std::string message(line, static_cast<size_t>(n));
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
                message.pop_back();
            if (message.empty())
                continue;
            allParsed = RunMessage(message, json, wide) && allParsed;
        }
        free(line);
        if (ferror(stdin)) {
            fprintf(stderr, "cusdll-host route: cannot read standard input\n");
            module.ExitNavi();
            return kExitUsage;
        }
    }
    fflush(stdout);
    module.ExitNavi();
    return allParsed ? kExitOk : kExitFailure;
}

const HostOption kRouteOptions[] = {
    {"json", kNoValue, nullptr, "one JSON record per message (class \"route\")"},
};

} // namespace

const HostCommand kRouteCommand = {
    "route",
    "route [--json] [TEXT|-]",
    "parse route messages (TEXT, or one a line from standard input)",
    "Parses TEXT, or each non-empty line of standard input when TEXT is absent or \"-\", as\n"
    "a route message and prints the result and the record: count, option, and each point's\n"
    "kind (D, A, P, L), x, y, extent and name, with x and y also as longitude and latitude.\n"
    "Code texts of the TNC forms are decoded as geohashes.  Exit code 1 when a message is\n"
    "not parsed.\n",
    kRouteOptions,
    sizeof kRouteOptions / sizeof kRouteOptions[0],
    true,
    RunRoute,
};
