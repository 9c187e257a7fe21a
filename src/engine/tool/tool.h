// Job driver records and the helpers every road shares.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/common/expansion.h"

struct zip_writer;

// One job's settings; callers zero the whole record first.
struct job_options {
  int32_t mode;        // 1 share; anything else repair
  double size_mb;      // share target (or this pass's aim) in MB
  int32_t deid;        // 1 by default; read by nothing in the engine
  int32_t keep_color;  // repair: rewrite colour single-frame files
  int32_t factor;      // share: forced downsampling factor when > 0
  int32_t stride;      // share: with a forced factor, keep 1 slice in stride
  int32_t reserved;    // always 0
};

// Where one line of the notes stands, and its file's name apart from its
// text (job_report::note_records), so that a reader can leave the package's
// names out without parsing them from the text.
struct note_record {
  uint16_t start;        // offset of the line in notes
  uint16_t length;       // bytes of the line, its "\n" not counted
  uint16_t name_at;      // with kNoteNamed: the name's offset within the line
  uint16_t name_length;  // ... and its bytes (as the notes show them)
  uint8_t flags;         // kNote* bits
};

inline constexpr uint8_t kNoteNamed = 1;   // the line names a file at name_at
inline constexpr uint8_t kNoteCut = 2;     // cut short at the notes' limit
// The line may carry a name that is not at name_at (a library's text, a
// "%s：" line written without append_named_note): no reader can tell it.
inline constexpr uint8_t kNoteOpaque = 4;
// Lines past this many get no record.
inline constexpr int kNoteRecordMax = 256;

// One job's outcome.
struct job_report {
  int32_t entries;
  int32_t dicom;
  int32_t written;
  int32_t skipped_color;
  int32_t skipped_multiframe;
  int32_t split_files;
  int32_t expanded_frames;
  int32_t skipped_syntax;
  int32_t failed;
  double input_mb;
  double output_mb;
  int32_t series;
  int32_t series_slices;
  int32_t factor;
  int32_t stride;
  char format[64];
  char notes[2048];
  int32_t causes;  // kCause* bits: reasons the result is partial
  int32_t skipped_nonimage;  // DICOM files without pixel data (DICOMDIR, reports...) skipped
  // One record per note line, in order, as the append_* functions below
  // wrote it; text put into notes otherwise has none.
  int32_t note_count;
  note_record note_records[kNoteRecordMax];
};

// Causes a job met (job_report::causes). A job that wrote
// images despite one of them holds only part of its package, or of an image.
inline constexpr int32_t kCauseEncrypted = 1;   // encrypted entries not read
inline constexpr int32_t kCauseIncomplete = 2;  // archive cut short (download broken off)
inline constexpr int32_t kCauseSplit = 4;       // one volume of a split archive
inline constexpr int32_t kCauseExpansion = 8;   // an expansion stopped (bomb guard or size limit)
inline constexpr int32_t kCauseZeroFilled = 16; // an image's missing pixel bytes written as zeros
inline constexpr int32_t kCauseFrameFailed = 32; // damaged frames of a multi-frame file not written

// The working record of one pass, handed to the roads.
struct job_context {
  zip_writer* zip;
  job_options options;
  job_report report;
  int32_t written;  // members added so far; the next is written + 1
  int32_t nested_too_deep;  // archives inside nested archives, not opened
  uint64_t folder_bytes;    // bytes of the files a folder walk read
  // What the current walk over the package may still make of it; its
  // stops are kept from walk to walk.
  expansion_budget budget;
};

// Starts the expansion budget of a walk over the package, keeping the
// count of the stops before it.
void tool_budget_start(job_context* ctx);
// Sets kCauseExpansion in the report once the budget or a size limit has
// stopped something.
void tool_budget_causes(job_context* ctx);

// Runs one job (one to three passes). 0 done, -1 failed with the reason in
// message (cut to message_size). A job whose result holds no image fails,
// and so does one whose input is one volume of a split archive, whatever
// it held. Runs on the caller's thread; one job per
// process at a time. A job whose output is its input, or a file its folder
// walk reads, is refused before anything is written. The result is written
// to a temp file beside the output and renamed over it once the job is
// done; a failed job leaves the output as it was (or absent) and reports
// no output size (output_mb 0). A writable output in a folder that takes
// no new file gets the result's bytes copied in, once there is room for
// them. An output that is a device or pipe is opened once and gets the
// finished ZIP's bytes, or none when the job fails.
int tool_run(const char* input, const char* output, const job_options* options,
             job_report* report, char* message, size_t message_size);

// tool_run with one pass only.
int tool_run_once(const char* input, const char* output, const job_options* options,
                  job_report* report, char* message, size_t message_size);

// Removes the temp result file of the job in progress, if any. Only
// async-signal-safe calls: for the callers' SIGINT, SIGTERM and SIGHUP
// handlers, which then end the process.
void tool_signal_cleanup();

// True once the job in progress has put its result in place: the output
// is replaced, so the job is done whatever comes, and a handler should let
// it finish and report. Async-signal-safe.
bool tool_result_committed();

// The share mode's correction step. caller holds the caller's options (mode,
// factor, target size_mb); a pass that aimed at aim gave output_mb. Returns
// 1 with the next pass's aim in *next_aim (clamped to 2..400) when a further
// pass is due, else 0. tool_run allows at most three passes in all.
int tool_next_aim(const job_options* caller, double output_mb, double aim, double* next_aim);

