// Archive reader over libarchive: open, walk entries, read each whole.
#include "engine/archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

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

archive_raw_input raw_of(const archive_reader* r) {
  return archive_raw_input{r->path.c_str(), r->memory, r->memory_size};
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

// An entry stopped by the expansion guard, or not read since the package's
// share is spent. Returns -1.
int stop_expansion(archive_reader* reader, char* message, size_t message_size) {
  reader->fault = archive_fault::expansion;
  expansion_stop_note(reader->budget, message, message_size);
  return -1;
}

// After an open: a reader refused whole (refused set, no handle kept when
// libarchive could not open it) when the input shows itself to be one
// volume of several or, unopened, an archive cut short. false when
// libarchive could not open an input that shows neither.
bool settle_open(archive_reader* r, bool opened) {
  const archive_raw_input in = raw_of(r);
  r->refused =
      opened ? archive_volume_at_open(in) : archive_partial_kind(in, error_text(r->archive));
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
      reader->fault = archive_partial_kind(raw_of(reader), error);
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
  if (budget->stopped) {
    expansion_begin_item(budget, 0);
    return stop_expansion(reader, message, message_size);
  }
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
        reader->fault = archive_partial_kind(raw_of(reader), error);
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
        return stop_expansion(reader, message, message_size);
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
      reader->fault = archive_partial_kind(raw_of(reader), nullptr);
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
