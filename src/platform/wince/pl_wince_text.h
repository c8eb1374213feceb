// Text services the CE build carries itself: CE's C runtime has no C99
// formatting with a bound that always terminates, no conversion of
// hexadecimal, "inf" or "nan" to a double, and no locale objects.
#pragma once

#include <cstdarg>
#include <cstddef>

// The double nearest to a number written as wcstod (pl_wchar.cpp) hands it
// on: an optional '-', then "inf", "nan", or an integer mantissa of decimal
// digits with 'e' and a decimal exponent (a power of 10), or "0x", hex
// digits and 'p' with a decimal exponent (a power of 2).  Rounded to
// nearest, ties to even, as IEEE 754 reads it; 0 for anything else.
double PlTextToDouble(const char *text);

// C99 vsnprintf for the conversions the module writes: d i u x X c s and
// %%, with the flags '-' and '0', a width and a precision (digits or '*'),
// and the lengths hh h l ll z.  Writes at most capacity bytes, always
// terminated when capacity > 0; returns the length the whole text has, or
// -1 for a conversion outside that set (out then holds the text before it).
int PlFormatV(char *out, size_t capacity, const char *format, va_list args);
int PlFormat(char *out, size_t capacity, const char *format, ...) __attribute__((format(printf, 3, 4)));
