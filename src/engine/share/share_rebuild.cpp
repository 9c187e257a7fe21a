// Share slice rebuild: a new Part 10 file that keeps only whitelisted
// attributes of its source, with the share road's identifiers and pixels.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/common/byte_reader.h"
#include "engine/common/decimal.h"
#include "engine/common/text.h"
#include "engine/common/uid_root.h"
#include "engine/share/share.h"

// Everything a share slice may carry besides its meta group, the lossy flag
// and PixelData. Written in this order (ascending tags).
const whitelist_row kWhitelist[kWhitelistSize] = {
    {0x0008, 0x0005, "CS", 1, 0},  // Specific Character Set (only with a text that needs it)
    {0x0008, 0x0008, "CS", 2, 0},  // Image Type
    {0x0008, 0x0016, "UI", 1, 1},  // SOP Class UID
    {0x0008, 0x0018, "UI", 1, 1},  // SOP Instance UID (new)
    {0x0008, 0x0060, "CS", 1, 1},  // Modality
    {0x0008, 0x0070, "LO", 1, 1},  // Manufacturer
    {0x0008, 0x1090, "LO", 1, 1},  // Manufacturer's Model Name
    {0x0010, 0x0020, "LO", 1, 1},  // Patient ID (new)
    {0x0018, 0x0050, "DS", 1, 1},  // Slice Thickness
    {0x0018, 0x0088, "DS", 1, 1},  // Spacing Between Slices
    {0x0018, 0x1164, "DS", 2, 2},  // Imager Pixel Spacing
    {0x0020, 0x000D, "UI", 1, 1},  // Study Instance UID (new)
    {0x0020, 0x000E, "UI", 1, 1},  // Series Instance UID (new)
    {0x0020, 0x0013, "IS", 1, 1},  // Instance Number
    {0x0020, 0x0032, "DS", 3, 3},  // Image Position (Patient)
    {0x0020, 0x0037, "DS", 6, 6},  // Image Orientation (Patient)
    {0x0020, 0x0052, "UI", 1, 1},  // Frame of Reference UID (new)
    {0x0020, 0x1041, "DS", 1, 1},  // Slice Location
    {0x0028, 0x0002, "US", 1, 1},  // Samples per Pixel
    {0x0028, 0x0004, "CS", 1, 1},  // Photometric Interpretation
    {0x0028, 0x0010, "US", 1, 1},  // Rows (new)
    {0x0028, 0x0011, "US", 1, 1},  // Columns (new)
    {0x0028, 0x0030, "DS", 2, 2},  // Pixel Spacing
    {0x0028, 0x0100, "US", 1, 1},  // Bits Allocated
    {0x0028, 0x0101, "US", 1, 1},  // Bits Stored
    {0x0028, 0x0102, "US", 1, 1},  // High Bit
    {0x0028, 0x0103, "US", 1, 1},  // Pixel Representation
    {0x0028, 0x0301, "CS", 1, 1},  // Burned In Annotation ("YES" only)
    {0x0028, 0x1050, "DS", 1, 0},  // Window Center
    {0x0028, 0x1051, "DS", 1, 0},  // Window Width
    {0x0028, 0x1052, "DS", 1, 1},  // Rescale Intercept
    {0x0028, 0x1053, "DS", 1, 1},  // Rescale Slope
};

