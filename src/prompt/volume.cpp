// Volume: the word kept for the paired devices, its floor mapping, and the
// system wave-out volume.  Everything runs on the host's thread.
#include <cstdint>

#include "config/host_config.h"
#include "platform/platform.h"
#include "prompt/prompt_internal.h"
#include "prompt/prompt_state.h"

namespace {

VolumeState &volume = promptState.volume;

} // namespace

void SetUpVolumeFloor()
{
    volume.volumeCap = 0xFFFF;
    // Taken in 64 bits: a waveMode large enough to overflow 32 bits gets the
    // largest floor, which maps every non-zero level to the cap.
    int64_t floor = static_cast<int64_t>(hostConfig.waveMode) * 10 - 40;
    if (floor < 0)
        floor = 0;
    if (floor > UINT32_MAX)
        floor = UINT32_MAX;
    volume.volumeFloor = static_cast<uint32_t>(floor);
    volume.volumeScale = 65535.0 / (65535.0 - static_cast<double>(volume.volumeFloor));
    ChangeHostConfig(&HostConfig::waveMode, 4);
}

uint32_t ReadStoredVolume()
{
    if (volume.volumeFloor != 0)
        return volume.storedVolume >> 16;
    return volume.storedVolume;
}

uint32_t PairVolumeWord()
{
    uint32_t v = ReadStoredVolume();
    if (volume.volumeFloor == 0)
        return v;
    if (v == 0)
        return 0; // silence stays silent
    // Each step is one IEEE double operation, as the mapping is defined;
    // extra precision (the x87 unit, which the 32-bit x86 build does not
    // use) would turn a full level into 0xFFFE.
    double m = static_cast<double>(v) / volume.volumeScale + static_cast<double>(volume.volumeFloor);
    // Compared before the conversion, which could not hold a level above
    // the cap; below it this equals dropping the fraction and comparing.
    uint32_t level = m >= static_cast<double>(volume.volumeCap) + 1.0 ? volume.volumeCap : static_cast<uint32_t>(m);
    if (level > volume.volumeCap)
        level = volume.volumeCap;
    return level | (level << 16);
}

uint32_t GetSystemVolume()
{
    waveOutGetNumDevs();
    DWORD word = 0;
    waveOutGetVolume(nullptr, &word);
    return word;
}

void StoreVolume(uint32_t word) { volume.storedVolume = word; }

void SetSystemVolume(uint32_t word) { waveOutSetVolume(nullptr, word); }

void VolumeReset() { volume = VolumeState(); }

uint32_t VolumeFloorValue() { return volume.volumeFloor; }
