// A small strict JSON reader for tests that check what a service sends:
// rejects raw control bytes in strings, bad escapes and trailing text.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct json_value {
  enum kind_t { null_value, boolean, number, string, array, object } kind = null_value;
  bool flag = false;
  double num = 0;
  std::string text;  // UTF-8, escapes resolved
  std::vector<json_value> items;
  std::vector<std::pair<std::string, json_value>> members;  // in document order

  // The member named key, or null.
  const json_value* get(const std::string& key) const;
};

// Parses the whole text. false with a reason in *error when it is not JSON
// (its strings must be well-formed UTF-8).
bool json_parse(const std::string& text, json_value* out, std::string* error);

// Whether text is well-formed UTF-8 (RFC 3629): no cut, overlong or
// surrogate sequences.
bool json_utf8_valid(const std::string& text);
