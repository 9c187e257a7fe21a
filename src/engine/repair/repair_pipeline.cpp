// Deflating members on worker threads, appending them in order.
#include "engine/repair/repair_pipeline.h"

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

#include "engine/tool/tool.h"
#include "engine/zip/zip_writer.h"

namespace {

constexpr unsigned kMaxWorkers = 4;
// Uncompressed bytes queued at once, so memory stays small whatever the
// package; a larger member waits until it is alone.
constexpr size_t kQueueBytes = 24u << 20;
constexpr size_t kQueueMembers = 16;

struct pending_member {
  std::vector<uint8_t> data;  // freed by the worker once deflated
  zip_member packed;
  int state = 0;  // 0 queued, 1 deflated, -1 deflate failed
  size_t bytes = 0;
  std::string note_name;
  uint32_t frame = 0;  // 1-based frame of a split, else 0
};

struct member_pipeline {
  job_context* ctx = nullptr;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable member_done;
  std::deque<pending_member*> work;  // guarded by mutex
  bool stop = false;                 // guarded by mutex
  std::vector<std::thread> workers;

  // Job thread only.
  std::deque<std::unique_ptr<pending_member>> order;
  size_t queued_bytes = 0;
  int32_t appended = 0;
  std::string note_name;
  bool in_split = false;
  uint32_t frame = 0;
  bool split_failed = false;
  uint32_t split_failed_frame = 0;
  char split_failed_name[64] = {0};
};

member_pipeline* g_pipeline = nullptr;

void worker_main(member_pipeline* p) {
  std::unique_lock<std::mutex> lock(p->mutex);
  for (;;) {
    p->work_ready.wait(lock, [p] { return p->stop || !p->work.empty(); });
    if (p->work.empty()) return;
    pending_member* m = p->work.front();
    p->work.pop_front();
    lock.unlock();
    int rc = zip_member_compress(m->data.data(), m->data.size(), &m->packed);
    std::vector<uint8_t>().swap(m->data);
    lock.lock();
    m->state = rc == 0 ? 1 : -1;
    p->member_done.notify_all();
  }
}

// Appends the head member, or books its failure as the direct add would.
void finish_head(member_pipeline* p) {
  pending_member* m = p->order.front().get();
  job_context* ctx = p->ctx;
  char name[64];
  std::snprintf(name, sizeof name, "case/%06d.dcm", p->appended + 1);
  const bool dropped = m->frame != 0 && p->split_failed;
  if (!dropped && m->state == 1 && zip_writer_append(ctx->zip, name, &m->packed) == 0) {
    p->appended++;
  } else {
    ctx->written--;  // counted when queued
    if (dropped) {
      // A member after the failed frame of its split: never added.
    } else if (m->frame != 0) {
      p->split_failed = true;
      p->split_failed_frame = m->frame;
      std::memcpy(p->split_failed_name, name, sizeof name);
    } else {
      ctx->report.failed += 1;
      append_named_note(&ctx->report, m->note_name.c_str(), "写入 ZIP 失败：%s", name);
    }
  }
  p->queued_bytes -= m->bytes;
  p->order.pop_front();
}

// Appends finished members from the head. Waits for the head when all is
// set, or while the queue has no room for incoming more bytes.
void drain(member_pipeline* p, bool all, size_t incoming) {
  while (!p->order.empty()) {
    pending_member* head = p->order.front().get();
    {
      std::unique_lock<std::mutex> lock(p->mutex);
      if (head->state == 0) {
        const bool full = p->order.size() >= kQueueMembers ||
                          p->queued_bytes + incoming > kQueueBytes;
        if (!all && !full) return;
        p->member_done.wait(lock, [head] { return head->state != 0; });
      }
    }
    finish_head(p);
  }
}

void stop_workers(member_pipeline* p) {
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->stop = true;
  }
  p->work_ready.notify_all();
  for (std::thread& t : p->workers) t.join();
  p->workers.clear();
}

}  // namespace

