// The loaded library as a user needs to know it: the file the loader took
// (after links), for info and doctor.
#pragma once

#include <string>

// The real path of the loaded library, or "" before LoadModule.
std::string ModuleFilePath();
