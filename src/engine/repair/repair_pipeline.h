// Members of a repair walk are deflated on worker threads while the job
// thread repairs the next file; the job thread appends them to the ZIP
// strictly in order, so names, counters and notes come out as if each
// member had been added at once. Without a running pipeline every call
// falls back to adding the member directly.
#pragma once
#include <cstdint>
#include <vector>

struct job_context;

// Runs a pipeline for the lifetime of the outermost guard of a walk.
class repair_pipeline_guard {
 public:
  explicit repair_pipeline_guard(job_context* ctx);
  ~repair_pipeline_guard();
  repair_pipeline_guard(const repair_pipeline_guard&) = delete;
  repair_pipeline_guard& operator=(const repair_pipeline_guard&) = delete;
  // repair_pipeline_flush when this guard runs the pipeline.
  void flush();

 private:
  bool owner_ = false;
};

// Waits until every member queued so far is in the ZIP (or booked as failed).
// Called before every other note, so that a refused member is noted in the
// order of its file.
void repair_pipeline_flush();

// The name the road notes a failure of the next file by.
void repair_pipeline_file(const char* note_name);
// That name, for notes about the file being repaired ("" when none was set).
const char* repair_pipeline_file_name();

// Adds a rewritten file as the next member "case/%06d.dcm" and counts it in
// ctx->written. Returns 0, or -1 with the member name in name_out (64
// bytes) when it could not be added. Through the pipeline a later failure
// of this member is booked like a failed file ("%s：写入 ZIP 失败：%s").
int repair_store_member(job_context* ctx, std::vector<uint8_t>* data, char* name_out);

// A split multi-frame file: its members are tagged with their frame number,
// and a member that fails to be added fails the whole split as the frame's
// own failure would; the members after it are dropped.
void repair_pipeline_split_begin();
void repair_pipeline_split_frame(uint32_t frame);
// True once a member of the current split has failed.
bool repair_pipeline_split_failed();
// Waits for the split's members. 0, or -1 with the first failed frame and
// its member name (64 bytes).
int repair_pipeline_split_end(uint32_t* failed_frame, char* name_out);
