// Shared between the rewrite and the re-encoding; not part of the module API.
#pragma once
#include <cstdint>

#include "engine/dicom/dicom.h"

// Bytes that all re-encodings of one file may append, at every nesting level
// together. A value costs at most its size once per level, so this never
// binds on real files; it is a backstop behind the containment checks.
inline uint64_t normalize_budget_for(uint64_t size) { return 34 * size + 4096; }

// Why a re-encoding failed, when the caller must not just drop the value.
enum normalize_fault : int32_t {
  kNormalizeFaultNone = 0,
  // An item or nested value declares more bytes than its parent holds.
  kNormalizeFaultOverlap = 1,
  // Encapsulated pixel data nested in an item, with keep_encapsulated 0.
  kNormalizeFaultEncapsulated = 2,
};

// State of one file's re-encodings.
struct normalize_state {
  uint64_t budget;            // decremented by every append
  int32_t keep_encapsulated;  // 1: nested encapsulated pixel data copied as is
  int32_t fault;              // normalize_fault of the last failure
  uint64_t mended;            // odd values padded or VRs made UN so far
  int32_t dry;                // 1: a walk that only counts, nothing is appended
};

// Byte that pads an odd value to even length (PS3.5 7.1.1): a space for
// text VRs, 00h for UI and binary ones; in implicit VR guessed from the value.
uint8_t normalize_pad_byte(int explicit_vr, char vr0, char vr1, const uint8_t* value,
                           uint64_t length);

// Re-encodes the items of an undefined-length value into output (no end
// but the delimiter). A UN's items are read in implicit VR, or, when they do
// not read so, in explicit VR as some writers leave them; *vr0 *vr1 then
// become "SQ". 0 with *next past the (FFFE,E0DD), else -1 (state->fault set).
int32_t normalize_undefined_value(byte_buffer* output, const uint8_t* data, uint64_t size,
                                  uint64_t value, int explicit_vr, char* vr0, char* vr1,
                                  int depth, uint64_t* next, normalize_state* state);

// 1 when a defined-length value of a VR that names no sequence (implicit
// VR, UN) starts with an item tag: it may hold a sequence.
bool normalize_may_hold_items(const uint8_t* data, uint64_t size, uint64_t value,
                              uint64_t length);

// Re-encodes the items of the defined-length value [value, value + length)
// only when a value inside needs mending: an odd one its pad byte, one of
// a VR outside the standard UN (a walk that only counts tells first).
// 1: items_out holds them (nothing when state->dry); 0: nothing to mend,
// keep the value as it is; -1: they do not read as items or cannot be
// re-encoded (state->fault set).
int32_t normalize_items_if_mended(byte_buffer* items_out, const uint8_t* data, uint64_t size,
                                  uint64_t value, uint32_t length, int explicit_vr, int depth,
                                  normalize_state* state);

// normalize_items drawing on a caller-held state.
int32_t normalize_items_state(byte_buffer* output, const uint8_t* data, uint64_t size,
                              uint64_t position, uint64_t end, int explicit_vr, int depth,
                              uint64_t* next, normalize_state* state);
