// The job driver's frame: creating and finalising the result ZIP on every
// path, the report, sizes, member numbering and the correction passes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tool/tool.h"
#include "engine/zip/zip_writer.h"
#include "support/archive_contents.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"
#include "support/zip_check.h"

namespace {

class ToolRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("tool_run"); }
  void TearDown() override { remove_tree(dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir() const { return dir_; }

  static job_options repair() {
    job_options o;
    std::memset(&o, 0, sizeof o);
    o.size_mb = 30;
    o.deid = 1;
    return o;
  }
  static job_options share() {
    job_options o = repair();
    o.mode = 1;
    return o;
  }
  static job_report garbage_report() {
    job_report r;
    std::memset(&r, 0xAB, sizeof r);
    return r;
  }
  static bool all_zero(const job_report& r) {
    job_report z;
    std::memset(&z, 0, sizeof z);
    return std::memcmp(&r, &z, sizeof r) == 0;
  }
  static void write_bytes(const std::string& path, size_t n) {
    std::vector<char> v(n, 'x');
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(v.data(), 1, v.size(), f);
    std::fclose(f);
  }

  std::string dir_;
};

constexpr double kEmptyZipMb = 22.0 / 1048576.0;  // the end record alone

}  // namespace

TEST_F(ToolRun, OutputInAMissingFolderFailsWithAZeroReport) {
  std::string output = file("no/such/folder/out.zip");
  std::string input = file("in.zip");
  write_bytes(input, 100);
  for (job_options o : {repair(), share()}) {
    job_report r = garbage_report();
    char message[512] = "";
    tool_progress_step(5000, 5000);
    EXPECT_EQ(tool_run(input.c_str(), output.c_str(), &o, &r, message, sizeof message), -1);
    EXPECT_EQ(std::string(message), "无法创建输出 ZIP：" + output);
    EXPECT_TRUE(all_zero(r));
    int done = -1, total = -1;
    tool_progress_get(&done, &total);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(total, 0);
  }
}

TEST_F(ToolRun, ShareGivenAFolderFailsAndLeavesNoFile) {
  std::string output = file("out.zip");
  job_options o = share();
  job_report r = garbage_report();
  char message[512] = "";
  EXPECT_EQ(tool_run(dir().c_str(), output.c_str(), &o, &r, message, sizeof message), -1);
  EXPECT_STREQ(message, "分享模式请使用 ZIP / RAR 压缩包");
  EXPECT_FALSE(path_exists(output));
  EXPECT_TRUE(part_files(dir()).empty());
  EXPECT_EQ(r.entries, 0);
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.factor, 0);
  EXPECT_STREQ(r.notes, "");
  EXPECT_STREQ(r.format, "");
  EXPECT_DOUBLE_EQ(r.output_mb, 0.0);
}

TEST_F(ToolRun, InputIsMeasuredAfterARoadFailure) {
  // Not an archive: the repair road fails; the input is measured, and no
  // output is left or counted.
  std::string input = file("scan.zip");
  std::string output = file("out.zip");
  write_bytes(input, 3 << 20);
  job_options o = repair();
  job_report r = garbage_report();
  char message[512] = "";
  EXPECT_EQ(tool_run(input.c_str(), output.c_str(), &o, &r, message, sizeof message), -1);
  EXPECT_STRNE(message, "");
  EXPECT_DOUBLE_EQ(r.input_mb, 3.0);
  EXPECT_DOUBLE_EQ(r.output_mb, 0.0);
  EXPECT_FALSE(path_exists(output));
}

