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
