// Share road: placeholder until the share walks land.
#include "engine/tool/tool.h"
#include "engine/common/text.h"

int run_share_road(job_context*, const char*, char* message, size_t message_size) {
  set_message(message, message_size, "not built yet");
  return -1;
}
