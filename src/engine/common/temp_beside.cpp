// Exclusive temp files beside a target path.
#include "engine/common/temp_beside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/common/os_random.h"
#include "engine/common/text.h"

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kNameLetters = 6;
constexpr int kAttempts = 100;  // O_EXCL makes a taken name only a retry
constexpr size_t kSuffixLength = 1 + kNameLetters + 5;  // ".XXXXXX.part"

// Random letters for the name, from the system's random source: a name
// another user could foresee could be taken first, or linked elsewhere.
// False when the source gives nothing.
bool fill_letters(char* out) {
  unsigned char bytes[kNameLetters];
  if (os_random_fill(bytes, sizeof bytes) != 0) return false;
  for (int i = 0; i < kNameLetters; i++) out[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  out[kNameLetters] = '\0';
  return true;
}

}  // namespace

int temp_beside_create(const char* target, mode_t mode, char* temp, size_t temp_size) {
  if (!target || !*target || !temp || temp_size == 0) {
    errno = EINVAL;
    return -1;
  }
  // A target whose own name nearly fills the folder's name limit still gets
  // a temp name that fits: its name is cut, never a character in two.
  const char* slash = std::strrchr(target, '/');
  size_t folder_length = slash ? static_cast<size_t>(slash - target) + 1 : 0;
  size_t keep = std::strlen(target);
  if (keep - folder_length + kSuffixLength > NAME_MAX)
    keep = folder_length + utf8_cut_length(target + folder_length, NAME_MAX - kSuffixLength);
  const int keep_length = keep > INT_MAX ? INT_MAX : static_cast<int>(keep);
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    char letters[kNameLetters + 1];
    if (!fill_letters(letters)) {
      errno = EAGAIN;
      break;
    }
    int n = std::snprintf(temp, temp_size, "%.*s.%s.part", keep_length, target, letters);
    if (n < 0 || static_cast<size_t>(n) >= temp_size) {
      temp[0] = '\0';
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  int saved = errno;
  temp[0] = '\0';
  errno = saved;
  return -1;
}
