// The export's copy: temp file beside the destination, renamed when whole.
#include "desk/desk_copy.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/common/file_copy.h"
#include "engine/common/temp_beside.h"

namespace {

// Builds "path: reason" from strerror(code), for example "/tmp/a.zip: No such file or directory"
// for ENOENT; error may be null, and the result is always -1 so a caller can return it directly.
int fail(std::string* error, const std::string& path, int code) {
  if (error) *error = path + ": " + std::strerror(code);
  return -1;
}

}  // namespace

// A matching device and inode alone would also accept a hard link, so realpath of both must then
// be the same string; any stat or realpath failure, such as a destination that does not exist yet,
// gives false.
bool desk_is_source_path(const std::string& source, const std::string& destination) {
  struct stat src, dst;
  if (stat(source.c_str(), &src) != 0 || stat(destination.c_str(), &dst) != 0) return false;
  if (src.st_dev != dst.st_dev || src.st_ino != dst.st_ino) return false;
  std::unique_ptr<char, void (*)(void*)> a(realpath(source.c_str(), nullptr), std::free);
  std::unique_ptr<char, void (*)(void*)> b(realpath(destination.c_str(), nullptr), std::free);
  return a && b && std::strcmp(a.get(), b.get()) == 0;
}

int desk_copy_file(const std::string& source, const std::string& destination, std::string* error) {
  struct stat src, dst;
  if (stat(source.c_str(), &src) == 0 && stat(destination.c_str(), &dst) == 0 &&
      src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
    return 0;  // the user picked the result itself: it is already there
  }
  int in_fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return fail(error, source, errno);
  fd_closer in(in_fd);
  // The type is checked on the opened descriptor, so the file checked is the one that will be
  // read.
  if (fstat(in_fd, &src) != 0) return fail(error, source, errno);
  if (!S_ISREG(src.st_mode)) return fail(error, source, S_ISDIR(src.st_mode) ? EISDIR : EINVAL);

  char temp[PATH_MAX];
  int out_fd = temp_beside_create(destination.c_str(), 0666, temp, sizeof temp);
  if (out_fd < 0) return fail(error, destination, errno);
  fd_closer out(out_fd);
  bool read_failed = false;
  // errno is kept at once because the close and rename below overwrite it; read_failed decides
  // whether the source or the destination is named in the error.
  bool copied = file_copy_fd(in_fd, out_fd, &read_failed) == 0;
  int code = errno;
  if (copied && !out.close_now()) {
    copied = false;
    code = errno;
  }
  // The rename is the only step that touches destination, so any failure before it leaves the old
  // file there and only the temp file is removed.
  if (copied && rename(temp, destination.c_str()) != 0) {
    copied = false;
    code = errno;
  }
  if (!copied) {
    unlink(temp);
    return fail(error, read_failed ? source : destination, code);
  }
  return 0;
}