repair_pipeline_guard::repair_pipeline_guard(job_context* ctx) {
  if (g_pipeline) return;
  std::unique_ptr<member_pipeline> p(new (std::nothrow) member_pipeline);
  if (!p) return;
  p->ctx = ctx;
  p->appended = ctx->written;
  unsigned cpus = std::thread::hardware_concurrency();
  unsigned count = cpus > 1 ? cpus - 1 : 1;
  if (count > kMaxWorkers) count = kMaxWorkers;
  try {
    for (unsigned i = 0; i < count; ++i) p->workers.emplace_back(worker_main, p.get());
  } catch (const std::system_error&) {
  }
  if (p->workers.empty()) return;  // members are then added directly
  g_pipeline = p.release();
  owner_ = true;
}

repair_pipeline_guard::~repair_pipeline_guard() {
  if (!owner_) return;
  member_pipeline* p = g_pipeline;
  drain(p, true, 0);
  stop_workers(p);
  g_pipeline = nullptr;
  delete p;
}

void repair_pipeline_guard::flush() {
  if (owner_) drain(g_pipeline, true, 0);
}

void repair_pipeline_flush() {
  if (g_pipeline) drain(g_pipeline, true, 0);
}

void repair_pipeline_file(const char* note_name) {
  if (g_pipeline) g_pipeline->note_name = note_name;
}

const char* repair_pipeline_file_name() { return g_pipeline ? g_pipeline->note_name.c_str() : ""; }

namespace {

// Adds a member on the job thread once everything queued before it is done.
int add_directly(member_pipeline* p, job_context* ctx, const std::vector<uint8_t>& data,
                 char* name_out) {
  drain(p, true, 0);
  if (p->in_split && p->split_failed) {
    // An earlier frame of this split was refused: nothing after it goes in.
    std::snprintf(name_out, 64, "case/%06d.dcm", ctx->written + 1);
    return -1;
  }
  int rc = tool_add_member(ctx, data.data(), data.size(), name_out);
  p->appended = ctx->written;
  return rc;
}

}  // namespace

int repair_store_member(job_context* ctx, std::vector<uint8_t>* data, char* name_out) {
  member_pipeline* p = g_pipeline;
  if (!p || p->ctx != ctx) return tool_add_member(ctx, data->data(), data->size(), name_out);
  const size_t bytes = data->size();
  // A member larger than the queue goes alone, so memory stays as without
  // the pipeline: the file, its rewrite and the deflated bytes.
  if (bytes > kQueueBytes) return add_directly(p, ctx, *data, name_out);
  drain(p, false, bytes);
  std::unique_ptr<pending_member> m;
  pending_member* raw = nullptr;
  try {
    m = std::make_unique<pending_member>();
    m->note_name = p->note_name;
    m->bytes = bytes;
    m->frame = p->in_split ? p->frame : 0;
    m->data = std::move(*data);
    raw = m.get();
    p->order.push_back(std::move(m));
    std::lock_guard<std::mutex> lock(p->mutex);
    p->work.push_back(raw);
  } catch (const std::bad_alloc&) {
    // Not queued: take the bytes back and add the member directly.
    if (m) {
      if (m->data.size() == bytes) *data = std::move(m->data);
    } else if (raw) {
      *data = std::move(raw->data);
      p->order.pop_back();
    }
    return add_directly(p, ctx, *data, name_out);
  }
  p->queued_bytes += bytes;
  p->work_ready.notify_one();
  ctx->written++;
  return 0;
}

void repair_pipeline_split_begin() {
  member_pipeline* p = g_pipeline;
  if (!p) return;
  p->in_split = true;
  p->frame = 0;
  p->split_failed = false;
}

void repair_pipeline_split_frame(uint32_t frame) {
  if (g_pipeline) g_pipeline->frame = frame;
}

bool repair_pipeline_split_failed() { return g_pipeline && g_pipeline->split_failed; }

int repair_pipeline_split_end(uint32_t* failed_frame, char* name_out) {
  member_pipeline* p = g_pipeline;
  if (!p) return 0;
  drain(p, true, 0);
  const bool failed = p->split_failed;
  if (failed) {
    *failed_frame = p->split_failed_frame;
    std::memcpy(name_out, p->split_failed_name, sizeof p->split_failed_name);
  }
  p->in_split = false;
  p->frame = 0;
  p->split_failed = false;
  return failed ? -1 : 0;
}
