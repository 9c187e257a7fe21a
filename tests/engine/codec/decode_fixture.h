// Runs one of the library-backed frame decoders into a fresh output buffer.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/codec/codec.h"

struct decoded {
  int code;
  codec_status status;
  std::vector<uint8_t> out;
};

using frame_decoder = int (*)(const uint8_t*, uint64_t, int32_t, int32_t, int32_t, uint8_t*,
                              uint64_t, codec_status*);

// The output starts filled with ABh so that untouched bytes show.
inline decoded run_decoder(frame_decoder decoder, const std::vector<uint8_t>& stream,
                           int32_t rows, int32_t columns, int32_t ba, uint64_t dst_len) {
  decoded d{};
  d.out.assign(dst_len ? dst_len : 1, 0xAB);
  d.code = decoder(stream.data(), stream.size(), rows, columns, ba, d.out.data(), dst_len,
                   &d.status);
  return d;
}
