// The export's copy: the destination holds its old file or the whole copy,
// never a part, and no temp file stays beside it.
#include "desk/desk_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/archive_contents.h"
#include "support/child_process.h"
#include "support/file_bytes.h"

namespace {

// Each test gets a fresh temp folder holding result.zip, 3 MiB of seeded noise (3 << 20 = 3145728
// bytes), and TearDown removes the whole folder.
class DeskCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("desk_copy");
    // Larger than one copy chunk, so the copy takes several writes.
    source_ = noise_bytes(3 << 20, 2463534242u);
    ASSERT_TRUE(save_file(file("result.zip"), source_));
    // Mode 0600 makes the source private, so the mode check further down shows that the saved
    // copies do not take the source's permissions.
    ASSERT_EQ(chmod(file("result.zip").c_str(), 0600), 0);
  }
  void TearDown() override { remove_tree(dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }


  std::string dir_;
  std::vector<uint8_t> source_;
  // Three bytes that differ from source_, so a check can tell whether the destination still holds
  // its old contents or the whole copy.
  const std::vector<uint8_t> old_ = {'o', 'l', 'd'};
};

}  // namespace

// The saved file has the user's usual permissions (0666 less the umask),
// not the private ones of the service's result file.
TEST_F(DeskCopy, CopiesWholeOverAnOldFileOrIntoANewOne) {
  ASSERT_EQ(mkdir(file("saved").c_str(), 0700), 0);
  // umask(0) returns the mask in force, which is restored after the loop so later tests run under
  // the usual mask.
  const mode_t before = umask(0);
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    umask(mask);
    ASSERT_TRUE(save_file(file("saved/old.zip"), old_));
    // Setting the old file read-only shows that the saved mode comes from the umask, not the old
    // file's 0400; for mask 027 the expected mode is 0666 & ~027 = 0640.
    ASSERT_EQ(chmod(file("saved/old.zip").c_str(), 0400), 0);
    // Removing new.zip on each pass means the second name is always copied into a new file; the
    // call's failure on the first pass is ignored.
    unlink(file("saved/new.zip").c_str());
    for (const char* name : {"saved/old.zip", "saved/new.zip"}) {
      std::string error;
      ASSERT_EQ(desk_copy_file(file("result.zip"), file(name), &error), 0) << name << error;
      EXPECT_EQ(load_file(file(name)), source_) << name;
      struct stat st;
      ASSERT_EQ(stat(file(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << name << " umask " << mask;
    }
  }
  umask(before);
  EXPECT_EQ(load_file(file("result.zip")), source_);
  EXPECT_TRUE(part_files(file("saved")).empty());
}

TEST_F(DeskCopy, TheResultItselfIsLeftAsItIs) {
  // The hard link shares result.zip's inode, so copying onto it or onto result.zip itself must
  // succeed and leave the source bytes unchanged.
  ASSERT_EQ(link(file("result.zip").c_str(), file("hard.zip").c_str()), 0);
  for (const char* name : {"result.zip", "hard.zip"}) {
    std::string error;
    EXPECT_EQ(desk_copy_file(file("result.zip"), file(name), &error), 0) << name << error;
    EXPECT_EQ(load_file(file("result.zip")), source_) << name;
  }
  EXPECT_TRUE(part_files(dir_).empty());
}

TEST_F(DeskCopy, OnlyTheResultsOwnPathIsTheSourcePath) {
  ASSERT_EQ(link(file("result.zip").c_str(), file("hard.zip").c_str()), 0);
  ASSERT_EQ(symlink(file("result.zip").c_str(), file("soft.zip").c_str()), 0);
  ASSERT_TRUE(save_file(file("other.zip"), old_));
  // A path spelled with "./" and a symlink both reach result.zip and count as the source path; a
  // hard link, another file and a missing file do not.
  struct {
    const char* name;
    bool source;
  } const cases[] = {
      {"result.zip", true}, {"./result.zip", true}, {"soft.zip", true},
      {"hard.zip", false},  {"other.zip", false},   {"new.zip", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desk_is_source_path(file("result.zip"), file(c.name)), c.source) << c.name;
}

TEST_F(DeskCopy, FailureLeavesTheDestinationAsItWas) {
  ASSERT_TRUE(save_file(file("old.zip"), old_));
  ASSERT_EQ(mkdir(file("folder").c_str(), 0700), 0);
  struct failure_case {
    const char* label;
    std::string source, destination;
  } cases[] = {
      {"missing source", file("gone.zip"), file("old.zip")},
      {"source is a folder", file("folder"), file("old.zip")},
      {"destination folder missing", file("result.zip"), file("none/out.zip")},
      {"destination is a folder", file("result.zip"), file("folder")},
  };
  // Every case must fail with -1 and a non-empty message, and no temp file may stay anywhere in
  // the test folder.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(desk_copy_file(c.source, c.destination, &error), -1) << c.label;
    EXPECT_FALSE(error.empty()) << c.label;
    EXPECT_TRUE(part_files(dir_).empty()) << c.label;
  }
  // After all four failures, old.zip keeps its three bytes, the missing "none" folder is not
  // created, and the destination folder holds no temp file.
  EXPECT_EQ(load_file(file("old.zip")), old_);
  EXPECT_FALSE(path_exists(file("none")));
  EXPECT_TRUE(part_files(file("folder")).empty());
}

TEST_F(DeskCopy, FailedWriteLeavesTheOldFile) {
  // Under a 64 KiB file size limit every write past it fails, as on a
  // full disk.
  ASSERT_TRUE(save_file(file("old.zip"), old_));
  // Runs in the forked child and gives 0 only when the copy fails with -1 and a message containing
  // "File too large"; any other outcome gives 1.
  const auto copy = [&] {
    std::string error;
    int rc = desk_copy_file(file("result.zip"), file("old.zip"), &error);
    return rc == -1 && error.find("File too large") != std::string::npos ? 0 : 1;
  };
  // The limit is 64 << 10 = 65536 bytes, far below the 3145728-byte source, so a write fails
  // partway through the copy.
  EXPECT_EQ(child_fork_with_file_limit(64 << 10, copy), 0);
  EXPECT_EQ(load_file(file("old.zip")), old_);
  EXPECT_TRUE(part_files(dir_).empty());
}
