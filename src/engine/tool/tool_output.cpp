// The job's result file: a temp file beside the output, renamed over it
// only once the ZIP is finalised, so that an interrupted or failed job
// never leaves a broken ZIP where the user's file was, and a pipe gets one
// whole ZIP or nothing.
#include "engine/tool/tool_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/common/file_copy.h"
#include "engine/common/temp_beside.h"
#include "engine/common/temp_folder.h"
#include "engine/common/text.h"
#include "engine/tool/tool.h"
#include "engine/zip/zip_writer.h"

namespace {

constexpr mode_t kNewFileMode = 0666;  // as fopen would create it, before the umask
constexpr mode_t kPrivateMode = 0600;  // every temp result file, until it is complete

// The temp file of the job in progress, for the callers' signal handlers:
// the path is written before armed is set and read only while it is set.
struct output_state {
  char temp[PATH_MAX];
  std::atomic<int> armed;
  std::atomic<int> committed;  // the result is in place
};
output_state g_output;
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

// Holds back the termination signals on this thread, so that a handler
// never sees a temp file half published or half removed; or, with every
// set, every signal that can be held back but those a fault of the
// program raises: no signal's default action then ends the process
// midway through what must be done whole.
class signal_hold {
 public:
  explicit signal_hold(bool every = false) {
    sigset_t set;
    sigemptyset(&set);
    if (every) {
      sigfillset(&set);
      for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, fault);
    } else {
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGHUP);
    }
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~signal_hold() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;

 private:
  sigset_t saved_;
};

// Secures size bytes of room in fd, a file of old_size bytes, without
// changing a byte of it. Returns 0 or the error number; a failure gives
// back the zeros it may have added past the old end.
int reserve_room(int fd, off_t size, off_t old_size) {
  if (size <= 0) return 0;
  int err;
  do {
    err = posix_fallocate(fd, 0, size);
  } while (err == EINTR);
  if (err == 0) return 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > old_size && ftruncate(fd, old_size) != 0) {
    // Only zeros past the old end stay; the old bytes are as they were.
  }
  return err;
}

