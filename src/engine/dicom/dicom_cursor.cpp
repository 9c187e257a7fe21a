// Element cursor over top-level elements and the undefined-length walkers.
#include <cstring>

#include "engine/common/byte_reader.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"

namespace {

// Group of the item and delimiter tags, whose headers never hold VR letters.
constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000;
constexpr uint16_t kItemDelimiter = 0xE00D;
constexpr uint16_t kSequenceDelimiter = 0xE0DD;
// The UIDs are compared whole, after padding is trimmed, against the (0002,0010) value.
constexpr char kImplicitLE[] = "1.2.840.10008.1.2";
constexpr char kExplicitLE[] = "1.2.840.10008.1.2.1";
// Implementation limit: nesting depth below which a UN that does not read in
// implicit VR is tried in explicit VR (four levels of nested UN).
constexpr int kUnRetryDepth = 8;

// Steps over the items of an undefined-length top-level value without any
// text; the cursor reports every fault as -1 alone.
uint64_t cursor_skip_items(const uint8_t* data, uint64_t size, uint64_t p, int explicit_vr) {
  // Returns the offset past (FFFE,E0DD), or 0 for any fault. Any real end is at least start + 8,
  // so 0 is never a valid result. Undefined-length items go to skip_item at depth 1 with no error
  // text.
  for (;;) {
    if (p + 8 > size) return 0;
    uint16_t g = load_u16le(data + p);
    uint16_t e = load_u16le(data + p + 2);
    if (g == kItemGroup && e == kSequenceDelimiter) return p + 8;
    if (g != kItemGroup || e != kItem) return 0;
    uint32_t len = load_u32le(data + p + 4);
    // skip_item walks an undefined-length item's elements until a delimiter.
    if (len == kDicomUndefinedLength) {
      p = skip_item(data, size, p + 8, explicit_vr, 1, nullptr, 0);
      if (p == 0) return 0;
    } else {
      // For example, an item at 100 with length 20 spans 100 to 128, and the next tag is read at
      // 128.
      if (p + 8 + len > size) return 0;
      p = p + 8 + len;
    }
  }
}

}  // namespace

// Linear search of the table. Returns 1 for a listed two-letter VR and 0 for anything else,
// including non-letters.
int32_t dicom_is_known_vr(char a, char b) {
  static const char kVrs[][2] = {
      {'A', 'E'}, {'A', 'S'}, {'A', 'T'}, {'C', 'S'}, {'D', 'A'}, {'D', 'S'}, {'D', 'T'},
      {'F', 'D'}, {'F', 'L'}, {'I', 'S'}, {'L', 'O'}, {'L', 'T'}, {'O', 'B'}, {'O', 'D'},
      {'O', 'F'}, {'O', 'L'}, {'O', 'V'}, {'O', 'W'}, {'P', 'N'}, {'S', 'H'}, {'S', 'L'},
      {'S', 'Q'}, {'S', 'S'}, {'S', 'T'}, {'S', 'V'}, {'T', 'M'}, {'U', 'C'}, {'U', 'I'},
      {'U', 'L'}, {'U', 'N'}, {'U', 'R'}, {'U', 'S'}, {'U', 'T'}, {'U', 'V'}};
  for (const auto& v : kVrs)
    if (v[0] == a && v[1] == b) return 1;
  return 0;
}

// These VRs take the 12-byte explicit header: two letters, two reserved bytes and a 32-bit length.
// Every other pair, even an unknown one, is read in the 8-byte form.
int32_t dicom_is_long_vr(char a, char b) {
  switch (a) {
    case 'O':
      return b == 'B' || b == 'D' || b == 'F' || b == 'L' || b == 'V' || b == 'W';
    case 'S':
      return b == 'Q' || b == 'V';
    case 'U':
      return b == 'C' || b == 'N' || b == 'R' || b == 'T' || b == 'V';
    default:
      return 0;
  }
}

void dicom_cursor_begin(dicom_cursor* cursor, const uint8_t* data, uint64_t size) {
  cursor->data = data;
  cursor->size = size;
  // With a preamble the cursor starts at 132 in explicit VR, because the meta group is always
  // explicit and (0002,0010) settles the data set's encoding later. A 131-byte file cannot hold
  // the preamble and "DICM", so it starts at 0.
  cursor->pos = (size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0) ? 132 : 0;
  // A bare data set tells its encoding by its first element.
  cursor->explicit_vr = cursor->pos == 0 && size >= 8 && load_u16le(data) != kItemGroup &&
                                dicom_starts_implicit(data, size, 0)
                            ? 0
                            : 1;
}

