// Integer division helpers the compiler calls for ARMv7 Windows targets
// (the core has no divide instruction).  CE's coredll has division helpers
// of its own under other names, so the DLL carries these: each is a plain
// shift-and-subtract, and none divides, so none calls itself.
//
// Register use, as the compiler expects it: __rt_udiv takes the divisor in
// r0 and the dividend in r1 and gives the quotient in r0 and the remainder
// in r1 (one 64-bit return).  The 64-bit forms take the divisor in r0:r1 and
// the dividend in r2:r3 and give the quotient in r0:r1 and the remainder in
// r2:r3, which a C function cannot return, hence the small wrappers.
#include <cstdint>

namespace {

template <typename U> U divide_unsigned(U dividend, U divisor, U *remainder)
{
    U quotient = 0;
    U rest = 0;
    for (int bit = int(sizeof(U) * 8) - 1; bit >= 0; --bit) {
        rest = U(rest << 1) | U((dividend >> bit) & 1u);
        if (rest >= divisor) {
            rest = U(rest - divisor);
            quotient |= U(U(1) << bit);
        }
    }
    *remainder = rest;
    return quotient;
}

} // namespace

extern "C" {

uint64_t __rt_udiv(uint32_t divisor, uint32_t dividend)
{
    uint32_t rest = 0;
    uint32_t quotient = divide_unsigned<uint32_t>(dividend, divisor, &rest);
    return (uint64_t(rest) << 32) | quotient;
}

uint64_t __rt_sdiv(int32_t divisor, int32_t dividend)
{
    uint32_t a = dividend < 0 ? 0u - uint32_t(dividend) : uint32_t(dividend);
    uint32_t b = divisor < 0 ? 0u - uint32_t(divisor) : uint32_t(divisor);
    uint32_t rest = 0;
    uint32_t quotient = divide_unsigned<uint32_t>(a, b, &rest);
    // The quotient is negative when the signs differ, the remainder takes
    // the dividend's sign (C's truncating division).
    if ((dividend < 0) != (divisor < 0))
        quotient = 0u - quotient;
    if (dividend < 0)
        rest = 0u - rest;
    return (uint64_t(rest) << 32) | quotient;
}

// Results through memory for the wrappers below: [0] quotient, [1] remainder.
void cusdll_udiv64(uint64_t divisor, uint64_t dividend, uint64_t *out)
{
    out[0] = divide_unsigned<uint64_t>(dividend, divisor, &out[1]);
}

void cusdll_sdiv64(int64_t divisor, int64_t dividend, uint64_t *out)
{
    uint64_t a = dividend < 0 ? 0u - uint64_t(dividend) : uint64_t(dividend);
    uint64_t b = divisor < 0 ? 0u - uint64_t(divisor) : uint64_t(divisor);
    out[0] = divide_unsigned<uint64_t>(a, b, &out[1]);
    if ((dividend < 0) != (divisor < 0))
        out[0] = 0u - out[0];
    if (dividend < 0)
        out[1] = 0u - out[1];
}

#if defined(__arm__)
// r0..r3 stay as the arguments; the result block goes on the stack.
#define CUSDLL_DIV64_WRAPPER(name, helper)                                                                             \
    __attribute__((naked)) void name()                                                                                 \
    {                                                                                                                  \
        __asm__ volatile("push {r4, lr}\n"                                                                             \
                         "sub sp, sp, #24\n"                                                                           \
                         "add r4, sp, #8\n"                                                                            \
                         "str r4, [sp]\n"                                                                              \
                         "bl " #helper "\n"                                                                            \
                         "ldrd r0, r1, [sp, #8]\n"                                                                     \
                         "ldrd r2, r3, [sp, #16]\n"                                                                    \
                         "add sp, sp, #24\n"                                                                           \
                         "pop {r4, pc}\n");                                                                            \
    }
CUSDLL_DIV64_WRAPPER(__rt_udiv64, cusdll_udiv64)
CUSDLL_DIV64_WRAPPER(__rt_sdiv64, cusdll_sdiv64)
#endif

} // extern "C"
