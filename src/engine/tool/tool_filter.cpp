// Input filters every road applies: the junk-name test and the DICOM sniff.
#include <cstring>

#include "engine/tool/tool.h"

namespace {

// Matched case-folded against the name's end, so "Setup.EXE" is junk.
constexpr const char* kJunkSuffixes[] = {
    ".dll", ".pak", ".pdf", ".qm",  ".sql",      ".yfim", ".inf", ".ini", ".bat", ".txt",
    ".json", ".xml", ".csv", ".lnk", ".db", ".manifest", ".exe", ".cab", ".iso"};

// Group numbers a bare data set (no preamble) begins with: meta, identifying,
// patient and image groups.
constexpr uint16_t kFirstGroups[] = {0x0002, 0x0008, 0x0010, 0x0028};

// A file must hold at least 132 bytes for the "DICM" test to run.
constexpr size_t kPreamble = 128;  // DICOM PS3.10 7.1: preamble, then "DICM"

// Folds ASCII letters only; bytes of multibyte UTF-8 characters are compared exactly.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool ends_with_folded(const char* name, size_t len, const char* suffix) {
  size_t s = std::strlen(suffix);
  return len >= s && equal_folded(name + len - s, suffix, s);
}

// When the name is shorter than the needle, the loop never runs and the result is false.
bool contains_folded(const char* name, size_t len, const char* needle) {
  size_t s = std::strlen(needle);
  for (size_t i = 0; i + s <= len; ++i)
    if (equal_folded(name + i, needle, s)) return true;
  return false;
}

}  // namespace

int is_junk_name(const char* name) {
  if (!name || !*name) return 1;
  size_t len = std::strlen(name);
  if (contains_folded(name, len, "__macosx")) return 1;
  if (std::strstr(name, "/._")) return 1;
  if (std::strncmp(name, "._", 2) == 0) return 1;
  if (ends_with_folded(name, len, ".ds_store")) return 1;
  if (name[len - 1] == '/') return 1;
  for (const char* suffix : kJunkSuffixes)
    if (ends_with_folded(name, len, suffix)) return 1;
  return 0;
}

// The preamble's "DICM" is tried first. Otherwise the first two bytes are read little-endian, so
// 08 00 gives group 0x0008 and is accepted.
bool looks_like_dicom(const uint8_t* data, size_t size) {
  if (!data || size < 8) return false;
  if (size >= kPreamble + 4 && std::memcmp(data + kPreamble, "DICM", 4) == 0) return true;
  uint16_t group = static_cast<uint16_t>(data[0] | (data[1] << 8));
  for (uint16_t g : kFirstGroups)
    if (group == g) return true;
  return false;
}
