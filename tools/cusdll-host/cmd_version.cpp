// cusdll-host version: the module's version text.
#include <stdio.h>

#include "host.h"

namespace {

int RunVersion(const ParsedArgs &args)
{
    if (!args.operands.empty())
        return args.Usage("takes no arguments (got %s)", args.operands[0].c_str());
    // ModuleVersion gives an empty string when no library is loaded or the version entry is
    // missing, and then this prints a bare newline and still returns kExitOk.
    printf("%s\n", ModuleVersion().c_str());
    return kExitOk;
}

} // namespace

const HostCommand kVersionCommand = {
    "version",
    "version",
    "print the module's version text (converted to UTF-8)",
    "Prints the text CusDLL_GetDLLVersion writes, converted from GBK to UTF-8.\n",
    nullptr,
    0,
    true,
    RunVersion,
};
