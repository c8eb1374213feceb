// Bounded formatting without the C runtime (pl_wince_text.h).  CE's
// _vsnprintf leaves a cut text unterminated and knows no C99 lengths; the
// module's formats are few and plain, so they are written here.
#include <cstdint>

#include "platform/wince/pl_wince_text.h"

namespace {

struct Sink {
    char *out;
    size_t capacity;
    size_t length; // of the whole text, also past the capacity
};

void Put(Sink &s, char c)
{
    if (s.length + 1 < s.capacity)
        s.out[s.length] = c;
    s.length++;
}

void PutRepeated(Sink &s, char c, int times)
{
    for (int i = 0; i < times; ++i)
        Put(s, c);
}

struct Conversion {
    bool left;  // '-'
    bool zeros; // '0'
    int width;
    int precision; // -1: none
};

// A field of the given text, padded to the width.
void PutField(Sink &s, const Conversion &conv, const char *text, int length, const char *prefix, int zerosBefore)
{
    int prefixLength = 0;
    while (prefix[prefixLength] != 0)
        ++prefixLength;
    int body = prefixLength + zerosBefore + length;
    int pad = conv.width > body ? conv.width - body : 0;
    if (!conv.left && !conv.zeros)
        PutRepeated(s, ' ', pad);
    for (int i = 0; i < prefixLength; ++i)
        Put(s, prefix[i]);
    if (!conv.left && conv.zeros)
        PutRepeated(s, '0', pad);
    PutRepeated(s, '0', zerosBefore);
    for (int i = 0; i < length; ++i)
        Put(s, text[i]);
    if (conv.left)
        PutRepeated(s, ' ', pad);
}

void PutInteger(Sink &s, Conversion conv, uint64_t magnitude, bool negative, unsigned base, bool upper)
{
    char digits[24];
    int n = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude != 0) {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    }
    // Most significant first.
    for (int i = 0; i < n / 2; ++i) {
        char c = digits[i];
        digits[i] = digits[n - 1 - i];
        digits[n - 1 - i] = c;
    }
    int zeros = 0;
    if (conv.precision >= 0) {
        conv.zeros = false; // a precision overrides the '0' flag
        zeros = conv.precision > n ? conv.precision - n : 0;
    } else if (n == 0) {
        zeros = 1; // "0"; with precision 0 the value 0 is no digits at all
    }
    PutField(s, conv, digits, n, negative ? "-" : "", zeros);
}

// A width or precision: digits, or '*' from the arguments.
int ReadNumber(const char *&f, va_list &args)
{
    if (*f == '*') {
        ++f;
        return va_arg(args, int);
    }
    int n = 0;
    for (; *f >= '0' && *f <= '9'; ++f)
        if (n < 100000)
            n = n * 10 + (*f - '0');
    return n;
}

enum Length { kInt, kChar, kShort, kLong, kLongLong, kSize };

} // namespace

int PlFormatV(char *out, size_t capacity, const char *format, va_list incoming)
{
    va_list args;
    va_copy(args, incoming);
    Sink s{out, capacity, 0};
    bool refused = false;
    for (const char *f = format; *f != 0 && !refused; ++f) {
        if (*f != '%') {
            Put(s, *f);
            continue;
        }
        ++f;
        Conversion conv{false, false, 0, -1};
        for (;; ++f) {
            if (*f == '-')
                conv.left = true;
            else if (*f == '0')
                conv.zeros = true;
            else
                break;
        }
        conv.width = ReadNumber(f, args);
        if (conv.width < 0) { // a negative '*' width is the '-' flag
            conv.left = true;
            conv.width = -conv.width;
        }
        if (*f == '.') {
            ++f;
            conv.precision = ReadNumber(f, args);
            if (conv.precision < 0)
                conv.precision = -1; // as if none were given
        }
        Length length = kInt;
        if (f[0] == 'h' && f[1] == 'h') {
            length = kChar;
            f += 2;
        } else if (f[0] == 'l' && f[1] == 'l') {
            length = kLongLong;
            f += 2;
        } else if (*f == 'h' || *f == 'l' || *f == 'z') {
            length = *f == 'h' ? kShort : *f == 'l' ? kLong : kSize;
            ++f;
        }
        switch (*f) {
        case '%':
            Put(s, '%');
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            conv.zeros = false;
            PutField(s, conv, &c, 1, "", 0);
            break;
        }
        case 's': {
            const char *text = va_arg(args, const char *);
            if (text == nullptr)
                text = "(null)";
            int n = 0;
            while ((conv.precision < 0 || n < conv.precision) && text[n] != 0)
                ++n;
            conv.zeros = false;
            PutField(s, conv, text, n, "", 0);
            break;
        }
        case 'd':
        case 'i': {
            int64_t v;
            switch (length) {
            case kChar:
                v = static_cast<signed char>(va_arg(args, int));
                break;
            case kShort:
                v = static_cast<short>(va_arg(args, int));
                break;
            case kLong:
                v = va_arg(args, long);
                break;
            case kLongLong:
                v = va_arg(args, long long);
                break;
            case kSize:
                v = static_cast<int64_t>(va_arg(args, size_t));
                break;
            default:
                v = va_arg(args, int);
                break;
            }
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            PutInteger(s, conv, magnitude, v < 0, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v;
            switch (length) {
            case kChar:
                v = static_cast<unsigned char>(va_arg(args, unsigned));
                break;
            case kShort:
                v = static_cast<unsigned short>(va_arg(args, unsigned));
                break;
            case kLong:
                v = va_arg(args, unsigned long);
                break;
            case kLongLong:
                v = va_arg(args, unsigned long long);
                break;
            case kSize:
                v = va_arg(args, size_t);
                break;
            default:
                v = va_arg(args, unsigned);
                break;
            }
            PutInteger(s, conv, v, false, *f == 'u' ? 10 : 16, *f == 'X');
            break;
        }
        default:
            refused = true; // also the end of the format after a lone '%'
            break;
        }
        if (*f == 0)
            break;
    }
    va_end(args);
    if (capacity > 0)
        out[s.length < capacity ? s.length : capacity - 1] = '\0';
    return refused ? -1 : static_cast<int>(s.length);
}

int PlFormat(char *out, size_t capacity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = PlFormatV(out, capacity, format, args);
    va_end(args);
    return n;
}
