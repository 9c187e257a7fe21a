// Process-wide progress counters: KiB of archive input consumed and its size.
#include <atomic>
#include <climits>

#include "engine/tool/tool.h"

namespace {
// Stored by the job's thread, loaded from any thread; relaxed is enough, a
// reader only needs whole values.
std::atomic<int32_t> g_progress_done{0};
std::atomic<int32_t> g_progress_total{0};

int32_t kib(int64_t bytes) {
  if (bytes <= 0) return 0;
  int64_t k = bytes / 1024;
  return k > INT32_MAX ? INT32_MAX : static_cast<int32_t>(k);
}
}  // namespace

void tool_progress_reset() {
  g_progress_done.store(0, std::memory_order_relaxed);
  g_progress_total.store(0, std::memory_order_relaxed);
}

void tool_progress_get(int* done, int* total) {
  if (done) *done = g_progress_done.load(std::memory_order_relaxed);
  if (total) *total = g_progress_total.load(std::memory_order_relaxed);
}

void tool_progress_step(int64_t consumed_bytes, int64_t total_bytes) {
  if (total_bytes >= 1024) g_progress_total.store(kib(total_bytes), std::memory_order_relaxed);
  // libarchive's raw byte count can fall back (7z reads its header at the
  // end first); the page must never see progress go backwards.
  int32_t done = kib(consumed_bytes);
  if (done > g_progress_done.load(std::memory_order_relaxed))
    g_progress_done.store(done, std::memory_order_relaxed);
}
