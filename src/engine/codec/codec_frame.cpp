// codec_decode_frame: picks the decoder for a frame by its transfer syntax.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/codec/codec.h"
#include "engine/codec/rle_decode.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"

namespace {

enum class codec_kind { jpeg, jpegls, rle };

struct syntax_entry {
  const char* uid;
  codec_kind kind;
};

constexpr syntax_entry kSyntaxes[] = {
    {"1.2.840.10008.1.2.4.50", codec_kind::jpeg},    // baseline
    {"1.2.840.10008.1.2.4.51", codec_kind::jpeg},    // extended
    {"1.2.840.10008.1.2.4.57", codec_kind::jpeg},    // lossless
    {"1.2.840.10008.1.2.4.70", codec_kind::jpeg},    // lossless, first-order prediction
    {"1.2.840.10008.1.2.4.80", codec_kind::jpegls},  // lossless
    {"1.2.840.10008.1.2.4.81", codec_kind::jpegls},  // near-lossless
    {"1.2.840.10008.1.2.5", codec_kind::rle},        // RLE Lossless
};

const syntax_entry* find_syntax(const char* uid) {
  for (const syntax_entry& e : kSyntaxes)
    if (std::strcmp(e.uid, uid) == 0) return &e;
  return nullptr;
}

// Where a last fragment lacks its delimiter, its bytes must end where the
// codestream ends: at the EOI, padded to even length by at most one byte
// (00h, or the FFh fill byte some encoders pad with). Anything else there
// is what followed bytes lost inside the fragment, which libjpeg, stopping
// at the EOI, would never see.
bool ends_at_eoi(const uint8_t* src, uint64_t len) {
  if (len >= 3 && (src[len - 1] == 0x00 || src[len - 1] == 0xFF)) --len;
  return len >= 2 && src[len - 2] == 0xFF && src[len - 1] == 0xD9;
}

// *status receives what the decoder read from the codestream's header
// (all 0 before).
int decode_library(codec_kind kind, const uint8_t* src, uint64_t src_len, int32_t rows,
                   int32_t columns, int32_t bits_allocated, codec_buffer* out, uint64_t* out_len,
                   codec_status* status, char* err, size_t err_size) {
  int64_t size = static_cast<int64_t>(rows) * static_cast<int64_t>(columns);
  if (bits_allocated >= 9) size = size > INT64_MAX / 2 ? -1 : size * 2;
  if (size > static_cast<int64_t>(kCodecMaxFrameBytes)) {
    set_message(err, err_size, "帧过大：%d×%d 解码后超过 1 GiB", rows, columns);
    return kDecodeFailed;
  }
  // calloc leaves the pages untouched until the decoder fills them, so a
  // frame whose header is refused costs no memory.
  codec_buffer buf;
  if (size >= 0)
    buf.reset(static_cast<uint8_t*>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1)));
  if (!buf) {
    set_message(err, err_size, "内存不足");
    return kDecodeFailed;
  }
  const uint64_t len = static_cast<uint64_t>(size);
  const int rc = kind == codec_kind::jpeg
                     ? nuviq_jpeg_decode(src, src_len, rows, columns, bits_allocated, buf.get(),
                                         len, status)
                     : nuviq_jpegls_decode(src, src_len, rows, columns, bits_allocated,
                                           buf.get(), len, status);
  if (rc != kCodecOk) {
    if (rc == kCodecDamaged)
      set_message(err, err_size, "%s：%s", kDicomPixelDamaged, status->message);
    else
      set_message(err, err_size, "%s", status->message[0] ? status->message : "解码失败");
    return kDecodeFailed;
  }
  *out = std::move(buf);
  *out_len = len;
  return kDecodeOk;
}

// How a frame's samples stand to its header's bits.
enum class fit_kind {
  fits,           // the header describes them
  relabel,        // the fitted bits describe them
  unsigned_bits,  // relabel, though the header's Bits Stored gives the same values
  no_agreement,   // the reference decoders refuse them or read them apart
};

