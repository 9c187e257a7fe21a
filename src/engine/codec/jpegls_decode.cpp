// JPEG-LS greyscale frames through CharLS's C decoder functions.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <new>
#include <vector>

#include <charls/charls.h>

#include "engine/codec/codec.h"

// The 16-bit paths below treat each library word as low byte then high byte, and a direct 16-bit
// decode leaves dst in host order; the assert stops a build on any other byte order.
static_assert(std::endian::native == std::endian::little,
              "CharLS writes samples above 8 bits as native 16-bit words");

namespace {

// Lets unique_ptr destroy the decoder on every return, early failures included.
struct decoder_deleter {
  void operator()(charls_jpegls_decoder* d) const noexcept { charls_jpegls_decoder_destroy(d); }
};
using decoder_ptr = std::unique_ptr<charls_jpegls_decoder, decoder_deleter>;

// The fill bytes appended after the copied stream, as the comment before the copy explains.
constexpr uint8_t kScanStop[] = {0xFF, 0xFF};

bool failed(charls_jpegls_errc ec) { return ec != charls_jpegls_errc::success; }

// Passes the library's own text for ec as the detail of the failure.
int library_failure(codec_status* status, int code, const char* text, charls_jpegls_errc ec) {
  return fail_with_info(status, code, text, charls_get_error_message(ec));
}

// A scan that runs out of data, holds more than the frame or does not read
// is damaged data, not a failure of the library.
int decode_failure(codec_status* status, charls_jpegls_errc ec) {
  // These four codes mean the input bytes are bad; any other error from a decode is reported as a
  // library failure.
  const bool damaged = ec == charls_jpegls_errc::source_buffer_too_small ||
                       ec == charls_jpegls_errc::invalid_encoded_data ||
                       ec == charls_jpegls_errc::too_much_encoded_data ||
                       ec == charls_jpegls_errc::end_of_image_marker_not_found;
  return library_failure(status, damaged ? kCodecDamaged : kCodecLibraryFailed,
                         "jpegls: decode failed", ec);
}

}  // namespace

