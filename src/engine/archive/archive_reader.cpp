// Archive reader over libarchive: open, walk entries, read each whole.
#include "engine/archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "engine/common/text.h"

uint64_t g_archive_expansion_floor = kArchiveExpansionFloor;
uint64_t g_archive_package_expansion_floor = kArchivePackageExpansionFloor;

namespace {

constexpr size_t kBlockSize = 262144;       // libarchive's read block for files
// Most asked of libarchive in one read, so that the expansion guard looks
// often enough, and the raw bytes of a first read it cannot attribute stay
// few.
constexpr size_t kReadChunk = 1048576;
constexpr char kEncryptedText[] = "压缩包已加密，请先解密后再处理";
constexpr char kIncompleteText[] =
    "压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理";
constexpr char kHaltedText[] =
    "压缩包其余部分未读取：要跳过的条目解压后超出上限（疑似压缩炸弹或条目过大）";
constexpr size_t kUnknownSizeStart = 1048576;  // first buffer when the header gives no size
constexpr size_t kTailScratch = 65536;      // probe read once the buffer is full
// Most a header's size alone may allocate: a header may lie, and every
// entry of a package whose headers claim tens of MiB over a few bytes of
// data must not cost that much zero-filling. A slice fits at once; a larger
// entry grows as its data arrives.
constexpr uint64_t kTrustedHeader = 4u << 20;

constexpr const char* kArchiveSuffixes[] = {".zip", ".rar", ".7z",  ".tar", ".gz",
                                            ".tgz", ".xz",  ".bz2", ".cab", ".iso"};

// The C locale's folding, whatever locale the program has set.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const char* error_text(struct archive* a) {
  const char* s = a ? archive_error_string(a) : nullptr;
  return s ? s : "";
}

bool contains_truncated(const char* text) {
  static const char kWord[] = "truncated";
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    while (kWord[i] && ascii_lower(p[i]) == kWord[i]) ++i;
    if (!kWord[i]) return true;
  }
  return false;
}

// The raw input of a reader: a file by its path, or a buffer.
struct raw_input {
  const char* path;
  const uint8_t* memory;
  uint64_t memory_size;
};

// The first head_size bytes and the last tail_size bytes of the raw input
// (fewer when it is shorter) and its size. A file that is not a regular
// file is not read again. false when nothing can be read.
bool raw_ends(const raw_input& in, std::vector<uint8_t>* head, std::vector<uint8_t>* tail,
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

// Whether the raw input shows itself to be one volume of a split archive
// (its own structure says so, for ZIP and RAR, or its name is a volume's)
// or an archive cut short (7z and ZIP structure, or libarchive's text about
// the failure); none otherwise.
archive_fault partial_kind(const raw_input& in, const char* error) {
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

// An archive that opened but whose ZIP end record says it is one volume of
// several: whatever entries it begins with, it is never the package.
archive_fault volume_at_open(const raw_input& in) {
  std::vector<uint8_t> head, tail;
  uint64_t size = 0;
  if (!raw_ends(in, &head, &tail, &size, 0, 65535 + 22 + 20)) return archive_fault::none;
  return zip_end_record(tail, true) == zip_end::volume ? archive_fault::split
                                                       : archive_fault::none;
}

raw_input raw_of(const archive_reader* r) {
  return raw_input{r->path.c_str(), r->memory, r->memory_size};
}

// libarchive converts entry names through the calling thread's locale; under
// the C locale every non-ASCII name (UTF-8 flagged ZIP, 7z's UTF-16) is lost.
// Header reads run under C.UTF-8 so that names always come out as UTF-8.
class utf8_names {
 public:
  utf8_names() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8) old_ = uselocale(utf8);
  }
  ~utf8_names() {
    if (old_) uselocale(old_);
  }
  utf8_names(const utf8_names&) = delete;
  utf8_names& operator=(const utf8_names&) = delete;

 private:
  locale_t old_ = nullptr;
};

// A zero-filled reader with a handle that reads every filter and format.
archive_reader_ptr make_reader(char* message, size_t message_size) {
  archive_reader_ptr r(new (std::nothrow) archive_reader());
  if (!r) return r;
  r->own_budget = archive_reader_new_budget();
  r->budget = &r->own_budget;
  r->archive = archive_read_new();
  if (!r->archive) {
    set_message(message, message_size, "无法创建 libarchive 句柄");
    r.reset();
    return r;
  }
  archive_read_support_filter_all(r->archive);
  archive_read_support_format_all(r->archive);
  r->entry_count = -1;
  return r;
}

