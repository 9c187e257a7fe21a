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

namespace {
// The record of the last line, with its name as the notes show it.
struct shown_note {
  std::string line;
  std::string name;
  int flags = -1;
};
shown_note last_note(const job_report& r) {
  shown_note s;
  if (r.note_count < 1) return s;
  const note_record& rec = r.note_records[r.note_count - 1];
  s.line.assign(r.notes + rec.start, rec.length);
  if (rec.flags & kNoteNamed) s.name = s.line.substr(rec.name_at, rec.name_length);
  s.flags = rec.flags;
  return s;
}
}  // namespace

// A note about a file keeps the text it always had, and says apart where
// the name stands: also a name with the full-width colon, one that reads
// like an engine text, and one with control bytes (escaped in the text).
TEST(AppendNote, NamedNotesKeepTheirTextAndRecordTheName) {
  struct {
    const char* lead;  // null: the name leads the line
    std::string name;
    std::string shown;  // the name as the notes show it
    std::string line;
  } const cases[] = {
      {nullptr, "患者：王五_CT.dcm", "患者：王五_CT.dcm", "患者：王五_CT.dcm：缺少 Rows/Columns"},
      {nullptr, "多帧文件已拆成 3 层", "多帧文件已拆成 3 层", "多帧文件已拆成 3 层：缺少 Rows/Columns"},
      {nullptr, "a\x1b[2Jb.dcm", "a\\x1b[2Jb.dcm", "a\\x1b[2Jb.dcm：缺少 Rows/Columns"},
      {nullptr, "", "", "：缺少 Rows/Columns"},
      {"读取失败：", "IM0003", "IM0003", "读取失败：IM0003"},
      {"读取失败：", "读取失败：x\ny", "读取失败：x\\x0ay", "读取失败：读取失败：x\\x0ay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    job_report r{};
    append_note(&r, "外层没有 DICOM，已尝试展开内嵌压缩包");
    if (c.lead)
      append_note_naming(&r, c.lead, c.name.c_str());
    else
      append_named_note(&r, c.name.c_str(), "缺少 %s", "Rows/Columns");
    EXPECT_EQ(std::string(r.notes), "外层没有 DICOM，已尝试展开内嵌压缩包\n" + c.line + "\n");
    ASSERT_EQ(r.note_count, 2);
    EXPECT_EQ(r.note_records[0].flags, 0);
    const shown_note got = last_note(r);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.flags, kNoteNamed);
    EXPECT_EQ(got.name, c.shown);
    EXPECT_EQ(r.note_records[1].name_at, c.lead ? std::strlen(c.lead) : 0u);
  }
}

// What the diagnostics cannot quote safely is marked: a line cut at the
// limit (even inside its name), a "%s：" line written without its name
// apart, and a library's text that may quote a path.
TEST(AppendNote, LinesCutOrUnattributableAreMarked) {
  const std::string name = "36__张三丰_头颅CBCT_2024.dcm";
  for (size_t before = 2000; before < 2047; before += 3) {
    SCOPED_TRACE(before);
    job_report r{};
    fill_notes(&r, before);
    append_named_note(&r, name.c_str(), "%s", "封装解析失败");
    const std::string added(r.notes + before);
    if (added.empty()) {
      EXPECT_EQ(r.note_count, 0);
      continue;
    }
    ASSERT_EQ(r.note_count, 1);
    const bool whole = added == name + "：封装解析失败\n";
    EXPECT_EQ((r.note_records[0].flags & kNoteCut) != 0, !whole) << added;
  }
  job_report r{};
  append_note(&r, "%s：%s", "王五.dcm", "封装解析失败");
  EXPECT_EQ(last_note(r).flags, kNoteOpaque);
  append_note(&r, "%s", "压缩包已加密，请先解密后再处理");
  EXPECT_EQ(last_note(r).flags, 0);
  append_note_parts(&r, nullptr, "a.zip", kNoteOpaque, "：%s", "Failed to open 'x'");
  EXPECT_EQ(last_note(r).flags, kNoteNamed | kNoteOpaque);
  EXPECT_EQ(last_note(r).name, "a.zip");
  EXPECT_STREQ(r.notes, "王五.dcm：封装解析失败\n压缩包已加密，请先解密后再处理\na.zip：Failed to open 'x'\n");

  struct {
    const char* text;
    bool may_name;
  } const texts[] = {{"打不开内嵌压缩包：Unrecognized archive format", false},
                     {"Truncated input file (needed 512 bytes, only 0 available)", false},
                     {"Failed to open 'scan.zip'", true},
                     {"Pathname \"a\" too long", true},
                     {"打不开内嵌压缩包：C:\\scans", true},
                     {"dir/IM0001 missing", true},
                     {"文件“张三”损坏", true}};
  for (const auto& t : texts) EXPECT_EQ(note_text_may_name(t.text), t.may_name) << t.text;
}

// Lines past the table get no record; dropping and inserting lines keeps
// every record on its line.
TEST(AppendNote, RecordsFollowTheirLines) {
  job_report r{};
  for (int i = 0; i < kNoteRecordMax + 5; ++i) append_named_note(&r, "f", "x");
  EXPECT_EQ(r.note_count, kNoteRecordMax);
  EXPECT_EQ(std::strlen(r.notes), 6u * (kNoteRecordMax + 5));  // "f：x\n" each, records or not

  job_report s{};
  append_named_note(&s, "a.dcm", "封装解析失败");
  const size_t begin = std::strlen(s.notes);
  append_note(&s, "目标体积太小，已用最大降采样（%d×，每 %d 层取 1 层）", 8, 2);
  const size_t end = std::strlen(s.notes);
  append_named_note(&s, "b.dcm", "取帧失败");
  notes_insert(&s, end, "层间距不均匀（1–2 mm），按 1 mm 写入\n");
  notes_drop(&s, begin, end);
  EXPECT_STREQ(s.notes, "a.dcm：封装解析失败\n层间距不均匀（1–2 mm），按 1 mm 写入\nb.dcm：取帧失败\n");
  ASSERT_EQ(s.note_count, 3);
  const char* const lines[] = {"a.dcm：封装解析失败", "层间距不均匀（1–2 mm），按 1 mm 写入", "b.dcm：取帧失败"};
  const char* const names[] = {"a.dcm", nullptr, "b.dcm"};
  for (int i = 0; i < 3; ++i) {
    const note_record& rec = s.note_records[i];
    EXPECT_EQ(std::string(s.notes + rec.start, rec.length), lines[i]);
    EXPECT_EQ((rec.flags & kNoteNamed) != 0, names[i] != nullptr);
    if (names[i]) {
      EXPECT_EQ(std::string(s.notes + rec.start + rec.name_at, rec.name_length), names[i]);
    }
  }

  // An insert that pushes lines past the limit takes their records along.
  job_report t{};
  while (std::strlen(t.notes) < 2000) append_named_note(&t, "c.dcm", "封装解析失败");
  const int count = t.note_count;
  notes_insert(&t, 0, "层间距不均匀（1–2 mm），按 1 mm 写入\n");
  const size_t length = std::strlen(t.notes);
  EXPECT_LE(length, 2047u);
  EXPECT_LT(t.note_count, count + 1);
  for (int i = 0; i < t.note_count; ++i) {
    const note_record& rec = t.note_records[i];
    ASSERT_LT(rec.start + rec.length, length);
    EXPECT_EQ(t.notes[rec.start + rec.length], '\n');
    EXPECT_TRUE(rec.start == 0 || t.notes[rec.start - 1] == '\n');
  }
}
