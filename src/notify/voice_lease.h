// The voice lease: how the head unit learns that a voice it was told of is
// still being heard.
//
// A voice start and its end are two datagrams.  A sender that is stopped,
// or whose sound has wedged or plays to nothing, in between would leave
// the head unit holding the radio down for an end that does not come.  So
// while a voice is open the module keeps a lease at the head unit's window
// (sent by the window family, PlPostVoiceLease): opened with the start,
// renewed every CUSDLL_VOICE_RENEW_MS (default 250, read at each start)
// while the outputs' devices report more of their sound played, each
// renewal holding for four intervals, and closed after the end.
//
// The renewals come from a reader of the audio family's progress
// (PlAudioProgressNow) on that cadence: a thread of the lease's own, on
// the platform clock, made at the first voice and kept until the module's
// exit; between voices it waits without waking.  A stopped
// process, a sound server that has stopped playing, or an output that
// plays nothing (the null one) renews nothing, so the lease lapses and
// the receiver reports it; once sound is played again the next renewal
// comes, and the receiver reports that too.  A stream's first moments on
// a sound server that may still be playing what it had mixed ahead count
// as progress (PlAudioProgress::starting).
//
// A wait made on purpose (a start or end delay, the module's exit) is
// announced with one renewal that holds for that wait too, and no later
// renewal holds for less than an earlier one promised.  One voice is open
// at a time: a start opens a new one, the next end closes it.
#pragma once

#include "platform/platform.h"

// A voice start has been posted to window: its lease opens there.
void VoiceLeaseOpen(HWND window);

// The open voice is about to wait ms on purpose: one renewal that holds
// for that wait and a lease beyond it.
void VoiceLeaseExtend(DWORD ms);

// The open voice's end has been posted: its lease closes (the reader goes
// back to waiting for a voice).
void VoiceLeaseClose();

// The module's exit is about to stop its threads and outputs, and ends a
// voice still open only after them: the lease is held across their bounded
// stops, so the head unit sees the end, never a stall before it.
void VoiceLeaseHoldForExit();

// Module exit, after the voice has been ended: the reader is stopped and
// a voice still open is forgotten without a close (its lease lapses at
// the receiver, as the voice has stopped).  Also the notify layer's reset.
void VoiceLeaseRelease();

// Test support: how often the reader has woken.
uint64_t VoiceLeaseReaderLooks();
