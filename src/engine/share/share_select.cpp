// Share road selection helpers: slice order, series choice, factor and
// stride, spacing, and the random identifiers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unistd.h>

#include "engine/codec/codec.h"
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

namespace {

// Stable merge sort of the selection by compare_entries. A hand-written
// merge stays in bounds whatever the comparison answers (NaN keys, mixed
// criteria), which library sorts do not promise.
void sort_selection(std::vector<share_item>* items) {
  const size_t n = items->size();
  std::vector<size_t> order(n), scratch(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) {
        if (compare_entries(&(*items)[order[b]], &(*items)[order[a]]) < 0)
          scratch[k++] = order[b++];
        else
          scratch[k++] = order[a++];
      }
      while (a < mid) scratch[k++] = order[a++];
      while (b < hi) scratch[k++] = order[b++];
    }
    order.swap(scratch);
  }
  std::vector<share_item> sorted;
  sorted.reserve(n);
  for (size_t i = 0; i < n; ++i) sorted.push_back((*items)[order[i]]);
  items->swap(sorted);
}

// Six direction cosines: as a hash key, bit for bit; as a cell of side
// twice the tolerance, whose neighbour on the near side in each dimension
// holds whatever lies within the tolerance.
struct orientation_key {
  int64_t k[6];
  bool operator==(const orientation_key& o) const {
    return std::equal(std::begin(k), std::end(k), std::begin(o.k));
  }
};

