// The usage text and the printed report, byte for byte.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "support/json_lite.h"
#include "support/locale_scope.h"

namespace {

template <typename F>
std::string capture(F print) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  print(f);
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

TEST(CliReport, UsageText) {
  std::string got = capture([](FILE* f) { cli_print_usage(f, "./nuviq-tool"); });
  EXPECT_EQ(got,
            "用法：\n"
            "  ./nuviq-tool                      启动本地网页版（推荐，双击即用）\n"
            "  ./nuviq-tool --serve 8090         指定端口启动网页版\n"
            "  ./nuviq-tool 修复|repair 输入.zip 输出.zip\n"
            "  ./nuviq-tool 分享|share 输入.zip 输出.zip --size 30\n"
            "\n"
            "参数：\n"
            "  --size <MB>     分享模式的目标体积（默认 30，范围 1~200，超出范围时按 1 或 200）\n"
            "  --no-deid       无作用，仅为兼容保留（分享模式总是去隐私）\n"
            "  --keep-color    修复模式也处理彩色单帧文件（默认跳过彩色文件）\n"
            "  --factor N      分享模式强制降采样 N 倍（默认自动算）\n"
            "  --stride N      与 --factor 同用：每 N 层取 1 层（默认 1）\n");
  // The invocation name is shown as the report shows paths.
  got = capture([](FILE* f) { cli_print_usage(f, "./nuviq\x9b" "2J\x1b[0m-tool"); });
  EXPECT_TRUE(json_utf8_valid(got)) << got;
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
  EXPECT_NE(got.find("  ./nuviq\\x9b2J\\x1b[0m-tool --serve 8090 "), std::string::npos) << got;
}

// A usage error names its problem in one line, with the word it is about
// (escaped) when there is one; a usage error without a problem prints
// nothing.
TEST(CliReport, ProblemLine) {
  cli_command command;
  std::memset(&command, 0, sizeof command);
  command.action = cli_usage_error;
  EXPECT_EQ(capture([&](FILE* f) { cli_print_problem(f, &command); }), "");
  command.problem = "缺少输出路径";
  EXPECT_EQ(capture([&](FILE* f) { cli_print_problem(f, &command); }), "缺少输出路径\n");
  command.problem = "未知的选项：";
  command.problem_word = "--version";
  EXPECT_EQ(capture([&](FILE* f) { cli_print_problem(f, &command); }),
            "未知的选项：--version\n");
  command.problem = "--size 的值不是数字：";
  command.problem_word = "1\x9b\n";
  EXPECT_EQ(capture([&](FILE* f) { cli_print_problem(f, &command); }),
            "--size 的值不是数字：1\\x9b\\x0a\n");
}

struct report_case {
  const char* what;
  int mode;
  job_report report;
  int result;
  const char* message;
  std::string want;
};

job_report full_report() {
  job_report r;
  std::memset(&r, 0, sizeof r);
  r.entries = 12;
  r.dicom = 9;
  r.written = 7;
  r.skipped_color = 1;
  r.skipped_multiframe = 2;
  r.split_files = 3;
  r.expanded_frames = 40;
  r.skipped_syntax = 4;
  r.failed = 5;
  r.input_mb = 12.25;
  r.output_mb = 0.04;
  r.series = 2;
  r.series_slices = 54;
  r.factor = 3;
  r.stride = 2;
  std::strcpy(r.format, "ZIP 2.0 (deflation)");
  std::strcpy(r.notes, "a.dcm：解码失败\n读取失败：b.dcm\n");
  return r;
}

TEST(CliReport, ReportLines) {
  job_report zero;
  std::memset(&zero, 0, sizeof zero);
  job_report only_frames = zero;
  only_frames.expanded_frames = 6;  // governs the split line alone
  job_report read_only = zero;
  read_only.input_mb = 1.5;
  const report_case cases[] = {
      {"all zero, repair, done", 0, zero, 0, "",
       "\n==== 结果 ====\n输入：0.0 MB，0 个条目，其中 DICOM 0 个\n输出：0.0 MB，写入 0 个文件\n"
       "\n完成：out.zip\n"},
      // Nothing read: no input line.
      {"all zero, share, failed without a message", 1, zero, -1, "",
       "\n==== 结果 ====\n输出：没有交付结果文件\n"
       "序列：0 个，原始 0 层\n"
       "\n失败：未知错误\n"},
      {"input read, no entry, failed", 0, read_only, -1, "打不开压缩包：x",
       "\n==== 结果 ====\n输入：1.5 MB，0 个条目，其中 DICOM 0 个\n输出：没有交付结果文件\n"
       "\n失败：打不开压缩包：x\n"},
      // What a failed job had written is not delivered.
      {"every line, share, failed", 1, full_report(), -1, "无法创建输出 ZIP：out.zip",
       "\n==== 结果 ====\n输入：12.2 MB，12 个条目，其中 DICOM 9 个\n输出：没有交付结果文件\n"
       "序列：2 个，原始 54 层；降采样 3×，每 2 层取 1 层\n"
       "跳过彩色：1\n多帧拆分：3 个文件 → 40 层\n跳过多帧：2\n跳过不支持语法：4\n失败：5\n"
       "\n明细：\na.dcm：解码失败\n读取失败：b.dcm\n"
       "\n失败：无法创建输出 ZIP：out.zip\n"},
      {"repair prints no series line", 0, full_report(), 0, "",
       "\n==== 结果 ====\n输入：12.2 MB，12 个条目，其中 DICOM 9 个\n输出：0.0 MB，写入 7 个文件\n"
       "跳过彩色：1\n多帧拆分：3 个文件 → 40 层\n跳过多帧：2\n跳过不支持语法：4\n失败：5\n"
       "\n明细：\na.dcm：解码失败\n读取失败：b.dcm\n"
       "\n完成：out.zip\n"},
      {"split line by expanded frames", 0, only_frames, 0, "",
       "\n==== 结果 ====\n输入：0.0 MB，0 个条目，其中 DICOM 0 个\n输出：0.0 MB，写入 0 个文件\n"
       "多帧拆分：0 个文件 → 6 层\n\n完成：out.zip\n"},
  };
  // A comma-decimal process locale changes none of the numbers.
  for (const char* locale : {"C", kCommaLocale}) {
    locale_scope scope(locale);
    ASSERT_TRUE(scope.ok()) << scope.missing();
    for (const auto& c : cases) {
      job_options o;
      std::memset(&o, 0, sizeof o);
      o.mode = c.mode;
      o.size_mb = 30;  // the default target: nothing to say about it
      std::string got = capture([&](FILE* f) { cli_print_report(f, &o, &c.report, c.result, c.message, "out.zip"); });
      EXPECT_EQ(got, c.want) << c.what << " in " << locale;
    }
  }
}

// A share target asked outside 1 to 200 MB is held at the nearer end, and
// the report names both in one line under the series; a forced factor
// and repair mode have no target.
TEST(CliReport, TargetOutsideTheRangeIsNamed) {
  struct target_case {
    int mode;
    double size;
    int factor;
    std::string line;
  } const cases[] = {
      {1, -5, 0, "目标体积 -5 MB 超出范围 1~200 MB，按 1 MB 处理\n"},
      {1, 0, 0, "目标体积 0 MB 超出范围 1~200 MB，按 1 MB 处理\n"},
      {1, 0.5, 0, "目标体积 0.5 MB 超出范围 1~200 MB，按 1 MB 处理\n"},
      {1, 500, 0, "目标体积 500 MB 超出范围 1~200 MB，按 200 MB 处理\n"},
      {1, 200.25, 0, "目标体积 200.25 MB 超出范围 1~200 MB，按 200 MB 处理\n"},
      {1, 1, 0, ""},
      {1, 200, 0, ""},
      {1, 7.5, 0, ""},
      {1, 500, 2, ""},
      {0, 500, 0, ""},
  };
  job_report r;
  std::memset(&r, 0, sizeof r);
  r.series = 1;
  r.series_slices = 3;
  r.factor = 1;
  r.stride = 1;
  for (const target_case& c : cases) {
    job_options o;
    std::memset(&o, 0, sizeof o);
    o.mode = c.mode;
    o.size_mb = c.size;
    o.factor = c.factor;
    const std::string got =
        capture([&](FILE* f) { cli_print_report(f, &o, &r, 0, "", "out.zip"); });
    const std::string series = c.mode == 1 ? "序列：1 个，原始 3 层；降采样 1×，每 1 层取 1 层\n" : "";
    EXPECT_EQ(got, "\n==== 结果 ====\n输入：0.0 MB，0 个条目，其中 DICOM 0 个\n"
                   "输出：0.0 MB，写入 0 个文件\n" + series + c.line + "\n完成：out.zip\n")
        << c.size;
    const double used = cli_target_mb(c.size);
    EXPECT_EQ(used, c.size < 1 ? 1 : c.size > 200 ? 200 : c.size);
  }
}

// A job whose package was only partly read says so right under the
// heading; a failed job's message says it instead. Files without pixel
// data have their own count.
TEST(CliReport, PartialPackageWarningsAndNonImageCount) {
  job_report r;
  std::memset(&r, 0, sizeof r);
  r.entries = 3;
  r.dicom = 3;
  r.written = 2;
  r.skipped_nonimage = 1;
  const std::string counts =
      "输入：0.0 MB，3 个条目，其中 DICOM 3 个\n输出：0.0 MB，写入 2 个文件\n跳过非图像：1\n";
  const std::string failed_counts =
      "输入：0.0 MB，3 个条目，其中 DICOM 3 个\n输出：没有交付结果文件\n跳过非图像：1\n";
  const std::string incomplete =
      "注意：压缩包不完整（下载中断或缺少分卷），结果只包含能读出的部分\n";
  const std::string encrypted = "注意：压缩包里有加密的条目，结果不包含这些条目\n";
  const std::string expansion =
      "注意：有内容解压后超出上限（疑似压缩炸弹或过大），已停止读取，结果不包含这些内容\n";
  const std::string zero_filled =
      "注意：有图像的像素数据不完整，缺少的字节已补零，这些图像不是原图的全部\n";
  const std::string frame_failed = "注意：有多帧文件的个别帧已损坏，结果不包含这些帧\n";
  struct warning_case {
    int32_t causes;
    int result;
    std::string warnings;
  };
  const warning_case cases[] = {
      {0, 0, ""},
      {kCauseIncomplete, 0, incomplete},
      {kCauseSplit, 0, incomplete},
      {kCauseIncomplete | kCauseSplit, 0, incomplete},
      {kCauseEncrypted, 0, encrypted},
      {kCauseExpansion, 0, expansion},
      {kCauseEncrypted | kCauseIncomplete | kCauseExpansion, 0, incomplete + encrypted + expansion},
      {kCauseZeroFilled, 0, zero_filled},
      {kCauseIncomplete | kCauseZeroFilled, 0, incomplete + zero_filled},
      {kCauseFrameFailed, 0, frame_failed},
      {kCauseZeroFilled | kCauseFrameFailed, 0, zero_filled + frame_failed},
      {kCauseFrameFailed, -1, ""},
      {kCauseIncomplete, -1, ""},
  };
  job_options o;
  std::memset(&o, 0, sizeof o);
  for (const warning_case& c : cases) {
    r.causes = c.causes;
    const std::string got = capture(
        [&](FILE* f) { cli_print_report(f, &o, &r, c.result, "坏包", "out.zip"); });
    EXPECT_EQ(got, "\n==== 结果 ====\n" + c.warnings + (c.result == 0 ? counts : failed_counts) +
                       (c.result == 0 ? "\n完成：out.zip\n" : "\n失败：坏包\n"))
        << c.causes << " " << c.result;
  }
}

// Paths, notes and messages may hold names from a package or typed by the
// user: control characters print as escapes, the notes keep their line
// ends, and ordinary names, Chinese included, print unchanged.
TEST(CliReport, ControlCharactersPrintAsEscapes) {
  job_report r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.notes, sizeof r.notes, "%s", "\x1b]0;x\x07.dcm：坏\n影像 1.dcm：\xc2\x9b" "2J\n");
  job_options o;
  std::memset(&o, 0, sizeof o);
  const std::string failed = capture([&](FILE* f) {
    cli_print_start(f, "in\x1b[2J\x9b.zip");
    cli_print_report(f, &o, &r, -1, "打不开压缩包：\r完成：x\x7f", "out.zip");
  });
  EXPECT_EQ(failed,
            "处理中：in\\x1b[2J\\x9b.zip\n"
            "\n==== 结果 ====\n输出：没有交付结果文件\n"
            "\n明细：\n\\x1b]0;x\\x07.dcm：坏\n影像 1.dcm：\\u009b2J\n"
            "\n失败：打不开压缩包：\\x0d完成：x\\x7f\n");
  r.notes[0] = '\0';
  const std::string done = capture([&](FILE* f) {
    cli_print_start(f, "病例 扫描.zip");
    cli_print_report(f, &o, &r, 0, "", "结果\t\n.zip");
  });
  EXPECT_EQ(done,
            "处理中：病例 扫描.zip\n"
            "\n==== 结果 ====\n输入：0.0 MB，0 个条目，其中 DICOM 0 个\n输出：0.0 MB，写入 0 个文件\n"
            "\n完成：结果\\x09\\x0a.zip\n");
}

}  // namespace