// Decodes the element at cursor->pos into out and moves pos past its value. Returns 1 for an
// element and 0 when fewer than 8 bytes remain. Returns -1 for a cut header, a value past size or
// an unterminated undefined-length value, and then pos stays on the failing element.
int32_t dicom_next_element(dicom_cursor* cursor, dicom_element* out) {
  const uint8_t* data = cursor->data;
  const uint64_t size = cursor->size;
  const uint64_t pos = cursor->pos;
  // Testing pos > size first keeps size - pos from wrapping.
  if (pos > size || size - pos < 8) return 0;

  // Zeroing leaves vr empty for implicit VR and item-group tags, which carry no VR letters.
  std::memset(out, 0, sizeof *out);
  out->offset = pos;
  out->group = load_u16le(data + pos);
  out->element = load_u16le(data + pos + 2);

  // Group 0002 is decoded by what the meta group itself shows, whatever the data set's syntax is.
  int explicit_vr =
      out->group == 0x0002 ? !dicom_meta_is_implicit(data, size) : cursor->explicit_vr;
  // Item, item delimiter and sequence delimiter tags always use the 8-byte form, even in explicit
  // VR.
  if (out->group == kItemGroup || !explicit_vr) {
    out->length = load_u32le(data + pos + 4);
    out->header_length = 8;
  } else {
    out->vr[0] = static_cast<char>(data[pos + 4]);
    out->vr[1] = static_cast<char>(data[pos + 5]);
    if (dicom_is_long_vr(out->vr[0], out->vr[1])) {
      // Only 8 bytes are guaranteed by the first check, and a long VR needs 12.
      if (size - pos < 12) return -1;
      out->length = load_u32le(data + pos + 8);
      out->header_length = 12;
    } else {
      out->length = load_u16le(data + pos + 6);
      out->header_length = 8;
    }
  }
  out->value_offset = pos + out->header_length;

  // Defined length: the end is value_offset + length. For example, a 12-byte header at 132 with
  // length 26 ends at 170.
  if (out->length != kDicomUndefinedLength) {
    out->end = out->value_offset + out->length;
    if (out->end > size) return -1;
    cursor->pos = out->end;
    // The Transfer Syntax UID is copied into a bounded buffer and its trailing NUL and space
    // padding is stripped. The 17-character implicit UID, padded to 18 bytes, then compares equal.
    if (out->group == 0x0002 && out->element == 0x0010) {
      char ts[80];
      uint32_t n = out->length < 79 ? out->length : 79;
      std::memcpy(ts, data + out->value_offset, n);
      ts[n] = '\0';
      while (n > 0 && (ts[n - 1] == '\0' || ts[n - 1] == ' ')) ts[--n] = '\0';
      // Only an exact match turns explicit VR off, so the explicit UID, which has the implicit one
      // as a prefix, does not. Every other syntax keeps explicit VR.
      cursor->explicit_vr = std::strcmp(ts, kImplicitLE) == 0 ? 0 : 1;
      if (std::strcmp(ts, kExplicitLE) == 0) {
        // Some writers name Explicit VR Little Endian over an implicit data
        // set: its first element tells, as in the header parser.
        const uint64_t start = dicom_meta_group_end(data, size);
        // The check start > pos requires the data set to begin after this element. A first tag of
        // FFFE is not probed, as in dicom_cursor_begin.
        if (start > pos && dicom_starts_implicit(data, size, start) &&
            load_u16le(data + start) != kItemGroup)
          cursor->explicit_vr = 0;
      }
    }
    return 1;
  }

  // The content of an undefined-length UN is implicit VR (PS3.5 6.2.2).
  const bool un = out->vr[0] == 'U' && out->vr[1] == 'N';
  // The items are skipped without decoding their contents. Defined-length items, such as pixel
  // fragments, are jumped over by their length. A UN is read as implicit VR first, then retried
  // with the element's own encoding.
  uint64_t end = cursor_skip_items(data, size, out->value_offset, un ? 0 : explicit_vr);
  // Some writers keep explicit VR inside a UN: read so when implicit does not.
  if (end == 0 && un) end = cursor_skip_items(data, size, out->value_offset, explicit_vr);
  // -1 means neither reading reached a sequence delimiter.
  if (end == 0) return -1;
  out->end = end;
  cursor->pos = end;
  return 1;
}

// Public name for skip_sequence, with identical arguments and result.
uint64_t dicom_skip_undefined(const uint8_t* data, uint64_t size, uint64_t start,
                              int explicit_vr, int depth, char* error_text,
                              size_t error_capacity) {
  return skip_sequence(data, size, start, explicit_vr, depth, error_text, error_capacity);
}

