// The shared command-line parser.
#include "options.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <getopt.h>

namespace {

// Option values handed to getopt_long: index into the command's table plus
// this base; the two built-in options come after the table.
constexpr int kOptionBase = 256;

// These take the indexes just after a command's own options. ParseCommandLine tells them apart by
// the name "help" and treats the other as --version, so a third entry would need its own branch
// there.
const HostOption kBuiltIn[] = {
    {"help", kNoValue, nullptr, "print this help and exit"},
    {"version", kNoValue, nullptr, "print the program's and the module's version and exit"},
};

const HostOption *OptionAt(const HostCommand &command, int index)
{
    // RefuseOption passes optopt minus kOptionBase, which is negative when optopt is 0 or a plain
    // character. That means no table entry. With three command options, 3 is --help, 4 is
    // --version and 5 gives null.
    if (index < 0)
        return nullptr;
    if (static_cast<size_t>(index) < command.optionCount)
        return &command.options[index];
    size_t builtIn = static_cast<size_t>(index) - command.optionCount;
    return builtIn < sizeof kBuiltIn / sizeof kBuiltIn[0] ? &kBuiltIn[builtIn] : nullptr;
}

// "--name=value" or "--name" as the user wrote it, without the value.
std::string OptionText(const char *arg)
{
    std::string text = arg != nullptr ? arg : "";
    size_t eq = text.find('=');
    return eq == std::string::npos ? text : text.substr(0, eq);
}

void PrintOptions(const HostOption *options, size_t count, FILE *out)
{
    for (size_t i = 0; i < count; ++i) {
        // Name and value placeholder are joined first so that the padding to 20 columns covers
        // both.
        std::string left = std::string("--") + options[i].name;
        if (options[i].argument == kValue)
            left += std::string(" ") + (options[i].valueName != nullptr ? options[i].valueName : "VALUE");
        fprintf(out, "  %-20s %s\n", left.c_str(), options[i].help);
    }
}

} // namespace

// The numbers repeat the HostExit values by hand, so a change to either must be made in both.
const char kExitCodeHelp[] = "exit codes:\n"
                             "  0    done\n"
                             "  1    the module or a device it needs failed (a message not parsed, a port or\n"
                             "       audio output that does not open, no data, no voice-end notification)\n"
                             "  2    bad command line, or an input that is refused (a file or directory that\n"
                             "       is missing or unusable, an unknown CUSDLL_AUDIO value)\n"
                             "  3    the library cannot be loaded or lacks an entry\n"
                             "  130  interrupted (SIGINT or SIGTERM)\n";

bool ParseNumber(const char *text, int64_t *out)
{
    // *out is written only on success; each refusal leaves the caller's value alone.
    if (text == nullptr || *text == '\0')
        return false;
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        // The sign is taken before the 0x prefix, so -0x10 is -16 while 0x-10 is refused.
        negative = *p == '-';
        ++p;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Catches a sign or a prefix with no digits after it, such as "-" or "0x".
    if (*p == '\0')
        return false;
    uint64_t value = 0;
    for (; *p != '\0'; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else
            return false;
        // Tests for overflow before it can happen. In decimal, 1844674407370955161 may take a
        // further digit 5, which gives UINT64_MAX exactly, but a 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    if (negative) {
        // The negative side reaches one further than the positive. A magnitude of 2^63 is mapped
        // straight to INT64_MIN, because it does not fit in int64_t to be negated there.
        if (value > static_cast<uint64_t>(INT64_MAX) + 1)
            return false;
        *out = value == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(value);
    } else {
        if (value > static_cast<uint64_t>(INT64_MAX))
            return false;
        *out = static_cast<int64_t>(value);
    }
    return true;
}

bool ParsedArgs::Has(const char *name) const
{
    for (const auto &option : options)
        if (option.first == name)
            return true;
    return false;
}

const char *ParsedArgs::Value(const char *name) const
{
    // The loop does not stop at a match, so the last one wins. The pointer belongs to the entry in
    // options and lasts only while that vector is unchanged.
    const char *value = nullptr;
    for (const auto &option : options)
        if (option.first == name)
            value = option.second.c_str();
    return value;
}

std::vector<std::string> ParsedArgs::Values(const char *name) const
{
    std::vector<std::string> values;
    for (const auto &option : options)
        if (option.first == name)
            values.push_back(option.second);
    return values;
}

bool ParsedArgs::Number(const char *name, int64_t lo, int64_t hi, int64_t *out) const
{
    const char *text = Value(name);
    // An absent option counts as success, so callers can put their default in *out beforehand and
    // check only for false.
    if (text == nullptr)
        return true;
    int64_t value = 0;
    if (!ParseNumber(text, &value)) {
        Usage("--%s: '%s' is not a number (decimal, or hexadecimal written 0x...)", name, text);
        return false;
    }
    // Both bounds are inclusive. The value reaches *out only after this test.
    if (value < lo || value > hi) {
        Usage("--%s: %s is out of range (%lld to %lld)", name, text, static_cast<long long>(lo),
              static_cast<long long>(hi));
        return false;
    }
    *out = value;
    return true;
}

