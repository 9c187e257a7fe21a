// Functional-group walks shared by the layout (internal to the module).
#pragma once
#include <cstdint>

#include "engine/multiframe/mf.h"

// What the items of a walk are: a functional-group item (one item of the
// Shared or the Per-frame Functional Groups Sequence), an item of the
// functional-group macro sequence with this tag, or anything else
// (kGroupScopeNone), whose values are never taken.
inline constexpr uint32_t kGroupScopeNone = 0;
inline constexpr uint32_t kGroupScopeGroupItem = 0x52009230;

// Walks a sequence whose value starts at value_offset with stored length
// (FFFFFFFFh: undefined); its items are of the given scope. A frame
// attribute is stored into attrs only from an item of its own macro
// sequence (PS3.3 C.7.6.16) that sits in a functional-group item; every
// other sequence is walked for its structure alone. Returns the position
// after the sequence; on a structural fault clears *ok and returns 0.
// Never sets *ok.
uint64_t walk_sequence(const uint8_t* data, uint64_t size, uint64_t value_offset,
                       uint32_t length, int depth, uint32_t scope, mf_frame_attrs* attrs,
                       int* ok);

// Walks the elements of one item of the given scope from start up to end.
// Returns the position after the item's delimiter, or end when it has none;
// on a fault clears *ok and returns 0.
uint64_t walk_item(const uint8_t* data, uint64_t size, uint64_t start, uint64_t end,
                   int depth, uint32_t scope, mf_frame_attrs* attrs, int* ok);

// Parses up to count decimal values (backslash-separated) from the first 255
// bytes of value. Returns how many were stored into values; 0 when a piece
// is not a whole decimal number within double's range.
int ds_values(const uint8_t* value, uint64_t length, double* values, int count);
