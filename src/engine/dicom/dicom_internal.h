// Shared between the rewrite and the re-encoding; not part of the module API.
#pragma once
#include <cstdint>

#include "engine/dicom/dicom.h"

// Bytes that all re-encodings of one file may append, at every nesting level
// together. A well-formed value costs at most its size once per level, so
// this never binds on real files; it stops malformed items whose last
// element reaches past the item from multiplying the output.
inline uint64_t normalize_budget_for(uint64_t size) { return 34 * size + 4096; }

// normalize_items drawing on a caller-held budget (decremented).
int32_t normalize_items_budgeted(byte_buffer* output, const uint8_t* data, uint64_t size,
                                 uint64_t position, uint64_t end, int explicit_vr, int depth,
                                 uint64_t* next, uint64_t* budget);
