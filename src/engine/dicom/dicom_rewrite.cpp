// Repair rewrite: new preamble and meta group, defined-length data set,
// PixelData kept or replaced, tail copied.
#include <cstring>

#include "engine/common/byte_reader.h"
#include "engine/common/text.h"
#include "engine/common/uid_root.h"
#include "engine/dicom/dicom.h"
#include "engine/dicom/dicom_internal.h"

namespace {

constexpr char kImplicitLE[] = "1.2.840.10008.1.2";
constexpr char kVersionName[] = "NUVIQ-FIX";
// Most zero bytes written for a cut PixelData, the archive entry limit.
constexpr uint64_t kZeroFillLimit = 1073741824;

// The meta group's own long-VR set: SV and UV read as short here.
bool meta_long_vr(char a, char b) {
  if (a == 'S' && b == 'V') return false;
  if (a == 'U' && b == 'V') return false;
  return dicom_is_long_vr(a, b);
}

void write_uid(byte_buffer* b, uint16_t element, const char* uid) {
  write_element(b, 0x0002, element, "UI", uid, std::strlen(uid));
}

// 1 when a defined-length sequence nests encapsulated pixel data, which a
// file whose pixels are decoded cannot keep.
bool nests_encapsulated(const uint8_t* data, uint64_t size, uint64_t value, uint64_t end,
                        normalize_state* state) {
  byte_buffer scratch;
  uint64_t next = 0;
  normalize_state probe{state->budget, 0, kNormalizeFaultNone, 0, 1};
  normalize_items_state(&scratch, data, size, value, end, 1, 0, &next, &probe);
  return probe.fault == kNormalizeFaultEncapsulated;
}

// Bytes of a native image by the header: rows x columns x samples x frames
// samples of whole bytes, the bound of what a cut PixelData is completed to.
uint64_t native_image_bytes(const dicom_info& info) {
  const uint64_t bytes = info.bits_allocated <= 8 ? 1 : (info.bits_allocated + 7) / 8;
  const uint64_t samples = info.samples_per_pixel ? info.samples_per_pixel : 1;
  const uint64_t frames = info.number_of_frames ? info.number_of_frames : 1;
  uint64_t total = uint64_t{info.rows} * info.columns;  // at most 32 bits each
  for (uint64_t factor : {samples, frames, bytes})
    if (__builtin_mul_overflow(total, factor, &total)) return ~uint64_t{0};
  return total;
}

// Copies one top-level defined-length element unchanged, except that odd
// values get their pad byte (PS3.5 7.1.1) and VR letters outside the
// standard become UN: a plain value directly; a sequence, or a UN or
// implicit value that reads as items, is re-encoded when a value inside
// needs mending. -1 only when an item of an SQ overruns it (state->fault set).
int32_t append_defined(byte_buffer* output, const uint8_t* data, uint64_t size, uint64_t pos,
                       uint64_t header, uint32_t length, int explicit_vr, char vr0, char vr1,
                       normalize_state* state) {
  const uint16_t g = load_u16le(data + pos);
  const uint16_t e = load_u16le(data + pos + 2);
  const uint64_t value = pos + header;
  const bool sq = explicit_vr && vr0 == 'S' && vr1 == 'Q';
  const bool un = explicit_vr && vr0 == 'U' && vr1 == 'N';
  if (sq || ((!explicit_vr || un) && normalize_may_hold_items(data, size, value, length))) {
    byte_buffer items;
    const int32_t r = normalize_items_if_mended(&items, data, size, value, length, sq ? 1 : 0, 0,
                                                state);
    if (r < 0 && sq && state->fault == kNormalizeFaultOverlap) return -1;
    if (r == 1) {
      write_raw_header(output, explicit_vr, g, e, vr0, vr1,
                       static_cast<uint32_t>(items.data.size()));
      buffer_append(output, items.data.data(), items.data.size());
      return 0;
    }
    // Even throughout, not items after all or not re-encodable: unchanged.
    state->fault = kNormalizeFaultNone;
    buffer_append(output, data + pos, header + length);
    return 0;
  }
  // VR letters outside the standard go out as UN, as in the re-encoding.
  const bool unknown_vr = explicit_vr && !dicom_is_known_vr(vr0, vr1);
  if (!unknown_vr && ((length & 1) == 0 || (explicit_vr && header == 8 && length == 0xFFFF))) {
    buffer_append(output, data + pos, header + length);
    return 0;
  }
  if (unknown_vr) {
    vr0 = 'U';
    vr1 = 'N';
  }
  write_raw_header(output, explicit_vr, g, e, vr0, vr1, length + (length & 1));
  buffer_append(output, data + value, length);
  if (length & 1) {
    const uint8_t pad = normalize_pad_byte(explicit_vr, vr0, vr1, data + value, length);
    buffer_append(output, &pad, 1);
  }
  return 0;
}

// Copies the whole elements after PixelData; returns the bytes left over
// (an element cut by the end of the file, a stub shorter than a header, or
// the zero bytes some writers pad a file with, which read as endless
// (0000,0000) elements).
uint64_t append_tail(const uint8_t* data, uint64_t size, uint64_t start, int explicit_vr,
                     byte_buffer* output) {
  uint64_t zeros_from = size;
  while (zeros_from > start && data[zeros_from - 1] == 0) --zeros_from;
  dicom_cursor cursor{data, size, start, explicit_vr};
  dicom_element element;
  uint64_t end = start;
  normalize_state state{normalize_budget_for(size), 1, kNormalizeFaultNone, 0, 0};
  while (dicom_next_element(&cursor, &element) == 1) {
    if (element.offset >= zeros_from) break;
    // Stray items and delimiters belong to no element: left out silently.
    if (element.group == 0xFFFE) {
    } else if (element.length == kDicomUndefinedLength) {
      // Kept as it stands unless an odd value inside needs its pad or a UN
      // holds explicit VR: then re-encoded like those before PixelData.
      char vr0 = element.vr[0], vr1 = element.vr[1];
      byte_buffer items;
      uint64_t next = 0;
      normalize_state probe = state;
      probe.dry = 1;
      if (normalize_undefined_value(&items, data, size, element.value_offset, explicit_vr, &vr0,
                                    &vr1, 0, &next, &probe) == 0 &&
          next == element.end && (probe.mended != state.mended || vr0 != element.vr[0]) &&
          normalize_undefined_value(&items, data, size, element.value_offset, explicit_vr, &vr0,
                                    &vr1, 0, &next, &state) == 0 &&
          !items.failed && items.data.size() < kDicomUndefinedLength) {
        write_raw_header(output, explicit_vr, element.group, element.element, vr0, vr1,
                         static_cast<uint32_t>(items.data.size()));
        buffer_append(output, items.data.data(), items.data.size());
      } else {
        buffer_append(output, data + element.offset, element.end - element.offset);
      }
    } else if (append_defined(output, data, size, element.offset, element.header_length,
                              element.length, explicit_vr, element.vr[0], element.vr[1],
                              &state) != 0) {
      buffer_append(output, data + element.offset, element.end - element.offset);
    }
    end = element.end;
  }
  return size - end;
}

// Appends count zero bytes.
void append_zeros(byte_buffer* output, uint64_t count) {
  static const uint8_t kZeros[65536] = {};
  for (uint64_t left = count; left > 0;) {
    const uint64_t n = left < sizeof kZeros ? left : sizeof kZeros;
    buffer_append(output, kZeros, n);
    left -= n;
  }
}

// A native value shorter than its image, cut by the end of the file or not.
// When the missing bytes are exactly what follows the element to the end of
// the file (a length written short over the whole image, an odd image's pad
// byte aside), they are taken (*taken); otherwise the value is completed
// with zeros (*missing) as a cut one is, while the zeros are no more than
// the bytes present.
int32_t append_short_pixel_data(const uint8_t* data, uint64_t size, const dicom_info& info,
                                uint64_t short_by, bool follows, int explicit_vr,
                                byte_buffer* output, uint64_t* missing, uint64_t* taken,
                                char* message, size_t message_size) {
  const uint64_t value = info.pixel_value_offset;
  const uint64_t needed = info.pixel_length + short_by;
  const uint64_t present = info.pixel_end <= size ? info.pixel_length : size - value;
  const uint64_t lack = needed - present;
  if (!follows && (lack > present || lack > kZeroFillLimit)) {
    set_message(message, message_size, "像素数据被截断：缺少 %llu 字节",
                static_cast<unsigned long long>(lack));
    return -1;
  }
  const uint64_t start = info.pixel_element_offset;
  char vr0 = explicit_vr ? static_cast<char>(data[start + 4]) : 0;
  char vr1 = explicit_vr ? static_cast<char>(data[start + 5]) : 0;
  // A short-VR header cannot say the image's length.
  if (explicit_vr && !dicom_is_long_vr(vr0, vr1)) {
    vr0 = 'O';
    vr1 = info.bits_allocated <= 8 ? 'B' : 'W';
  }
  write_raw_header(output, explicit_vr, 0x7FE0, 0x0010, vr0, vr1,
                   static_cast<uint32_t>(needed + (needed & 1)));
  if (follows) {
    buffer_append(output, data + value, needed);
    *taken = short_by;
  } else {
    buffer_append(output, data + value, present);
    append_zeros(output, lack);
    *missing = lack;
  }
  if (needed & 1) append_zeros(output, 1);
  return 0;
}

// Copies the file's PixelData element. A native value cut short by the end
// of the file is completed with zeros (counted in *missing) so that no
// length claims more than the member holds; one shorter than its image is
// completed too, or takes its image's bytes that follow it (*taken).
// Encapsulated data without its delimiter, or with a cut fragment, fails
// the file: its last item may have swallowed the delimiter, and a
// codestream passed on is never checked.
int32_t append_pixel_data(const uint8_t* data, uint64_t size, const dicom_info& info,
                          int explicit_vr, byte_buffer* output, uint64_t* missing,
                          uint64_t* taken, char* message, size_t message_size) {
  const uint64_t start = info.pixel_element_offset;
  if (!info.pixel_undefined_length) {
    const uint64_t end = info.pixel_end;
    int32_t follows = 0;
    const uint64_t short_by = dicom_native_shortfall(&info, data, size, &follows);
    if (short_by != 0)
      return append_short_pixel_data(data, size, info, short_by, follows != 0, explicit_vr,
                                     output, missing, taken, message, message_size);
    // An odd value (8-bit samples, odd rows x columns) gets its pad byte
    // (PS3.5 7.1.1); the header then says one byte more.
    const uint64_t header = info.pixel_value_offset - start;
    // A short-VR header of 65535 has no room for the pad: kept as it is.
    const bool odd = (info.pixel_length & 1) != 0 &&
                     !(explicit_vr && header == 8 && info.pixel_length == 0xFFFF);
    const uint8_t pad = 0;
    if (odd) {
      const char vr0 = explicit_vr ? static_cast<char>(data[start + 4]) : 0;
      const char vr1 = explicit_vr ? static_cast<char>(data[start + 5]) : 0;
      write_raw_header(output, explicit_vr, 0x7FE0, 0x0010, vr0, vr1, info.pixel_length + 1);
    } else {
      buffer_append(output, data + start, header);
    }
    if (end <= size) {
      buffer_append(output, data + info.pixel_value_offset, info.pixel_length);
      if (odd) buffer_append(output, &pad, 1);
      return 0;
    }
    const uint64_t lack = end - size;
    const uint64_t image = native_image_bytes(info);
    // An odd image size has one pad byte more.
    if ((info.pixel_length > image && info.pixel_length - image > 1) || lack > kZeroFillLimit) {
      set_message(message, message_size, "像素数据被截断：缺少 %llu 字节，且长度超出图像大小",
                  static_cast<unsigned long long>(lack));
      return -1;
    }
    // Zeros complete a cut image only while they are no more than what is
    // there: a few bytes must not become a file of the size the header claims.
    if (lack > size - info.pixel_value_offset) {
      set_message(message, message_size, "像素数据被截断：缺少 %llu 字节",
                  static_cast<unsigned long long>(lack));
      return -1;
    }
    buffer_append(output, data + info.pixel_value_offset, size - info.pixel_value_offset);
    append_zeros(output, lack);
    if (odd) buffer_append(output, &pad, 1);
    *missing = lack;
    return 0;
  }
  if (info.pixel_end != 0) {
    buffer_append(output, data + start, info.pixel_end - start);
    return 0;
  }
  uint64_t p = info.pixel_value_offset;
  while (size - p >= 8 && load_u16le(data + p) == 0xFFFE && load_u16le(data + p + 2) == 0xE000) {
    const uint64_t next = p + 8 + load_u32le(data + p + 4);
    if (next > size) {
      set_message(message, message_size, "像素数据被截断：缺少 %llu 字节",
                  static_cast<unsigned long long>(next - size));
      return -1;
    }
    p = next;
  }
  set_message(message, message_size, "%s", kDicomPixelUnclosed);
  return -1;
}

}  // namespace

