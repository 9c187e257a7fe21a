// Split volumes and archives cut short, told by the raw input's own
// structure or by a volume's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/archive/archive_reader.h"
#include "engine/common/text.h"

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_truncated(const char* text) {
  static const char kWord[] = "truncated";
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    while (kWord[i] && ascii_lower(p[i]) == kWord[i]) ++i;
    if (!kWord[i]) return true;
  }
  return false;
}

// The first head_size bytes and the last tail_size bytes of the raw input
// (fewer when it is shorter) and its size. A file that is not a regular
// file is not read again. false when nothing can be read.
bool raw_ends(const archive_raw_input& in, std::vector<uint8_t>* head, std::vector<uint8_t>* tail,
              uint64_t* size, size_t head_size, size_t tail_size) {
  if (in.memory) {
    *size = in.memory_size;
    const size_t h = in.memory_size < head_size ? static_cast<size_t>(in.memory_size) : head_size;
    const size_t t = in.memory_size < tail_size ? static_cast<size_t>(in.memory_size) : tail_size;
    head->assign(in.memory, in.memory + h);
    tail->assign(in.memory + (in.memory_size - t), in.memory + in.memory_size);
    return true;
  }
  if (!in.path || !*in.path) return false;
  int fd = open(in.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    *size = static_cast<uint64_t>(st.st_size);
    const size_t h = *size < head_size ? static_cast<size_t>(*size) : head_size;
    const size_t t = *size < tail_size ? static_cast<size_t>(*size) : tail_size;
    head->resize(h);
    tail->resize(t);
    ok = pread(fd, head->data(), h, 0) == static_cast<ssize_t>(h) &&
         pread(fd, tail->data(), t, static_cast<off_t>(*size - t)) == static_cast<ssize_t>(t);
  }
  close(fd);
  return ok;
}

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32_at(const uint8_t* p) { return u16_at(p) | static_cast<uint32_t>(u16_at(p + 2)) << 16; }
uint64_t u64_at(const uint8_t* p) { return u32_at(p) | static_cast<uint64_t>(u32_at(p + 4)) << 32; }

// A RAR 5 variable-length integer at *pos; false past end.
bool rar5_vint(const std::vector<uint8_t>& b, size_t* pos, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && *pos < b.size(); shift += 7) {
    const uint8_t byte = b[(*pos)++];
    *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// What the ZIP end record nearest the end of tail says (APPNOTE 4.3.16,
// 8.5.3, and the ZIP64 locator of 4.3.15). With exact, only a record whose
// comment ends where the input does counts, as at the end of any whole
// ZIP, so that stray bytes in other formats are not taken for one.
enum class zip_end { none, single, volume };

zip_end zip_end_record(const std::vector<uint8_t>& tail, bool exact) {
  for (size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;) {
    if (std::memcmp(tail.data() + at, "PK\x05\x06", 4) != 0) continue;
    if (exact && at + 22 + u16_at(tail.data() + at + 20) != tail.size()) continue;
    const uint16_t disk = u16_at(tail.data() + at + 4);
    const uint16_t central_disk = u16_at(tail.data() + at + 6);
    if ((disk != 0 && disk != 0xFFFF) || (central_disk != 0 && central_disk != 0xFFFF))
      return zip_end::volume;
    // ZIP64 end of central directory locator: total number of disks.
    if (at >= 20 && std::memcmp(tail.data() + at - 20, "PK\x06\x07", 4) == 0 &&
        u32_at(tail.data() + at - 20 + 16) > 1)
      return zip_end::volume;
    return zip_end::single;
  }
  return zip_end::none;
}

// ZIP: an end record of one volume of several, or without an end record a
// split marker at the start (the first volume), or a local header there
// (an archive cut short; a middle volume looks the same but for its name).
archive_fault zip_partial(const std::vector<uint8_t>& head, const std::vector<uint8_t>& tail) {
  switch (zip_end_record(tail, false)) {
    case zip_end::volume:
      return archive_fault::split;
    case zip_end::single:
      return archive_fault::none;
    case zip_end::none:
      break;
  }
  if (head.size() >= 4 && std::memcmp(head.data(), "PK\x07\x08", 4) == 0)
    return archive_fault::split;
  if (head.size() >= 4 && std::memcmp(head.data(), "PK\x03\x04", 4) == 0)
    return archive_fault::incomplete;
  return archive_fault::none;
}

bool all_digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return n > 0;
}

