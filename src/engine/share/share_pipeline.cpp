// Share road, second walk: the job thread reads the wanted entries, builds
// frames and draws each slice's UID in walk order; worker threads turn the
// slices into deflated members; outcomes are settled in walk order and the
// slots written to the result ZIP in the series' sorted order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/codec/codec.h"
#include "engine/common/expansion.h"
#include "engine/common/text.h"
#include "engine/multiframe/mf.h"
#include "engine/share/share.h"
#include "engine/tool/tool.h"

namespace {

constexpr unsigned kMaxWorkers = 8;
// Sources and working buffers of the slices in flight, so memory stays
// bounded whatever the package; a larger slice waits until it is alone.
constexpr uint64_t kInFlightBytes = 48u << 20;
// Noted once a pass when a slice made from a source with Burned In
// Annotation YES is kept; the slice keeps the flag too.
constexpr char kBurnedInNote[] = "(0028,0301) 烧录注释为 YES：像素中可能带有患者信息，分享前请检查";

// One selected slice as the walk meets it: either a failure the job thread
// already had (layout or frame), or a slice handed to a worker.
struct slice_task {
  std::string note;   // the failure's note, after the name, when the job thread failed it
  std::string cause;  // ... and its reason without the file's name
  std::string base;  // the entry's base name, for a worker's failure
  int frame_number = 0;  // 1-based, of a multi-frame file: its own damage fails the slice
  uint64_t taken_pixel_bytes = 0;  // a short native value completed by what follows it
  std::shared_ptr<const std::vector<uint8_t>> entry;  // source of a single-frame file
  std::vector<uint8_t> frame;                         // source of a frame
  dicom_info header;
  int lossy_entry = 0;
  char sop_uid[80] = {};
  int slot = -1;
  uint64_t cost = 0;
  // Outcome, written by the worker before done is set.
  int rc = -1;
  char reason[192] = {};
  share_slot result;
  std::atomic<bool> done{false};
};

void run_task(const share_plan* plan, slice_task* task) {
  const std::vector<uint8_t>& source = task->entry ? *task->entry : task->frame;
  try {
    task->rc = share_build_slice(source.data(), source.size(), task->header, *plan,
                                 task->lossy_entry, task->sop_uid, &task->result, task->reason,
                                 sizeof task->reason);
  } catch (const std::exception&) {  // allocation
    task->result = share_slot();
    set_message(task->reason, sizeof task->reason, "内存不足");
    task->rc = -1;
  }
  task->entry.reset();
  task->frame = std::vector<uint8_t>();
}

// A few threads that run slice tasks; without threads (none could be
// started) each task runs at once on the job thread.
class slice_workers {
 public:
  explicit slice_workers(const share_plan* plan) : plan_(plan) {
    // The job thread keeps a core for reading the archive.
    unsigned count = std::thread::hardware_concurrency();
    count = count > 1 ? count - 1 : 0;
    if (count > kMaxWorkers) count = kMaxWorkers;
    if (count == 0) return;
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back(&slice_workers::work, this);
    } catch (const std::system_error&) {
    }
  }

  ~slice_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  slice_workers(const slice_workers&) = delete;
  slice_workers& operator=(const slice_workers&) = delete;

  // Hands a task on, first waiting for room. The task must stay alive
  // until done is set.
  void submit(slice_task* task) {
    if (threads_.empty()) {
      run_task(plan_, task);
      task->done.store(true, std::memory_order_release);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] {
      return busy_ == 0 || (busy_ < 2 * threads_.size() && bytes_ + task->cost <= kInFlightBytes);
    });
    try {
      queue_.push_back(task);
    } catch (const std::bad_alloc&) {
      lock.unlock();
      run_task(plan_, task);
      task->done.store(true, std::memory_order_release);
      return;
    }
    busy_++;
    bytes_ += task->cost;
    work_ready_.notify_one();
  }

  // Waits until task is done.
  void wait(slice_task* task) {
    if (task->done.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [task] { return task->done.load(std::memory_order_acquire); });
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      slice_task* task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      run_task(plan_, task);
      lock.lock();
      busy_--;
      bytes_ -= task->cost;
      task->done.store(true, std::memory_order_release);
      room_.notify_all();
    }
  }

  const share_plan* plan_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable room_;  // a task finished
  std::deque<slice_task*> queue_;
  size_t busy_ = 0;  // tasks queued or running
  uint64_t bytes_ = 0;
  bool stop_ = false;
};

