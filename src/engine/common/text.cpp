// Bounded message text for the engine's caller-supplied buffers.
#include "engine/common/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void set_message(char* buf, size_t cap, const char* fmt, ...) {
  if (buf == nullptr || cap == 0) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, cap, fmt, ap);
  va_end(ap);
  if (n < 0)
    buf[0] = '\0';
  else if (static_cast<size_t>(n) >= cap)
    buf[utf8_cut_length(buf, cap - 1)] = '\0';
}

size_t utf8_cut_length(const char* text, size_t length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  // Back over at most three continuation bytes (10xxxxxx) to a lead byte.
  size_t start = length;
  while (start > 0 && length - start < 3 && (s[start - 1] & 0xC0) == 0x80) --start;
  if (start == 0) return length;
  const unsigned char lead = s[start - 1];
  const size_t need = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  return length - (start - 1) < need ? start - 1 : length;
}

size_t utf8_char_length(const char* text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t need;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < need; i++)
    if ((s[i] & 0xC0) != 0x80) return 0;
  return need;
}

const char* base_name(const char* path) {
  const char* last = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  return last;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// "\\x" and two lower-case hex digits for one byte.
size_t byte_escape(unsigned char byte, char* out) {
  std::memcpy(out, "\\x", 2);
  out[2] = kHex[byte >> 4];
  out[3] = kHex[byte & 0x0F];
  return 4;
}

}  // namespace

size_t text_visible_char(const char* text, char* out, size_t* used) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  *used = 1;
  if (s[0] < 0x20 || s[0] == 0x7F) return byte_escape(s[0], out);
  if (s[0] == 0xC2 && s[1] >= 0x80 && s[1] <= 0x9F) {
    std::memcpy(out, "\\u00", 4);
    out[4] = kHex[s[1] >> 4];
    out[5] = kHex[s[1] & 0x0F];
    *used = 2;
    return 6;
  }
  // A byte outside UTF-8 may be a control of an 8-bit terminal (0x9B is
  // its CSI), so it is shown, not passed on.
  size_t n = utf8_char_length(text);
  if (n == 0) return byte_escape(s[0], out);
  std::memcpy(out, text, n);
  *used = n;
  return n;
}

void text_put_visible(FILE* out, const char* text, size_t max, bool keep_newlines) {
  size_t at = 0;
  while (at < max && text[at]) {
    if (text[at] == '\n' && keep_newlines) {
      std::fputc('\n', out);
      at++;
      continue;
    }
    char shown[kVisibleCharMax];
    size_t used = 0;
    size_t m = text_visible_char(text + at, shown, &used);
    // A character that max cuts short is not whole here: its bytes show
    // one by one.
    if (used > max - at) {
      m = byte_escape(static_cast<unsigned char>(text[at]), shown);
      used = 1;
    }
    std::fwrite(shown, 1, m, out);
    at += used;
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool url_decode(const char* text, size_t length, std::string* out) {
  out->clear();
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    if (length - i < 3) return false;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}
