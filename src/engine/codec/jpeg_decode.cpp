// JPEG (baseline, extended, lossless) greyscale frames through TurboJPEG 3.
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <turbojpeg.h>

#include "engine/codec/codec.h"

static_assert(std::endian::native == std::endian::little,
              "16-bit samples are handed to TurboJPEG as native shorts");

namespace {

// Most scans read from one stream. A greyscale sequential or lossless
// frame is one scan, a progressive one about six (libjpeg's script), far
// below this; each scan of a progressive frame is one more pass over it,
// so a stream of thousands of scans fails here instead.
constexpr int kScanLimit = 100;

struct tj_deleter {
  void operator()(void* h) const noexcept { tj3Destroy(h); }
};
using tj_ptr = std::unique_ptr<void, tj_deleter>;

int decode(void* tj, const uint8_t* src, size_t src_len, int32_t bits_allocated, int width,
           int height, int precision, uint8_t* dst, codec_status* status) {
  int rc;
  if (bits_allocated == 16 && precision >= 13) {
    rc = tj3Decompress16(tj, src, src_len, reinterpret_cast<unsigned short*>(dst), width,
                         TJPF_GRAY);
  } else if (bits_allocated == 16 && precision >= 9) {
    rc = tj3Decompress12(tj, src, src_len, reinterpret_cast<short*>(dst), width, TJPF_GRAY);
  } else if (bits_allocated == 8) {
    rc = tj3Decompress8(tj, src, src_len, dst, width, TJPF_GRAY);
  } else {
    // 8-bit precision widened to 16-bit samples: decode bytes, then spread.
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> tmp;
    try {
      tmp.resize(n);
    } catch (const std::bad_alloc&) {
      return fail_with_info(status, kCodecLibraryFailed, "jpeg: out of memory", nullptr);
    }
    rc = tj3Decompress8(tj, src, src_len, tmp.data(), width, TJPF_GRAY);
    if (rc == 0) {
      for (size_t k = 0; k < n; ++k) {
        dst[2 * k] = tmp[k];
        dst[2 * k + 1] = 0;
      }
    }
  }
  // libjpeg only warns where the data ends early ("Premature end of JPEG
  // file") or runs on past the frame ("extraneous bytes before marker"),
  // and fills in what it lacks; TurboJPEG then fails with TJERR_WARNING.
  if (rc != 0) {
    const int code = tj3GetErrorCode(tj) == TJERR_WARNING ? kCodecDamaged : kCodecLibraryFailed;
    return fail_with_info(status, code, "jpeg: decompress failed", tj3GetErrorStr(tj));
  }
  return kCodecOk;
}

// Some old encoders (NEMA's NM1_JPLY sample among them) write Se=0 in the
// scan header of a sequential DCT stream, where only 63 is valid. The
// decoder refuses such a scan, so a copy with Se=63 is decoded instead.
// Only that exact fault is mended; nothing else in the stream is touched.
// Returns true with the mended copy in *out when src has it.
bool mend_sequential_scan(const uint8_t* src, size_t len, std::vector<uint8_t>* out) {
  if (len < 4 || src[0] != 0xFF || src[1] != 0xD8) return false;
  bool sequential = false;
  size_t pos = 2;
  while (pos + 4 <= len) {
    if (src[pos] != 0xFF) return false;
    const uint8_t marker = src[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    const size_t seg = static_cast<size_t>(src[pos + 2]) << 8 | src[pos + 3];
    if (seg < 2 || pos + 2 + seg > len) return false;
    if (marker == 0xC0 || marker == 0xC1) sequential = true;
    if (marker == 0xDA) {
      if (!sequential || seg < 6) return false;
      const size_t ns = src[pos + 4];
      const size_t ss_at = pos + 5 + 2 * ns;
      if (ss_at + 3 > pos + 2 + seg) return false;
      if (src[ss_at] != 0 || src[ss_at + 1] != 0 || src[ss_at + 2] != 0) return false;
      out->assign(src, src + len);
      (*out)[ss_at + 1] = 63;
      return true;
    }
    pos += 2 + seg;
  }
  return false;
}

}  // namespace

int nuviq_jpeg_decode(const uint8_t* src, uint64_t src_len, int32_t rows, int32_t columns,
                      int32_t bits_allocated, uint8_t* dst, uint64_t dst_len,
                      codec_status* status) {
  if (status) std::memset(status, 0, sizeof *status);
  if (!src || src_len == 0 || !dst || !status)
    return fail_with_info(status, kCodecBadArgument, "jpeg: empty input or output", nullptr);
  if (bits_allocated != 8 && bits_allocated != 16)
    return fail_with_info(status, kCodecBadArgument, "jpeg: BitsAllocated must be 8 or 16",
                          nullptr);

  tj_ptr tj(tj3Init(TJINIT_DECOMPRESS));
  if (!tj) return fail_with_info(status, kCodecLibraryFailed, "jpeg: cannot create decoder", nullptr);

  const size_t len = static_cast<size_t>(src_len);
  if (tj3DecompressHeader(tj.get(), src, len) != 0)
    return fail_with_info(status, kCodecRejected, "jpeg: header rejected", tj3GetErrorStr(tj.get()));

  const int width = tj3Get(tj.get(), TJPARAM_JPEGWIDTH);
  const int height = tj3Get(tj.get(), TJPARAM_JPEGHEIGHT);
  const int precision = tj3Get(tj.get(), TJPARAM_PRECISION);
  const int colorspace = tj3Get(tj.get(), TJPARAM_COLORSPACE);
  status->width = width;
  status->height = height;
  status->precision = precision;
  status->components = colorspace == TJCS_GRAY ? 1 : 3;

  // Every JPEG transfer syntax served here is sequential or lossless: a
  // progressive frame is mislabelled, yet dcmtk and GDCM decode it, so it
  // is decoded and the caller told. (libjpeg refuses a hierarchical frame
  // at its header.)
  status->progressive = tj3Get(tj.get(), TJPARAM_PROGRESSIVE) == 1 ? 1 : 0;

  char detail[96];
  if (colorspace != TJCS_GRAY)
    return fail_with_info(status, kCodecMultiComponent,
                          "jpeg: multi-component (only grayscale supported)", nullptr);
  if (rows > 0 && height != rows) {
    std::snprintf(detail, sizeof detail, "rows %d != header %d", height, rows);
    return fail_with_info(status, kCodecSizeMismatch, "jpeg", detail);
  }
  if (columns > 0 && width != columns) {
    std::snprintf(detail, sizeof detail, "columns %d != header %d", width, columns);
    return fail_with_info(status, kCodecSizeMismatch, "jpeg", detail);
  }
  if (width <= 0 || height <= 0)
    return fail_with_info(status, kCodecSizeMismatch, "jpeg: non-positive dimensions", nullptr);
  if (precision < 1 || precision > 16)
    return fail_with_info(status, kCodecBadPrecision, "jpeg: precision out of range", nullptr);
  if (bits_allocated == 8 && precision >= 9) {
    std::snprintf(detail, sizeof detail, "precision %d needs BitsAllocated 16", precision);
    return fail_with_info(status, kCodecBadPrecision, "jpeg", detail);
  }

  const uint64_t needed = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                          static_cast<uint64_t>(bits_allocated / 8);
  if (dst_len < needed) {
    std::snprintf(detail, sizeof detail, "need %zu bytes, got %zu", static_cast<size_t>(needed),
                  static_cast<size_t>(dst_len));
    return fail_with_info(status, kCodecShortOutput, "jpeg", detail);
  }

  if (tj3Set(tj.get(), TJPARAM_SCANLIMIT, kScanLimit) != 0)
    return fail_with_info(status, kCodecLibraryFailed, "jpeg: cannot create decoder",
                          tj3GetErrorStr(tj.get()));

  std::vector<uint8_t> mended;
  try {
    if (mend_sequential_scan(src, len, &mended)) {
      return decode(tj.get(), mended.data(), mended.size(), bits_allocated, width, height,
                    precision, dst, status);
    }
  } catch (const std::bad_alloc&) {
    return fail_with_info(status, kCodecLibraryFailed, "jpeg: out of memory", nullptr);
  }
  return decode(tj.get(), src, len, bits_allocated, width, height, precision, dst, status);
}
