// Undefined-length re-encoding: item lists and item data sets with defined
// lengths only.
#include "engine/common/byte_reader.h"
#include "engine/dicom/dicom.h"
#include "engine/dicom/dicom_internal.h"

namespace {

bool end_reached(uint64_t position, uint64_t end) {
  return end != kDicomNoEnd && position >= end;
}

// A child ending past its parent's declared end (PS3.5 7.5: an item lies
// inside its sequence, an element inside its item).
bool overruns(uint64_t child_end, uint64_t end) { return end != kDicomNoEnd && child_end > end; }

int32_t overlap(normalize_state* st) {
  st->fault = kNormalizeFaultOverlap;
  return -1;
}

bool fewer_than(uint64_t size, uint64_t position, uint64_t n) {
  return position > size || size - position < n;
}

// Appends through the budget; false once it is spent or the buffer failed.
bool emit(byte_buffer* out, const void* bytes, uint64_t count, normalize_state* st) {
  if (count > st->budget) return false;
  st->budget -= count;
  if (!st->dry) buffer_append(out, bytes, count);
  return !out->failed;
}

bool emit_header(byte_buffer* out, int explicit_vr, uint16_t group, uint16_t element, char vr0,
                 char vr1, uint64_t length, normalize_state* st) {
  if (length >= kDicomUndefinedLength || st->budget < 12) return false;
  st->budget -= 12;
  if (!st->dry)
    write_raw_header(out, explicit_vr, group, element, vr0, vr1, static_cast<uint32_t>(length));
  return !out->failed;
}

// Text VRs are padded with a space, UI and binary VRs with 00h (PS3.5 6.2).
bool is_text_vr(char a, char b) {
  static const char kText[][2] = {{'A', 'E'}, {'A', 'S'}, {'C', 'S'}, {'D', 'A'}, {'D', 'S'},
                                  {'D', 'T'}, {'I', 'S'}, {'L', 'O'}, {'L', 'T'}, {'P', 'N'},
                                  {'S', 'H'}, {'S', 'T'}, {'T', 'M'}, {'U', 'C'}, {'U', 'R'},
                                  {'U', 'T'}};
  for (const auto& t : kText)
    if (t[0] == a && t[1] == b) return true;
  return false;
}

// Implicit VR names no VR: a value of digits and dots is taken for a UID,
// other printable text for text, anything else for binary.
uint8_t implicit_pad(const uint8_t* value, uint64_t length) {
  bool uid = length > 0, text = true;
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t c = value[i];
    if (!((c >= '0' && c <= '9') || c == '.')) uid = false;
    if (c < 0x20 || c > 0x7E) text = false;
  }
  return uid || !text ? 0x00 : 0x20;
}

// End of nested encapsulated pixel data: defined-length fragment items up to
// (FFFE,E0DD), all inside end. 0 when it does not read so.
uint64_t encapsulated_end(const uint8_t* data, uint64_t size, uint64_t p, uint64_t end) {
  for (;;) {
    if (fewer_than(size, p, 8) || overruns(p + 8, end)) return 0;
    const uint16_t g = load_u16le(data + p);
    const uint16_t e = load_u16le(data + p + 2);
    if (g == 0xFFFE && e == 0xE0DD) return p + 8;
    const uint32_t len = load_u32le(data + p + 4);
    if (g != 0xFFFE || e != 0xE000 || len == kDicomUndefinedLength) return 0;
    const uint64_t next = p + 8 + len;
    if (next > size || overruns(next, end)) return 0;
    p = next;
  }
}

// Copies nested encapsulated pixel data read by encapsulated_end: header,
// then each fragment item, an odd one with a 00h pad byte (PS3.5 A.4:
// fragments have even lengths), then the delimiter.
bool emit_encapsulated(byte_buffer* out, const uint8_t* data, uint64_t position, uint64_t value,
                       uint64_t after, normalize_state* st) {
  if (!emit(out, data + position, value - position, st)) return false;
  for (uint64_t p = value; p < after;) {
    const uint32_t len = load_u32le(data + p + 4);
    const uint64_t stop = load_u16le(data + p + 2) == 0xE0DD ? after : p + 8 + len;
    if ((len & 1) == 0 || stop == after) {
      if (!emit(out, data + p, stop - p, st)) return false;
    } else {
      const uint8_t pad = 0;
      st->mended += 1;
      if (!emit_header(out, 0, 0xFFFE, 0xE000, 0, 0, uint64_t{len} + 1, st) ||
          !emit(out, data + p + 8, len, st) || !emit(out, &pad, 1, st))
        return false;
    }
    p = stop;
  }
  return true;
}