// Returns the offset just past (FFFE,E0DD), or 0 with text in error_text. Depth rises by one for
// each nested undefined-length item or value, so deep nesting stops at kDicomMaxDepth instead of
// recursing on.
uint64_t skip_sequence(const uint8_t* data, uint64_t size, uint64_t start, int explicit_vr,
                       int depth, char* error_text, size_t error_capacity) {
  if (depth > kDicomMaxDepth) {
    set_message(error_text, error_capacity, "序列嵌套超过 32 层");
    return 0;
  }
  uint64_t p = start;
  for (;;) {
    // The p > size test guards the subtraction, because p can come back from a child walk.
    if (p > size || size - p < 8) {
      set_message(error_text, error_capacity, "序列没有结束符");
      return 0;
    }
    uint16_t g = load_u16le(data + p);
    uint16_t e = load_u16le(data + p + 2);
    // The delimiter's own length field is not checked.
    if (g == kItemGroup && e == kSequenceDelimiter) return p + 8;
    if (g != kItemGroup || e != kItem) {
      set_message(error_text, error_capacity, "序列里出现非 Item 元素");
      return 0;
    }
    uint32_t len = load_u32le(data + p + 4);
    if (len == kDicomUndefinedLength) {
      p = skip_item(data, size, p + 8, explicit_vr, depth + 1, error_text, error_capacity);
      if (p == 0) return 0;
    } else {
      if (p + 8 + len > size) {
        set_message(error_text, error_capacity, "Item 长度超出文件尾部");
        return 0;
      }
      p = p + 8 + len;
    }
  }
}

// Walks the elements of an undefined-length item until an item delimiter or a sequence delimiter,
// and returns the offset past it. Nested FFFE items are stepped over in place. Returns 0 with text
// on any fault.
uint64_t skip_item(const uint8_t* data, uint64_t size, uint64_t start, int explicit_vr,
                   int depth, char* error_text, size_t error_capacity) {
  if (depth > kDicomMaxDepth) {
    set_message(error_text, error_capacity, "Item 嵌套超过 32 层");
    return 0;
  }
  uint64_t p = start;
  for (;;) {
    if (p > size || size - p < 8) {
      set_message(error_text, error_capacity, "Item 没有结束符");
      return 0;
    }
    uint16_t g = load_u16le(data + p);
    uint16_t e = load_u16le(data + p + 2);
    if (g == kItemGroup) {
      if (e == kItemDelimiter || e == kSequenceDelimiter) return p + 8;
      if (e != kItem) {
        set_message(error_text, error_capacity, "Item 里出现未知 FFFE 元素");
        return 0;
      }
      uint32_t len = load_u32le(data + p + 4);
      if (len == kDicomUndefinedLength) {
        p = skip_item(data, size, p + 8, explicit_vr, depth + 1, error_text, error_capacity);
        if (p == 0) return 0;
      } else {
        if (p + 8 + len > size) {
          set_message(error_text, error_capacity, "嵌套 Item 长度越界");
          return 0;
        }
        p = p + 8 + len;
      }
      continue;
    }
    // Element header forms: an explicit long VR has 12 bytes with a 32-bit length at +8; a short
    // VR has 8 bytes with a 16-bit length at +6; implicit VR has 8 bytes with a 32-bit length at
    // +4.
    uint32_t len;
    uint64_t value;
    int inner_explicit = explicit_vr;
    if (explicit_vr) {
      // Bytes p+4 and p+5 lie within the 8 bytes checked above.
      if (dicom_is_long_vr(static_cast<char>(data[p + 4]), static_cast<char>(data[p + 5]))) {
        if (size - p < 12) {
          set_message(error_text, error_capacity, "元素头不完整");
          return 0;
        }
        len = load_u32le(data + p + 8);
        value = p + 12;
        // The contents of an undefined-length UN are tried as implicit VR first.
        if (data[p + 4] == 'U' && data[p + 5] == 'N') inner_explicit = 0;
      } else {
        len = load_u16le(data + p + 6);
        value = p + 8;
      }
    } else {
      len = load_u32le(data + p + 4);
      value = p + 8;
    }
    // An undefined-length value is walked as a sequence one level deeper.
    if (len == kDicomUndefinedLength) {
      p = skip_sequence(data, size, value, inner_explicit, depth + 1, error_text,
                        error_capacity);
      // Explicit VR inside a UN, as some writers leave it. Each retry can
      // double the walk, so only the outer few levels retry.
      if (p == 0 && inner_explicit != explicit_vr && depth < kUnRetryDepth)
        p = skip_sequence(data, size, value, explicit_vr, depth + 1, error_text, error_capacity);
      if (p == 0) return 0;
    } else {
      // For example, a value at 200 with length 10 needs size >= 210, and the next tag is read at
      // 210.
      if (value + len > size) {
        set_message(error_text, error_capacity, "元素长度超出文件尾部");
        return 0;
      }
      p = value + len;
    }
  }
}