// How a JPEG or JPEG-LS frame narrower than its header is read, as dcmtk
// and GDCM read it. Both take an 8-bit JPEG stream under Bits Allocated 16
// as 8-bit samples, and a JPEG precision below Bits Stored as that many
// stored bits; both refuse an 8-bit JPEG-LS stream under Bits Allocated 16
// and keep the header over a narrower JPEG-LS stream otherwise. They place
// the sign bit of a narrower signed JPEG stream alike only for precision 8
// and 12 or more (GDCM reads 9 to 11 as 12 and none below 8). A High Bit at
// or above the precision names bits the stream never holds: dcmtk moves it
// to the precision's top bit, GDCM to Bits Stored - 1, and dcmtk keeps a
// lower one that GDCM still moves, so they agree only where those meet.
// dcmtk refuses a header without Bits Stored or High Bit and the rewrite
// has no element to relabel there: such a header stays only where its
// unsigned samples keep their values.
fit_kind fit_precision(codec_kind kind, int32_t precision, const codec_bits& header,
                       codec_bits* fit) {
  *fit = header;
  const int32_t stored = header.bits_stored > 0 ? header.bits_stored : header.bits_allocated;
  const bool narrow_word = header.bits_allocated == 16 && precision <= 8;
  const bool narrow_bits = kind == codec_kind::jpeg && precision < stored;
  // A narrower JPEG-LS stream under a High Bit of Bits Stored - 1 keeps it.
  const bool high_above = header.high_bit >= precision &&
                          (kind == codec_kind::jpeg || header.high_bit != stored - 1);
  if (!narrow_word && !narrow_bits && !high_above) return fit_kind::fits;
  if (kind == codec_kind::jpegls) return fit_kind::no_agreement;
  const bool is_signed = header.pixel_representation == 1;
  if (narrow_bits && is_signed && precision != 8 && precision < 12)
    return fit_kind::no_agreement;
  const bool has_elements =
      header.bits_stored > 0 && (header.high_bit > 0 || header.bits_stored == 1);
  // Unsigned samples read the same under a header that starts at bit 0.
  const bool same_values =
      !narrow_word && !is_signed && (!has_elements || header.high_bit == stored - 1);
  if (!has_elements) return same_values ? fit_kind::fits : fit_kind::no_agreement;
  if (narrow_word) fit->bits_allocated = 8;
  if (narrow_bits) fit->bits_stored = precision;
  if (narrow_bits || high_above) fit->high_bit = precision - 1;
  if (fit->high_bit != fit->bits_stored - 1) return fit_kind::no_agreement;
  return same_values ? fit_kind::unsigned_bits : fit_kind::relabel;
}

// The decoder entry for a transfer syntax, or result 1 with its message.
const syntax_entry* find_decoder(const char* transfer_syntax, codec_buffer* out,
                                 uint64_t* out_len, char* err, size_t err_size) {
  out->reset();
  *out_len = 0;
  const syntax_entry* e = transfer_syntax ? find_syntax(transfer_syntax) : nullptr;
  if (!e)
    set_message(err, err_size, "不支持的传输语法：%s", transfer_syntax ? transfer_syntax : "");
  return e;
}

}  // namespace

int codec_syntax_supported(const char* transfer_syntax) {
  return transfer_syntax && find_syntax(transfer_syntax) ? 1 : 0;
}

