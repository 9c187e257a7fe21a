// The expansion budget: one file and the whole package against the bytes
// behind them, and the texts that name sizes and limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/common/expansion.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

TEST(ExpansionBudget, AFileIsTrustedUpToTheFloorThenHeldToTheRatio) {
  struct add_case {
    const char* what;
    uint64_t item_input;
    uint64_t add;
    bool within;
  };
  const add_case cases[] = {
      {"up to the floor, whatever it came from", 1, 4 * kMiB, true},
      {"past the floor from a few bytes", 1000, 4 * kMiB + 1, false},
      {"past the floor within 500 times its bytes", 10000, 4 * kMiB + 1, true},
      {"exactly 500 times and a byte less than the next", 10000, 5000499, true},
      {"500 times and one more byte", 10000, 5000500, false},
  };
  for (const add_case& c : cases) {
    expansion_budget b = expansion_budget_make(4 * kMiB, 1024 * kMiB);
    b.input = 1 << 30;  // the package is no limit here
    expansion_begin_item(&b, c.item_input);
    EXPECT_EQ(expansion_add(&b, c.add), c.within) << c.what;
    EXPECT_EQ(b.stops, c.within ? 0 : 1) << c.what;
    EXPECT_FALSE(b.stopped) << c.what;
  }
}

TEST(ExpansionBudget, AStoppedFileCountsNothingAndTheNextFileGoesOn) {
  expansion_budget b = expansion_budget_make(4 * kMiB, 64 * kMiB);
  b.input = 2000;
  expansion_begin_item(&b, 1000);
  EXPECT_TRUE(expansion_add(&b, 3 * kMiB));
  // A claim that would pass the floor is refused, and never made.
  EXPECT_FALSE(expansion_add(&b, 2 * kMiB));
  EXPECT_EQ(b.produced, 3 * kMiB);
  EXPECT_TRUE(expansion_item_stopped(&b));
  EXPECT_EQ(expansion_room(&b), 0u);
  // Nothing more of that file, not even a byte.
  EXPECT_FALSE(expansion_add(&b, 1));
  EXPECT_EQ(b.stops, 1);
  expansion_begin_item(&b, 1000);
  EXPECT_FALSE(expansion_item_stopped(&b));
  EXPECT_EQ(expansion_room(&b), 4 * kMiB);
  EXPECT_TRUE(expansion_add(&b, 2 * kMiB));
}

TEST(ExpansionBudget, ManyFilesUnderTheirFloorStopThePackage) {
  expansion_budget b = expansion_budget_make(4 * kMiB, 16 * kMiB);
  b.input = 10000;
  int made = 0;
  for (int i = 0; i < 20; ++i) {
    expansion_begin_item(&b, 500);
    if (!expansion_add(&b, 3 * kMiB)) break;
    made++;
  }
  EXPECT_EQ(made, 5);  // 15 MiB; a sixth would pass 16 MiB and 500 x 10000
  EXPECT_TRUE(b.stopped);
  EXPECT_EQ(expansion_package_room(&b), 0u);
  // From then on every file is stopped.
  expansion_begin_item(&b, 500);
  EXPECT_TRUE(expansion_item_stopped(&b));
  EXPECT_FALSE(expansion_add(&b, 0));
  // More input read behind the package lets no more through once stopped.
  b.input = 1 << 30;
  EXPECT_FALSE(expansion_add(&b, 1));
}

TEST(ExpansionBudget, RoomIsWhatTheFileAndThePackageStillAllow) {
  expansion_budget b = expansion_budget_make(4 * kMiB, 16 * kMiB);
  b.input = 0;
  expansion_begin_item(&b, 0);
  EXPECT_TRUE(expansion_add(&b, kMiB));
  EXPECT_EQ(expansion_room(&b), 3 * kMiB);
  b.produced = 15 * kMiB;
  EXPECT_EQ(expansion_room(&b), kMiB);
  EXPECT_EQ(expansion_package_room(&b), kMiB);
  // Bytes behind the package raise what it may make: 500 x input + 499.
  b.input = 100000;
  EXPECT_EQ(expansion_package_room(&b), 50000499 - 15 * kMiB);
  // No budget allows all.
  EXPECT_TRUE(expansion_add(nullptr, ~uint64_t{0}));
  EXPECT_EQ(expansion_room(nullptr), ~uint64_t{0});
  EXPECT_FALSE(expansion_item_stopped(nullptr));
}

