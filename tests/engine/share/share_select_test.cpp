// Share road selection: slice order, series choice, factor and stride,
// spacing and the random identifiers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/common/uid_root.h"
#include "engine/share/share.h"

namespace {

share_item make_item(int ordinal, const char* series) {
  share_item item{};
  item.file_ordinal = ordinal;
  item.frame_index = -1;
  std::strcpy(item.info.series_uid, series);
  std::strcpy(item.info.transfer_syntax_uid, "1.2.840.10008.1.2.1");
  item.info.bits_allocated = 16;
  return item;
}

// share_choose_stack on items picks series chosen, of count candidates,
// keeping kept of them and leaving the rest out.
void expect_choice(const std::vector<share_item>& items, const std::string& chosen, int count,
                   size_t kept) {
  std::vector<share_item> stack;
  int counted = -1, left_out = -1;
  ASSERT_TRUE(share_choose_stack(items, &stack, &counted, &left_out));
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(stack[0].info.series_uid, chosen);
  EXPECT_EQ(counted, count);
  EXPECT_EQ(stack.size(), kept);
  EXPECT_EQ(left_out, count - static_cast<int>(kept));
}

TEST(ShareSortKey, UsesNormalThenZThenInstanceNumber) {
  dicom_info info{};
  info.has_position = 1;
  info.position[0] = 1;
  info.position[1] = 2;
  info.position[2] = 3;
  info.has_orientation = 1;
  // Row along y, column along z: normal along x.
  const double o[6] = {0, 1, 0, 0, 0, 1};
  std::memcpy(info.orientation, o, sizeof o);
  EXPECT_DOUBLE_EQ(share_sort_key(&info), 1.0);
  // No normal in zeros, nor in a row along the column: z as without one.
  for (const double d : {0.0, 1.0}) {
    const double flat[6] = {d, 0, 0, d, 0, 0};
    std::memcpy(info.orientation, flat, sizeof flat);
    EXPECT_DOUBLE_EQ(share_sort_key(&info), 3.0) << d;
  }
  info.has_orientation = 0;
  EXPECT_DOUBLE_EQ(share_sort_key(&info), 3.0);
  info.has_position = 0;
  info.has_instance_number = 1;
  info.instance_number = 17;
  EXPECT_DOUBLE_EQ(share_sort_key(&info), 17.0);
  info.has_instance_number = 0;
  EXPECT_DOUBLE_EQ(share_sort_key(&info), 0.0);
}

TEST(CompareEntries, PositionThenInstanceNumberThenArchiveOrder) {
  share_item a = make_item(0, "s"), b = make_item(1, "s");
  a.info.has_position = b.info.has_position = 1;
  a.sort_key = 10;
  b.sort_key = 5;
  EXPECT_GT(compare_entries(&a, &b), 0);
  EXPECT_LT(compare_entries(&b, &a), 0);
  // Equal keys fall through to instance numbers.
  b.sort_key = 10;
  a.info.has_instance_number = b.info.has_instance_number = 1;
  a.info.instance_number = 1;
  b.info.instance_number = 2;
  EXPECT_LT(compare_entries(&a, &b), 0);
  // Equal instance numbers compare equal, archive order not consulted.
  b.info.instance_number = 1;
  EXPECT_EQ(compare_entries(&a, &b), 0);
  // Without instance numbers on both: archive order.
  b.info.has_instance_number = 0;
  EXPECT_LT(compare_entries(&a, &b), 0);
  EXPECT_GT(compare_entries(&b, &a), 0);
  // Keys that do not compare fall through.
  a.sort_key = std::numeric_limits<double>::quiet_NaN();
  EXPECT_LT(compare_entries(&a, &b), 0);
}

// The series is the one whose stack (one orientation, one slice per
// position) holds the most slices the program can read; equal stacks go as
// before: the most candidates, then the series met first.
TEST(ShareChooseStack, MostReadableSlicesInTheStackWin) {
  struct series_spec {
    const char* uid;
    int count;
    int per_position = 1;  // images at each position
    const char* syntax = "1.2.840.10008.1.2.1";
    uint32_t bits = 16;
    int tilted = 0;  // of them, in another orientation
  };
  struct stack_case {
    const char* what;
    std::vector<series_spec> series;  // in table order
    std::string chosen;
    int count;
    size_t kept;
  } const cases[] = {
      {"most slices", {{"A", 3}, {"B", 2}, {"", 2}}, "A", 3, 3},
      {"the empty UID is a series like any other", {{"A", 3}, {"", 4}}, "", 4, 4},
      {"a tie goes to the series met first", {{"X", 2}, {"Y", 2}}, "X", 2, 2},
      {"two images at each position", {{"CT", 10}, {"MAP", 16, 2}}, "CT", 10, 10},
      {"another orientation", {{"A", 10, 1, "1.2.840.10008.1.2.1", 16, 4}, {"B", 7}}, "B", 7, 7},
      {"slices it cannot read", {{"J2K", 6, 1, "1.2.840.10008.1.2.4.90"}, {"R", 4}}, "R", 4, 4},
      {"32-bit samples", {{"W", 6, 1, "1.2.840.10008.1.2.1", 32}, {"R", 4}}, "R", 4, 4},
      {"equal stacks: the most candidates", {{"A", 8}, {"B", 16, 2}}, "B", 16, 8},
      {"nothing readable: the most candidates",
       {{"J1", 3, 1, "1.2.840.10008.1.2.4.90"}, {"J2", 5, 1, "1.2.840.10008.1.2.4.91"}}, "J2", 5,
       5},
  };
  for (const stack_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<share_item> items;
    for (const series_spec& spec : c.series) {
      for (int i = 0; i < spec.count; ++i) {
        share_item item = make_item(static_cast<int>(items.size()), spec.uid);
        std::strcpy(item.info.transfer_syntax_uid, spec.syntax);
        item.info.bits_allocated = spec.bits;
        item.info.has_position = 1;
        item.info.position[2] = i / spec.per_position;
        item.info.has_orientation = 1;
        const double axial[6] = {1, 0, 0, 0, 1, 0};
        const double sagittal[6] = {0, 1, 0, 0, 0, -1};
        std::memcpy(item.info.orientation, i < spec.tilted ? sagittal : axial, sizeof axial);
        item.sort_key = share_sort_key(&item.info);
        items.push_back(item);
      }
    }
    expect_choice(items, c.chosen, c.count, c.kept);
  }
  std::vector<share_item> stack;
  EXPECT_FALSE(share_choose_stack({}, &stack, nullptr, nullptr));
}

// The stack: the largest group of one orientation (within 1e-4 of the
// group's first slice; the earliest group when several are), sorted, one
// slice per position, the first in the sort order.
TEST(ShareKeepStack, LargestOrientationGroupOneSlicePerPosition) {
  const double axial[6] = {1, 0, 0, 0, 1, 0};
  auto slice = [&](int ordinal, double key, double tilt, bool oriented) {
    share_item item = make_item(ordinal, "s");
    item.info.has_position = 1;
    item.info.position[2] = key;
    item.info.has_orientation = oriented ? 1 : 0;
    std::memcpy(item.info.orientation, axial, sizeof axial);
    item.info.orientation[1] = tilt;
    item.sort_key = key;
    return item;
  };
  std::vector<share_item> series = {
      slice(0, 0, 0, true),          // group A
      slice(1, 1, 0.00015, true),    // group B: beyond the tolerance of A
      slice(2, 2, 0.00008, true),    // within A and B: the earlier, A
      slice(3, 3, 0, false),         // no orientation
      slice(4, 5, 0, false),         // no orientation
      slice(5, 0, 0, true),          // A, at the position of ordinal 0
      slice(6, 4, 0.00005, true),    // A
      slice(7, 5, 0.0, true),        // A
      slice(8, 4.00005, 0.0, true),  // A, at ordinal 6's position up to rounding
  };
  EXPECT_EQ(share_keep_stack(&series), 5);
  std::vector<int> ordinals;
  for (const share_item& item : series) ordinals.push_back(item.file_ordinal);
  EXPECT_EQ(ordinals, (std::vector<int>{0, 2, 6, 7}));

  // A tie goes to the group met first; slices without a position stay.
  series = {slice(0, 0, 0.5, true), slice(1, 0, 0, true), slice(2, 1, 0, true),
            slice(3, 1, 0.5, true)};
  series[3].info.has_position = 0;
  series[0].info.has_position = 0;
  EXPECT_EQ(share_keep_stack(&series), 2);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].file_ordinal, 0);
  EXPECT_EQ(series[1].file_ordinal, 3);
  std::vector<share_item> none;
  EXPECT_EQ(share_keep_stack(&none), 0);
}

