// The CE build's own text services, held against the C library here: the
// number conversion bit for bit against strtod, the bounded formatting
// byte for byte against snprintf, at every capacity that cuts the text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "platform/wince/pl_wince_decimal.cpp"
#include "platform/wince/pl_wince_format.cpp"

namespace {

uint64_t Bits(double d)
{
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

void ExpectSameAsStrtod(const std::string &text)
{
    double theirs = strtod(text.c_str(), nullptr);
    double ours = PlTextToDouble(text.c_str());
    if (std::isnan(theirs)) {
        EXPECT_TRUE(std::isnan(ours)) << text;
        EXPECT_EQ(std::signbit(ours), std::signbit(theirs)) << text;
    } else {
        EXPECT_EQ(Bits(ours), Bits(theirs)) << text.substr(0, 120) << ": " << ours << " vs " << theirs;
    }
}

// As wcstod hands them on: integer mantissa, explicit exponent.
const char *const kHardTexts[] = {
    "0e0",
    "-0e0",
    "1e0",
    "39900e-3",
    "39539541234e-7",
    "17976931348623157e292",                                      // the largest double
    "17976931348623158e292",                                      // rounds down to it
    "17976931348623159e292",                                      // rounds to infinity
    "49406564584124654e-340",                                     // the smallest subnormal
    "24703282292062327e-340",                                     // just under half of it: 0
    "24703282292062328e-340",                                     // just over half of it
    "22250738585072011e-324",                                     // the largest subnormal's neighbourhood
    "22250738585072014e-324",                                     // the smallest normal
    "100000000000000011102230246251565404236316680908203125e-53", // half-way: to even
    "100000000000000033306690738754696212708950042724609375e-53", // half-way: up to even
    "9007199254740993e0",                                         // 2^53 + 1: half-way
    "9007199254740995e0",                                         // 2^53 + 3: half-way, up
    "1e310",
    "1e-330",
    "-1e100000",
    "1e-100000",
    "0x1p0",
    "0x18p-1",
    "-0x1p-2",
    "0x1fffffffffffff8p-56",                  // half-way at the 53rd bit: to even
    "0x1000000000000080000000000000001p-120", // above half-way
    "0x1p-1074",
    "0x1p-1075", // half the smallest subnormal: to even, 0
    "0x3p-1076", // above half: the smallest subnormal
    "0x1p1023",
    "0x1p1024",
    "0xfffffffffffffp-1074",
    "inf",
    "-inf",
    "nan",
    "-nan",
};

} // namespace

TEST(WinceText, NumbersConvertAsTheCLibraryRoundsThem)
{
    for (const char *text : kHardTexts)
        ExpectSameAsStrtod(text);
    // Mantissas of the longest length wcstod hands on, with its sticky digit.
    std::string longest(800, '9');
    ExpectSameAsStrtod(longest + "1e-1100");
    ExpectSameAsStrtod(longest + "1e-490");
    ExpectSameAsStrtod("1" + std::string(799, '0') + "1e-800");
    ExpectSameAsStrtod("10000000000000001110223024625156540423631668090820312500000001e-61");

    std::mt19937 random(20270105);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> hexDigit(0, 15);
    for (int i = 0; i < 20000; ++i) {
        int length = i % 10 == 0 ? 700 + i % 101 : 1 + i % 25;
        std::string text = i % 2 == 0 ? "" : "-";
        text += char('1' + digit(random) % 9);
        for (int k = 1; k < length; ++k)
            text += char('0' + digit(random));
        int exponent = std::uniform_int_distribution<int>(-340 - length, 312 - length)(random);
        ExpectSameAsStrtod(text + "e" + std::to_string(exponent));
    }
    for (int i = 0; i < 5000; ++i) {
        int length = 1 + i % 41;
        std::string text = "0x";
        for (int k = 0; k < length; ++k)
            text += "0123456789abcdef"[hexDigit(random)];
        int exponent = std::uniform_int_distribution<int>(-1080 - 4 * length, 1030 - 4 * length)(random);
        ExpectSameAsStrtod(text + "p" + std::to_string(exponent));
    }
}

namespace {

// Our text and count beside snprintf's for one call, at capacities that
// hold it, cut it and hold nothing.
template <typename... Args> void ExpectSameAsSnprintf(const char *format, Args... args)
{
    char theirs[128];
    int wanted = snprintf(theirs, sizeof theirs, format, args...);
    ASSERT_GE(wanted, 0);
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}, size_t(wanted), size_t(wanted) + 1, sizeof theirs}) {
        char ours[128];
        char reference[128];
        memset(ours, 'Z', sizeof ours);
        memset(reference, 'Z', sizeof reference);
        int n = PlFormat(ours, capacity, format, args...);
        int m = snprintf(reference, capacity, format, args...);
        EXPECT_EQ(n, m) << format << " at " << capacity;
        EXPECT_EQ(memcmp(ours, reference, sizeof ours), 0)
            << format << " at " << capacity << ": \"" << std::string(ours, strnlen(ours, sizeof ours)) << "\" vs \""
            << std::string(reference, strnlen(reference, sizeof reference)) << "\"";
    }
}

} // namespace

TEST(WinceText, FormattingWritesWhatSnprintfWrites)
{
    ExpectSameAsSnprintf("Com Open Succeed %d\r\n", 4800);
    ExpectSameAsSnprintf("Gps Checksum %s: bad checksum %u, no checksum %u, over-long %u, binary %u\r\n", "flag", 1u,
                         0u, 4294967295u, 12u);
    ExpectSameAsSnprintf("%.*s\\%s", 5, "\\Storage Card\\nav", "gps.log");
    ExpectSameAsSnprintf("%.*s|%s", 40, "short", "");
    ExpectSameAsSnprintf("%s%s", "", "a, b");
    ExpectSameAsSnprintf("%d %d %d %i", 0, -1, INT32_MIN, INT32_MAX);
    ExpectSameAsSnprintf("[%5d|%-5d|%05d|%.3d|%5.3d|%-05d|%.0d|%08.3d]", -42, 42, -42, 7, -7, 3, 0, 7);
    ExpectSameAsSnprintf("[%*d|%-*d|%*d|%.*d]", 6, 12, 6, 12, -6, 12, -1, 5);
    ExpectSameAsSnprintf("%x %X %08x", 0xdeadbeefu, 0xabcu, 0x1fu);
    ExpectSameAsSnprintf("%lu %ld %lld %llu %zu", 4000000000ul, -5l, -9000000000000000000ll, 18000000000000000000ull,
                         size_t{77});
    ExpectSameAsSnprintf("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
    ExpectSameAsSnprintf("%c%c%3c|%-3c|", 'a', 'b', 'c', 'd');
    ExpectSameAsSnprintf("100%% of %s", "it");
    ExpectSameAsSnprintf("[%8s|%-8s|%.2s|%8.2s]", "abc", "abc", "abc", "abc");
}

// The compiler would rightly refuse these formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
TEST(WinceText, FormattingRefusesWhatItDoesNotWrite)
{
    char out[32];
    memset(out, 'Z', sizeof out);
    // A conversion outside the set ends the text there, refused.
    EXPECT_EQ(PlFormat(out, sizeof out, "at %d then %f", 3, 1.5), -1);
    EXPECT_STREQ(out, "at 3 then ");
    EXPECT_EQ(PlFormat(out, sizeof out, "trailing %"), -1);
    EXPECT_STREQ(out, "trailing ");
}
#pragma GCC diagnostic pop
