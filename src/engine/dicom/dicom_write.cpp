// Output buffer growth and the explicit-VR little-endian element writer.
#include <new>
#include <stdexcept>

#include "engine/common/byte_reader.h"
#include "engine/dicom/dicom.h"

// Appends count bytes to buffer->data; once failed is set, every later append does nothing, so a
// caller can check failed once after a run of writes.
void buffer_append(byte_buffer* buffer, const void* bytes, uint64_t count) {
  if (buffer->failed || count == 0) return;
  std::vector<uint8_t>& v = buffer->data;
  uint64_t needed = v.size() + count;
  // A sum smaller than count means the 64-bit addition wrapped.
  if (needed < count) {
    buffer->failed = 1;
    return;
  }
  try {
    if (needed > v.capacity()) {
      // Capacity starts at 65536 and doubles until it covers needed: 60000 held plus 10000 more
      // reserves 131072.
      uint64_t capacity = v.capacity() ? v.capacity() : 65536;
      while (capacity < needed) capacity *= 2;
      v.reserve(capacity);
    }
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    v.insert(v.end(), p, p + count);
  } catch (const std::bad_alloc&) {
    buffer->failed = 1;
  } catch (const std::length_error&) {
    buffer->failed = 1;
  }
}

void write_element(byte_buffer* buffer, uint16_t group, uint16_t element, const char* vr,
                   const void* value, uint64_t length) {
  const bool long_vr = dicom_is_long_vr(vr[0], vr[1]);
  // An odd length gains one pad byte so the value stays even: 7 is written as 8.
  uint64_t padded = length + (length & 1);
  bool pad = (length & 1) != 0;
  if (!long_vr && padded > 0xFFFE) {
    // A short-VR value of 65535 bytes came from a 2-byte field: keep it whole
    // and unpadded rather than cut it. Anything longer cannot be encoded.
    if (length != 0xFFFF) {
      buffer->failed = 1;
      return;
    }
    padded = length;
    pad = false;
  }
  // A long-VR length stops at 0xFFFFFFFE.
  if (long_vr && padded > 0xFFFFFFFEu) {
    buffer->failed = 1;
    return;
  }
  uint8_t header[12];
  store_u16le(header, group);
  store_u16le(header + 2, element);
  header[4] = static_cast<uint8_t>(vr[0]);
  header[5] = static_cast<uint8_t>(vr[1]);
  // Long VRs take two zero bytes and a 4-byte length (12-byte header); short VRs a 2-byte length
  // (8 bytes).
  if (long_vr) {
    store_u16le(header + 6, 0);
    store_u32le(header + 8, static_cast<uint32_t>(padded));
    buffer_append(buffer, header, 12);
  } else {
    store_u16le(header + 6, static_cast<uint16_t>(padded));
    buffer_append(buffer, header, 8);
  }
  buffer_append(buffer, value, length);
  if (pad) {
    // OB and UI pad with NUL, every other VR with a space.
    const bool zero_pad = (vr[0] == 'O' && vr[1] == 'B') || (vr[0] == 'U' && vr[1] == 'I');
    const uint8_t byte = zero_pad ? 0x00 : 0x20;
    buffer_append(buffer, &byte, 1);
  }
}
