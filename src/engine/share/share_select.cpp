// Share road selection helpers: slice order, series choice, factor and
// stride, spacing, and the random identifiers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <unistd.h>

#include "engine/common/os_random.h"
#include "engine/common/uid_root.h"
#include "engine/share/share.h"

uint64_t g_random_state = 0;

namespace {

// Fewest slices a share package keeps when the series has them.
constexpr int kMinSlices = 12;
// Largest downsampling factor the search tries.
constexpr int kMaxFactor = 16;
// Positions closer than this (mm) along the stack are one position.
constexpr double kSamePosition = 1e-4;
// Room per slice beyond its pixels (header and ZIP overhead) in the estimate.
constexpr uint64_t kSliceOverhead = 4096;

}  // namespace

double share_sort_key(const dicom_info* info) {
  if (info->has_position && info->has_orientation) {
    const double* o = info->orientation;
    const double n0 = o[1] * o[5] - o[2] * o[4];
    const double n1 = o[2] * o[3] - o[0] * o[5];
    const double n2 = o[0] * o[4] - o[1] * o[3];
    // An orientation with no normal (zeros, parallel rows and columns)
    // would put every slice at 0: the position's z orders them instead.
    if (n0 * n0 + n1 * n1 + n2 * n2 > 1e-12)
      return info->position[0] * n0 + info->position[1] * n1 + info->position[2] * n2;
  }
  if (info->has_position) return info->position[2];
  if (info->has_instance_number) return info->instance_number;
  return 0.0;
}

int compare_entries(const share_item* a, const share_item* b) {
  if (a->info.has_position && b->info.has_position) {
    if (a->sort_key < b->sort_key) return -1;
    if (a->sort_key > b->sort_key) return 1;
  }
  if (a->info.has_instance_number && b->info.has_instance_number) {
    if (a->info.instance_number < b->info.instance_number) return -1;
    if (a->info.instance_number > b->info.instance_number) return 1;
    return 0;
  }
  if (a->file_ordinal < b->file_ordinal) return -1;
  if (a->file_ordinal > b->file_ordinal) return 1;
  return 0;
}

int share_choose_series(const std::vector<share_item>& items, int* count) {
  // Counting per distinct UID in first-met order gives the same answer as
  // comparing each candidate's count with every earlier one.
  // A package of many one-slice series must not cost the square of its size.
  std::vector<int> first;  // index of the first candidate of each series
  std::vector<int> counts;
  std::unordered_map<std::string_view, size_t> series;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto [at, added] = series.try_emplace(std::string_view(items[i].info.series_uid),
                                                first.size());
    if (added) {
      first.push_back(static_cast<int>(i));
      counts.push_back(0);
    }
    ++counts[at->second];
  }
  int best = -1;
  int best_count = 0;
  for (size_t s = 0; s < first.size(); ++s) {
    if (counts[s] > best_count) {
      best = first[s];
      best_count = counts[s];
    }
  }
  if (count) *count = best_count;
  return best;
}

int share_choose_factor(int n, uint32_t rows, uint32_t columns, uint32_t bits_allocated,
                        double size_mb, int forced_factor, int forced_stride, int* factor,
                        int* stride) {
  if (bits_allocated == 0) bits_allocated = 16;
  if (forced_factor > 0) {
    *factor = forced_factor;
    *stride = forced_stride >= 2 ? forced_stride : 1;
    return 0;
  }
  const double budget = size_mb * 1024.0 * 1024.0;
  const uint64_t bytes_per_sample = bits_allocated >= 9 ? 2 : 1;
  for (int f = 1; f <= kMaxFactor; ++f) {
    const uint64_t estimate = ((uint64_t{rows} + f - 1) / f) * ((uint64_t{columns} + f - 1) / f) *
                                  bytes_per_sample +
                              kSliceOverhead;
    const int s_last = 2 * f < n ? 2 * f : n;
    for (int s = (f + 1) / 2; s <= s_last; ++s) {
      const int64_t k = (int64_t{n} + s - 1) / s;
      if (k >= kMinSlices && static_cast<double>(k) * static_cast<double>(estimate) <= budget) {
        *factor = f;
        *stride = s;
        return 0;
      }
    }
  }
  *factor = kMaxFactor;
  *stride = n < kMinSlices + 1 ? 1 : n / kMinSlices;
  return 1;
}

