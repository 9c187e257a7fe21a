// Job driver: one job in one to three passes over a fresh result ZIP.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/common/decimal.h"
#include "engine/common/text.h"
#include "engine/tool/tool.h"
#include "engine/tool/tool_output.h"
#include "engine/zip/zip_writer.h"

namespace {

constexpr int kMaxPasses = 3;
constexpr double kUpperBand = 1.03;  // a result up to 3% over the target is kept
constexpr double kLowerBand = 0.8;   // ... and down to 20% under it
constexpr double kAimMargin = 0.95;
constexpr double kMinAim = 2.0;
constexpr double kMaxAim = 400.0;
constexpr double kBytesPerMb = 1048576.0;
constexpr char kInputMissingText[] = "输入文件不存在：";
constexpr char kInputNotFileText[] = "输入不是普通文件或文件夹（管道、设备），请先存成文件：";

// Size of a path in MB, measured by opening and seeking to its end; 0 when it
// cannot be opened or measured, and for a folder, whose end offset means
// nothing (ext4 reports the largest offset there is).
double path_mb(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return 0;
  }
  double mb = 0;
  if (fseeko(f, 0, SEEK_END) == 0) {
    off_t pos = ftello(f);
    if (pos > 0) mb = static_cast<double>(pos) / kBytesPerMb;
  }
  std::fclose(f);
  return mb;
}

bool is_folder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int tool_next_aim(const job_options* caller, double output_mb, double aim, double* next_aim) {
  if (caller->mode != 1 || caller->factor > 0 || !(output_mb > 0)) return 0;
  double target = caller->size_mb;
  if (!(output_mb > kUpperBand * target || output_mb < kLowerBand * target)) return 0;
  double next = target / output_mb * aim * kAimMargin;
  if (next < kMinAim) next = kMinAim;
  if (next > kMaxAim) next = kMaxAim;
  *next_aim = next;
  return 1;
}

