// Printing the window messages an endpoint receives, the same way in every
// command (monitor, prompt).
#pragma once

#include <cstdint>
#include <cstdio>

#include "cusdll_receiver.h"

// One line: text ("   123 ms  message 0xC0DE NAVI_VOICE_START  wParam 0
// lParam 0") or a JSON record of class "message" with t in milliseconds,
// message, wParam, lParam and, for a registered message, its name.
void PrintWindowMessage(FILE *out, const cusdll_message &m, uint64_t tMs, bool json);

// The next message within ms, taken without a wait when one is queued; 0
// when none came in time or an interrupt beyond the seen ones came first.
int ReceiveUnlessInterrupted(cusdll_receiver *r, cusdll_message *m, uint64_t ms, int seen);