uint64_t dicom_native_shortfall(const dicom_info* info, const uint8_t* data, uint64_t size,
                                int32_t* follows) {
  *follows = 0;
  if (info->pixel_element_offset == 0 || info->pixel_undefined_length ||
      !dicom_is_uncompressed(info))
    return 0;
  // Subsampled YBR cells are shared between pixels: no count to hold them to.
  if (std::strstr(info->photometric, "_422") || std::strstr(info->photometric, "_420")) return 0;
  const uint64_t samples = info->samples_per_pixel ? info->samples_per_pixel : 1;
  const uint64_t frames = info->number_of_frames ? info->number_of_frames : 1;
  uint64_t bits = uint64_t{info->rows} * info->columns;  // at most 32 bits each
  for (uint64_t factor : {samples, frames, uint64_t{info->bits_allocated}})
    if (__builtin_mul_overflow(bits, factor, &bits)) return 0;
  // Cells of bits_allocated bits, packed, the last byte whole.
  const uint64_t needed = bits / 8 + (bits % 8 != 0);
  // A value that long would need an undefined length to say it.
  if (info->pixel_length >= needed || needed >= kDicomUndefinedLength) return 0;
  const uint64_t short_by = needed - info->pixel_length;
  if (info->pixel_end <= size) {
    const uint64_t after = size - info->pixel_end;
    *follows = after == short_by ||
                       (after == short_by + 1 && (needed & 1) != 0 && data[size - 1] == 0)
                   ? 1
                   : 0;
  }
  return short_by;
}

