// The job's result file: a temp file beside the output, renamed over it
// only once the ZIP is finalised, so that an interrupted or failed job
// never leaves a broken ZIP where the user's file was.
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
constexpr mode_t kPrivateMode = 0600;  // a result waiting in the shared temp folder

// The temp file of the job in progress, for the callers' signal handlers:
// the path is written before armed is set and read only while it is set.
struct output_state {
  char temp[PATH_MAX];
  std::atomic<int> armed;
};
output_state g_output;
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

// Holds back the termination signals on this thread, so that a handler
// never sees a temp file half published or half removed.
class signal_hold {
 public:
  signal_hold() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~signal_hold() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;

 private:
  sigset_t saved_;
};

// Copies the finished result at temp into target, which keeps its inode
// and permission bits. Returns 0, or -1 with errno.
int copy_into(const char* temp, const char* target) {
  int in = open(temp, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = open(target, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    int saved = errno;
    close(in);
    errno = saved;
    return -1;
  }
  int result = file_copy_fd(in, out, nullptr);
  int saved = errno;
  close(in);
  // A failed close may carry a failed write.
  if (close(out) != 0 && result == 0) {
    result = -1;
    saved = errno;
  }
  errno = saved;
  return result;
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

int tool_output_open(const char* output, tool_output* out) {
  tool_output_discard(out);
  out->copy_back = false;
  out->target = resolve_target(output);
  struct stat st;
  mode_t mode = kNewFileMode;
  bool existing = false;
  if (stat(out->target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (!S_ISREG(st.st_mode)) return 0;  // a device or pipe takes the bytes as they come
    // A file the user may not write stays as it is, as before.
    if (faccessat(AT_FDCWD, out->target.c_str(), W_OK, AT_EACCESS) != 0) return -1;
    mode = st.st_mode & 0777;
    existing = true;
  } else if (errno != ENOENT) {
    return -1;
  }

  signal_hold hold;
  int fd = temp_beside_create(out->target.c_str(), mode, g_output.temp, sizeof g_output.temp);
  if (fd < 0 && errno == EACCES && existing) {
    // A writable file in a folder the user may not write to: nothing can be
    // made beside it, so the result waits in the temp folder, private, and
    // its bytes go into the file once the job is done.
    std::string stand_in = std::string(temp_folder()) + "/" + base_name(out->target.c_str());
    fd = temp_beside_create(stand_in.c_str(), kPrivateMode, g_output.temp, sizeof g_output.temp);
    if (fd < 0) return -1;
    g_output.armed.store(1, std::memory_order_release);
    out->fd = fd;
    out->temp = g_output.temp;
    out->copy_back = true;
    return 0;
  }
  if (fd < 0) return -1;
  g_output.armed.store(1, std::memory_order_release);
  out->fd = fd;
  out->temp = g_output.temp;
  // The replacement keeps the old file's permission bits, which the umask
  // may have narrowed.
  if (existing) fchmod(fd, mode);
  return 0;
}

int tool_output_writer(tool_output* out, const char* output, zip_writer** writer) {
  if (out->fd < 0) return zip_writer_open(writer, output);
  if (ftruncate(out->fd, 0) != 0 || lseek(out->fd, 0, SEEK_SET) != 0) return -1;
  int fd = fcntl(out->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  return zip_writer_open_fd(writer, fd);
}

const char* tool_output_written_path(const tool_output* out, const char* output) {
  return out->temp.empty() ? output : out->temp.c_str();
}

int tool_output_commit(tool_output* out) {
  if (out->temp.empty()) return 0;
  int result = 0;
  if (out->copy_back) {
    signal_hold hold;
    result = copy_into(out->temp.c_str(), out->target.c_str());
  } else {
    signal_hold hold;
    if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
      result = -1;
    } else {
      g_output.armed.store(0, std::memory_order_release);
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
  if (out->temp.empty()) return;
  signal_hold hold;
  unlink(out->temp.c_str());
  g_output.armed.store(0, std::memory_order_release);
  out->temp.clear();
}

void tool_signal_cleanup() {
  if (g_output.armed.load(std::memory_order_acquire)) unlink(g_output.temp);
}
