// Compressed frame fixtures made with the libraries' own encoders.
#pragma once
#include <cstdint>
#include <vector>

namespace codec_streams {

// Deterministic greyscale test image: a smooth ramp with noise, every value
// within bits. width * height * components samples.
std::vector<uint16_t> pattern(int width, int height, int bits, uint32_t seed = 1,
                              int components = 1);

struct jpeg_options {
  int precision = 8;     // 8 or 12 lossy; 2..16 lossless
  bool lossless = false;
  int psv = 1;           // lossless predictor 1..7
  int quality = 95;      // lossy only
  int components = 1;    // 1 grey, 3 RGB (stored YCbCr), 4 CMYK
  bool progressive = false;  // lossy only: SOF2, several scans
  bool arithmetic = false;   // lossy only: arithmetic coding (SOF9, SOF10 progressive)
};

// Compresses samples (width x height x components, values within the
// precision) with tj3Compress8/12/16. Empty on failure.
std::vector<uint8_t> make_jpeg(const std::vector<uint16_t>& samples, int width, int height,
                               const jpeg_options& opt);

// jpeg with its last scan (the SOS segment up to EOI) repeated n more
// times: each repeat of a progressive stream's scan is one more pass over
// its frame.
std::vector<uint8_t> with_repeated_last_scan(const std::vector<uint8_t>& jpeg, int n);

// A baseline JPEG whose frame header claims width x height (8 bits, at
// most 65535 each), cut a few bytes into its scan: a few hundred bytes
// that claim a frame of any size.
std::vector<uint8_t> jpeg_claiming(int width, int height);

// JPEG-LS through CharLS: bits 2..16, near 0 for lossless. Empty on failure.
std::vector<uint8_t> make_jpegls(const std::vector<uint16_t>& samples, int width, int height,
                                 int bits, int near = 0, int components = 1);

// PackBits-codes one byte plane (runs of 2 or more become repeats).
std::vector<uint8_t> packbits(const std::vector<uint8_t>& plane);

// An RLE Lossless frame from already coded segments: the 64-byte header
// with offsets laid out one after the other, then the segments.
std::vector<uint8_t> rle_frame(const std::vector<std::vector<uint8_t>>& segments);

// RLE Lossless frame of 8-bit (bytes_per_sample 1) or 16-bit samples; tail
// is appended to every segment after its coded plane.
std::vector<uint8_t> make_rle(const std::vector<uint16_t>& samples, int bytes_per_sample,
                              const std::vector<uint8_t>& tail = {});

// Decoded little-endian output read back as samples of 1 or 2 bytes.
std::vector<uint16_t> samples_of(const uint8_t* data, uint64_t len, int bytes_per_sample);

}  // namespace codec_streams
