// Compressed frame fixtures made with the libraries' own encoders.
#include "support/codec_streams.h"

#include <algorithm>
#include <cstring>

#include <charls/charls.h>
#include <turbojpeg.h>

namespace codec_streams {

std::vector<uint16_t> pattern(int width, int height, int bits, uint32_t seed, int components) {
  std::vector<uint16_t> out(static_cast<size_t>(width) * height * components);
  // For each sample, a ramp climbing with row, column and channel adds to noise from an xorshift
  // state seeded by `seed`. With width 8, height 8 and 8 bits, `max` is 255 and the ramp runs from
  // 0 at (0,0,0) to 14*255/30 = 119 at (7,7,0). The noise adds 0..15 (below 255/16+1 = 16), and
  // the sum is clamped to `max`.
  const uint32_t max = (1u << bits) - 1;
  uint32_t x = seed * 2654435761u + 1;
  size_t k = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      for (int ch = 0; ch < components; ++ch) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint64_t ramp = (static_cast<uint64_t>(r + c + 7 * ch) * max) /
                              static_cast<uint64_t>(std::max(1, width + height + 14));
        const uint32_t noise = x % std::max<uint32_t>(1, max / 16 + 1);
        out[k++] = static_cast<uint16_t>(std::min<uint64_t>(ramp + noise, max));
      }
  return out;
}

std::vector<uint8_t> make_jpeg(const std::vector<uint16_t>& samples, int width, int height,
                               const jpeg_options& opt) {
  tjhandle tj = tj3Init(TJINIT_COMPRESS);
  if (!tj) return {};
  // 1 component is coded as greyscale; 3 are given as RGB with 4:4:4 sampling. Lossless mode uses
  // point transform 0, so every sample bit is kept.
  const int pf = opt.components == 1 ? TJPF_GRAY : opt.components == 4 ? TJPF_CMYK : TJPF_RGB;
  tj3Set(tj, TJPARAM_SUBSAMP, opt.components == 1 ? TJSAMP_GRAY : TJSAMP_444);
  tj3Set(tj, TJPARAM_PRECISION, opt.precision);
  if (opt.lossless) {
    tj3Set(tj, TJPARAM_LOSSLESS, 1);
    tj3Set(tj, TJPARAM_LOSSLESSPSV, opt.psv);
    tj3Set(tj, TJPARAM_LOSSLESSPT, 0);
  } else {
    tj3Set(tj, TJPARAM_QUALITY, opt.quality);
    tj3Set(tj, TJPARAM_PROGRESSIVE, opt.progressive ? 1 : 0);
    tj3Set(tj, TJPARAM_ARITHMETIC, opt.arithmetic ? 1 : 0);
  }
  unsigned char* jpeg = nullptr;
  size_t jpeg_size = 0;
  int rc;
  // The entry point is chosen by precision. Samples are narrowed to `unsigned char` or `short` for
  // the 8- and 12-bit calls, relying on each value fitting its precision. Pitch 0 means rows are
  // packed back to back.
  if (opt.precision <= 8) {
    std::vector<unsigned char> s(samples.begin(), samples.end());
    rc = tj3Compress8(tj, s.data(), width, 0, height, pf, &jpeg, &jpeg_size);
  } else if (opt.precision <= 12) {
    std::vector<short> s(samples.begin(), samples.end());
    rc = tj3Compress12(tj, s.data(), width, 0, height, pf, &jpeg, &jpeg_size);
  } else {
    rc = tj3Compress16(tj, samples.data(), width, 0, height, pf, &jpeg, &jpeg_size);
  }
  std::vector<uint8_t> out;
  // On failure the result stays empty, while `jpeg` and the handle are freed either way.
  if (rc == 0) out.assign(jpeg, jpeg + jpeg_size);
  tj3Free(jpeg);
  tj3Destroy(tj);
  return out;
}

