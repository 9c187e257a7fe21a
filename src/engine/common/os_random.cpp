// Random bytes from the operating system: getentropy, else /dev/urandom.
#include "engine/common/os_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// getentropy gives at most 256 bytes a call.
constexpr size_t kEntropyChunk = 256;

// Reads until n bytes arrive. End of file or an error other than EINTR stops it short and gives
// -1. The descriptor is closed on both paths.
int read_urandom(uint8_t* out, size_t n) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return got == n ? 0 : -1;
}

}  // namespace

int os_random_fill(void* out, size_t n) {
  uint8_t* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    // The chunk is the smaller of what remains and 256. For example, n = 600 fills 256, 256 and
    // then 88 bytes.
    const size_t chunk = n - done < kEntropyChunk ? n - done : kEntropyChunk;
    // Only the bytes not yet filled come from /dev/urandom. Chunks that getentropy already filled
    // stay as they are.
    if (getentropy(bytes + done, chunk) != 0) return read_urandom(bytes + done, n - done);
    done += chunk;
  }
  return 0;
}
