// Repair road: placeholder until the archive and folder walks land.
#include "engine/tool/tool.h"
#include "engine/common/text.h"

int run_repair_directory(job_context*, const char*, char* message, size_t message_size) {
  set_message(message, message_size, "not built yet");
  return -1;
}

int run_repair_archive(job_context*, const char*, char* message, size_t message_size) {
  set_message(message, message_size, "not built yet");
  return -1;
}
