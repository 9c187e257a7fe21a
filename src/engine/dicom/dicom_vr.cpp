// Value checks by VR: whether a value's bytes are what its VR allows.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/common/decimal.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"

namespace {

// Checks one value of a multi-valued string (no backslash in it).
using value_check = bool (*)(const uint8_t* value, size_t length);

bool is_space(uint8_t c) { return c == ' '; }

// CS: upper-case letters, digits, space and underscore (PS3.5 6.2).
bool cs_value(const uint8_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = v[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_')) return false;
  }
  return true;
}

// The number within leading and trailing spaces; false when only spaces.
bool strip_spaces(const uint8_t** v, size_t* n) {
  while (*n > 0 && is_space((*v)[0])) ++*v, --*n;
  while (*n > 0 && is_space((*v)[*n - 1])) --*n;
  return *n > 0;
}

size_t digits(const uint8_t* v, size_t n, size_t i) {
  const size_t start = i;
  while (i < n && v[i] >= '0' && v[i] <= '9') ++i;
  return i - start;
}

// DS: a fixed or floating point decimal, an optional sign, at least one
// digit before the exponent.
bool ds_value(const uint8_t* v, size_t n) {
  if (!strip_spaces(&v, &n)) return false;
  size_t i = 0;
  if (v[i] == '+' || v[i] == '-') ++i;
  const size_t whole = digits(v, n, i);
  i += whole;
  size_t fraction = 0;
  if (i < n && v[i] == '.') {
    fraction = digits(v, n, i + 1);
    i += 1 + fraction;
  }
  if (whole + fraction == 0) return false;
  if (i < n && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
    const size_t exponent = digits(v, n, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == n;
}

// IS: an optional sign and digits, within -2^31 to 2^31 - 1.
bool is_value(const uint8_t* v, size_t n) {
  if (!strip_spaces(&v, &n)) return false;
  size_t i = 0;
  const bool negative = v[0] == '-';
  if (v[0] == '+' || v[0] == '-') ++i;
  if (digits(v, n, i) != n - i || i == n) return false;
  int64_t value = 0;
  for (; i < n; ++i) {
    value = value * 10 + (v[i] - '0');
    if (value > 2147483648LL) return false;
  }
  return negative || value <= 2147483647LL;
}

// LO: no backslash (the value separator) and no control character but ESC.
bool lo_value(const uint8_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if ((v[i] < 0x20 && v[i] != 0x1B) || v[i] == 0x7F) return false;
  return true;
}

// UI: components of digits joined by dots, none empty, none with a leading
// zero but "0" itself (PS3.5 9.1).
bool ui_value(const uint8_t* v, size_t n) {
  if (n == 0) return false;
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && v[i] >= '0' && v[i] <= '9') continue;
    if (i < n && v[i] != '.') return false;
    const size_t length = i - start;
    if (length == 0 || (length > 1 && v[start] == '0')) return false;
    start = i + 1;
  }
  return true;
}

bool blank(const uint8_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!is_space(v[i])) return false;
  return true;
}

// Characters of a text value: a well-formed UTF-8 character counts once,
// any other byte once (single-byte and ISO 2022 sets).
size_t text_characters(const uint8_t* v, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++count) {
    char head[5] = {};
    std::memcpy(head, v + i, n - i < 4 ? n - i : 4);
    const size_t step = utf8_char_length(head);
    i += step == 0 ? 1 : step;
  }
  return count;
}

// The string VRs a share slice copies. Limits are characters per value.
struct vr_rule {
  char vr[3];
  size_t max_characters;
  bool multi_valued;  // backslash separates values
  bool empty_values;  // a value may be empty (or spaces only)
  value_check check;
};

constexpr vr_rule kVrRules[] = {
    {"CS", 16, true, true, cs_value},
    {"DS", 16, true, true, ds_value},
    {"IS", 12, true, true, is_value},
    {"LO", 64, true, true, lo_value},
    {"UI", 64, false, false, ui_value},
};

