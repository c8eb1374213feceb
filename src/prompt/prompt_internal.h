// Prompt playback and volume: the operations behind CusDLL_PlaySound,
// CusDLL_GetVolume and CusDLL_SetVolume, open to tests.
#pragma once

#include <cstdint>

#include "prompt/prompt.h"

// The two slots of the paired wave-out devices.
enum PairSlotIndex { kPromptSlot = 0, kSecondSlot = 1 };

// Playback steps.  image is the host's canonical 44-byte-header RIFF/WAVE
// image; it is edited in place.
void PreAnnounce(void *image, int32_t secondChannel);
// preAnnounced: PreAnnounce has timed this request (its second-channel
// sound is then watched for its end).
void PlayPrompt(void *image, int32_t timedBytes, int32_t secondChannel, bool preAnnounced = false);
int32_t PrependSilence(void *image, int32_t channel); // bytes added
int32_t AppendSilence(void *image, int32_t channel);  // bytes added
void PlayLeadIn();
// ((bytes * 1000) / 2) / rate, computed wide and clamped to 32 bits.
int32_t PromptDuration(int64_t bytes, int32_t rate);
void ApplySampleGain(void *image);
void PlaySingleWaveOut(void *image);
void PlayPairedWaveOut(void *image, PairSlotIndex slot);

// Volume.
uint32_t PairVolumeWord();

// The parts of PromptStateReset (prompt/prompt_state.h), for a test that
// resets one part between steps.  Playback closes the devices it holds open.
void PromptPlaybackReset();
void VolumeReset();
// The device a slot (or, with single = true, the single path) has open.
void *PromptDeviceHandle(bool single, PairSlotIndex slot);
uint32_t VolumeFloorValue();