// An entry stopped by the expansion guard at produced bytes. Returns -1.
int stop_expansion(archive_reader* reader, uint64_t produced, char* message,
                   size_t message_size) {
  reader->fault = archive_fault::expansion;
  expansion_stop_text(message, message_size, produced);
  return -1;
}

// After an open: a reader refused whole (refused set, no handle kept when
// libarchive could not open it) when the input shows itself to be one
// volume of several or, unopened, an archive cut short. false when
// libarchive could not open an input that shows neither.
bool settle_open(archive_reader* r, bool opened) {
  const raw_input in = raw_of(r);
  r->refused = opened ? volume_at_open(in) : partial_kind(in, error_text(r->archive));
  if (r->refused == archive_fault::none) return opened;
  if (!opened) {
    archive_read_free(r->archive);
    r->archive = nullptr;
  }
  return true;
}

// An entry refused by the size limit: by its header's size when size is
// not 0, else by its data. A nested archive is named as one, since the
// user packed it and may unpack it. Returns -1.
int stop_at_limit(archive_reader* reader, struct archive_entry* e, uint64_t size,
                  uint64_t limit, char* message, size_t message_size) {
  reader->fault = archive_fault::expansion;
  expansion_stop_item(reader->budget);
  const char* path = archive_entry_pathname_utf8(e);
  if (!path) path = archive_entry_pathname(e);
  const bool nested = path && archive_reader_is_archive_name(path);
  const char* what = nested ? "内嵌压缩包" : "条目";
  const char* done = nested ? "未打开" : "未读取";
  char limit_text[32];
  expansion_limit_text(limit_text, sizeof limit_text, limit);
  if (size) {
    char size_text[32];
    expansion_size_text(size_text, sizeof size_text, size);
    set_message(message, message_size, "%s %s，超过 %s 的上限，%s", what, size_text, limit_text,
                done);
  } else {
    set_message(message, message_size, "%s解压后超过 %s 的上限，%s", what, limit_text, done);
  }
  return -1;
}

// Whether passing an entry's data unpacks it: behind a compression filter,
// and in formats that compress entries together. ZIP, tar, cpio and ISO
// images seek or step over the stored bytes.
bool skip_unpacks(struct archive* a) {
  const int filters = archive_filter_count(a);
  for (int i = 0; i < filters; ++i)
    if (archive_filter_code(a, i) != ARCHIVE_FILTER_NONE) return true;
  switch (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
    case ARCHIVE_FORMAT_TAR:
    case ARCHIVE_FORMAT_CPIO:
    case ARCHIVE_FORMAT_ISO9660:
    case ARCHIVE_FORMAT_AR:
      return false;
    default:
      return true;
  }
}

// Before the next header: passing what is left of the current entry costs
// the package's budget where it unpacks. false (reader halted) when that
// is unknown or more than the budget allows.
bool pass_entry(archive_reader* reader) {
  const int64_t left = reader->entry_left;
  reader->entry_left = 0;
  if (left == 0 || !skip_unpacks(reader->archive)) return true;
  expansion_budget* budget = reader->budget;
  const int64_t raw = archive_filter_bytes(reader->archive, -1);
  if (raw > reader->raw_seen) reader->raw_seen = raw;
  if (!reader->nested && static_cast<uint64_t>(reader->raw_seen) > budget->input)
    budget->input = static_cast<uint64_t>(reader->raw_seen);
  if (left < 0 || static_cast<uint64_t>(left) > expansion_package_room(budget)) {
    reader->halted = true;
    expansion_stop_item(budget);
    return false;
  }
  budget->produced += static_cast<uint64_t>(left);
  return true;
}

}  // namespace

