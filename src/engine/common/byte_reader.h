// Checked little-endian reads over untrusted bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// A window over input bytes. Every read fails without advancing when fewer
// bytes are left than it needs; no pointer past the end is ever formed.
struct byte_reader {
  const uint8_t* p;
  size_t left;
};

inline bool reader_u16le(byte_reader* r, uint16_t* out) {
  if (r->left < 2) return false;
  *out = static_cast<uint16_t>(r->p[0] | (r->p[1] << 8));
  r->p += 2;
  r->left -= 2;
  return true;
}

inline bool reader_u32le(byte_reader* r, uint32_t* out) {
  if (r->left < 4) return false;
  *out = static_cast<uint32_t>(r->p[0]) | (static_cast<uint32_t>(r->p[1]) << 8) |
         (static_cast<uint32_t>(r->p[2]) << 16) | (static_cast<uint32_t>(r->p[3]) << 24);
  r->p += 4;
  r->left -= 4;
  return true;
}

inline bool reader_bytes(byte_reader* r, void* out, size_t n) {
  if (r->left < n) return false;
  if (n) std::memcpy(out, r->p, n);
  r->p += n;
  r->left -= n;
  return true;
}

inline bool reader_skip(byte_reader* r, size_t n) {
  if (r->left < n) return false;
  r->p += n;
  r->left -= n;
  return true;
}

// Unchecked loads for callers that have already bounded the offset.
inline uint16_t load_u16le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void store_u16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
