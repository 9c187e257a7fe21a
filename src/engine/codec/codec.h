// Pixel decoders: one compressed frame in, native little-endian samples out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/common/expansion.h"

// Outcome of one JPEG or JPEG-LS frame decode. Zeroed when a decode starts;
// width..progressive are filled once the codestream header has been read,
// so they also describe a frame that a later check refuses.
struct codec_status {
  int32_t code;        // 0 decoded, 1..8 failure (see codec_status codes)
  int32_t width;       // samples per line, from the codestream header
  int32_t height;      // lines, from the codestream header
  int32_t precision;   // JPEG sample precision; JPEG-LS bits per sample
  int32_t components;  // JPEG: 1 greyscale, 3 any other colour space
  int32_t progressive; // JPEG: 1 for a progressive frame, which no syntax served labels
  char message[192];   // English, NUL-terminated; empty after success
};

// The note a file gets when a progressive JPEG frame under a sequential or
// lossless syntax was decoded, as dcmtk and GDCM decode it.
inline constexpr char kCodecProgressiveNote[] =
    "JPEG 是渐进式编码，与传输语法不符，已按实际编码解码";

// codec_status codes.
enum : int32_t {
  kCodecOk = 0,
  kCodecBadArgument = 1,    // no input/output/status, BitsAllocated not 8 or 16
  kCodecRejected = 2,       // the library refused the codestream
  kCodecMultiComponent = 3, // more than one component / not greyscale
  kCodecSizeMismatch = 4,   // header size differs from Rows/Columns (or <= 0)
  kCodecBadPrecision = 5,   // precision outside 1..16, or > 8 for 8-bit output
  kCodecLibraryFailed = 6,  // decoder not created/sized/run, out of memory
  kCodecShortOutput = 7,    // dst smaller than the frame
  // The stream ends before its frame is full, holds more than it or does
  // not read as coded data: libjpeg's warnings, CharLS's data errors.
  kCodecDamaged = 8,
};

// Frees a buffer handed out by codec_decode_frame.
struct codec_free {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};
using codec_buffer = std::unique_ptr<uint8_t[], codec_free>;

// Implementation limit: the most a JPEG or JPEG-LS frame may decode to, the
// same 1 GiB an archive entry may hold. Their output is allocated before the
// codestream is read, so a tiny frame claiming 65535 x 65535 must not cost
// 8 GiB. RLE needs no cap: its planes grow only as far as its bytes reach.
inline constexpr uint64_t kCodecMaxFrameBytes = kUnpackLimit;

// Bytes codec_decode_frame hands out for a frame of rows x columns samples
// of bits_allocated bits: what a frame claims before it is decoded.
inline uint64_t codec_frame_bytes(uint32_t rows, uint32_t columns, uint32_t bits_allocated) {
  return uint64_t{rows} * columns * (bits_allocated >= 9 ? 2 : 1);
}

// Where a frame's bytes end. Fragments closed by their (FFFE,E0DD) end
// where the frame ends: bytes a JPEG or JPEG-LS stream carries past its EOI
// are the encoder's and are ignored, as dcmtk and GDCM ignore them. A last
// fragment that runs to the end of the file without its delimiter may have
// lost bytes and hold what followed them: it is taken only where it ends
// as its codestream ends, a JPEG or JPEG-LS one at its EOI (and one pad
// byte). RLE segments end alike either way: the plane's last run, then at
// most the few bytes encoders pad with.
enum class codec_end { closed, open };

// codec_decode_frame results.
enum : int {
  kDecodeOk = 0,
  kDecodeUnsupported = 1,  // no decoder for the transfer syntax
  kDecodeFailed = 2,       // message in err
};

// 1 when codec_decode_frame has a decoder for the transfer syntax, else 0.
int codec_syntax_supported(const char* transfer_syntax);

// Decodes one frame of the given transfer syntax UID (compared byte for
// byte: JPEG .50/.51/.57/.70, JPEG-LS .80/.81, RLE Lossless 1.2.840.10008.1.2.5)
// into rows x columns samples, row after row: one byte a sample when
// bits_allocated <= 8, else two bytes little endian.
// src/src_len: the frame's compressed bytes (fragments already joined); never
// written. On entry *out is reset and *out_len set to 0; on result 0 *out owns
// the samples and *out_len is their length in bytes (the buffer is at least
// one byte even when *out_len is 0). Results 1 and 2 leave *out null, *out_len
// 0 and a message in err (cut to err_size - 1 bytes, NUL-terminated). A JPEG or
// JPEG-LS frame past kCodecMaxFrameBytes fails before anything is allocated.
// Keeps no state: safe to call from any thread.
int codec_decode_frame(const char* transfer_syntax, const uint8_t* src, uint64_t src_len,
                       int32_t rows, int32_t columns, int32_t bits_allocated,
                       codec_buffer* out, uint64_t* out_len, char* err, size_t err_size,
                       codec_end end = codec_end::closed);

// The bit attributes that describe a frame's samples: Bits Allocated (8 or
// 16), Bits Stored, High Bit (each 0 when a header has none) and Pixel
// Representation.
struct codec_bits {
  int32_t bits_allocated;
  int32_t bits_stored;
  int32_t high_bit;
  int32_t pixel_representation;
};

struct dicom_info;
// The bits a parsed header gives its samples (bits_stored, high_bit 0 when
// it has none).
codec_bits codec_header_bits(const dicom_info& info);

// codec_decode_frame for a frame whose header's bits are known. A JPEG or
// JPEG-LS frame is checked against them: a stream narrower than the header
// says (8 bits or fewer under Bits Allocated 16, a JPEG precision below Bits
// Stored) is taken as dcmtk and GDCM take it. When may_relabel is true the
// samples come out as the stream holds them and *bits is changed to
// describe them (one byte a sample once bits_allocated is 8); only a single
// frame may do that, since the slices of a multi-frame file share its
// header, which then stays only where it gives the same values (unsigned
// samples of fewer bits than stored). A mismatch that cannot be described
// so, or that the reference decoders read differently, fails with result 2
// and a message naming it.
// Frames that agree with their header decode exactly as codec_decode_frame
// does, *bits unchanged. On result 0 *progressive (when given) tells whether
// the frame was a progressive JPEG one (kCodecProgressiveNote).
int codec_decode_frame_bits(const char* transfer_syntax, const uint8_t* src, uint64_t src_len,
                            int32_t rows, int32_t columns, codec_bits* bits, bool may_relabel,
                            codec_buffer* out, uint64_t* out_len, char* err, size_t err_size,
                            codec_end end = codec_end::closed,
                            bool* progressive = nullptr);

// Library-backed decoders for one greyscale frame. rows/columns <= 0 disable
// that comparison with the header; bits_allocated is 8 or 16 (output sample
// size). dst is filled from its start with width x height samples and nothing
// beyond; on failure its content is undefined. status is required. Both
// return the code also stored in status. Thread-safe (own handle per call).
int nuviq_jpeg_decode(const uint8_t* src, uint64_t src_len, int32_t rows, int32_t columns,
                      int32_t bits_allocated, uint8_t* dst, uint64_t dst_len,
                      codec_status* status);
int nuviq_jpegls_decode(const uint8_t* src, uint64_t src_len, int32_t rows, int32_t columns,
                        int32_t bits_allocated, uint8_t* dst, uint64_t dst_len,
                        codec_status* status);

// Fills status (when given) with code and "text: detail", or "text" alone
// when detail is null or empty, cut to 191 characters. Returns code.
int fail_with_info(codec_status* status, int code, const char* text, const char* detail);