int32_t dataset(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t position,
                uint64_t end, int explicit_vr, int depth, uint64_t* next, normalize_state* st);
int32_t items(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t position,
              uint64_t end, int explicit_vr, int depth, uint64_t* next, normalize_state* st);

// A sequence the VR does not name (implicit VR, UN): re-encoded like one
// when it reads as items and an odd value inside needs its pad. false: the
// caller copies it as a plain value.
bool hidden_sequence(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t position,
                     uint64_t header, uint32_t length, int explicit_vr, char vr0, char vr1,
                     int depth, normalize_state* st) {
  byte_buffer inner;
  if (normalize_items_if_mended(&inner, data, size, position + header, length, 0, depth + 1,
                                st) != 1) {
    st->fault = kNormalizeFaultNone;
    return false;
  }
  if (st->dry) return true;  // counted; a walk that only counts writes nothing
  return emit_header(output, explicit_vr, load_u16le(data + position),
                     load_u16le(data + position + 2), vr0, vr1, inner.data.size(), st) &&
         emit(output, inner.data.data(), inner.data.size(), st);
}

int32_t items(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t position,
              uint64_t end, int explicit_vr, int depth, uint64_t* next, normalize_state* st) {
  if (depth > kDicomMaxDepth) return -1;
  for (;;) {
    if (end_reached(position, end)) {
      *next = position;
      return 0;
    }
    if (fewer_than(size, position, 8)) return -1;
    if (overruns(position + 8, end)) return overlap(st);
    uint16_t g = load_u16le(data + position);
    uint16_t e = load_u16le(data + position + 2);
    if (g == 0xFFFE && e == 0xE0DD) {
      *next = position + 8;
      return 0;
    }
    if (g != 0xFFFE || e != 0xE000) return -1;
    uint32_t len = load_u32le(data + position + 4);
    byte_buffer item;
    uint64_t following;
    if (len != kDicomUndefinedLength) {
      uint64_t item_end = position + 8 + len;
      if (item_end > size) return -1;
      if (overruns(item_end, end)) return overlap(st);
      uint64_t ignored;
      if (dataset(&item, data, size, position + 8, item_end, explicit_vr, depth + 1, &ignored,
                  st) != 0)
        return -1;
      following = item_end;
    } else {
      if (dataset(&item, data, size, position + 8, kDicomNoEnd, explicit_vr, depth + 1,
                  &following, st) != 0)
        return -1;
      if (overruns(following, end)) return overlap(st);
    }
    if (!emit_header(output, 0, 0xFFFE, 0xE000, 0, 0, item.data.size(), st)) return -1;
    if (!emit(output, item.data.data(), item.data.size(), st)) return -1;
    position = following;
  }
}