namespace {

constexpr char kCtImageStorage[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kExplicitVrLittleEndian[] = "1.2.840.10008.1.2.1";
constexpr char kImplicitVrLittleEndian[] = "1.2.840.10008.1.2";
constexpr char kImplementationVersion[] = "NUVIQ-SHARE";

// Row indices of the values that come from share_params.
enum {
  kRowCharacterSet = 0,
  kRowSopClass = 2,
  kRowSopInstance = 3,
  kRowManufacturer = 5,
  kRowModelName = 6,
  kRowPatientId = 7,
  kRowSliceThickness = 8,
  kRowSpacing = 9,
  kRowImagerPixelSpacing = 10,
  kRowStudyUid = 11,
  kRowSeriesUid = 12,
  kRowPosition = 14,
  kRowFrameOfReference = 16,
  kRowSamplesPerPixel = 18,
  kRowPhotometric = 19,
  kRowRows = 20,
  kRowColumns = 21,
  kRowPixelSpacing = 22,
  kRowBitsAllocated = 23,
  kRowBitsStored = 24,
  kRowHighBit = 25,
  kRowPixelRepresentation = 26,
  kRowBurnedIn = 27,
  kRowRescaleIntercept = 30,
  kRowRescaleSlope = 31,
};

// Free-text rows: their characters may lie beyond ASCII, which only the
// source's Specific Character Set tells how to read.
constexpr int kTextRows[] = {kRowManufacturer, kRowModelName};

// Rows that say how to read the pixels the slice carries: a source value
// that cannot be kept fails the slice, since the pixels were made from it
// and mean nothing without it (a CT read 1024 too high).
constexpr int kPixelRows[] = {
    kRowSamplesPerPixel, kRowPhotometric,         kRowBitsAllocated,    kRowBitsStored,
    kRowHighBit,         kRowPixelRepresentation, kRowRescaleIntercept, kRowRescaleSlope};

struct whitelist_slot {
  int32_t found;
  const uint8_t* value;
  uint64_t length;
};

int whitelist_index(uint16_t group, uint16_t element) {
  for (int i = 0; i < kWhitelistSize; ++i)
    if (kWhitelist[i].group == group && kWhitelist[i].element == element) return i;
  return -1;
}

// Whether a copied value may be written under its row: its VR allows it
// and it holds as many values as the attribute does.
bool copy_fits(const whitelist_row& row, const whitelist_slot& slot) {
  if (!dicom_value_fits_vr(row.vr, slot.value, slot.length)) return false;
  if (std::strcmp(row.vr, "US") == 0) return true;  // one value of two bytes
  const uint32_t count = dicom_value_count(slot.value, slot.length);
  return count == 0 || (count >= row.vm_min && (row.vm_max == 0 || count <= row.vm_max));
}

// Defined terms of Specific Character Set (PS3.3 C.12.1.1.2). Only these
// are copied: the element must carry no other text.
constexpr const char* kCharacterSets[] = {
    "ISO_IR 100",      "ISO_IR 101",      "ISO_IR 109",      "ISO_IR 110",
    "ISO_IR 144",      "ISO_IR 127",      "ISO_IR 126",      "ISO_IR 138",
    "ISO_IR 148",      "ISO_IR 203",      "ISO_IR 13",       "ISO_IR 166",
    "ISO 2022 IR 6",   "ISO 2022 IR 100", "ISO 2022 IR 101", "ISO 2022 IR 109",
    "ISO 2022 IR 110", "ISO 2022 IR 144", "ISO 2022 IR 127", "ISO 2022 IR 126",
    "ISO 2022 IR 138", "ISO 2022 IR 148", "ISO 2022 IR 203", "ISO 2022 IR 13",
    "ISO 2022 IR 166", "ISO 2022 IR 87",  "ISO 2022 IR 159", "ISO 2022 IR 149",
    "ISO 2022 IR 58",  "ISO_IR 192",      "GB18030",         "GBK",
};

// Every value a defined term (the first may be empty: the default
// repertoire before code extensions), at least one of them given.
bool known_character_set(const uint8_t* value, uint64_t length) {
  length = dicom_value_unpadded(value, length);
  bool named = false;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= length; ++i) {
    if (i < length && value[i] != '\\') continue;
    uint64_t a = start, b = i;
    const bool first = start == 0;
    start = i + 1;
    while (a < b && value[a] == ' ') ++a;
    while (b > a && value[b - 1] == ' ') --b;
    if (a == b) {
      if (!first) return false;
      continue;
    }
    bool defined = false;
    for (const char* term : kCharacterSets)
      defined = defined || (std::strlen(term) == b - a &&
                            std::memcmp(term, value + a, static_cast<size_t>(b - a)) == 0);
    if (!defined) return false;
    named = true;
  }
  return named;
}

// A text that is not plain ASCII: bytes above 7Fh, or ISO 2022 escapes.
bool needs_character_set(const uint8_t* value, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i)
    if (value[i] >= 0x80 || value[i] == 0x1B) return true;
  return false;
}

// A DS value holds at most 16 characters (PS3.5 6.2).
constexpr int kDsValueMax = 16;

