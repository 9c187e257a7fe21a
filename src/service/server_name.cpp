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
    name->erase(name->size() - std::strlen(suffix));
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

// Format characters and those that show as nothing: direction marks,
// joiners, fillers, variation selectors, tags (Unicode's default
// ignorable code points and the format controls). They are dropped, not
// replaced: a "_" would show where the name shows nothing.
bool unseen_wide(uint32_t v) {
  static constexpr uint32_t kRanges[][2] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
      {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}};
  for (const auto& range : kRanges)
    if (v >= range[0] && v <= range[1]) return true;
  return false;
}

// Blanks of other widths (no-break, ideographic and the like) and the
// rest of the general punctuation block, besides controls and the
// replacement characters: kept as a "_" run, as other unsafe bytes are.
bool safe_wide(uint32_t v) {
  if (v < 0xA0) return false;                    // C1 controls
  if (v == 0xA0 || v == 0x1680 || v == 0x2800 || v == 0x3000) return false;
  if (v >= 0x2000 && v <= 0x206F) return false;  // spaces, separators, punctuation
  return !(v >= 0xFFF0 && v <= 0xFFFF);
}

// name in safe characters: unseen characters go, each run of other unsafe
// ones becomes one "_", and no blank, dot or dash stays at either end (no
// hidden file, no option).
std::string safe_stem(const std::string& name) {
  std::string out;
  const char* p = name.c_str();
  while (*p && out.size() < kStemMax) {
    size_t length = utf8_char_length(p);
    const uint32_t v =
        length > 1 ? code_point(reinterpret_cast<const unsigned char*>(p), length) : 0;
    if (length > 1 && unseen_wide(v)) {
      p += length;
      continue;
    }
    bool keep = length == 1 ? safe_ascii(*p) : length > 1 && safe_wide(v);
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
  if (strip_suffix(&name) && ends_with_ascii_case(name, kTar)) name.erase(name.size() - 4);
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