struct orientation_key_hash {
  size_t operator()(const orientation_key& c) const {
    uint64_t h = 1469598103934665603ull;
    for (int64_t v : c.k) h = (h ^ static_cast<uint64_t>(v)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

constexpr double kCellSide = 2 * kSamePosition;

// Cosines that are no direction (infinite, huge) put the slice with those
// that have no orientation.
bool orientation_usable(const dicom_info& info) {
  if (!info.has_orientation) return false;
  for (double v : info.orientation)
    if (!(std::fabs(v) <= 2)) return false;
  return true;
}

bool same_orientation(const double* a, const double* b) {
  for (int i = 0; i < 6; ++i)
    if (!(std::fabs(a[i] - b[i]) < kSamePosition)) return false;
  return true;
}

// Group of each candidate: a slice joins the earliest group whose first
// orientation is within the tolerance of its own, else starts a group;
// slices without a usable orientation make one group of their own.
std::vector<int> orientation_groups(const std::vector<share_item>& series, int* groups) {
  std::vector<int> group(series.size());
  std::vector<const double*> first;  // each group's first orientation
  // Orientations met, bit for bit, and the group they joined: a series
  // repeats one orientation text, so one look-up settles most slices.
  std::unordered_map<orientation_key, int, orientation_key_hash> met;
  std::unordered_map<orientation_key, std::vector<int>, orientation_key_hash> cells;
  int none = -1;
  for (size_t i = 0; i < series.size(); ++i) {
    const dicom_info& info = series[i].info;
    if (!orientation_usable(info)) {
      if (none < 0) {
        none = static_cast<int>(first.size());
        first.push_back(nullptr);
      }
      group[i] = none;
      continue;
    }
    const double* o = info.orientation;
    orientation_key bits;
    for (int k = 0; k < 6; ++k) std::memcpy(&bits.k[k], &o[k], sizeof o[k]);
    const auto seen = met.find(bits);
    if (seen != met.end()) {
      group[i] = seen->second;
      continue;
    }
    orientation_key cell;
    int side[6];
    for (int k = 0; k < 6; ++k) {
      const double c = std::floor(o[k] / kCellSide);
      cell.k[k] = static_cast<int64_t>(c);
      side[k] = o[k] - c * kCellSide < kSamePosition ? -1 : 1;
    }
    int found = -1;
    for (int n = 0; n < 64; ++n) {
      orientation_key near = cell;
      for (int k = 0; k < 6; ++k)
        if (n & (1 << k)) near.k[k] += side[k];
      const auto at = cells.find(near);
      if (at == cells.end()) continue;
      for (int g : at->second)
        if ((found < 0 || g < found) && same_orientation(first[g], o)) found = g;
    }
    if (found < 0) {
      found = static_cast<int>(first.size());
      first.push_back(o);
      cells[cell].push_back(found);
    }
    met.emplace(bits, found);
    group[i] = found;
  }
  *groups = static_cast<int>(first.size());
  return group;
}

// Whether the program can read the pixels of a slice: samples of at most
// 16 bits, in an encoding it decodes.
bool readable_slice(const dicom_info& info) {
  return info.bits_allocated <= 16 &&
         (dicom_is_uncompressed(&info) || codec_syntax_supported(info.transfer_syntax_uid));
}

// One stored instance: its SOP Instance UID and frame. Copies of a file
// also agree on their size and the place they claim (position and
// instance number, bit for bit); an exporter that gives distinct images
// one UID gives them distinct places, and they stay distinct.
struct instance_key {
  std::string_view sop;
  int32_t frame;
  uint32_t rows;
  uint32_t columns;
  int32_t has_position;
  uint64_t position[3];
  int32_t has_instance_number;
  int32_t instance_number;
  bool operator==(const instance_key& o) const {
    return sop == o.sop && frame == o.frame && rows == o.rows && columns == o.columns &&
           has_position == o.has_position &&
           std::equal(std::begin(position), std::end(position), std::begin(o.position)) &&
           has_instance_number == o.has_instance_number && instance_number == o.instance_number;
  }
};

struct instance_key_hash {
  size_t operator()(const instance_key& k) const {
    uint64_t h = std::hash<std::string_view>()(k.sop);
    const uint64_t parts[] = {static_cast<uint32_t>(k.frame), k.position[0], k.position[1],
                              k.position[2], static_cast<uint32_t>(k.instance_number)};
    for (uint64_t v : parts) h = (h ^ v) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

instance_key key_of(const share_item& item) {
  const dicom_info& info = item.info;
  instance_key k{};
  k.sop = std::string_view(info.sop_instance_uid,
                           strnlen(info.sop_instance_uid, sizeof info.sop_instance_uid));
  k.frame = item.frame_index;
  k.rows = info.rows;
  k.columns = info.columns;
  k.has_position = info.has_position ? 1 : 0;
  if (info.has_position)
    for (int i = 0; i < 3; ++i) std::memcpy(&k.position[i], &info.position[i], sizeof k.position[i]);
  k.has_instance_number = info.has_instance_number ? 1 : 0;
  k.instance_number = info.has_instance_number ? info.instance_number : 0;
  return k;
}

// One candidate per stored instance: a file copied into the package twice
// is one slice. The first copy in table order stays, unless its pixels
// cannot be read and a later one's can. Returns how many were dropped.
int drop_repeats(std::vector<share_item>* series) {
  std::vector<share_item>& items = *series;
  const size_t n = items.size();
  // Keys point into the items, which stay as they are until all are met.
  std::unordered_map<instance_key, size_t, instance_key_hash> first;
  first.reserve(n);
  std::vector<size_t> source(n);  // the copy that stands for each first one
  std::vector<bool> repeat(n, false);
  size_t repeats = 0;
  for (size_t i = 0; i < n; ++i) {
    source[i] = i;
    if (items[i].info.sop_instance_uid[0] == '\0') continue;
    const auto [at, added] = first.try_emplace(key_of(items[i]), i);
    if (added) continue;
    repeat[i] = true;
    ++repeats;
    size_t& stands = source[at->second];
    if (!readable_slice(items[stands].info) && readable_slice(items[i].info)) stands = i;
  }
  if (repeats == 0) return 0;
  // A copy that stands in lies after its first one, so it is read before
  // anything is written over it.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (repeat[i]) continue;
    if (kept != source[i]) items[kept] = items[source[i]];
    ++kept;
  }
  items.resize(kept);
  return static_cast<int>(n - kept);
}

}  // namespace

int share_keep_stack(std::vector<share_item>* series, int* repeats) {
  const int repeated = drop_repeats(series);
  if (repeats) *repeats = repeated;
  const size_t total = series->size() + static_cast<size_t>(repeated);
  const size_t instances = series->size();
  int groups = 0;
  const std::vector<int> group = orientation_groups(*series, &groups);
  std::vector<int> counts(static_cast<size_t>(groups), 0);
  for (int g : group) counts[static_cast<size_t>(g)]++;
  int best = 0;
  for (int g = 1; g < groups; ++g)
    if (counts[static_cast<size_t>(g)] > counts[static_cast<size_t>(best)]) best = g;
  std::vector<share_item>& items = *series;
  size_t kept = 0;
  for (size_t i = 0; i < instances; ++i) {
    if (group[i] != best) continue;
    if (kept != i) items[kept] = items[i];
    ++kept;
  }
  items.resize(kept);
  sort_selection(series);
  // One slice per position: a volume has no room for a second one there.
  // The first in order stays, unless its pixels cannot be read and a later
  // copy at that position can (one image stored in several encodings).
  bool positioned = false;  // a slice with a position is kept at last_at; last_key is its key
  double last_key = 0;
  size_t last_at = 0;
  kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].info.has_position) {
      if (positioned && std::fabs(items[i].sort_key - last_key) < kSamePosition) {
        if (!readable_slice(items[last_at].info) && readable_slice(items[i].info))
          items[last_at] = items[i];
        continue;
      }
      positioned = true;
      last_key = items[i].sort_key;
      last_at = kept;
    }
    if (kept != i) items[kept] = items[i];
    ++kept;
  }
  items.resize(kept);
  return static_cast<int>(total - kept);
}

