// Undefined-length re-encoding: item lists and item data sets with defined
// lengths only.
#include "engine/common/byte_reader.h"
#include "engine/dicom/dicom.h"
#include "engine/dicom/dicom_internal.h"

namespace {

bool end_reached(uint64_t position, uint64_t end) {
  return end != kDicomNoEnd && position >= end;
}

bool fewer_than(uint64_t size, uint64_t position, uint64_t n) {
  return position > size || size - position < n;
}

// Appends through the budget; false once it is spent or the buffer failed.
bool emit(byte_buffer* out, const void* bytes, uint64_t count, uint64_t* budget) {
  if (count > *budget) return false;
  *budget -= count;
  buffer_append(out, bytes, count);
  return !out->failed;
}

bool emit_header(byte_buffer* out, int explicit_vr, uint16_t group, uint16_t element, char vr0,
                 char vr1, uint64_t length, uint64_t* budget) {
  if (length >= kDicomUndefinedLength || *budget < 12) return false;
  *budget -= 12;
  write_raw_header(out, explicit_vr, group, element, vr0, vr1, static_cast<uint32_t>(length));
  return !out->failed;
}

int32_t dataset(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t position,
                uint64_t end, int explicit_vr, int depth, uint64_t* next, uint64_t* budget);

int32_t items(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t position,
              uint64_t end, int explicit_vr, int depth, uint64_t* next, uint64_t* budget) {
  if (depth > kDicomMaxDepth) return -1;
  for (;;) {
    if (end_reached(position, end)) {
      *next = position;
      return 0;
    }
    if (fewer_than(size, position, 8)) return -1;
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
      uint64_t ignored;
      if (dataset(&item, data, size, position + 8, item_end, explicit_vr, depth + 1, &ignored,
                  budget) != 0)
        return -1;
      following = item_end;
    } else {
      if (dataset(&item, data, size, position + 8, kDicomNoEnd, explicit_vr, depth + 1,
                  &following, budget) != 0)
        return -1;
    }
    if (!emit_header(output, 0, 0xFFFE, 0xE000, 0, 0, item.data.size(), budget)) return -1;
    if (!emit(output, item.data.data(), item.data.size(), budget)) return -1;
    position = following;
  }
}

int32_t dataset(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t position,
                uint64_t end, int explicit_vr, int depth, uint64_t* next, uint64_t* budget) {
  if (depth > kDicomMaxDepth) return -1;
  if (end_reached(position, end)) {
    *next = position;
    return 0;
  }
  for (;;) {
    if (fewer_than(size, position, 8)) return -1;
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

    if (len == kDicomUndefinedLength || (explicit_vr && vr0 == 'S' && vr1 == 'Q')) {
      byte_buffer inner;
      uint64_t after;
      if (len == kDicomUndefinedLength) {
        if (items(&inner, data, size, value, kDicomNoEnd, explicit_vr, depth + 1, &after,
                  budget) != 0)
          return -1;
      } else {
        if (value + len > size) return -1;
        uint64_t ignored;
        if (items(&inner, data, size, value, value + len, explicit_vr, depth + 1, &ignored,
                  budget) != 0)
          return -1;
        after = value + len;
      }
      if (!emit_header(output, explicit_vr, g, e, vr0, vr1, inner.data.size(), budget))
        return -1;
      if (!emit(output, inner.data.data(), inner.data.size(), budget)) return -1;
      position = after;
    } else {
      if (value + len > size) return -1;
      if (!emit(output, data + position, header + len, budget)) return -1;
      position = value + len;
    }
    if (end_reached(position, end)) {
      *next = position;
      return 0;
    }
  }
}

}  // namespace

int32_t normalize_items_budgeted(byte_buffer* output, const uint8_t* data, uint64_t size,
                                 uint64_t position, uint64_t end, int explicit_vr, int depth,
                                 uint64_t* next, uint64_t* budget) {
  return items(output, data, size, position, end, explicit_vr, depth, next, budget);
}

int32_t normalize_items(byte_buffer* output, const uint8_t* data, uint64_t size,
                        uint64_t position, uint64_t end, int explicit_vr, int depth,
                        uint64_t* next) {
  uint64_t budget = normalize_budget_for(size);
  return items(output, data, size, position, end, explicit_vr, depth, next, &budget);
}

int32_t normalize_dataset(byte_buffer* output, const uint8_t* data, uint64_t size,
                          uint64_t position, uint64_t end, int explicit_vr, int depth,
                          uint64_t* next) {
  uint64_t budget = normalize_budget_for(size);
  return dataset(output, data, size, position, end, explicit_vr, depth, next, &budget);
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
