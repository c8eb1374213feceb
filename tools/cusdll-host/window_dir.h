// Where the endpoint directory is and, when it cannot be used, why (a
// predicate: "it " + problem reads as a sentence) and what
// to do, for the commands that tell the user (monitor, info, doctor).
#pragma once

#include <string>

struct WindowDirState {
    std::string path;    // the directory the module and the receivers use
    std::string source;  // which setting chose it
    std::string problem; // empty when it is usable
    std::string fix;     // what to do about the problem, in words
};

WindowDirState InspectWindowDir();
