// Every build computes the degree conversion and the volume floor mapping in
// IEEE double arithmetic, exactly as the 64-bit build does.  A 32-bit x86
// build that computes on the x87 unit rounds twice (to 64 mantissa bits,
// then to 53) and lands one unit off for a few inputs in a million, which no
// hand-picked list of values is likely to catch; so each test runs a large
// seeded sample and compares a digest of the results.
//
// The expected digests were computed by the 64-bit build (x86-64, where
// double arithmetic is SSE2 by definition) of this very test and committed;
// the -m32 build, the sanitizer builds and any other target must reproduce
// them bit for bit.  On a mismatch the test prints the digest it computed;
// the differing samples are found by running the same loop in both builds.
//
// Measured once, off-line, over the whole domains against an x87 build:
// 24,044 of the 108,000,000 dddmm.mmmm values with four decimals up to 179
// degrees convert one unit off, and of all 6,555 floors times 65,535 levels
// exactly one maps differently (waveMode 922, level 56283), so that pair is
// checked by name besides the sample.
#include <gtest/gtest.h>

#include <cstdint>

#include "config/host_config.h"
#include "prompt/prompt_internal.h"
#include "route/route_internal.h"

namespace {

const int kSamples = 1000000;

// A fully specified generator (splitmix64), so that every compiler and
// standard library draws the same sample.
struct SampleSource {
    uint64_t state;
    uint64_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// FNV-1a over the results' bytes, least significant first.
struct Digest {
    uint64_t value = 0xCBF29CE484222325ull;
    void Add(uint32_t word)
    {
        for (int i = 0; i < 4; ++i) {
            value ^= (word >> (8 * i)) & 0xFF;
            value *= 0x100000001B3ull;
        }
    }
};

TEST(DoubleArithmetic, DegreeConversionMatchesTheReferenceDigest)
{
    SampleSource source{20261222};
    Digest digest;
    for (int i = 0; i < kSamples; ++i) {
        uint64_t r = source.Next();
        double value;
        if (r & 1) {
            // dddmm.mmmm as a receiver or a route message writes it: the
            // double nearest to the decimal text, which is what reading the
            // text gives.
            uint64_t degrees = (r >> 1) % 180, tenThousandths = (r >> 9) % 600000;
            value = static_cast<double>(degrees * 1000000 + tenThousandths) / 10000.0;
        } else {
            // Plain degrees with seven decimals, either sign.
            int64_t units = static_cast<int64_t>((r >> 1) % 3600000001ull) - 1800000000;
            value = static_cast<double>(units) / 1e7;
        }
        digest.Add(static_cast<uint32_t>(ConvertDegreeValue(value)));
    }
    EXPECT_EQ(digest.value, 0x76B73B41EA2BFBFEull) << std::hex << "computed 0x" << digest.value;
}

uint32_t MappedLevel(int32_t waveMode, uint32_t level)
{
    hostConfig.waveMode = waveMode;
    SetUpVolumeFloor();
    StoreVolume(level << 16);
    return PairVolumeWord();
}

TEST(DoubleArithmetic, VolumeFloorMappingMatchesTheReferenceDigest)
{
    // 56283 / (65535 / 56355) + 9180 is 57578.99999999999 in double.
    EXPECT_EQ(MappedLevel(922, 56283), 0xE0EAE0EAu);
    SampleSource source{56283922};
    Digest digest;
    for (int i = 0; i < kSamples; ++i) {
        uint64_t r = source.Next();
        // Floors from none to just above the full level.
        digest.Add(MappedLevel(static_cast<int32_t>(r % 6560), static_cast<uint32_t>((r >> 16) % 0x10000)));
    }
    VolumeReset();
    hostConfig.waveMode = 0;
    EXPECT_EQ(digest.value, 0x8271E1829B86ED99ull) << std::hex << "computed 0x" << digest.value;
}

} // namespace
