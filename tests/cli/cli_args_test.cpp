// The argument grammar: forms, mode words in both languages and the option
// scan that starts at the second word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/locale_scope.h"

namespace {

struct grammar_case {
  std::vector<std::string> words;  // after the program name
  cli_action action;
  int port;
  int mode;
  const char* input;  // null: none
  const char* output;
  double size;
  int deid;
  int keep_color;
  int factor;
  int stride;
};

// all keeps the words alive, as input and output point into them.
cli_command parse(const std::vector<std::string>& words, std::vector<std::string>& all) {
  all = {"nuviq-tool"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  cli_command c;
  cli_parse(static_cast<int>(all.size()), argv.data(), &c);
  return c;
}

TEST(CliArgs, GrammarTable) {
  const grammar_case cases[] = {
      {{}, cli_serve, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve"}, cli_serve, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "8090"}, cli_serve, 8090, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "8090", "extra"}, cli_serve, 8090, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "abc"}, cli_serve, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", " 12x"}, cli_serve, 12, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--serve", "65616"}, cli_serve, 65616, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"-h"}, cli_help, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"--help", "x", "y"}, cli_help, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"-help"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"-H"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"-help", "out.zip"}, cli_job, 0, 0, "-help", "out.zip", 30, 1, 0, 0, 0},
      {{"--h", "o"}, cli_job, 0, 0, "--h", "o", 30, 1, 0, 0, 0},
      {{"repair"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"repair", "in.zip"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"分享", "in.zip"}, cli_usage_error, 0, 1, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"repair", "in.zip", "out.zip"}, cli_job, 0, 0, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"修复", "in.zip", "out.zip"}, cli_job, 0, 0, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"share", "in.zip", "out.zip"}, cli_job, 0, 1, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"分享", "in.zip", "out.zip"}, cli_job, 0, 1, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"Share", "in.zip"}, cli_job, 0, 0, "Share", "in.zip", 30, 1, 0, 0, 0},
      {{"in.zip", "out.zip"}, cli_job, 0, 0, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"in.zip"}, cli_usage_error, 0, 0, nullptr, nullptr, 30, 1, 0, 0, 0},
      {{"in.zip", "--keep-color"}, cli_job, 0, 0, "in.zip", "--keep-color", 30, 1, 1, 0, 0},
      {{"share", "--size", "10", "in.zip", "out.zip"}, cli_job, 0, 1, "--size", "10", 10, 1, 0, 0, 0},
      {{"share", "in.zip", "out.zip", "--size"}, cli_job, 0, 1, "in.zip", "out.zip", 30, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "abc"}, cli_job, 0, 1, "i", "o", 0, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "500"}, cli_job, 0, 1, "i", "o", 500, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "--keep-color"}, cli_job, 0, 1, "i", "o", 0, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "5", "--size", "7.5"}, cli_job, 0, 1, "i", "o", 7.5, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", " 12.5MB"}, cli_job, 0, 1, "i", "o", 12.5, 1, 0, 0, 0},
      {{"share", "i", "o", "--size", "0,5"}, cli_job, 0, 1, "i", "o", 0, 1, 0, 0, 0},  // no decimal comma
      {{"share", "i", "o", "--factor", "40", "--stride", "100"}, cli_job, 0, 1, "i", "o", 30, 1, 0, 40, 100},
      {{"repair", "i", "o", "--stride", "5"}, cli_job, 0, 0, "i", "o", 30, 1, 0, 0, 5},
      {{"repair", "i", "o", "--no-deid", "--keep-color"}, cli_job, 0, 0, "i", "o", 30, 0, 1, 0, 0},
      {{"repair", "i", "o", "--factor"}, cli_job, 0, 0, "i", "o", 30, 1, 0, 0, 0},
      {{"repair", "i", "o", "--factor", "x"}, cli_job, 0, 0, "i", "o", 30, 1, 0, 0, 0},
      {{"repair", "i", "o", "--bogus", "-1"}, cli_job, 0, 0, "i", "o", 30, 1, 0, 0, 0},
      {{"repair", "i", "o", "--SIZE", "3"}, cli_job, 0, 0, "i", "o", 30, 1, 0, 0, 0},
  };
  // A comma-decimal process locale reads "--size 7.5" all the same.
  for (const char* locale : {"C", kCommaLocale}) {
    locale_scope scope(locale);
    ASSERT_TRUE(scope.ok()) << scope.missing();
    for (const auto& c : cases) {
      std::string label;
      for (const auto& w : c.words) label += "[" + w + "]";
      label += std::string(" in ") + locale;
      std::vector<std::string> storage;
      cli_command got = parse(c.words, storage);
      EXPECT_EQ(got.action, c.action) << label;
      if (c.action == cli_serve) {
        EXPECT_EQ(got.port, c.port) << label;
      }
      if (c.action != cli_job) continue;
      EXPECT_STREQ(got.input, c.input) << label;
      EXPECT_STREQ(got.output, c.output) << label;
      EXPECT_EQ(got.options.mode, c.mode) << label;
      EXPECT_DOUBLE_EQ(got.options.size_mb, c.size) << label;
      EXPECT_EQ(got.options.deid, c.deid) << label;
      EXPECT_EQ(got.options.keep_color, c.keep_color) << label;
      EXPECT_EQ(got.options.factor, c.factor) << label;
      EXPECT_EQ(got.options.stride, c.stride) << label;
      EXPECT_EQ(got.options.reserved, 0) << label;
    }
  }
}

}  // namespace
