// libFuzzer target: codec_decode_frame for every transfer syntax it knows,
// and the same frame checked against header bits.
// Input: syntax selector, Rows and Columns (LE, 10 bits each), a
// BitsAllocated selector whose upper bits give Bits Stored, Pixel
// Representation and whether the frame may be relabelled, then the frame's
// bytes.
#include <cstddef>
#include <cstdint>

#include "engine/codec/codec.h"

namespace {

constexpr const char* kSyntaxes[] = {
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57",
    "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.90",
};
constexpr size_t kPrefix = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  const char* ts = kSyntaxes[data[0] % (sizeof kSyntaxes / sizeof kSyntaxes[0])];
  // 10 bits keep one frame within 2 MiB, so the fuzzer explores streams
  // rather than allocations.
  const int32_t rows = (data[1] | (data[2] << 8)) & 0x3FF;
  const int32_t columns = (data[3] | (data[4] << 8)) & 0x3FF;
  const int32_t bits_allocated = data[5] == 0xFF ? 12 : (data[5] & 1) ? 16 : 8;
  codec_buffer out;
  uint64_t len = 0;
  char err[192];
  const int rc = codec_decode_frame(ts, data + kPrefix, size - kPrefix, rows, columns,
                                    bits_allocated, &out, &len, err, sizeof err);
  if (rc == 0) {
    // Touch every byte the decoder claims to have written.
    const uint64_t want = static_cast<uint64_t>(rows) * columns * (bits_allocated >= 9 ? 2 : 1);
    if (len != want || !out) __builtin_trap();
    volatile uint8_t sink = 0;
    for (uint64_t k = 0; k < len; ++k) sink = sink ^ out[k];
  } else if (out || len != 0) {
    __builtin_trap();
  }

  codec_bits bits{bits_allocated, ((data[5] >> 1) & 15) + 1, 0, (data[5] >> 5) & 1};
  bits.high_bit = bits.bits_stored - 1;
  const bool may_relabel = (data[5] >> 6) & 1;
  const int rc_bits = codec_decode_frame_bits(ts, data + kPrefix, size - kPrefix, rows, columns,
                                              &bits, may_relabel, &out, &len, err, sizeof err);
  if (rc_bits == 0) {
    // The samples fill the frame at the width that describes them.
    const uint64_t want = static_cast<uint64_t>(rows) * columns * (bits.bits_allocated >= 9 ? 2 : 1);
    if (len != want || !out) __builtin_trap();
    if (!may_relabel && bits.bits_allocated != bits_allocated) __builtin_trap();
    volatile uint8_t sink = 0;
    for (uint64_t k = 0; k < len; ++k) sink = sink ^ out[k];
  } else if (out || len != 0) {
    __builtin_trap();
  }
  return 0;
}
