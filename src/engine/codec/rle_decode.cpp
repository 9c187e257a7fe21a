// RLE Lossless frames: the 64-byte segment header and PackBits byte planes.
#include "engine/codec/rle_decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/common/byte_reader.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"

namespace {

constexpr uint64_t kHeaderBytes = 64;  // PS3.5 G.5: 16 x UL
constexpr uint32_t kMaxSegments = 15;
// A PackBits pair (control, value) yields at most 128 bytes, so a segment
// can never produce more than 64 times its length.
constexpr uint64_t kMaxExpansion = 64;

enum class plane_result { ok, truncated, overrun };

// What real encoders leave after the run that fills a plane: that run may
// pass the plane by a byte or two (a padded plane), and no-ops plus at most
// two bytes may follow it (an odd segment's pad, 00 00, or one short run
// padding the plane); after a run that passed the plane, no-ops and one pad
// byte. Bytes lost, a moved segment offset or a changed control byte throw
// the runs out of step, so the plane fills with more left over.
constexpr uint64_t kMaxPastPlane = 2;
constexpr uint64_t kMaxLeftOver = 2;

// PackBits-decodes seg[0..len) into plane, stopping once `want` bytes are
// produced; *produced receives the count. plane holds at least
// min(want, kMaxExpansion * len) bytes, which bounds every write; a run can
// pass `want` only when `want` is the whole plane. A run past the plane is
// cut there; more than the encoders' leftovers above is an overrun.
plane_result unpack_segment(const uint8_t* seg, uint64_t len, uint8_t* plane, uint64_t want,
                            uint64_t* produced) {
  uint64_t j = 0, n = 0, past = 0;
  while (j < len && n < want) {
    const unsigned b = seg[j];
    if (b < 128) {
      uint64_t run = b + 1;
      if (j + 1 + run > len) return plane_result::truncated;
      if (run > want - n) {
        past = run - (want - n);
        run = want - n;
      }
      std::memcpy(plane + n, seg + j + 1, static_cast<size_t>(run));
      n += run;
      j += b + 2;
    } else if (b == 128) {
      j += 1;
    } else {
      if (j + 2 > len) return plane_result::truncated;
      uint64_t run = 257 - b;
      if (run > want - n) {
        past = run - (want - n);
        run = want - n;
      }
      std::memset(plane + n, seg[j + 1], static_cast<size_t>(run));
      n += run;
      j += 2;
    }
  }
  *produced = n;
  if (n < want) return plane_result::ok;  // the caller reports the short plane
  if (past > kMaxPastPlane) return plane_result::overrun;
  const uint64_t allowed = past ? 1 : kMaxLeftOver;
  uint64_t left = 0;
  for (; j < len; ++j) {
    if (seg[j] != 128 && ++left > allowed) return plane_result::overrun;
  }
  return plane_result::ok;
}

int decode(const uint8_t* src, uint64_t src_len, int32_t rows, int32_t columns,
           int32_t bits_allocated, codec_buffer* out, uint64_t* out_len, char* err,
           size_t err_size) {
  if (src_len < kHeaderBytes) {
    set_message(err, err_size, "RLE 头不足 64 字节");
    return kDecodeFailed;
  }
  const uint32_t n = load_u32le(src);
  if (n < 1 || n > kMaxSegments) {
    set_message(err, err_size, "RLE 段数非法：%u", n);
    return kDecodeFailed;
  }
  const uint32_t expected = bits_allocated >= 9 ? 2 : 1;
  if (n != expected) {
    set_message(err, err_size, "RLE 段数 %u 与 BitsAllocated %d 不匹配", n, bits_allocated);
    return kDecodeFailed;
  }
  const int64_t pixels = static_cast<int64_t>(rows) * static_cast<int64_t>(columns);
  if (pixels < 0) {
    set_message(err, err_size, "内存不足");
    return kDecodeFailed;
  }
  const uint64_t P = static_cast<uint64_t>(pixels);
  auto short_plane = [&](uint64_t produced) {
    set_message(err, err_size, "%s：RLE 解出的字节数不足（%zu/%zu）", kDicomPixelDamaged,
                static_cast<size_t>(produced), static_cast<size_t>(P));
    return kDecodeFailed;
  };

  // Planes grow only as far as their segment's bytes can reach, so a header
  // claiming a huge frame costs nothing until the data backs it.
  std::vector<std::vector<uint8_t>> planes(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t start = load_u32le(src + 4 + 4 * i);
    const uint64_t end = i + 1 < n ? load_u32le(src + 4 + 4 * (i + 1)) : src_len;
    if (start < kHeaderBytes || start > src_len || end > src_len || end < start) {
      set_message(err, err_size, "RLE 第 %u 段偏移非法", i);
      return kDecodeFailed;
    }
    if (P == 0) continue;
    const uint64_t len = end - start;
    if (len == 0) return short_plane(0);
    planes[i].resize(static_cast<size_t>(std::min(P, kMaxExpansion * len)));
    uint64_t produced = 0;
    const plane_result unpacked =
        unpack_segment(src + start, len, planes[i].data(), planes[i].size(), &produced);
    if (unpacked == plane_result::truncated) {
      set_message(err, err_size, "%s：RLE 段被截断", kDicomPixelDamaged);
      return kDecodeFailed;
    }
    if (unpacked == plane_result::overrun) {
      set_message(err, err_size, "%s：RLE 段的数据超出图像大小", kDicomPixelDamaged);
      return kDecodeFailed;
    }
    if (produced < P) return short_plane(produced);
  }

  const uint64_t total = P * n;
  codec_buffer buf(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<uint64_t>(total, 1)))));
  if (!buf) {
    set_message(err, err_size, "内存不足");
    return kDecodeFailed;
  }
  if (n == 1) {
    if (P) std::memcpy(buf.get(), planes[0].data(), static_cast<size_t>(P));
  } else {
    const uint8_t* hi = planes[0].data();
    const uint8_t* lo = planes[1].data();
    uint8_t* o = buf.get();
    for (uint64_t k = 0; k < P; ++k) {
      o[2 * k] = lo[k];
      o[2 * k + 1] = hi[k];
    }
  }
  *out = std::move(buf);
  *out_len = total;
  return kDecodeOk;
}

}  // namespace

int rle_decode_frame(const uint8_t* src, uint64_t src_len, int32_t rows, int32_t columns,
                     int32_t bits_allocated, codec_buffer* out, uint64_t* out_len, char* err,
                     size_t err_size) {
  try {
    return decode(src, src_len, rows, columns, bits_allocated, out, out_len, err, err_size);
  } catch (const std::bad_alloc&) {
    set_message(err, err_size, "内存不足");
    return kDecodeFailed;
  }
}
