// Box downsampling of one 16-bit slice by an integer factor.
#include <algorithm>
#include <new>

#include "engine/share/share.h"

namespace {

// A sample's value as Pixel Representation and Bits Stored read it. Only
// the low Bits Stored bits count: whatever a device leaves above them (sign
// extension, overlay bits) is dropped, and a signed value takes its sign
// from bit Bits Stored - 1.
struct unsigned_value {
  int64_t operator()(uint16_t word) const { return word; }
};
struct unsigned_narrow_value {
  uint32_t mask;  // low Bits Stored bits, Bits Stored 1 to 15
  int64_t operator()(uint16_t word) const { return word & mask; }
};
struct signed16_value {
  int64_t operator()(uint16_t word) const { return static_cast<int16_t>(word); }
};
struct signed_narrow_value {
  int shift;  // 16 - Bits Stored, Bits Stored 1 to 15
  int64_t operator()(uint16_t word) const {
    // The sign bit moved to bit 15, then shifted back arithmetically.
    return static_cast<int16_t>(static_cast<uint16_t>(word << shift)) >> shift;
  }
};

// u / n for 0 <= u < 2^52 through the reciprocal, with one correction step:
// the estimate is off by less than one. Spares a division per sample.
inline int64_t quotient(int64_t u, int64_t n, double inverse) {
  int64_t q = static_cast<int64_t>(static_cast<double>(u) * inverse);
  if (q * n > u)
    --q;
  else if ((q + 1) * n <= u)
    ++q;
  return q;
}

// Adds one source row's block sums into sums. Fixed is the factor when the
// caller knows it at compile time (the common small ones), else 0.
template <uint32_t Fixed, typename Value>
void add_row(const uint16_t* row, uint32_t columns, uint32_t f, int64_t* sums, Value value) {
  const uint32_t step = Fixed ? Fixed : f;
  const uint32_t full = columns / step;
  for (uint32_t j = 0; j < full; ++j) {
    const uint16_t* block = row + static_cast<size_t>(j) * step;
    int64_t s = 0;
    // Unrolled whole for the fixed factors, whatever the compiler's guess.
#pragma GCC unroll 4
    for (uint32_t k = 0; k < step; ++k) s += value(block[k]);
    sums[j] += s;
  }
  if (full * step < columns) {
    int64_t s = 0;
    for (uint32_t c = full * step; c < columns; ++c) s += value(row[c]);
    sums[full] += s;
  }
}

// Sums each output row's blocks over its source rows, then divides. Out of
// line, so that each way of reading samples gets its own loop code and one
// does not slow another.
template <typename Value>
__attribute__((noinline)) void box_means(const uint16_t* src, uint32_t rows, uint32_t columns, uint32_t f, uint32_t orows,
               uint32_t ocols, uint16_t* dst, Value value) {
  std::vector<int64_t> sums(ocols);
  for (uint32_t i = 0; i < orows; ++i) {
    const uint32_t r0 = i * f;
    const uint32_t r1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r0} + f, rows));
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t r = r0; r < r1; ++r) {
      const uint16_t* row = src + static_cast<size_t>(r) * columns;
      switch (f) {
        case 1: add_row<1>(row, columns, f, sums.data(), value); break;
        case 2: add_row<2>(row, columns, f, sums.data(), value); break;
        case 3: add_row<3>(row, columns, f, sums.data(), value); break;
        case 4: add_row<4>(row, columns, f, sums.data(), value); break;
        default: add_row<0>(row, columns, f, sums.data(), value); break;
      }
    }
    const int64_t block_rows = r1 - r0;
    const int64_t full = block_rows * f;
    const double full_inverse = 1.0 / static_cast<double>(full);
    for (uint32_t j = 0; j < ocols; ++j) {
      const uint32_t c0 = j * f;
      const uint32_t c1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{c0} + f, columns));
      int64_t n = full;
      double inverse = full_inverse;
      if (c1 - c0 != f) {
        n = block_rows * (c1 - c0);
        inverse = 1.0 / static_cast<double>(n);
      }
      // Half away from zero.
      const int64_t sum = sums[j];
      const int64_t h = n / 2;
      const int64_t mean = sum >= 0 ? quotient(sum + h, n, inverse) : -quotient(h - sum, n, inverse);
      dst[static_cast<size_t>(i) * ocols + j] = static_cast<uint16_t>(mean);
    }
  }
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
    result.resize(static_cast<size_t>(uint64_t{orows} * ocols));
    if (rows != 0 && columns != 0) {
      uint16_t* dst = result.data();
      const bool narrow = bits_stored >= 1 && bits_stored <= 15;
      if (pixel_representation != 1 && narrow)
        box_means(src, rows, columns, f, orows, ocols, dst,
                  unsigned_narrow_value{(1u << bits_stored) - 1});
      else if (pixel_representation != 1)
        box_means(src, rows, columns, f, orows, ocols, dst, unsigned_value{});
      else if (narrow)
        box_means(src, rows, columns, f, orows, ocols, dst, signed_narrow_value{16 - bits_stored});
      else
        box_means(src, rows, columns, f, orows, ocols, dst, signed16_value{});
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  *out = std::move(result);
  if (out_rows) *out_rows = orows;
  if (out_columns) *out_columns = ocols;
  return 0;
}