// One computed value: "%.6f" as ever, unless that text passes 16
// characters or, for a length (spacing, thickness), keeps fewer than four
// significant digits; then the most precise "%g" text that fits.
int format_one(char* out, size_t cap, double value, bool length) {
  const int n = decimal_fixed(out, cap, value, 6);
  if (n >= 0 && n <= kDsValueMax && (!length || value == 0 || std::fabs(value) >= 1e-3))
    return n;
  const int g = decimal_ds(out, cap, value);
  return g >= 0 && g <= kDsValueMax ? g : -1;
}

// The values joined by "\"; a value is added only while the text so far
// fits room characters, and the text is cut at room.
void format_ds(char* text, size_t room, const double* values, int count, bool length) {
  size_t used = 0;
  text[0] = '\0';
  for (int i = 0; i < count && used < room; ++i) {
    // The point stays a point in every process locale.
    char piece[520];
    size_t k = i ? 1 : 0;
    piece[0] = '\\';
    int n = format_one(piece + k, sizeof piece - k, values[i], length);
    if (n < 0) break;
    k += static_cast<size_t>(n);
    if (k > room - used) k = room - used;
    std::memcpy(text + used, piece, k);
    used += k;
  }
  text[used] = '\0';
}

// Whether computed values can be written: numbers, and for lengths above 0.
// A source's "1e999" or a one-valued Pixel Spacing gives values that are
// not; the element is then left out, since copying the source's text would
// misstate the new slice (its pixels are F times larger).
bool writable(const double* values, int count, bool length) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i]) || (length && !(values[i] > 0))) return false;
  return true;
}

void write_text(byte_buffer* out, const whitelist_row& row, const char* text) {
  write_element(out, row.group, row.element, row.vr, text, std::strlen(text));
}

void write_us(byte_buffer* out, const whitelist_row& row, int32_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF),
                            static_cast<uint8_t>((value >> 8) & 0xFF)};
  write_element(out, row.group, row.element, "US", bytes, 2);
}

}  // namespace

