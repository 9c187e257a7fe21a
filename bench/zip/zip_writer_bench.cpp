// Result ZIP writer throughput on CT-like 16-bit slices: deflate alone, the
// whole writer to a file, and zlib's level 6 for comparison. Reports input
// MB/s (bytes_per_second) and output MB/s (out_MB/s).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/zip/zip_writer.h"

namespace {

// A 512 x 512 slice with 16-bit values as a CBCT scanner stores them: air
// outside an elliptic body, soft tissue with noise, a bone ring, a padded
// corner outside the field of view.
std::vector<uint8_t> ct_slice(int index) {
  const int w = 512, h = 512;
  std::vector<uint8_t> v(static_cast<size_t>(w) * h * 2);
  uint32_t seed = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int noise = static_cast<int>(seed >> 27) - 16;
      double dx = (x - w / 2) / 200.0, dy = (y - h / 2) / (150.0 + index % 7);
      double r = std::sqrt(dx * dx + dy * dy);
      int value;
      if (x + y < 60) value = 0;                       // outside the field of view
      else if (r > 1.0) value = 24 + noise / 4;        // air
      else if (r > 0.85) value = 2200 + noise * 8;     // bone
      else value = 1040 + noise + static_cast<int>(40 * std::sin(x / 23.0 + index));
      if (value < 0) value = 0;
      size_t i = (static_cast<size_t>(y) * w + x) * 2;
      v[i] = static_cast<uint8_t>(value);
      v[i + 1] = static_cast<uint8_t>(value >> 8);
    }
  }
  return v;
}

const std::vector<std::vector<uint8_t>>& slices() {
  static const std::vector<std::vector<uint8_t>> s = [] {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 16; ++i) out.push_back(ct_slice(i));
    return out;
  }();
  return s;
}

void BM_compress(benchmark::State& state) {
  const auto& s = slices();
  size_t in = 0, out = 0, i = 0;
  zip_member m;
  for (auto _ : state) {
    const auto& slice = s[i++ % s.size()];
    zip_member_compress(slice.data(), slice.size(), &m);
    in += slice.size();
    out += m.data.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(in));
  state.counters["out_MB/s"] = benchmark::Counter(static_cast<double>(out) / 1e6, benchmark::Counter::kIsRate);
  state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(out ? out : 1);
}
BENCHMARK(BM_compress)->Unit(benchmark::kMillisecond);

// add_mem of a whole series into a file, finalised: what a repair job does.
void BM_writer_series(benchmark::State& state) {
  const auto& s = slices();
  const int count = static_cast<int>(state.range(0));
  std::string path = std::string(P_tmpdir) + "/bench_zip_" + std::to_string(getpid()) + ".zip";
  size_t in = 0, out = 0;
  char name[64];
  for (auto _ : state) {
    zip_writer* w = nullptr;
    if (zip_writer_open(&w, path.c_str()) != 0) {
      state.SkipWithError("cannot create the ZIP");
      break;
    }
    for (int i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "case/%06d.dcm", i + 1);
      const auto& slice = s[i % s.size()];
      zip_writer_add_mem(w, name, slice.data(), slice.size());
      in += slice.size();
    }
    zip_writer_finalize(w);
    zip_writer_end(w);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
      std::fseek(f, 0, SEEK_END);
      out += static_cast<size_t>(std::ftell(f));
      std::fclose(f);
    }
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(in));
  state.counters["out_MB/s"] = benchmark::Counter(static_cast<double>(out) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_writer_series)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// zlib's deflate at level 6 on the same slices, the writer it replaces.
void BM_zlib_level6(benchmark::State& state) {
  const auto& s = slices();
  size_t in = 0, out = 0, i = 0;
  std::vector<uint8_t> buf(compressBound(static_cast<uLong>(s[0].size())));
  for (auto _ : state) {
    const auto& slice = s[i++ % s.size()];
    uLongf n = static_cast<uLongf>(buf.size());
    compress2(buf.data(), &n, slice.data(), static_cast<uLong>(slice.size()), 6);
    in += slice.size();
    out += n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(in));
  state.counters["out_MB/s"] = benchmark::Counter(static_cast<double>(out) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_zlib_level6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
