// Header parser: one pass over the top-level elements into dicom_info.
#include <cstdlib>
#include <cstring>

#include "engine/common/byte_reader.h"
#include "engine/common/decimal.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"

namespace {

constexpr char kImplicitLE[] = "1.2.840.10008.1.2";
constexpr char kExplicitLE[] = "1.2.840.10008.1.2.1";

constexpr uint32_t tag(uint16_t g, uint16_t e) { return (uint32_t{g} << 16) | e; }

bool has_dicm(const uint8_t* data, uint64_t size) {
  return size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0;
}

void trim_trailing(char* s, size_t n) {
  while (n > 0 && (s[n - 1] == '\0' || s[n - 1] == ' ')) s[--n] = '\0';
}

// Copies at most capacity - 1 bytes and clears trailing NULs and spaces.
void copy_trimmed(char* field, size_t capacity, const uint8_t* value, uint64_t length) {
  size_t n = length < capacity - 1 ? static_cast<size_t>(length) : capacity - 1;
  std::memcpy(field, value, n);
  field[n] = '\0';
  trim_trailing(field, n);
}

int32_t parse_is(const uint8_t* value, uint64_t length) {
  // Read in place: a number padded with zeros may be longer than any copy.
  // atoi's result for out-of-range text is undefined; clamp by hand instead.
  uint64_t i = 0;
  while (i < length && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < length && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t v = 0;
  for (; i < length && value[i] >= '0' && value[i] <= '9'; ++i) {
    v = v * 10 + (value[i] - '0');
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  return static_cast<int32_t>(v);
}

// The n-th value (from 0) of a DS. The wanted value is found in the whole
// value, however long: six 16-character orientation values take 101 bytes.
// Only the value itself is copied, without its leading spaces, up to 79
// bytes: 16 are allowed, a longer number is read up to 64 characters.
double parse_ds_at(const uint8_t* value, uint64_t length, int n) {
  while (length > 0 && (value[length - 1] == '\0' || value[length - 1] == ' ')) --length;
  if (length == 0) return 0.0;
  uint64_t start = 0;
  for (int i = 0; i < n; ++i) {
    const void* slash = std::memchr(value + start, '\\', static_cast<size_t>(length - start));
    if (!slash) return 0.0;
    start = static_cast<uint64_t>(static_cast<const uint8_t*>(slash) - value) + 1;
  }
  const void* next = std::memchr(value + start, '\\', static_cast<size_t>(length - start));
  const uint64_t end =
      next ? static_cast<uint64_t>(static_cast<const uint8_t*>(next) - value) : length;
  while (start < end && value[start] == ' ') ++start;
  char buf[80];
  copy_trimmed(buf, sizeof buf, value + start, end - start);
  const char* piece = buf;
  while (*piece == ' ') ++piece;
  if (*piece == '\0') return 0.0;
  double v = 0.0;
  decimal_read(piece, &v);
  return v;
}

// Whether a DS or IS value is one its VR allows, or numbers only longer
// than it allows: a value holding words is not read as 0, and agrees with
// what the share rebuild copies (rewritten within the limit).
bool fits(const char* vr, const uint8_t* value, uint64_t length) {
  return dicom_value_fits_vr(vr, value, length) != 0 ||
         dicom_number_rewrite(vr, value, length, nullptr, nullptr) != 0;
}

// A DS value that fits and holds count numbers, no more and none of them
// empty: a position or orientation missing a value is no geometry, and its
// gap must not read as 0; one with a value too many is not what a share
// slice may copy.
bool fits_numbers(const uint8_t* value, uint64_t length, int count) {
  if (!fits("DS", value, length)) return false;
  length = dicom_value_unpadded(value, length);
  int numbers = 0;
  bool digit = false;
  for (uint64_t i = 0; i <= length; ++i) {
    if (i == length || value[i] == '\\') {
      if (!digit || ++numbers > count) return false;
      digit = false;
    } else if (value[i] >= '0' && value[i] <= '9') {
      digit = true;
    }
  }
  return numbers == count;
}

// A CS value that says YES, spaces and NULs around it aside; the case of the
// letters is not held against a file that warns of text in its pixels.
bool says_yes(const uint8_t* value, uint64_t length) {
  while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\0')) --length;
  while (length > 0 && value[0] == ' ') ++value, --length;
  return length == 3 && (value[0] | 0x20) == 'y' && (value[1] | 0x20) == 'e' &&
         (value[2] | 0x20) == 's';
}

uint32_t parse_us(const uint8_t* value, uint64_t length) {
  // A value shorter than two bytes reads as 0.
  return length >= 2 ? load_u16le(value) : 0;
}

void decode(dicom_info* info, uint16_t group, uint16_t element, const uint8_t* v,
            uint64_t len) {
  switch (tag(group, element)) {
    case tag(0x0002, 0x0002):
    case tag(0x0008, 0x0016):
      copy_trimmed(info->sop_class_uid, sizeof info->sop_class_uid, v, len);
      break;
    case tag(0x0002, 0x0003):
    case tag(0x0008, 0x0018):
      copy_trimmed(info->sop_instance_uid, sizeof info->sop_instance_uid, v, len);
      break;
    case tag(0x0002, 0x0010):
      copy_trimmed(info->transfer_syntax_uid, sizeof info->transfer_syntax_uid, v, len);
      break;
    case tag(0x0018, 0x0050):
      if (!fits("DS", v, len)) break;
      info->has_slice_thickness = 1;
      info->slice_thickness = parse_ds_at(v, len, 0);
      break;
    case tag(0x0018, 0x0088):
      if (!fits("DS", v, len)) break;
      info->has_spacing_between_slices = 1;
      info->spacing_between_slices = parse_ds_at(v, len, 0);
      break;
    case tag(0x0018, 0x1164):
      if (!fits("DS", v, len)) break;
      info->has_imager_pixel_spacing = 1;
      info->imager_pixel_spacing[0] = parse_ds_at(v, len, 0);
      info->imager_pixel_spacing[1] = parse_ds_at(v, len, 1);
      break;
    case tag(0x0020, 0x000D):
      copy_trimmed(info->study_uid, sizeof info->study_uid, v, len);
      break;
    case tag(0x0020, 0x000E):
      copy_trimmed(info->series_uid, sizeof info->series_uid, v, len);
      break;
    case tag(0x0020, 0x0013):
      if (!fits("IS", v, len)) break;
      info->has_instance_number = 1;
      info->instance_number = parse_is(v, len);
      break;
    case tag(0x0020, 0x0032):
      if (!fits_numbers(v, len, 3)) break;
      info->has_position = 1;
      for (int i = 0; i < 3; ++i) info->position[i] = parse_ds_at(v, len, i);
      break;
    case tag(0x0020, 0x0037):
      if (!fits_numbers(v, len, 6)) break;
      info->has_orientation = 1;
      for (int i = 0; i < 6; ++i) info->orientation[i] = parse_ds_at(v, len, i);
      break;
    case tag(0x0028, 0x0002):
      info->samples_per_pixel = parse_us(v, len);
      break;
    case tag(0x0028, 0x0004):
      copy_trimmed(info->photometric, sizeof info->photometric, v, len);
      break;
    case tag(0x0028, 0x0008): {
      int32_t frames = parse_is(v, len);
      if (frames > 0) info->number_of_frames = static_cast<uint32_t>(frames);
      break;
    }
    case tag(0x0028, 0x0010):
      info->rows = parse_us(v, len);
      break;
    case tag(0x0028, 0x0011):
      info->columns = parse_us(v, len);
      break;
    case tag(0x0028, 0x0030):
      if (!fits("DS", v, len)) break;
      info->has_pixel_spacing = 1;
      info->pixel_spacing[0] = parse_ds_at(v, len, 0);
      info->pixel_spacing[1] = parse_ds_at(v, len, 1);
      break;
    case tag(0x0028, 0x0100):
      info->bits_allocated = parse_us(v, len);
      break;
    case tag(0x0028, 0x0101):
      info->has_bits_stored = 1;
      info->bits_stored = parse_us(v, len);
      break;
    case tag(0x0028, 0x0102):
      info->has_high_bit = 1;
      info->high_bit = parse_us(v, len);
      break;
    case tag(0x0028, 0x0103):
      info->pixel_representation = parse_us(v, len);
      break;
    case tag(0x0028, 0x0301):
      info->burned_in_annotation = says_yes(v, len) ? 1 : 0;
      break;
    default:
      break;
  }
}

void fail(dicom_info* info, const char* text) {
  info->ok = 0;
  set_message(info->message, sizeof info->message, "%s", text);
}

// Steps over the items of a top-level undefined-length value. Returns the
// offset after its (FFFE,E0DD), or 0 with info->message set.
uint64_t skip_top_level(dicom_info* info, const uint8_t* data, uint64_t size, uint64_t p,
                        int explicit_vr) {
  for (;;) {
    if (p > size || size - p < 8) {
      fail(info, "序列没有结束符");
      return 0;
    }
    uint16_t g = load_u16le(data + p);
    uint16_t e = load_u16le(data + p + 2);
    if (g == 0xFFFE && e == 0xE0DD) return p + 8;
    if (g != 0xFFFE || e != 0xE000) {
      fail(info, "序列里出现非 Item 元素");
      return 0;
    }
    uint32_t len = load_u32le(data + p + 4);
    if (len == kDicomUndefinedLength) {
      char reason[192] = {0};
      p = skip_item(data, size, p + 8, explicit_vr, 1, reason, sizeof reason);
      if (p == 0) {
        fail(info, reason);
        return 0;
      }
    } else {
      if (p + 8 + len > size) {
        fail(info, "Item 长度超出文件尾部");
        return 0;
      }
      p = p + 8 + len;
    }
  }
}

// Walks the top-level elements. Returns 1 when the data set's encoding was
// taken from its first element (no transfer syntax) and found implicit.
int walk(dicom_info* info, const uint8_t* data, uint64_t size, uint64_t pos) {
  const int meta_explicit = dicom_meta_is_implicit(data, size) ? 0 : 1;
  int explicit_vr = 1;
  bool encoding_known = false;  // by (0002,0010) or by the first element
  bool data_set_seen = false;
  while (pos <= size && size - pos >= 8) {
    uint16_t group = load_u16le(data + pos);
    uint16_t element = load_u16le(data + pos + 2);
    if (!data_set_seen && group != 0x0002 && group != 0xFFFE) {
      data_set_seen = true;
      if (!encoding_known) {
        // No transfer syntax: the first element tells (PS3.5 A.1, 7.1.2).
        encoding_known = true;
        if (dicom_starts_implicit(data, size, pos)) explicit_vr = 0;
      } else if (explicit_vr && std::strcmp(info->transfer_syntax_uid, kExplicitLE) == 0 &&
                 dicom_starts_implicit(data, size, pos)) {
        // Some writers name Explicit VR Little Endian over an implicit data
        // set; its first element tells, and the file is read as it is.
        explicit_vr = 0;
        std::memcpy(info->transfer_syntax_uid, kImplicitLE, sizeof kImplicitLE);
      }
    }
    uint32_t length;
    uint64_t value;
    int element_explicit = group == 0x0002 ? meta_explicit : explicit_vr;
    bool un = false;
    if (group == 0xFFFE || !element_explicit) {
      length = load_u32le(data + pos + 4);
      value = pos + 8;
    } else if (dicom_is_long_vr(static_cast<char>(data[pos + 4]),
                                static_cast<char>(data[pos + 5]))) {
      if (size - pos < 12) {
        fail(info, "元素头不完整");
        return !explicit_vr;
      }
      length = load_u32le(data + pos + 8);
      value = pos + 12;
      un = data[pos + 4] == 'U' && data[pos + 5] == 'N';
    } else {
      length = load_u16le(data + pos + 6);
      value = pos + 8;
    }

    if (group == 0x7FE0 && element == 0x0010) {
      info->pixel_element_offset = pos;
      info->pixel_value_offset = value;
      info->pixel_length = length;
      if (length != kDicomUndefinedLength) {
        info->pixel_end = value + length;
      } else {
        info->pixel_undefined_length = 1;
        info->pixel_end = skip_top_level(info, data, size, value, explicit_vr);
      }
      return !explicit_vr;
    }

    if (length == kDicomUndefinedLength) {
      // The content of an undefined-length UN is implicit VR (PS3.5 6.2.2).
      pos = skip_top_level(info, data, size, value, un ? 0 : element_explicit);
      if (pos == 0 && un && element_explicit) {
        // Some writers keep explicit VR inside a UN: read so when implicit does not.
        info->ok = 1;
        info->message[0] = '\0';
        pos = skip_top_level(info, data, size, value, element_explicit);
      }
      if (pos == 0) return !explicit_vr;
      continue;
    }
    if (value + length > size) {
      fail(info, "元素长度超出文件尾部");
      return !explicit_vr;
    }
    decode(info, group, element, data + value, length);
    if (group == 0x0002 && element == 0x0010) {
      explicit_vr = std::strcmp(info->transfer_syntax_uid, kImplicitLE) == 0 ? 0 : 1;
      encoding_known = true;
    }
    pos = value + length;
  }
  return !explicit_vr;
}

// A UID value: digits and dots, padded with NULs or spaces.
bool is_uid_value(const uint8_t* value, uint64_t length) {
  while (length > 0 && (value[length - 1] == '\0' || value[length - 1] == ' ')) --length;
  if (length == 0 || length > 64) return false;
  for (uint64_t i = 0; i < length; ++i)
    if (value[i] != '.' && (value[i] < '0' || value[i] > '9')) return false;
  return true;
}

// A bare data set (no preamble) whose group 0002 is written in implicit VR,
// as some writers do: read so only when the whole group reads that way, each
// element without VR letters, rising and within the buffer, with a transfer
// syntax UID among them, and a data-set element after it. An explicit group
// with a damaged VR, or an implicit data set of other groups, stays as it is.
bool bare_meta_reads_implicit(const uint8_t* data, uint64_t size) {
  if (size < 8 || load_u16le(data) != 0x0002) return false;
  uint64_t pos = 0;
  int32_t previous = -1;
  bool syntax = false;
  while (size - pos >= 8 && load_u16le(data + pos) == 0x0002) {
    const uint16_t element = load_u16le(data + pos + 2);
    const uint32_t length = load_u32le(data + pos + 4);
    if (element <= previous || !dicom_starts_implicit(data, size, pos) ||
        length > size - pos - 8)
      return false;
    if (element == 0x0010) syntax = is_uid_value(data + pos + 8, length);
    previous = element;
    pos += 8 + uint64_t{length};
  }
  if (!syntax || size - pos < 8) return false;
  const uint16_t next = load_u16le(data + pos);
  return next > 0x0002 && next != 0xFFFE;
}

}  // namespace

int32_t dicom_parse_info(const uint8_t* data, uint64_t size, dicom_info* info) {
  std::memset(info, 0, sizeof *info);
  if (!data || size < 8) return -1;

  uint64_t start;
  if (has_dicm(data, size)) {
    start = 132;
  } else {
    bool long_vr = dicom_is_long_vr(static_cast<char>(data[4]), static_cast<char>(data[5]));
    if (load_u16le(data) > 0x0008 || data[4] == 0 || (long_vr && size < 12)) return 0;
    start = 0;
  }

  info->is_dicom = 1;
  info->bits_allocated = 16;
  info->bits_stored = 16;
  info->samples_per_pixel = 1;
  info->number_of_frames = 1;
  info->ok = 1;
  const int implicit_vr = walk(info, data, size, start);
  if (info->transfer_syntax_uid[0] == '\0') {
    if (implicit_vr)
      std::memcpy(info->transfer_syntax_uid, kImplicitLE, sizeof kImplicitLE);
    else
      std::memcpy(info->transfer_syntax_uid, kExplicitLE, sizeof kExplicitLE);
  }
  return 0;
}

const char* dicom_no_pixel_reason(const dicom_info* info) {
  return info->ok || !info->message[0] ? "找不到 PixelData" : info->message;
}

int32_t dicom_says_lossy(const uint8_t* value, uint64_t length) {
  while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\0')) --length;
  while (length > 0 && value[0] == ' ') ++value, --length;
  return length == 2 && value[0] == '0' && value[1] == '1' ? 1 : 0;
}

int32_t dicom_meta_is_implicit(const uint8_t* data, uint64_t size) {
  if (has_dicm(data, size))
    return size >= 140 && load_u16le(data + 132) == 0x0002 &&
                   dicom_starts_implicit(data, size, 132)
               ? 1
               : 0;
  return bare_meta_reads_implicit(data, size) ? 1 : 0;
}

int32_t dicom_starts_implicit(const uint8_t* data, uint64_t size, uint64_t pos) {
  if (pos > size || size - pos < 8) return 0;
  return dicom_is_known_vr(static_cast<char>(data[pos + 4]), static_cast<char>(data[pos + 5]))
             ? 0
             : 1;
}

uint64_t dicom_meta_group_end(const uint8_t* data, uint64_t size) {
  uint64_t pos = has_dicm(data, size) ? 132 : 0;
  const bool implicit_meta = dicom_meta_is_implicit(data, size) != 0;
  while (pos <= size && size - pos >= 8) {
    if (load_u16le(data + pos) != 0x0002) return pos;
    uint32_t length;
    uint64_t value;
    if (implicit_meta) {
      length = load_u32le(data + pos + 4);
      value = pos + 8;
    } else if (dicom_is_long_vr(static_cast<char>(data[pos + 4]), static_cast<char>(data[pos + 5]))) {
      if (size - pos < 12) return pos;
      length = load_u32le(data + pos + 8);
      value = pos + 12;
    } else {
      length = load_u16le(data + pos + 6);
      value = pos + 8;
    }
    if (length == kDicomUndefinedLength) return pos;
    pos = value + length;
  }
  return pos;
}

int32_t dicom_transfer_syntax_is_lossy(const char* uid) {
  static const char* const kLossy[] = {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
                                       "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.4.91"};
  if (!uid) return 0;
  for (const char* l : kLossy)
    if (std::strcmp(uid, l) == 0) return 1;
  return 0;
}

int32_t dicom_is_grayscale(const dicom_info* info) {
  if (info->samples_per_pixel > 1) return 0;
  const char* p = info->photometric;
  return std::strstr(p, "RGB") || std::strstr(p, "YBR") || std::strstr(p, "PALETTE") ? 0 : 1;
}

int32_t dicom_is_uncompressed(const dicom_info* info) {
  return std::strcmp(info->transfer_syntax_uid, kImplicitLE) == 0 ||
         std::strcmp(info->transfer_syntax_uid, kExplicitLE) == 0;
}

int32_t dicom_is_deflated(const dicom_info* info) {
  return std::strcmp(info->transfer_syntax_uid, "1.2.840.10008.1.2.1.99") == 0;
}

int32_t dicom_is_jpeg2000(const dicom_info* info) {
  return std::strcmp(info->transfer_syntax_uid, "1.2.840.10008.1.2.4.90") == 0 ||
         std::strcmp(info->transfer_syntax_uid, "1.2.840.10008.1.2.4.91") == 0;
}