int ParsedArgs::Usage(const char *format, ...) const
{
    // command is null until ParseCommandLine has filled it in, and then the name is left blank.
    fprintf(stderr, "cusdll-host %s: ", command != nullptr ? command->name : "");
    va_list list;
    va_start(list, format);
    vfprintf(stderr, format, list);
    va_end(list);
    fputc('\n', stderr);
    return kExitUsage;
}

namespace {

// getopt_long's table: the command's options, then the built-in ones, each
// returning kOptionBase plus its place.
std::vector<option> LongOptions(const HostCommand &command)
{
    // The table and OptionAt must count the same way: i stays below total, so OptionAt returns an
    // entry for each i. The names are borrowed from the option tables, which must outlive the
    // result.
    size_t total = command.optionCount + sizeof kBuiltIn / sizeof kBuiltIn[0];
    std::vector<option> longOptions;
    for (size_t i = 0; i < total; ++i) {
        const HostOption *opt = OptionAt(command, static_cast<int>(i));
        longOptions.push_back(option{opt->name, opt->argument == kValue ? required_argument : no_argument, nullptr,
                                     kOptionBase + static_cast<int>(i)});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longOptions.push_back(option{nullptr, 0, nullptr, 0});
    return longOptions;
}

// Says what is wrong with the option getopt_long refused (c is ':' for a
// missing value, '?' otherwise; arg is the word it stopped at).
int RefuseOption(const HostCommand &command, const ParsedArgs &args, int c, const char *arg)
{
    // For a long option with a missing or unwanted value, getopt_long leaves that option's own
    // code in optopt, which leads back to its entry. An unknown option yields no entry, and its
    // text has to come from arg.
    const HostOption *opt = OptionAt(command, optopt - kOptionBase);
    if (c == ':')
        args.Usage("--%s needs a value (--%s %s or --%s=%s)", opt != nullptr ? opt->name : "?",
                   opt != nullptr ? opt->name : "?", opt != nullptr && opt->valueName ? opt->valueName : "V",
                   opt != nullptr ? opt->name : "?", opt != nullptr && opt->valueName ? opt->valueName : "V");
    else if (opt != nullptr && optopt >= kOptionBase)
        args.Usage("--%s takes no value", opt->name);
    else if (OptionText(arg) == "--lib")
        args.Usage("--lib goes before the command: cusdll-host --lib PATH %s ...", command.name);
    else
        args.Usage("unknown option %s", OptionText(arg).c_str());
    fprintf(stderr, "try 'cusdll-host %s --help'\n", command.name);
    return kExitUsage;
}

} // namespace

int ParseCommandLine(const HostCommand &command, int argc, char **argv, ParsedArgs *args)
{
    // Set before anything can be refused, since Usage prints the command's name. Clearing the
    // lists lets one ParsedArgs be used again.
    args->command = &command;
    args->options.clear();
    args->operands.clear();
    std::vector<option> longOptions = LongOptions(command);

    // getopt_long keeps its place in globals: start afresh (0 also resets
    // glibc's internal state), report nothing itself.
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = -1;
        // There is no '+' here, unlike in main, so glibc by default moves operands behind the
        // options and accepts options after them. The leading ':' separates a missing value from
        // an unknown option.
        int c = getopt_long(argc, argv, ":h", longOptions.data(), &index);
        if (c == -1)
            break;
        const char *arg = argv[optind - 1];
        // This is the short -h. The long --help arrives as kOptionBase plus its index and is
        // handled further down.
        if (c == 'h') {
            PrintCommandHelp(command, stdout);
            return kExitOk;
        }
        if (c == ':' || c == '?')
            return RefuseOption(command, *args, c, arg);
        const HostOption *opt = OptionAt(command, c - kOptionBase);
        if (opt == nullptr)
            continue;
        // Indexes past the command's own options are the built-in ones. They act at once, so words
        // after them are not checked.
        if (static_cast<size_t>(c - kOptionBase) >= command.optionCount) {
            if (strcmp(opt->name, "help") == 0) {
                PrintCommandHelp(command, stdout);
                return kExitOk;
            }
            return kShowVersion;
        }
        // A flag is stored with an empty value, which an explicit --name= also gives. Has() tells
        // whether a flag was present.
        args->options.emplace_back(opt->name, optarg != nullptr ? optarg : "");
    }
    // By now the options have been moved ahead of optind, so the rest are operands, including
    // words after "--" that begin with a dash.
    for (int i = optind; i < argc; ++i)
        args->operands.push_back(argv[i]);
    return kRunCommand;
}

void PrintCommandHelp(const HostCommand &command, FILE *out)
{
    fprintf(out, "usage: cusdll-host [--lib PATH] %s\n", command.synopsis);
    if (command.description != nullptr && command.description[0] != '\0')
        fprintf(out, "\n%s", command.description);
    fprintf(out, "\noptions (--opt VALUE or --opt=VALUE; numbers in decimal, or 0x... for hexadecimal):\n");
    PrintOptions(command.options, command.optionCount, out);
    PrintOptions(kBuiltIn, sizeof kBuiltIn / sizeof kBuiltIn[0], out);
    fprintf(out, "\n%s", kExitCodeHelp);
}
