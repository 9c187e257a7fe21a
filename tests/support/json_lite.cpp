// Strict recursive-descent JSON reader (RFC 8259) for tests.
#include "support/json_lite.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 (RFC 3629 table).
size_t utf8_sequence(const std::string& s, size_t i) {
  // Reads each byte as unsigned, so bytes of 0x80 and above compare as large values.
  const auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  // Only the first continuation byte has a narrowed range. After E0 it must be A0 to BF, which
  // rejects the overlong E0 80 80. After ED it must be 80 to 9F, which keeps out D800 to DFFF.
  unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The bounds check comes before any continuation byte is read.
  if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

struct json_reader {
  // s is a reference, so the text must outlive the reader; i is the offset of the next unread
  // byte.
  const std::string& s;
  size_t i = 0;
  std::string error;
  int depth = 0;

  // Only the first error is kept, so the failures reported while nested calls unwind keep the
  // offset where parsing first went wrong, e.g. "bad literal at offset 5".
  bool fail(const char* what) {
    if (error.empty()) error = std::string(what) + " at offset " + std::to_string(i);
    return false;
  }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    // compare stops at the end of the text, so a cut "tru" does not match and fails.
    if (s.compare(i, n, word) != 0) return fail("bad literal");
    i += n;
    return true;
  }
  // Example: U+20AC gives E2 82 AC. The callers pass at most 10FFFF, reached through a surrogate
  // pair.
  static void put_utf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool hex4(unsigned* v) {
    if (i + 4 > s.size()) return fail("short \\u escape");
    *v = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i++];
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') *v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *v |= static_cast<unsigned>(c - 'A' + 10);
      else return fail("bad hex digit");
    }
    return true;
  }
  bool str(std::string* out) {
    if (i >= s.size() || s[i] != '"') return fail("expected string");
    i++;
    while (true) {
      if (i >= s.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return true;
      // JSON requires bytes below 0x20 to be escaped inside strings.
      if (c < 0x20) return fail("raw control byte in string");
      if (c >= 0x80) {
        // The sequence starts at i - 1 because its lead byte was already consumed; once validated,
        // it is copied verbatim.
        const size_t n = utf8_sequence(s, i - 1);
        if (n == 0) return fail("invalid UTF-8 in string");
        out->append(s, i - 1, n);
        i += n - 1;
        continue;
      }
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (i >= s.size()) return fail("unterminated escape");
      char e = s[i++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            unsigned lo = 0;
            if (s.compare(i, 2, "\\u") != 0) return fail("lone surrogate");
            i += 2;
            if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
  }
  bool num(double* out) {
    size_t start = i;
    if (i < s.size() && s[i] == '-') i++;
    // A digit must come first, so "-", ".5" and "+1" all fail.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return fail("bad number");
    // A leading zero takes no more digits, so "01" stops after the 0 and the caller fails on the 1
    // that is left.
    if (s[i] == '0') i++;
    else while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    if (i < s.size() && s[i] == '.') {
      i++;
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return fail("bad fraction");
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return fail("bad exponent");
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    }
    // from_chars, not strtod: tests may run under a comma-decimal locale.
    if (std::from_chars(s.data() + start, s.data() + i, *out).ec != std::errc())
      return fail("number out of range");
    return true;
  }
  bool value(json_value* v) {
    // depth counts nesting across recursive calls, so the 65th level fails. Early failure returns
    // skip the decrement, but any failure ends the parse anyway.
    if (++depth > 64) return fail("nested too deeply");
    ws();
    if (i >= s.size()) return fail("unexpected end");
    bool ok = true;
    char c = s[i];
    if (c == '{') {
      v->kind = json_value::object;
      i++;
      ws();
      if (i < s.size() && s[i] == '}') {
        i++;
      } else {
        while (ok) {
          ws();
          std::pair<std::string, json_value> m;
          // Keys must be strings. Duplicate keys are all kept in order.
          if (!str(&m.first)) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return fail("expected ':'");
          i++;
          if (!value(&m.second)) return false;
          v->members.push_back(std::move(m));
          ws();
          if (i < s.size() && s[i] == ',') { i++; continue; }
          if (i < s.size() && s[i] == '}') { i++; break; }
          return fail("expected ',' or '}'");
        }
      }
    } else if (c == '[') {
      v->kind = json_value::array;
      i++;
      ws();
      if (i < s.size() && s[i] == ']') {
        i++;
      } else {
        while (true) {
          json_value item;
          if (!value(&item)) return false;
          v->items.push_back(std::move(item));
          ws();
          if (i < s.size() && s[i] == ',') { i++; continue; }
          if (i < s.size() && s[i] == ']') { i++; break; }
          return fail("expected ',' or ']'");
        }
      }
    } else if (c == '"') {
      v->kind = json_value::string;
      ok = str(&v->text);
    } else if (c == 't') {
      v->kind = json_value::boolean;
      v->flag = true;
      ok = literal("true");
    } else if (c == 'f') {
      v->kind = json_value::boolean;
      ok = literal("false");
    } else if (c == 'n') {
      ok = literal("null");
    } else {
      v->kind = json_value::number;
      // Anything unrecognised is tried as a number, so an unknown character reports "bad number".
      ok = num(&v->num);
    }
    depth--;
    return ok;
  }
};

}  // namespace

const json_value* json_value::get(const std::string& key) const {
  // A linear scan, so with duplicate keys the first one wins.
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

bool json_parse(const std::string& text, json_value* out, std::string* error) {
  // out is reset first, but a failed parse can leave in it what was read before the error.
  json_reader r{text, 0, "", 0};
  *out = json_value();
  bool ok = r.value(out);
  if (ok) {
    r.ws();
    // Only whitespace may follow the top value: "1 2" fails with "trailing text at offset 2".
    if (r.i != text.size()) ok = r.fail("trailing text");
  }
  // error is written only on failure, and only when it is non-null.
  if (!ok && error) *error = r.error;
  return ok;
}

bool json_utf8_valid(const std::string& text) {
  // Checks the whole text sequence by sequence; an empty string counts as valid.
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}
