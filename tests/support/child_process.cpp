// Child processes for tests of the built programs.
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// `environ` is the parent's own environment list; `child_start` copies it, minus the names that
// `env` changes, into the child's.
extern char** environ;

namespace {
// The serial gives each child in this process its own `childN.out` and `childN.err` names. It is
// atomic so that children started from several threads never share a number.
std::atomic<int> g_child_serial{0};
}

child_process child_start(const std::vector<std::string>& argv,
                          const std::vector<child_env_change>& env, const std::string& work_dir,
                          const std::string& cwd) {
  child_process child;
  int serial = g_child_serial.fetch_add(1);
  child.out_path = work_dir + "/child" + std::to_string(serial) + ".out";
  child.err_path = work_dir + "/child" + std::to_string(serial) + ".err";

  // Any inherited variable whose name appears in `env` is dropped, set or unset alike. Each change
  // that is not `unset` is then appended. For example, with PATH set to "/x" in `env`, the
  // inherited PATH goes and "PATH=/x" ends the list. An entry without '=' is compared as a whole
  // name.
  std::vector<std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string var = *e;
    std::string name = var.substr(0, var.find('='));
    bool changed = false;
    for (const auto& c : env) changed |= c.name == name;
    if (!changed) vars.push_back(var);
  }
  for (const auto& c : env)
    if (!c.unset) vars.push_back(c.name + "=" + c.value);

  // The pointers point into `argv` and `vars`, so both must live until `posix_spawn` returns.
  // `const_cast` is needed only because `posix_spawn` takes `char* const*`.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With standard input on `/dev/null`, a child that reads input gets end of file at once instead
  // of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, child.out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child.err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order, so the three opens above happen before this chdir. Relative
  // `out_path` and `err_path` therefore resolve against the parent's directory, not against `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  // This uses `posix_spawn` rather than `posix_spawnp`, so `args[0]` is not searched on PATH. When
  // the spawn fails, `pid` stays -1 but the output paths are still filled in.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) child.pid = pid;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

int child_wait(child_process* child, int timeout_ms) {
  if (child->pid <= 0) return -1;
  // The loop polls with WNOHANG every 10 ms: `r` is 0 while the child still runs. When the
  // deadline passes, the child is killed and reaped with a blocking wait, so no zombie is left.
  // Clearing `pid` makes any later call return -1 at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (true) {
    pid_t r = waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
      child->pid = -1;
      return status;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child->pid, SIGKILL);
      waitpid(child->pid, &status, 0);
      child->pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string child_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string child_read_fd(int fd) {
  std::string got;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    // Only EINTR is retried; any other read error ends the loop like end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

child_result child_run(const std::vector<std::string>& argv,
                       const std::vector<child_env_change>& env, const std::string& work_dir,
                       const std::string& cwd, int timeout_ms) {
  child_result result;
  child_process child = child_start(argv, env, work_dir, cwd);
  int status = child_wait(&child, timeout_ms);
  // `exit_code` keeps -1 after a timeout, a death by signal or a failed start. The output files
  // are still read, and a file that was never made reads as "".
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = child_read_file(child.out_path);
  result.err = child_read_file(child.err_path);
  return result;
}

int child_fork_with_file_limit(long limit, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Soft and hard limits are both `limit`. Once writes pass it, SIGXFSZ no longer kills the
    // child, so they fail with an error instead. Only the low 8 bits of `body`'s result reach the
    // parent: 256 reads back as 0.
    struct rlimit r = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(2);
    // `_exit` ends the child without running exit handlers or flushing stdio buffers copied from
    // the parent.
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string child_make_temp_dir(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // `mkdtemp` rewrites the XXXXXX in place, so it needs a writable, NUL-ended copy of the
  // template. An empty TMPDIR falls back to `/tmp` like an unset one.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  return buf.data();
}

void child_remove_tree(const std::string& path) {
  struct stat st;
  // `lstat` makes a symbolic link count as a file, so it is unlinked and never followed. Failures
  // are ignored: a directory that cannot be emptied stays behind.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        child_remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}
