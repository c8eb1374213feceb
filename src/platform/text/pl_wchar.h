// UTF-16 text functions.
//
// Interface text is UTF-16 (char16_t); Linux wchar_t is 32-bit, so the C
// library's wcs* functions cannot be used on it.  These overloads take
// char16_t and follow the standard functions' semantics, always in the C
// locale whatever the process locale is.
#pragma once

#include <cstddef>

size_t wcslen(const char16_t *s);
char16_t *wcscpy(char16_t *dst, const char16_t *src);
char16_t *wcsncpy(char16_t *dst, const char16_t *src, size_t n);
int wcscmp(const char16_t *a, const char16_t *b);
const char16_t *wcsstr(const char16_t *haystack, const char16_t *needle);
char16_t *wcsstr(char16_t *haystack, const char16_t *needle);
const char16_t *wcschr(const char16_t *s, char16_t c);
char16_t *wcschr(char16_t *s, char16_t c);
const char16_t *wcsrchr(const char16_t *s, char16_t c);
char16_t *wcsrchr(char16_t *s, char16_t c);
long wcstol(const char16_t *s, char16_t **end, int base);
double wcstod(const char16_t *s, char16_t **end);

// How PlUtf16ToUtf8 takes a surrogate without its partner.
enum class PlUtf8Form {
    // Display text: it becomes U+FFFD; a text that does not fit is cut at a
    // character boundary (the result is false, out holds what fit).
    kText,
    // A file name: a lone unit from 0xDC80 to 0xDCFF is the raw byte 0x80 to
    // 0xFF of a name that is not UTF-8 (as PlPathToUtf16 reads one); any
    // other lone surrogate refuses the name.
    kFileName,
};
// UTF-16 to UTF-8 into out (capacity bytes, terminated when capacity > 0).
// False when the text did not fit or was refused.
bool PlUtf16ToUtf8(const char16_t *text, char *out, size_t capacity, PlUtf8Form form);
