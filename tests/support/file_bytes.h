// Writes a fixture's bytes to a file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// False when the file cannot be written whole.
inline bool save_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0) ok = false;
  return ok;
}
