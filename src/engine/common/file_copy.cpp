// Byte copy between two descriptors, through one buffer.
#include "engine/common/file_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <vector>

namespace {

// Each read asks for up to this many bytes (1 MiB), and the buffer is allocated once at this size.
constexpr size_t kCopyChunk = 1 << 20;

// Loops until every byte is written, because write may take only part of the buffer. It retries on
// EINTR. A zero-byte write gets errno EIO, so the caller sees an error rather than a loop that
// never advances.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int file_copy_fd(int in, int out, bool* read_failed) {
  // Cleared first, so a -1 from allocation or writing leaves it false.
  if (read_failed) *read_failed = false;
  std::vector<char> buffer;
  try {
    // An allocation failure becomes -1 with ENOMEM instead of an exception leaving the function.
    buffer.resize(kCopyChunk);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (read_failed) *read_failed = true;
      return -1;
    }
    // A zero-byte read is the end of input, and everything read so far has been written.
    if (n == 0) return 0;
    if (!write_all(out, buffer.data(), static_cast<size_t>(n))) return -1;
  }
}
