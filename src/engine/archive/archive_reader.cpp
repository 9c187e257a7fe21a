// Archive reader over libarchive: open, walk entries, read each whole.
#include "engine/archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "engine/common/text.h"

namespace {

constexpr size_t kBlockSize = 262144;       // libarchive's read block for files
constexpr size_t kUnknownSizeStart = 1048576;  // first buffer when the header gives no size
constexpr size_t kTailScratch = 65536;      // probe read once the buffer is full
constexpr uint64_t kTrustedHeader = 64u << 20;  // most a header's size alone may allocate

constexpr const char* kArchiveSuffixes[] = {".zip", ".rar", ".7z",  ".tar", ".gz",
                                            ".tgz", ".xz",  ".bz2", ".cab", ".iso"};

// The C locale's folding, whatever locale the program has set.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const char* error_text(struct archive* a) {
  const char* s = a ? archive_error_string(a) : nullptr;
  return s ? s : "";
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

}  // namespace

archive_reader* archive_reader_open_file(const char* path, char* message, size_t message_size) {
  archive_reader_ptr r = make_reader(message, message_size);
  if (!r) return nullptr;
  if (archive_read_open_filename(r->archive, path, kBlockSize) != ARCHIVE_OK) {
    set_message(message, message_size, "打不开压缩包：%s", error_text(r->archive));
    return nullptr;
  }
  struct stat st;
  if (stat(path, &st) == 0) r->total_size = static_cast<int64_t>(st.st_size);
  try {
    r->path = path;
  } catch (const std::bad_alloc&) {
    r->path.clear();  // only the entry count needs it
  }
  return r.release();
}

archive_reader* archive_reader_open_memory(const void* data, size_t size, char* message,
                                           size_t message_size) {
  archive_reader_ptr r = make_reader(message, message_size);
  if (!r) return nullptr;
  r->memory = static_cast<const uint8_t*>(data);
  r->memory_size = size;
  if (archive_read_open_memory(r->archive, data, size) != ARCHIVE_OK) {
    set_message(message, message_size, "打不开内嵌压缩包：%s", error_text(r->archive));
    return nullptr;
  }
  r->total_size = static_cast<int64_t>(size);
  return r.release();
}

int archive_reader_next(archive_reader* reader, char* name, size_t name_size, uint64_t* size,
                        char* message, size_t message_size) {
  if (!reader || !reader->archive) {
    set_message(message, message_size, "读取条目失败：%s", "");
    return -1;
  }
  utf8_names utf8;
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
      set_message(message, message_size, "读取条目失败：%s", error_text(reader->archive));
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
    if (size) {
      int64_t s = archive_entry_size(e);
      *size = s > 0 ? static_cast<uint64_t>(s) : 0;
    }
    return 1;
  }
}

int archive_reader_read_limited(archive_reader* reader, std::vector<uint8_t>* out,
                                uint64_t limit, char* message, size_t message_size) {
  if (out) out->clear();
  if (!reader || !reader->archive || !reader->entry || !out) return -1;
  // Read the entry once; a second call finds the data already consumed.
  struct archive_entry* e = reader->entry;
  reader->entry = nullptr;

  int64_t header_size = archive_entry_size(e);
  if (header_size > 0 && static_cast<uint64_t>(header_size) > limit) {
    set_message(message, message_size, "条目过大：%lld 字节，超过 %llu 字节的上限",
                static_cast<long long>(header_size), static_cast<unsigned long long>(limit));
    return -1;
  }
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
    for (;;) {
      la_ssize_t n;
      if (used < out->size()) {
        n = archive_read_data(reader->archive, out->data() + used, out->size() - used);
      } else {
        // Full: probe for more before growing, so that an entry whose header
        // told its size needs no larger buffer for the final end-of-data read.
        if (scratch.empty()) scratch.resize(kTailScratch);
        n = archive_read_data(reader->archive, scratch.data(), scratch.size());
        if (n > 0) {
          uint64_t want = static_cast<uint64_t>(used) + static_cast<uint64_t>(n);
          if (want > limit) {
            out->clear();
            set_message(message, message_size, "条目解压后超过 %llu 字节的上限",
                        static_cast<unsigned long long>(limit));
            return -1;
          }
          uint64_t grown = used < kUnknownSizeStart ? kUnknownSizeStart : 2 * uint64_t(used);
          if (known >= want && grown > known) grown = known;
          if (grown < want) grown = want;
          if (grown > limit) grown = limit;
          out->resize(static_cast<size_t>(grown));
          std::memcpy(out->data() + used, scratch.data(), static_cast<size_t>(n));
          used += static_cast<size_t>(n);
          continue;
        }
      }
      if (n < 0) {
        out->clear();
        set_message(message, message_size, "解压条目失败：%s", error_text(reader->archive));
        return -1;
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    out->resize(used);
    return 0;
  } catch (const std::bad_alloc&) {
    out->clear();
    out->shrink_to_fit();
    set_message(message, message_size, "内存不足");
    return -1;
  }
}

int archive_reader_read_current(archive_reader* reader, std::vector<uint8_t>* out,
                                char* message, size_t message_size) {
  return archive_reader_read_limited(reader, out, kArchiveEntryLimit, message, message_size);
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
