// UTF-16 text functions over char16_t.
//
// The conversions (wcstol, wcstod) read only ASCII syntax: white space is the
// six C-locale space characters, digits and letters are ASCII, the decimal
// point is always '.'.  Nothing here consults the process locale, so a host
// that switched LC_NUMERIC or LC_CTYPE still gets the same numbers.
#include "platform/text/pl_wchar.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <locale.h>

#if defined(CUSDLL_WINCE)
#include "platform/wince/pl_wince_text.h"
#endif

namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

bool IsDecimal(char16_t c) { return c >= u'0' && c <= u'9'; }

// The common front of a number: leading white space, then an optional sign.
// Moves p past both; true for a minus.
bool SkipSpaceAndSign(const char16_t *&p)
{
    while (IsSpace(*p))
        ++p;
    if (*p != u'+' && *p != u'-')
        return false;
    return *p++ == u'-';
}

// Value of c as a digit in any base up to 36, or 99 when it is not one.
int DigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z')
        return c - u'A' + 10;
    return 99;
}

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// True when s starts with the ASCII word (lower case), ignoring case.
bool StartsWithWord(const char16_t *s, const char *word)
{
    for (; *word != 0; ++s, ++word) {
        if (Lower(*s) != static_cast<char16_t>(*word))
            return false; // also stops at the terminator
    }
    return true;
}

#if defined(CUSDLL_WINCE)
// CE's C runtime has no locale objects, no errno and a strtod that reads
// neither hexadecimal nor "inf"/"nan": the text is converted here, which no
// process locale can reach, and a range error is not recorded.
#define PL_RANGE_ERROR(code) ((void)0)
#else
#define PL_RANGE_ERROR(code) (errno = (code))

// The C library's locale objects.  On Windows the system C runtime's strtod
// reads neither hexadecimal nor "inf"/"nan", which this file hands it, so
// the conversion is mingw's own C99 one; a Windows process is in the C
// locale unless its host changes that.
#if defined(_WIN32)
typedef _locale_t locale_t;
#define LC_ALL_MASK LC_ALL
locale_t newlocale(int, const char *name, locale_t) { return _create_locale(LC_ALL, name); }
void freelocale(locale_t c) { _free_locale(c); }
double strtod_l(const char *text, char **end, locale_t) { return __mingw_strtod(text, end); }
#endif

// The C locale, made on first use and kept for the life of the process;
// strtod_l with it reads '.' whatever the process locale is.  It is kept
// here rather than in a function-local static so that every piece of state
// of the file is in sight; it never needs a reset.
std::atomic<locale_t> cLocale{static_cast<locale_t>(0)};

// The C locale, or null only if the C library cannot make it.  Two threads
// that come first may both make one; the one that loses frees its own.
locale_t CLocale()
{
    locale_t c = cLocale.load(std::memory_order_acquire);
    if (c != static_cast<locale_t>(0))
        return c;
    locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0))
        return made;
    if (cLocale.compare_exchange_strong(c, made, std::memory_order_acq_rel))
        return made;
    freelocale(made);
    return c;
}
#endif

// Significant digits handed to strtod_l.  Correct rounding of a double never
// needs more than 768 decimal digits; the rest only matter as "is any of
// them non-zero", which a final sticky digit 1 preserves.
const int kMaxDecimalDigits = 800;
const int kMaxHexDigits = 40;
// A decimal exponent beyond this range gives 0 or infinity for any mantissa
// of at most kMaxDecimalDigits + 1 digits, so clamping it changes nothing.
const long long kExponentClamp = 100000;
// Explicit exponents stop growing here, far beyond any digit count a text in
// memory can carry, so the sum with the digit shift stays exact.
const long long kExponentLimit = 1000000000000000LL;

long long ClampExponent(long long e)
{
    if (e > kExponentClamp)
        return kExponentClamp;
    if (e < -kExponentClamp)
        return -kExponentClamp;
    return e;
}

// Appends a signed decimal exponent to buf at *len (room is reserved).
void AppendExponent(char *buf, size_t *len, long long e)
{
    char tmp[24];
    int n = 0;
    bool negative = e < 0;
    unsigned long long u = negative ? static_cast<unsigned long long>(-e) : static_cast<unsigned long long>(e);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative)
        buf[(*len)++] = '-';
    while (n > 0)
        buf[(*len)++] = tmp[--n];
}

