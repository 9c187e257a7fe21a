// Reads an archive back for checks.
#include "support/archive_contents.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>

std::vector<archive_member> read_archive_members(const std::string& path) {
  std::vector<archive_member> members;
  // Names come out as UTF-8 only under a UTF-8 locale.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  archive_entry* entry = nullptr;
  // On open failure rc is not ARCHIVE_OK, the loop never runs and the result is empty.
  int rc = archive_read_open_filename(a.get(), path.c_str(), 65536);
  while (rc == ARCHIVE_OK) {
    rc = archive_read_next_header(a.get(), &entry);
    // End of archive or an error stops reading; a warning is accepted and reset to OK so the loop
    // goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) break;
    rc = ARCHIVE_OK;
    // Directories are skipped without reading data; the next header call moves past them.
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    archive_member m;
    const char* name = archive_entry_pathname_utf8(entry);
    // Falls back to the raw name when UTF-8 conversion fails.
    if (!name) name = archive_entry_pathname(entry);
    m.name = name ? name : "";
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) m.data.insert(m.data.end(), buf, buf + n);
    members.push_back(std::move(m));
  }
  if (utf8) {
    uselocale(previous);
    freelocale(utf8);
  }
  return members;
}

std::string make_temp_dir(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("nuviq-test-" + tag + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp replaces the trailing XXXXXX in place.
  if (!mkdtemp(buf.data())) std::abort();
  return std::string(buf.data());
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // The error_code overload ignores a missing path or a failed removal instead of throwing.
  std::filesystem::remove_all(path, ec);
}
