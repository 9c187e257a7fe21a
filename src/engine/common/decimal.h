// Decimal numbers as text, the same in every process locale: the C locale's
// strtod reading and printf's "%.*f" and "%.*g" texts.
#pragma once
#include <cstddef>

// Reads the longest leading number of text (NUL-terminated) as strtod does
// under the C locale: leading white space, a sign, decimal or "0x"
// hexadecimal digits with an optional point and exponent, "inf", "infinity",
// "nan", "nan(...)". A value beyond the range of double reads as +-HUGE_VAL,
// one below it as +-0. Stores the value in *value and returns the count of
// characters used; 0 with *value = 0.0 when text does not begin with a
// number. Thread-safe.
size_t decimal_read(const char* text, double* value);

// value as printf's "%.*f" with decimals digits after the point, written to
// out (cap bytes, terminator included) and cut to fit as snprintf cuts.
// Returns the length of the whole text, or -1 (out set to "" when cap > 0)
// when it would pass 511 characters. Thread-safe.
int decimal_fixed(char* out, size_t cap, double value, int decimals);

// The same for printf's "%.*g" with precision significant digits.
int decimal_general(char* out, size_t cap, double value, int precision);

// One DS value of at most 16 characters (PS3.5 6.2): the "%.*g" text of the
// highest precision from 12 down that fits; precision 1 is taken as it
// comes. Returns its length as decimal_general does.
int decimal_ds(char* out, size_t cap, double value);