struct archive_reader;
enum class archive_fault;

// The causes already noted for one archive (outer or nested).
struct archive_causes {
  bool encrypted = false;
  bool incomplete = false;
  bool split = false;
  bool halted = false;
};

// After a failed archive_reader_next or read on reader: when the archive
// tells the cause (encryption, a split volume or an archive cut short, the
// rest not read for the budget), notes it once per archive, led by the
// base name of owner (a nested archive's entry path) when given, adds it
// to report->causes and returns it; else returns archive_fault::none
// without a note.
archive_fault note_archive_cause(job_report* report, const archive_reader* reader,
                                 const char* owner, archive_causes* causes);

// A job's failure text for causes, the report's kCause* bits, when it
// wrote nothing: the text of the cause the user has to mend first; "" when
// causes is 0.
const char* job_cause_text(int32_t causes);

// After a failed read on reader: when the expansion guard or the size
// limit stopped the entry, notes "%s：%s" with the entry's base name and
// the reader's reason, sets kCauseExpansion and returns true; else false
// without a note.
bool note_stopped_entry(job_report* report, const archive_reader* reader, const char* name,
                        const char* reason);

// Progress counters: how far the whole job has come, in KiB of the input
// archive, and the archive's size in KiB (0 until known). done never passes
// total and never moves backwards until the next reset, which tool_run does
// at the start of a job. Written by the job's thread, read from any thread
// without a lock.
void tool_progress_reset();
void tool_progress_get(int* done, int* total);
// Starts a pass of the job; last when no correction pass can follow it.
void tool_progress_pass(bool last);
// Starts walk index (from 0) of the walks over the input that the pass makes.
void tool_progress_walk(int index, int walks);
// The progress step for an entry the walk's reader has just yielded.
void tool_progress_entry(archive_reader* reader);
// The current walk, given a share of its pass in case another walk
// follows, turns out to be the pass's last: what is left of the pass is
// spread over what is left of the walk, from where the figure stands.
void tool_progress_walk_is_last();
// Places done at part (0 to 1) of the way through the entry the walk's
// reader last yielded and has since read whole (an archive nested in it).
void tool_progress_inner(archive_reader* reader, double part);
// Places done at consumed_bytes of total_bytes within the current walk.
void tool_progress_step(int64_t consumed_bytes, int64_t total_bytes);
// Test hook: when set, called on the job's thread after each entry's step.
extern void (*g_progress_probe)();

// Notes. Each appends one printf-style line to report->notes (at most
// 2047 bytes in all; a line that does not fit is cut, and once the text is
// full further lines are dropped) and records it in report->note_records.
// A line that mentions a file of the package (an entry's base name, a
// nested archive, a member, a folder's file) must say so through
// append_named_note or append_note_naming, never by putting the name in
// with "%s", so that the diagnostics can leave the name out.
//
// A line that names no file: only engine texts and numbers in it. A format
// that begins with "%s：" is a file's line not yet written by name: it is
// kept out of the diagnostics.
void append_note(job_report* report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A line about the file name: "name：" and then the text, as
//   append_named_note(report, base_name(path), "多帧拆分失败：%s", error);
// writes "IM0001：多帧拆分失败：…" like append_note(report, "%s：多帧拆分失败：%s",
// base_name(path), error) would.
void append_named_note(job_report* report, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A line lead + name, the name closing it ("读取失败：" + name).
void append_note_naming(job_report* report, const char* lead, const char* name);
// The general form: lead, then name (null: none), then the text. flags may
// add kNoteOpaque for a text the engine cannot vouch for (a library's
// message that may quote a path).
void append_note_parts(job_report* report, const char* lead, const char* name, uint8_t flags,
                       const char* format, ...) __attribute__((format(printf, 5, 6)));
// True when a library's text may quote a name or a path: it holds a quote,
// a backtick or a path separator. Such a text makes its note kNoteOpaque.
bool note_text_may_name(const char* text);
// Takes the whole lines from offset begin to end out of the notes, with
// their records.
void notes_drop(job_report* report, size_t begin, size_t end);
// Puts line (an engine text naming no file, ended by "\n") into the notes
// at offset at, the start of a line, where it was due before later notes
// were added; the text keeps its limit, losing whole lines at its end.
void notes_insert(job_report* report, size_t at, const char* line);

// 1 when an entry name is to be ignored, else 0.
int is_junk_name(const char* name);

// The DICOM sniff applied to every file read whole.
bool looks_like_dicom(const uint8_t* data, size_t size);

// Adds data as the next member "case/%06d.dcm" and counts it in ctx->written.
// Returns 0, or -1 when the ZIP writer fails; name_out (64 bytes, may be
// null) receives the member name either way.
int tool_add_member(job_context* ctx, const void* data, size_t size, char* name_out);

// The roads, run by tool_run_once between creating and finalising the ZIP.
// Each returns 0, or -1 with a text in message.
int run_repair_directory(job_context* ctx, const char* folder, char* message,
                         size_t message_size);
// 1 when run_repair_directory on folder would read the file (dev, ino),
// else 0. Reads no file.
int repair_directory_reads(const char* folder, dev_t dev, ino_t ino);
int run_repair_archive(job_context* ctx, const char* input, char* message,
                       size_t message_size);
int run_share_road(job_context* ctx, const char* input, char* message,
                   size_t message_size);