bool share_choose_stack(const std::vector<share_item>& items, std::vector<share_item>* stack,
                        int* count, int* left_out) {
  // The candidates of each series, the series in first-met order. A
  // package of many one-slice series must not cost the square of its size.
  std::vector<std::vector<size_t>> members;
  std::unordered_map<std::string_view, size_t> series;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto [at, added] =
        series.try_emplace(std::string_view(items[i].info.series_uid), members.size());
    if (added) members.emplace_back();
    members[at->second].push_back(i);
  }
  stack->clear();
  int best = -1;  // readable slices of the best stack so far
  int best_total = 0;
  for (const std::vector<size_t>& member : members) {
    // A stack holds at most its series' slices: one that cannot pass the
    // best so far needs no stack.
    const int total = static_cast<int>(member.size());
    if (total <= best) continue;
    std::vector<share_item> candidate;
    candidate.reserve(member.size());
    for (size_t i : member) candidate.push_back(items[i]);
    int repeats = 0;
    const int out = share_keep_stack(&candidate, &repeats);
    int readable = 0;
    for (const share_item& item : candidate) readable += readable_slice(item.info) ? 1 : 0;
    // Equal stacks go as series went before: the most candidates (each
    // instance once), then the series met first.
    const int instances = total - repeats;
    if (readable < best || (readable == best && instances <= best_total)) continue;
    best = readable;
    best_total = instances;
    stack->swap(candidate);
    if (count) *count = total;
    if (left_out) *left_out = out;
  }
  return best >= 0;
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
  // A series of fewer slices than the floor gives all it has.
  const int floor = n < kMinSlices ? n : kMinSlices;
  const double budget = size_mb * 1024.0 * 1024.0;
  const uint64_t bytes_per_sample = bits_allocated >= 9 ? 2 : 1;
  for (int f = 1; f <= kMaxFactor; ++f) {
    const uint64_t estimate = ((uint64_t{rows} + f - 1) / f) * ((uint64_t{columns} + f - 1) / f) *
                                  bytes_per_sample +
                              kSliceOverhead;
    const int s_last = 2 * f < n ? 2 * f : n;
    // The stride grows with the factor, but never so far that the floor
    // is out of reach: a short series keeps its slices at any factor.
    int s_first = (f + 1) / 2;
    while (s_first > 1 && (int64_t{n} + s_first - 1) / s_first < floor) --s_first;
    if (s_first > s_last) s_first = s_last;
    for (int s = s_first; s <= s_last; ++s) {
      const int64_t k = (int64_t{n} + s - 1) / s;
      if (k >= floor && static_cast<double>(k) * static_cast<double>(estimate) <= budget) {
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

bool same_length(double a, double b) { return std::fabs(a - b) < kSamePosition; }

double median(std::vector<double> values) {
  const size_t n = values.size();
  std::sort(values.begin(), values.end());
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

// Distances between neighbouring slices i, i + step, ... that both have a
// position: along the normal, and centre to centre. Copies of one position
// (they differ by rounding at most) are no gap.
void measure_gaps(const std::vector<share_item>& sorted, size_t step, std::vector<double>* along,
                  std::vector<double>* centres) {
  for (size_t i = step; i < sorted.size(); i += step) {
    const dicom_info& a = sorted[i - step].info;
    const dicom_info& b = sorted[i].info;
    if (!a.has_position || !b.has_position) continue;
    const double gap = std::fabs(sorted[i].sort_key - sorted[i - step].sort_key);
    if (!std::isfinite(gap) || gap < kSamePosition) continue;
    along->push_back(gap);
    const double* p = a.position;
    const double* q = b.position;
    centres->push_back(std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                                 (q[2] - p[2]) * (q[2] - p[2])));
  }
}

// The smallest and largest gap and whether some gap is more than 10 % off
// the written spacing.
void judge(const std::vector<double>& gaps, share_gaps* g) {
  g->min_gap = g->max_gap = 0;
  g->uneven = 0;
  if (gaps.empty() || !(g->spacing > 0)) return;
  g->min_gap = *std::min_element(gaps.begin(), gaps.end());
  g->max_gap = *std::max_element(gaps.begin(), gaps.end());
  g->uneven = g->max_gap > g->spacing * 1.1 || g->min_gap < g->spacing * 0.9;
}

}  // namespace

share_gaps share_spacing(const std::vector<share_item>& sorted, int stride) {
  share_gaps g{};
  if (sorted.empty()) return g;
  size_t step = stride > 1 ? static_cast<size_t>(stride) : 1;
  // A lone kept slice has no neighbour: it keeps its own thickness, and
  // the spacing it tells is that of the stack it was taken from.
  const bool lone = (sorted.size() - 1) / step == 0;
  if (lone) step = 1;
  const dicom_info& ref = sorted[0].info;
  const bool declared = ref.has_spacing_between_slices && ref.spacing_between_slices > 0;
  // The positions are where the slices lie, and the written positions say
  // so: a Spacing Between Slices that contradicts them is stale (a reslice
  // keeps the old header). One that agrees with them up to rounding is
  // kept as declared, also centre to centre (a tilted gantry's table
  // feed). The thickness is no spacing (overlapping or gapped
  // reconstructions) and serves only without either.
  std::vector<double> along, centres;
  measure_gaps(sorted, step, &along, &centres);
  double scale = 1;
  if (along.empty() && step > 1) {
    // Kept slices without a position beside each other: the stack's gaps,
    // as far apart as the stride puts them.
    measure_gaps(sorted, 1, &along, &centres);
    scale = static_cast<double>(step);
  }
  if (!along.empty()) {
    const double m = median(along);
    const double d = ref.spacing_between_slices * static_cast<double>(step) / scale;
    g.spacing = m;
    if (declared && same_length(d, m)) {
      g.spacing = d;
    } else if (declared && same_length(d, median(centres))) {
      // Gaps are compared in the measure the spacing was taken in.
      g.spacing = d;
      g.centres = 1;
    }
    g.spacing *= scale;
    if (scale == 1) judge(g.centres ? centres : along, &g);
  } else if (declared) {
    g.spacing = ref.spacing_between_slices * static_cast<double>(step);
  } else if (ref.has_slice_thickness && ref.slice_thickness > 0) {
    g.spacing = ref.slice_thickness * static_cast<double>(step);
  }
  g.thickness = lone ? 0 : g.spacing;
  return g;
}

void share_judge_gaps(const std::vector<share_item>& written, share_gaps* g) {
  std::vector<double> along, centres;
  measure_gaps(written, 1, &along, &centres);
  judge(g->centres ? centres : along, g);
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