// An input that names nothing is told as such, in either mode, also
// through a dangling link or a file taken for a folder; nothing is read.
TEST_F(ToolRun, MissingInputIsToldAndLeavesTheOldFile) {
  std::string output = file("out.zip");
  write_bytes(output, 5000);  // an old result stays as it is
  write_bytes(file("plain"), 10);
  ASSERT_EQ(symlink("gone.zip", file("dangling.zip").c_str()), 0);
  for (const std::string& input : {file("missing.zip"), file("dangling.zip"), file("plain/x.zip")}) {
    for (int mode : {0, 1}) {
      SCOPED_TRACE(input + (mode ? " share" : " repair"));
      job_options o = mode ? share() : repair();
      job_report r = garbage_report();
      char message[512] = "";
      EXPECT_EQ(tool_run(input.c_str(), output.c_str(), &o, &r, message, sizeof message), -1);
      EXPECT_EQ(std::string(message), "输入文件不存在：" + input);
      EXPECT_EQ(load_file(output), std::vector<uint8_t>(5000, 'x'));
      EXPECT_TRUE(part_files(dir()).empty());
      EXPECT_EQ(r.entries, 0);
      EXPECT_DOUBLE_EQ(r.input_mb, 0.0);
      EXPECT_DOUBLE_EQ(r.output_mb, 0.0);
    }
  }
}

TEST_F(ToolRun, FinaliseFailureKeepsTheEarlierTextAndNoSizes) {
  // /dev/full opens but takes no byte: the finished ZIP cannot be put
  // there.
  job_options o = share();
  job_report r = garbage_report();
  char message[512] = "";
  EXPECT_EQ(tool_run(dir().c_str(), "/dev/full", &o, &r, message, sizeof message), -1);
  EXPECT_STREQ(message, "分享模式请使用 ZIP / RAR 压缩包");
  EXPECT_EQ(r.input_mb, 0.0);
  EXPECT_EQ(r.output_mb, 0.0);
  EXPECT_EQ(r.written, 0);
}

TEST_F(ToolRun, FinaliseFailureAfterASuccessfulRoadFails) {
  // A folder of one small slice: a successful repair road.
  const std::string in = file("in");
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  ASSERT_TRUE(save_file(in + "/IM1", dw_image_file(dw_image())));
  job_options o = repair();
  job_report r = garbage_report();
  char message[512] = "";
  EXPECT_EQ(tool_run(in.c_str(), "/dev/full", &o, &r, message, sizeof message), -1);
  EXPECT_STREQ(message, "磁盘空间不足，输出 ZIP 未写完：/dev/full");
  EXPECT_EQ(r.output_mb, 0.0);

  std::memset(message, 0, sizeof message);
  EXPECT_EQ(tool_run(in.c_str(), file("ok.zip").c_str(), &o, &r, message, sizeof message), 0);
  EXPECT_STREQ(message, "");  // untouched on success
  EXPECT_EQ(r.written, 1);
  EXPECT_GT(r.output_mb, kEmptyZipMb);
}

TEST_F(ToolRun, MembersAreNumberedInOrderWithoutGaps) {
  std::string output = file("members.zip");
  job_context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ASSERT_EQ(zip_writer_open(&ctx.zip, output.c_str()), 0);
  char name[64];
  const char one[] = "first", two[] = "second", four[] = "fourth";
  ASSERT_EQ(tool_add_member(&ctx, one, sizeof one, name), 0);
  EXPECT_STREQ(name, "case/000001.dcm");
  ASSERT_EQ(tool_add_member(&ctx, two, sizeof two, nullptr), 0);
  // The third file failed and was never added: the fourth takes number 3.
  ASSERT_EQ(tool_add_member(&ctx, four, sizeof four, name), 0);
  EXPECT_STREQ(name, "case/000003.dcm");
  EXPECT_EQ(ctx.written, 3);
  ctx.written = 999999;  // past six digits the number simply grows
  ASSERT_EQ(tool_add_member(&ctx, one, sizeof one, name), 0);
  EXPECT_STREQ(name, "case/1000000.dcm");
  ASSERT_EQ(zip_writer_finalize(ctx.zip), 0);
  zip_writer_end(ctx.zip);

  std::vector<archive_member> back = read_archive_members(output);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].name, "case/000001.dcm");
  EXPECT_EQ(back[1].name, "case/000002.dcm");
  EXPECT_EQ(back[2].name, "case/000003.dcm");
  EXPECT_EQ(back[3].name, "case/1000000.dcm");
  EXPECT_EQ(std::string(back[2].data.begin(), back[2].data.end()), std::string(four, sizeof four));
}

