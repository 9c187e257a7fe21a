// Walks of the Shared and Per-frame Functional Groups, collecting frame attributes.
#include "engine/multiframe/mf_groups.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/common/byte_reader.h"
#include "engine/common/decimal.h"
#include "engine/dicom/dicom.h"

namespace {

// Nesting limit shared with the element cursor's walkers.
constexpr int kMaxDepth = kDicomMaxDepth;
constexpr uint32_t kUndefinedLength = kDicomUndefinedLength;

// VRs with a 12-byte explicit header (PS3.5 7.1.2).
bool is_long_vr(const uint8_t* vr) {
  return dicom_is_long_vr(static_cast<char>(vr[0]), static_cast<char>(vr[1])) != 0;
}

bool vr_is(const uint8_t* vr, const char* name) {
  return vr[0] == static_cast<uint8_t>(name[0]) && vr[1] == static_cast<uint8_t>(name[1]);
}

// Each frame attribute and the functional-group macro sequence that holds
// it (PS3.3 C.7.6.16.2); the same tag met anywhere else (a private
// sequence, a referenced or derivation image) describes something else.
// A legacy converted file keeps its lossy history among its unassigned
// converted attributes.
struct macro_attribute {
  uint32_t sequence;
  uint32_t attribute;
};
constexpr macro_attribute kMacroAttributes[] = {
    {0x00209113, 0x00200032},  // Plane Position Sequence: Image Position (Patient)
    {0x00209116, 0x00200037},  // Plane Orientation Sequence: Image Orientation (Patient)
    {0x00289110, 0x00280030},  // Pixel Measures Sequence: Pixel Spacing
    {0x00289110, 0x00180050},  //   Slice Thickness
    {0x00289110, 0x00180088},  //   Spacing Between Slices
    {0x00289145, 0x00281052},  // Pixel Value Transformation Sequence: Rescale Intercept
    {0x00289145, 0x00281053},  //   Rescale Slope
    {0x00289145, 0x00281054},  //   Rescale Type
    {0x00289132, 0x00281050},  // Frame VOI LUT Sequence: Window Center
    {0x00289132, 0x00281051},  //   Window Width
    {0x00209170, 0x00282110},  // Unassigned Shared Converted Attributes: Lossy Image Compression
    {0x00209171, 0x00282110},  // Unassigned Per-Frame Converted Attributes: the same
};

bool is_macro_sequence(uint32_t tag) {
  for (const macro_attribute& m : kMacroAttributes) {
    if (m.sequence == tag) return true;
  }
  return false;
}

bool scope_takes(uint32_t scope, uint32_t tag) {
  for (const macro_attribute& m : kMacroAttributes) {
    if (m.sequence == scope && m.attribute == tag) return true;
  }
  return false;
}

// Stores the value of a functional-group attribute; a value that does not
// meet its rule leaves the record as it was.
void store_attribute(uint32_t tag, const uint8_t* value, uint64_t length, mf_frame_attrs* a) {
  double v[6];
  switch (tag) {
    case 0x00200032:
      if (ds_values(value, length, v, 3) == 3) {
        std::memcpy(a->position, v, sizeof a->position);
        a->has_position = 1;
      }
      break;
    case 0x00200037:
      if (ds_values(value, length, v, 6) == 6) {
        std::memcpy(a->orientation, v, sizeof a->orientation);
        a->has_orientation = 1;
      }
      break;
    case 0x00280030:
      if (ds_values(value, length, v, 2) == 2) {
        std::memcpy(a->pixel_spacing, v, sizeof a->pixel_spacing);
        a->has_pixel_spacing = 1;
      }
      break;
    case 0x00180050:
      if (ds_values(value, length, v, 1) == 1) {
        a->slice_thickness = v[0];
        a->has_slice_thickness = 1;
      }
      break;
    case 0x00180088:
      if (ds_values(value, length, v, 1) == 1) {
        a->spacing_between_slices = v[0];
        a->has_spacing_between_slices = 1;
      }
      break;
    case 0x00281052:
      if (ds_values(value, length, v, 1) == 1) {
        a->rescale_intercept = v[0];
        a->has_rescale_intercept = 1;
      }
      break;
    case 0x00281053:
      if (ds_values(value, length, v, 1) == 1) {
        a->rescale_slope = v[0];
        a->has_rescale_slope = 1;
      }
      break;
    case 0x00281054: {
      size_t n = length < sizeof a->rescale_type - 1 ? static_cast<size_t>(length)
                                                     : sizeof a->rescale_type - 1;
      std::memset(a->rescale_type, 0, sizeof a->rescale_type);
      if (n) std::memcpy(a->rescale_type, value, n);
      while (n > 0 && (a->rescale_type[n - 1] == ' ' || a->rescale_type[n - 1] == '\0')) {
        a->rescale_type[--n] = '\0';
      }
      break;
    }
    case 0x00281050: {
      double w[kMaxFrameWindows];
      const int n = ds_values(value, length, w, kMaxFrameWindows);
      if (n >= 1) {
        a->window_center = w[0];
        a->window_flags |= 1;
        a->window_center_count = n;
        std::memcpy(a->window_centers, w, sizeof w[0] * static_cast<size_t>(n));
      }
      break;
    }
    case 0x00281051: {
      double w[kMaxFrameWindows];
      const int n = ds_values(value, length, w, kMaxFrameWindows);
      if (n >= 1) {
        a->window_width = w[0];
        a->window_flags |= 2;
        a->window_width_count = n;
        std::memcpy(a->window_widths, w, sizeof w[0] * static_cast<size_t>(n));
      }
      break;
    }
    case 0x00282110:
      if (dicom_says_lossy(value, length)) a->lossy_history = 1;
      break;
    default:
      break;
  }
}

}  // namespace

