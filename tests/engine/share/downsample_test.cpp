// Box downsampling: block sizes, clipping and rounding of the means.
#include <gtest/gtest.h>

#include <vector>

#include "engine/share/share.h"

namespace {

struct mean_case {
  const char* what;
  std::vector<uint16_t> block;  // the whole source, rows x columns
  uint32_t rows, columns;
  int factor;
  int pixel_representation;
  int bits_stored;
  uint16_t expected;  // the one output sample
};

TEST(DownsampleBox16, BlockMeansRoundHalfAwayFromZero) {
  const mean_case cases[] = {
      {"unsigned 1.75 -> 2", {1, 2, 2, 2}, 2, 2, 2, 0, 16, 2},
      {"unsigned 1.5 -> 2", {1, 1, 2, 2}, 2, 2, 2, 0, 16, 2},
      {"unsigned 1.25 -> 1", {1, 1, 1, 2}, 2, 2, 2, 0, 16, 1},
      {"signed -1.5 -> -2", {0xFFFF, 0xFFFF, 0xFFFE, 0xFFFE}, 2, 2, 2, 1, 16, 0xFFFE},
      {"signed -0.5 in a clipped 1x2 block -> -1", {1, 0xFFFE}, 1, 2, 2, 1, 16, 0xFFFF},
      {"signed -1.25 -> -1", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, 2, 2, 2, 1, 16, 0xFFFF},
      {"unsigned high values do not wrap", {65535, 65535, 65534, 65534}, 2, 2, 2, 0, 16, 65535},
      {"12-bit signed: 0FFFh is -1", {0x0FFF, 0x0FFF, 0x0FFF, 0x0FFF}, 2, 2, 2, 1, 12, 0xFFFF},
      {"12-bit signed: FC18h keeps its high bits", {0xFC18}, 1, 1, 2, 1, 12, 0xEC18},
      {"pixel representation 0 ignores bits stored", {0x0FFF, 0x0FFF}, 1, 2, 2, 0, 12, 0x0FFF},
  };
  for (const mean_case& c : cases) {
    std::vector<uint16_t> out;
    uint32_t r = 0, col = 0;
    ASSERT_EQ(downsample_box_16(c.block.data(), c.rows, c.columns, c.factor,
                                c.pixel_representation, c.bits_stored, &out, &r, &col),
              0)
        << c.what;
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0], c.expected) << c.what;
  }
}

TEST(DownsampleBox16, FactorBelowTwoKeepsTheSlice) {
  const std::vector<uint16_t> src = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x07FF};
  for (int factor : {-3, 0, 1}) {
    std::vector<uint16_t> out;
    uint32_t r = 0, c = 0;
    ASSERT_EQ(downsample_box_16(src.data(), 2, 3, factor, 0, 16, &out, &r, &c), 0);
    EXPECT_EQ(r, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(out, src);
    ASSERT_EQ(downsample_box_16(src.data(), 2, 3, factor, 1, 16, &out, &r, &c), 0);
    EXPECT_EQ(out, src);
  }
  // 12-bit signed: 0FFFh reads as -1 and comes out as FFFFh; 07FFh stays.
  const std::vector<uint16_t> twelve = {0x0FFF, 0x07FF};
  std::vector<uint16_t> out;
  ASSERT_EQ(downsample_box_16(twelve.data(), 1, 2, 1, 1, 12, &out, nullptr, nullptr), 0);
  EXPECT_EQ(out, (std::vector<uint16_t>{0xFFFF, 0x07FF}));
}

TEST(DownsampleBox16, EdgeBlocksAreClipped) {
  // 512 x 512 by 3 gives 171 x 171; the last row and column cover 2 samples.
  std::vector<uint16_t> src(512 * 512);
  for (uint32_t r = 0; r < 512; ++r)
    for (uint32_t c = 0; c < 512; ++c) src[r * 512 + c] = static_cast<uint16_t>(r * 3 + c);
  std::vector<uint16_t> out;
  uint32_t rows = 0, cols = 0;
  ASSERT_EQ(downsample_box_16(src.data(), 512, 512, 3, 0, 16, &out, &rows, &cols), 0);
  EXPECT_EQ(rows, 171u);
  EXPECT_EQ(cols, 171u);
  // Full block at (0,0): rows 0..2, columns 0..2, mean 3*1 + 1 = 4.
  EXPECT_EQ(out[0], 4);
  // Last column, first row: rows 0..2, columns 510..511 -> mean 3 + 510.5 = 513.5 -> 514.
  EXPECT_EQ(out[170], 514);
  // Last row, first column: rows 510..511, columns 0..2 -> 3*510.5 + 1 = 1532.5 -> 1533.
  EXPECT_EQ(out[170 * 171], 1533);
  // Corner 2x2: rows 510..511, columns 510..511 -> 1531.5 + 510.5 = 2042.
  EXPECT_EQ(out[170 * 171 + 170], 2042);

  // 5 rows by 2: three output rows, the last from one source row.
  const std::vector<uint16_t> five = {10, 20, 30, 40, 50};
  ASSERT_EQ(downsample_box_16(five.data(), 5, 1, 2, 0, 16, &out, &rows, &cols), 0);
  EXPECT_EQ(rows, 3u);
  EXPECT_EQ(cols, 1u);
  EXPECT_EQ(out, (std::vector<uint16_t>{15, 35, 50}));
}

TEST(DownsampleBox16, EmptySliceGivesEmptyResult) {
  std::vector<uint16_t> out = {1, 2, 3};
  uint32_t rows = 9, cols = 9;
  ASSERT_EQ(downsample_box_16(nullptr, 0, 7, 2, 0, 16, &out, &rows, &cols), 0);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(cols, 4u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