TEST_F(ToolRun, FailedMemberKeepsItsNumber) {
  job_context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ASSERT_EQ(zip_writer_open(&ctx.zip, "/dev/full"), 0);
  std::vector<uint8_t> big(4 << 20);
  uint32_t seed = 1;
  for (uint8_t& b : big) {
    seed = seed * 1664525u + 1013904223u;  // incompressible, larger than the file buffer
    b = static_cast<uint8_t>(seed >> 24);
  }
  char name[64] = "";
  EXPECT_EQ(tool_add_member(&ctx, big.data(), big.size(), name), -1);
  EXPECT_STREQ(name, "case/000001.dcm");
  EXPECT_EQ(ctx.written, 0);
  zip_writer_end(ctx.zip);
}

TEST(CorrectionPass, FiguresOfTheSizeAim) {
  job_options share_auto;
  std::memset(&share_auto, 0, sizeof share_auto);
  share_auto.mode = 1;
  share_auto.size_mb = 30;
  double aim = 0;

  // 45 MB against 30: the second pass aims at 30 / 45 * 30 * 0.95 = 19.0.
  ASSERT_EQ(tool_next_aim(&share_auto, 45, 30, &aim), 1);
  EXPECT_NEAR(aim, 19.0, 1e-9);
  // 25 MB is within [24, 30.9]: done. So are both bounds.
  EXPECT_EQ(tool_next_aim(&share_auto, 25, aim, &aim), 0);
  EXPECT_EQ(tool_next_aim(&share_auto, 30.9, 19, &aim), 0);
  EXPECT_EQ(tool_next_aim(&share_auto, 24, 19, &aim), 0);
  EXPECT_EQ(tool_next_aim(&share_auto, 30.91, 19, &aim), 1);
  EXPECT_EQ(tool_next_aim(&share_auto, 23.99, 19, &aim), 1);

  // Clamps.
  ASSERT_EQ(tool_next_aim(&share_auto, 1000, 30, &aim), 1);
  EXPECT_EQ(aim, 2.0);
  ASSERT_EQ(tool_next_aim(&share_auto, 0.5, 30, &aim), 1);
  EXPECT_EQ(aim, 400.0);

  // No output, a forced factor, or repair mode: never a further pass.
  EXPECT_EQ(tool_next_aim(&share_auto, 0, 30, &aim), 0);
  job_options forced = share_auto;
  forced.factor = 3;
  EXPECT_EQ(tool_next_aim(&forced, 100, 30, &aim), 0);
  job_options repair_job = share_auto;
  repair_job.mode = 0;
  EXPECT_EQ(tool_next_aim(&repair_job, 100, 30, &aim), 0);
}

TEST(CorrectionPass, ThreePassesAtMost) {
  // Passes giving 60, 40 and 35 MB for target 30: the third is the last,
  // although 35 is still above 30.9. tool_run's loop, driven by hand.
  job_options caller;
  std::memset(&caller, 0, sizeof caller);
  caller.mode = 1;
  caller.size_mb = 30;
  const double outputs[] = {60, 40, 35};
  double aim = caller.size_mb;
  std::vector<double> aims = {aim};
  int passes = 1;
  for (int pass = 2; pass <= 3; ++pass) {
    double next;
    if (!tool_next_aim(&caller, outputs[pass - 2], aim, &next)) break;
    aim = next;
    aims.push_back(aim);
    ++passes;
  }
  EXPECT_EQ(passes, 3);
  ASSERT_EQ(aims.size(), 3u);
  EXPECT_NEAR(aims[1], 30.0 / 60 * 30 * 0.95, 1e-9);          // 14.25
  EXPECT_NEAR(aims[2], 30.0 / 40 * aims[1] * 0.95, 1e-9);     // from the clamped previous aim
  double unused;
  EXPECT_EQ(tool_next_aim(&caller, 35, aims[2], &unused), 1);  // due, but not run
}
