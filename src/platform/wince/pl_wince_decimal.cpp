// Numbers to doubles without the C runtime (pl_wince_text.h).
//
// Exact: the value is a ratio of two big integers, mantissa times a power
// of ten (or two) over another, and the 53 bits and the rounding come from
// a long division of the two.  The mantissa has at most a few hundred
// digits (wcstod bounds it), and numbers outside the double range are
// settled before any big integer is made, so every integer here fits a
// fixed array on the stack.
#include <cstdint>
#include <cstring>

#include "platform/wince/pl_wince_text.h"

namespace {

// 4352 bits: the largest integer below is under 3800 bits (a 801-digit
// mantissa over 10^1125, scaled by 2^53).
constexpr int kWords = 136;

struct Big {
    uint32_t w[kWords]; // little-endian words
    int n;              // words in use; no zero word at the top
};

void SetSmall(Big &a, uint32_t v)
{
    a.w[0] = v;
    a.n = v != 0 ? 1 : 0;
}

// a = a * m + add.
void MulAdd(Big &a, uint32_t m, uint32_t add)
{
    uint64_t carry = add;
    for (int i = 0; i < a.n; ++i) {
        uint64_t t = uint64_t(a.w[i]) * m + carry;
        a.w[i] = uint32_t(t);
        carry = t >> 32;
    }
    if (carry != 0 && a.n < kWords)
        a.w[a.n++] = uint32_t(carry);
}

int BitLength(const Big &a)
{
    if (a.n == 0)
        return 0;
    uint32_t top = a.w[a.n - 1];
    int bits = 0;
    while (top != 0) {
        ++bits;
        top >>= 1;
    }
    return (a.n - 1) * 32 + bits;
}

void ShiftLeft(Big &a, int bits)
{
    if (a.n == 0 || bits == 0)
        return;
    int words = bits / 32;
    int rest = bits % 32;
    int n = a.n + words + 1;
    if (n > kWords)
        n = kWords; // not reached: the callers stay within kWords
    for (int i = n - 1; i >= 0; --i) {
        int from = i - words;
        uint32_t hi = from >= 0 && from < a.n ? a.w[from] : 0;
        uint32_t lo = from - 1 >= 0 && from - 1 < a.n ? a.w[from - 1] : 0;
        a.w[i] = rest == 0 ? hi : (hi << rest) | (lo >> (32 - rest));
    }
    a.n = n;
    while (a.n > 0 && a.w[a.n - 1] == 0)
        --a.n;
}

void ShiftRightOne(Big &a)
{
    for (int i = 0; i < a.n; ++i)
        a.w[i] = (a.w[i] >> 1) | (i + 1 < a.n ? a.w[i + 1] << 31 : 0);
    while (a.n > 0 && a.w[a.n - 1] == 0)
        --a.n;
}

int Compare(const Big &a, const Big &b)
{
    if (a.n != b.n)
        return a.n < b.n ? -1 : 1;
    for (int i = a.n - 1; i >= 0; --i)
        if (a.w[i] != b.w[i])
            return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

// a -= b, with a >= b.
void Subtract(Big &a, const Big &b)
{
    int64_t borrow = 0;
    for (int i = 0; i < a.n; ++i) {
        int64_t t = int64_t(a.w[i]) - (i < b.n ? b.w[i] : 0) - borrow;
        borrow = t < 0 ? 1 : 0;
        a.w[i] = uint32_t(t + (borrow << 32));
    }
    while (a.n > 0 && a.w[a.n - 1] == 0)
        --a.n;
}

void MulPow10(Big &a, int power)
{
    for (; power >= 9; power -= 9)
        MulAdd(a, 1000000000u, 0);
    uint32_t m = 1;
    for (; power > 0; --power)
        m *= 10;
    MulAdd(a, m, 0);
}

double FromBits(uint64_t bits)
{
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

constexpr uint64_t kInfinityBits = 0x7FF0000000000000ull;
constexpr uint64_t kNanBits = 0x7FF8000000000000ull;
constexpr uint64_t kSignBit = 0x8000000000000000ull;

// The double nearest num / den (both non-zero, num / den within the
// double's range give or take a binary order of magnitude), as bits.
uint64_t NearestRatio(Big &num, Big &den)
{
    // 2^p <= num / den < 2^(p + 1).
    int p = BitLength(num) - BitLength(den);
    {
        Big n = num, d = den;
        if (p >= 0)
            ShiftLeft(d, p);
        else
            ShiftLeft(n, -p);
        if (Compare(n, d) < 0)
            --p;
    }
    if (p > 1023)
        return kInfinityBits;
    // The result is m * 2^t with m below 2^53; t no lower than the smallest
    // subnormal's.
    int t = p - 52 < -1074 ? -1074 : p - 52;
    if (t >= 0)
        ShiftLeft(den, t);
    else
        ShiftLeft(num, -t);
    Big step = den;
    ShiftLeft(step, 52);
    uint64_t m = 0;
    for (int bit = 52; bit >= 0; --bit) {
        if (Compare(num, step) >= 0) {
            Subtract(num, step);
            m |= uint64_t(1) << bit;
        }
        ShiftRightOne(step);
    }
    // num is the remainder: round to nearest, ties to even.
    ShiftLeft(num, 1);
    int half = Compare(num, den);
    if (half > 0 || (half == 0 && (m & 1) != 0))
        ++m;
    if (m == uint64_t(1) << 53) {
        m >>= 1;
        ++t;
    }
    if (t > 971)
        return kInfinityBits;
    if (m < uint64_t(1) << 52)
        return m; // subnormal (t is -1074)
    return (uint64_t(t + 1075) << 52) | (m & ((uint64_t(1) << 52) - 1));
}

int DigitOf(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

bool Starts(const char *s, const char *word)
{
    for (; *word != 0; ++s, ++word)
        if ((*s | 0x20) != *word)
            return false;
    return true;
}

// The longest mantissa read; wcstod never hands on more.
constexpr int kMaxDigits = 801;

} // namespace

double PlTextToDouble(const char *text)
{
    uint64_t sign = 0;
    if (*text == '-') {
        sign = kSignBit;
        ++text;
    }
    if (Starts(text, "inf"))
        return FromBits(sign | kInfinityBits);
    if (Starts(text, "nan"))
        return FromBits(sign | kNanBits);
    bool hex = text[0] == '0' && (text[1] | 0x20) == 'x';
    if (hex)
        text += 2;
    const int radix = hex ? 16 : 10;
    while (*text == '0')
        ++text;
    const char *digits = text;
    int count = 0;
    while (DigitOf(digits[count]) < radix)
        ++count;
    if (count > kMaxDigits)
        return 0.0;
    const char *p = digits + count;
    long long exponent = 0;
    if ((*p | 0x20) == (hex ? 'p' : 'e')) {
        ++p;
        bool negative = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (exponent < 1000000000LL)
                exponent = exponent * 10 + (*p - '0');
        if (negative)
            exponent = -exponent;
    }
    if (count == 0)
        return FromBits(sign);

    Big num, den;
    SetSmall(den, 1);
    SetSmall(num, 0);
    if (hex) {
        for (int i = 0; i < count; ++i)
            MulAdd(num, 16, uint32_t(DigitOf(digits[i])));
        // value = num * 2^exponent, below 2^(bits + exponent) and at least
        // half of that.
        long long top = BitLength(num) + exponent;
        if (top > 1025)
            return FromBits(sign | kInfinityBits);
        if (top < -1075)
            return FromBits(sign);
        if (exponent >= 0)
            ShiftLeft(num, int(exponent));
        else
            ShiftLeft(den, int(-exponent));
    } else {
        // value = digits * 10^exponent, within [10^(top - 1), 10^top).
        long long top = count + exponent;
        if (top > 310)
            return FromBits(sign | kInfinityBits);
        if (top < -324)
            return FromBits(sign);
        for (int i = 0; i < count;) {
            uint32_t chunk = 0;
            uint32_t scale = 1;
            for (int k = 0; k < 9 && i < count; ++k, ++i) {
                chunk = chunk * 10 + uint32_t(digits[i] - '0');
                scale *= 10;
            }
            MulAdd(num, scale, chunk);
        }
        if (exponent >= 0)
            MulPow10(num, int(exponent));
        else
            MulPow10(den, int(-exponent));
    }
    return FromBits(sign | NearestRatio(num, den));
}
