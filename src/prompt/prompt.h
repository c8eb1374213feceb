// Voice prompts: notifications and end timer, playback, volume.
#pragma once

#include <cstdint>

#include "cusdll.h"

// End timer.
void StartEndTimer();
void StopEndTimer();
// At the exit, after the outputs and the end timer have stopped: a prompt
// still being timed gets its end notification now.
void EndCutPrompt();

// Playback.
void PlaySoundRequestRun(const PlaySoundRequest *request); // body of CusDLL_PlaySound
int32_t PlayingFlagValue();                                // playingFlag
int32_t PromptPlayingStatus();
// True once the device has played out the timed prompt's sound (or none was
// started, or it has had far longer than its length); for the end timer.
bool PromptOutputPlayed(uint32_t now);
void CloseWaveOutPair();
// Stops every output that plays a host image (system sound player, single
// device, pair) and closes the devices, waiting for their threads.
void StopPromptOutputs();

// Volume.
void SetUpVolumeFloor();
uint32_t ReadStoredVolume();
uint32_t GetSystemVolume();
void StoreVolume(uint32_t volume);     // waveMode 4: keep the word for the paired devices
void SetSystemVolume(uint32_t volume); // otherwise: device 0's volume