// One image stored in several encodings at one position: the first copy
// the program can read stands for the position, else the first copy.
TEST(ShareKeepStack, ReadableCopyStandsForItsPosition) {
  struct copy_case {
    std::vector<const char*> syntaxes;  // in instance order, all at one position
    int kept_ordinal;
  };
  const copy_case cases[] = {
      {{"1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.1"}, 1},
      {{"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"}, 0},
      {{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.5"}, 0},
      {{"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2"}, 1},
  };
  for (const copy_case& c : cases) {
    std::vector<share_item> series;
    for (size_t i = 0; i < c.syntaxes.size(); ++i) {
      share_item item = make_item(static_cast<int>(i), "s");
      item.info.has_position = 1;
      item.info.has_instance_number = 1;
      item.info.instance_number = static_cast<int32_t>(i + 1);
      std::snprintf(item.info.transfer_syntax_uid, sizeof item.info.transfer_syntax_uid, "%s",
                    c.syntaxes[i]);
      series.push_back(item);
    }
    // A second position after them keeps its own slice.
    share_item next = make_item(9, "s");
    next.info.has_position = 1;
    next.info.position[2] = 2.5;
    next.sort_key = 2.5;
    series.push_back(next);
    EXPECT_EQ(share_keep_stack(&series), static_cast<int>(c.syntaxes.size()) - 1);
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0].file_ordinal, c.kept_ordinal) << c.syntaxes[0];
    EXPECT_EQ(series[1].file_ordinal, 9);
  }
}