std::vector<uint8_t> with_repeated_last_scan(const std::vector<uint8_t>& jpeg, int n) {
  size_t last = 0;
  // The walk goes segment by segment from just after SOI, stopping at the first byte that is not
  // 0xFF. For each SOS, it skips the header by its length and then scans forward to the next 0xFF
  // that is followed neither by a stuffed 0x00 nor by RST0..RST7 (0xD0..0xD7). `last` ends up at
  // the final SOS.
  for (size_t pos = 2; pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF;) {
    if (jpeg[pos + 1] == 0xDA) {
      last = pos;
      // Scan data runs to the next marker that is no stuffed byte or RST.
      size_t k = pos + 2 + (static_cast<size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
      while (k + 1 < jpeg.size() &&
             !(jpeg[k] == 0xFF && jpeg[k + 1] != 0x00 && (jpeg[k + 1] & 0xF8) != 0xD0))
        ++k;
      pos = k;
      continue;
    }
    pos += 2 + (static_cast<size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
  }
  // Both copies drop the last two bytes, taken to be EOI. The scan from `last` is appended n times
  // and one EOI closes the result. With n 0, the output equals the input.
  std::vector<uint8_t> out(jpeg.begin(), jpeg.end() - 2);
  const std::vector<uint8_t> scan(jpeg.begin() + static_cast<std::ptrdiff_t>(last), jpeg.end() - 2);
  for (int i = 0; i < n; ++i) out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

std::vector<uint8_t> make_jpegls(const std::vector<uint16_t>& samples, int width, int height,
                                 int bits, int near, int components) {
  charls_jpegls_encoder* enc = charls_jpegls_encoder_create();
  if (!enc) return {};
  std::vector<uint8_t> src;
  // Samples of 8 bits or fewer become one byte each. Wider samples are copied as 2 bytes each in
  // host byte order, which is what the encoder reads.
  if (bits <= 8) {
    src.assign(samples.begin(), samples.end());
  } else {
    src.resize(samples.size() * 2);
    std::memcpy(src.data(), samples.data(), src.size());
  }
  charls_frame_info info{static_cast<uint32_t>(width), static_cast<uint32_t>(height), bits,
                         components};
  std::vector<uint8_t> out;
  size_t cap = 0, written = 0;
  // The chain stops at the first call that fails. Interleave mode is set only for more than one
  // component, and the buffer is sized by the encoder's own estimate, then cut to the bytes it
  // actually wrote.
  bool ok = charls_jpegls_encoder_set_frame_info(enc, &info) == charls_jpegls_errc::success &&
            charls_jpegls_encoder_set_near_lossless(enc, near) == charls_jpegls_errc::success &&
            (components == 1 || charls_jpegls_encoder_set_interleave_mode(
                                    enc, charls_interleave_mode::sample) ==
                                    charls_jpegls_errc::success) &&
            charls_jpegls_encoder_get_estimated_destination_size(enc, &cap) ==
                charls_jpegls_errc::success;
  if (ok) {
    out.resize(cap);
    ok = charls_jpegls_encoder_set_destination_buffer(enc, out.data(), out.size()) ==
             charls_jpegls_errc::success &&
         charls_jpegls_encoder_encode_from_buffer(enc, src.data(), src.size(), 0) ==
             charls_jpegls_errc::success &&
         charls_jpegls_encoder_get_bytes_written(enc, &written) == charls_jpegls_errc::success;
  }
  charls_jpegls_encoder_destroy(enc);
  if (!ok) return {};
  out.resize(written);
  return out;
}

std::vector<uint8_t> packbits(const std::vector<uint8_t>& plane) {
  std::vector<uint8_t> out;
  size_t i = 0;
  const size_t n = plane.size();
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && plane[i + run] == plane[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(plane[i]);
      i += run;
      continue;
    }
    // Literal: up to the next pair of equal bytes.
    size_t len = 1;
    // A literal grows until 128 bytes or until the next two bytes are equal, leaving that pair to
    // start a run. Its header is len-1, in 0..127.
    while (i + len < n && len < 128 &&
           !(i + len + 1 < n && plane[i + len] == plane[i + len + 1]))
      ++len;
    out.push_back(static_cast<uint8_t>(len - 1));
    out.insert(out.end(), plane.begin() + i, plane.begin() + i + len);
    i += len;
  }
  return out;
}

std::vector<uint8_t> rle_frame(const std::vector<std::vector<uint8_t>>& segments) {
  // The 64-byte header holds sixteen little-endian 32-bit words: the segment count, then up to 15
  // offsets. The first segment starts at 64, and each later one starts where the one before it
  // ends.
  std::vector<uint8_t> out(64, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) out[at + b] = static_cast<uint8_t>(v >> (8 * b));
  };
  put32(0, static_cast<uint32_t>(segments.size()));
  uint32_t offset = 64;
  for (size_t i = 0; i < segments.size() && i < 15; ++i) {
    put32(4 + 4 * i, offset);
    offset += static_cast<uint32_t>(segments[i].size());
  }
  for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::vector<uint8_t> jpeg_claiming(int width, int height) {
  const std::vector<uint16_t> small = pattern(64, 64, 8);
  std::vector<uint8_t> jpeg = make_jpeg(small, 64, 64, jpeg_options{});
  // SOF0 is patched: bytes 5..6 after its marker hold the height and 7..8 the width, big-endian,
  // while the scan stays coded for 64x64.
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: height, then width
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {  // SOS
      // The stream is cut 40 bytes after the SOS marker, so it holds the scan header and a few
      // coded bytes with no EOI.
      jpeg.resize(i + 40);
      break;
    }
  }
  return jpeg;
}

std::vector<uint8_t> make_rle(const std::vector<uint16_t>& samples, int bytes_per_sample,
                              const std::vector<uint8_t>& tail) {
  std::vector<std::vector<uint8_t>> segments;
  // The most significant byte plane is coded first: for 16-bit samples, segment 0 holds high bytes
  // and segment 1 low bytes. `tail` follows each coded plane inside its own segment, so it counts
  // in the offsets.
  for (int plane = bytes_per_sample - 1; plane >= 0; --plane) {
    std::vector<uint8_t> bytes(samples.size());
    for (size_t k = 0; k < samples.size(); ++k)
      bytes[k] = static_cast<uint8_t>(samples[k] >> (8 * plane));
    segments.push_back(packbits(bytes));
    segments.back().insert(segments.back().end(), tail.begin(), tail.end());
  }
  return rle_frame(segments);
}

std::vector<uint16_t> samples_of(const uint8_t* data, uint64_t len, int bytes_per_sample) {
  // A trailing byte that does not fill a whole sample is ignored. For 2 bytes per sample, the low
  // byte comes first.
  std::vector<uint16_t> out(len / bytes_per_sample);
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = bytes_per_sample == 1 ? data[k]
                                   : static_cast<uint16_t>(data[2 * k] | (data[2 * k + 1] << 8));
  return out;
}

}  // namespace codec_streams
