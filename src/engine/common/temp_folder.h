// The folder for temp files that have no folder of their own to go in.
#pragma once

// TMPDIR if set and not empty, else TEMP likewise, else "/tmp". Used
// unchanged. Reads the environment on every call.
const char* temp_folder();
