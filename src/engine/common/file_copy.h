// Copying every byte from one open file to another, and the descriptors
// such a copy holds.
#pragma once
#include <unistd.h>

// Reads in from its offset to its end and writes every byte to out at its
// offset, retrying interrupted and short writes. Returns 0, or -1 with
// errno; *read_failed (when not null) tells whether reading in failed
// rather than writing out. Thread-safe.
int file_copy_fd(int in, int out, bool* read_failed);

// Closes a descriptor at the end of a scope.
class fd_closer {
 public:
  explicit fd_closer(int fd) : fd_(fd) {}
  ~fd_closer() {
    if (fd_ >= 0) close(fd_);
  }
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close failed, which may carry a failed
  // write.
  bool close_now() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};
