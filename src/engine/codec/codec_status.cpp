// The decoders' common way of filling a codec_status on failure.
#include <cstdio>
#include <cstring>

#include "engine/codec/codec.h"

int fail_with_info(codec_status* status, int code, const char* text, const char* detail) {
  char buf[sizeof(codec_status::message)];
  if (detail && detail[0])
    std::snprintf(buf, sizeof buf, "%s: %s", text, detail);
  else
    std::snprintf(buf, sizeof buf, "%s", text);
  if (status) {
    status->code = code;
    std::memcpy(status->message, buf, sizeof buf);  // snprintf has terminated it
  }
  return code;
}
