// Placeholder until prompt playback lands.
#include "prompt/prompt.h"

void StartEndTimer() {}
void StopEndTimer() {}
void PlaySoundRequestRun(const PlaySoundRequest *) {}
int32_t PlayingFlagValue() { return 0; }
int32_t PromptPlayingStatus() { return 0; }
void CloseWaveOutPair() {}
void SetUpVolumeFloor() {}
uint32_t ReadStoredVolume() { return 0; }
uint32_t GetSystemVolume() { return 0; }
void StoreVolume(uint32_t) {}
void SetSystemVolume(uint32_t) {}
