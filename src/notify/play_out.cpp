/*
 * Judges from a PlayOut and a tick whether a sound still plays, has played out or is given up. The
 * last byte must be written, then dueTick reached, and only then is the device asked. Only the
 * shared give-up count outlasts a call, so asking again after a give-up prints and counts it
 * again.
 */
#include "notify/play_out.h"

#include <cstdio>

#include "notify/notify.h"

namespace {

// Tick comparisons across the counter's wrap.
bool Reached(uint32_t now, uint32_t tick) { return static_cast<int32_t>(now - tick) >= 0; }
// At now 0xFFFFFFF0 and tick 0x10 the unsigned difference is still 32.
uint32_t Until(uint32_t now, uint32_t tick) { return Reached(now, tick) ? 0 : tick - now; }

PlayOutState GiveUp(const PlayOut &p, uint32_t now, const char *why)
{
    notifyState.playOutGiveUps.fetch_add(1);
    // Signed, because an unwritten sound is given up without a look at dueTick.
    int32_t late = static_cast<int32_t>(now - p.dueTick);
    fprintf(stderr,
            "cusdll: %s: the voice end is posted without the device's word: %s %d ms after the sound "
            "could have played out\n",
            p.what, why, static_cast<int>(late));
    return kPlayOutGivenUp;
}

} // namespace

PlayOutState PlayOutAt(const PlayOut &p, uint32_t now, uint32_t *waitMs)
{
    uint32_t wait = 0;
    PlayOutState state = kPlayedOut;
    if (!p.written) {
        state = Reached(now, p.giveUpTick) ? GiveUp(p, now, "its last block never went to the device") : kPlayingOut;
    } else if (!Reached(now, p.dueTick)) {
        wait = Until(now, p.dueTick);
        state = kPlayingOut;
    } else if (p.device == nullptr) {
        if (PlSoundIsPlaying())
            state = Reached(now, p.giveUpTick) ? GiveUp(p, now, "the sound player was still playing") : kPlayingOut;
    } else {
        MMTIME position;
        position.wType = TIME_BYTES;
        // A device closed since (a later request on its path) plays nothing more.
        if (waveOutGetPosition(p.device, &position, sizeof position) == MMSYSERR_NOERROR &&
            static_cast<int32_t>(p.endPosition - position.u.cb) > 0) {
            uint32_t left = p.endPosition - position.u.cb;
            if (Reached(now, p.giveUpTick)) {
                char why[96];
                snprintf(why, sizeof why, "the device still had %u bytes to play", static_cast<unsigned>(left));
                state = GiveUp(p, now, why);
            } else {
                state = kPlayingOut;
                // 1000 bytes left at 176400 a second give 5, plus 1 for the fraction cut off; 64
                // bits keep the product from overflowing.
                wait = p.bytesPerSec > 0 ? static_cast<uint32_t>(uint64_t{left} * 1000 / p.bytesPerSec) + 1 : 1;
            }
        }
    }
    // The unwritten and sound-player cases have no estimate, so they ask for another look after 1
    // ms.
    if (state == kPlayingOut && wait == 0)
        wait = 1;
    if (waitMs != nullptr)
        *waitMs = state == kPlayingOut ? wait : 0;
    return state;
}

unsigned PlayOutGiveUps() { return notifyState.playOutGiveUps.load(); }