// A file stored twice is one instance: counted once when series are
// ranked and kept once. Distinct images that share one UID (each at its
// own place) stay distinct.
TEST(ShareChooseStack, EachStoredInstanceCountsOnce) {
  struct part {
    const char* series;
    int count;
    bool positioned;
    int copies = 1;
    bool one_uid = false;  // every slice carries the same SOP Instance UID
    int frames = 0;        // above 0: frames of one multi-frame file per copy
  };
  struct repeat_case {
    const char* what;
    std::vector<part> parts;  // in table order
    std::string chosen;
    int count;
    size_t kept;
  } const cases[] = {
      {"a cine stored twice", {{"CINE", 12, false, 2}, {"MR", 20, true}}, "MR", 20, 20},
      {"a multi-frame cine stored twice", {{"CINE", 0, false, 2, false, 12}, {"MR", 20, true}},
       "MR", 20, 20},
      {"alone", {{"CINE", 12, false, 2}}, "CINE", 24, 12},
      {"copies at their positions", {{"A", 8, true}, {"B", 8, true, 2}}, "A", 8, 8},
      {"one UID, distinct places", {{"A", 10, true, 1, true}, {"B", 6, true}}, "A", 10, 10},
      {"one UID, distinct instance numbers", {{"A", 10, false, 1, true}, {"B", 6, true}}, "A",
       10, 10},
  };
  for (const repeat_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<share_item> items;
    for (const part& p : c.parts) {
      for (int copy = 0; copy < p.copies; ++copy) {
        const int slices = p.frames > 0 ? p.frames : p.count;
        for (int i = 0; i < slices; ++i) {
          share_item item = make_item(static_cast<int>(items.size()), p.series);
          if (p.frames > 0) {
            item.file_ordinal = copy;
            item.frame_index = i;
          }
          std::snprintf(item.info.sop_instance_uid, sizeof item.info.sop_instance_uid,
                        "1.2.3.%s.%d", p.series, p.one_uid || p.frames > 0 ? 0 : i);
          item.info.has_instance_number = 1;
          item.info.instance_number = i + 1;
          item.info.has_position = p.positioned ? 1 : 0;
          item.info.position[2] = p.positioned ? 2.5 * i : 0;
          item.sort_key = share_sort_key(&item.info);
          items.push_back(item);
        }
      }
    }
    expect_choice(items, c.chosen, c.count, c.kept);
  }

  // Of the copies of one instance the first that can be read stands for it.
  std::vector<share_item> series;
  for (const char* syntax : {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.1",
                             "1.2.840.10008.1.2"}) {
    share_item item = make_item(static_cast<int>(series.size()), "s");
    std::strcpy(item.info.sop_instance_uid, "1.2.3.4");
    std::strcpy(item.info.transfer_syntax_uid, syntax);
    series.push_back(item);
  }
  int repeats = -1;
  EXPECT_EQ(share_keep_stack(&series, &repeats), 2);
  EXPECT_EQ(repeats, 2);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].file_ordinal, 1);
}

