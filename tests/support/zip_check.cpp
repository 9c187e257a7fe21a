// Test-side ZIP structure reader (see zip_check.h).
#include "support/zip_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Little-endian reads, as all ZIP fields are stored; le32 and le64 are built from two halves.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Small files are read once into memory; large ones piece by piece.
struct file_reader {
  int fd = -1;
  uint64_t size = 0;
  std::vector<uint8_t> whole;
  void load() {
    // Files over 64 MiB leave whole empty, and a short pread clears it again; either way read
    // falls back to pread for every access.
    if (size > (64u << 20)) return;
    whole.resize(size);
    if (pread(fd, whole.data(), size, 0) != static_cast<ssize_t>(size)) whole.clear();
  }
  bool read(uint64_t at, void* buf, size_t n) const {
    // Written as n > size - at rather than at + n > size so that a huge n cannot wrap around and
    // pass.
    if (at > size || n > size - at) return false;
    if (!whole.empty() || size == 0) {
      if (n) std::memcpy(buf, whole.data() + at, n);
      return true;
    }
    return pread(fd, buf, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
};

// Both arguments always go through as unsigned long long, so each format must use %llu or %llx;
// text longer than the buffer is cut off.
std::string fmt(const char* f, unsigned long long a, unsigned long long b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

}  // namespace

zip_check_result zip_check_file(const std::string& path) {
  zip_check_result r;
  file_reader f;
  f.fd = open(path.c_str(), O_RDONLY);
  if (f.fd < 0) {
    r.error = "cannot open " + path;
    return r;
  }
  struct stat st;
  fstat(f.fd, &st);
  f.size = static_cast<uint64_t>(st.st_size);
  f.load();
  // Closes the descriptor on every return from here on; the return on a failed open has no
  // descriptor to close.
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } close_on_return{f.fd};

  uint8_t end[22];
  // The end record must be exactly the last 22 bytes of the file, so an archive comment after it
  // fails here.
  if (f.size < 22 || !f.read(f.size - 22, end, 22) || le32(end) != 0x06054b50) {
    r.error = "no end record in the last 22 bytes (a comment?)";
    return r;
  }
  // End record fields: entries on this disk at 8, total entries at 10, directory size at 12,
  // directory offset at 16 and comment length at 20.
  uint64_t count = le16(end + 10);
  uint64_t cd_size = le32(end + 12);
  uint64_t cd_start = le32(end + 16);
  if (le16(end + 20) != 0) r.error = "archive comment present";
  if (le16(end + 8) != le16(end + 10)) r.error = "entry counts differ";
  uint64_t tail = 22;
  // The 20-byte ZIP64 locator must sit just before the 22-byte end record (at size - 42), and the
  // 56-byte ZIP64 record must sit just before the locator.
  if (f.size >= 22 + 20 + 56) {
    uint8_t loc[20];
    if (f.read(f.size - 42, loc, 20) && le32(loc) == 0x07064b50) {
      uint64_t at = le64(loc + 8);
      uint8_t z[56];
      if (!f.read(at, z, 56) || le32(z) != 0x06064b50 || at + 56 + 20 + 22 != f.size) {
        r.error = "bad ZIP64 end record";
        return r;
      }
      r.zip64_end = true;
      // 44 is the record size counted after its first 12 bytes (56 - 12); the locator must report
      // one disk.
      if (le64(z + 4) != 44 || le32(loc + 16) != 1) r.error = "ZIP64 end record fields";
      // 32-bit fields either agree or are saturated.
      if ((count != 0xFFFF && count != le64(z + 32)) ||
          (cd_size != 0xFFFFFFFF && cd_size != le64(z + 40)) ||
          (cd_start != 0xFFFFFFFF && cd_start != le64(z + 48)))
        r.error = "end record disagrees with the ZIP64 end record";
      // From here on the 64-bit values replace the 32-bit ones, even if a mismatch was recorded
      // above.
      count = le64(z + 32);
      cd_size = le64(z + 40);
      cd_start = le64(z + 48);
      tail = 22 + 20 + 56;
      if (count < 0xFFFF && cd_start < 0xFFFFFFFF && cd_size < 0xFFFFFFFF)
        r.error = "ZIP64 end record written although nothing needs it";
    }
  }
  if (!r.zip64_end && (count == 0xFFFF || cd_start == 0xFFFFFFFF || cd_size == 0xFFFFFFFF)) {
    r.error = "saturated end record without ZIP64";
    return r;
  }
  // The directory must end right where the end records begin: for example, start 1000, size 200
  // and tail 22 require a file of 1222 bytes.
  if (cd_start + cd_size + tail != f.size) {
    r.error = fmt("central directory at %llu does not end at the end records", cd_start);
    return r;
  }
  std::vector<uint8_t> cd(cd_size);
  if (!f.read(cd_start, cd.data(), cd.size())) {
    r.error = "cannot read central directory";
    return r;
  }
  // expected_offset is where the next local header must start; members are required to follow each
  // other with no gap.
  uint64_t pos = 0, expected_offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > cd.size() || le32(&cd[pos]) != 0x02014b50) {
      r.error = fmt("central header %llu missing", i);
      return r;
    }
    const uint8_t* h = &cd[pos];
    zip_check_entry e{};
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed = le32(h + 20);
    e.size = le32(h + 24);
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.offset = le32(h + 42);
    if (pos + 46 + name_len + extra_len + comment_len > cd.size()) {
      r.error = "central header overruns";
      return r;
    }
    e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    const uint8_t* x = h + 46 + name_len;
    size_t xl = extra_len;
    while (xl >= 4) {
      uint16_t id = le16(x), len = le16(x + 2);
      // An extra field whose length runs past the block ends parsing quietly, and the remaining
      // fields are ignored.
      if (4u + len > xl) break;
      if (id == 1) {
        e.central_zip64 = true;
        const uint8_t* v = x + 4;
        size_t left = len;
        // Takes 8 bytes only for fields saturated at 0xFFFFFFFF, in the fixed order size,
        // compressed, offset; bytes left over mean the extra holds a value whose 32-bit field was
        // not saturated.
        auto take = [&](uint64_t* field) {
          if (*field == 0xFFFFFFFF && left >= 8) {
            *field = le64(v);
            v += 8;
            left -= 8;
          }
        };
        take(&e.size);
        take(&e.compressed);
        take(&e.offset);
        if (left != 0) r.error = "ZIP64 extra holds fields that are not saturated: " + e.name;
      }
      x += 4 + len;
      xl -= 4 + len;
    }
    if (e.size == 0xFFFFFFFF || e.compressed == 0xFFFFFFFF || e.offset == 0xFFFFFFFF)
      r.error = "saturated field without ZIP64 extra: " + e.name;
    if (comment_len) r.error = "member comment: " + e.name;
    // Exactly 0x0800 allows bit 11 (UTF-8 names) and no other bit, which rules out data
    // descriptors and encryption.
    if (e.flags != 0x0800) r.error = fmt("flags %#llx (want UTF-8 only)", e.flags);
    if (!e.name.empty() && e.name.back() == '/') r.error = "folder entry " + e.name;
    if (le16(h + 6) < (e.central_zip64 ? 45 : 20)) r.error = "version needed too low: " + e.name;
    // The local header must carry the same facts.
    uint8_t l[30];
    if (e.offset != expected_offset) {
      r.error = fmt("member at %llu, expected %llu", e.offset, expected_offset);
      return r;
    }
    if (!f.read(e.offset, l, 30) || le32(l) != 0x04034b50) {
      r.error = "local header missing: " + e.name;
      return r;
    }
    size_t lname = le16(l + 26), lextra = le16(l + 28);
    std::vector<uint8_t> lv(lname + lextra);
    f.read(e.offset + 30, lv.data(), lv.size());
    uint64_t lcomp = le32(l + 18), lsize = le32(l + 22);
    // Only the first local extra field is examined; a ZIP64 one must hold 16 bytes, the
    // uncompressed size followed by the compressed size.
    if (lextra >= 4 && le16(&lv[lname]) == 1) {
      e.local_zip64 = true;
      if (le16(&lv[lname + 2]) != 16 || lcomp != 0xFFFFFFFF || lsize != 0xFFFFFFFF)
        r.error = "local ZIP64 extra must carry both sizes: " + e.name;
      else {
        lsize = le64(&lv[lname + 4]);
        lcomp = le64(&lv[lname + 12]);
      }
    }
    if (le16(l + 6) != e.flags || le16(l + 8) != e.method || le32(l + 14) != e.crc32 ||
        lcomp != e.compressed || lsize != e.size ||
        std::string(reinterpret_cast<const char*>(lv.data()), lname) != e.name)
      r.error = "local header disagrees with central header: " + e.name;
    if (e.method == 0 && e.compressed != e.size) r.error = "stored sizes differ: " + e.name;
    // The next member starts after this member's header, name, extra and data: offset 0, name 8,
    // extra 0 and compressed 100 give 138.
    expected_offset = e.offset + 30 + lname + lextra + e.compressed;
    r.entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  // r.error is overwritten by every check that fails, so only the last fault found is reported.
  if (pos != cd.size()) r.error = "central directory has trailing bytes";
  if (expected_offset != cd_start) r.error = "bytes between the last member and the directory";
  return r;
}