// Decodes one single-component frame into dst as 8- or 16-bit little-endian samples, fills status
// with the header's figures and returns kCodecOk or a failure code; rows or columns of 0 or below
// skip that size check.
int nuviq_jpegls_decode(const uint8_t* src, uint64_t src_len, int32_t rows, int32_t columns,
                        int32_t bits_allocated, uint8_t* dst, uint64_t dst_len,
                        codec_status* status) {
  // Cleared before the argument checks so no field from an earlier call survives; a null status is
  // then refused.
  if (status) std::memset(status, 0, sizeof *status);
  if (!src || src_len == 0 || !dst || !status)
    return fail_with_info(status, kCodecBadArgument, "jpegls: empty input or output", nullptr);
  if (bits_allocated != 8 && bits_allocated != 16)
    return fail_with_info(status, kCodecBadArgument, "jpegls: BitsAllocated must be 8 or 16",
                          nullptr);

  decoder_ptr dec(charls_jpegls_decoder_create());
  if (!dec)
    return fail_with_info(status, kCodecLibraryFailed, "jpegls: cannot create decoder", nullptr);

  // CharLS 2.4 loops without end when a scan runs off the end of its buffer
  // without meeting a marker (a truncated frame). Two fill bytes after the
  // stream stop every scan at a marker; a stream cut before its EOI still
  // fails, as nothing follows the fill bytes.
  std::vector<uint8_t> stream;
  try {
    // Reserving first lets the append fit without growing again; any exception thrown by the three
    // steps is reported as out of memory.
    stream.reserve(static_cast<size_t>(src_len) + sizeof kScanStop);
    stream.assign(src, src + src_len);
    stream.insert(stream.end(), std::begin(kScanStop), std::end(kScanStop));
  } catch (const std::exception&) {
    return fail_with_info(status, kCodecLibraryFailed, "jpegls: out of memory", nullptr);
  }
  // stream is local and lives until return, so it stays valid for every decoder call below.
  charls_jpegls_errc ec =
      charls_jpegls_decoder_set_source_buffer(dec.get(), stream.data(), stream.size());
  if (failed(ec))
    return library_failure(status, kCodecRejected, "jpegls: cannot set source buffer", ec);
  ec = charls_jpegls_decoder_read_header(dec.get());
  if (failed(ec)) return library_failure(status, kCodecRejected, "jpegls: header rejected", ec);
  charls_frame_info info{};
  ec = charls_jpegls_decoder_get_frame_info(dec.get(), &info);
  if (failed(ec))
    return library_failure(status, kCodecRejected, "jpegls: cannot read frame info", ec);

  // Set before the checks so that a rejected frame still reports what its header said.
  status->width = static_cast<int32_t>(info.width);
  status->height = static_cast<int32_t>(info.height);
  status->precision = info.bits_per_sample;
  status->components = info.component_count;

  char detail[96];
  if (info.component_count != 1)
    return fail_with_info(status, kCodecMultiComponent,
                          "jpegls: multi-component (only grayscale supported)", nullptr);
  if (rows > 0 && info.height != static_cast<uint32_t>(rows)) {
    std::snprintf(detail, sizeof detail, "rows %u != header %d", info.height, rows);
    return fail_with_info(status, kCodecSizeMismatch, "jpegls", detail);
  }
  if (columns > 0 && info.width != static_cast<uint32_t>(columns)) {
    std::snprintf(detail, sizeof detail, "columns %u != header %d", info.width, columns);
    return fail_with_info(status, kCodecSizeMismatch, "jpegls", detail);
  }
  const int bps = info.bits_per_sample;
  if (bps < 1 || bps > 16)
    return fail_with_info(status, kCodecBadPrecision, "jpegls: bits per sample out of range",
                          nullptr);
  // A 9- to 16-bit sample cannot fit one output byte.
  if (bits_allocated == 8 && bps >= 9) {
    std::snprintf(detail, sizeof detail, "precision %d needs BitsAllocated 16", bps);
    return fail_with_info(status, kCodecBadPrecision, "jpegls", detail);
  }

  size_t size = 0;
  // Stride 0 asks for packed rows, so the size follows from width, height and sample size alone.
  ec = charls_jpegls_decoder_get_destination_size(dec.get(), 0, &size);
  if (failed(ec))
    return library_failure(status, kCodecLibraryFailed, "jpegls: cannot size destination", ec);

  // In 64 bits the product cannot wrap; for example 512 x 512 at BitsAllocated 16 needs 524288
  // bytes.
  const uint64_t pixels = static_cast<uint64_t>(info.width) * info.height;
  const uint64_t needed = pixels * static_cast<uint64_t>(bits_allocated / 8);
  if (dst_len < needed) {
    std::snprintf(detail, sizeof detail, "need %zu bytes, got %zu", static_cast<size_t>(needed),
                  static_cast<size_t>(dst_len));
    return fail_with_info(status, kCodecShortOutput, "jpegls", detail);
  }
  // One component: the library reports width x height bytes up to 8 bits a
  // sample and twice that above. Any other figure would have it or us run
  // past a buffer (or leave the frame part-filled), so it is refused.
  const bool widen = bits_allocated == 16 && bps <= 8;
  // clamp: 8-bit output while the library reports more than one byte a sample, so each word is cut
  // to a byte.
  const bool clamp = !widen && bits_allocated == 8 && size > pixels;
  // Otherwise the library's layout is already the output's, and its size must equal needed
  // exactly.
  const bool size_ok = widen ? size >= pixels : clamp ? size >= 2 * pixels : size == needed;
  if (!size_ok) {
    std::snprintf(detail, sizeof detail, "unexpected size %zu for %zu samples", size,
                  static_cast<size_t>(pixels));
    return fail_with_info(status, kCodecLibraryFailed, "jpegls: cannot size destination", detail);
  }
  if (!widen && !clamp) {
    // Passes size rather than dst_len, so dst bytes past the frame are left untouched.
    ec = charls_jpegls_decoder_decode_to_buffer(dec.get(), dst, size, 0);
    if (failed(ec)) return decode_failure(status, ec);
    return kCodecOk;
  }

  std::vector<uint8_t> tmp;
  try {
    tmp.resize(size);
  } catch (const std::bad_alloc&) {
    return fail_with_info(status, kCodecLibraryFailed, "jpegls: out of memory", nullptr);
  }
  ec = charls_jpegls_decoder_decode_to_buffer(dec.get(), tmp.data(), size, 0);
  if (failed(ec)) return decode_failure(status, ec);
  // pixels fits size_t here, since tmp already holds at least that many bytes.
  const size_t n = static_cast<size_t>(pixels);
  if (widen) {
    for (size_t k = 0; k < n; ++k) {
      // Sample 0x7F becomes bytes 7F 00.
      dst[2 * k] = tmp[k];
      dst[2 * k + 1] = 0;
    }
  } else {
    for (size_t k = 0; k < n; ++k) {
      // Word bytes 23 01 give 0x0123 = 291, stored as 255.
      const unsigned v = tmp[2 * k] | (tmp[2 * k + 1] << 8);
      dst[k] = static_cast<uint8_t>(std::min(v, 255u));
    }
  }
  return kCodecOk;
}