// The second walk's tasks in walk order. Finished tasks are settled from
// the front, so counters, notes and slots come out as a one-by-one walk
// leaves them.
class walk_order {
 public:
  walk_order(job_context* ctx, share_plan* plan, slice_workers* workers)
      : ctx_(ctx), plan_(plan), workers_(workers) {}

  // A walk left early (memory) still lets every handed-on task finish
  // before the tasks go.
  ~walk_order() {
    for (const std::unique_ptr<slice_task>& task : tasks_)
      if (task->note.empty()) workers_->wait(task.get());
  }

  walk_order(const walk_order&) = delete;
  walk_order& operator=(const walk_order&) = delete;

  void failed(std::unique_ptr<slice_task> task) { tasks_.push_back(std::move(task)); }

  void submit(std::unique_ptr<slice_task> task) {
    slice_task* raw = task.get();
    tasks_.push_back(std::move(task));
    workers_->submit(raw);
  }

  // Settles the finished tasks at the front; all of them when wait is set.
  void settle(bool wait) {
    while (!tasks_.empty()) {
      slice_task* task = tasks_.front().get();
      if (task->note.empty()) {
        if (wait) workers_->wait(task);
        if (!task->done.load(std::memory_order_acquire)) return;
      }
      job_report* report = &ctx_->report;
      // A damaged frame costs its slice alone: the result lacks it.
      if ((!task->note.empty() || task->rc != 0) && task->frame_number > 0)
        report->causes |= kCauseFrameFailed;
      if (!task->note.empty()) {
        report->failed++;
        append_named_note(report, task->base.c_str(), "%s", task->note.c_str());
        count_failure(task->cause);
      } else if (task->rc != 0) {
        report->failed++;
        if (task->frame_number > 0)
          append_named_note(report, task->base.c_str(), "第 %d 帧：%s", task->frame_number,
                            task->reason);
        else
          append_named_note(report, task->base.c_str(), "%s", task->reason);
        count_failure(task->reason);
      } else {
        if (task->taken_pixel_bytes != 0)
          append_named_note(report, task->base.c_str(), "像素数据长度比图像少 %llu 字节，已取其后紧接的字节补足",
                            static_cast<unsigned long long>(task->taken_pixel_bytes));
        plan_->slots[task->slot] = std::move(task->result);
        // Text burned into the pixels goes out with them: said once.
        if (task->header.burned_in_annotation && !burned_in_noted_) {
          append_note(report, "%s", kBurnedInNote);
          burned_in_noted_ = true;
        }
      }
      tasks_.pop_front();
    }
  }

  // The reason most slices failed for; a tie goes to the one met first.
  const std::string& main_failure() const { return main_; }

 private:
  void count_failure(const std::string& reason) {
    const int count = ++failures_[reason];
    if (count > main_count_) {
      main_count_ = count;
      main_ = reason;
    }
  }

  job_context* ctx_;
  share_plan* plan_;
  slice_workers* workers_;
  std::deque<std::unique_ptr<slice_task>> tasks_;
  bool burned_in_noted_ = false;
  std::unordered_map<std::string, int> failures_;
  std::string main_;
  int main_count_ = 0;
};

