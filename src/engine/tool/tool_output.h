// The result file of one job (internal to the job driver): written to a
// temp file and put in place of the output only when the job is done.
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
                       // for copy_back and for a device or pipe
  bool copy_back = false;  // target is a writable file in a folder that
                           // takes no new file: committing copies the temp
                           // file's bytes into it
  int fd = -1;             // open on temp
  int sink = -1;           // the output when it is a device or pipe, opened
                           // once: committing writes the ZIP's bytes to it
  mode_t mode = 0600;      // permission bits the result takes at rename
  bool space_refused = false;  // commit found no room for the copy_back
                               // bytes; target kept its own (errno tells why)
  bool target_touched = false;  // a failed commit had already written part
                                // of the ZIP to target (copy_back) or sink
  tool_output() = default;
  tool_output(const tool_output&) = delete;
  tool_output& operator=(const tool_output&) = delete;
  ~tool_output();
};

// Prepares the result of a job writing output: a new private temp file
// beside the file it replaces, or in the temp folder when its own folder
// takes no new file or the output is a device or pipe, which is opened
// here, once (a pipe waits for its reader). Refuses a folder and an
// existing file that may not be written. Returns 0, or -1 with errno.
// The temp path is kept for tool_signal_cleanup until commit or discard.
// One job per process at a time.
int tool_output_open(const char* output, tool_output* out);

// A writer for one pass, over the temp file emptied. Returns 0, or -1 with
// errno.
int tool_output_writer(tool_output* out, zip_writer** writer);

// The path where the pass's result can be measured.
const char* tool_output_written_path(const tool_output* out, const char* output);

// Puts the result in place: renames the temp file over the target, copies
// its bytes into the target for copy_back (the room for them secured
// first, so that a full disk leaves the target's bytes as they were), or
// writes them to the device or pipe. Returns 0, or -1 with errno after
// removing the temp file. A job that failed discards its temp file
// instead, so the target keeps its bytes and a pipe gets none.
int tool_output_commit(tool_output* out);

// Removes the temp file, if any, and closes the device or pipe. Safe to
// call more than once.
void tool_output_discard(tool_output* out);