namespace {

// What the positions of a sorted series say about its spacing; 0 where
// they do not tell (slices without a position, a single position). Copies
// of one position (they differ by rounding at most) count once.
struct position_gaps {
  double first = 0;    // along the stack, from the first slice to the next position
  double centres = 0;  // the same two slices, centre to centre
  double median = 0;   // of the neighbours' distances along the stack
};

position_gaps measure_gaps(const std::vector<share_item>& sorted) {
  position_gaps g;
  std::vector<double> gaps;
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (!sorted[i].info.has_position || !sorted[i - 1].info.has_position) continue;
    const double gap = std::fabs(sorted[i].sort_key - sorted[i - 1].sort_key);
    if (std::isfinite(gap) && gap >= kSamePosition) gaps.push_back(gap);
  }
  if (gaps.empty()) return g;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2),
                   gaps.end());
  g.median = gaps[gaps.size() / 2];
  const dicom_info& ref = sorted[0].info;
  if (!ref.has_position) return g;
  for (size_t i = 1; i < sorted.size() && sorted[i].info.has_position; ++i) {
    const double gap = std::fabs(sorted[i].sort_key - sorted[0].sort_key);
    if (!std::isfinite(gap)) break;
    if (gap < kSamePosition) continue;
    g.first = gap;
    const double* a = ref.position;
    const double* b = sorted[i].info.position;
    g.centres = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                          (b[2] - a[2]) * (b[2] - a[2]));
    break;
  }
  return g;
}

bool same_length(double a, double b) { return std::fabs(a - b) < kSamePosition; }

}  // namespace

double share_spacing(const std::vector<share_item>& sorted) {
  if (sorted.empty()) return 0.0;
  const dicom_info& ref = sorted[0].info;
  const bool declared = ref.has_spacing_between_slices && ref.spacing_between_slices > 0;
  // The positions are where the slices lie, and the written positions say
  // so: a Spacing Between Slices that contradicts them is stale (a reslice
  // keeps the old header). One that agrees with them up to rounding is
  // kept as declared: with the first distance, with the usual one of a
  // series with uneven gaps, or centre to centre (a tilted gantry's table
  // feed). The thickness is no spacing (overlapping or gapped
  // reconstructions) and serves only without either.
  const position_gaps g = measure_gaps(sorted);
  if (g.first > 0) {
    const double d = ref.spacing_between_slices;
    if (declared && (same_length(d, g.first) || same_length(d, g.median) ||
                     same_length(d, g.centres)))
      return d;
    return g.first;
  }
  if (declared) return ref.spacing_between_slices;
  if (ref.has_slice_thickness && ref.slice_thickness > 0) return ref.slice_thickness;
  return 0.0;
}

uint32_t share_random_draw() {
  if (g_random_state == 0) {
    uint32_t draw = 0;
    if (os_random_fill(&draw, sizeof draw) == 0) return draw >> 1;
    // No system source: the clock and the process id, as a last resort.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    g_random_state = (static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                      static_cast<uint64_t>(now.tv_nsec)) ^
                     (static_cast<uint64_t>(getpid()) << 32) ^ 11400714819323198485ull;
  }
  // Knuth's MMIX linear congruential generator.
  g_random_state = g_random_state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(g_random_state >> 33);
}

namespace {

// count draws at once: one read of the system's source for all of them,
// or the generator's draws in turn once it runs.
void random_draws(uint32_t* draws, int count) {
  if (g_random_state == 0 && os_random_fill(draws, sizeof draws[0] * count) == 0) {
    for (int i = 0; i < count; ++i) draws[i] >>= 1;
    return;
  }
  for (int i = 0; i < count; ++i) draws[i] = share_random_draw();
}

}  // namespace

void make_random_uid(char* out) {
  uint32_t draws[12];
  random_draws(draws, 12);
  size_t n = std::strlen(kImplementationUidRoot);
  std::memcpy(out, kImplementationUidRoot, n);
  out[n++] = '.';
  out[n++] = static_cast<char>('1' + draws[0] % 9);
  for (int i = 1; i < 12; ++i) out[n++] = static_cast<char>('0' + draws[i] % 10);
  out[n] = '\0';
}

void make_random_patient_id(char* out) {
  uint32_t draws[8];
  random_draws(draws, 8);
  out[0] = 'P';
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>('0' + draws[i] % 10);
  out[9] = '\0';
}
