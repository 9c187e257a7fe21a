// MD5 (RFC 1321), written from the RFC's description.
#include "support/md5.h"

#include <cmath>
#include <cstring>

namespace {

// Holds the four 32-bit chaining words, starting from the RFC 1321 initial values; each call to
// block adds its result into them, so the state carries across all blocks of one message.
struct md5_state {
  uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
};

// Left-rotate amount for each of the 64 steps, indexed by the step number i; each 16-step stage
// repeats its own four amounts.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// K[i] = floor(2^32 * |sin(i + 1)|).
struct sine_table {
  // Filled once by the constructor; block keeps a function-local static instance, so the sine
  // computation runs only on the first call.
  uint32_t k[64];
  sine_table() {
    for (int i = 0; i < 64; ++i) {
      k[i] = static_cast<uint32_t>(std::floor(4294967296.0 * std::fabs(std::sin(i + 1.0))));
    }
  }
};

// c always comes from kShift, so it lies between 4 and 23 and neither shift reaches 32.
uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

void block(md5_state* s, const uint8_t* p) {
  static const sine_table table;
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Reads the 64-byte block as sixteen little-endian words, so bytes 01 02 03 04 become
    // 0x04030201.
    m[i] = static_cast<uint32_t>(p[4 * i]) | (static_cast<uint32_t>(p[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(p[4 * i + 2]) << 16) | (static_cast<uint32_t>(p[4 * i + 3]) << 24);
  }
  uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
  // Four stages of 16 steps, each with its own mixing function f and its own order g for visiting
  // the message words.
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Rotates the registers one place (a takes d, d takes c, c takes b) and puts the new mixed
    // value into b.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + table.k[i] + m[g], kShift[i]);
    a = t;
  }
  s->h[0] += a;
  s->h[1] += b;
  s->h[2] += c;
  s->h[3] += d;
}

}  // namespace

std::string md5_hex(const uint8_t* data, size_t length) {
  md5_state s;
  size_t whole = length / 64;
  for (size_t i = 0; i < whole; ++i) block(&s, data + 64 * i);
  // Padding needs the 0x80 byte plus an 8-byte bit count, which may not fit after the leftover
  // bytes; for example rest 55 gives 55 + 9 = 64 and one tail block, while rest 56 gives two
  // blocks (128 bytes); empty input gives rest 0 and a single block.
  uint8_t tail[128] = {};
  size_t rest = length - 64 * whole;
  if (rest) std::memcpy(tail, data + 64 * whole, rest);
  tail[rest] = 0x80;
  size_t tail_len = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(length) * 8;
  // The message length in bits goes into the last 8 bytes of the tail, low byte first.
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < tail_len; i += 64) block(&s, tail + i);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint32_t h : s.h) {
    for (int i = 0; i < 4; ++i) {
      // Each word is written low byte first, so the hex follows the byte order of the digest.
      uint8_t byte = static_cast<uint8_t>(h >> (8 * i));
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}