int32_t rebuild_meta_group(const uint8_t* data, uint64_t size, const dicom_info* info,
                           const char* transfer_syntax, byte_buffer* output,
                           uint64_t* data_set_start, char* message, size_t message_size) {
  // Where the data set starts: after the group-0002 elements.
  uint64_t pos = size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0 ? 132 : 0;
  const bool implicit_meta = dicom_meta_is_implicit(data, size) != 0;
  while (pos <= size && size - pos >= 8 && load_u16le(data + pos) == 0x0002) {
    uint64_t value;
    uint32_t length;
    if (implicit_meta) {
      length = load_u32le(data + pos + 4);
      if (length == kDicomUndefinedLength) {
        set_message(message, message_size, "meta group 里有未定长度元素");
        return -1;
      }
      value = pos + 8;
    } else if (meta_long_vr(static_cast<char>(data[pos + 4]), static_cast<char>(data[pos + 5]))) {
      if (size - pos < 12) {
        pos = size;
        break;
      }
      length = load_u32le(data + pos + 8);
      if (length == kDicomUndefinedLength) {
        set_message(message, message_size, "meta group 里有未定长度元素");
        return -1;
      }
      value = pos + 12;
    } else {
      length = load_u16le(data + pos + 6);
      value = pos + 8;
    }
    pos = value + length;
  }
  if (pos > size || size - pos < 8) pos = size;
  *data_set_start = pos;

  const char* ts =
      transfer_syntax && transfer_syntax[0] ? transfer_syntax : info->transfer_syntax_uid;

  uint8_t preamble[132] = {0};
  std::memcpy(preamble + 128, "DICM", 4);
  buffer_append(output, preamble, sizeof preamble);

  byte_buffer group;
  const uint8_t version[2] = {0x00, 0x01};
  write_element(&group, 0x0002, 0x0001, "OB", version, 2);
  write_uid(&group, 0x0002, info->sop_class_uid);
  write_uid(&group, 0x0003, info->sop_instance_uid);
  write_uid(&group, 0x0010, ts);
  write_uid(&group, 0x0012, kImplementationUidRoot);
  write_element(&group, 0x0002, 0x0013, "SH", kVersionName, std::strlen(kVersionName));
  if (group.failed) {
    set_message(message, message_size, "内存不足");
    return -1;
  }
  uint8_t length[4];
  store_u32le(length, static_cast<uint32_t>(group.data.size()));
  if (!output->failed) write_element(output, 0x0002, 0x0000, "UL", length, 4);
  buffer_append(output, group.data.data(), group.data.size());
  return 0;
}