int32_t dataset(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t position,
                uint64_t end, int explicit_vr, int depth, uint64_t* next, normalize_state* st) {
  if (depth > kDicomMaxDepth) return -1;
  if (end_reached(position, end)) {
    *next = position;
    return 0;
  }
  for (;;) {
    if (fewer_than(size, position, 8)) return -1;
    if (overruns(position + 8, end)) return overlap(st);
    uint16_t g = load_u16le(data + position);
    uint16_t e = load_u16le(data + position + 2);
    if (g == 0xFFFE) {
      *next = position + 8;
      return 0;
    }
    char vr0 = 0, vr1 = 0;
    uint32_t len;
    uint64_t header;
    if (explicit_vr) {
      vr0 = static_cast<char>(data[position + 4]);
      vr1 = static_cast<char>(data[position + 5]);
      if (dicom_is_long_vr(vr0, vr1)) {
        if (fewer_than(size, position, 12)) return -1;
        len = load_u32le(data + position + 8);
        header = 12;
      } else {
        len = load_u16le(data + position + 6);
        header = 8;
      }
    } else {
      len = load_u32le(data + position + 4);
      header = 8;
    }
    const uint64_t value = position + header;
    if (overruns(value, end)) return overlap(st);

    if (g == 0x7FE0 && e == 0x0010 && len == kDicomUndefinedLength) {
      // Encapsulated pixel data in an item (an icon): its fragments are no
      // items of a data set. Kept byte for byte, or refused.
      if (!st->keep_encapsulated) {
        st->fault = kNormalizeFaultEncapsulated;
        return -1;
      }
      const uint64_t after = encapsulated_end(data, size, value, end);
      if (after == 0) return -1;
      if (!emit_encapsulated(output, data, position, value, after, st)) return -1;
      position = after;
    } else if (len == kDicomUndefinedLength || (explicit_vr && vr0 == 'S' && vr1 == 'Q')) {
      const int inner_explicit = explicit_vr && !(vr0 == 'U' && vr1 == 'N');
      byte_buffer inner;
      uint64_t after;
      if (len == kDicomUndefinedLength) {
        if (normalize_undefined_value(&inner, data, size, value, explicit_vr, &vr0, &vr1,
                                      depth + 1, &after, st) != 0)
          return -1;
        if (overruns(after, end)) return overlap(st);
      } else {
        if (value + len > size) return -1;
        if (overruns(value + len, end)) return overlap(st);
        uint64_t ignored;
        if (items(&inner, data, size, value, value + len, inner_explicit, depth + 1, &ignored,
                  st) != 0)
          return -1;
        after = value + len;
      }
      if (!emit_header(output, explicit_vr, g, e, vr0, vr1, inner.data.size(), st)) return -1;
      if (!emit(output, inner.data.data(), inner.data.size(), st)) return -1;
      position = after;
    } else if ((!explicit_vr || (vr0 == 'U' && vr1 == 'N')) && e != 0x0000 &&
               value + len <= size && !overruns(value + len, end) &&
               normalize_may_hold_items(data, size, value, len) &&
               hidden_sequence(output, data, size, position, header, len, explicit_vr, vr0, vr1,
                               depth, st)) {
      position = value + len;
    } else {
      if (value + len > size) return -1;
      if (overruns(value + len, end)) return overlap(st);
      // VR letters outside the standard go out as UN (PS3.5 6.2.2): readers
      // that do not know them lose their place in a defined-length item.
      const bool unknown_vr = explicit_vr && !dicom_is_known_vr(vr0, vr1);
      if (e == 0x0000) {
        // Group lengths are retired and would go stale as lengths change.
      } else if (!unknown_vr &&
                 ((len & 1) == 0 || (header == 8 && explicit_vr && len == 0xFFFF))) {
        if (!emit(output, data + position, header + len, st)) return -1;
      } else {
        // Odd values are padded to even length (PS3.5 7.1.1).
        st->mended += 1;
        if (unknown_vr) {
          vr0 = 'U';
          vr1 = 'N';
        }
        const uint8_t pad = normalize_pad_byte(explicit_vr, vr0, vr1, data + value, len);
        if (!emit_header(output, explicit_vr, g, e, vr0, vr1, uint64_t{len} + (len & 1), st) ||
            !emit(output, data + value, len, st))
          return -1;
        if ((len & 1) && !emit(output, &pad, 1, st)) return -1;
      }
      position = value + len;
    }
    if (end_reached(position, end)) {
      *next = position;
      return 0;
    }
  }
}

}  // namespace

uint8_t normalize_pad_byte(int explicit_vr, char vr0, char vr1, const uint8_t* value,
                           uint64_t length) {
  return explicit_vr ? (is_text_vr(vr0, vr1) ? 0x20 : 0x00) : implicit_pad(value, length);
}

