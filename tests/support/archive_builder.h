// Builds archives for tests: a list of {name, bytes} into zip, 7z, tar and
// compressed tar, in memory or as a file, through libarchive's writer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class archive_kind { zip, seven_zip, tar, tar_gz, tar_xz, tar_bz2 };

// One entry. A name ending in "/" makes a directory entry (data ignored).
struct archive_member {
  std::string name;
  std::vector<uint8_t> data;
};

// Bytes of a whole archive of the given kind holding members in order.
// Names are stored as UTF-8. Aborts the test program on a libarchive failure.
std::vector<uint8_t> build_archive(archive_kind kind, const std::vector<archive_member>& members);

// Writes build_archive's bytes to path; false when the file cannot be written.
bool write_archive(const std::string& path, archive_kind kind,
                   const std::vector<archive_member>& members);

// Convenience: a member from text.
archive_member text_member(const std::string& name, const std::string& text);

// A ustar header block with the given name (at most 100 bytes), size field
// and type, written by hand so that its size may claim anything.
std::vector<uint8_t> tar_header(const std::string& name, uint64_t size, char type = '0');

// The usual file suffix of a kind (".zip", ".7z", ".tar.gz", ...).
const char* archive_kind_suffix(archive_kind kind);
