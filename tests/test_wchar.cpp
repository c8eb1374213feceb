// The char16_t text functions against the C library's wchar_t ones on ASCII
// input: same values, same end positions, same ERANGE reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/text/pl_wchar.h"

namespace {

// Widens byte by byte, so it gives the right text only for ASCII: a byte above 0x7F would become
// one unit of its own, not part of a decoded character. The text ends at the first NUL, because
// strlen sets the range.
std::u16string U16(const char *ascii) { return std::u16string(ascii, ascii + strlen(ascii)); }
std::wstring W(const char *ascii) { return std::wstring(ascii, ascii + strlen(ascii)); }

// Each text is read in every base of the test below, so one entry covers several cases. "0x1F" is
// 31 in bases 0 and 16, stops after the 0 in base 10, and in base 36 is 33*1296 + 1*36 + 15 =
// 42819, since x is a digit there. "08" in base 0 is octal and stops before the 8.
const char *const kIntegerTexts[] = {
    "0",
    "42",
    "-42",
    "+7",
    "   \t\n 19x",
    "  -",
    "+",
    "",
    "abc",
    "007",
    "12,34",
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "99999999999999999999999",
    "-99999999999999999999999",
    "0x1F",
    "0X1f",
    "0x",
    "0xg",
    "1F",
    "ff",
    "FFFFFFFF",
    "7fffffffffffffff",
    "8000000000000000",
    "-0x10",
    "z",
    "Zz",
    "0777",
    "08",
    " 0x",
    "- 5",
    "1e5",
    "\v\f\r12",
};

TEST(WcharTest, WcstolMatchesTheCLibraryInEveryBase)
{
    for (const char *text : kIntegerTexts) {
        // Base 0 lets the prefix choose between octal, decimal and hexadecimal; 36 is the largest
        // base and takes every letter as a digit.
        for (int base : {0, 2, 8, 10, 16, 36}) {
            SCOPED_TRACE(std::string("\"") + text + "\" base " + std::to_string(base));
            std::u16string u = U16(text);
            std::wstring w = W(text);
            char16_t *uEnd = nullptr;
            wchar_t *wEnd = nullptr;
            // A successful conversion leaves errno as it was, so it is cleared before each call;
            // otherwise an ERANGE from an earlier text would count for this one.
            errno = 0;
            long ours = wcstol(u.c_str(), &uEnd, base);
            int ourErrno = errno;
            errno = 0;
            long theirs = std::wcstol(w.c_str(), &wEnd, base);
            int theirErrno = errno;
            EXPECT_EQ(ours, theirs);
            // The two end pointers point into different buffers of different unit types, so only
            // their distances from the start can be compared.
            EXPECT_EQ(uEnd - u.c_str(), wEnd - w.c_str());
            // Only ERANGE is compared: C libraries differ on whether they also set EINVAL when no
            // digits were found.
            EXPECT_EQ(ourErrno == ERANGE, theirErrno == ERANGE);
        }
    }
}

// The z is not a digit in base 10, so the number ends before it, with nowhere to report that
// position.
TEST(WcharTest, WcstolAcceptsANullEndPointer) { EXPECT_EQ(wcstol(u"  -15z", nullptr, 10), -15); }

// Many entries are numbers that break off, where the end must fall back to the last complete
// number: "1e+" is 1 and ends before the e, "infinit" is infinity and ends after three characters,
// "nan(" ends before the bracket. "0x1.8p3" is 1.5 * 8 = 12. "1e400" overflows and "1e-400"
// underflows, for the ERANGE comparison.
const char *const kDecimalTexts[] = {
    "0",
    "-0",
    "39.9",
    "116.397",
    "3954.1234",
    "  +11623.4567,",
    "1e10",
    "1E-5",
    "1e",
    "1e+",
    "1e+x",
    ".5",
    "5.",
    ".",
    "-.",
    "+.e5",
    "1.5e3x",
    "  12abc",
    "",
    "abc",
    "inf",
    "-INF",
    "Infinity",
    "infinit",
    "infx",
    "nan",
    "NaN(123)",
    "nan(",
    "nan(ab_c)",
    "nan()",
    "1e400",
    "-1e400",
    "1e-400",
    "4.9e-324",
    "2.2250738585072014e-308",
    "0x10",
    "0x1.8p3",
    "0x.8",
    "0x",
    "0xp1",
    "0x1p",
    "-0x1P-2",
    "00000000000000000000000000001.5",
    "0.000000000000000000000000000000000000000000000000001",
    "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000",
    "1.00000000000000011102230246251565404236316680908203125",              // exactly half-way: to even
    "1.000000000000000111022302462515654042363166809082031250000000000001", // just above
    "0x1.fffffffffffff8p0",
    "0x1.00000000000008000000000000000001p0",
    "12e99999999999999999999",
    "12e-99999999999999999999",
    "\t\n\v\f\r 3.25",
};

// Compares two doubles bit for bit (NaN with NaN, and the sign of zero).
void ExpectSameDouble(double ours, double theirs)
{
    // A NaN may carry different payload bits in each library, so the bit comparison below would be
    // too strict; only its sign has to agree.
    if (std::isnan(theirs)) {
        EXPECT_TRUE(std::isnan(ours));
        EXPECT_EQ(std::signbit(ours), std::signbit(theirs));
        return;
    }
    // The bits are compared as integers because == on doubles takes 0.0 and -0.0 as equal, which
    // would hide a lost sign in "-0".
    uint64_t a = 0, b = 0;
    memcpy(&a, &ours, sizeof a);
    memcpy(&b, &theirs, sizeof b);
    EXPECT_EQ(a, b) << ours << " vs " << theirs;
}

TEST(WcharTest, WcstodMatchesTheCLibrary)
{
    std::string longDigits(2000, '3'); // longer than any bounded copy
    // The exponent nearly cancels the zeros: 0.123e-1500 * 1e1490 = 1.23e-11. A reader that gives
    // up on the long fraction, or judges underflow before applying the exponent, would return
    // zero.
    std::string longFraction = "0." + std::string(1500, '0') + "123e1490";
    std::string manyLeading = std::string(1000, '0') + "7.25";
    // The first part is 1 + 2^-53, exactly half-way between two doubles, and alone would round to
    // 1. The 1 after 900 more zeros puts it above half-way, so digits far beyond the double's
    // precision still decide the rounding.
    std::string halfAndSticky = "1.00000000000000011102230246251565404236316680908203125" + std::string(900, '0') + "1";
    std::vector<std::string> texts(std::begin(kDecimalTexts), std::end(kDecimalTexts));
    texts.push_back(longDigits);
    // About 3.3e1999 * 1e-2500, or 3.3e-501: too large before the exponent is applied and too
    // small after it.
    texts.push_back(longDigits + "." + longDigits + "e-2500");
    texts.push_back(longFraction);
    texts.push_back(manyLeading);
    texts.push_back(halfAndSticky);
    // 200 hex digits f are 2^800 - 1, which times 2^-700 rounds to 2^100.
    texts.push_back("0x" + std::string(200, 'f') + "p-700");
    for (const std::string &text : texts) {
        SCOPED_TRACE("\"" + text.substr(0, 80) + "\"");
        std::u16string u = U16(text.c_str());
        std::wstring w = W(text.c_str());
        char16_t *uEnd = nullptr;
        wchar_t *wEnd = nullptr;
        errno = 0;
        double ours = wcstod(u.c_str(), &uEnd);
        int ourErrno = errno;
        errno = 0;
        double theirs = std::wcstod(w.c_str(), &wEnd);
        int theirErrno = errno;
        ExpectSameDouble(ours, theirs);
        EXPECT_EQ(uEnd - u.c_str(), wEnd - w.c_str());
        EXPECT_EQ(ourErrno == ERANGE, theirErrno == ERANGE);
    }
}

TEST(WcharTest, NonAsciiUnitsAreNotDigitsOrSpace)
{
    // Fullwidth digit one, no-break space, Arabic-Indic zero.
    const char16_t fullwidth[] = {0xFF11, u'2', 0};
    const char16_t nbsp[] = {0x00A0, u'5', 0};
    const char16_t arabic[] = {u'3', 0x0660, 0};
    char16_t *end = nullptr;
    EXPECT_EQ(wcstol(fullwidth, &end, 10), 0);
    // An end equal to the start is how "no number here" is told apart from a number that is zero.
    EXPECT_EQ(end, fullwidth);
    EXPECT_EQ(wcstod(nbsp, &end), 0.0);
    EXPECT_EQ(end, nbsp);
    EXPECT_EQ(wcstol(arabic, &end, 10), 3);
    EXPECT_EQ(end, arabic + 1);
    // A unit whose low byte is an ASCII digit is still not one.
    const char16_t lowByte[] = {0x0131, 0};
    EXPECT_EQ(wcstod(lowByte, &end), 0.0);
    EXPECT_EQ(end, lowByte);
}

TEST(WcharTest, ConversionsIgnoreTheProcessLocale)
{
    const char *previous = setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string that the query returned.
    std::string saved = previous != nullptr ? previous : "C";
    // The Linux names, then the Windows C runtime's.
    const char *candidates[] = {"de_DE.UTF-8", "de_DE.utf8",          "fr_FR.UTF-8",
                                "ru_RU.UTF-8", "German_Germany.1252", "de-DE"};
    const char *used = nullptr;
    for (const char *name : candidates) {
        // The name alone proves nothing, so the decimal point actually in force is checked; a
        // successful setlocale has already switched the process to that locale.
        if (setlocale(LC_ALL, name) != nullptr && strcmp(localeconv()->decimal_point, ",") == 0) {
            used = name;
            break;
        }
    }
    // scripts/install-deps.sh makes de_DE.UTF-8; in CI a missing one is a
    // broken set-up, not a reason to leave the case out.
    if (used == nullptr) {
        const char *ci = getenv("CI");
        if (ci != nullptr && strcmp(ci, "true") == 0)
            FAIL() << "no locale with a ',' decimal point (scripts/install-deps.sh makes de_DE.UTF-8)";
        GTEST_SKIP() << "no locale with a ',' decimal point is installed (scripts/install-deps.sh makes one)";
    }
    char16_t *end = nullptr;
    const char16_t text[] = u"3954.1234,11623.4567";
    double value = wcstod(text, &end);
    const char16_t comma[] = u"39,9";
    double commaValue = wcstod(comma, nullptr);
    // Both conversions have run under the comma locale by now; it is put back before the checks so
    // that messages and later tests see the former one.
    setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(value, 3954.1234) << used;
    EXPECT_EQ(end - text, 9);
    // The comma ends the number; a reader that followed the locale would give 39.9.
    EXPECT_EQ(commaValue, 39.0);
}

TEST(WcharTest, StringFunctionsMatchTheCLibrary)
{
    const char *const texts[] = {"", "a", "(TNC,002,", "abcabcd", "$QJWLOC,2,#E", "aaa"};
    // The empty needle is found at the start of every text. "abcd" in "abcabcd" needs a restart
    // after a partial match, and is found at offset 3; "aaaa" is longer than "aaa" and must not
    // match.
    const char *const needles[] = {"", "a", "abcd", "(TNC", "#E", "zz", "aaaa", "c"};
    for (const char *t : texts) {
        std::u16string u = U16(t);
        std::wstring w = W(t);
        SCOPED_TRACE(t);
        EXPECT_EQ(wcslen(u.c_str()), std::wcslen(w.c_str()));
        for (const char *n : needles) {
            std::u16string un = U16(n);
            std::wstring wn = W(n);
            const char16_t *uf = wcsstr(u.c_str(), un.c_str());
            const wchar_t *wf = std::wcsstr(w.c_str(), wn.c_str());
            EXPECT_EQ(uf == nullptr, wf == nullptr) << n;
            if (uf != nullptr && wf != nullptr) {
                EXPECT_EQ(uf - u.c_str(), wf - w.c_str()) << n;
            }
            int a = wcscmp(u.c_str(), un.c_str());
            int b = std::wcscmp(w.c_str(), wn.c_str());
            // The C standard promises only the sign of the result, so both are reduced to -1, 0 or
            // 1.
            EXPECT_EQ((a > 0) - (a < 0), (b > 0) - (b < 0)) << n;
        }
        // Searching for the NUL finds the terminator itself, at an offset equal to the length, not
        // a null pointer.
        for (char c : {'a', 'c', ',', '#', 'z', '\0'}) {
            const char16_t *uc = wcschr(u.c_str(), static_cast<char16_t>(c));
            const wchar_t *wc = std::wcschr(w.c_str(), static_cast<wchar_t>(c));
            ASSERT_EQ(uc == nullptr, wc == nullptr) << c;
            if (uc != nullptr) {
                EXPECT_EQ(uc - u.c_str(), wc - w.c_str());
            }
            const char16_t *ur = wcsrchr(u.c_str(), static_cast<char16_t>(c));
            const wchar_t *wr = std::wcsrchr(w.c_str(), static_cast<wchar_t>(c));
            ASSERT_EQ(ur == nullptr, wr == nullptr) << c;
            if (ur != nullptr) {
                EXPECT_EQ(ur - u.c_str(), wr - w.c_str());
            }
        }
    }
    // Units compare as unsigned values, above the ASCII range too.
    const char16_t high[] = {0xFFFF, 0};
    // Read as a signed 16-bit value, 0xFFFF would be -1 and sort before the letter.
    EXPECT_GT(wcscmp(high, u"a"), 0);
    EXPECT_LT(wcscmp(u"a", high), 0);
}

TEST(WcharTest, CopiesStopAndPadLikeTheCLibrary)
{
    char16_t dst[8];
    // The filler shows which units a copy has written and which it has left alone.
    for (char16_t &c : dst)
        c = u'#';
    wcsncpy(dst, u"ab", 5);
    // Two characters and three NULs make up the count of 5. The explicit length makes the
    // comparison go past the first NUL, and dst[5] must still hold the filler.
    EXPECT_EQ(std::u16string(dst, 5), std::u16string(u"ab\0\0\0", 5));
    EXPECT_EQ(dst[5], u'#');
    // The source is longer than the count, so three units are copied and no terminator is added.
    wcsncpy(dst, u"abcdefgh", 3);
    EXPECT_EQ(std::u16string(dst, 4), std::u16string(u"abc\0", 4));
    EXPECT_EQ(dst[3], 0); // the pad from the first copy, not written now
    char16_t *r = wcscpy(dst, u"xyz");
    EXPECT_EQ(r, dst);
    EXPECT_EQ(std::u16string(dst), u"xyz");
}

} // namespace

