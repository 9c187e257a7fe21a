// Decimal numbers as text through from_chars and to_chars, which never look
// at the process locale (the desktop program runs under the user's).
#include "engine/common/decimal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace {

// Longest text written: "%.Nf" of the largest double has 309 integer digits.
constexpr size_t kTextMax = 511;

bool is_digit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// For the number text [first, last) that from_chars found out of range:
// true when it lies above double's range, false when below. The position
// of the first nonzero digit plus the exponent tells which, as the two
// sides are hundreds of digits apart.
bool above_range(const char* first, const char* last, bool hex) {
  long long scale = 0;  // digits of the integer part, or minus the zeros after the point
  bool seen_nonzero = false;
  bool after_point = false;
  const char* p = first;
  for (; p < last; ++p) {
    if (*p == '.') {
      after_point = true;
    } else if (!is_digit(*p, hex)) {
      break;
    } else if (!seen_nonzero && *p == '0') {
      if (after_point) --scale;
    } else {
      seen_nonzero = true;
      if (!after_point) ++scale;
    }
  }
  long long exponent = 0;
  if (p < last && (*p == (hex ? 'p' : 'e') || *p == (hex ? 'P' : 'E'))) {
    ++p;
    bool negative = p < last && *p == '-';
    if (p < last && (*p == '-' || *p == '+')) ++p;
    for (; p < last && *p >= '0' && *p <= '9'; ++p) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return scale * (hex ? 4 : 1) + exponent > 0;
}

int write_text(char* out, size_t cap, double value, std::chars_format format, int precision) {
  char text[kTextMax];
  std::to_chars_result r = std::to_chars(text, text + sizeof text, value, format, precision);
  if (r.ec != std::errc()) {
    if (cap > 0) out[0] = '\0';
    return -1;
  }
  size_t n = static_cast<size_t>(r.ptr - text);
  if (cap > 0) {
    size_t kept = n < cap - 1 ? n : cap - 1;
    std::memcpy(out, text, kept);
    out[kept] = '\0';
  }
  return static_cast<int>(n);
}

}  // namespace

size_t decimal_read(const char* text, double* value) {
  *value = 0.0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // from_chars takes neither '+' nor white space, and would take a '-'
  // after our sign; the sign is read here instead.
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (*p == '+' || *p == '-') return 0;
  const char* end = p + std::strlen(p);
  double v = 0.0;
  bool hex = false;
  std::from_chars_result r{p, std::errc::invalid_argument};
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      (is_digit(p[2], true) || (p[2] == '.' && is_digit(p[3], true)))) {
    hex = true;
    r = std::from_chars(p + 2, end, v, std::chars_format::hex);
  } else {
    r = std::from_chars(p, end, v, std::chars_format::general);
  }
  if (r.ec == std::errc::invalid_argument) return 0;
  if (r.ec == std::errc::result_out_of_range)
    v = above_range(hex ? p + 2 : p, r.ptr, hex) ? HUGE_VAL : 0.0;
  *value = negative ? -v : v;
  return static_cast<size_t>(r.ptr - text);
}

int decimal_fixed(char* out, size_t cap, double value, int decimals) {
  return write_text(out, cap, value, std::chars_format::fixed, decimals);
}

int decimal_general(char* out, size_t cap, double value, int precision) {
  return write_text(out, cap, value, std::chars_format::general, precision);
}

int decimal_ds(char* out, size_t cap, double value) {
  constexpr int kDsValueMax = 16;
  int n = -1;
  for (int precision = 12; precision >= 1; --precision) {
    n = decimal_general(out, cap, value, precision);
    if (n >= 0 && n <= kDsValueMax) break;
  }
  return n;
}
