// ZIP container writer (PKWARE APPNOTE 6.3) over libdeflate.
#include "engine/zip/zip_writer.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

namespace {

// APPNOTE 4.3.7 / 4.3.12 / 4.3.16 / 4.3.14 / 4.3.15 signatures.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;

constexpr size_t kLocalHeaderSize = 30;    // APPNOTE 4.3.7
constexpr size_t kCentralHeaderSize = 46;  // APPNOTE 4.3.12
constexpr size_t kZip64EndSize = 56;       // APPNOTE 4.3.14, version 1 record

constexpr uint16_t kZip64ExtraId = 0x0001;  // APPNOTE 4.5.3
constexpr uint16_t kFlagUtf8 = 0x0800;      // general purpose bit 11, APPNOTE 4.4.4
constexpr uint16_t kVersionDefault = 20;    // deflate, APPNOTE 4.4.3.2
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;    // host system 3, APPNOTE 4.4.2
constexpr uint32_t kUnixRegular0644 = 0100644u << 16;  // external attributes, Unix mode

constexpr uint32_t kMax32 = 0xFFFFFFFFu;  // a 32-bit field at this value defers to ZIP64
constexpr uint16_t kMax16 = 0xFFFF;

constexpr int kDeflateLevel = 6;
constexpr size_t kFileBuffer = 1 << 20;

// One record per appended member, kept in memory until finalize writes the central directory;
// offset is where that member's local header begins in the file.
struct central_entry {
  std::string name;
  uint32_t crc32;
  uint64_t compressed;
  uint64_t size;
  uint64_t offset;
  uint16_t method;
};

struct compressor_free {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread keeps zip_member_compress thread-safe without
// allocating its tables for every member.
libdeflate_compressor* thread_compressor() {
  // Allocated once per thread on first use; if allocation fails the pointer stays null for that
  // thread, so every later zip_member_compress there returns -1.
  thread_local std::unique_ptr<libdeflate_compressor, compressor_free> c(
      libdeflate_alloc_compressor(kDeflateLevel));
  return c.get();
}

// ZIP fields are little-endian, so the low byte goes first.
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Saturates: a value of 0xFFFFFFFF or more becomes 0xFFFFFFFF, and the real value must then appear
// in the ZIP64 extra field, which is why every ZIP64 test uses >= rather than >.
uint32_t field32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

}  // namespace

struct zip_writer {
  FILE* file = nullptr;
  // Doubles as the next member's local header offset and, at finalize, as the central directory's
  // start.
  uint64_t offset = 0;  // bytes written so far
  bool failed = false;
  int error = 0;  // errno of the first failed write
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  dev_t dev = 0;  // identity of the file, so that a folder walk can skip it
  ino_t ino = 0;
  std::vector<central_entry> entries;
  std::unique_ptr<char[]> buffer;
};

namespace {

// Failure is sticky: after the first short write every call refuses, so error keeps the first
// write's errno. EIO stands in when fwrite left errno at 0.
bool write_bytes(zip_writer* w, const void* p, size_t n) {
  if (w->failed) return false;
  if (n && std::fwrite(p, 1, n, w->file) != n) {
    w->failed = true;
    w->error = errno ? errno : EIO;
    return false;
  }
  w->offset += n;
  return true;
}

// The writer's modification stamp, local time in MS-DOS form (APPNOTE 4.4.6).
void set_dos_stamp(zip_writer* w) {
  time_t now = std::time(nullptr);
  struct tm t;
  // The MS-DOS year counts from 1980, so earlier clocks, or a failed conversion, fall back to
  // 1980-01-01.
  if (!localtime_r(&now, &t) || t.tm_year < 80) {
    w->dos_time = 0;
    // Month 1 in bits 5 to 8, day 1 in bits 0 to 4, year offset 0.
    w->dos_date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Seconds are stored halved in 5 bits. For example, 14:30:59 gives (14<<11)|(30<<5)|29 = 29661.
  // Every member of this writer shares this one stamp.
  w->dos_time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  w->dos_date =
      static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

// Buffering, the time stamp and the file's identity of a freshly opened
// writer.
void start_writer(zip_writer* w) {
  // setvbuf must precede any I/O on the stream, which holds here. If the allocation fails, stdio's
  // default buffering is kept. The buffer is freed only when the writer is deleted, after the
  // stream is closed.
  w->buffer.reset(new (std::nothrow) char[kFileBuffer]);
  if (w->buffer) std::setvbuf(w->file, w->buffer.get(), _IOFBF, kFileBuffer);
  set_dos_stamp(w);
  struct stat st;
  // If fstat fails, ino stays 0 and zip_writer_is_file never matches.
  if (fstat(fileno(w->file), &st) == 0) {
    w->dev = st.st_dev;
    w->ino = st.st_ino;
  }
}

}  // namespace

int zip_writer_open(zip_writer** out, const char* path) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  *out = nullptr;
  std::unique_ptr<zip_writer> w(new (std::nothrow) zip_writer());
  if (!w) {
    errno = ENOMEM;
    return -1;
  }
  // "wb" creates or truncates the file; on failure errno is left as fopen set it.
  w->file = std::fopen(path, "wb");
  if (!w->file) return -1;
  start_writer(w.get());
  *out = w.release();
  return 0;
}

int zip_writer_open_fd(zip_writer** out, int fd) {
  if (!out || fd < 0) {
    // The descriptor is owned from entry, so every failing path closes it.
    if (fd >= 0) close(fd);
    errno = EINVAL;
    return -1;
  }
  *out = nullptr;
  std::unique_ptr<zip_writer> w(new (std::nothrow) zip_writer());
  if (!w) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  w->file = fdopen(fd, "wb");
  if (!w->file) {
    // close may overwrite errno, so fdopen's errno is restored for the caller.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  start_writer(w.get());
  *out = w.release();
  return 0;
}

bool zip_writer_is_file(const zip_writer* w, dev_t dev, ino_t ino) {
  return w && w->ino != 0 && w->dev == dev && w->ino == ino;
}

int zip_member_compress(const void* data, size_t size, zip_member* out) {
  if (!out || (!data && size)) return -1;
  try {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    out->size = size;
    out->crc32 = size ? libdeflate_crc32(0, bytes, size) : 0;
    out->data.clear();
    libdeflate_compressor* c = thread_compressor();
    if (!c) return -1;
    if (size) {
      out->data.resize(libdeflate_deflate_compress_bound(c, size));
      size_t n = libdeflate_deflate_compress(c, bytes, size, out->data.data(), out->data.size());
      // n is 0 when the output did not fit the buffer. For example, 100 random bytes that deflate
      // to 105 give n >= size, and the bytes are stored instead.
      if (n > 0 && n < size) {
        out->data.resize(n);
        out->method = 8;
        return 0;
      }
    }
    // Incompressible (or empty): store, as deflate would only add bytes.
    out->data.assign(bytes, bytes + size);
    out->method = 0;
    return 0;
  } catch (const std::bad_alloc&) {
    // A bad_alloc can come from resize or assign; the partial buffer is released.
    out->data.clear();
    out->data.shrink_to_fit();
    return -1;
  }
}

int zip_writer_append(zip_writer* w, const char* name, const zip_member* member) {
  if (!w || !name || !member || w->failed || !w->file) return -1;
  size_t name_len = std::strlen(name);
  if (name_len > kMax16) return -1;
  if (member->method != 0 && member->method != 8) return -1;
  // Stored data goes into the file verbatim, so its length must equal the uncompressed size.
  if (member->method == 0 && member->data.size() != member->size) return -1;
  try {
    // The offset is taken before the header is written, so it points at this member's local
    // header.
    central_entry e{name, member->crc32, member->data.size(), member->size, w->offset,
                    member->method};
    // APPNOTE 4.5.3: when either size needs ZIP64, the local extra field
    // carries both.
    bool zip64 = e.size >= kMax32 || e.compressed >= kMax32;
    std::string h;
    h.reserve(kLocalHeaderSize + name_len + 20);
    put32(h, kLocalHeaderSig);
    put16(h, zip64 ? kVersionZip64 : kVersionDefault);
    put16(h, kFlagUtf8);
    put16(h, e.method);
    put16(h, w->dos_time);
    put16(h, w->dos_date);
    put32(h, e.crc32);
    put32(h, zip64 ? kMax32 : static_cast<uint32_t>(e.compressed));
    put32(h, zip64 ? kMax32 : static_cast<uint32_t>(e.size));
    put16(h, static_cast<uint16_t>(name_len));
    put16(h, zip64 ? 20 : 0);
    h.append(name, name_len);
    if (zip64) {
      put16(h, kZip64ExtraId);
      put16(h, 16);
      put64(h, e.size);
      put64(h, e.compressed);
    }
    // The entry is recorded before writing. If a write fails, the writer is marked failed, so
    // finalize refuses and this entry never reaches a central directory.
    w->entries.push_back(std::move(e));
    if (!write_bytes(w, h.data(), h.size()) ||
        !write_bytes(w, member->data.data(), member->data.size()))
      return -1;
    return 0;
  } catch (const std::bad_alloc&) {
    w->failed = true;
    return -1;
  }
}

int zip_writer_add_mem(zip_writer* w, const char* name, const void* data, size_t size) {
  zip_member m;
  if (zip_member_compress(data, size, &m) != 0) return -1;
  return zip_writer_append(w, name, &m);
}

int zip_writer_finalize(zip_writer* w) {
  if (!w || !w->file || w->failed) return -1;
  try {
    const uint64_t cd_start = w->offset;
    std::string h;
    for (const central_entry& e : w->entries) {
      // APPNOTE 4.5.3: the central extra holds only the fields whose
      // 32-bit value is saturated, in this order.
      std::string extra;
      if (e.size >= kMax32) put64(extra, e.size);
      if (e.compressed >= kMax32) put64(extra, e.compressed);
      if (e.offset >= kMax32) put64(extra, e.offset);
      bool zip64 = !extra.empty();
      h.clear();
      put32(h, kCentralHeaderSig);
      // Version made by: Unix host in the high byte, spec version 45 in the low byte.
      put16(h, kMadeByUnix | kVersionZip64);
      put16(h, zip64 ? kVersionZip64 : kVersionDefault);
      put16(h, kFlagUtf8);
      put16(h, e.method);
      put16(h, w->dos_time);
      put16(h, w->dos_date);
      put32(h, e.crc32);
      put32(h, field32(e.compressed));
      put32(h, field32(e.size));
      put16(h, static_cast<uint16_t>(e.name.size()));
      put16(h, zip64 ? static_cast<uint16_t>(4 + extra.size()) : 0);
      put16(h, 0);  // comment length
      put16(h, 0);  // disk number start
      put16(h, 0);  // internal attributes
      put32(h, kUnixRegular0644);
      put32(h, field32(e.offset));
      h += e.name;
      if (zip64) {
        put16(h, kZip64ExtraId);
        put16(h, static_cast<uint16_t>(extra.size()));
        h += extra;
      }
      if (!write_bytes(w, h.data(), h.size())) return -1;
    }
    const uint64_t cd_size = w->offset - cd_start;
    const uint64_t count = w->entries.size();
    // The count field is 16 bits wide, so 65535 entries or more need the ZIP64 record, as does a
    // directory offset or size that saturates its 32-bit field.
    const bool zip64_end = count >= kMax16 || cd_start >= kMax32 || cd_size >= kMax32;
    h.clear();
    if (zip64_end) {
      // The locator written after the record must point back at it, so its offset is taken before
      // the record's bytes are added.
      const uint64_t record_at = w->offset;
      put32(h, kZip64EndSig);
      // 56 - 12 = 44: the size field excludes the record's 4-byte signature and the 8-byte size
      // field itself.
      put64(h, kZip64EndSize - 12);  // size of the rest of the record
      put16(h, kMadeByUnix | kVersionZip64);
      put16(h, kVersionZip64);
      put32(h, 0);  // this disk
      put32(h, 0);  // disk with the central directory
      put64(h, count);
      put64(h, count);
      put64(h, cd_size);
      put64(h, cd_start);
      put32(h, kZip64LocatorSig);
      put32(h, 0);  // disk with the ZIP64 end record
      put64(h, record_at);
      put32(h, 1);  // total disks
    }
    put32(h, kEndSig);
    put16(h, 0);
    put16(h, 0);
    // Saturated at 0xFFFF, which sends readers to the ZIP64 record written above.
    put16(h, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
    put16(h, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
    put32(h, field32(cd_size));
    put32(h, field32(cd_start));
    put16(h, 0);  // no comment
    if (!write_bytes(w, h.data(), h.size())) return -1;
  } catch (const std::bad_alloc&) {
    w->failed = true;
    return -1;
  }
  // Close here so that a write deferred to the close is reported.
  FILE* f = w->file;
  // The pointer is cleared first, so zip_writer_end never closes the stream a second time.
  w->file = nullptr;
  // errno is cleared so that a value left from earlier calls is not recorded as this failure.
  errno = 0;
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    w->failed = true;
    // An error from an earlier failed write is kept over the close's error.
    if (w->error == 0) w->error = errno ? errno : EIO;
  }
  return ok ? 0 : -1;
}

int zip_writer_error(const zip_writer* w) { return w ? w->error : 0; }

void zip_writer_end(zip_writer* w) {
  if (!w) return;
  // The stream is still open only when finalize did not run or failed before closing, so it is
  // closed here without reporting errors.
  if (w->file) std::fclose(w->file);
  delete w;
}