int codec_decode_frame(const char* transfer_syntax, const uint8_t* src, uint64_t src_len,
                       int32_t rows, int32_t columns, int32_t bits_allocated, codec_buffer* out,
                       uint64_t* out_len, char* err, size_t err_size, codec_end end) {
  const syntax_entry* e = find_decoder(transfer_syntax, out, out_len, err, err_size);
  if (!e) return kDecodeUnsupported;
  if (e->kind == codec_kind::rle)
    return rle_decode_frame(src, src_len, rows, columns, bits_allocated, out, out_len, err,
                            err_size);
  if (end == codec_end::open && !ends_at_eoi(src, src_len)) {
    set_message(err, err_size, "%s", kDicomPixelUnclosed);
    return kDecodeFailed;
  }
  codec_status status{};
  return decode_library(e->kind, src, src_len, rows, columns, bits_allocated, out, out_len,
                        &status, err, err_size);
}

int codec_decode_frame_bits(const char* transfer_syntax, const uint8_t* src, uint64_t src_len,
                            int32_t rows, int32_t columns, codec_bits* bits, bool may_relabel,
                            codec_buffer* out, uint64_t* out_len, char* err, size_t err_size,
                            codec_end end, bool* progressive) {
  if (progressive) *progressive = false;
  const syntax_entry* e = find_decoder(transfer_syntax, out, out_len, err, err_size);
  if (!e) return kDecodeUnsupported;
  if (e->kind == codec_kind::rle)
    return rle_decode_frame(src, src_len, rows, columns, bits->bits_allocated, out, out_len, err,
                            err_size);
  if (end == codec_end::open && !ends_at_eoi(src, src_len)) {
    set_message(err, err_size, "%s", kDicomPixelUnclosed);
    return kDecodeFailed;
  }
  codec_status status{};
  const int rc = decode_library(e->kind, src, src_len, rows, columns, bits->bits_allocated, out,
                                out_len, &status, err, err_size);
  if (rc != kDecodeOk) return rc;
  if (progressive) *progressive = status.progressive != 0;
  const int32_t precision = status.precision;
  codec_bits fit;
  const fit_kind fitted = fit_precision(e->kind, precision, *bits, &fit);
  if (fitted == fit_kind::fits) return kDecodeOk;
  // Unsigned samples mean the same under the header's wider Bits Stored.
  if (fitted == fit_kind::unsigned_bits && !may_relabel) return kDecodeOk;
  if (fitted == fit_kind::no_agreement || !may_relabel) {
    out->reset();
    *out_len = 0;
    const char* name = e->kind == codec_kind::jpeg ? "JPEG" : "JPEG-LS";
    if (bits->bits_stored <= 0 || (bits->high_bit <= 0 && bits->bits_stored != 1))
      set_message(err, err_size, "%s 帧精度 %d 位与头里的位数不匹配，且缺少 BitsStored 或 HighBit",
                  name, precision);
    else if (bits->high_bit != bits->bits_stored - 1)
      set_message(err, err_size,
                  "%s 帧精度 %d 位与 BitsAllocated %d、BitsStored %d、HighBit %d 不匹配", name,
                  precision, bits->bits_allocated, bits->bits_stored, bits->high_bit);
    else
      set_message(err, err_size, "%s 帧精度 %d 位与 BitsAllocated %d、BitsStored %d 不匹配", name,
                  precision, bits->bits_allocated, bits->bits_stored);
    return kDecodeFailed;
  }
  if (fit.bits_allocated != bits->bits_allocated) {
    // The decoder spread the bytes over words with a zero high byte.
    uint8_t* p = out->get();
    const uint64_t samples = *out_len / 2;
    for (uint64_t k = 0; k < samples; ++k) p[k] = p[2 * k];
    *out_len = samples;
  }
  *bits = fit;
  return kDecodeOk;
}

codec_bits codec_header_bits(const dicom_info& info) {
  codec_bits bits{};
  bits.bits_allocated = static_cast<int32_t>(info.bits_allocated);
  bits.bits_stored = info.has_bits_stored ? static_cast<int32_t>(info.bits_stored) : 0;
  bits.high_bit = info.has_high_bit ? static_cast<int32_t>(info.high_bit) : 0;
  bits.pixel_representation = static_cast<int32_t>(info.pixel_representation);
  return bits;
}
