// Job driver: one job in one to three passes over a fresh result ZIP.
#include "engine/tool/tool.h"
