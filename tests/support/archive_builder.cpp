// Archive fixtures through libarchive's writer.
#include "support/archive_builder.h"
#include "support/file_bytes.h"

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Deleter for unique_ptr, so the writer is freed on every return path of build_archive.
struct write_free {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct entry_free {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Prints the library's last error for a, or "?" when a is null or has no message, then aborts, so
// a broken fixture stops the test program at once.
[[noreturn]] void fail(struct archive* a, const char* what) {
  std::fprintf(stderr, "archive_builder: %s: %s\n", what,
               a && archive_error_string(a) ? archive_error_string(a) : "?");
  std::abort();
}

// ARCHIVE_WARN and ARCHIVE_OK pass; only ARCHIVE_FAILED and ARCHIVE_FATAL, which rank below
// ARCHIVE_WARN, abort.
void check(struct archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) fail(a, what);
}

// Write callback: client is the vector handed to archive_write_open, so every block libarchive
// emits is appended there in order.
la_ssize_t append_cb(struct archive*, void* client, const void* buf, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(client);
  const auto* p = static_cast<const uint8_t*>(buf);
  out->insert(out->end(), p, p + n);
  // Reporting all n bytes as taken keeps libarchive from retrying or treating the write as short.
  return static_cast<la_ssize_t>(n);
}

// Picks the container format and, for the compressed tar kinds, stacks one filter on top of the
// pax-restricted tar writer.
void set_kind(struct archive* a, archive_kind kind) {
  switch (kind) {
    case archive_kind::zip:
      check(a, archive_write_set_format_zip(a), "zip format");
      break;
    case archive_kind::seven_zip:
      check(a, archive_write_set_format_7zip(a), "7z format");
      // Low levels keep LZMA's dictionary (and the fixture's cost) small.
      check(a, archive_write_set_format_option(a, "7zip", "compression-level", "1"), "7z level");
      break;
    case archive_kind::tar:
      check(a, archive_write_set_format_pax_restricted(a), "tar format");
      break;
    case archive_kind::tar_gz:
      check(a, archive_write_set_format_pax_restricted(a), "tar format");
      check(a, archive_write_add_filter_gzip(a), "gzip filter");
      break;
    case archive_kind::tar_xz:
      check(a, archive_write_set_format_pax_restricted(a), "tar format");
      check(a, archive_write_add_filter_xz(a), "xz filter");
      check(a, archive_write_set_filter_option(a, "xz", "compression-level", "1"), "xz level");
      break;
    case archive_kind::tar_bz2:
      check(a, archive_write_set_format_pax_restricted(a), "tar format");
      check(a, archive_write_add_filter_bzip2(a), "bzip2 filter");
      break;
  }
}

// libarchive's writers convert names through the thread's locale; under the
// C locale they drop or refuse non-ASCII names.
class utf8_locale {
 public:
  // If C.UTF-8 cannot be made, loc_ stays null and the thread keeps its current locale.
  utf8_locale() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (loc_) old_ = uselocale(loc_);
  }
  // Restores the previous thread locale before freeing the one installed, and only when one was
  // installed.
  ~utf8_locale() {
    if (loc_) {
      uselocale(old_);
      freelocale(loc_);
    }
  }

 private:
  locale_t loc_;
  locale_t old_ = nullptr;
};

}  // namespace

std::vector<uint8_t> build_archive(archive_kind kind, const std::vector<archive_member>& members) {
  // Declared first so it is destroyed last, after the writer is freed, which keeps the UTF-8
  // locale in force for every libarchive call here.
  utf8_locale utf8;
  std::vector<uint8_t> out;
  std::unique_ptr<struct archive, write_free> a(archive_write_new());
  if (!a) fail(nullptr, "archive_write_new");
  set_kind(a.get(), kind);
  // Whole 512-byte blocks only would pad tar to 10 KiB; keep fixtures small.
  archive_write_set_bytes_per_block(a.get(), 0);
  // Passes &out as client data with no open or close callbacks, so the bytes land only in out.
  check(a.get(), archive_write_open(a.get(), &out, nullptr, append_cb, nullptr), "open");
  for (const archive_member& m : members) {
    std::unique_ptr<struct archive_entry, entry_free> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), m.name.c_str());
    // "docs/" becomes a directory; an empty name or "a.txt" becomes a regular file.
    bool dir = !m.name.empty() && m.name.back() == '/';
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), dir ? 0755 : 0644);
    // Directories claim size 0, so no data follows their header and the write below is skipped for
    // them.
    archive_entry_set_size(e.get(), dir ? 0 : static_cast<la_int64_t>(m.data.size()));
    // A fixed mtime makes the output independent of when the test runs.
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    check(a.get(), archive_write_header(a.get(), e.get()), "header");
    if (!dir && !m.data.empty()) {
      la_ssize_t n = archive_write_data(a.get(), m.data.data(), m.data.size());
      // A short write is treated like an error, since the header already promised m.data.size()
      // bytes.
      if (n < 0 || static_cast<size_t>(n) != m.data.size()) fail(a.get(), "data");
    }
  }
  // Close flushes the format's trailer and the filter's buffered output into out; without it the
  // bytes would be cut short.
  check(a.get(), archive_write_close(a.get()), "close");
  return out;
}

bool write_archive(const std::string& path, archive_kind kind,
                   const std::vector<archive_member>& members) {
  return save_file(path, build_archive(kind, members));
}

archive_member text_member(const std::string& name, const std::string& text) {
  return archive_member{name, std::vector<uint8_t>(text.begin(), text.end())};
}

const char* archive_kind_suffix(archive_kind kind) {
  switch (kind) {
    case archive_kind::zip: return ".zip";
    case archive_kind::seven_zip: return ".7z";
    case archive_kind::tar: return ".tar";
    case archive_kind::tar_gz: return ".tar.gz";
    case archive_kind::tar_xz: return ".tar.xz";
    case archive_kind::tar_bz2: return ".tar.bz2";
  }
  // Reached only for a value outside the enum.
  return "";
}

std::vector<uint8_t> tar_header(const std::string& name, uint64_t size, char type) {
  // Starting from 512 zero bytes leaves every unset field NUL-filled.
  std::vector<uint8_t> h(512, 0);
  // Names of 100 bytes or more are cut to 100 with no terminating NUL, which the name field
  // allows.
  std::memcpy(h.data(), name.data(), name.size() < 100 ? name.size() : 100);
  std::snprintf(reinterpret_cast<char*>(&h[100]), 8, "%07o", 0644);
  std::snprintf(reinterpret_cast<char*>(&h[108]), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(&h[116]), 8, "%07o", 0);
  // Eleven octal digits plus NUL; size 1024 gives "00000002000". A size of 8^11 or more does not
  // fit and is cut by snprintf.
  std::snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011llo",
                static_cast<unsigned long long>(size));
  std::snprintf(reinterpret_cast<char*>(&h[136]), 12, "%011o", 1700000000);
  h[156] = static_cast<uint8_t>(type);
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  // The ustar checksum is summed with its own field taken as eight spaces.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  // Six octal digits, a NUL at 154, then a space at 155, as ustar readers expect.
  std::snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
  h[155] = ' ';
  return h;
}
