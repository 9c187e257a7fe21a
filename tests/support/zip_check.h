// Test-side ZIP structure reader: walks the end records and the central
// directory of a file and checks each local header against its entry.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct zip_check_entry {
  std::string name;
  uint16_t flags;
  uint16_t method;
  uint32_t crc32;
  uint64_t compressed;
  uint64_t size;
  uint64_t offset;
  bool central_zip64;  // the central header carried a ZIP64 extra field
  bool local_zip64;    // the local header carried one
};

struct zip_check_result {
  std::vector<zip_check_entry> entries;
  bool zip64_end = false;   // ZIP64 end record and locator present
  std::string error;        // empty when the structure is sound
};

// Reads the ZIP at path. Every fault found goes into error; the checks are:
// end records, central headers, local headers agreeing with them, members
// laid out back to back (no data descriptors, nothing between them) and the
// central directory right after the last member.
zip_check_result zip_check_file(const std::string& path);
