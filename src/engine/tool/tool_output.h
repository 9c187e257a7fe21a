// The result file of one job (internal to the job driver): written to a
// temp file beside the output and renamed over it only when the job is
// done.
#pragma once
#include <sys/types.h>

#include <string>

struct zip_writer;

// Where one job's result goes. The destructor removes a temp file that was
// not committed.
struct tool_output {
  std::string target;  // the file the result replaces: the output path, or
                       // the file that the output's symbolic link names
  std::string temp;    // the temp file beside target, or in the temp folder
                       // when copy_back is set; empty when the output is a
                       // device or pipe, written in place
  bool copy_back = false;  // target is a writable file in a folder that
                           // takes no new file: committing copies the temp
                           // file's bytes into it
  int fd = -1;             // open on temp
  tool_output() = default;
  tool_output(const tool_output&) = delete;
  tool_output& operator=(const tool_output&) = delete;
  ~tool_output();
};

// Prepares the result of a job writing output: a new temp file beside the
// file it replaces (in the temp folder when its own folder takes no new
// file), or nothing for a device or pipe. Refuses a folder and an existing
// file that may not be written. Returns 0, or -1 with errno.
// The temp path is kept for tool_signal_cleanup until commit or discard.
// One job per process at a time.
int tool_output_open(const char* output, tool_output* out);

// A writer for one pass: the temp file emptied, or the output opened anew.
// Returns 0, or -1 with errno.
int tool_output_writer(tool_output* out, const char* output, zip_writer** writer);

// The path where the pass's result can be measured.
const char* tool_output_written_path(const tool_output* out, const char* output);

// Renames the temp file over the target, or copies its bytes into the
// target for copy_back. Returns 0, or -1 with errno after removing the
// temp file. Nothing to do for an output written in place. A job that
// failed discards its temp file instead, so the target keeps its bytes.
int tool_output_commit(tool_output* out);

// Removes the temp file, if any. Safe to call more than once.
void tool_output_discard(tool_output* out);