// The selected candidates of one entry (indices into the selection, in
// sorted order): frames built and UIDs drawn here, the rest handed on.
// budget: the walk's, counted on this thread only.
void share_entry(share_plan* plan, walk_order* order, expansion_budget* budget, const char* path,
                 std::vector<uint8_t>* data, const dicom_info& info,
                 const std::vector<int>& picks) {
  const std::string base = base_name(path);
  const int lossy_entry = dicom_transfer_syntax_is_lossy(info.transfer_syntax_uid);
  const auto entry = std::make_shared<const std::vector<uint8_t>>(std::move(*data));
  mf_layout layout;
  bool layout_open = false;
  for (int index : picks) {
    const share_item& item = plan->selection[index];
    auto task = std::make_unique<slice_task>();
    task->base = base;
    task->lossy_entry = lossy_entry;
    task->slot = plan->slot[index];
    task->header = info;
    if (item.frame_index >= 0) {
      char reason[192] = {};
      // Once the file has passed its budget, no further slice is built.
      if (expansion_item_stopped(budget)) {
        expansion_stop_note(budget, reason, sizeof reason);
        task->note = "第 " + std::to_string(item.frame_index + 1) + " 帧：" + reason;
        order->failed(std::move(task));
        continue;
      }
      if (!layout_open) {
        if (mf_layout_open(entry->data(), entry->size(), &info, &layout, reason,
                           sizeof reason) != 0) {
          mf_layout_close(&layout);
          task->cause = std::string("多帧拆分失败：") + reason;
          task->note = task->cause;
          order->failed(std::move(task));
          return;
        }
        layout_open = true;
      }
      if (mf_build_frame(entry->data(), entry->size(), &info, &layout,
                         static_cast<uint32_t>(item.frame_index), budget, &task->frame, reason,
                         sizeof reason) != 0 ||
          dicom_parse_info(task->frame.data(), task->frame.size(), &task->header) != 0 ||
          !task->header.is_dicom) {
        task->cause = reason;
        task->note = "第 " + std::to_string(item.frame_index + 1) + " 帧：" + reason;
        task->frame = std::vector<uint8_t>();
        if (!expansion_item_stopped(budget)) task->frame_number = item.frame_index + 1;
        order->failed(std::move(task));
        continue;
      }
      task->frame_number = item.frame_index + 1;
    } else {
      // A compressed slice is decoded on a worker: what it claims is
      // counted here, before anything is decoded.
      char reason[192] = {};
      if (!dicom_is_uncompressed(&info) &&
          !expansion_take(budget, codec_frame_bytes(info.rows, info.columns, info.bits_allocated),
                          reason, sizeof reason)) {
        task->note = reason;
        order->failed(std::move(task));
        continue;
      }
      task->entry = entry;
      int32_t follows = 0;
      const uint64_t short_by =
          dicom_native_shortfall(&info, entry->data(), entry->size(), &follows);
      if (follows) task->taken_pixel_bytes = short_by;
    }
    make_random_uid(task->sop_uid);
    const uint64_t source = task->entry ? task->entry->size() : task->frame.size();
    task->cost = source + uint64_t{task->header.rows} * task->header.columns * 6;
    order->submit(std::move(task));
  }
  if (layout_open) mf_layout_close(&layout);
}

// Appends one finished slice as the next member.
int write_slot(job_context* ctx, const share_slot& slot, char* name) {
  if (!slot.packed) return tool_add_member(ctx, slot.file.data(), slot.file.size(), name);
  std::snprintf(name, 64, "case/%06d.dcm", ctx->written + 1);
  if (zip_writer_append(ctx->zip, name, &slot.member) != 0) return -1;
  ctx->written++;
  return 0;
}

}  // namespace

int share_inflate(expansion_budget* budget, std::vector<uint8_t>* data, dicom_info* info,
                  char* reason, size_t reason_size) {
  if (!dicom_is_deflated(info)) return 0;
  std::vector<uint8_t> inflated;
  if (dicom_expand_deflated(data->data(), data->size(), budget, &inflated, reason,
                            reason_size) != 0)
    return -1;
  data->swap(inflated);
  if (dicom_parse_info(data->data(), data->size(), info) != 0 || !info->is_dicom) {
    set_message(reason, reason_size, "不是 DICOM 文件");
    return -1;
  }
  return 1;
}