struct factor_case {
  const char* what;
  int n;
  uint32_t rows, columns, bits;
  double size_mb;
  int forced_factor, forced_stride;
  int factor, stride, noted;
};

TEST(ShareChooseFactor, SearchAndForcedValues) {
  const factor_case cases[] = {
      {"300 slices at 30 MB", 300, 512, 512, 16, 30, 0, 0, 2, 2, 0},
      {"300 slices at 5 MB", 300, 512, 512, 16, 5, 0, 0, 3, 4, 0},
      {"BitsAllocated 0 counts as 16", 300, 512, 512, 0, 5, 0, 0, 3, 4, 0},
      {"10 slices fit whole", 10, 512, 512, 16, 200, 0, 0, 1, 1, 0},
      {"11 slices at 30 MB: all of them at F 1", 11, 512, 512, 16, 30, 0, 0, 1, 1, 0},
      {"11 slices at 1 MB: all of them at F 3", 11, 512, 512, 16, 1, 0, 0, 3, 1, 0},
      {"20 slices at 1 MB: all of them at F 4", 20, 512, 512, 16, 1, 0, 0, 4, 1, 0},
      {"one slice at 0.01 MB: F 10", 1, 512, 512, 16, 0.01, 0, 0, 10, 1, 0},
      {"one slice at 0.001 MB never fits", 1, 512, 512, 16, 0.001, 0, 0, 16, 1, 1},
      {"6 slices at 0.01 MB never fit", 6, 512, 512, 16, 0.01, 0, 0, 16, 1, 1},
      {"12 slices fit at F 1", 12, 512, 512, 16, 200, 0, 0, 1, 1, 0},
      {"100 slices at 0.05 MB", 100, 512, 512, 16, 0.05, 0, 0, 16, 8, 1},
      {"13 slices at 0.01 MB", 13, 512, 512, 16, 0.01, 0, 0, 16, 1, 1},
      {"forced factor, stride 1", 300, 512, 512, 16, 30, 4, 1, 4, 1, 0},
      {"forced factor, stride 0", 300, 512, 512, 16, 30, 4, 0, 4, 1, 0},
      {"forced factor and stride", 300, 512, 512, 16, 0.01, 3, 5, 3, 5, 0},
      {"8-bit samples take one byte", 300, 512, 512, 8, 30, 0, 0, 2, 1, 0},
  };
  for (const factor_case& c : cases) {
    int f = -1, s = -1;
    EXPECT_EQ(share_choose_factor(c.n, c.rows, c.columns, c.bits, c.size_mb, c.forced_factor,
                                  c.forced_stride, &f, &s),
              c.noted)
        << c.what;
    EXPECT_EQ(f, c.factor) << c.what;
    EXPECT_EQ(s, c.stride) << c.what;
  }
}

