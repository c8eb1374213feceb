// cusdll-host: command-line reference host for libcusdll.so.
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "host.h"

#ifndef CUSDLL_HOST_VERSION
// Stands in when the build does not define the version on the compiler's command line.
#define CUSDLL_HOST_VERSION "0"
#endif

namespace {

// commands.def is included with HOST_COMMAND defined to turn each entry into the address of a
// command object. The order there is the order of the help list, and adding an entry makes a
// command both listed and found.
const HostCommand *const kCommands[] = {
#define HOST_COMMAND(command) &command,
#include "commands.def"
#undef HOST_COMMAND
};

const HostCommand *FindCommand(const char *name)
{
    for (const HostCommand *c : kCommands)
        if (strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

void Usage(FILE *out)
{
    fprintf(out, "usage: cusdll-host [--lib PATH] COMMAND [ARGS]\n"
                 "       cusdll-host help COMMAND      (the same as COMMAND --help)\n\ncommands:\n");
    for (const HostCommand *c : kCommands)
        fprintf(out, "  %-10s %s\n", c->name, c->summary);
    fprintf(out,
            "\noptions:\n"
            "  --lib PATH   the library to load (default: libcusdll.so next to this program,\n"
            "               then ../lib/libcusdll.so.1 of an installed tree)\n"
            "  --help       print this help\n"
            "  --version    print the program's and the module's version\n"
            "\nThe manual page cusdll-host(1) describes every command.\n\n%s",
            kExitCodeHelp);
}

int PrintVersion(const std::string &lib)
{
    // The program's own version comes first, so it is shown even when the library then fails to
    // load.
    printf("cusdll-host %s\n", CUSDLL_HOST_VERSION);
    if (!LoadModule(lib))
        return kExitNoLibrary;
    printf("module: %s\n", ModuleVersion().c_str());
    return kExitOk;
}

// "help" alone, or "help COMMAND".
int PrintHelp(const char *commandName)
{
    if (commandName == nullptr) {
        Usage(stdout);
        return kExitOk;
    }
    const HostCommand *command = FindCommand(commandName);
    if (command == nullptr) {
        fprintf(stderr, "cusdll-host: no command %s (cusdll-host --help lists them)\n", commandName);
        return kExitUsage;
    }
    PrintCommandHelp(*command, stdout);
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    static const option kGlobal[] = {
        {"lib", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string lib;
    // getopt_long prints nothing itself; the branches below word the errors.
    opterr = 0;
    for (;;) {
        // "+": stop at the command name; what follows is the command's.
        int c = getopt_long(argc, argv, "+:h", kGlobal, nullptr);
        if (c == -1)
            break;
        if (c == 'l') {
            // A repeated --lib replaces the earlier one.
            lib = optarg;
        } else if (c == 'h') {
            Usage(stdout);
            return kExitOk;
        } else if (c == 'V') {
            // Acts at once, so a --lib counts here only if it stood before --version.
            return PrintVersion(lib);
        } else if (c == ':') {
            // The ':' in the option string makes a missing value come back as ':' and not '?'.
            // --lib is the one global option with a value, so the message can name it outright.
            fprintf(stderr, "cusdll-host: --lib needs a value (--lib PATH or --lib=PATH)\n");
            return kExitUsage;
        } else {
            // After an unknown long option optind is already past the word. Cutting at '=' reports
            // --foo for --foo=bar.
            std::string text = argv[optind - 1];
            fprintf(stderr, "cusdll-host: unknown option %s (before the command: --lib, --help, --version)\n",
                    text.substr(0, text.find('=')).c_str());
            return kExitUsage;
        }
    }
    if (optind >= argc) {
        Usage(stderr);
        return kExitUsage;
    }
    const char *name = argv[optind];
    // Handled ahead of the table, so a command named "help" there could not be reached.
    if (strcmp(name, "help") == 0)
        return PrintHelp(optind + 1 < argc ? argv[optind + 1] : nullptr);
    const HostCommand *command = FindCommand(name);
    if (command == nullptr) {
        fprintf(stderr, "cusdll-host: no command %s (cusdll-host --help lists them)\n", name);
        return kExitUsage;
    }
    ParsedArgs args;
    // The command's name becomes argv[0] of the second parse. The parser resets optind, so optind
    // no longer refers to this argv afterwards.
    int parsed = ParseCommandLine(*command, argc - optind, argv + optind, &args);
    if (parsed == kShowVersion)
        return PrintVersion(lib);
    // The two special results are negative and cannot be mistaken for an exit code; what is left
    // here is a code to leave with.
    if (parsed != kRunCommand)
        return parsed;
    // The path is handed over before the needsLibrary test, so commands that start without the
    // library get it too.
    SetRequestedLibraryPath(lib);
    if (command->needsLibrary && !LoadModule(lib))
        return kExitNoLibrary;
    return command->run(args);
}
