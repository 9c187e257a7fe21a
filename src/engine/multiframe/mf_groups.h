// Functional-group walks shared by the layout (internal to the module).
#pragma once
#include <cstdint>

#include "engine/multiframe/mf.h"

// Walks a sequence whose value starts at value_offset with stored length
// (FFFFFFFFh: undefined), storing the frame attributes met at any depth into
// attrs. Returns the position after the sequence; on a structural fault
// clears *ok and returns 0. Never sets *ok.
uint64_t walk_sequence(const uint8_t* data, uint64_t size, uint64_t value_offset,
                       uint32_t length, int depth, mf_frame_attrs* attrs, int* ok);

// Walks the elements of one item from start up to end. Returns the position
// after the item's delimiter, or end when it has none; on a fault clears *ok
// and returns 0.
uint64_t walk_item(const uint8_t* data, uint64_t size, uint64_t start, uint64_t end,
                   int depth, mf_frame_attrs* attrs, int* ok);

// Parses up to count decimal values (backslash-separated) from the first 255
// bytes of value. Returns how many were stored into values.
int ds_values(const uint8_t* value, uint64_t length, double* values, int count);
