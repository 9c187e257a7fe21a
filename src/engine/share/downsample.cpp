// Box downsampling of one 16-bit slice by an integer factor.
#include <algorithm>
#include <new>

#include "engine/share/share.h"

namespace {

// A sample's value as Pixel Representation and Bits Stored read it. For a
// signed sample narrower than 16 bits the bits above Bits Stored are kept
// in the value, as the source stored them.
inline int64_t sample_value(uint16_t word, int pixel_representation, int bits_stored) {
  if (pixel_representation != 1) return word;
  if (bits_stored >= 1 && bits_stored <= 15) {
    int64_t v = word;
    if (word & (1u << (bits_stored - 1))) v -= int64_t{1} << bits_stored;
    return v;
  }
  return static_cast<int16_t>(word);
}

}  // namespace

int downsample_box_16(const uint16_t* src, uint32_t rows, uint32_t columns, int factor,
                      int pixel_representation, int bits_stored, std::vector<uint16_t>* out,
                      uint32_t* out_rows, uint32_t* out_columns) {
  const uint32_t f = factor >= 2 ? static_cast<uint32_t>(factor) : 1u;
  const uint32_t orows = static_cast<uint32_t>((uint64_t{rows} + f - 1) / f);
  const uint32_t ocols = static_cast<uint32_t>((uint64_t{columns} + f - 1) / f);
  std::vector<uint16_t> result;
  try {
    result.assign(static_cast<size_t>(uint64_t{orows} * ocols), 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (rows != 0 && columns != 0) {
    for (uint32_t i = 0; i < orows; ++i) {
      const uint32_t r0 = i * f;
      const uint32_t r1 = std::min<uint64_t>(uint64_t{r0} + f, rows);
      for (uint32_t j = 0; j < ocols; ++j) {
        const uint32_t c0 = j * f;
        const uint32_t c1 = std::min<uint64_t>(uint64_t{c0} + f, columns);
        int64_t sum = 0;
        for (uint32_t r = r0; r < r1; ++r) {
          const uint16_t* row = src + static_cast<size_t>(r) * columns;
          for (uint32_t c = c0; c < c1; ++c)
            sum += sample_value(row[c], pixel_representation, bits_stored);
        }
        const int64_t n = int64_t{r1 - r0} * (c1 - c0);
        const int64_t h = n / 2;
        const int64_t mean = sum >= 0 ? (sum + h) / n : -((h - sum) / n);
        result[static_cast<size_t>(i) * ocols + j] = static_cast<uint16_t>(mean);
      }
    }
  }
  *out = std::move(result);
  if (out_rows) *out_rows = orows;
  if (out_columns) *out_columns = ocols;
  return 0;
}