// Reads the mantissa digits (radix 10 or 16, with at most one '.') at p into
// buf as an integer mantissa of bounded length.  Returns the position after
// the digits; *any is set when at least one digit was seen; *shift receives
// the power of the radix by which the written mantissa must be scaled.
const char16_t *ReadMantissa(const char16_t *p, int radix, char *buf, size_t *len, bool *any, long long *shift)
{
    const int maxDigits = radix == 10 ? kMaxDecimalDigits : kMaxHexDigits;
    int kept = 0;
    bool sticky = false;
    bool seenPoint = false;
    long long droppedInteger = 0;  // integer digits not written (scale up)
    long long fractionWritten = 0; // fraction digits written (scale down)
    *any = false;
    for (;; ++p) {
        if (*p == u'.' && !seenPoint) {
            seenPoint = true;
            continue;
        }
        int d = DigitValue(*p);
        if (d >= radix)
            break;
        *any = true;
        if (kept == 0 && d == 0) {
            // A leading zero: in the fraction it still scales the value.
            if (seenPoint)
                ++fractionWritten;
            continue;
        }
        if (kept < maxDigits) {
            buf[(*len)++] = static_cast<char>(*p);
            ++kept;
            if (seenPoint)
                ++fractionWritten;
        } else {
            if (d != 0)
                sticky = true;
            if (!seenPoint)
                ++droppedInteger;
        }
    }
    // The sticky digit sits one place below every kept digit.
    if (sticky)
        buf[(*len)++] = '1';
    if (kept == 0)
        buf[(*len)++] = '0';
    *shift = droppedInteger - fractionWritten - (sticky ? 1 : 0);
    return p;
}

// Reads an optional exponent ('e' or 'p' and a signed decimal number) at p.
// Returns the position after it, or p when no complete exponent is there.
const char16_t *ReadExponent(const char16_t *p, char16_t marker, long long *value)
{
    *value = 0;
    if (Lower(*p) != marker)
        return p;
    const char16_t *q = p + 1;
    bool negative = false;
    if (*q == u'+' || *q == u'-') {
        negative = *q == u'-';
        ++q;
    }
    if (!IsDecimal(*q))
        return p;
    long long e = 0;
    for (; IsDecimal(*q); ++q) {
        if (e < kExponentLimit)
            e = e * 10 + (*q - u'0');
    }
    *value = negative ? -e : e;
    return q;
}