int ds_values(const uint8_t* value, uint64_t length, double* values, int count) {
  char text[256];
  size_t n = length < 255 ? static_cast<size_t>(length) : 255;
  while (n > 0 && value[n - 1] == '\0') --n;  // the pad
  // A NUL within would hide the rest of the value.
  if (n && std::memchr(value, '\0', n)) return 0;
  if (n) std::memcpy(text, value, n);
  text[n] = '\0';
  int stored = 0;
  char* piece = text;
  while (stored < count) {
    char* slash = std::strchr(piece, '\\');
    if (slash) *slash = '\0';
    while (*piece == ' ') ++piece;
    if (*piece == '\0') break;
    double d = 0.0;
    // Only whole decimal numbers make a value ("nan", "0x10", "0.5mm" do
    // not): a slice never carries a word, nor a number read from the
    // front of one. A longer one than DS allows is still read.
    size_t end = std::strlen(piece);
    while (end > 0 && piece[end - 1] == ' ') --end;
    if (std::strspn(piece, "0123456789+-.eE") < end || decimal_read(piece, &d) != end ||
        !std::isfinite(d))
      return 0;
    values[stored++] = d;
    if (!slash) break;
    piece = slash + 1;
  }
  return stored;
}

uint64_t walk_sequence(const uint8_t* data, uint64_t size, uint64_t value_offset,
                       uint32_t length, int depth, uint32_t scope, mf_frame_attrs* attrs,
                       int* ok) {
  if (depth > kMaxDepth) {
    *ok = 0;
    return 0;
  }
  const bool undefined = length == kUndefinedLength;
  const uint64_t end = undefined ? size : value_offset + length;
  if (end > size || value_offset > size) {
    *ok = 0;
    return 0;
  }
  uint64_t p = value_offset;
  while (end - p >= 8) {
    uint16_t group = load_u16le(data + p);
    uint16_t element = load_u16le(data + p + 2);
    uint32_t item_length = load_u32le(data + p + 4);
    if (group == 0xFFFE && element == 0xE0DD) return p + 8;
    if (group != 0xFFFE || element != 0xE000) {
      *ok = 0;
      return 0;
    }
    if (item_length == kUndefinedLength) {
      uint64_t next = walk_item(data, size, p + 8, size, depth + 1, scope, attrs, ok);
      if (!*ok) return 0;
      p = next;
    } else {
      if (item_length > end - (p + 8)) {
        *ok = 0;
        return 0;
      }
      walk_item(data, size, p + 8, p + 8 + item_length, depth + 1, scope, attrs, ok);
      if (!*ok) return 0;
      p += 8 + static_cast<uint64_t>(item_length);
    }
    // An undefined-length item inside a defined-length sequence may end
    // beyond the sequence; the scan is over then.
    if (p > end) break;
  }
  if (!undefined) return value_offset + length;
  *ok = 0;
  return 0;
}

uint64_t walk_item(const uint8_t* data, uint64_t size, uint64_t start, uint64_t end,
                   int depth, uint32_t scope, mf_frame_attrs* attrs, int* ok) {
  if (depth > kMaxDepth || end > size || start > end) {
    *ok = 0;
    return 0;
  }
  uint64_t p = start;
  while (end - p >= 8) {
    uint16_t group = load_u16le(data + p);
    uint16_t element = load_u16le(data + p + 2);
    if (group == 0xFFFE) {
      if (element == 0xE00D) return p + 8;
      *ok = 0;
      return 0;
    }
    const uint8_t* vr = data + p + 4;
    uint32_t length;
    uint64_t value;
    if (is_long_vr(vr)) {
      if (end - p < 12) return end;
      length = load_u32le(data + p + 8);
      value = p + 12;
    } else {
      length = load_u16le(data + p + 6);
      value = p + 8;
    }
    const uint32_t tag = (static_cast<uint32_t>(group) << 16) | element;
    if (vr_is(vr, "SQ") || (vr_is(vr, "UN") && length == kUndefinedLength)) {
      const uint32_t inner =
          scope == kGroupScopeGroupItem && is_macro_sequence(tag) ? tag : kGroupScopeNone;
      uint64_t next = walk_sequence(data, size, value, length, depth + 1, inner, attrs, ok);
      if (!*ok) return 0;
      p = next;
      if (p >= end) return end;
      continue;
    }
    if (length == kUndefinedLength || length > end - value) {
      *ok = 0;
      return 0;
    }
    if (scope != kGroupScopeNone && scope_takes(scope, tag)) {
      store_attribute(tag, data + value, length, attrs);
    }
    p = value + length;
  }
  return end;
}
