// Process-wide progress counters: how far the job has come, in KiB of its
// input archive, and that archive's size in KiB.
#include <atomic>
#include <climits>

#include "engine/archive/archive_reader.h"
#include "engine/tool/tool.h"

void (*g_progress_probe)() = nullptr;

namespace {
// Stored by the job's thread, loaded from any thread; relaxed is enough, a
// reader only needs whole values.
std::atomic<int32_t> g_progress_done{0};
std::atomic<int32_t> g_progress_total{0};

// The job's scale, as fractions of the whole job. Each pass, and each walk
// of a pass, owns its own stretch, so the figure only grows across walks.
// Touched by the job's thread only.
struct progress_scale {
  int passes = 0;
  double pass_from = 0, pass_to = 1;
  double walk_from = 0, walk_to = 1;
  int64_t walk_entries = 0;  // entries yielded so far in this walk
  int64_t walk_count = 0;    // entries this walk will yield; 0 unknown
  bool count_asked = false;
  int64_t known_count = 0;   // entries an earlier walk of this job yielded
  double walk_at = 0;        // fraction of the walk placed last
  double entry_from = 0;     // fraction of the walk where the entry began
};
progress_scale g_scale;

int32_t kib(double bytes) {
  if (!(bytes > 0)) return 0;
  double k = bytes / 1024;
  return k >= double(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(k);
}

// Sets the total from the archive's size and raises done to the point
// `fraction` of the current walk.
void place(double fraction, int64_t total_bytes) {
  if (total_bytes >= 1024) g_progress_total.store(kib(double(total_bytes)), std::memory_order_relaxed);
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  g_scale.walk_at = fraction;
  const double at = g_scale.walk_from + fraction * (g_scale.walk_to - g_scale.walk_from);
  int32_t done = kib(at * double(total_bytes));
  const int32_t total = g_progress_total.load(std::memory_order_relaxed);
  if (done > total) done = total;
  // Only ever forward: libarchive's raw byte count can fall back (7z reads
  // its index at the end first).
  if (done > g_progress_done.load(std::memory_order_relaxed))
    g_progress_done.store(done, std::memory_order_relaxed);
}
}  // namespace

void tool_progress_reset() {
  g_progress_done.store(0, std::memory_order_relaxed);
  g_progress_total.store(0, std::memory_order_relaxed);
  g_scale = progress_scale();
}

void tool_progress_get(int* done, int* total) {
  if (done) *done = g_progress_done.load(std::memory_order_relaxed);
  if (total) *total = g_progress_total.load(std::memory_order_relaxed);
}

void tool_progress_pass(bool last) {
  // Whether a correction pass follows is known only when this one ends, so
  // a pass that may be followed takes half of what is left.
  const double from = g_scale.passes++ > 0 ? g_scale.pass_to : 0;
  g_scale.pass_from = from;
  g_scale.pass_to = last ? 1 : from + (1 - from) / 2;
  g_scale.walk_from = from;
  g_scale.walk_to = g_scale.pass_to;
}

void tool_progress_walk(int index, int walks) {
  if (g_scale.walk_entries > 0) g_scale.known_count = g_scale.walk_entries;
  g_scale.walk_entries = 0;
  g_scale.walk_at = 0;
  g_scale.entry_from = 0;
  g_scale.walk_count = g_scale.known_count;
  g_scale.count_asked = g_scale.known_count > 0;
  const double span = g_scale.pass_to - g_scale.pass_from;
  if (walks < 1) walks = 1;
  g_scale.walk_from = g_scale.pass_from + span * index / walks;
  g_scale.walk_to = g_scale.pass_from + span * (index + 1) / walks;
  // An earlier walk that stopped short of its end shows as done.
  const int32_t total = g_progress_total.load(std::memory_order_relaxed);
  const int32_t start = static_cast<int32_t>(g_scale.walk_from * total);
  if (start > g_progress_done.load(std::memory_order_relaxed))
    g_progress_done.store(start, std::memory_order_relaxed);
}

void tool_progress_step(int64_t consumed_bytes, int64_t total_bytes) {
  place(total_bytes > 0 ? double(consumed_bytes) / double(total_bytes) : 0, total_bytes);
}

void tool_progress_entry(archive_reader* reader) {
  // The walk advances by entries processed against their count when the
  // count is known: from an earlier walk of the job, or from the reader
  // where listing is cheap (7z, whose raw count jumps to its end when the
  // index there is read with the first entry, and barely moves in a solid
  // stream of similar files). Otherwise by the raw input consumed, which
  // moves with streamed formats (ZIP, tar and its compressors, RAR).
  g_scale.walk_entries++;
  if (!g_scale.count_asked) {
    g_scale.count_asked = true;
    g_scale.walk_count = archive_reader_entry_count(reader);
  }
  const int64_t total_bytes = archive_reader_total(reader);
  if (g_scale.walk_count > 0) {
    place(double(g_scale.walk_entries - 1) / double(g_scale.walk_count), total_bytes);
  } else {
    tool_progress_step(archive_reader_consumed(reader), total_bytes);
  }
  g_scale.entry_from = g_scale.walk_at;
  if (g_progress_probe) g_progress_probe();
}

void tool_progress_walk_is_last() {
  // Keep the figure where it is and spread the rest of the pass over the
  // rest of this walk.
  const double f = g_scale.walk_at;
  if (f >= 1) return;
  const double at = g_scale.walk_from + f * (g_scale.walk_to - g_scale.walk_from);
  g_scale.walk_from = (at - f * g_scale.pass_to) / (1 - f);
  g_scale.walk_to = g_scale.pass_to;
}

void tool_progress_inner(archive_reader* reader, double part) {
  // The entry ends where the next one begins: by entries when they are
  // counted, else at the raw input consumed once the entry was read.
  const int64_t total_bytes = archive_reader_total(reader);
  double to = g_scale.entry_from;
  if (g_scale.walk_count > 0) {
    to = double(g_scale.walk_entries) / double(g_scale.walk_count);
  } else if (total_bytes > 0) {
    to = double(archive_reader_consumed(reader)) / double(total_bytes);
  }
  if (to < g_scale.entry_from) to = g_scale.entry_from;
  if (!(part > 0)) part = 0;
  if (part > 1) part = 1;
  const double from = g_scale.entry_from;
  place(from + part * (to - from), total_bytes);
  g_scale.entry_from = from;  // place moved walk_at; the entry still begins there
  if (g_progress_probe) g_progress_probe();
}
