// Bounded message texts: cuts fall between UTF-8 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/common/text.h"
#include "support/json_lite.h"

namespace {

// Each case gives a byte length to cut at and the expected length. The result backs off over a
// multi-byte character that would run past the cut. For example, "a图" cut at 3 keeps only "a" (1),
// because 图 needs 3 bytes and only 2 are inside. Stray continuation bytes and an invalid lead byte
// are kept as they stand, not trimmed.
TEST(Utf8CutLength, NeverSplitsACharacter) {
  struct cut_case {
    const char* what;
    std::string text;
    size_t length;
    size_t expected;
  };
  const cut_case cases[] = {
      {"ASCII", "abc", 2, 2},
      {"whole 3-byte character", "图", 3, 3},
      {"1 of 3 bytes", "图", 1, 0},
      {"2 of 3 bytes", "图", 2, 0},
      {"after an ASCII byte", "a图", 3, 1},
      {"between two characters", "图像", 3, 3},
      {"inside the second", "图像", 5, 3},
      {"2-byte character cut", "\xC3\xA9", 1, 0},
      {"4-byte character cut after 3", "\xF0\x9F\x98\x80", 3, 0},
      {"4-byte character whole", "\xF0\x9F\x98\x80", 4, 4},
      {"nothing", "图", 0, 0},
      {"stray continuation bytes are left", "\x80\x80\x80\x80", 4, 4},
      {"an invalid lead byte is left", "a\xFF", 2, 2},
  };
  for (const cut_case& c : cases)
    EXPECT_EQ(utf8_cut_length(c.text.data(), c.length), c.expected) << c.what;
}

TEST(SetMessage, CutsAtACharacterBoundary) {
  const std::string full = "读取失败：影像资料 A.dcm";
  // Capacities run from 1 (room for the terminator alone) to one past the full length, so every
  // cut point inside each 3-byte Chinese character and the full-width colon is tried.
  for (size_t cap = 1; cap <= full.size() + 1; ++cap) {
    char buf[64];
    // Filling with 'Z' means a missing terminator would show up as extra bytes in got and fail the
    // checks below.
    std::memset(buf, 'Z', sizeof buf);
    set_message(buf, cap, "%s", full.c_str());
    const std::string got(buf);
    EXPECT_TRUE(json_utf8_valid(got)) << cap;
    EXPECT_EQ(full.compare(0, got.size(), got), 0) << cap;
    // Never more than the cut character is lost.
    EXPECT_LE(got.size(), cap - 1) << cap;
    // Up to 3 bytes may be dropped below the cap - 1 usable bytes. For example, cap 5 allows 4
    // bytes: "读" takes 3, "取" would need 6, so got is 3 bytes, and 3 + 3 >= 4 holds.
    EXPECT_GE(got.size() + 3, std::min(cap - 1, full.size())) << cap;
  }
  char ascii[5];
  // A 5-byte buffer holds 4 ASCII bytes and the terminator, so plain text is cut exactly at cap -
  // 1.
  set_message(ascii, sizeof ascii, "%s", "abcdefgh");
  EXPECT_STREQ(ascii, "abcd");
  // A null buffer is passed to show the call returns without touching memory; nothing else is
  // checked.
  set_message(nullptr, 4, "%s", "x");  // ignored
}

}  // namespace

// Control characters and bytes that are not UTF-8 become visible escapes,
// one character at a time; everything else, Chinese included, stays.
TEST(TextVisibleChar, EscapesControlsAndKeepsTheRest) {
  struct visible_case {
    const char* what;
    std::string text;
    std::string shown;
    size_t used;
  };
  const visible_case cases[] = {
      {"ESC", "\x1b]0;x", "\\x1b", 1},
      {"BEL", "\x07", "\\x07", 1},
      {"CR", "\r", "\\x0d", 1},
      {"LF", "\n", "\\x0a", 1},
      {"tab", "\t", "\\x09", 1},
      {"unit separator", "\x1f", "\\x1f", 1},
      {"DEL", "\x7f", "\\x7f", 1},
      {"C1 CSI", "\xc2\x9b" "2J", "\\u009b", 2},
      {"C1 first", "\xc2\x80", "\\u0080", 2},
      {"C1 last", "\xc2\x9f", "\\u009f", 2},
      {"space", " ", " ", 1},
      {"tilde", "~", "~", 1},
      {"NBSP is no control", "\xc2\xa0", "\xc2\xa0", 2},
      {"Chinese", "影像", "影", 3},
      {"full-width colon", "：", "：", 3},
      {"4-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 4},
      {"8-bit CSI", "\x9b" "2J", "\\x9b", 1},
      {"GBK byte", "\xb2\xa1", "\\xb2", 1},
      {"invalid lead byte", "\xff", "\\xff", 1},
      {"overlong form", "\xc0\xaf", "\\xc0", 1},
      {"surrogate", "\xed\xa0\x80", "\\xed", 1},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4", 1},
      {"C2 cut short", "\xc2", "\\xc2", 1},
      {"3-byte character cut short", "\xe5\x9b", "\\xe5", 1},
  };
  for (const visible_case& c : cases) {
    // out has one byte to spare beyond kVisibleCharMax, but it is read back with the returned
    // length n, not as a C string.
    char out[kVisibleCharMax + 1];
    size_t used = 0;
    size_t n = text_visible_char(c.text.c_str(), out, &used);
    ASSERT_LE(n, kVisibleCharMax) << c.what;
    EXPECT_EQ(std::string(out, n), c.shown) << c.what;
    EXPECT_EQ(used, c.used) << c.what;
  }
}

// A whole text: every stray byte shows, a character cut short by max shows
// as its bytes, and the notes' own line ends stay when asked.
TEST(TextPutVisible, ShowsEveryByteOutsideUtf8) {
  struct put_case {
    const char* what;
    std::string text;
    size_t max;
    bool keep_newlines;
    std::string shown;
  };
  // With max 3, "a影" shows "a" plus the first two bytes of 影, each as an escape rather than
  // dropped. With max 4, the cut falls right after 影, so "b" is not shown. keep_newlines lets \n
  // through while the stray 0x9B is still escaped.
  const put_case cases[] = {
      {"8-bit CSI in a name", "IM\x9b" "31m.dcm", SIZE_MAX, false, "IM\\x9b31m.dcm"},
      {"Latin-1 name", "caf\xe9.dcm", SIZE_MAX, false, "caf\\xe9.dcm"},
      {"UTF-8 kept", "影像 1.dcm", SIZE_MAX, false, "影像 1.dcm"},
      {"line ends kept", "a\x9b\nb\n", SIZE_MAX, true, "a\\x9b\nb\n"},
      {"line ends escaped", "a\nb", SIZE_MAX, false, "a\\x0ab"},
      {"max cuts a character", "a影", 3, false, "a\\xe5\\xbd"},
      {"max at a character's end", "a影b", 4, false, "a影"},
  };
  for (const put_case& c : cases) {
    char* data = nullptr;
    size_t size = 0;
    // open_memstream grows data as output is written. data and size are only valid after fclose,
    // which is why fclose comes before the compare and free after it.
    FILE* f = open_memstream(&data, &size);
    ASSERT_NE(f, nullptr);
    text_put_visible(f, c.text.c_str(), c.max, c.keep_newlines);
    std::fclose(f);
    EXPECT_EQ(std::string(data, size), c.shown) << c.what;
    std::free(data);
  }
}