// One code point (below 0x110000) as UTF-8 into bytes; the byte count.
size_t EncodeUtf8(uint32_t c, unsigned char (&bytes)[4])
{
    if (c < 0x80) {
        bytes[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

} // namespace

size_t wcslen(const char16_t *s)
{
    const char16_t *p = s;
    while (*p != 0)
        ++p;
    return static_cast<size_t>(p - s);
}

char16_t *wcscpy(char16_t *dst, const char16_t *src)
{
    char16_t *d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

char16_t *wcsncpy(char16_t *dst, const char16_t *src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i] != 0; ++i)
        dst[i] = src[i];
    for (; i < n; ++i)
        dst[i] = 0;
    return dst;
}

int wcscmp(const char16_t *a, const char16_t *b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

const char16_t *wcsstr(const char16_t *haystack, const char16_t *needle)
{
    if (*needle == 0)
        return haystack;
    for (; *haystack != 0; ++haystack) {
        size_t i = 0;
        while (needle[i] != 0 && haystack[i] == needle[i])
            ++i;
        if (needle[i] == 0)
            return haystack;
    }
    return nullptr;
}

char16_t *wcsstr(char16_t *haystack, const char16_t *needle)
{
    return const_cast<char16_t *>(wcsstr(static_cast<const char16_t *>(haystack), needle));
}

const char16_t *wcschr(const char16_t *s, char16_t c)
{
    for (;; ++s) {
        if (*s == c)
            return s;
        if (*s == 0)
            return nullptr;
    }
}

char16_t *wcschr(char16_t *s, char16_t c)
{
    return const_cast<char16_t *>(wcschr(static_cast<const char16_t *>(s), c));
}

const char16_t *wcsrchr(const char16_t *s, char16_t c)
{
    const char16_t *found = nullptr;
    for (;; ++s) {
        if (*s == c)
            found = s;
        if (*s == 0)
            return found;
    }
}

char16_t *wcsrchr(char16_t *s, char16_t c)
{
    return const_cast<char16_t *>(wcsrchr(static_cast<const char16_t *>(s), c));
}

// Bases 0 and 2 to 36 as the standard function; another base gives 0 with
// EINVAL and nothing consumed.
long wcstol(const char16_t *s, char16_t **end, int base)
{
    const char16_t *p = s;
    if (end != nullptr)
        *end = const_cast<char16_t *>(s);
    if (base < 0 || base == 1 || base > 36) {
        PL_RANGE_ERROR(EINVAL);
        return 0;
    }
    bool negative = SkipSpaceAndSign(p);
    // "0x" counts as a prefix only when a hexadecimal digit follows it;
    // otherwise the subject is the "0" alone.
    if ((base == 0 || base == 16) && p[0] == u'0' && Lower(p[1]) == u'x' && DigitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == u'0' ? 8 : 10;
    }
    const unsigned long limit =
        negative ? static_cast<unsigned long>(LONG_MAX) + 1ul : static_cast<unsigned long>(LONG_MAX);
    unsigned long value = 0;
    bool overflow = false;
    const char16_t *digits = p;
    for (int d; (d = DigitValue(*p)) < base; ++p) {
        if (overflow)
            continue;
        if (value > (limit - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base))
            overflow = true;
        else
            value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    if (p == digits)
        return 0; // no subject: *end stays at s
    if (end != nullptr)
        *end = const_cast<char16_t *>(p);
    if (overflow) {
        PL_RANGE_ERROR(ERANGE);
        return negative ? LONG_MIN : LONG_MAX;
    }
    if (negative)
        return value == limit ? LONG_MIN : -static_cast<long>(value);
    return static_cast<long>(value);
}

// The accepted span is rewritten as a short ASCII text (bounded mantissa,
// integer digits only, explicit exponent) and converted by strtod_l in the
// C locale, so rounding is the C library's.
double wcstod(const char16_t *s, char16_t **end)
{
    const char16_t *p = s;
    if (end != nullptr)
        *end = const_cast<char16_t *>(s);
    bool negative = SkipSpaceAndSign(p);

    // sign, "0x", mantissa digits and sticky digit, exponent marker and value
    char buf[kMaxDecimalDigits + 48];
    size_t len = 0;
    if (negative)
        buf[len++] = '-';

    if (StartsWithWord(p, "inf")) {
        p += StartsWithWord(p, "infinity") ? 8 : 3;
        memcpy(buf + len, "inf", 4);
    } else if (StartsWithWord(p, "nan")) {
        p += 3;
        memcpy(buf + len, "nan", 4);
        // An optional "(n-char-sequence)"; the payload is not kept.
        if (*p == u'(') {
            const char16_t *q = p + 1;
            while (DigitValue(*q) < 36 || *q == u'_')
                ++q;
            if (*q == u')')
                p = q + 1;
        }
    } else {
        int radix = 10;
        const char16_t *m = p;
        if (p[0] == u'0' && Lower(p[1]) == u'x' && (DigitValue(p[2]) < 16 || (p[2] == u'.' && DigitValue(p[3]) < 16))) {
            radix = 16;
            m = p + 2;
            buf[len++] = '0';
            buf[len++] = 'x';
        }
        bool any = false;
        long long shift = 0;
        const char16_t *after = ReadMantissa(m, radix, buf, &len, &any, &shift);
        if (!any)
            return 0.0; // no subject: *end stays at s
        long long explicitExp = 0;
        after = ReadExponent(after, radix == 10 ? u'e' : u'p', &explicitExp);
        p = after;
        long long exponent = radix == 10 ? shift + explicitExp : shift * 4 + explicitExp;
        buf[len++] = radix == 10 ? 'e' : 'p';
        AppendExponent(buf, &len, ClampExponent(exponent));
        buf[len] = 0;
    }
    if (end != nullptr)
        *end = const_cast<char16_t *>(p);
#if defined(CUSDLL_WINCE)
    return PlTextToDouble(buf);
#else
    locale_t c = CLocale();
    if (c == static_cast<locale_t>(0))
        return 0.0;
    return strtod_l(buf, nullptr, c);
#endif
}

bool PlUtf16ToUtf8(const char16_t *text, char *out, size_t capacity, PlUtf8Form form)
{
    size_t used = 0;
    bool done = true;
    for (size_t i = 0; text[i] != 0; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (form == PlUtf8Form::kText) {
                c = 0xFFFD;
            } else if (!(c >= 0xDC80 && c <= 0xDCFF)) {
                done = false;
                break;
            }
        }
        unsigned char bytes[4];
        size_t n;
        if (c >= 0xDC80 && c <= 0xDCFF) { // only a kept raw byte gets here
            bytes[0] = static_cast<unsigned char>(c - 0xDC00);
            n = 1;
        } else {
            n = EncodeUtf8(c, bytes);
        }
        if (used + n >= capacity) {
            done = false;
            break;
        }
        memcpy(out + used, bytes, n);
        used += n;
    }
    if (capacity > 0)
        out[used < capacity ? used : capacity - 1] = '\0';
    return done;
}
