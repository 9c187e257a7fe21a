// The expansion guard shared by every decompressor that reads input: an
// archive entry and a Deflated data set.
#pragma once
#include <cstdint>

// Trusted up to kExpansionFloor bytes whatever they compress to: a slice of
// pure air or a blank padding slice deflates about 1000:1 and may compress
// far more in a solid 7z, tar.xz or tar.zst. Past the floor, more than
// kExpansionRatio bytes out for each compressed byte in is a bomb: deflate
// tops out near 1032:1 on zeros, while a real image of that size would have
// to be more than 99.8% one value to get there (a 500 MB enhanced CT with
// lots of air zips to about 25:1).
inline constexpr uint64_t kExpansionFloor = 64u << 20;
inline constexpr uint64_t kExpansionRatio = 500;

// True once produced bytes made from consumed ones pass the guard.
inline bool expansion_exceeded(uint64_t produced, uint64_t consumed, uint64_t floor) {
  return produced > floor && produced / kExpansionRatio > consumed;
}
