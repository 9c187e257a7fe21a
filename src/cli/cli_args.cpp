// Argument grammar of nuviq-tool: mode words, paths by position and the
// option scan after them.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "engine/common/decimal.h"

namespace {

constexpr char kHelpShort[] = "-h";
constexpr char kHelpLong[] = "--help";
constexpr char kServe[] = "--serve";
constexpr char kRepairZh[] = "修复";
constexpr char kRepairEn[] = "repair";
constexpr char kShareZh[] = "分享";
constexpr char kShareEn[] = "share";
constexpr char kSize[] = "--size";
constexpr char kNoDeid[] = "--no-deid";
constexpr char kKeepColor[] = "--keep-color";
constexpr char kFactor[] = "--factor";
constexpr char kStride[] = "--stride";
constexpr int kMaxPort = 65535;  // 0 lets the system choose
constexpr char kOptionFirst[] = "选项要写在输入和输出路径之后：";
constexpr char kUnknownFirst[] = "未知的选项（选项要写在输入和输出路径之后）：";
constexpr char kUnknownOption[] = "未知的选项：";
constexpr char kUnknownMode[] = "未知的模式（可用 修复、repair、分享、share）：";

bool is(const char* word, const char* name) { return std::strcmp(word, name) == 0; }

// atoi's reading, held within the int range instead of undefined overflow.
int read_int(const char* word) {
  long long v = std::strtoll(word, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole word that is a whole number: blanks, a sign, decimal digits.
bool read_whole(const char* word, int* value) {
  const char* p = word;
  while (is_blank(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (!is_digit(*p)) return false;
  while (is_digit(*p)) ++p;
  if (*p) return false;
  *value = read_int(word);
  return true;
}

// A whole word that is a finite number, read as strtod reads it in the C
// locale.
bool read_number(const char* word, double* value) {
  double v = 0;
  size_t used = decimal_read(word, &v);
  if (used == 0 || word[used] != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// A path word that begins with "--" is an option in the wrong place or a
// path forgotten, never a file the user means to read or make.
bool looks_like_option(const char* word) { return std::strncmp(word, "--", 2) == 0; }

bool is_job_option(const char* word) {
  return is(word, kSize) || is(word, kNoDeid) || is(word, kKeepColor) || is(word, kFactor) ||
         is(word, kStride);
}

void fail(cli_command* command, const char* problem, const char* word) {
  command->action = cli_usage_error;
  command->problem = problem;
  command->problem_word = word;
}

// A word that reads as an option: "-" and more. "-" alone is a path (the
// standard output).
bool is_option_word(const char* word) { return word[0] == '-' && word[1] != '\0'; }

// One pass from the word at first (the one after the paths) to the last;
// a value option's next word is consumed even when it looks like an
// option. Every other word is a usage error: an option this program does
// not know, a value option without its value, a value that is not a
// number, and a word beyond the two paths (which, when the first word was
// no mode word, is most likely a mistyped mode word, so that is named).
void scan_options(int argc, char** argv, int first, bool mode_word, cli_command* command) {
  job_options* options = &command->options;
  for (int i = first; i < argc; i++) {
    const char* word = argv[i];
    const bool takes_value = is(word, kSize) || is(word, kFactor) || is(word, kStride);
    if (takes_value && i + 1 >= argc) {
      fail(command, "选项缺少值：", word);
      return;
    }
    if (is(word, kSize)) {
      double size = 0;
      if (!read_number(argv[++i], &size)) {
        fail(command, "--size 的值不是数字：", argv[i]);
        return;
      }
      options->size_mb = size;  // passed on as given: the engine's planning takes any value
    } else if (is(word, kNoDeid)) {
      options->deid = 0;
    } else if (is(word, kKeepColor)) {
      options->keep_color = 1;
    } else if (is(word, kFactor)) {
      if (!read_whole(argv[++i], &options->factor)) {
        fail(command, "--factor 的值不是整数：", argv[i]);
        return;
      }
    } else if (is(word, kStride)) {
      if (!read_whole(argv[++i], &options->stride)) {
        fail(command, "--stride 的值不是整数：", argv[i]);
        return;
      }
    } else if (is_option_word(word)) {
      fail(command, kUnknownOption, word);
      return;
    } else if (mode_word) {
      fail(command, "多余的参数：", word);
      return;
    } else {
      fail(command, kUnknownMode, argv[1]);
      return;
    }
  }
}

// The job's two paths, refused when one begins with "--": in the input's
// place that is an option put first, in the output's a path forgotten.
void set_paths(cli_command* command, const char* input, const char* output) {
  if (looks_like_option(input)) {
    fail(command, is_job_option(input) ? kOptionFirst : kUnknownFirst, input);
    return;
  }
  if (looks_like_option(output)) {
    fail(command, "缺少输出路径（选项要写在输入和输出路径之后）：", output);
    return;
  }
  command->input = input;
  command->output = output;
  command->action = cli_job;
}

// Fewer words than the two paths: names what is missing, or the word that
// cannot be meant when a lone word stands where the mode word would.
void name_missing_paths(int argc, char** argv, int path_at, bool mode_word, cli_command* command) {
  command->action = cli_usage_error;
  if (argc <= path_at) {
    command->problem = "缺少输入路径和输出路径";
    return;
  }
  const char* word = argv[path_at];
  if (mode_word) {
    if (looks_like_option(word))
      fail(command, is_job_option(word) ? kOptionFirst : kUnknownOption, word);
    else
      command->problem = "缺少输出路径";
    return;
  }
  // One word and no mode word: "help", "--version", a mistyped mode word.
  if (is_job_option(word))
    fail(command, kOptionFirst, word);
  else if (is_option_word(word))
    fail(command, kUnknownOption, word);
  else
    fail(command, kUnknownMode, word);
}

}  // namespace

void cli_parse(int argc, char** argv, cli_command* command) {
  std::memset(command, 0, sizeof *command);
  job_options* options = &command->options;
  options->mode = 0;
  options->size_mb = 30.0;
  options->deid = 1;

  if (argc < 2) {
    command->action = cli_serve;
    return;
  }
  const char* first = argv[1];
  if (is(first, kHelpShort) || is(first, kHelpLong)) {
    command->action = cli_help;
    return;
  }
  if (is(first, kServe)) {
    command->action = cli_serve;
    if (argc <= 2) return;
    if (!read_whole(argv[2], &command->port))
      fail(command, "--serve 的端口不是数字：", argv[2]);
    else if (command->port < 0 || command->port > kMaxPort)
      fail(command, "--serve 的端口超出范围（1~65535，0 由系统选择）：", argv[2]);
    else if (argc > 3)
      fail(command, "多余的参数：", argv[3]);
    return;
  }
  bool repair_word = is(first, kRepairZh) || is(first, kRepairEn);
  bool share_word = is(first, kShareZh) || is(first, kShareEn);
  // The path words by position: after a mode word, or from the first word.
  const int path_at = repair_word || share_word ? 2 : 1;
  options->mode = share_word ? 1 : 0;
  if (argc <= path_at + 1) {
    name_missing_paths(argc, argv, path_at, repair_word || share_word, command);
    return;
  }
  set_paths(command, argv[path_at], argv[path_at + 1]);
  if (command->action == cli_job)
    scan_options(argc, argv, path_at + 2, repair_word || share_word, command);
}
