// One-time set-up without InitOnceExecuteOnce (missing on some Windows):
// the first caller runs it, any other waits until it is done.
#pragma once

#include <windows.h>

struct PlOnce {
    LONG state; // 0 not run, 1 running, 2 done; zero-initialised storage
};

void PlRunOnce(PlOnce *once, void (*setUp)());
