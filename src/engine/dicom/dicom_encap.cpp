// Encapsulated pixel data: fragment listing and joining.
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/common/byte_reader.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"

namespace {

// Starting capacity of the fragment list, which is then doubled as it fills.
constexpr size_t kFirstCapacity = 64;

// One listing; throws std::bad_alloc when the list cannot grow.
int32_t list_fragments(const uint8_t* data, uint64_t size, const dicom_info* info,
                       dicom_fragment_list* list, char* error_text, size_t error_capacity) {
  // Requires undefined-length pixel data; pixel_value_offset must point at the Basic Offset Table
  // item.
  if (!info->pixel_undefined_length) {
    set_message(error_text, error_capacity, "像素数据不是封装格式");
    return -1;
  }
  list->items.reserve(kFirstCapacity);

  // Basic Offset Table item.
  uint64_t p = info->pixel_value_offset;
  if (p > size || size - p < 8) {
    set_message(error_text, error_capacity, "封装数据里没有碎片");
    return -1;
  }
  uint16_t g = load_u16le(data + p);
  uint16_t e = load_u16le(data + p + 2);
  uint32_t len = load_u32le(data + p + 4);
  if (g != 0xFFFE) {
    set_message(error_text, error_capacity, "封装数据里出现非 Item 标签");
    return -1;
  }
  if (e == 0xE0DD) {
    set_message(error_text, error_capacity, "封装数据里没有碎片");
    return -1;
  }
  if (e != 0xE000) {
    set_message(error_text, error_capacity, "封装数据里出现未知 Item 类型");
    return -1;
  }
  if (len == kDicomUndefinedLength || p + 8 + len > size) {
    set_message(error_text, error_capacity, "Item 长度非法");
    return -1;
  }
  // Each table entry is a 32-bit offset, so a 16-byte table gives 4 entries and an empty one gives
  // 0. The entries themselves are not read.
  list->offset_table_entries = len / 4;
  p = p + 8 + len;

  for (;;) {
    // Every step has checked p + 8 + len <= size, so size - p cannot wrap. A cut tail leaves
    // delimited at 0.
    if (size - p < 8) break;  // listed; the caller judges the missing delimiter
    g = load_u16le(data + p);
    e = load_u16le(data + p + 2);
    len = load_u32le(data + p + 4);
    if (g != 0xFFFE) {
      set_message(error_text, error_capacity, "封装数据里出现非 Item 标签");
      return -1;
    }
    if (e == 0xE0DD) {
      list->delimited = 1;
      break;
    }
    if (e != 0xE000) {
      set_message(error_text, error_capacity, "封装数据里出现未知 Item 类型");
      return -1;
    }
    if (len == kDicomUndefinedLength || p + 8 + len > size) {
      set_message(error_text, error_capacity, "Item 长度非法");
      return -1;
    }
    // Doubling by hand; a failed reserve throws bad_alloc, which dicom_parse_encapsulation
    // catches.
    if (list->items.size() == list->items.capacity())
      list->items.reserve(list->items.capacity() * 2);
    // Each fragment stores the offset past its 8-byte item header and its length; count tracks
    // items.size().
    list->items.push_back({p + 8, len});
    list->count = list->items.size();
    p = p + 8 + len;
  }
  if (list->items.empty()) {
    set_message(error_text, error_capacity, "封装数据里没有碎片");
    return -1;
  }
  return 0;
}

}  // namespace

// The list is cleared first and freed again on failure, so on -1 it is always empty. Out of memory
// gives -1 with error_text left unset.
int32_t dicom_parse_encapsulation(const uint8_t* data, uint64_t size, const dicom_info* info,
                                  dicom_fragment_list* list, char* error_text,
                                  size_t error_capacity) {
  dicom_free_encapsulation(list);
  int32_t rc;
  try {
    rc = list_fragments(data, size, info, list, error_text, error_capacity);
  } catch (const std::bad_alloc&) {
    rc = -1;  // out of memory: no text
  }
  if (rc != 0) dicom_free_encapsulation(list);
  return rc;
}

void dicom_free_encapsulation(dicom_fragment_list* list) {
  if (!list) return;
  // Swapping with an empty vector releases the capacity, not only the contents.
  std::vector<dicom_fragment>().swap(list->items);
  list->count = 0;
  list->offset_table_entries = 0;
  list->delimited = 0;
}

// Returns 1 when a value reaching exactly to the file end does not close with a sequence delimiter
// tag. Returns 0 when the value stops short of the file end or does. For example, a value ending
// in FE FF DD E0 00 00 00 00 loses its zero bytes, the tag is found, and the result is 0.
int32_t dicom_last_item_whole(const uint8_t* data, uint64_t size, uint64_t value_offset,
                              uint64_t length) {
  if (value_offset > size || size - value_offset != length) return 0;
  // The delimiter's length and any padding after it are zeros.
  uint64_t end = size;
  while (end > value_offset && data[end - 1] == 0) --end;
  // Fewer than 4 bytes left after trimming cannot hold the delimiter tag.
  if (end - value_offset < 4) return 1;
  const uint8_t* tag = data + end - 4;
  return load_u16le(tag) == 0xFFFE && load_u16le(tag + 2) == 0xE0DD ? 0 : 1;
}

// Concatenates the fragments in list order into out. The offsets were checked against size when
// listed, so data must be the buffer that was listed. An allocation failure returns -1 with out
// emptied.
int32_t dicom_frame_bytes(const uint8_t* data, const dicom_fragment_list* list,
                          std::vector<uint8_t>* out) {
  out->clear();
  uint64_t total = 0;
  for (const dicom_fragment& f : list->items) total += f.length;
  try {
    out->resize(total);
  } catch (const std::bad_alloc&) {
    std::vector<uint8_t>().swap(*out);
    return -1;
  } catch (const std::length_error&) {
    std::vector<uint8_t>().swap(*out);
    return -1;
  }
  uint64_t at = 0;
  for (const dicom_fragment& f : list->items) {
    if (f.length) std::memcpy(out->data() + at, data + f.value_offset, f.length);
    at += f.length;
  }
  return 0;
}
