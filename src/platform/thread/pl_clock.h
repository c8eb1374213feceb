// The platform clock.
//
// All waits and time-outs of the platform layer run on one clock: the
// system's monotonic clock (never the wall clock, which a head unit sets from
// GPS), or a virtual clock for tests.  The virtual clock stands still while
// any participating thread runs and jumps to the next deadline once all of
// them are blocked in platform waits, so a 5000 ms retry takes microseconds
// and gives the same result on a loaded machine.  Participants are the
// threads made by CreateThread plus any thread that calls PlClockJoin.
#pragma once

#include <cstdint>

// Milliseconds on the platform clock.
uint64_t PlNowMs();
// What is left of a wait until deadline (PlNowMs time): 0 once it has
// passed, and short of the value that would make the wait endless.
uint32_t PlMsUntil(uint64_t deadline);

// Test support.  Switching is only allowed while no module thread runs.
void PlClockUseVirtual(bool on);
void PlClockJoin();                 // calling thread becomes a participant
void PlClockLeave();                // calling thread stops being one
void PlClockAdvanceTo(uint64_t ms); // moves a virtual clock forward (never back)
