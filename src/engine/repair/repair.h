// Repair mode: the per-file repair and the walks over archives and folders.
#pragma once
#include <cstddef>
#include <cstdint>

struct job_context;

// Repairs one DICOM file held in memory and adds the result (or each frame
// of a split multi-frame file) to ctx's ZIP. data is only read.
// depth: 0 outer archive or folder, 2 nested archive, caller + 1 for the
// re-entries made here. Returns 1 when at least one member was added, 0 when
// the file was skipped, -1 with the reason in message (cut to message_size).
// A damaged frame of a split file that was written otherwise is counted as
// failed and noted here, the file itself returning 1.
int process_repair(job_context* ctx, const uint8_t* data, uint64_t size, int depth,
                   char* message, size_t message_size);

// Size of the message buffer the walks hand to process_repair.
inline constexpr size_t kRepairMessageSize = 192;