int dicom_rewrite_share(const uint8_t* data, uint64_t size, const share_params* params,
                        std::vector<uint8_t>* out, char* err, size_t err_size) {
  dicom_info info;
  if (dicom_parse_info(data, size, &info) != 0 || !info.is_dicom) {
    set_message(err, err_size, "不是 DICOM 文件");
    return -1;
  }
  if (info.pixel_element_offset == 0) {
    set_message(err, err_size, "%s", dicom_no_pixel_reason(&info));
    return -1;
  }

  // Collect the first top-level occurrence of each whitelisted tag. The
  // cursor steps over sequences whole, so nothing nested is ever taken.
  whitelist_slot slots[kWhitelistSize] = {};
  whitelist_slot meta_class = {};  // (0002,0002)
  bool lossy_history = false;
  dicom_cursor cursor;
  dicom_cursor_begin(&cursor, data, size);
  cursor.explicit_vr = std::strcmp(info.transfer_syntax_uid, kImplicitVrLittleEndian) == 0 ? 0 : 1;
  dicom_element el;
  while (dicom_next_element(&cursor, &el) == 1) {
    if (el.group == 0x0002 && el.element == 0x0002 && !meta_class.found &&
        el.length != kDicomUndefinedLength && el.value_offset + el.length <= size)
      meta_class = {1, data + el.value_offset, el.length};
    if (el.group == 0x0002 || el.length == kDicomUndefinedLength) continue;
    if (el.group == 0x0028 && el.element == 0x2110) {
      if (el.value_offset + el.length <= size)
        lossy_history = lossy_history || dicom_says_lossy(data + el.value_offset, el.length);
      continue;
    }
    const int row = whitelist_index(el.group, el.element);
    if (row < 0 || slots[row].found) continue;
    if (el.value_offset + el.length > size) continue;
    // A value that, padded to an even length, is longer than a short VR's
    // 2-byte length cannot be written under the table's VR; it is left out
    // rather than costing the slice.
    if (el.length > 0xFFFE) continue;
    // A sequence under a whitelisted tag would carry its nested attributes
    // out as the value's bytes: explicit VR SQ, or (implicit) a value that
    // starts with an item tag.
    const uint8_t* value = data + el.value_offset;
    if (std::strcmp(el.vr, "SQ") == 0) continue;
    if (el.length >= 4 && load_u16le(value) == 0xFFFE && load_u16le(value + 2) == 0xE000)
      continue;
    slots[row] = {1, value, el.length};
  }

  // A copied value is kept only when its row's VR allows it: free text in a
  // number or a code, or a value of the wrong size, is left out as if the
  // source had none. A number only longer than its VR allows is rewritten
  // to fit ("-1024.000000000000" as "-1024").
  std::vector<uint8_t> rewritten[kWhitelistSize];
  for (int i = 0; i < kWhitelistSize; ++i) {
    if (!slots[i].found || copy_fits(kWhitelist[i], slots[i])) continue;
    const whitelist_row& row = kWhitelist[i];
    if (std::strcmp(row.vr, "DS") == 0 || std::strcmp(row.vr, "IS") == 0) {
      std::vector<uint8_t>& text = rewritten[i];
      try {
        text.resize(static_cast<size_t>(slots[i].length));
      } catch (const std::bad_alloc&) {
        set_message(err, err_size, "内存不足");
        return -1;
      }
      uint64_t length = 0;
      if (dicom_number_rewrite(row.vr, slots[i].value, slots[i].length, text.data(), &length)) {
        const whitelist_slot fitted = {1, text.data(), length};
        if (copy_fits(row, fitted)) {
          slots[i] = fitted;
          continue;
        }
      }
    }
    for (int pixel_row : kPixelRows) {
      if (i == pixel_row) {
        set_message(err, err_size, "(%04X,%04X) 的值不符合 %s", kWhitelist[i].group,
                    kWhitelist[i].element, kWhitelist[i].vr);
        return -1;
      }
    }
    slots[i] = {};
  }
  // A text beyond ASCII goes out only with the character set that reads
  // it, and the character set only with such a text.
  const whitelist_slot& charset = slots[kRowCharacterSet];
  const bool charset_known = charset.found && known_character_set(charset.value, charset.length);
  bool charset_needed = false;
  for (int row : kTextRows) {
    if (!slots[row].found || !needs_character_set(slots[row].value, slots[row].length)) continue;
    if (charset_known)
      charset_needed = true;
    else
      slots[row] = {};
  }
  if (!charset_needed) slots[kRowCharacterSet] = {};
  // The meta group names the data set's SOP class, else the source meta
  // group's; only a UID, never text, else CT Image Storage.
  const whitelist_slot* class_source = nullptr;
  for (const whitelist_slot* candidate : {&slots[kRowSopClass], &meta_class}) {
    if (candidate->found && dicom_value_unpadded(candidate->value, candidate->length) > 0 &&
        dicom_value_fits_vr("UI", candidate->value, candidate->length)) {
      class_source = candidate;
      break;
    }
  }

  try {
    byte_buffer output;
    output.data.reserve(65536);
    output.data.assign(128, 0);
    buffer_append(&output, "DICM", 4);

    byte_buffer meta;
    const uint8_t version[2] = {0x00, 0x01};
    write_element(&meta, 0x0002, 0x0001, "OB", version, 2);
    if (class_source) {
      write_element(&meta, 0x0002, 0x0002, "UI", class_source->value,
                    dicom_value_unpadded(class_source->value, class_source->length));
    } else {
      write_element(&meta, 0x0002, 0x0002, "UI", kCtImageStorage, std::strlen(kCtImageStorage));
    }
    write_element(&meta, 0x0002, 0x0003, "UI", params->sop_instance_uid,
                  std::strlen(params->sop_instance_uid));
    write_element(&meta, 0x0002, 0x0010, "UI", kExplicitVrLittleEndian,
                  std::strlen(kExplicitVrLittleEndian));
    write_element(&meta, 0x0002, 0x0012, "UI", kImplementationUidRoot,
                  std::strlen(kImplementationUidRoot));
    write_element(&meta, 0x0002, 0x0013, "SH", kImplementationVersion,
                  std::strlen(kImplementationVersion));
    if (meta.failed) {
      set_message(err, err_size, "内存不足");
      return -1;
    }
    const uint32_t meta_length = static_cast<uint32_t>(meta.data.size());
    const uint8_t group_length[4] = {
        static_cast<uint8_t>(meta_length), static_cast<uint8_t>(meta_length >> 8),
        static_cast<uint8_t>(meta_length >> 16), static_cast<uint8_t>(meta_length >> 24)};
    write_element(&output, 0x0002, 0x0000, "UL", group_length, 4);
    buffer_append(&output, meta.data.data(), meta.data.size());

    // The pixels follow the series' depth, which a slice of another depth
    // does not share: its bit attributes are made to describe them. Narrowed
    // samples are unsigned 0 to 255.
    const int32_t out_bits = params->bits_allocated >= 9 ? 16 : 8;
    const bool narrowed = out_bits == 8 && info.bits_allocated >= 9;
    for (int i = 0; i < kWhitelistSize; ++i) {
      const whitelist_row& row = kWhitelist[i];
      char text[96];
      switch (i) {
        case kRowSopInstance: write_text(&output, row, params->sop_instance_uid); continue;
        case kRowPatientId: write_text(&output, row, params->patient_id); continue;
        case kRowStudyUid: write_text(&output, row, params->study_uid); continue;
        case kRowSeriesUid: write_text(&output, row, params->series_uid); continue;
        case kRowFrameOfReference:
          if (params->frame_of_reference_uid)
            write_text(&output, row, params->frame_of_reference_uid);
          continue;
        case kRowRows: write_us(&output, row, params->rows); continue;
        case kRowColumns: write_us(&output, row, params->columns); continue;
        case kRowBurnedIn:
          // The pixels are kept, so their warning is too; any other value
          // tells the receiver nothing.
          if (info.burned_in_annotation) write_text(&output, row, "YES");
          continue;
        case kRowBitsAllocated:
          if (info.bits_allocated != static_cast<uint32_t>(out_bits)) {
            write_us(&output, row, out_bits);
            continue;
          }
          break;
        case kRowBitsStored:
        case kRowHighBit:
        case kRowPixelRepresentation:
          if (narrowed) {
            write_us(&output, row, i == kRowBitsStored ? 8 : i == kRowHighBit ? 7 : 0);
            continue;
          }
          if (i == kRowHighBit && params->high_bit_moved && info.bits_stored >= 1) {
            write_us(&output, row, static_cast<int32_t>(info.bits_stored) - 1);
            continue;
          }
          break;
        case kRowSliceThickness:
          if (params->has_thickness) {
            if (writable(&params->slice_thickness, 1, true)) {
              format_ds(text, 63, &params->slice_thickness, 1, true);
              write_text(&output, row, text);
            }
            continue;
          }
          break;
        case kRowSpacing:
          if (params->has_spacing) {
            if (writable(&params->spacing_between_slices, 1, true)) {
              format_ds(text, 63, &params->spacing_between_slices, 1, true);
              write_text(&output, row, text);
            }
            continue;
          }
          break;
        case kRowImagerPixelSpacing:
          if (params->has_imager_pixel_spacing) {
            if (writable(params->imager_pixel_spacing, 2, true)) {
              format_ds(text, 63, params->imager_pixel_spacing, 2, true);
              write_text(&output, row, text);
            }
            continue;
          }
          break;
        case kRowPixelSpacing:
          if (params->has_pixel_spacing) {
            if (writable(params->pixel_spacing, 2, true)) {
              format_ds(text, 63, params->pixel_spacing, 2, true);
              write_text(&output, row, text);
            }
            continue;
          }
          break;
        case kRowPosition:
          if (params->has_position) {
            if (writable(params->position, 3, false)) {
              format_ds(text, 95, params->position, 3, false);
              write_text(&output, row, text);
            }
            continue;
          }
          break;
        default: break;
      }
      if (slots[i].found) {
        // A UID is padded with a NUL, whatever pad the source used.
        const uint64_t length = row.vr[0] == 'U' && row.vr[1] == 'I'
                                    ? dicom_value_unpadded(slots[i].value, slots[i].length)
                                    : slots[i].length;
        write_element(&output, row.group, row.element, row.vr, slots[i].value, length);
      }
    }
    if (params->lossy_source || lossy_history)
      write_element(&output, 0x0028, 0x2110, "CS", "01", 2);
    write_element(&output, 0x7FE0, 0x0010, params->bits_allocated >= 9 ? "OW" : "OB",
                  params->pixels, params->pixel_bytes);
    if (output.failed) {
      set_message(err, err_size, "内存不足");
      return -1;
    }
    *out = std::move(output.data);
    return 0;
  } catch (const std::bad_alloc&) {
    set_message(err, err_size, "内存不足");
    return -1;
  }
}
