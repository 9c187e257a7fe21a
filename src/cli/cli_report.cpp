// The usage text, usage problems and the report printed after a job.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "cli/cli.h"
#include "engine/common/decimal.h"
#include "engine/common/text.h"

void cli_print_start(FILE* out, const char* input) {
  std::fputs("处理中：", out);
  // Control characters in the path are escaped, line ends included, so the path stays on this one
  // line.
  text_put_visible(out, input, SIZE_MAX, false);
  std::fputc('\n', out);
}

namespace {

// "  " and the invocation name, which may hold any byte the shell passed.
void put_program(FILE* out, const char* program) {
  // The two spaces indent each usage line, and each caller appends the rest of its line after the
  // name.
  std::fputs("  ", out);
  text_put_visible(out, program, SIZE_MAX, false);
}

}  // namespace

void cli_print_usage(FILE* out, const char* program) {
  std::fputs("用法：\n", out);
  put_program(out, program);
  std::fputs("                      启动本地网页版（推荐，双击即用）\n", out);
  put_program(out, program);
  std::fputs(" --serve 8090         指定端口启动网页版\n", out);
  put_program(out, program);
  std::fputs(" 修复|repair 输入.zip 输出.zip\n", out);
  put_program(out, program);
  std::fputs(" 分享|share 输入.zip 输出.zip --size 30\n", out);
  std::fputs("\n参数：\n", out);
  // The range 1~200 stated here matches kMinTargetMb and kMaxTargetMb, so change them together.
  std::fputs("  --size <MB>     分享模式的目标体积（默认 30，范围 1~200，超出范围时按 1 或 200）\n", out);
  std::fputs("  --no-deid       无作用，仅为兼容保留（分享模式总是去隐私）\n", out);
  std::fputs("  --keep-color    修复模式也处理彩色单帧文件（默认跳过彩色文件）\n", out);
  std::fputs("  --factor N      分享模式强制降采样 N 倍（默认自动算）\n", out);
  std::fputs("  --stride N      与 --factor 同用：每 N 层取 1 层（默认 1）\n", out);
}

// Clamps to the range: 0.5 gives 1, 500 gives 200, and 30 stays 30. A NaN fails both comparisons
// and comes back unchanged, though cli_parse accepts only finite sizes.
double cli_target_mb(double size_mb) {
  if (size_mb < kMinTargetMb) return kMinTargetMb;
  if (size_mb > kMaxTargetMb) return kMaxTargetMb;
  return size_mb;
}

void cli_print_problem(FILE* out, const cli_command* command) {
  // Nothing is printed without a problem. A null problem_word prints the problem alone, as for a
  // missing path.
  if (!command->problem) return;
  std::fputs(command->problem, out);
  if (command->problem_word) text_put_visible(out, command->problem_word, SIZE_MAX, false);
  std::fputc('\n', out);
}

FILE* cli_report_stream(const char* output) {
  struct stat out_st, std_st;
  // When the output has the same device and inode as fd 1, the ZIP is being written to standard
  // output, so the report moves to standard error and no text is mixed into the archive bytes. A
  // null output, or a path that cannot be stat'ed yet, keeps standard output.
  if (output && stat(output, &out_st) == 0 && fstat(STDOUT_FILENO, &std_st) == 0 &&
      out_st.st_dev == std_st.st_dev && out_st.st_ino == std_st.st_ino)
    return stderr;
  return stdout;
}

