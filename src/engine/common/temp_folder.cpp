// The temp folder, as the environment names it.
#include "engine/common/temp_folder.h"

#include <cstdlib>

const char* temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  dir = std::getenv("TEMP");
  if (dir && *dir) return dir;
  return "/tmp";
}