int32_t dicom_rewrite(const uint8_t* data, uint64_t size, const rewrite_params* params,
                      std::vector<uint8_t>* out, char* message, size_t message_size) {
  rewrite_outcome ignored;
  return dicom_rewrite(data, size, params, &ignored, out, message, message_size);
}

int32_t dicom_rewrite(const uint8_t* data, uint64_t size, const rewrite_params* params,
                      rewrite_outcome* outcome, std::vector<uint8_t>* out, char* message,
                      size_t message_size) {
  out->clear();
  *outcome = rewrite_outcome{};
  dicom_info info;
  if (dicom_parse_info(data, size, &info) != 0 || !info.is_dicom) {
    set_message(message, message_size, "不是 DICOM 文件");
    return -1;
  }
  if (info.pixel_element_offset == 0) {
    set_message(message, message_size, "%s", dicom_no_pixel_reason(&info));
    return -1;
  }

  byte_buffer output;
  uint64_t pos = 0;
  if (rebuild_meta_group(data, size, &info, params->transfer_syntax, &output, &pos, message,
                         message_size) != 0)
    return -1;

  const int explicit_vr =
      std::strcmp(info.transfer_syntax_uid, kImplicitLE) == 0 || info.transfer_syntax_uid[0] == 0
          ? 0
          : 1;
  // Encapsulated icons stay only where the file keeps its transfer syntax.
  normalize_state state{normalize_budget_for(size), params->replace_pixels ? 0 : 1,
                        kNormalizeFaultNone, 0, 0};

  while (pos < info.pixel_element_offset && pos <= size && size - pos >= 8) {
    const uint16_t g = load_u16le(data + pos);
    const uint16_t e = load_u16le(data + pos + 2);
    char vr0 = 0, vr1 = 0;
    uint32_t length;
    uint64_t header;
    if (g == 0xFFFE || !explicit_vr) {
      length = load_u32le(data + pos + 4);
      header = 8;
    } else {
      vr0 = static_cast<char>(data[pos + 4]);
      vr1 = static_cast<char>(data[pos + 5]);
      if (dicom_is_long_vr(vr0, vr1)) {
        if (size - pos < 12) {
          set_message(message, message_size, "元素长度越界");
          return -1;
        }
        length = load_u32le(data + pos + 8);
        header = 12;
      } else {
        length = load_u16le(data + pos + 6);
        header = 8;
      }
    }
    const uint64_t value = pos + header;

    if (length != kDicomUndefinedLength) {
      const uint64_t end = value + length;
      if (end > size) {
        set_message(message, message_size, "元素长度越界");
        return -1;
      }
      if ((e == 0x0000 && g != 0xFFFE) || g == 0xFFFE) {
        // Data-set group lengths are retired (PS3.5 7.2) and go stale as
        // soon as a value of the group changes length. An item or delimiter
        // standing at the top level belongs to no element (PS3.5 7.5).
        pos = end;
        continue;
      }
      if (!state.keep_encapsulated && explicit_vr && vr0 == 'S' && vr1 == 'Q' &&
          nests_encapsulated(data, size, value, end, &state)) {
        outcome->removed_tag = uint32_t{g} << 16 | e;
        pos = end;
        continue;
      }
      const uint64_t at = output.data.size();
      if (append_defined(&output, data, size, pos, header, length, explicit_vr, vr0, vr1,
                         &state) != 0) {
        set_message(message, message_size, "(%04X,%04X) 里的 Item 或元素超出其上级的长度", g, e);
        return -1;
      }
      if (params->replace_pixels && g == 0x0028 && length == 2 && !output.failed) {
        uint8_t* v = output.data.data() + at + header;
        if (e == 0x0010 || e == 0x0011)
          store_u16le(v, static_cast<uint16_t>(e == 0x0010 ? params->rows : params->columns));
        if (params->relabel_bits && e >= 0x0100 && e <= 0x0102) {
          const uint32_t bits = e == 0x0100   ? params->bits_allocated
                                : e == 0x0101 ? params->bits_stored
                                              : params->high_bit;
          store_u16le(v, static_cast<uint16_t>(bits));
        }
      }
      pos = end;
      continue;
    }

    // Undefined length: re-encode sequences; drop what cannot be re-encoded
    // but can be stepped over. The content of a UN is implicit VR.
    const int inner_explicit = explicit_vr && !(vr0 == 'U' && vr1 == 'N');
    if (!explicit_vr || (g != 0xFFFE && dicom_is_long_vr(vr0, vr1))) {
      byte_buffer value_out;
      uint64_t next = 0;
      if (normalize_undefined_value(&value_out, data, size, value, explicit_vr, &vr0, &vr1, 0,
                                    &next, &state) == 0 &&
          !value_out.failed && value_out.data.size() < kDicomUndefinedLength) {
        write_raw_header(&output, explicit_vr, g, e, vr0, vr1,
                         static_cast<uint32_t>(value_out.data.size()));
        buffer_append(&output, value_out.data.data(), value_out.data.size());
        pos = next;
        continue;
      }
      if (state.fault == kNormalizeFaultOverlap) {
        set_message(message, message_size, "(%04X,%04X) 里的 Item 或元素超出其上级的长度", g, e);
        return -1;
      }
      if (state.fault == kNormalizeFaultEncapsulated) outcome->removed_tag = uint32_t{g} << 16 | e;
    }
    char reason[128] = {0};
    uint64_t end =
        dicom_skip_undefined(data, size, value, inner_explicit, 0, reason, sizeof reason);
    if (end == 0 && inner_explicit != explicit_vr)  // explicit VR inside a UN
      end = dicom_skip_undefined(data, size, value, explicit_vr, 0, reason, sizeof reason);
    if (end == 0) {
      set_message(message, message_size, "跳过未定长度元素失败：%s", reason);
      return -1;
    }
    pos = end;
  }

  if (params->replace_pixels) {
    const uint32_t bits = params->relabel_bits ? params->bits_allocated : info.bits_allocated;
    const char* vr = bits >= 1 && bits <= 8 ? "OB" : "OW";
    write_element(&output, 0x7FE0, 0x0010, vr, params->pixels, params->pixels_length);
  } else if (append_pixel_data(data, size, info, explicit_vr, &output,
                               &outcome->missing_pixel_bytes, &outcome->taken_pixel_bytes, message,
                               message_size) != 0) {
    return -1;
  }
  if (info.pixel_end != 0 && info.pixel_end < size && outcome->taken_pixel_bytes == 0)
    outcome->dropped_tail_bytes = append_tail(data, size, info.pixel_end, explicit_vr, &output);

  if (output.failed) {
    set_message(message, message_size, "内存不足");
    return -1;
  }
  out->swap(output.data);
  return 0;
}