// The written spacing is the median distance between neighbouring kept
// slices (every stride-th); the declared Spacing Between Slices, times the
// stride, only when it agrees with the positions up to rounding (along the
// normal or centre to centre), or without positions; then the thickness.
// Keys from instance numbers are no distance. Gaps more than 10 % off the
// written spacing make the stack uneven.
TEST(ShareSpacing, MedianOfTheKeptGapsThenDeclaredSpacingThenThickness) {
  constexpr double kNone = -1;  // attribute absent
  struct spacing_case {
    const char* what;
    double declared;  // Spacing Between Slices
    double thickness;
    std::vector<double> keys;  // sorted slices' keys
    size_t positioned;         // how many leading slices have a position
    double want;
    int stride = 1;
    double lateral = 0;  // sideways move per mm along the stack (a tilted gantry)
    bool uneven = false;
    double min_gap = 0, max_gap = 0;  // when uneven
  } const cases[] = {
      {"declared spacing agreeing with the positions", 1.25, 2.0, {2.0, 3.2500000001}, 2, 1.25},
      {"declared spacing agreeing up to rounding is kept as declared", 1.0000004, kNone,
       {0.0, 1.0000006}, 2, 1.0000004},
      {"stale declared spacing: the distance", 2.0, 2.0, {2.0, 3.25}, 2, 1.25},
      {"declared spacing off by more than rounding: the distance", 0.8, kNone, {2.0, 4.5}, 2,
       2.5},
      {"declared spacing without positions", 0.8, 1.25, {2.0, 4.5}, 0, 0.8},
      {"declared spacing, one position only", 0.8, 1.25, {2.0, 4.5}, 1, 0.8},
      {"declared spacing, one slice", 0.8, 1.25, {2.0}, 1, 0.8},
      {"zero declared spacing is passed over", 0, 1.25, {2.0, 4.5}, 2, 2.5},
      {"overlapping slices: distance, not thickness", kNone, 5.0, {7.0, 10.0}, 2, 3.0},
      {"one position only: thickness", kNone, 1.25, {2.0, 4.5}, 1, 1.25},
      {"same position twice: declared spacing", 0.8, 1.25, {2.0, 2.0}, 2, 0.8},
      {"same position twice: thickness", kNone, 1.25, {2.0, 2.0}, 2, 1.25},
      {"same position up to rounding: thickness", kNone, 1.25,
       {742.345191756896, 742.345191756896 + 1e-12}, 2, 1.25},
      {"copies of the first position: the next position", 2.0, kNone, {5.0, 5.0, 6.25, 7.5}, 4,
       1.25},
      {"a copy, then a slice without position: declared", 2.0, kNone, {5.0, 5.0, 6.25}, 2, 2.0},
      {"uneven gaps: the median", kNone, kNone, {0.0, 2.5, 3.75, 5.0, 6.25}, 5, 1.25, 1, 0, true,
       1.25, 2.5},
      {"uneven gaps, declared the usual gap", 1.25, kNone, {0.0, 2.5, 3.75, 5.0, 6.25}, 5, 1.25,
       1, 0, true, 1.25, 2.5},
      {"stale declared spacing equal to one gap only", 2.5, kNone, {0.0, 1.25, 2.5, 5.0, 6.25},
       5, 1.25, 1, 0, true, 1.25, 2.5},
      {"files missing from an export", kNone, kNone, {-99.48, 103.02, 104.27, 105.52}, 4, 1.25,
       1, 0, true, 1.25, 202.5},
      {"files missing from an export, stride 3: the kept slices' gap", kNone, kNone,
       {-99.48, 103.02, 104.27, 105.52}, 4, 205.0, 3},
      {"gaps of 1, 2, 1.5, 2.5 and 3", kNone, kNone, {0.0, 1.0, 3.0, 4.5, 7.0, 10.0}, 6, 2.0, 1,
       0, true, 1.0, 3.0},
      {"an even number of gaps: the middle two", kNone, kNone, {0.0, 1.0, 3.0}, 3, 1.5, 1, 0,
       true, 1.0, 2.0},
      {"gaps within 10 % are even", kNone, kNone, {0.0, 1.25, 2.55, 3.8}, 4, 1.25},
      {"stride 2, declared spacing agreeing: twice the declared", 1.25, kNone,
       {0.0, 1.25, 2.5, 3.75, 5.0}, 5, 2.5, 2},
      {"stride 2, stale declared spacing: the kept gap", 2.0, kNone, {0.0, 1.25, 2.5, 3.75, 5.0},
       5, 2.5, 2},
      {"one kept slice: the stack's gap", kNone, kNone, {0.0, 1.25}, 2, 1.25, 5},
      {"one kept slice, declared agreeing", 1.25, kNone, {0.0, 1.2500001}, 2, 1.25, 5},
      {"one kept slice of 54, 2.5 mm apart", kNone, 2.5,
       {0, 2.5, 5, 7.5, 10, 12.5, 15, 17.5, 20, 22.5, 25, 27.5, 30, 32.5, 35, 37.5, 40, 42.5,
        45, 47.5, 50, 52.5, 55, 57.5, 60, 62.5, 65, 67.5, 70, 72.5, 75, 77.5, 80, 82.5, 85,
        87.5, 90, 92.5, 95, 97.5, 100, 102.5, 105, 107.5, 110, 112.5, 115, 117.5, 120, 122.5,
        125, 127.5, 130, 132.5},
       54, 2.5, 100},
      {"one kept slice without positions: the thickness", kNone, 0.75, {1.0, 2.0, 3.0}, 0, 0.75,
       3},
      {"no positions, stride 3: the thickness times 3", kNone, 0.75, {1.0, 2.0, 3.0, 4.0}, 0,
       2.25, 3},
      {"tilted gantry, declared the table feed", 1.5625, kNone, {0.0, 1.25, 2.5}, 3, 1.5625, 1,
       0.75},
      {"tilted gantry, declared the table feed, stride 2", 1.5625, kNone, {0.0, 1.25, 2.5}, 3,
       3.125, 2, 0.75},
      {"tilted gantry, declared the table feed, a slice missing", 1.5625, kNone,
       {0.0, 1.25, 2.5, 5.0}, 4, 1.5625, 1, 0.75, true, 1.5625, 3.125},
      {"tilted gantry, stale declared spacing", 2.0, kNone, {0.0, 1.25, 2.5}, 3, 1.25, 1, 0.75},
      {"tilted gantry, no declared spacing", kNone, kNone, {0.0, 1.25, 2.5}, 3, 1.25, 1, 0.75},
      {"instance numbers, no thickness", kNone, kNone, {1.0, 2.0}, 0, 0.0},
  };
  for (const spacing_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<share_item> sorted;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      sorted.push_back(make_item(static_cast<int>(i), "s"));
      sorted[i].sort_key = c.keys[i];
      sorted[i].info.has_position = i < c.positioned ? 1 : 0;
      sorted[i].info.position[1] = c.lateral * c.keys[i];
      sorted[i].info.position[2] = c.keys[i];
    }
    if (c.declared != kNone) {
      sorted[0].info.has_spacing_between_slices = 1;
      sorted[0].info.spacing_between_slices = c.declared;
    }
    if (c.thickness != kNone) {
      sorted[0].info.has_slice_thickness = 1;
      sorted[0].info.slice_thickness = c.thickness;
    }
    const share_gaps g = share_spacing(sorted, c.stride);
    EXPECT_NEAR(g.spacing, c.want, 1e-9);
    // A lone kept slice keeps its own thickness; else the thickness is the spacing.
    const bool lone = (c.keys.size() + c.stride - 1) / c.stride == 1;
    EXPECT_EQ(g.thickness, lone ? 0.0 : g.spacing);
    EXPECT_EQ(g.uneven != 0, c.uneven);
    if (c.uneven) {
      EXPECT_NEAR(g.min_gap, c.min_gap, 1e-9);
      EXPECT_NEAR(g.max_gap, c.max_gap, 1e-9);
    }
  }
  std::vector<share_item> one = {make_item(0, "s")};
  EXPECT_DOUBLE_EQ(share_spacing(one, 1).spacing, 0.0);
  EXPECT_DOUBLE_EQ(share_spacing({}, 1).spacing, 0.0);
}