// Copies the finished result at temp into target, which keeps its inode
// and permission bits. Its old bytes are overwritten only once the new
// ones have room: *space_refused tells that they had none and the target
// is as it was. Returns 0, or -1 with errno.
int copy_into(const char* temp, const char* target, bool* space_refused) {
  fd_closer in(open(temp, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return -1;
  struct stat in_st;
  if (fstat(in.get(), &in_st) != 0) return -1;
  fd_closer out(open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (out.get() < 0) return -1;
  struct stat out_st;
  if (fstat(out.get(), &out_st) != 0) return -1;
  if (!S_ISREG(out_st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (int err = reserve_room(out.get(), in_st.st_size, out_st.st_size)) {
    *space_refused = true;
    errno = err;
    return -1;
  }
  if (file_copy_fd(in.get(), out.get(), nullptr) != 0) return -1;
  if (in_st.st_size < out_st.st_size && ftruncate(out.get(), in_st.st_size) != 0) return -1;
  return out.close_now() ? 0 : -1;
}

// A reader that has gone away makes writes to a pipe fail with EPIPE
// instead of ending the process, which then fails the job as any failed
// write does.
class pipe_signal_hold {
 public:
  pipe_signal_hold() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~pipe_signal_hold() {
    if (!was_pending_) {
      // Take the SIGPIPE a failed write raised, so that it does not end
      // the process once unblocked.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      const struct timespec no_wait = {0, 0};
      while (sigtimedwait(&set, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  pipe_signal_hold(const pipe_signal_hold&) = delete;
  pipe_signal_hold& operator=(const pipe_signal_hold&) = delete;

 private:
  sigset_t saved_;
  bool was_pending_ = false;
};

// Writes the finished result at temp to the device or pipe sink, which is
// closed. Returns 0, or -1 with errno.
int copy_to_sink(const char* temp, int sink) {
  fd_closer out(sink);
  fd_closer in(open(temp, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return -1;
  int result;
  int saved;
  {
    pipe_signal_hold hold;
    result = file_copy_fd(in.get(), out.get(), nullptr);
    saved = errno;
  }
  if (!out.close_now() && result == 0) return -1;
  errno = saved;
  return result;
}

// Permission bits of a file this process creates with 0666: its umask is
// read from /proc, as asking umask() for it would change it for every
// thread for a moment. Private when it cannot be read.
mode_t created_file_mode() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return kPrivateMode;
  mode_t mode = kPrivateMode;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned mask = 0;
    if (std::sscanf(line, "Umask: %o", &mask) == 1) {
      mode = kNewFileMode & ~static_cast<mode_t>(mask);
      break;
    }
  }
  std::fclose(f);
  return mode;
}

// The file the output path stands for: a symbolic link to an existing file
// is followed, as writing through the path used to do.
std::string resolve_target(const char* output) {
  struct stat link_st, st;
  if (lstat(output, &link_st) == 0 && S_ISLNK(link_st.st_mode) && stat(output, &st) == 0) {
    std::unique_ptr<char, void (*)(void*)> real(realpath(output, nullptr), std::free);
    if (real) return real.get();
  }
  return output;
}

}  // namespace

tool_output::~tool_output() { tool_output_discard(this); }

namespace {

// A private temp file in the temp folder named after target, published for
// tool_signal_cleanup. Returns 0, or -1 with errno.
int open_stand_in(tool_output* out) {
  std::string stand_in = std::string(temp_folder()) + "/" + base_name(out->target.c_str());
  signal_hold hold;
  int fd = temp_beside_create(stand_in.c_str(), kPrivateMode, g_output.temp, sizeof g_output.temp);
  if (fd < 0) return -1;
  g_output.armed.store(1, std::memory_order_release);
  out->fd = fd;
  out->temp = g_output.temp;
  return 0;
}

}  // namespace

int tool_output_open(const char* output, tool_output* out) {
  tool_output_discard(out);
  g_output.committed.store(0, std::memory_order_release);
  out->copy_back = false;
  out->space_refused = false;
  out->target_touched = false;
  out->target = resolve_target(output);
  struct stat st;
  bool existing = false;
  if (stat(out->target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      // A device or pipe gets the ZIP's bytes once, when the job is done:
      // opened now, once, so that a pipe's reader sees one writer and an
      // end, also when the job fails.
      out->sink = open(output, O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (out->sink < 0) return -1;
      if (open_stand_in(out) != 0) {
        int saved = errno;
        tool_output_discard(out);
        errno = saved;
        return -1;
      }
      return 0;
    }
    // A file the user may not write stays as it is, as before.
    if (faccessat(AT_FDCWD, out->target.c_str(), W_OK, AT_EACCESS) != 0) return -1;
    out->mode = st.st_mode & 0777;
    existing = true;
  } else if (errno != ENOENT) {
    return -1;
  } else {
    out->mode = created_file_mode();
  }

  // Private until it is complete; it takes its final permission bits just
  // before the rename.
  signal_hold hold;
  int fd = temp_beside_create(out->target.c_str(), kPrivateMode, g_output.temp,
                              sizeof g_output.temp);
  if (fd < 0 && errno == EACCES && existing) {
    // A writable file in a folder the user may not write to: nothing can be
    // made beside it, so the result waits in the temp folder and its bytes
    // go into the file once the job is done.
    out->copy_back = true;
    return open_stand_in(out);
  }
  if (fd < 0) return -1;
  g_output.armed.store(1, std::memory_order_release);
  out->fd = fd;
  out->temp = g_output.temp;
  return 0;
}

int tool_output_writer(tool_output* out, zip_writer** writer) {
  if (out->fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (ftruncate(out->fd, 0) != 0 || lseek(out->fd, 0, SEEK_SET) != 0) return -1;
  int fd = fcntl(out->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  return zip_writer_open_fd(writer, fd);
}

const char* tool_output_written_path(const tool_output* out, const char* output) {
  return out->temp.empty() ? output : out->temp.c_str();
}

int tool_output_commit(tool_output* out) {
  if (out->temp.empty()) {
    errno = EBADF;
    return -1;
  }
  int result = 0;
  if (out->sink >= 0) {
    // Not held: a reader that stops reading must not keep Ctrl+C away.
    int sink = out->sink;
    out->sink = -1;
    result = copy_to_sink(out->temp.c_str(), sink);
    if (result == 0) g_output.committed.store(1, std::memory_order_release);
    out->target_touched = result != 0;
  } else if (out->copy_back) {
    // The user's file is overwritten in place: any signal that comes
    // meanwhile (SIGQUIT, SIGUSR1 as well) is held back until the bytes
    // are in and the temp file is gone; it then finds the job committed.
    // Only SIGKILL can cut the copy.
    signal_hold hold(true);
    result = copy_into(out->temp.c_str(), out->target.c_str(), &out->space_refused);
    if (result == 0) g_output.committed.store(1, std::memory_order_release);
    out->target_touched = result != 0 && !out->space_refused;
    int saved = errno;
    tool_output_discard(out);
    errno = saved;
    return result;
  } else {
    signal_hold hold;
    // A failure leaves the result private, never wider than meant.
    (void)fchmod(out->fd, out->mode);
    if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
      result = -1;
    } else {
      g_output.armed.store(0, std::memory_order_release);
      g_output.committed.store(1, std::memory_order_release);
      out->temp.clear();
    }
  }
  int saved = errno;
  tool_output_discard(out);
  errno = saved;
  return result;
}

void tool_output_discard(tool_output* out) {
  if (out->fd >= 0) {
    close(out->fd);
    out->fd = -1;
  }
  if (out->sink >= 0) {
    close(out->sink);
    out->sink = -1;
  }
  if (out->temp.empty()) return;
  signal_hold hold;
  unlink(out->temp.c_str());
  g_output.armed.store(0, std::memory_order_release);
  out->temp.clear();
}

void tool_signal_cleanup() {
  if (g_output.armed.load(std::memory_order_acquire)) unlink(g_output.temp);
}

bool tool_result_committed() { return g_output.committed.load(std::memory_order_acquire) != 0; }