// A name that splitters give their volumes: "x.001" (7-Zip, split, HJSplit),
// "x.z01" (ZIP), "x.r00" and "x.part2.rar" (RAR). A later volume has no
// header of its own, so only its name tells, and only once it failed.
bool volume_name(const std::string& path) {
  const std::string name = base_name(path.c_str());
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const char* ext = name.c_str() + dot + 1;
  const size_t n = name.size() - dot - 1;
  if (n == 3 && all_digits(ext, 3)) return true;
  if (n == 3 && (ascii_lower(ext[0]) == 'z' || ascii_lower(ext[0]) == 'r') &&
      all_digits(ext + 1, 2))
    return true;
  if (n == 3 && ascii_lower(ext[0]) == 'r' && ascii_lower(ext[1]) == 'a' &&
      ascii_lower(ext[2]) == 'r') {
    const size_t part = name.rfind(".part", dot == 0 ? 0 : dot - 1);
    return part != std::string::npos && part + 5 < dot &&
           all_digits(name.c_str() + part + 5, dot - part - 5);
  }
  return false;
}

}  // namespace

archive_fault archive_partial_kind(const archive_raw_input& in, const char* error) {
  std::vector<uint8_t> head, tail;
  uint64_t size = 0;
  // 65535 bytes of ZIP comment after the 22-byte end record, and its
  // ZIP64 locator before it.
  if (raw_ends(in, &head, &tail, &size, 132, 65535 + 22 + 20)) {
    // A DICOM file given where an archive belongs is no volume, whatever
    // its name.
    const bool dicom = head.size() >= 132 && std::memcmp(head.data() + 128, "DICM", 4) == 0;
    if (!in.memory && in.path && !dicom && volume_name(in.path)) return archive_fault::split;
    static const uint8_t k7z[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    static const uint8_t kRar4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    static const uint8_t kRar5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
    archive_fault kind = archive_fault::none;
    if (head.size() >= 32 && std::memcmp(head.data(), k7z, 6) == 0) {
      // Signature header: the next header's offset after these 32 bytes
      // and its size; an archive cut short (or the first volume of a split
      // 7z, which its name tells) ends long before.
      const uint64_t offset = u64_at(head.data() + 12);
      const uint64_t length = u64_at(head.data() + 20);
      if (offset > size || length > size || 32 + offset + length > size)
        kind = archive_fault::incomplete;
    } else if (head.size() >= 12 && std::memcmp(head.data(), kRar4, 7) == 0) {
      // Main archive header (type 73h), flag MHD_VOLUME.
      if (head[9] == 0x73 && (u16_at(head.data() + 10) & 0x0001)) kind = archive_fault::split;
    } else if (head.size() >= 8 && std::memcmp(head.data(), kRar5, 8) == 0) {
      // Main archive header (type 1) after the header CRC: archive flag 1
      // marks a volume.
      size_t pos = 12;
      uint64_t header_size, type, flags, skip, archive_flags;
      if (rar5_vint(head, &pos, &header_size) && rar5_vint(head, &pos, &type) && type == 1 &&
          rar5_vint(head, &pos, &flags) && (!(flags & 1) || rar5_vint(head, &pos, &skip)) &&
          (!(flags & 2) || rar5_vint(head, &pos, &skip)) &&
          rar5_vint(head, &pos, &archive_flags) && (archive_flags & 1))
        kind = archive_fault::split;
    } else {
      kind = zip_partial(head, tail);
    }
    if (kind != archive_fault::none) return kind;
  }
  // liblzma says an xz stream cut short made no progress.
  if (error && (contains_truncated(error) || std::strstr(error, "No progress is possible")))
    return archive_fault::incomplete;
  return archive_fault::none;
}

archive_fault archive_volume_at_open(const archive_raw_input& in) {
  std::vector<uint8_t> head, tail;
  uint64_t size = 0;
  if (!raw_ends(in, &head, &tail, &size, 0, 65535 + 22 + 20)) return archive_fault::none;
  return zip_end_record(tail, true) == zip_end::volume ? archive_fault::split
                                                       : archive_fault::none;
}