// Whether the gaps are uneven is told by the slices written: slices that
// failed between them leave a gap the plan did not have.
TEST(ShareJudgeGaps, TheSlicesWrittenAreJudged) {
  struct judge_case {
    const char* what;
    std::vector<double> written;  // keys of the written slices, sorted
    double spacing;
    bool uneven;
    double min_gap = 0, max_gap = 0;
  } const cases[] = {
      {"two failed slices leave 3 mm among 1 mm", {0, 1, 4, 5, 6}, 1.0, true, 1.0, 3.0},
      {"all written", {0, 1, 2, 3, 4, 5, 6}, 1.0, false},
      {"the failed slices were the uneven ones", {0, 2, 4}, 2.0, false},
      {"one written slice", {3}, 1.0, false},
      {"no spacing", {0, 1, 4}, 0.0, false},
  };
  for (const judge_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<share_item> written;
    for (size_t i = 0; i < c.written.size(); ++i) {
      written.push_back(make_item(static_cast<int>(i), "s"));
      written[i].sort_key = c.written[i];
      written[i].info.has_position = 1;
      written[i].info.position[2] = c.written[i];
    }
    share_gaps g{};
    g.spacing = c.spacing;
    g.uneven = 1;  // the plan's verdict is not kept
    share_judge_gaps(written, &g);
    EXPECT_EQ(g.uneven != 0, c.uneven);
    EXPECT_EQ(g.spacing, c.spacing);
    if (c.uneven) {
      EXPECT_DOUBLE_EQ(g.min_gap, c.min_gap);
      EXPECT_DOUBLE_EQ(g.max_gap, c.max_gap);
    }
  }
}