int share_second_walk(job_context* ctx, archive_reader_ptr reader, share_plan* plan,
                      char* message, size_t message_size) {
  // Selected candidates grouped by entry, each group in sorted order.
  std::vector<int> picks;
  for (size_t i = 0; i < plan->selection.size(); ++i)
    if (plan->slot[i] >= 0) picks.push_back(static_cast<int>(i));
  std::stable_sort(picks.begin(), picks.end(), [plan](int a, int b) {
    return plan->selection[a].file_ordinal < plan->selection[b].file_ordinal;
  });

  // Only entries that hold a selected slice are decompressed again; the
  // first walk told which archive entries those are.
  std::vector<int> entry_ordinal;
  for (size_t ordinal = 0; ordinal < plan->ordinal_entry.size(); ++ordinal) {
    if (ordinal + 1 >= plan->wanted.size() || !plan->wanted[ordinal]) continue;
    const size_t entry = static_cast<size_t>(plan->ordinal_entry[ordinal]);
    if (entry_ordinal.size() <= entry) entry_ordinal.resize(entry + 1, -1);
    entry_ordinal[entry] = static_cast<int>(ordinal);
  }

  {
    slice_workers workers(plan);
    walk_order order(ctx, plan, &workers);
    size_t next_pick = 0;
    size_t entry = 0;
    char name[1024];
    char error[192];
    std::vector<uint8_t> data;
    std::vector<int> entry_picks;
    tool_progress_walk(1, 2);
    for (;; ++entry) {
      uint64_t entry_size = 0;
      if (archive_reader_next(reader.get(), name, sizeof name, &entry_size, error,
                              sizeof error) != 1)
        break;
      tool_progress_entry(reader.get());
      if (entry >= entry_ordinal.size() || entry_ordinal[entry] < 0) continue;
      const int current = entry_ordinal[entry];
      if (is_junk_name(name)) continue;
      if (archive_reader_read_current(reader.get(), &data, error, sizeof error) != 0) continue;
      if (!looks_like_dicom(data.data(), data.size())) continue;
      dicom_info info;
      if (dicom_parse_info(data.data(), data.size(), &info) != 0) continue;
      entry_picks.clear();
      while (next_pick < picks.size() &&
             plan->selection[picks[next_pick]].file_ordinal < current)
        ++next_pick;
      while (next_pick < picks.size() &&
             plan->selection[picks[next_pick]].file_ordinal == current)
        entry_picks.push_back(picks[next_pick++]);
      if (share_inflate(&ctx->budget, &data, &info, error, sizeof error) < 0) {
        // Expanded in the first walk: only the budget can stop it now. The
        // entry fails once, as a file whose frames cannot be laid out.
        auto task = std::make_unique<slice_task>();
        task->cause = error;
        task->base = base_name(name);
        task->note = error;
        order.failed(std::move(task));
        order.settle(false);
        continue;
      }
      share_entry(plan, &order, &ctx->budget, name, &data, info, entry_picks);
      data = std::vector<uint8_t>();
      order.settle(false);
    }
    reader.reset();
    order.settle(true);
    plan->failure = order.main_failure();
  }

  plan->written.clear();
  for (size_t i = 0; i < plan->selection.size(); ++i)
    if (plan->slot[i] >= 0 && plan->slots[plan->slot[i]].filled)
      plan->written.push_back(static_cast<int>(i));
  for (share_slot& slot : plan->slots) {
    if (!slot.filled) continue;
    char member[64];
    if (write_slot(ctx, slot, member) != 0) {
      set_message(message, message_size, "写入 ZIP 失败：%s", member);
      plan->slots.clear();
      return -1;
    }
    slot = share_slot();
  }
  plan->slots.clear();
  ctx->report.written = ctx->written;
  return 0;
}
