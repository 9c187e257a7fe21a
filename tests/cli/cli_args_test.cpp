// The argument grammar: forms, mode words in both languages, the option
// scan after the paths, and the words that cannot be meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/locale_scope.h"

namespace {

// One row of the grammar table: the words to parse and the command the parser must produce. Which
// fields are checked depends on action: port only for serve rows, and the fields from mode to
// stride only for job rows. On other rows, those fields are never compared. For example, the share
// error rows carry mode 1 that nothing reads.
struct grammar_case {
  std::vector<std::string> words;  // after the program name
  cli_action action;
  int port;
  int mode;
  const char* input;  // null: none
  const char* output;
  // Compared with EXPECT_DOUBLE_EQ. A row without --size expects 30, "1e2" expects 100, and the
  // last of several --size values wins ("5" then "7.5" gives 7.5).
  double size;
  // 1 unless --no-deid appears after the paths, which makes it 0. In the same way, keep_color
  // becomes 1 only through --keep-color.
  int deid;
  int keep_color;
  int factor;
  int stride;
  // Both default to null, so a row that stops after stride expects no usage problem. EXPECT_STREQ
  // counts two nulls as equal. The kNoPaths and kNoOutputPath rows set only problem, so their word
  // stays null.
  const char* problem = nullptr;  // the usage error's named problem, if any
  const char* word = nullptr;
};

// all keeps the words alive, as input and output point into them.
cli_command parse(const std::vector<std::string>& words, std::vector<std::string>& all) {
  // Puts the program name first, so the test's words start at argv[1], as they would from a shell.
  all = {"nuviq-tool"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // Each pointer points into a string in all, so all must not grow or be reassigned while c is in
  // use.
  for (auto& w : all) argv.push_back(w.data());
  // The vector ends in a null pointer like a real argv, but argc counts only the words, so it is
  // all.size() and not argv.size().
  argv.push_back(nullptr);
  cli_command c;
  cli_parse(static_cast<int>(all.size()), argv.data(), &c);
  return c;
}

// Each constant is the text of one usage problem, compared byte for byte with got.problem. Any
// change to the parser's wording must be made here too.
constexpr char kPort[] = "--serve 的端口不是数字：";
constexpr char kFirst[] = "选项要写在输入和输出路径之后：";
constexpr char kUnknownFirst[] = "未知的选项（选项要写在输入和输出路径之后）：";
constexpr char kNoOutput[] = "缺少输出路径（选项要写在输入和输出路径之后）：";
constexpr char kNoPaths[] = "缺少输入路径和输出路径";
constexpr char kNoOutputPath[] = "缺少输出路径";
constexpr char kSize[] = "--size 的值不是数字：";
constexpr char kFactor[] = "--factor 的值不是整数：";
constexpr char kStride[] = "--stride 的值不是整数：";
// Expected for every --serve value outside 0 to 65535 that is still a number: "65536", "70000",
// "-1" and "99999999999" all give this and not kPort.
constexpr char kRange[] = "--serve 的端口超出范围（1~65535，0 由系统选择）：";
constexpr char kMissing[] = "选项缺少值：";
constexpr char kUnknown[] = "未知的选项：";
constexpr char kExtra[] = "多余的参数：";
constexpr char kMode[] = "未知的模式（可用 修复、repair、分享、share）：";

// Runs every row once per locale, so a parser that reads numbers through the process locale fails
// in the second pass.
TEST(CliArgs, GrammarTable) {
  // Worked cases from the rows: "--serve +65535" binds 65535 but "65536" is a range error. "-help
  // out.zip" is a job whose input is the path "-help", because two words make paths whatever they
  // look like. "Share in.zip" is likewise a job, because mode words match only in their exact
  // case. "fix a.zip o.zip" is a mode error, because three leading words need a known mode word.
  const grammar_case cases[] = {
      {{}, cli_serve, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve"}, cli_serve, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "8090"}, cli_serve, 8090, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "8090", "extra"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kExtra, "extra"},
      {{"--serve", "abc"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kPort, "abc"},
      {{"--serve", " 12x"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kPort, " 12x"},
      {{"--serve", ""}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kPort, ""},
      // 0 lets the system choose; a port outside 16 bits is never bound.
      {{"--serve", "0"}, cli_serve, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "1"}, cli_serve, 1, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "+65535"}, cli_serve, 65535, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "65536"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kRange, "65536"},
      {{"--serve", "65616"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kRange, "65616"},
      {{"--serve", "70000"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kRange, "70000"},
      {{"--serve", "-1"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kRange, "-1"},
      {{"--serve", "99999999999"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kRange, "99999999999"},
      {{"-h"}, cli_help, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--help", "x", "y"}, cli_help, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"-help"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "-help"},
      {{"-H"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "-H"},
      // A lone word names itself: no mode word, no option this program knows.
      {{"help"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kMode, "help"},
      {{"foo"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kMode, "foo"},
      {{"--version"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "--version"},
      {{"--keep-color"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kFirst, "--keep-color"},
      {{"-help", "out.zip"}, cli_job, 0, 0, "-help", "out.zip", 30, 1, 0, 0, 0},
      {{"--h", "o"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknownFirst, "--h"},
      {{"--bogus", "o"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknownFirst, "--bogus"},
      // An option put before the paths.
      {{"--szie", "5"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknownFirst, "--szie"},
      {{"--size", "5", "in.zip", "out.zip"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kFirst, "--size"},
      {{"share", "--size", "5", "in.zip", "out.zip"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kFirst, "--size"},
      {{"repair", "--keep-color"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kFirst, "--keep-color"},
      {{"repair", "--fast"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "--fast"},
      {{"repair"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kNoPaths},
      {{"share"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kNoPaths},
      {{"repair", "in.zip"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kNoOutputPath},
      {{"分享", "in.zip"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kNoOutputPath},
      {{"share", "-"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kNoOutputPath},
      {{"repair", "in.zip", "out.zip"}, cli_job, 0, 0, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"修复", "in.zip", "out.zip"}, cli_job, 0, 0, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"share", "in.zip", "out.zip"}, cli_job, 0, 1, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"分享", "in.zip", "out.zip"}, cli_job, 0, 1, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"Share", "in.zip"}, cli_job, 0, 0, "Share", "in.zip", 30, 1, 0, 0, 0},
      {{"in.zip", "out.zip"}, cli_job, 0, 0, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"in.zip"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kMode, "in.zip"},
      {{"in.zip", "--keep-color"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kNoOutput, "--keep-color"},
      {{"share", "--size", "10", "in.zip", "out.zip"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kFirst, "--size"},
      {{"repair", "pkg.zip", "--help"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kNoOutput, "--help"},
      {{"share", "pkg.zip", "--size", "5"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kNoOutput, "--size"},
      {{"share", "-", "-"}, cli_job, 0, 1, "-", "-", 30, 1, 0, 0, 0},
      {{"share", "in.zip", "out.zip", "--size"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kMissing, "--size"},
      {{"share", "in.zip", "out.zip", "--factor", "2", "--stride"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kMissing, "--stride"},
      {{"share", "i", "o", "--size", "abc"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kSize, "abc"},
      {{"share", "i", "o", "--size", "500"}, cli_job, 0, 1, "i", "o", 500, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "0.5"}, cli_job, 0, 1, "i", "o", 0.5, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "-3"}, cli_job, 0, 1, "i", "o", -3, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "1e2"}, cli_job, 0, 1, "i", "o", 100, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "--keep-color"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kSize, "--keep-color"},
      {{"share", "i", "o", "--size", "5", "--size", "7.5"}, cli_job, 0, 1, "i", "o", 7.5, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", " 12.5MB"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kSize, " 12.5MB"},
      {{"share", "i", "o", "--size", "0,5"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kSize, "0,5"},  // no decimal comma
      {{"share", "i", "o", "--size", ""}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kSize, ""},
      {{"share", "i", "o", "--size", "nan"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kSize, "nan"},
      {{"share", "i", "o", "--size", "inf"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kSize, "inf"},
      {{"share", "i", "o", "--factor", "40", "--stride", "100"}, cli_job, 0, 1, "i", "o", 30, 1, 0, 40, 100},
      {{"repair", "i", "o", "--stride", "5"}, cli_job, 0, 0, "i", "o", 30, 1, 0, 0, 5},
      {{"repair", "i", "o", "--no-deid", "--keep-color"}, cli_job, 0, 0, "i", "o", 30, 0, 1, 0, 0},
      {{"repair", "i", "o", "--factor"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kMissing, "--factor"},
      {{"repair", "i", "o", "--factor", "x"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kFactor, "x"},
      {{"share", "i", "o", "--factor", "-3"}, cli_job, 0, 1, "i", "o", 30, 1, 0, -3, 0},
      {{"share", "i", "o", "--factor", "2", "--stride", "2.5"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kStride, "2.5"},
      // Words after the paths that cannot be meant.
      {{"repair", "i", "o", "--bogus", "-1"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "--bogus"},
      {{"repair", "i", "o", "--SIZE", "3"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "--SIZE"},
      {{"share", "a.zip", "o.zip", "--szie", "5"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "--szie"},
      {{"repair", "a.zip", "o.zip", "--keep-colour"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "--keep-colour"},
      {{"repair", "a.zip", "o.zip", "--no-deid", "-h"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kUnknown, "-h"},
      {{"repair", "a.zip", "o.zip", "extra"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kExtra, "extra"},
      {{"分享", "a.zip", "o.zip", "--size", "5", "-"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0, kExtra, "-"},
      {{"fix", "a.zip", "o.zip"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kMode, "fix"},
      {{"a.zip", "o.zip", "--keep-color", "more.zip"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0, kMode, "a.zip"},
      {{"fix", "a.zip"}, cli_job, 0, 0, "fix", "a.zip", 30, 1, 0, 0, 0},
      {{"a.zip", "o.zip", "--no-deid", "--keep-color", "--size", "3"}, cli_job, 0, 0, "a.zip", "o.zip", 3, 0, 1, 0, 0},
  };
  // A comma-decimal process locale reads "--size 7.5" all the same.
  for (const char* locale : {"C", kCommaLocale}) {
    // Switches the process locale for this pass only. If the switch fails, the whole test stops,
    // with the text from missing() as the failure message.
    locale_scope scope(locale);
    ASSERT_TRUE(scope.ok()) << scope.missing();
    for (const auto& c : cases) {
      std::string label;
      // Brackets make empty and blank-led words visible in the label, as in "[--serve][]" and
      // "[--serve][ 12x]".
      for (const auto& w : c.words) label += "[" + w + "]";
      label += std::string(" in ") + locale;
      // Declared per row so the strings that got.input and got.output point into live until the
      // last check of that row.
      std::vector<std::string> storage;
      cli_command got = parse(c.words, storage);
      EXPECT_EQ(got.action, c.action) << label;
      // Error rows keep port 0 in the table, but that value is not asserted, so a parser may leave
      // any port on a rejected command.
      if (c.action == cli_serve) {
        EXPECT_EQ(got.port, c.port) << label;
      }
      // Checked on every row, including help, serve and job rows, where both must be null: a
      // successful parse leaves no problem behind.
      EXPECT_STREQ(got.problem, c.problem) << label;
      EXPECT_STREQ(got.problem_word, c.word) << label;
      // Help, serve and error rows stop here, so the input, output and options below are asserted
      // only when a job was produced.
      if (c.action != cli_job) continue;
      EXPECT_STREQ(got.input, c.input) << label;
      EXPECT_STREQ(got.output, c.output) << label;
      EXPECT_EQ(got.options.mode, c.mode) << label;
      // Under the comma locale, "--size 0.5" must still give 0.5, while "0,5" stays a kSize error
      // in both passes.
      EXPECT_DOUBLE_EQ(got.options.size_mb, c.size) << label;
      EXPECT_EQ(got.options.deid, c.deid) << label;
      EXPECT_EQ(got.options.keep_color, c.keep_color) << label;
      EXPECT_EQ(got.options.factor, c.factor) << label;
      EXPECT_EQ(got.options.stride, c.stride) << label;
      // Every job, whatever its options, must leave reserved at 0.
      EXPECT_EQ(got.options.reserved, 0) << label;
    }
  }
}

}  // namespace