TEST(MakeRandomUid, RootThenTwelveDigitsEachTimeNew) {
  const std::string root = std::string(kImplementationUidRoot) + ".";
  char previous[80] = {};
  for (int i = 0; i < 50; ++i) {
    char uid[80];
    make_random_uid(uid);
    const std::string text = uid;
    ASSERT_EQ(text.size(), root.size() + 12);
    EXPECT_EQ(text.compare(0, root.size(), root), 0);
    EXPECT_NE(text[root.size()], '0');
    for (size_t k = root.size(); k < text.size(); ++k) EXPECT_TRUE(isdigit(text[k]));
    EXPECT_STRNE(uid, previous);
    std::strcpy(previous, uid);
  }
}

TEST(MakeRandomPatientId, PThenEightDigitsEachTimeNew) {
  const uint64_t saved = g_random_state;
  g_random_state = 0;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char id[16];
    make_random_patient_id(id);
    const std::string text = id;
    ASSERT_EQ(text.size(), 9u);
    EXPECT_EQ(text[0], 'P');
    for (size_t k = 1; k < text.size(); ++k) EXPECT_TRUE(isdigit(text[k]));
    seen.insert(text);
  }
  EXPECT_GT(seen.size(), 45u);
  g_random_state = saved;
}

// What the identifiers would be if they came from the clock second and the
// process id: what two packages made in the same second by processes of
// the same id (the first process of every container) would share.
std::string clock_and_pid_uid(uint64_t second, uint64_t pid) {
  uint64_t state = second ^ (pid << 32) ^ 11400714819323198485ull;
  auto draw = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  std::string uid = std::string(kImplementationUidRoot) + ".";
  uid += static_cast<char>('1' + draw() % 9);
  for (int i = 0; i < 11; ++i) uid += static_cast<char>('0' + draw() % 10);
  return uid;
}

TEST(MakeRandomUid, DoesNotComeFromTheClockAndTheProcessId) {
  const uint64_t saved = g_random_state;
  g_random_state = 0;  // as a process starts
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  char uid[80];
  make_random_uid(uid);
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  for (uint64_t second = before - 1; second <= after + 1; ++second)
    EXPECT_NE(uid, clock_and_pid_uid(second, static_cast<uint64_t>(getpid()))) << second;
  g_random_state = saved;
}

// Two processes that start from the same state (forked, or two containers
// started in the same second) still draw different identifiers: each draw
// comes from the system's random source.
TEST(MakeRandomUid, ProcessesStartedAlikeDrawDifferentIdentifiers) {
  const uint64_t saved = g_random_state;
  g_random_state = 0;
  char first[80];
  make_random_uid(first);  // whatever state a first job leaves behind
  std::string drawn[2];
  for (std::string& text : drawn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char uid[80], id[16];
      make_random_uid(uid);
      make_random_patient_id(id);
      const std::string out = std::string(uid) + " " + id;
      const ssize_t written = write(fds[1], out.data(), out.size());
      _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    char buf[128];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(text.empty());
  }
  EXPECT_NE(drawn[0].substr(0, drawn[0].find(' ')), drawn[1].substr(0, drawn[1].find(' ')));
  EXPECT_NE(drawn[0].substr(drawn[0].find(' ')), drawn[1].substr(drawn[1].find(' ')));
  g_random_state = saved;
}

TEST(ShareRandomDraw, FollowsTheMmixGenerator) {
  const uint64_t saved = g_random_state;
  g_random_state = 1;
  const uint64_t next = 1ull * 6364136223846793005ull + 1442695040888963407ull;
  EXPECT_EQ(share_random_draw(), static_cast<uint32_t>(next >> 33));
  EXPECT_EQ(g_random_state, next);
  g_random_state = saved;
}

}  // namespace
