// Decimal text that matches the C locale's strtod and printf in any locale.
#include "engine/common/decimal.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/locale_scope.h"

namespace {

// Inputs for reading: leading white space, signs, trailing junk, partial exponents, commas,
// overflow, underflow, subnormals, hex floats, and inf and nan forms. Each text is read both by
// strtod and by decimal_read.
const char* const kReadTexts[] = {
    "0.482422", "-123.500000", "  742.345192\\5", "\t\n+5.25x", "1e3", "1E-3", "1.5e",
    "1e+", "2.", ".5", "-.5e1", ".", "-", "+", "+-1", "-+1", "--1", "", "abc", "0,5",
    "1,5\\2", "5 ", "007", "-0", "1e400", "-1e400", "1e-400", "-2e-324", "1e-310",
    "4.9e-324", "1e99999999999999999999", "0.000000000000000000000000001e-300",
    "1000000000000000000000000000000000000000e-40", "0x1p3", "0X.8", "0x1.8p1", "0x",
    "0xg", "0x-1", "0x1p", "0x1p99999", "-0x1p-99999", "inf", "-INF", "Infinity",
    "infin", "nan", "-nan", "nan(123)", "nan(", "NaN1",
};

void expect_reads_as_strtod() {
  for (const char* text : kReadTexts) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    char* stop = nullptr;
    // The reference: strtod with the C locale that the caller has set.
    double expected = std::strtod(text, &stop);
    // -7.0 is a sentinel, so a call that leaves the value unwritten cannot match strtod's 0 on
    // texts that hold no number.
    double got = -7.0;
    size_t used = decimal_read(text, &got);
    // The count of characters used must match where strtod stopped. For "  742.345192\\5" that is
    // 12: two spaces and ten characters of number.
    EXPECT_EQ(used, static_cast<size_t>(stop - text));
    // NaN never compares equal, so NaN results are checked with isnan and their sign bit.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
      EXPECT_EQ(std::signbit(got), std::signbit(expected));
    } else {
      EXPECT_EQ(got, expected);
      EXPECT_EQ(std::signbit(got), std::signbit(expected));
    }
  }
}

TEST(Decimal, ReadsAsTheCLocalesStrtod) { expect_reads_as_strtod(); }

// Values where printf's rounding is easy to get wrong: exact halves,
// values just below a carry, huge, tiny, negative zero, inf and nan.
const double kFormatValues[] = {
    0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 0.0625, 1.005, 2.675, 0.482422,
    0.4824219942092896, -123.5, -15.64097, 742.345192, 9.9999995, 99.995, 999999.9999996,
    1e-7, 5e-7, -4.9999999e-7, 1e15, 1.2345678901234567e17, 1e300, -1e-300, 1e308,
    1.7976931348623157e308, 4.9e-324, 0.1, 1.0 / 3, 2.0 / 3, 123456.789, HUGE_VAL,
    -HUGE_VAL, NAN, -NAN,
};
const int kPrecisions[] = {0, 1, 2, 6, 12, 17};

// Compares %f and %g at every precision in kPrecisions, for both the text and the returned length.
void expect_formats_as_printf(double value) {
  for (int p : kPrecisions) {
    // 600 bytes hold the longest %.17f here: 1.7976931348623157e308 prints 309 digits, a point and
    // 17 decimals, 327 characters.
    char expected[600];
    char got[600];
    std::snprintf(expected, sizeof expected, "%.*f", p, value);
    int n = decimal_fixed(got, sizeof got, value, p);
    EXPECT_STREQ(got, expected) << "%." << p << "f of " << value;
    EXPECT_EQ(n, static_cast<int>(std::strlen(expected)));
    std::snprintf(expected, sizeof expected, "%.*g", p, value);
    n = decimal_general(got, sizeof got, value, p);
    EXPECT_STREQ(got, expected) << "%." << p << "g of " << value;
    EXPECT_EQ(n, static_cast<int>(std::strlen(expected)));
  }
}

TEST(Decimal, FormatsAsTheCLocalesPrintf) {
  for (double v : kFormatValues) expect_formats_as_printf(v);
  // Values spread over the whole exponent range, from a fixed seed.
  std::mt19937_64 random(14);
  for (int i = 0; i < 4000; ++i) {
    // Random 64-bit patterns copied into a double reach every exponent and subnormals; NaN
    // patterns are skipped.
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isnan(v)) continue;
    expect_formats_as_printf(v);
    // Stops at the first failure, so one fault does not repeat across thousands of values.
    if (HasFailure()) return;
  }
}

// decimal_fixed returns the full length, 11 for "-123.500000", whatever the capacity. It writes at
// most cap - 1 characters and a terminator, and with cap 0 it writes nothing.
TEST(Decimal, CutsAsSnprintfDoes) {
  struct cut_case {
    size_t cap;
    const char* text;
  } const cases[] = {{0, ""}, {1, ""}, {2, "-"}, {5, "-123"}, {11, "-123.50000"},
                     {12, "-123.500000"}, {40, "-123.500000"}};
  for (const cut_case& c : cases) {
    char out[40];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(decimal_fixed(out, c.cap, -123.5, 6), 11);
    if (c.cap) EXPECT_STREQ(out, c.text) << c.cap;
    else EXPECT_EQ(out[0], 'z');
  }
  // Beyond the stated 511 characters the text is refused, not cut.
  char out[8] = "x";
  // 1e308 at precision 300 needs 309 + 1 + 300 = 610 characters, which is past 511. So the call
  // returns -1 and leaves an empty string.
  EXPECT_EQ(decimal_fixed(out, sizeof out, 1e308, 300), -1);
  EXPECT_STREQ(out, "");
}

// Under a comma-decimal locale printf and strtod change; these do not.
TEST(Decimal, IgnoresACommaLocale) {
  // Reference texts made under the C locale, before the comma locale takes effect.
  char c_fixed[64];
  char c_general[64];
  decimal_fixed(c_fixed, sizeof c_fixed, 0.482422, 6);
  decimal_general(c_general, sizeof c_general, -15.64097, 12);
  locale_scope comma(kCommaLocale);
  ASSERT_TRUE(comma.ok()) << comma.missing();
  // Confirms the locale really switched, so the comparisons below mean something.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  char text[64];
  decimal_fixed(text, sizeof text, 0.482422, 6);
  EXPECT_STREQ(text, c_fixed);
  EXPECT_STREQ(text, "0.482422");
  decimal_general(text, sizeof text, -15.64097, 12);
  EXPECT_STREQ(text, c_general);
  double v = 0;
  // Reading stops at the backslash after 8 characters. A comma is no decimal point here, so "0,5"
  // reads only "0".
  EXPECT_EQ(decimal_read("0.482422\\0.5", &v), 8u);
  EXPECT_EQ(v, 0.482422);
  EXPECT_EQ(decimal_read("0,5", &v), 1u);
  EXPECT_EQ(v, 0.0);
}

}  // namespace
