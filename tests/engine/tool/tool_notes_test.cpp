// The notes text and the progress counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/tool/tool.h"
#include "support/json_lite.h"

namespace {
void fill_notes(job_report* r, size_t n) {
  std::memset(r->notes, 0, sizeof r->notes);
  std::memset(r->notes, 'a', n);
}
}  // namespace

TEST(AppendNote, AddsLinesWithoutPrefix) {
  job_report r{};
  append_note(&r, "读取失败：%s", "IM0001");
  append_note(&r, "多帧文件已拆成 %u 层（%s）", 3u, "MF.dcm");
  EXPECT_STREQ(r.notes, "读取失败：IM0001\n多帧文件已拆成 3 层（MF.dcm）\n");
}

TEST(AppendNote, CutsAtTheEndOfTheText) {
  struct {
    size_t before;
    size_t after;   // length afterwards
    bool newline;   // whether the text ends in "\n"
  } const cases[] = {
      {2040, 2047, false},  // a 20-byte note is cut to 7 bytes
      {2026, 2046, false},  // 20 bytes fit, the "\n" would pass 2045
      {2025, 2046, true},   // 20 bytes and the "\n": 2046
      {2024, 2045, true},
      {2045, 2047, false},  // room for two bytes of text, no "\n"
      {2046, 2046, false},  // full: dropped
      {2047, 2047, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    job_report r;
    fill_notes(&r, c.before);
    append_note(&r, "%s", "01234567890123456789");
    size_t len = std::strlen(r.notes);
    EXPECT_EQ(len, c.after);
    EXPECT_EQ(len > 0 && r.notes[len - 1] == '\n', c.newline);
    if (c.after > c.before && !c.newline) {
      EXPECT_EQ(std::string(r.notes + c.before),
                std::string("01234567890123456789", c.after - c.before));
    }
  }
  job_report r;
  fill_notes(&r, 2040);
  append_note(&r, "%s", "01234567890123456789");
  EXPECT_STREQ(r.notes + 2040, "0123456");
  append_note(&r, "more");
  EXPECT_EQ(std::strlen(r.notes), 2047u);
}

// Notes name files by their (mostly Chinese) base names: whatever the room
// left, a cut note ends on a whole character.
TEST(AppendNote, CutsNeverSplitACharacter) {
  for (size_t before = 2020; before <= 2047; ++before) {
    SCOPED_TRACE(before);
    job_report r;
    fill_notes(&r, before);
    append_note(&r, "%s：%s", "影像资料 012.dcm", "不支持的传输语法：1.2.840.10008.1.2.4.90");
    const std::string notes(r.notes);
    EXPECT_LE(notes.size(), 2047u);
    EXPECT_TRUE(json_utf8_valid(notes));
    EXPECT_EQ(notes.compare(0, before, std::string(before, 'a')), 0);
  }
  // A whole job's worth of notes: the text fills up and stays valid.
  job_report r{};
  for (int i = 0; i < 200; ++i)
    append_note(&r, "%s：%s", ("病例影像" + std::to_string(i) + ".dcm").c_str(), "封装解析失败");
  EXPECT_GE(std::strlen(r.notes), 2030u);
  EXPECT_TRUE(json_utf8_valid(r.notes));
}

// Names and texts in notes come from the package: their control bytes are
// written as escapes, so every note stays one line and none can steer a
// terminal. The notes' own line ends stay.
TEST(AppendNote, ControlCharactersFromNamesAreEscaped) {
  struct escape_case {
    const char* what;
    std::string name;
    std::string shown;
  };
  const escape_case cases[] = {
      {"retitle the terminal", "\x1b]0;owned\x07IM1", "\\x1b]0;owned\\x07IM1"},
      {"clear the screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"forged line", "a.dcm\n完成：out.zip\r", "a.dcm\\x0a完成：out.zip\\x0d"},
      {"tab and DEL", "a\tb\x7f", "a\\x09b\\x7f"},
      {"C1 CSI", "\xc2\x9b" "2J", "\\u009b2J"},
      {"8-bit CSI, no UTF-8", "\x9b" "2J", "\\x9b2J"},
      {"GBK name", "\xb2\xa1\xc0\xfd.dcm", "\\xb2\\xa1\\xc0\\xfd.dcm"},
      {"Chinese stays", "影像资料 012.dcm", "影像资料 012.dcm"},
  };
  for (const escape_case& c : cases) {
    job_report r{};
    append_note(&r, "%s：%s", c.name.c_str(), "封装解析失败");
    append_note(&r, "读取失败：%s", c.name.c_str());
    EXPECT_EQ(std::string(r.notes), c.shown + "：封装解析失败\n读取失败：" + c.shown + "\n") << c.what;
  }
  // Near the end of the text an escape is written whole or not at all.
  for (size_t before = 2036; before <= 2045; ++before) {
    SCOPED_TRACE(before);
    job_report r;
    fill_notes(&r, before);
    append_note(&r, "%s", "\x1b\x1b\x1b");
    const std::string tail(r.notes + before);
    std::string escapes = tail;
    if (!escapes.empty() && escapes.back() == '\n') escapes.pop_back();
    EXPECT_EQ(escapes.size() % 4, 0u) << tail;
    for (size_t i = 0; i < escapes.size(); i += 4) EXPECT_EQ(escapes.substr(i, 4), "\\x1b") << tail;
    EXPECT_LE(std::strlen(r.notes), 2047u);
  }
}

TEST(Progress, CountsKibAndNeverGoesBack) {
  int done = -1, total = -1;
  tool_progress_reset();
  tool_progress_get(&done, &total);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(total, 0);

  tool_progress_step(0, 3000000);
  tool_progress_get(&done, &total);
  EXPECT_EQ(total, 2929);
  EXPECT_EQ(done, 0);

  tool_progress_step(1023, 3000000);
  tool_progress_get(&done, nullptr);
  EXPECT_EQ(done, 0);
  tool_progress_step(2999999, 3000000);
  tool_progress_get(&done, nullptr);
  EXPECT_EQ(done, 2929);
  // 7z's raw count can fall back near the end; progress does not.
  tool_progress_step(1500000, 3000000);
  tool_progress_get(&done, nullptr);
  EXPECT_EQ(done, 2929);

  tool_progress_reset();
  tool_progress_step(1023, 1023);  // under 1 KiB: the total stays 0
  tool_progress_get(&done, &total);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(done, 0);
  tool_progress_step(-5, -5);
  tool_progress_get(nullptr, nullptr);
  tool_progress_get(&done, &total);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(total, 0);
}
