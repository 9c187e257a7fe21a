// Writes small valid frames of each codec as seeds for fuzz_codec.
#include <cstdio>
#include <string>
#include <vector>

#include "support/codec_streams.h"
#include "support/file_bytes.h"

namespace cs = codec_streams;

namespace {

// Builds the six-byte prefix that fuzz_codec reads: syntax index, rows and columns as
// little-endian 16-bit values, and one byte that is 1 for 16-bit frames.
void save(const std::string& dir, const std::string& name, int syntax, int rows, int columns,
          bool sixteen, const std::vector<uint8_t>& frame) {
  // With the last prefix byte at 0 or 1 the upper bits stay clear, so the target derives Bits
  // Stored as ((b >> 1) & 15) + 1 = 1 and relabelling stays off.
  std::vector<uint8_t> b = {static_cast<uint8_t>(syntax), static_cast<uint8_t>(rows),
                            static_cast<uint8_t>(rows >> 8), static_cast<uint8_t>(columns),
                            static_cast<uint8_t>(columns >> 8), static_cast<uint8_t>(sixteen)};
  b.insert(b.end(), frame.begin(), frame.end());
  save_file(dir + "/" + name, b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // 24 x 16 fits within the target's 10-bit masks for rows and columns.
  const int w = 24, h = 16;
  for (int bits : {8, 12, 16}) {
    const auto img = cs::pattern(w, h, bits, 3);
    // 12-bit images are also sent as 16-bit, since the prefix byte carries only 8 or 16.
    const bool sixteen = bits > 8;
    cs::jpeg_options ll;
    ll.lossless = true;
    ll.precision = bits;
    ll.psv = bits == 12 ? 6 : 1;
    // Arguments go as rows = h, columns = w, matching the order of the save parameters.
    save(dir, "jpeg_lossless_" + std::to_string(bits), 2, h, w, sixteen, cs::make_jpeg(img, w, h, ll));
    // No 16-bit DCT seed is written. The 8-bit DCT stream takes syntax index 0 and the 12-bit one
    // index 1.
    if (bits != 16) {
      cs::jpeg_options lossy;
      lossy.precision = bits;
      save(dir, "jpeg_dct_" + std::to_string(bits), bits == 8 ? 0 : 1, h, w, sixteen,
           cs::make_jpeg(img, w, h, lossy));
    }
    // One JPEG-LS stream under index 4, and one with a near value of 2 under index 5.
    save(dir, "jpegls_" + std::to_string(bits), 4, h, w, sixteen, cs::make_jpegls(img, w, h, bits));
    save(dir, "jpegls_near_" + std::to_string(bits), 5, h, w, sixteen,
         cs::make_jpegls(img, w, h, bits, 2));
  }
  // The second make_rle argument matches the sample width: 1 byte for 8 bits, 2 for 16.
  save(dir, "rle_8", 6, h, w, false, cs::make_rle(cs::pattern(w, h, 8, 4), 1));
  save(dir, "rle_16", 6, h, w, true, cs::make_rle(cs::pattern(w, h, 16, 4), 2));
  return 0;
}
