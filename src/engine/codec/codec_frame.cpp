// codec_decode_frame: picks the decoder for a frame by its transfer syntax.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/codec/codec.h"
#include "engine/codec/rle_decode.h"
#include "engine/common/text.h"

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

int decode_library(codec_kind kind, const uint8_t* src, uint64_t src_len, int32_t rows,
                   int32_t columns, int32_t bits_allocated, codec_buffer* out, uint64_t* out_len,
                   char* err, size_t err_size) {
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
  codec_status status;
  const uint64_t len = static_cast<uint64_t>(size);
  const int rc = kind == codec_kind::jpeg
                     ? nuviq_jpeg_decode(src, src_len, rows, columns, bits_allocated, buf.get(),
                                         len, &status)
                     : nuviq_jpegls_decode(src, src_len, rows, columns, bits_allocated,
                                           buf.get(), len, &status);
  if (rc != kCodecOk) {
    set_message(err, err_size, "%s", status.message[0] ? status.message : "解码失败");
    return kDecodeFailed;
  }
  *out = std::move(buf);
  *out_len = len;
  return kDecodeOk;
}

}  // namespace

int codec_decode_frame(const char* transfer_syntax, const uint8_t* src, uint64_t src_len,
                       int32_t rows, int32_t columns, int32_t bits_allocated, codec_buffer* out,
                       uint64_t* out_len, char* err, size_t err_size) {
  out->reset();
  *out_len = 0;
  const syntax_entry* e = transfer_syntax ? find_syntax(transfer_syntax) : nullptr;
  if (!e) {
    set_message(err, err_size, "不支持的传输语法：%s", transfer_syntax ? transfer_syntax : "");
    return kDecodeUnsupported;
  }
  if (e->kind == codec_kind::rle)
    return rle_decode_frame(src, src_len, rows, columns, bits_allocated, out, out_len, err,
                            err_size);
  return decode_library(e->kind, src, src_len, rows, columns, bits_allocated, out, out_len, err,
                        err_size);
}
