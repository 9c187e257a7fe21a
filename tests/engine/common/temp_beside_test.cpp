// Temp files beside a target: named after it in its folder, created new
// every time, never through an existing name.
#include "engine/common/temp_beside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/archive_contents.h"

namespace {

class TempBeside : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("temp_beside"); }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_;
};

}  // namespace

TEST_F(TempBeside, CreatesANewFileNamedAfterTheTarget) {
  const std::string target = dir_ + "/out.zip";
  char first[4096], second[4096];
  int a = temp_beside_create(target.c_str(), 0600, first, sizeof first);
  int b = temp_beside_create(target.c_str(), 0600, second, sizeof second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_STRNE(first, second);
  for (const char* temp : {first, second}) {
    std::string name = temp;
    ASSERT_EQ(name.size(), target.size() + 12) << name;  // ".XXXXXX.part"
    EXPECT_EQ(name.compare(0, target.size() + 1, target + "."), 0) << name;
    EXPECT_EQ(name.substr(name.size() - 5), ".part") << name;
    struct stat st;
    ASSERT_EQ(lstat(temp, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(write(a, "ab", 2), 2);
  close(a);
  close(b);
  // The target itself is never made.
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(TempBeside, ANameNearTheLimitIsCutToFit) {
  // Room for 243 bytes of the name: 255 less ".XXXXXX.part".
  std::string wide;
  for (int i = 0; i < 81; i++) wide += "\xe7\x97\x85";
  struct {
    std::string name;
    size_t kept;  // bytes of the name the temp name begins with
  } const cases[] = {
      {std::string(243, 'a'), 243},      // fits whole
      {std::string(244, 'a'), 243},
      {wide + ".zip", 243},              // 81 characters cut after the 81st
      {"x" + wide + ".zip", 241},        // never half a character
  };
  for (const auto& c : cases) {
    const std::string target = dir_ + "/" + c.name;
    char temp[4096];
    int fd = temp_beside_create(target.c_str(), 0600, temp, sizeof temp);
    ASSERT_GE(fd, 0) << c.name.size();
    close(fd);
    std::string name = std::string(temp).substr(dir_.size() + 1);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.size(), c.kept + 12) << c.name.size();
    EXPECT_EQ(name.compare(0, c.kept, c.name, 0, c.kept), 0) << c.name.size();
    EXPECT_EQ(unlink(temp), 0);
  }
}

TEST_F(TempBeside, FailuresLeaveNoPathAndTellWhy) {
  struct failure_case {
    std::string target;
    size_t capacity;
    int error;
  } cases[] = {
      {dir_ + "/missing/out.zip", 4096, ENOENT},
      {dir_ + "/out.zip", dir_.size() + 12, ENAMETOOLONG},  // no room for the suffix
      {"", 4096, EINVAL},
  };
  for (const auto& c : cases) {
    char temp[4096] = "unchanged";
    errno = 0;
    EXPECT_EQ(temp_beside_create(c.target.c_str(), 0600, temp, c.capacity), -1) << c.target;
    EXPECT_EQ(errno, c.error) << c.target;
    if (c.error != EINVAL) {
      EXPECT_STREQ(temp, "") << c.target;
    }
  }
}
