// A stand-in for the speech channel's staging, for the engine binding's
// tests: StageSamples records every byte it takes and can refuse, and
// SpeechCutAndWaitIdle counts its calls and runs a hook the test gives it
// (the test plays the channel there: it stops the engine and waits for its
// speaking thread).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace stagingdouble {

void Reset();
// Refuse every piece once this many bytes have been taken (-1: never).
void RefuseAfter(int64_t bytes);
std::vector<uint8_t> Staged();
int Pieces();   // pieces taken
int Refusals(); // calls refused (pieces and flushes)
int Flushes();  // StageSamples(null, 0) calls taken
int Cuts();     // SpeechCutAndWaitIdle calls
void SetCutHook(std::function<void()> hook);

} // namespace stagingdouble
