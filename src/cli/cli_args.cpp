// Argument grammar of nuviq-tool: mode words, paths by position and the
// option scan from the second word on.
#include <climits>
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

bool is(const char* word, const char* name) { return std::strcmp(word, name) == 0; }

// atoi's reading, held within the int range instead of undefined overflow.
int read_int(const char* word) {
  long long v = std::strtoll(word, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// One pass from the second word to the last; a value option's next word is
// consumed even when it looks like an option.
void scan_options(int argc, char** argv, job_options* options) {
  for (int i = 2; i < argc; i++) {
    const char* word = argv[i];
    bool has_value = i + 1 < argc;
    if (is(word, kSize)) {
      if (has_value) decimal_read(argv[++i], &options->size_mb);
    } else if (is(word, kNoDeid)) {
      options->deid = 0;
    } else if (is(word, kKeepColor)) {
      options->keep_color = 1;
    } else if (is(word, kFactor)) {
      if (has_value) options->factor = read_int(argv[++i]);
    } else if (is(word, kStride)) {
      if (has_value) options->stride = read_int(argv[++i]);
    }
  }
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
    command->port = argc > 2 ? read_int(argv[2]) : 0;
    return;
  }
  bool repair_word = is(first, kRepairZh) || is(first, kRepairEn);
  bool share_word = is(first, kShareZh) || is(first, kShareEn);
  if (repair_word || share_word) {
    options->mode = share_word ? 1 : 0;
    if (argc < 3) {
      command->action = cli_usage_error;
      return;
    }
    scan_options(argc, argv, options);
    if (argc < 4) {
      command->action = cli_usage_error;
      return;
    }
    command->input = argv[2];
    command->output = argv[3];
  } else {
    if (argc < 3) {
      command->action = cli_usage_error;
      return;
    }
    scan_options(argc, argv, options);
    command->input = argv[1];
    command->output = argv[2];
  }
  command->action = cli_job;
}
