// The archive reader's entry count: known for 7z files from their index,
// unknown (0) wherever learning it would cost a pass over the data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/archive/archive_reader.h"
#include "support/archive_builder.h"
#include "support/archive_contents.h"

namespace {

std::vector<archive_member> members() {
  std::vector<archive_member> m = {{"scan/", {}}, {"sub/", {}}};
  for (int i = 0; i < 5; ++i) m.push_back(text_member("scan/IM" + std::to_string(i), "data"));
  m.push_back({"scan/empty", {}});
  return m;
}

TEST(ArchiveEntryCount, KnownForSevenZipFilesOnly) {
  const std::string dir = make_temp_dir("entry-count");
  struct count_case {
    archive_kind kind;
    bool in_memory;
    int64_t expected;
  } const cases[] = {
      {archive_kind::seven_zip, false, 6},  // folders are not counted
      {archive_kind::seven_zip, true, 0},   // nested archives are never walked for progress
      {archive_kind::zip, false, 0},
      {archive_kind::tar, false, 0},
      {archive_kind::tar_gz, false, 0},
      {archive_kind::tar_xz, false, 0},
  };
  for (const count_case& c : cases) {
    SCOPED_TRACE(std::string(archive_kind_suffix(c.kind)) + (c.in_memory ? " in memory" : ""));
    const std::vector<uint8_t> bytes = build_archive(c.kind, members());
    const std::string path = dir + "/in" + archive_kind_suffix(c.kind);
    ASSERT_TRUE(write_archive(path, c.kind, members()));
    char msg[192] = "";
    archive_reader_ptr r(c.in_memory
                             ? archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg)
                             : archive_reader_open_file(path.c_str(), msg, sizeof msg));
    ASSERT_TRUE(r) << msg;
    // Before the first entry the format is not known: nothing is decided.
    EXPECT_EQ(archive_reader_entry_count(r.get()), 0);
    char name[1024];
    uint64_t size = 0;
    ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
    EXPECT_EQ(archive_reader_entry_count(r.get()), c.expected);
    // The walk goes on undisturbed: every entry still comes, with its data.
    std::vector<uint8_t> data;
    int walked = 1;
    ASSERT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), 0) << msg;
    while (archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg) == 1) {
      ++walked;
      ASSERT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), 0) << msg;
      if (std::string(name).rfind("scan/IM", 0) == 0) {
        EXPECT_EQ(data.size(), 4u) << name;
      }
    }
    EXPECT_EQ(walked, 6);
    EXPECT_EQ(archive_reader_entry_count(r.get()), c.expected);
  }
  remove_tree(dir);
}

TEST(ArchiveEntryCount, DamagedSevenZipIndexGivesNoCount) {
  // The index sits at the end: cut it off after the reader has opened the
  // file, and the listing fails; the count stays unknown.
  const std::string dir = make_temp_dir("entry-count-cut");
  const std::string path = dir + "/in.7z";
  ASSERT_TRUE(write_archive(path, archive_kind::seven_zip, members()));
  char msg[192] = "";
  archive_reader_ptr r(archive_reader_open_file(path.c_str(), msg, sizeof msg));
  ASSERT_TRUE(r) << msg;
  char name[1024];
  uint64_t size = 0;
  ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
  ASSERT_EQ(truncate(path.c_str(), 40), 0);
  EXPECT_EQ(archive_reader_entry_count(r.get()), 0);
  remove_tree(dir);
}

}  // namespace