TEST(ExpansionBudget, TakeNamesTheBytesTheFileWouldHaveReached) {
  expansion_budget b = expansion_budget_make(4 * kMiB, 64 * kMiB);
  expansion_begin_item(&b, 10);
  char message[192] = "";
  EXPECT_TRUE(expansion_take(&b, 1000, message, sizeof message));
  EXPECT_STREQ(message, "");
  EXPECT_FALSE(expansion_take(&b, 8 * kMiB, message, sizeof message));
  EXPECT_STREQ(message, "解压到 8389608 字节时已超过压缩数据的 500 倍，疑似压缩炸弹，已停止读取");
}

// A file stopped because the package passed its share (the file that
// tipped it, and every file after) is told so: the bytes it would have made
// are no bomb of its own, and the package's total is no size of it.
TEST(ExpansionBudget, AFileTheSpentPackageStopsNamesThePackage) {
  constexpr char kPackage[] =
      "整个压缩包解压后已超过压缩数据的 500 倍，疑似压缩炸弹，其余内容未读取";
  expansion_budget b = expansion_budget_make(4 * kMiB, 16 * kMiB);
  b.input = 10000;
  char message[192] = "";
  for (int i = 0; i < 5; ++i) {
    expansion_begin_item(&b, 500);
    ASSERT_TRUE(expansion_take(&b, 3 * kMiB, message, sizeof message));
  }
  expansion_begin_item(&b, 500);
  EXPECT_FALSE(expansion_take(&b, 3 * kMiB, message, sizeof message));
  EXPECT_STREQ(message, kPackage);
  for (uint64_t claim : {uint64_t{1}, 3 * kMiB, 100 * kMiB}) {
    expansion_begin_item(&b, 500);
    std::snprintf(message, sizeof message, "%s", "");
    EXPECT_FALSE(expansion_take(&b, claim, message, sizeof message));
    EXPECT_STREQ(message, kPackage) << claim;
    expansion_stop_note(&b, message, sizeof message);
    EXPECT_STREQ(message, kPackage) << claim;
  }
  // A file past its own share while the package still had room is a bomb of
  // its own, with the bytes it would have reached.
  expansion_budget own = expansion_budget_make(4 * kMiB, 1024 * kMiB);
  own.input = 1 << 30;
  expansion_begin_item(&own, 10);
  EXPECT_FALSE(expansion_take(&own, 8 * kMiB, message, sizeof message));
  EXPECT_STREQ(message, "解压到 8388608 字节时已超过压缩数据的 500 倍，疑似压缩炸弹，已停止读取");
}

TEST(ExpansionTexts, SizesAsAFileManagerShowsThemAndLimitsInBinaryUnits) {
  struct text_case {
    uint64_t bytes;
    const char* size;
    const char* limit;
  };
  const text_case cases[] = {
      {1073741825, "1.1 GB", "1073741825 字节"},
      {1073741824, "1.1 GB", "1 GiB"},
      {577000000, "577.0 MB", "577000000 字节"},
      {64 * kMiB, "67.1 MB", "64 MiB"},
      {8589934592, "8.6 GB", "8 GiB"},
      {3200, "3.2 KB", "3200 字节"},
      {2048, "2.0 KB", "2 KiB"},
      {999, "999 字节", "999 字节"},
      {0, "0 字节", "0 字节"},
  };
  for (const text_case& c : cases) {
    char out[32];
    expansion_size_text(out, sizeof out, c.bytes);
    EXPECT_STREQ(out, c.size) << c.bytes;
    expansion_limit_text(out, sizeof out, c.bytes);
    EXPECT_STREQ(out, c.limit) << c.bytes;
  }
}

}  // namespace