void cli_print_report(FILE* out, const job_options* options, const job_report* report,
                      int result, const char* message, const char* output) {
  std::fputs("\n==== 结果 ====\n", out);
  // A result that holds only part of the package says so first.
  if (result == 0) {
    // Warnings appear only for a job that succeeded; a failed job's reason is its closing line.
    // Several causes can be set at once, each giving its own line, and incomplete and split share
    // one line.
    if (report->causes & (kCauseIncomplete | kCauseSplit))
      std::fputs("注意：压缩包不完整（下载中断或缺少分卷），结果只包含能读出的部分\n", out);
    if (report->causes & kCauseEncrypted)
      std::fputs("注意：压缩包里有加密的条目，结果不包含这些条目\n", out);
    if (report->causes & kCauseExpansion)
      std::fputs("注意：有内容解压后超出上限（疑似压缩炸弹或过大），已停止读取，结果不包含这些内容\n",
                 out);
    if (report->causes & kCauseZeroFilled)
      std::fputs("注意：有图像的像素数据不完整，缺少的字节已补零，这些图像不是原图的全部\n", out);
    if (report->causes & kCauseFrameFailed)
      std::fputs("注意：有多帧文件的个别帧已损坏，结果不包含这些帧\n", out);
  }
  // "%.1f" whatever the process locale.
  char input_mb[40];
  char output_mb[40];
  decimal_fixed(input_mb, sizeof input_mb, report->input_mb, 1);
  decimal_fixed(output_mb, sizeof output_mb, report->output_mb, 1);
  // A job that failed before it read anything has no input to tell of.
  if (result == 0 || report->entries > 0 || report->input_mb > 0)
    std::fprintf(out, "输入：%s MB，%d 个条目，其中 DICOM %d 个\n", input_mb,
                 report->entries, report->dicom);
  // A failed job delivers nothing, whatever it had written before it failed.
  if (result == 0)
    std::fprintf(out, "输出：%s MB，写入 %d 个文件\n", output_mb, report->written);
  else
    std::fputs("输出：没有交付结果文件\n", out);
  // Factor and stride exist only once a series was chosen.
  if (options->mode == 1 && report->series > 0)
    std::fprintf(out, "序列：%d 个，原始 %d 层；降采样 %d×，每 %d 层取 1 层\n", report->series,
                 report->series_slices, report->factor, report->stride);
  else if (options->mode == 1)
    std::fprintf(out, "序列：%d 个，原始 %d 层\n", report->series, report->series_slices);
  // A forced factor has no target.
  if (options->mode == 1 && options->factor <= 0 &&
      cli_target_mb(options->size_mb) != options->size_mb) {
    char given[40], used[40];
    decimal_general(given, sizeof given, options->size_mb, 15);
    decimal_general(used, sizeof used, cli_target_mb(options->size_mb), 15);
    // Shows the size asked and the size used: for example, --size 500 prints 500 and 200.
    std::fprintf(out, "目标体积 %s MB 超出范围 1~200 MB，按 %s MB 处理\n", given, used);
  }
  // Each of these counters gets a line only when it is nonzero.
  if (report->skipped_color) std::fprintf(out, "跳过彩色：%d\n", report->skipped_color);
  if (report->expanded_frames)
    std::fprintf(out, "多帧拆分：%d 个文件 → %d 层\n", report->split_files, report->expanded_frames);
  if (report->skipped_multiframe) std::fprintf(out, "跳过多帧：%d\n", report->skipped_multiframe);
  if (report->skipped_syntax) std::fprintf(out, "跳过不支持语法：%d\n", report->skipped_syntax);
  if (report->skipped_nonimage) std::fprintf(out, "跳过非图像：%d\n", report->skipped_nonimage);
  if (report->failed) std::fprintf(out, "失败：%d\n", report->failed);
  if (report->notes[0]) {
    std::fputs("\n明细：\n", out);
    // The output is bounded by the notes buffer's size. With true, the notes keep their own line
    // ends while other control characters are escaped.
    text_put_visible(out, report->notes, sizeof report->notes, true);
  }
  std::fputs(result != 0 ? "\n失败：" : "\n完成：", out);
  // A null or empty message is shown as "未知错误", so the failure line never ends bare.
  if (result != 0)
    text_put_visible(out, message && message[0] ? message : "未知错误", SIZE_MAX, false);
  else
    text_put_visible(out, output, SIZE_MAX, false);
  std::fputc('\n', out);
}
