// The reference host's one command-line parser (getopt_long underneath),
// shared by every subcommand: --opt value and --opt=value, --help and
// --version everywhere, numbers in decimal unless written 0x..., and a
// bad value named together with its option.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit codes of every subcommand (documented in --help and the man page).
enum HostExit {
    kExitOk = 0,            // done
    kExitFailure = 1,       // the module or a device it needs failed
    kExitUsage = 2,         // bad command line, or an input that is refused
    kExitNoLibrary = 3,     // the library cannot be loaded or lacks an entry
    kExitInterrupted = 130, // SIGINT or SIGTERM
};

enum OptionArgument { kNoValue = 0, kValue = 1 };

struct HostOption {
    const char *name; // long name without the dashes
    OptionArgument argument;
    const char *valueName; // shown in --help ("N", "DIR")
    const char *help;
};

struct ParsedArgs;

// One subcommand: its help text and options, and what runs it.
struct HostCommand {
    const char *name;
    const char *synopsis;    // after "cusdll-host ": "gps [options]"
    const char *summary;     // one line for the command list
    const char *description; // paragraphs printed by --help after the synopsis
    const HostOption *options;
    size_t optionCount;
    bool needsLibrary; // load the module before run()
    int (*run)(const ParsedArgs &args);
};

// A parsed command line.  Options keep their order; an option given twice
// has two entries.
struct ParsedArgs {
    const HostCommand *command = nullptr;
    std::vector<std::pair<std::string, std::string>> options; // name, value ("" for flags)
    std::vector<std::string> operands;

    bool Has(const char *name) const;
    // The last value given for name, or null when it was not given.
    const char *Value(const char *name) const;
    std::vector<std::string> Values(const char *name) const;
    // Absent: true and *out untouched.  Present: true with the number, or
    // false after naming the option and the bad value on standard error.
    bool Number(const char *name, int64_t lo, int64_t hi, int64_t *out) const;
    // Prints "cusdll-host CMD: <text>" on standard error; returns kExitUsage.
    int Usage(const char *format, ...) const __attribute__((format(printf, 2, 3)));
};

// Decimal with an optional sign, or hexadecimal after 0x / 0X.  Leading
// zeros are decimal (0500 is five hundred).  No white space, no overflow.
bool ParseNumber(const char *text, int64_t *out);

// Parses argv[1..argc-1] against the command's options.  Returns kRunCommand
// when the command is to run, kShowVersion for --version, else the exit code
// to leave with (help printed: 0; a usage error named on standard error: 2).
constexpr int kRunCommand = -1;
constexpr int kShowVersion = -2;
int ParseCommandLine(const HostCommand &command, int argc, char **argv, ParsedArgs *args);

// The --help text of a command.
void PrintCommandHelp(const HostCommand &command, FILE *out);

// Text of the exit-code list, as every --help ends.
extern const char kExitCodeHelp[];