// The one UTF-16 to UTF-8 encoder, for display text and for file names.
TEST(WcharTest, Utf8EncodingOfTextAndFileNames)
{
    const PlUtf8Form text = PlUtf8Form::kText, file = PlUtf8Form::kFileName;
    // The capacity is in bytes and includes the terminator: "ab" and a three-byte character need 2
    // + 3 + 1 = 6, so 5 cuts the text back to "ab" with no partial character. In a file name
    // 0xDC85 stands for the raw byte 0x85, while 0xDC20 has no such byte and fails. Some expected
    // strings are split because a b right after a hex escape would be read as part of it.
    struct Case {
        const char *legend;
        std::u16string input;
        PlUtf8Form form;
        size_t capacity;
        std::string expected;
        bool result;
    } cases[] = {
        {"one to four bytes", u"A\u00e9\u4e2d\U0001F600", text, 64, "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true},
        {"the same as a name", u"A\u00e9\u4e2d\U0001F600", file, 64, "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true},
        {"lone high in text", std::u16string(u"a") + char16_t(0xD800) + u"b", text, 64,
         "a\xef\xbf\xbd"
         "b",
         true},
        {"lone low in text", std::u16string(u"a") + char16_t(0xDC85), text, 64, "a\xef\xbf\xbd", true},
        {"lone high in a name", std::u16string(u"a") + char16_t(0xD800) + u"b", file, 64, "", false},
        {"lone low in a name", std::u16string(u"a") + char16_t(0xDC20), file, 64, "", false},
        {"raw byte in a name", std::u16string(u"a") + char16_t(0xDC85) + u"b", file, 64,
         "a\x85"
         "b",
         true},
        {"cut at a character", u"ab\u4e2d", text, 5, "ab", false},
        {"exactly fits", u"ab\u4e2d", text, 6, "ab\xe4\xb8\xad", true},
        {"name does not fit", u"abcd", file, 4, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        char out[64];
        // Filled with a non-zero byte, so that a NUL found below was written by the call.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(PlUtf16ToUtf8(c.input.c_str(), out, c.capacity, c.form), c.result);
        ASSERT_NE(memchr(out, 0, c.capacity), nullptr); // always terminated
        // After a failed file name only the termination is checked; the expected text of those
        // rows is not compared.
        if (c.result || c.form == text) {
            EXPECT_EQ(std::string(out), c.expected);
        }
    }
}