namespace {

// Refuses an input that cannot be read more than once (a named pipe,
// /dev/stdin on a pipe or a terminal, a character device): the roads open
// and measure the input several times, and a pipe's writer is gone after
// the first read. stat alone never waits on a pipe. A disk or disc (a block
// device) reads the same each time. Returns 0 for an input that may be
// read, or one that is missing (input_missing says so).
int check_input(const char* input, char* message, size_t message_size) {
  struct stat st;
  if (stat(input, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
      S_ISBLK(st.st_mode))
    return 0;
  set_message(message, message_size, "%s%s", kInputNotFileText, input);
  return -1;
}

// An input path that names nothing is told as such; one that cannot be
// looked at for another reason is left to the road, which says why.
bool input_missing(const char* input, char* message, size_t message_size) {
  struct stat st;
  if (stat(input, &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  set_message(message, message_size, "%s%s", kInputMissingText, input);
  return true;
}

// Refuses an output that is the input itself (also through a link), or,
// for a folder in repair mode, a file that the folder walk would read: the
// result would replace what the job reads. Returns 0 when the output may
// be written.
int check_output(const char* input, const char* output, const job_options* options,
                 char* message, size_t message_size) {
  struct stat in, out;
  if (stat(input, &in) != 0 || stat(output, &out) != 0) return 0;
  if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    set_message(message, message_size, "输出 ZIP 与输入是同一个文件：%s", output);
    return -1;
  }
  if (options->mode != 1 && S_ISDIR(in.st_mode) && S_ISREG(out.st_mode) &&
      repair_directory_reads(input, out.st_dev, out.st_ino)) {
    set_message(message, message_size, "输出 ZIP 会覆盖输入目录里的文件：%s", output);
    return -1;
  }
  return 0;
}

// A pass whose road ended normally fails when its result is no package:
// one volume of a split archive never is, even with entries read, and a
// result without an image is none. The message says why: the archive's
// cause when one was met, else the counts of what was looked at.
int check_result(const job_context& ctx, char* message, size_t message_size) {
  const job_report& r = ctx.report;
  if (r.causes & kCauseSplit) {
    set_message(message, message_size, "%s", job_cause_text(kCauseSplit));
    return -1;
  }
  if (ctx.written > 0) return 0;
  if (r.causes) {
    set_message(message, message_size, "%s", job_cause_text(r.causes));
    return -1;
  }
  const int32_t skipped =
      r.skipped_color + r.skipped_multiframe + r.skipped_syntax + r.skipped_nonimage;
  set_message(message, message_size,
              "没有可处理的 DICOM 图像（条目 %d 个，其中 DICOM %d 个；跳过 %d 个，失败 %d 个，"
              "嵌套过深未打开 %d 个）",
              r.entries, r.dicom, skipped, r.failed, ctx.nested_too_deep);
  return -1;
}

// Names why writing the result failed, when the error number says
// something the user can act on: "<cause>，输出 ZIP 未改动：<output>", or
// "未写完" when the output already got part of the new bytes (a pipe, a
// device, a file filled in place). False, and nothing written, otherwise.
bool name_write_failure(int err, bool kept, const char* output, char* message,
                        size_t message_size) {
  const char* cause = nullptr;
  switch (err) {
    case ENOSPC:
    case EDQUOT: cause = "磁盘空间不足"; break;
    case EFBIG: cause = "超出文件大小限制"; break;
    case EPIPE: cause = "读取输出的程序已退出"; break;
    default: return false;
  }
  set_message(message, message_size, "%s，%s：%s", cause, kept ? "输出 ZIP 未改动" : "输出 ZIP 未写完",
              output);
  return true;
}

// One pass into the job's result file. *finalised tells whether the pass
// left a finalised ZIP there.
int run_pass(const char* input, const char* output, tool_output* out,
             const job_options* options, job_report* report, char* message,
             size_t message_size, bool* finalised) {
  std::memset(report, 0, sizeof *report);
  *finalised = false;

  job_context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.options = *options;

  if (tool_output_writer(out, &ctx.zip) != 0) {
    set_message(message, message_size, "无法创建输出 ZIP：%s", output);
    return -1;
  }

  int rc;
  const bool folder = is_folder(input);
  if (options->mode != 1) {
    rc = folder ? run_repair_directory(&ctx, input, message, message_size)
                : run_repair_archive(&ctx, input, message, message_size);
  } else if (folder) {
    set_message(message, message_size, "分享模式请使用 ZIP / RAR 压缩包");
    rc = -1;
  } else {
    rc = run_share_road(&ctx, input, message, message_size);
  }
  if (rc == 0) rc = check_result(ctx, message, message_size);

  // A write that failed during the road is the cause of what the road
  // says after it (members not written, no image in the result).
  const bool failed_on_the_road = zip_writer_error(ctx.zip) != 0;
  int finalize_rc = zip_writer_finalize(ctx.zip);
  const int write_error = zip_writer_error(ctx.zip);
  zip_writer_end(ctx.zip);
  ctx.zip = nullptr;
  *report = ctx.report;
  if (finalize_rc != 0) {
    const bool named = (rc == 0 || failed_on_the_road) &&
                       name_write_failure(write_error, true, output, message, message_size);
    if (!named && rc == 0) set_message(message, message_size, "输出 ZIP 收尾失败");
    return -1;
  }
  *finalised = true;
  report->written = ctx.written;
  // A folder's size is that of the files its walk read.
  report->input_mb =
      folder ? static_cast<double>(ctx.folder_bytes) / kBytesPerMb : path_mb(input);
  report->output_mb = path_mb(tool_output_written_path(out, output));
  return rc;
}

// A share result that its passes left more than 3 % over the target says
// so: the result with one decimal, the target as given. A forced factor
// has no target.
void note_over_target(const job_options* options, job_report* report) {
  if (options->mode != 1 || options->factor > 0) return;
  if (!(report->output_mb > kUpperBand * options->size_mb)) return;
  char result[32], target[32];
  decimal_fixed(result, sizeof result, report->output_mb, 1);
  decimal_general(target, sizeof target, options->size_mb, 15);
  append_note(report, "结果 %s MB，超过目标 %s MB", result, target);
}

// The job: the output check, then up to max_passes passes into a temp file
// that replaces the output only when the job is done. A failed job leaves
// the output as it was, and no file where there was none: the report then
// gives no output size.
int run_job(const char* input, const char* output, const job_options* options,
            job_report* report, char* message, size_t message_size, int max_passes) {
  std::memset(report, 0, sizeof *report);
  // One progress scale for the whole job, whatever the number of passes.
  tool_progress_reset();
  if (check_input(input, message, message_size) != 0) return -1;
  if (check_output(input, output, options, message, message_size) != 0) return -1;
  tool_output out;
  if (tool_output_open(output, &out) != 0) {
    set_message(message, message_size, "无法创建输出 ZIP：%s", output);
    return -1;
  }
  // Checked once the output is open: a pipe there sees its end all the same.
  if (input_missing(input, message, message_size)) {
    tool_output_discard(&out);
    return -1;
  }

  job_options local = *options;  // its size_mb is each pass's aim
  const bool corrected = options->mode == 1 && options->factor <= 0 && max_passes > 1;
  tool_progress_pass(!corrected);
  bool finalised = false;
  int rc = run_pass(input, output, &out, &local, report, message, message_size, &finalised);
  for (int pass = 2; rc == 0 && pass <= max_passes; ++pass) {
    double aim;
    if (!tool_next_aim(options, report->output_mb, local.size_mb, &aim)) break;
    local.size_mb = aim;
    tool_progress_pass(pass == max_passes);
    rc = run_pass(input, output, &out, &local, report, message, message_size, &finalised);
  }
  if (!finalised || rc != 0) {
    tool_output_discard(&out);
    report->output_mb = 0;
    return -1;
  }
  note_over_target(options, report);
  if (tool_output_commit(&out) != 0) {
    const int err = errno;
    const bool named = name_write_failure(err, !out.target_touched, output, message, message_size);
    if (!named && out.space_refused)
      set_message(message, message_size, "无法为输出 ZIP 预留空间，输出 ZIP 未改动：%s", output);
    else if (!named)
      set_message(message, message_size, "输出 ZIP 收尾失败");
    report->input_mb = 0;
    report->output_mb = 0;
    return -1;
  }
  return 0;
}

}  // namespace

int tool_run_once(const char* input, const char* output, const job_options* options,
                  job_report* report, char* message, size_t message_size) {
  return run_job(input, output, options, report, message, message_size, 1);
}

int tool_run(const char* input, const char* output, const job_options* options,
             job_report* report, char* message, size_t message_size) {
  return run_job(input, output, options, report, message, message_size, kMaxPasses);
}
