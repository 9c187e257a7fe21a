// Runs a program of the build as a child process for tests: arguments
// without a shell, chosen environment changes, output captured in files.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct child_env_change {
  std::string name;
  std::string value;
  bool unset = false;
};

struct child_process {
  pid_t pid = -1;
  std::string out_path;  // the child's standard output
  std::string err_path;  // its standard error
};

// Starts argv[0] (a path) with argv; stdout and stderr go to files made in
// work_dir. The child runs in cwd when it is not empty. Returns a child
// with pid -1 when it cannot start.
child_process child_start(const std::vector<std::string>& argv,
                          const std::vector<child_env_change>& env, const std::string& work_dir,
                          const std::string& cwd = "");

// Waits up to timeout_ms for the child to end; returns its wait status, or
// -1 after killing it when the time ran out.
int child_wait(child_process* child, int timeout_ms);

// The whole content of a file ("" when missing).
std::string child_read_file(const std::string& path);

// Everything read from fd until its end (a pipe's last writer gone); fd
// is then closed.
std::string child_read_fd(int fd);

struct child_result {
  int exit_code = -1;  // -1 unless it exited normally
  std::string out;
  std::string err;
};

// child_start + child_wait + the captured output.
child_result child_run(const std::vector<std::string>& argv,
                       const std::vector<child_env_change>& env, const std::string& work_dir,
                       const std::string& cwd = "", int timeout_ms = 60000);

// Runs body in a forked child under a file size limit of limit bytes, with
// SIGXFSZ ignored, so every write past it fails as on a full disk. The
// child exits with body's result (2 when the limit cannot be set); returns
// that exit status, or -1 when the child could not run or did not exit.
int child_fork_with_file_limit(long limit, const std::function<int()>& body);

// A fresh directory under the system temp dir ("" on failure).
std::string child_make_temp_dir(const char* tag);

// Removes a directory tree (for test clean-up).
void child_remove_tree(const std::string& path);
