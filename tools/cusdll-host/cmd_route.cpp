// cusdll-host route: parses route messages through the module and prints
// the result and the record, as text or as one JSON object per message.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "host.h"

namespace {

const double kUnitsPerDegree = 3600000.0;

void RouteUsage(FILE *out)
{
    fprintf(out, "usage: cusdll-host route [--json] [TEXT|-]\n"
                 "  Parses TEXT, or each non-empty line of standard input when TEXT is\n"
                 "  absent or \"-\", as a route message and prints the result and the\n"
                 "  record: count, option, and each point's kind (D, A, P, L), x, y,\n"
                 "  extent and name, with x and y also as longitude and latitude.\n"
                 "  Code texts of the TNC forms are decoded as geohashes.\n"
                 "  --json  one JSON object per message\n"
                 "  exit status: 0 if every message parsed, 1 if one did not\n");
}

char KindLetter(int32_t kind) { return (kind >= 0 && kind <= 3) ? "DAPL"[kind] : '?'; }

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Parses one message; returns true when the module accepted it.
bool RunMessage(const std::string &utf8, bool json)
{
    std::u16string text = Utf8ToUtf16(utf8);
    text.push_back(0); // the module may write terminators into its copy
    RouteParams *record = nullptr;
    int32_t result = module.RUD_GetRouteParams(0, &text[0], &record);
    bool parsed = result >= 1 && record != nullptr;

    if (json) {
        std::string line = "{\"message\":" + JsonString(utf8) + ",\"result\":" + std::to_string(result) +
                           ",\"parsed\":" + (parsed ? "true" : "false");
        if (parsed) {
            line += ",\"pointCount\":" + std::to_string(record->pointCount) +
                    ",\"routeOption\":" + std::to_string(record->routeOption) + ",\"points\":[";
            for (int32_t i = 0; i < record->pointCount; ++i) {
                const RoutePoint &p = record->points[i];
                char numbers[160];
                snprintf(numbers, sizeof numbers,
                         "{\"kind\":\"%c\",\"x\":%d,\"y\":%d,\"extent\":%d,\"lon\":%.7f,\"lat\":%.7f,\"name\":",
                         KindLetter(p.kind), p.x, p.y, p.extent, p.x / kUnitsPerDegree, p.y / kUnitsPerDegree);
                line += (i > 0 ? "," : "") + std::string(numbers) + JsonString(Utf16ToUtf8(p.name)) + "}";
            }
            line += "]";
        }
        printf("%s}\n", line.c_str());
        return parsed;
    }

    printf("message: %s\n", utf8.c_str());
    if (!parsed) {
        printf("result: %d (not parsed)\n", result);
        return false;
    }
    printf("result: %d\n", result);
    printf("points: %d  option: %d\n", record->pointCount, record->routeOption);
    for (int32_t i = 0; i < record->pointCount; ++i) {
        const RoutePoint &p = record->points[i];
        printf("  %2d %c  x=%d y=%d extent=%d  lon=%.7f lat=%.7f  name=\"%s\"\n", i, KindLetter(p.kind), p.x, p.y,
               p.extent, p.x / kUnitsPerDegree, p.y / kUnitsPerDegree, Utf16ToUtf8(p.name).c_str());
    }
    return true;
}

} // namespace

int CmdRoute(int argc, char **argv)
{
    bool json = false;
    const char *text = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            RouteUsage(stdout);
            return kExitOk;
        } else if (strncmp(argv[i], "--", 2) == 0 || text != nullptr) {
            fprintf(stderr, "cusdll-host route: unexpected argument %s\n", argv[i]);
            RouteUsage(stderr);
            return kExitUsage;
        } else {
            text = argv[i];
        }
    }

    HostConfig config = MakeHostConfig(".");
    module.BeforSysInit(&config);
    bool allParsed = true;
    if (text != nullptr && strcmp(text, "-") != 0) {
        allParsed = RunMessage(text, json);
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            allParsed = RunMessage(line, json) && allParsed;
            fflush(stdout);
        }
    }
    module.ExitNavi();
    return allParsed ? kExitOk : kExitFailure;
}
