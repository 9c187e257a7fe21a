// RLE Lossless (DICOM PS3.5 Annex G) frame decoder, used by codec_decode_frame.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/codec/codec.h"

// Same contract as codec_decode_frame for an RLE Lossless frame: 0 decoded
// (*out, *out_len set), 2 failed with the message in err. Expects *out
// reset and *out_len 0 on entry. Whether the frame's fragments were closed
// by their delimiter or not, a segment may end only as encoders end one.
int rle_decode_frame(const uint8_t* src, uint64_t src_len, int32_t rows, int32_t columns,
                     int32_t bits_allocated, codec_buffer* out, uint64_t* out_len, char* err,
                     size_t err_size);