bool string_fits(const vr_rule& rule, const uint8_t* value, uint64_t length) {
  // One trailing pad byte makes a value even: a space, or for UI a NUL.
  // Writers that pad text with a NUL are tolerated; the pad carries no text.
  if (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\0')) --length;
  if (length == 0) return true;  // an empty value
  // Every value of at most max characters, joined by backslashes.
  const uint64_t longest = rule.multi_valued ? 0xFFFF : rule.max_characters * 4;
  if (length > longest) return false;
  const size_t n = static_cast<size_t>(length);
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && !(rule.multi_valued && value[i] == '\\')) continue;
    const uint8_t* piece = value + start;
    const size_t piece_length = i - start;
    start = i + 1;
    // Spaces alone are an empty value in the text VRs; never in a UID.
    if (rule.empty_values && blank(piece, piece_length)) continue;
    // A character takes one to four bytes: only a longer piece is counted.
    if (piece_length > rule.max_characters * 4) return false;
    if (piece_length > rule.max_characters &&
        text_characters(piece, piece_length) > rule.max_characters)
      return false;
    if (!rule.check(piece, piece_length)) return false;
  }
  return true;
}

}  // namespace

int32_t dicom_value_fits_vr(const char* vr, const uint8_t* value, uint64_t length) {
  if (std::strcmp(vr, "US") == 0) return length == 2 ? 1 : 0;
  for (const vr_rule& rule : kVrRules)
    if (std::strcmp(vr, rule.vr) == 0) return string_fits(rule, value, length) ? 1 : 0;
  return 0;
}

namespace {

// Implementation limit: the longest number (spaces aside) read past its
// VR's limit; writers that pad a number with zeros stay far below it.
constexpr size_t kLongNumberMax = 64;

// One value of a DS or IS, with its spaces, as it may go out: kept when
// it fits, else its number alone, rewritten when that is still too long.
// false when it is no number of the VR.
bool fit_number(const vr_rule& rule, const uint8_t* piece, size_t length, uint8_t* out,
                size_t* out_length) {
  *out_length = 0;
  if (blank(piece, length)) {
    // An empty value stays empty.
    return true;
  }
  const uint8_t* number = piece;
  size_t n = length;
  strip_spaces(&number, &n);
  if (n > kLongNumberMax || !rule.check(number, n)) return false;
  if (length <= rule.max_characters) {
    if (out) std::memcpy(out, piece, length);
    *out_length = length;
    return true;
  }
  if (n <= rule.max_characters) {
    if (out) std::memcpy(out, number, n);
    *out_length = n;
    return true;
  }
  char text[kLongNumberMax + 1];
  std::memcpy(text, number, n);
  text[n] = '\0';
  char written[32];
  int w = 0;
  if (rule.vr[0] == 'I') {
    // Leading zeros, or a "+": the checked value fits 32 bits.
    long long value = 0;
    bool negative = false;
    for (const char* p = text; *p; ++p) {
      if (*p == '-') negative = true;
      if (*p >= '0' && *p <= '9') value = value * 10 + (*p - '0');
    }
    w = std::snprintf(written, sizeof written, "%lld", negative ? -value : value);
  } else {
    double value = 0;
    decimal_read(text, &value);
    if (!std::isfinite(value)) return false;
    w = decimal_ds(written, sizeof written, value);
  }
  if (w <= 0 || static_cast<size_t>(w) > rule.max_characters) return false;
  if (out) std::memcpy(out, written, static_cast<size_t>(w));
  *out_length = static_cast<size_t>(w);
  return true;
}

}  // namespace

int32_t dicom_number_rewrite(const char* vr, const uint8_t* value, uint64_t length, uint8_t* out,
                             uint64_t* out_length) {
  if (std::strcmp(vr, "DS") != 0 && std::strcmp(vr, "IS") != 0) return 0;
  const vr_rule* rule = nullptr;
  for (const vr_rule& r : kVrRules)
    if (std::strcmp(vr, r.vr) == 0) rule = &r;
  length = dicom_value_unpadded(value, length);
  if (length > 0xFFFF) return 0;
  const size_t n = static_cast<size_t>(length);
  size_t written = 0;
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && value[i] != '\\') continue;
    if (start > 0) {
      if (out) out[written] = '\\';
      ++written;
    }
    size_t piece = 0;
    if (!fit_number(*rule, value + start, i - start, out ? out + written : nullptr, &piece))
      return 0;
    written += piece;
    start = i + 1;
  }
  if (out_length) *out_length = written;
  return 1;
}

uint32_t dicom_value_count(const uint8_t* value, uint64_t length) {
  length = dicom_value_unpadded(value, length);
  if (blank(value, static_cast<size_t>(length))) return 0;
  uint64_t count = 1;
  for (uint64_t i = 0; i < length; ++i) count += value[i] == '\\';
  return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
}

uint64_t dicom_value_unpadded(const uint8_t* value, uint64_t length) {
  if (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\0')) --length;
  return length;
}
