// The name a job's result is offered under: from the uploaded package's
// own name, in safe characters only.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/common/text.h"
#include "service/server_internal.h"

namespace {

constexpr char kNameKey[] = "name=";
constexpr char kRepairSuffix[] = "-repaired.zip";
constexpr size_t kStemMax = 64;  // bytes of the package's name kept
// Suffixes of the archives a package comes in; ".tar" goes too when one of
// these leaves it ("scan.tar.gz").
constexpr const char* kArchiveSuffixes[] = {
    ".zip", ".rar", ".7z",   ".tar", ".gz",  ".tgz", ".xz",   ".txz", ".bz2",
    ".tbz2", ".tbz", ".zst", ".tzst", ".lz4", ".lzma", ".lz", ".cab", ".iso"};
constexpr char kTar[] = ".tar";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ascii_case(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() <= n) return false;  // a bare ".zip" is a name, not a suffix
  for (size_t i = 0; i < n; i++)
    if (ascii_lower(text[text.size() - n + i]) != suffix[i]) return false;
  return true;
}

bool strip_suffix(std::string* name) {
  for (const char* suffix : kArchiveSuffixes) {
    if (!ends_with_ascii_case(*name, suffix)) continue;
    name->resize(name->size() - std::strlen(suffix));
    return true;
  }
  return false;
}

// The value of the query's "name=" piece, decoded; "" when there is none.
std::string query_name(const char* query) {
  for (const char* p = query; p && *p;) {
    const char* end = std::strchr(p, '&');
    const size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (std::strncmp(p, kNameKey, sizeof kNameKey - 1) == 0) {
      std::string name;
      const size_t key = sizeof kNameKey - 1;
      return url_decode(p + key, length - key, &name) ? name : std::string();
    }
    p = end ? end + 1 : nullptr;
  }
  return {};
}

uint32_t code_point(const unsigned char* s, size_t length) {
  if (length == 1) return s[0];
  uint32_t v = s[0] & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; i++) v = (v << 6) | (s[i] & 0x3F);
  return v;
}

// Characters that read the same on every file system and in a header:
// letters and digits of any script, a few marks; no control, no
// invisible or direction-changing character, no path or shell syntax.
bool safe_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr(" -_.,()+[]", c) != nullptr;
}
bool safe_wide(uint32_t v) {
  if (v < 0xA0 || v == 0xAD) return false;          // C1 controls, soft hyphen
  if (v >= 0x2000 && v <= 0x206F) return false;     // spaces, joiners, direction marks
  if (v >= 0xFE00 && v <= 0xFE0F) return false;     // variation selectors
  return v != 0xFEFF && !(v >= 0xFFF0 && v <= 0xFFFF);
}

// name in safe characters: each run of others becomes one "_", and no
// blank, dot or dash stays at either end (no hidden file, no option).
std::string safe_stem(const std::string& name) {
  std::string out;
  const char* p = name.c_str();
  while (*p && out.size() < kStemMax) {
    size_t length = utf8_char_length(p);
    bool keep = length == 1 ? safe_ascii(*p)
                            : length > 1 && safe_wide(code_point(reinterpret_cast<const unsigned char*>(p), length));
    if (keep && out.size() + length > kStemMax) break;
    if (keep) {
      out.append(p, length);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
    p += length ? length : 1;
  }
  const size_t first = out.find_first_not_of(" .-_");
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(" .-_");
  return out.substr(first, last - first + 1);
}

}  // namespace

void result_name_from_query(const char* query, int mode, char* out, size_t size) {
  // A de-identified package must not carry the package's name: exporters
  // often name it after the patient.
  if (mode == 1) {
    set_message(out, size, "%s", kShareResultName);
    return;
  }
  std::string name = query_name(query);
  name = base_name(name.c_str());
  if (strip_suffix(&name) && ends_with_ascii_case(name, kTar)) name.resize(name.size() - 4);
  const std::string stem = safe_stem(name);
  if (stem.empty())
    set_message(out, size, "%s", kDefaultResultName);
  else
    set_message(out, size, "%s%s", stem.c_str(), kRepairSuffix);
}

void package_name_from_query(const char* query, char* out, size_t size) {
  const std::string name = query_name(query);
  set_message(out, size, "%s", base_name(name.c_str()));
}

void result_disposition(const char* name, char* out, size_t size) {
  bool ascii = true;
  for (const char* p = name; *p; p++) ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
  if (ascii) {
    set_message(out, size, "Content-Disposition: attachment; filename=\"%s\"\r\n", name);
    return;
  }
  // RFC 6266: a plain name for old clients, the UTF-8 one for the rest.
  std::string encoded;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
    char hex[4];
    const char c = static_cast<char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != '\0' && std::strchr("-._+", c) != nullptr)) {
      encoded.push_back(static_cast<char>(*p));
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", *p);
      encoded += hex;
    }
  }
  set_message(out, size,
              "Content-Disposition: attachment; filename=\"%s\"; filename*=UTF-8''%s\r\n",
              kDefaultResultName, encoded.c_str());
}
