// Members of the result ZIP: "case/%06d.dcm", numbered in the order added.
#include <cstdio>
#include <cstring>

#include "engine/tool/tool.h"
#include "engine/zip/zip_writer.h"

int tool_add_member(job_context* ctx, const void* data, size_t size, char* name_out) {
  char name[64];
  std::snprintf(name, sizeof name, "case/%06d.dcm", ctx->written + 1);
  if (name_out) std::memcpy(name_out, name, sizeof name);
  if (zip_writer_add_mem(ctx->zip, name, data, size) != 0) return -1;
  ctx->written++;
  return 0;
}
