// Decoded megabytes per second for one 512x512 16-bit frame of each codec.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/codec/codec.h"
#include "support/codec_streams.h"

namespace {

constexpr int kSide = 512;

// The pattern is built once, on the first call, in a function-local static. Each call then returns
// a copy of it.
std::vector<uint16_t> image() {
  static const std::vector<uint16_t> img = codec_streams::pattern(kSide, kSide, 16, 42);
  return img;
}

void decode_loop(benchmark::State& state, const char* ts, const std::vector<uint8_t>& frame) {
  char err[192];
  // Each iteration decodes the whole frame into a fresh codec_buffer. A nonzero return marks the
  // benchmark skipped with the engine's message and ends the loop.
  for (auto _ : state) {
    codec_buffer out;
    uint64_t len = 0;
    // The engine's path: the frame checked against its header's bits.
    codec_bits bits{16, 16, 15, 0};
    if (codec_decode_frame_bits(ts, frame.data(), frame.size(), kSide, kSide, &bits, true, &out,
                                &len, err, sizeof err) != 0) {
      state.SkipWithError(err);
      return;
    }
    // Keeps the decoded pixels observable, so the decode is not optimised away.
    benchmark::DoNotOptimize(out.get());
  }
  // The rate counts decoded bytes, not compressed ones: 512 × 512 samples × 2 bytes = 524,288
  // bytes per iteration. int64_t{kSide} keeps the product in 64 bits.
  state.SetBytesProcessed(state.iterations() * int64_t{kSide} * kSide * 2);
  state.counters["compressed_bytes"] = static_cast<double>(frame.size());
}

void BM_JpegLossless16(benchmark::State& state) {
  codec_streams::jpeg_options opt;
  opt.lossless = true;
  opt.precision = 16;
  opt.psv = 1;
  // The frame is encoded once per process in a static, so encoding stays outside the timed loop.
  static const auto frame = codec_streams::make_jpeg(image(), kSide, kSide, opt);
  decode_loop(state, "1.2.840.10008.1.2.4.70", frame);
}

void BM_JpegLs16(benchmark::State& state) {
  static const auto frame = codec_streams::make_jpegls(image(), kSide, kSide, 16);
  decode_loop(state, "1.2.840.10008.1.2.4.80", frame);
}

void BM_Rle16(benchmark::State& state) {
  static const auto frame = codec_streams::make_rle(image(), 2);
  decode_loop(state, "1.2.840.10008.1.2.5", frame);
}

BENCHMARK(BM_JpegLossless16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegLs16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rle16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
