// When a voice's sound has played out: the one rule the prompt's end timer
// and the speech channel's drain both follow before they post a voice end.
//
// The device's own word decides (a wave-out device's position, which the
// output moves only as the sound server reports the stream played; the
// sound player's sound running), never before the sound can have played at
// its rate since its first byte went out (some drivers count what they
// have buffered ahead as played).  A device that has not played it out by
// the give-up moment has stopped: the end is not held back for ever, and
// that is said once for the sound, with its reason, and counted.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct PlayOut {
    const char *what;     // "prompt", "speech job": named when it is given up
    bool written;         // its last byte has gone to the device
    HWAVEOUT device;      // null: the sound player's sound
    uint32_t endPosition; // wave-out: the device position once its last byte has played
    uint32_t dueTick;     // the earliest its last byte can have played, at its rate
    uint32_t giveUpTick;  // not played out by then: the device has stopped
    uint32_t bytesPerSec; // wave-out: for how long the rest still takes
};

enum PlayOutState { kPlayingOut = 0, kPlayedOut, kPlayOutGivenUp };

// Where the sound stands at now (the ticks' own clock).  *waitMs, when not
// null, is how long the rest takes at the least (0 once played out or
// given up).  A give-up is said and counted by the call that finds it.
PlayOutState PlayOutAt(const PlayOut &p, uint32_t now, uint32_t *waitMs = nullptr);

// Give-ups since the notify state's last reset.
unsigned PlayOutGiveUps();