int32_t normalize_undefined_value(byte_buffer* output, const uint8_t* data, uint64_t size,
                                  uint64_t value, int explicit_vr, char* vr0, char* vr1,
                                  int depth, uint64_t* next, normalize_state* state) {
  state->fault = kNormalizeFaultNone;
  // The content of an undefined-length UN is implicit VR (PS3.5 6.2.2).
  const bool un = explicit_vr && *vr0 == 'U' && *vr1 == 'N';
  if (items(output, data, size, value, kDicomNoEnd, un ? 0 : explicit_vr, depth, next, state) ==
      0)
    return 0;
  if (!un || output->failed) return -1;
  // Some writers keep explicit VR inside a UN: read so when implicit VR does
  // not read, the element is then the sequence it holds. The failed attempt
  // keeps its cost in the budget, so nested retries stay bounded.
  const int32_t fault = state->fault;
  output->data.clear();
  state->fault = kNormalizeFaultNone;
  if (items(output, data, size, value, kDicomNoEnd, 1, depth, next, state) != 0) {
    if (state->fault == kNormalizeFaultNone) state->fault = fault;
    return -1;
  }
  *vr0 = 'S';
  *vr1 = 'Q';
  return 0;
}

bool normalize_may_hold_items(const uint8_t* data, uint64_t size, uint64_t value,
                              uint64_t length) {
  return length >= 8 && !fewer_than(size, value, 8) && load_u16le(data + value) == 0xFFFE &&
         load_u16le(data + value + 2) == 0xE000;
}

int32_t normalize_items_if_mended(byte_buffer* items_out, const uint8_t* data, uint64_t size,
                                  uint64_t value, uint32_t length, int explicit_vr, int depth,
                                  normalize_state* state) {
  // A walk without output first: most sequences need no change. Its
  // appends do not count against the budget.
  normalize_state probe = *state;
  probe.dry = 1;
  probe.fault = kNormalizeFaultNone;
  uint64_t next = 0;
  if (items(items_out, data, size, value, value + length, explicit_vr, depth, &next, &probe) != 0) {
    state->fault = probe.fault;
    return -1;
  }
  if (probe.mended == state->mended) return 0;
  if (state->dry) {
    state->mended = probe.mended;
    return 1;
  }
  state->fault = kNormalizeFaultNone;
  if (items(items_out, data, size, value, value + length, explicit_vr, depth, &next, state) != 0 ||
      items_out->failed || items_out->data.size() >= kDicomUndefinedLength)
    return -1;
  return 1;
}

int32_t normalize_items_state(byte_buffer* output, const uint8_t* data, uint64_t size,
                              uint64_t position, uint64_t end, int explicit_vr, int depth,
                              uint64_t* next, normalize_state* state) {
  state->fault = kNormalizeFaultNone;
  return items(output, data, size, position, end, explicit_vr, depth, next, state);
}

int32_t normalize_items(byte_buffer* output, const uint8_t* data, uint64_t size,
                        uint64_t position, uint64_t end, int explicit_vr, int depth,
                        uint64_t* next) {
  normalize_state state{normalize_budget_for(size), 1, kNormalizeFaultNone, 0, 0};
  return items(output, data, size, position, end, explicit_vr, depth, next, &state);
}

int32_t normalize_dataset(byte_buffer* output, const uint8_t* data, uint64_t size,
                          uint64_t position, uint64_t end, int explicit_vr, int depth,
                          uint64_t* next) {
  normalize_state state{normalize_budget_for(size), 1, kNormalizeFaultNone, 0, 0};
  return dataset(output, data, size, position, end, explicit_vr, depth, next, &state);
}

void write_raw_header(byte_buffer* output, int explicit_vr, uint16_t group, uint16_t element,
                      char vr0, char vr1, uint32_t length) {
  uint8_t h[12];
  store_u16le(h, group);
  store_u16le(h + 2, element);
  if (!explicit_vr) {
    store_u32le(h + 4, length);
    buffer_append(output, h, 8);
    return;
  }
  h[4] = static_cast<uint8_t>(vr0);
  h[5] = static_cast<uint8_t>(vr1);
  if (dicom_is_long_vr(vr0, vr1)) {
    store_u16le(h + 6, 0);
    store_u32le(h + 8, length);
    buffer_append(output, h, 12);
  } else {
    store_u16le(h + 6, static_cast<uint16_t>(length));
    buffer_append(output, h, 8);
  }
}
