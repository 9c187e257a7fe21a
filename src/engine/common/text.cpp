// Bounded message text for the engine's caller-supplied buffers.
#include "engine/common/text.h"

#include <cstdarg>
#include <cstdio>

void set_message(char* buf, size_t cap, const char* fmt, ...) {
  if (buf == nullptr || cap == 0) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, cap, fmt, ap);
  va_end(ap);
  if (n < 0) buf[0] = '\0';
}

const char* base_name(const char* path) {
  const char* last = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  return last;
}
