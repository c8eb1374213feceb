// The division helpers of the CE build (the ARM Windows compiler calls them
// for / and %), checked against the compiler's own division; on ARM the
// 64-bit forms are called through their register wrappers as the compiler
// calls them.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/wince/pl_wince_divide.cpp"

namespace {

// Quotient first, remainder second: the order in which both the register wrappers and the
// array-filling helpers hand back their results.
struct Pair64 {
    uint64_t quotient, remainder;
};

#if defined(__arm__)
// The wrappers take r0..r3 and give r0..r3: called as the compiler does.
Pair64 CallU64(uint64_t divisor, uint64_t dividend)
{
    // The divisor goes in r0:r1 and the dividend in r2:r3, low word in the lower register of each
    // pair.
    register uint32_t r0 __asm__("r0") = uint32_t(divisor);
    register uint32_t r1 __asm__("r1") = uint32_t(divisor >> 32);
    register uint32_t r2 __asm__("r2") = uint32_t(dividend);
    register uint32_t r3 __asm__("r3") = uint32_t(dividend >> 32);
    // All four registers are read and then overwritten, hence "+r"; bl itself overwrites lr, so it
    // is listed as clobbered.
    __asm__ volatile("bl __rt_udiv64" : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3) : : "r12", "lr", "memory", "cc");
    return {uint64_t(r1) << 32 | r0, uint64_t(r3) << 32 | r2};
}
Pair64 CallS64(int64_t divisor, int64_t dividend)
{
    // Going through uint64_t makes the shift for the high word work on the plain bit pattern of a
    // negative value.
    register uint32_t r0 __asm__("r0") = uint32_t(uint64_t(divisor));
    register uint32_t r1 __asm__("r1") = uint32_t(uint64_t(divisor) >> 32);
    register uint32_t r2 __asm__("r2") = uint32_t(uint64_t(dividend));
    register uint32_t r3 __asm__("r3") = uint32_t(uint64_t(dividend) >> 32);
    __asm__ volatile("bl __rt_sdiv64" : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3) : : "r12", "lr", "memory", "cc");
    return {uint64_t(r1) << 32 | r0, uint64_t(r3) << 32 | r2};
}
#else
Pair64 CallU64(uint64_t divisor, uint64_t dividend)
{
    uint64_t out[2];
    cusdll_udiv64(divisor, dividend, out);
    return {out[0], out[1]};
}
Pair64 CallS64(int64_t divisor, int64_t dividend)
{
    uint64_t out[2];
    // The signed results come back as raw bits in unsigned words; the test casts them to int64_t
    // before comparing.
    cusdll_sdiv64(divisor, dividend, out);
    return {out[0], out[1]};
}
#endif

TEST(WinceDivide, HelpersAgreeWithTheCompilersDivision)
{
    // Each value serves as dividend and as divisor, except 0, which is a dividend only. The list
    // stops at INT64_MIN + 1 because INT64_MIN / -1 overflows int64_t, which is undefined in the
    // reference division.
    const int64_t values[] = {1,
                              2,
                              3,
                              7,
                              10,
                              255,
                              1000,
                              65535,
                              0x7FFFFFFF,
                              -1,
                              -2,
                              -7,
                              -1000,
                              INT32_MIN,
                              0x100000000LL,
                              0x123456789ABCDEFLL,
                              -0x123456789ABCDEFLL,
                              INT64_MAX,
                              INT64_MIN + 1,
                              0};
    for (int64_t a : values) {
        for (int64_t b : values) {
            if (b == 0)
                continue;
            // Negative values become large unsigned ones here: -1 is 2^64 - 1, so the unsigned
            // form also sees operands with the top bit set.
            uint64_t ua = uint64_t(a), ub = uint64_t(b);
            Pair64 u = CallU64(ub, ua);
            EXPECT_EQ(u.quotient, ua / ub) << ua << " / " << ub;
            EXPECT_EQ(u.remainder, ua % ub) << ua << " % " << ub;
            Pair64 s = CallS64(b, a);
            // Division truncates toward zero and the remainder takes the dividend's sign: -7 / 2
            // gives -3, remainder -1.
            EXPECT_EQ(int64_t(s.quotient), a / b) << a << " / " << b;
            EXPECT_EQ(int64_t(s.remainder), a % b) << a << " % " << b;
            uint32_t ua32 = uint32_t(ua), ub32 = uint32_t(ub);
            // A nonzero b can still have a zero low word: 0x100000000 is cut to 0.
            if (ub32 != 0) {
                // The 32-bit forms pack both results into one word, quotient low and remainder
                // high: 7 / 2 gives 0x100000003.
                uint64_t r = __rt_udiv(ub32, ua32);
                EXPECT_EQ(uint32_t(r), ua32 / ub32) << ua32 << " / " << ub32;
                EXPECT_EQ(uint32_t(r >> 32), ua32 % ub32) << ua32 << " % " << ub32;
            }
            int32_t a32 = int32_t(ua32), b32 = int32_t(ub32);
            // INT32_MIN and -1 are both in the list, and their 32-bit quotient, 2^31, does not fit
            // in int32_t.
            if (b32 != 0 && !(a32 == INT32_MIN && b32 == -1)) {
                uint64_t r = __rt_sdiv(b32, a32);
                EXPECT_EQ(int32_t(uint32_t(r)), a32 / b32) << a32 << " / " << b32;
                EXPECT_EQ(int32_t(uint32_t(r >> 32)), a32 % b32) << a32 << " % " << b32;
            }
        }
    }
}

} // namespace