archive_reader* archive_reader_open_file(const char* path, char* message, size_t message_size) {
  archive_reader_ptr r = make_reader(message, message_size);
  if (!r) return nullptr;
  try {
    r->path = path;
  } catch (const std::bad_alloc&) {
    r->path.clear();  // only the entry count and the volume test by name need it
  }
  const bool opened = archive_read_open_filename(r->archive, path, kBlockSize) == ARCHIVE_OK;
  if (!settle_open(r.get(), opened)) {
    set_message(message, message_size, "打不开压缩包：%s", error_text(r->archive));
    return nullptr;
  }
  struct stat st;
  if (stat(path, &st) == 0) r->total_size = static_cast<int64_t>(st.st_size);
  return r.release();
}

archive_reader* archive_reader_open_memory(const void* data, size_t size, char* message,
                                           size_t message_size) {
  archive_reader_ptr r = make_reader(message, message_size);
  if (!r) return nullptr;
  r->memory = static_cast<const uint8_t*>(data);
  r->memory_size = size;
  // Handed to libarchive in blocks like a file, not whole, so that the raw
  // bytes consumed follow each entry as it is read (the expansion guard).
  const bool opened = archive_read_open_memory2(r->archive, data, size, kBlockSize) == ARCHIVE_OK;
  if (!settle_open(r.get(), opened)) {
    set_message(message, message_size, "打不开内嵌压缩包：%s", error_text(r->archive));
    return nullptr;
  }
  r->total_size = static_cast<int64_t>(size);
  return r.release();
}

int archive_reader_next(archive_reader* reader, char* name, size_t name_size, uint64_t* size,
                        char* message, size_t message_size) {
  if (reader && reader->refused != archive_fault::none) {
    reader->fault = reader->refused;
    set_message(message, message_size, "读取条目失败：%s", archive_fault_text(reader->refused));
    return -1;
  }
  if (!reader || !reader->archive) {
    set_message(message, message_size, "读取条目失败：%s", "");
    return -1;
  }
  utf8_names utf8;
  reader->fault = archive_fault::none;
  if (reader->halted || !pass_entry(reader)) {
    reader->entry = nullptr;
    reader->fault = archive_fault::halted;
    set_message(message, message_size, "读取条目失败：%s", kHaltedText);
    return -1;
  }
  // Where the entry's raw bytes begin: before its header, since filters
  // (bzip2 above all) decompress ahead of the header they give; for the
  // first entry at the start, since opening decompresses ahead too.
  reader->entry_raw_start = reader->yielded ? archive_filter_bytes(reader->archive, -1) : 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(reader->archive, &e);
    if (rc == ARCHIVE_WARN) {
      if (!e) continue;
    } else if (rc == ARCHIVE_EOF) {
      reader->entry = nullptr;
      return 0;
    } else if (rc != ARCHIVE_OK) {
      reader->entry = nullptr;
      const char* error = error_text(reader->archive);
      reader->fault = partial_kind(raw_of(reader), error);
      if (reader->fault == archive_fault::none &&
          (archive_read_has_encrypted_entries(reader->archive) > 0 ||
           (e && archive_entry_is_encrypted(e))))
        reader->fault = archive_fault::encrypted;
      set_message(message, message_size, "读取条目失败：%s", error);
      return -1;
    }
    reader->entry = e;
    if (archive_entry_filetype(e) == AE_IFDIR) {
      archive_read_data_skip(reader->archive);
      continue;
    }
    const char* fmt = archive_format_name(reader->archive);
    if (fmt && *fmt) set_message(reader->format_name, sizeof reader->format_name, "%s", fmt);
    const char* path = archive_entry_pathname_utf8(e);
    if (!path) path = archive_entry_pathname(e);
    set_message(name, name_size, "%s", path ? path : "");
    const int64_t header_size = archive_entry_size(e);
    if (size) *size = header_size > 0 ? static_cast<uint64_t>(header_size) : 0;
    reader->entry_left =
        header_size > 0 ? header_size : archive_entry_size_is_set(e) ? 0 : -1;
    reader->yielded = true;
    return 1;
  }
}

