// Volume: the kept word, the floor mapping, the system volume, and what
// the paired devices get.
#include "cusdll.h"
#include "support/prompt_fixture.h"

using prompttest::CaptureFile;
using prompttest::MakeImage;
using prompttest::PromptTest;
using prompttest::Ramp;

namespace {

class PromptVolume : public PromptTest {
  protected:
    void Floor(int32_t waveMode)
    {
        VolumeReset();
        config.waveMode = waveMode;
        Apply();
        SetUpVolumeFloor();
    }
    // The volume word the next paired prompt's device is given.
    uint32_t DeviceWord()
    {
        std::vector<unsigned char> image = MakeImage(16000, Ramp(160));
        images.push_back(image);
        Play(images.back(), 320);
        DWORD word = 0xDEADBEEF;
        HWAVEOUT device = static_cast<HWAVEOUT>(PromptDeviceHandle(false, kPromptSlot));
        EXPECT_NE(device, nullptr);
        waveOutGetVolume(device, &word);
        return word;
    }
    std::vector<std::vector<unsigned char>> images;
};

struct FloorCase {
    int32_t waveMode;
    uint32_t floor;
    std::vector<std::pair<uint32_t, uint32_t>> levels; // level -> mapped level
};

TEST_F(PromptVolume, FloorMappingTable)
{
    const FloorCase cases[] = {
        {5, 10, {{1, 10}, {0x0100, 0x0109}, {0x8000, 0x8004}, {0xFFFE, 0xFFFE}, {0xFFFF, 0xFFFF}, {0, 0}}},
        {6, 20, {{1, 20}}},
        {100, 960, {{1, 960}, {0x0100, 1212}, {0x8000, 33247}, {0xFFFF, 0xFFFF}}},
        // A floor above the full level maps every non-zero level to the cap.
        {6558, 65540, {{1, 0xFFFF}, {0x8000, 0xFFFF}, {0, 0}}},
        // waveMode * 10 overflows 32 bits here: taken wide and clamped.
        {INT32_MAX, 0xFFFFFFFFu, {{1, 0xFFFF}, {0xFFFF, 0xFFFF}, {0, 0}}},
    };
    for (const FloorCase &c : cases) {
        SCOPED_TRACE(c.waveMode);
        Floor(c.waveMode);
        EXPECT_EQ(hostConfig.waveMode, 4);
        EXPECT_EQ(VolumeFloorValue(), c.floor);
        for (const auto &level : c.levels) {
            SCOPED_TRACE(level.first);
            // The level is the right-channel (high) half of the stored word.
            EXPECT_EQ(CusDLL_SetVolume(level.first << 16 | 0x1234), 1);
            EXPECT_EQ(CusDLL_GetVolume(), level.first);
            EXPECT_EQ(PairVolumeWord(), level.second | level.second << 16);
        }
    }
}

TEST_F(PromptVolume, PairedDevicesGetTheKeptWord)
{
    config.waveMode = 4;
    Apply();
    // Nothing set yet: paired sounds play silently.
    EXPECT_EQ(CusDLL_GetVolume(), 0u);
    EXPECT_EQ(DeviceWord(), 0u);
    EXPECT_EQ(CusDLL_SetVolume(0x40002000), 1);
    EXPECT_EQ(CusDLL_GetVolume(), 0x40002000u);
    EXPECT_EQ(DeviceWord(), 0x40002000u); // both channels as the host gave them

    // Floor mode: a zero high half stays silent whatever the low half says.
    Floor(5);
    CusDLL_SetVolume(0x0000FFFF);
    EXPECT_EQ(CusDLL_GetVolume(), 0u);
    EXPECT_EQ(DeviceWord(), 0u);
    CusDLL_SetVolume(0x80000000);
    EXPECT_EQ(CusDLL_GetVolume(), 0x8000u);
    EXPECT_EQ(DeviceWord(), 0x80048004u);
}

TEST_F(PromptVolume, PairedSamplesPlayAtTheVolumeOfTheirRequest)
{
    config.waveMode = 4;
    Apply();
    std::vector<int16_t> samples = {16000, -16000, 1000, -1, 32767};
    std::vector<unsigned char> quiet = MakeImage(16000, samples), silent = MakeImage(16000, samples);
    CusDLL_SetVolume(0x80008000);
    Play(quiet, 3200);
    CusDLL_SetVolume(0); // the next request only
    Play(silent, 10, 1);
    std::vector<CaptureFile> files = FinishedCaptures(500);
    ASSERT_EQ(files.size(), 2u);
    std::vector<int16_t> expected;
    for (int16_t s : samples)
        expected.push_back(static_cast<int16_t>(s * 0x8000 / 65535));
    EXPECT_EQ(files[0].samples(), expected);
    EXPECT_EQ(files[1].samples(), std::vector<int16_t>(samples.size(), 0));
}

TEST_F(PromptVolume, OtherModesUseTheSystemVolume)
{
    for (int mode : {0, 3}) {
        SCOPED_TRACE(mode);
        config.waveMode = mode;
        Apply();
        EXPECT_EQ(CusDLL_SetVolume(0x12345678), 1);
        DWORD system = 0;
        waveOutGetVolume(nullptr, &system);
        EXPECT_EQ(system, 0x12345678u);
        EXPECT_EQ(CusDLL_GetVolume(), 0x12345678u);
        EXPECT_EQ(ReadStoredVolume(), 0u); // the kept word is not touched
    }
    // Switching to 4 at run time reads the kept word, not the system's.
    int32_t kindAndValue[2] = {2, 4};
    CusDLL_HMIReserve1(kindAndValue);
    EXPECT_EQ(CusDLL_GetVolume(), 0u);
}

TEST_F(PromptVolume, LaterStartUpKeepsTheFloor)
{
    config.waveMode = 5;
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    EXPECT_EQ(hostConfig.waveMode, 4);
    EXPECT_EQ(VolumeFloorValue(), 10u);
    CusDLL_ExitNavi();
    config.waveMode = 4;
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    EXPECT_EQ(VolumeFloorValue(), 10u);
    CusDLL_SetVolume(0x00010000);
    EXPECT_EQ(PairVolumeWord(), 0x000A000Au);
    CusDLL_ExitNavi();
}

} // namespace
