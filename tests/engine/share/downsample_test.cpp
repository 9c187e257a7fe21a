// Box downsampling: block sizes, clipping and rounding of the means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
      {"12-bit signed: sign-extended FC18h is -1000", {0xFC18}, 1, 1, 2, 1, 12, 0xFC18},
      {"12-bit signed: plain 0C18h is -1000", {0x0C18}, 1, 1, 2, 1, 12, 0xFC18},
      {"12-bit signed: bits above the sign are dropped", {0xF3E8}, 1, 1, 2, 1, 12, 0x03E8},
      {"12-bit unsigned: bits above bits stored are dropped", {0xF0FF, 0x00FF}, 1, 2, 2, 0, 12,
       0x00FF},
      {"12-bit unsigned keeps its top stored bit", {0x0FFF, 0x0FFF}, 1, 2, 2, 0, 12, 0x0FFF},
      {"8-bit signed byte widened: 9Ch is -100", {0x009C, 0x009C}, 1, 2, 2, 1, 8, 0xFF9C},
      {"8-bit unsigned byte widened", {0x00FF, 0x00FD}, 1, 2, 2, 0, 8, 0x00FE},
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

// The plain definition: each block summed and divided on its own.
std::vector<uint16_t> reference_box(const std::vector<uint16_t>& src, uint32_t rows,
                                    uint32_t columns, uint32_t f, int representation,
                                    int bits_stored) {
  auto value = [&](uint16_t w) -> int64_t {
    if (bits_stored < 1 || bits_stored > 15)
      return representation == 1 ? int64_t{static_cast<int16_t>(w)} : int64_t{w};
    const int64_t low = w & ((1u << bits_stored) - 1);
    if (representation != 1) return low;
    return (low & (1u << (bits_stored - 1))) ? low - (int64_t{1} << bits_stored) : low;
  };
  std::vector<uint16_t> out;
  for (uint32_t r0 = 0; r0 < rows; r0 += f) {
    for (uint32_t c0 = 0; c0 < columns; c0 += f) {
      int64_t sum = 0, n = 0;
      for (uint32_t r = r0; r < std::min(rows, r0 + f); ++r)
        for (uint32_t c = c0; c < std::min(columns, c0 + f); ++c, ++n)
          sum += value(src[r * columns + c]);
      const int64_t mean = sum >= 0 ? (sum + n / 2) / n : -((n / 2 - sum) / n);
      out.push_back(static_cast<uint16_t>(mean));
    }
  }
  return out;
}

TEST(DownsampleBox16, MatchesBlockByBlockMeansOnNoise) {
  struct shape_case {
    uint32_t rows, columns;
    int factor;
  };
  const shape_case shapes[] = {{37, 29, 2}, {37, 29, 3}, {64, 64, 4}, {50, 70, 7},
                               {33, 17, 16}, {5, 9, 40}, {1, 1000, 3}};
  const int modes[][2] = {{0, 16}, {1, 16}, {1, 12}, {0, 12}, {1, 1}, {0, 8}, {1, 8}, {1, 0}};
  uint32_t state = 12345;
  for (const shape_case& s : shapes) {
    std::vector<uint16_t> src(size_t{s.rows} * s.columns);
    for (uint16_t& v : src) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<uint16_t>(state >> 16);
    }
    // Blocks of extreme values as well: all 0000h, all FFFFh.
    for (size_t i = 0; i < src.size() / 4; ++i) src[i] = 0xFFFF;
    for (const auto& m : modes) {
      std::vector<uint16_t> out;
      uint32_t r = 0, c = 0;
      ASSERT_EQ(downsample_box_16(src.data(), s.rows, s.columns, s.factor, m[0], m[1], &out, &r,
                                  &c),
                0);
      EXPECT_EQ(out, reference_box(src, s.rows, s.columns, s.factor, m[0], m[1]))
          << s.rows << "x" << s.columns << " by " << s.factor << ", mode " << m[0] << "/"
          << m[1];
    }
  }
}

// A signed 12-bit slice stored sign-extended (as many CT devices do) and
// the same slice with the bits above Bits Stored clear, or holding junk,
// give the same means: uniform blocks keep their value and an air/tissue
// edge (-1000 beside +1000) averages to 0.
TEST(DownsampleBox16, SignedNarrowSamplesIgnoreTheBitsAboveBitsStored) {
  const int16_t values[4][4] = {{-1000, -1000, -1000, 1000},
                                {-1000, -1000, -1000, 1000},
                                {1000, 1000, -1000, 1000},
                                {1000, 1000, -1000, 1000}};
  struct storage_case {
    const char* what;
    uint16_t high;           // bits 12 to 15 of a negative sample
    uint16_t high_positive;  // ... of a positive one
  };
  const storage_case cases[] = {
      {"sign-extended", 0xF000, 0x0000},
      {"not extended", 0x0000, 0x0000},
      {"junk above bits stored", 0x5000, 0xA000},
  };
  const std::vector<uint16_t> expected = {0xFC18, 0x0000, 0x03E8, 0x0000};
  for (const storage_case& c : cases) {
    std::vector<uint16_t> src;
    for (const auto& row : values)
      for (int16_t v : row)
        src.push_back(static_cast<uint16_t>((static_cast<uint16_t>(v) & 0x0FFF) |
                                            (v < 0 ? c.high : c.high_positive)));
    std::vector<uint16_t> out;
    uint32_t rows = 0, cols = 0;
    ASSERT_EQ(downsample_box_16(src.data(), 4, 4, 2, 1, 12, &out, &rows, &cols), 0) << c.what;
    EXPECT_EQ(out, expected) << c.what;
  }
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