int archive_reader_read_limited(archive_reader* reader, std::vector<uint8_t>* out,
                                uint64_t limit, char* message, size_t message_size) {
  if (out) out->clear();
  if (reader) reader->fault = archive_fault::none;
  if (!reader || !reader->archive || !reader->entry || !out) return -1;
  // Read the entry once; a second call finds the data already consumed.
  struct archive_entry* e = reader->entry;
  reader->entry = nullptr;

  // No passphrase is ever asked: an encrypted entry is not decompressed,
  // and passing it reads no more than its stored bytes.
  if (archive_entry_is_data_encrypted(e)) {
    reader->entry_left = 0;
    reader->fault = archive_fault::encrypted;
    set_message(message, message_size, "条目已加密，无法读取");
    return -1;
  }
  expansion_budget* budget = reader->budget;
  if (budget->stopped) return stop_expansion(reader, budget->produced, message, message_size);
  int64_t header_size = archive_entry_size(e);
  if (header_size > 0 && static_cast<uint64_t>(header_size) > limit)
    return stop_at_limit(reader, e, static_cast<uint64_t>(header_size), limit, message,
                         message_size);
  expansion_begin_item(budget, 0);
  try {
    // Size the buffer from the header, but a header alone (which may lie)
    // commits at most kTrustedHeader bytes; beyond that the data must arrive.
    uint64_t known = header_size > 0 ? static_cast<uint64_t>(header_size) : 0;
    uint64_t capacity = known ? known : kUnknownSizeStart;
    if (capacity > kTrustedHeader) capacity = kTrustedHeader;
    if (capacity > limit) capacity = limit;
    out->resize(static_cast<size_t>(capacity));
    size_t used = 0;
    std::vector<uint8_t> scratch;
    // Raw input bytes read for this entry; the start moves down when the
    // count does (7z seeks back from its index at the end to the data).
    int64_t raw_start = reader->entry_raw_start;
    for (;;) {
      la_ssize_t n;
      if (used < out->size()) {
        size_t room = out->size() - used;
        if (room > kReadChunk) room = kReadChunk;
        n = archive_read_data(reader->archive, out->data() + used, room);
      } else {
        // Full: probe for more before growing, so that an entry whose header
        // told its size needs no larger buffer for the final end-of-data read.
        if (scratch.empty()) scratch.resize(kTailScratch);
        n = archive_read_data(reader->archive, scratch.data(), scratch.size());
        if (n > 0) {
          uint64_t want = static_cast<uint64_t>(used) + static_cast<uint64_t>(n);
          if (want > limit) {
            out->clear();
            out->shrink_to_fit();
            reader->entry_left = known > want ? static_cast<int64_t>(known - want) : -1;
            return stop_at_limit(reader, e, 0, limit, message, message_size);
          }
        }
      }
      if (n < 0) {
        out->clear();
        reader->entry_left = 0;  // a damaged stream ends the walk soon anyway
        const char* error = error_text(reader->archive);
        reader->fault = partial_kind(raw_of(reader), error);
        set_message(message, message_size, "解压条目失败：%s", error);
        return -1;
      }
      if (n == 0) break;
      const uint64_t total = static_cast<uint64_t>(used) + static_cast<uint64_t>(n);
      // The expansion guard, before the buffer grows any further.
      const int64_t raw = archive_filter_bytes(reader->archive, -1);
      if (raw < raw_start) raw_start = raw;
      if (raw > reader->raw_seen) reader->raw_seen = raw;
      if (!reader->nested && static_cast<uint64_t>(reader->raw_seen) > budget->input)
        budget->input = static_cast<uint64_t>(reader->raw_seen);
      budget->item_input = static_cast<uint64_t>(raw - raw_start);
      if (!expansion_add(budget, static_cast<uint64_t>(n))) {
        out->clear();
        out->shrink_to_fit();
        reader->entry_left = known > total ? static_cast<int64_t>(known - total) : -1;
        return stop_expansion(reader, total, message, message_size);
      }
      if (used == out->size()) {
        uint64_t grown = used < kUnknownSizeStart ? kUnknownSizeStart : 2 * uint64_t(used);
        if (known >= total && grown > known) grown = known;
        if (grown < total) grown = total;
        if (grown > limit) grown = limit;
        out->resize(static_cast<size_t>(grown));
        std::memcpy(out->data() + used, scratch.data(), static_cast<size_t>(n));
      }
      used = static_cast<size_t>(total);
    }
    out->resize(used);
    reader->entry_left = 0;
    // Some readers (RAR 5 volumes) end an entry quietly where the data stops.
    if (archive_entry_size_is_set(e) && known > used) {
      out->clear();
      reader->fault = partial_kind(raw_of(reader), nullptr);
      set_message(message, message_size, "条目不完整：应有 %llu 字节，只读到 %llu 字节",
                  static_cast<unsigned long long>(known), static_cast<unsigned long long>(used));
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    out->clear();
    out->shrink_to_fit();
    set_message(message, message_size, "内存不足");
    return -1;
  }
}

archive_fault archive_reader_fault(const archive_reader* reader) {
  return reader ? reader->fault : archive_fault::none;
}

const char* archive_fault_text(archive_fault fault) {
  switch (fault) {
    case archive_fault::encrypted:
      return kEncryptedText;
    case archive_fault::incomplete:
    case archive_fault::split:
      return kIncompleteText;
    case archive_fault::halted:
      return kHaltedText;
    default:
      return "";
  }
}

int archive_reader_read_current(archive_reader* reader, std::vector<uint8_t>* out,
                                char* message, size_t message_size) {
  return archive_reader_read_limited(reader, out, kArchiveEntryLimit, message, message_size);
}

void archive_reader_guard_with(archive_reader* nested, archive_reader* outer) {
  if (!nested || !outer || nested == outer) return;
  nested->budget = outer->budget;
  nested->nested = true;
}

expansion_budget archive_reader_new_budget() {
  return expansion_budget_make(g_archive_expansion_floor, g_archive_package_expansion_floor);
}

void archive_reader_set_budget(archive_reader* reader, expansion_budget* budget) {
  if (!reader || !budget) return;
  reader->budget = budget;
  reader->nested = false;
}

int64_t archive_reader_consumed(const archive_reader* reader) {
  if (!reader || !reader->archive) return 0;
  return archive_filter_bytes(reader->archive, -1);
}

int64_t archive_reader_entry_count(archive_reader* reader) {
  if (!reader || !reader->archive) return 0;
  if (reader->entry_count >= 0) return reader->entry_count;
  if (archive_file_count(reader->archive) == 0) return 0;  // format not known yet
  reader->entry_count = 0;
  if (reader->path.empty() || archive_format(reader->archive) != ARCHIVE_FORMAT_7ZIP ||
      archive_filter_count(reader->archive) != 1 ||
      archive_filter_code(reader->archive, 0) != ARCHIVE_FILTER_NONE)
    return 0;
  // Headers only: 7z defers skipping data until some data is read, and no
  // data is ever read here, so nothing is decompressed.
  struct archive* list = archive_read_new();
  if (!list) return 0;
  archive_read_support_format_7zip(list);
  int64_t count = 0;
  bool complete = false;
  if (archive_read_open_filename(list, reader->path.c_str(), kBlockSize) == ARCHIVE_OK) {
    for (;;) {
      struct archive_entry* e = nullptr;
      int rc = archive_read_next_header(list, &e);
      if (rc == ARCHIVE_EOF) {
        complete = true;
        break;
      }
      // A warning without an entry ends the listing: the count is only a
      // guide, and must never keep the job waiting.
      if ((rc != ARCHIVE_OK && rc != ARCHIVE_WARN) || !e) break;
      if (archive_entry_filetype(e) != AE_IFDIR) ++count;
    }
  }
  archive_read_free(list);
  if (complete) reader->entry_count = count;
  return reader->entry_count;
}

int64_t archive_reader_total(const archive_reader* reader) {
  return reader ? reader->total_size : 0;
}

const char* archive_reader_format_name(const archive_reader* reader) {
  if (!reader) return "";
  if (reader->format_name[0]) return reader->format_name;
  if (reader->archive) {
    const char* fmt = archive_format_name(reader->archive);
    return fmt ? fmt : "";
  }
  return "";
}

void archive_reader_close(archive_reader* reader) {
  if (!reader) return;
  if (reader->archive) archive_read_free(reader->archive);
  delete reader;
}

int has_suffix(const char* name, const char* suffix) {
  size_t n = std::strlen(name);
  size_t s = std::strlen(suffix);
  if (n < s) return 0;
  const char* tail = name + (n - s);
  for (size_t i = 0; i < s; ++i) {
    if (ascii_lower(tail[i]) != ascii_lower(suffix[i])) return 0;
  }
  return 1;
}

int archive_reader_is_archive_name(const char* name) {
  for (const char* suffix : kArchiveSuffixes) {
    if (has_suffix(name, suffix)) return 1;
  }
  return 0;
}
