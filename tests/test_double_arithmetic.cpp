// Every build computes the degree conversion and the volume floor mapping in
// IEEE double arithmetic, one rounding per operation, exactly as the formulas
// are written.  A 32-bit x86 build that computes on the x87 unit rounds twice
// (to 64 mantissa bits, then to 53) and lands one unit off for scattered
// inputs, some of them rare, which no hand-picked list of values is likely to
// catch; so each test runs a large seeded sample and compares every result
// with an oracle.
//
// The oracle does not use the floating-point unit for the arithmetic under
// test: each operation is carried out exactly on integers (a 53-bit mantissa
// times a power of two, products and quotients in 128 bits) and rounded once,
// to nearest with ties to even, which is what one IEEE double operation
// yields.  So it holds on every target, whatever its unit does with doubles.
//
// Built for 32-bit x86 with those two files on the x87 unit (-mfpmath=387),
// about one degree sample in nine and one volume sample in 8,000 came out
// one unit off; the volume pair (waveMode 922, level 56283) is checked by
// name besides the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>

#include "config/host_config.h"
#include "prompt/prompt_internal.h"
#include "route/route_internal.h"

namespace {

// ---- Exact arithmetic, rounded once ----------------------------------------

struct U128 {
    uint64_t hi, lo;
};

int BitLength(U128 x)
{
    if (x.hi != 0)
        return 128 - __builtin_clzll(x.hi);
    return x.lo != 0 ? 64 - __builtin_clzll(x.lo) : 0;
}

U128 ShiftLeft(U128 x, int s)
{
    if (s == 0)
        return x;
    if (s >= 64)
        return {x.lo << (s - 64), 0};
    return {(x.hi << s) | (x.lo >> (64 - s)), x.lo << s};
}

U128 Multiply(uint64_t a, uint64_t b)
{
    uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
}

// x / d (d < 2^63), remainder in *rest: by 32-bit digits for a divisor
// below 2^32, otherwise one bit at a time.
U128 Divide(U128 x, uint64_t d, uint64_t *rest)
{
    if (d < (uint64_t{1} << 32)) {
        uint64_t digits[4] = {x.hi >> 32, x.hi & 0xFFFFFFFFu, x.lo >> 32, x.lo & 0xFFFFFFFFu}, r = 0;
        for (uint64_t &digit : digits) {
            uint64_t part = (r << 32) | digit;
            digit = part / d;
            r = part % d;
        }
        *rest = r;
        return {(digits[0] << 32) | digits[1], (digits[2] << 32) | digits[3]};
    }
    U128 q{0, 0};
    uint64_t r = 0;
    for (int i = BitLength(x) - 1; i >= 0; --i) {
        uint64_t bit = i >= 64 ? (x.hi >> (i - 64)) & 1 : (x.lo >> i) & 1;
        r = (r << 1) | bit;
        uint64_t qbit = 0;
        if (r >= d) {
            r -= d;
            qbit = 1;
        }
        if (i >= 64)
            q.hi |= qbit << (i - 64);
        else
            q.lo |= qbit << i;
    }
    *rest = r;
    return q;
}

// A non-negative value m * 2^e (m an integer), exactly.
struct Exact {
    U128 m;
    int e;
    bool inexactAbove; // the true value is a little more than m * 2^e
};

// The double nearest to the exact value, ties to even.  Every value the
// tests produce is a normal double, far from overflow.
double Round(Exact x)
{
    int excess = BitLength(x.m) - 53;
    uint64_t kept;
    if (excess <= 0) {
        kept = x.m.lo; // exact: fits 53 bits
    } else {
        U128 q = excess >= 64 ? U128{0, x.m.hi >> (excess - 64)}
                              : U128{x.m.hi >> excess, (x.m.lo >> excess) | (x.m.hi << 1 << (63 - excess))};
        // The dropped bits, compared with one half of the last kept unit.
        U128 dropped = {excess > 64 ? x.m.hi & ((uint64_t{1} << (excess - 64)) - 1) : 0,
                        excess >= 64 ? x.m.lo : x.m.lo & ((uint64_t{1} << excess) - 1)};
        U128 half = ShiftLeft({0, 1}, excess - 1);
        kept = q.lo;
        bool above = dropped.hi > half.hi || (dropped.hi == half.hi && dropped.lo > half.lo);
        bool tie = dropped.hi == half.hi && dropped.lo == half.lo;
        if (above || (tie && (x.inexactAbove || (kept & 1) != 0)))
            ++kept;
        x.e += excess;
    }
    if (kept == 0)
        return 0.0;
    for (; kept >= (uint64_t{1} << 53); kept >>= 1)
        ++x.e; // rounding carried into a new bit; the dropped one is 0
    for (; kept < (uint64_t{1} << 52); kept <<= 1)
        --x.e;
    uint64_t bits = (static_cast<uint64_t>(x.e + 1075) << 52) | (kept & ((uint64_t{1} << 52) - 1));
    double v = 0;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// A finite non-negative double as an integer mantissa and exponent, from its
// bits (normal values only, and zero).
Exact Split(double v)
{
    uint64_t bits = 0;
    memcpy(&bits, &v, sizeof bits);
    int biased = static_cast<int>(bits >> 52) & 0x7FF;
    if (biased == 0)
        return {{0, 0}, 0, false};
    return {{0, (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)}, biased - 1075, false};
}

// The signed operations the formulas use: a sign and an exact magnitude.
double WithSign(bool negative, double magnitude) { return negative ? -magnitude : magnitude; }

double Mul(double a, double b)
{
    Exact x = Split(std::fabs(a)), y = Split(std::fabs(b));
    return WithSign((a < 0) != (b < 0), Round({Multiply(x.m.lo, y.m.lo), x.e + y.e, false}));
}

double Div(double a, double b)
{
    Exact x = Split(std::fabs(a)), y = Split(std::fabs(b));
    int zeros = __builtin_ctzll(y.m.lo); // a short divisor divides faster
    y.m.lo >>= zeros;
    y.e += zeros;
    // 56 quotient bits and a remainder are enough to round once.
    int shift = 56 + 53 - BitLength(x.m);
    uint64_t rest = 0;
    U128 q = Divide(ShiftLeft(x.m, shift), y.m.lo, &rest);
    return WithSign((a < 0) != (b < 0), Round({q, x.e - shift - y.e, rest != 0}));
}

// a + b, either sign; the exponents must be close enough to align in 128
// bits, which holds for every sum the formulas form.
double Add(double a, double b)
{
    if (a == 0 || b == 0)
        return a + b; // the other one, exactly
    if (std::fabs(a) < std::fabs(b))
        return Add(b, a);
    Exact x = Split(std::fabs(a)), y = Split(std::fabs(b));
    int low = x.e < y.e ? x.e : y.e;
    if (x.e - low > 70)
        return NAN; // outside what the oracle aligns: no test value gets here
    U128 p = ShiftLeft(x.m, x.e - low), q = ShiftLeft(y.m, y.e - low);
    U128 r;
    if ((a < 0) != (b < 0))
        r = {p.hi - q.hi - (p.lo < q.lo ? 1 : 0), p.lo - q.lo};
    else
        r = {p.hi + q.hi + (p.lo + q.lo < p.lo ? 1 : 0), p.lo + q.lo};
    return WithSign(a < 0, Round({r, low, false}));
}

double Sub(double a, double b) { return Add(a, -b); }

int32_t Truncate(double v) { return static_cast<int32_t>(v); }

// ---- The formulas -----------------------------------------------------------

// ConvertDegreeValue's, for inputs below 2^31; a result that does not fit 32
// bits is 0.
int32_t OracleDegrees(double v)
{
    if (Truncate(v) <= 999) {
        double units = Mul(v, 3600000.0);
        return std::fabs(units) >= 2147483648.0 ? 0 : Truncate(units);
    }
    double s = Mul(v, 0.01);
    int32_t d = Truncate(s);
    double f = Sub(s, static_cast<double>(d));
    return d * 3600000 + Truncate(Mul(f, 6000000.0));
}

// The paired device word for a level: the stored word unchanged without a
// floor, otherwise the mapped level on both channels.
uint32_t OracleLevel(uint32_t floor, uint32_t level)
{
    if (floor == 0)
        return level << 16;
    if (level == 0)
        return 0;
    double scale = Div(65535.0, Sub(65535.0, static_cast<double>(floor)));
    double m = Add(Div(static_cast<double>(level), scale), static_cast<double>(floor));
    uint32_t out = m >= 65536.0 ? 0xFFFF : static_cast<uint32_t>(m);
    return out | (out << 16);
}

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

const int kSamples = 400000;

TEST(DoubleArithmetic, OracleRoundsAsOneDoubleOperation)
{
    // The documented figures, and rounding cases with a known answer.
    EXPECT_EQ(OracleDegrees(3954.0), 143639999);
    EXPECT_EQ(OracleDegrees(3954.1234), 143647404);
    EXPECT_EQ(OracleDegrees(11623.4567), 419007402);
    EXPECT_EQ(OracleDegrees(39.9), 143640000);
    EXPECT_EQ(OracleDegrees(-1.5), -5400000);
    EXPECT_EQ(Div(1.0, 3.0), 1.0 / 3.0);
    EXPECT_EQ(Div(39541234.0, 10000.0), 3954.1234);
    EXPECT_EQ(Add(1.0, std::ldexp(1.0, -53)), 1.0); // a tie: the even neighbour
    EXPECT_EQ(Add(1.0 + std::ldexp(1.0, -52), std::ldexp(1.0, -53)), 1.0 + std::ldexp(1.0, -51));
    EXPECT_EQ(Sub(1.0, 3.0), -2.0);
    EXPECT_EQ(OracleLevel(10, 0x8000), 0x80048004u);
}

TEST(DoubleArithmetic, DegreeConversionMatchesTheOracle)
{
    SampleSource source{20261222};
    int mismatches = 0;
    for (int i = 0; i < kSamples; ++i) {
        uint64_t r = source.Next();
        double value;
        if (r & 1) {
            // dddmm.mmmm as a receiver or a route message writes it: the
            // double nearest to the decimal text, which is what reading the
            // text gives.
            uint64_t degrees = (r >> 1) % 180, tenThousandths = (r >> 9) % 600000;
            value = Div(static_cast<double>(degrees * 1000000 + tenThousandths), 10000.0);
        } else {
            // Plain degrees with seven decimals, either sign.
            int64_t units = static_cast<int64_t>((r >> 1) % 3600000001ull) - 1800000000;
            value = Div(static_cast<double>(units), 1e7);
        }
        int32_t got = ConvertDegreeValue(value), want = OracleDegrees(value);
        if (got != want && ++mismatches <= 5)
            ADD_FAILURE() << std::setprecision(17) << value << " converts to " << got << ", not " << want;
    }
    EXPECT_EQ(mismatches, 0);
}

uint32_t MappedLevel(int32_t waveMode, uint32_t level)
{
    hostConfig.waveMode = waveMode;
    SetUpVolumeFloor();
    StoreVolume(level << 16);
    return PairVolumeWord();
}

TEST(DoubleArithmetic, VolumeFloorMappingMatchesTheOracle)
{
    // 56283 / (65535 / 56355) + 9180 is 57578.99999999999 in double.
    EXPECT_EQ(MappedLevel(922, 56283), 0xE0EAE0EAu);
    EXPECT_EQ(OracleLevel(9180, 56283), 0xE0EAE0EAu);
    SampleSource source{56283922};
    int mismatches = 0;
    for (int i = 0; i < kSamples / 4; ++i) {
        uint64_t r = source.Next();
        // Floors from none to just above the full level.
        int32_t waveMode = static_cast<int32_t>(r % 6560);
        uint32_t level = static_cast<uint32_t>((r >> 16) % 0x10000);
        uint32_t floor = waveMode > 4 ? static_cast<uint32_t>(waveMode * 10 - 40) : 0;
        uint32_t got = MappedLevel(waveMode, level), want = OracleLevel(floor, level);
        if (got != want && ++mismatches <= 5)
            ADD_FAILURE() << "waveMode " << waveMode << " level " << level << ": 0x" << std::hex << got << ", not 0x"
                          << want;
    }
    VolumeReset();
    hostConfig.waveMode = 0;
    EXPECT_EQ(mismatches, 0);
}

} // namespace
