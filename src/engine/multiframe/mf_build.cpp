// Builds one frame of a multi-frame file as a single-frame Part 10 file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "engine/codec/codec.h"
#include "engine/common/byte_reader.h"
#include "engine/common/decimal.h"
#include "engine/common/expansion.h"
#include "engine/common/text.h"
#include "engine/common/uid_root.h"
#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"

namespace {

constexpr char kOutOfMemory[] = "内存不足";
constexpr char kExplicitLittleEndian[] = "1.2.840.10008.1.2.1";
constexpr char kCtImageStorage[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kMrImageStorage[] = "1.2.840.10008.5.1.4.1.1.4";
// Written only into the intermediate slice; the repair rewrite or the share
// rebuild replaces the meta group before anything reaches the result.
constexpr char kVersionName[] = "NUVIQ_FIX";
// Limit of a UI value (PS3.5 6.2).
constexpr size_t kMaxUidLength = 64;
// h of the fallback UID is taken modulo this, plus 1: at most 19 digits.
constexpr uint64_t kUidHashModulus = 9000000000000000000ull;

// Single-frame class of each multi-frame image class we split.
struct class_mapping {
  const char* source;
  const char* slice;
};
constexpr class_mapping kSliceClasses[] = {
    {"1.2.840.10008.5.1.4.1.1.2.1", kCtImageStorage},  // Enhanced CT
    {"1.2.840.10008.5.1.4.1.1.2.2", kCtImageStorage},  // Legacy Converted Enhanced CT
    {"1.2.840.10008.5.1.4.1.1.4.1", kMrImageStorage},  // Enhanced MR
    {"1.2.840.10008.5.1.4.1.1.4.4", kMrImageStorage},  // Legacy Converted Enhanced MR
};

// Decoded frames of these syntaxes are exact; any other decode is lossy.
constexpr const char* kLosslessSyntaxes[] = {
    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80",
    "1.2.840.10008.1.2.5"};

// One encoded element under its tag. A frame's pixel value is not copied
// into the entry: bytes then hold the header alone and the value is written
// from where it lies, so a slice costs one frame-sized buffer, its output.
// An element copied from the source is borrowed whole (bytes empty).
struct list_entry {
  uint32_t tag = 0;
  std::vector<uint8_t> bytes;      // the whole element, or the header of value
  const uint8_t* value = nullptr;  // borrowed; outlives the list
  uint64_t value_length = 0;
  uint8_t pad = 0;  // 1: one 00h byte after value (odd OB or UN value)

  uint64_t size() const { return bytes.size() + value_length + pad; }
};

// Encoded elements of a data set under construction. A tag may be put
// more than once; finish_list keeps the last and puts the tags in order.
struct element_list {
  std::vector<list_entry> entries;
  int32_t failed = 0;
};

bool is_long_vr(const char* vr) { return dicom_is_long_vr(vr[0], vr[1]) != 0; }

uint32_t make_tag(uint16_t group, uint16_t element) {
  return (static_cast<uint32_t>(group) << 16) | element;
}

// Encodes one explicit VR little-endian element, value padded to even length
// (00h for OB and UI, a space otherwise; PS3.5 6.2). Empty when a short-VR
// value does not fit its 16-bit length or memory runs out.
std::vector<uint8_t> encode(uint16_t group, uint16_t element, const char* vr,
                            const uint8_t* value, uint64_t length) {
  const uint64_t padded = length + (length & 1);
  const bool long_vr = is_long_vr(vr);
  if (!long_vr && padded > 65535) return {};
  if (long_vr && padded > 0xFFFFFFFEull) return {};
  const uint64_t header = long_vr ? 12 : 8;
  std::vector<uint8_t> out;
  try {
    out.assign(header + padded, 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
  uint8_t* p = out.data();
  store_u16le(p, group);
  store_u16le(p + 2, element);
  p[4] = static_cast<uint8_t>(vr[0]);
  p[5] = static_cast<uint8_t>(vr[1]);
  if (long_vr) {
    store_u32le(p + 8, static_cast<uint32_t>(padded));
  } else {
    store_u16le(p + 6, static_cast<uint16_t>(padded));
  }
  if (length) std::memcpy(p + header, value, length);
  if (length & 1) {
    bool zero_pad = (vr[0] == 'O' && vr[1] == 'B') || (vr[0] == 'U' && vr[1] == 'I');
    p[header + length] = zero_pad ? 0x00 : 0x20;
  }
  return out;
}

// Appends an encoded element. Duplicates wait for finish_list: looking for
// one on every put cost the square of a source's top-level element count,
// for every frame.
void list_put(element_list* list, list_entry&& item) {
  if (list->failed) return;
  try {
    if (list->entries.size() == list->entries.capacity()) {
      list->entries.reserve(list->entries.empty() ? 64 : 2 * list->entries.size());
    }
    list->entries.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    list->failed = 1;
  }
}

void list_put(element_list* list, uint32_t tag, std::vector<uint8_t>&& bytes) {
  list_entry item;
  item.tag = tag;
  item.bytes = std::move(bytes);
  list_put(list, std::move(item));
}

void put_encoded(element_list* list, uint16_t group, uint16_t element, const char* vr,
                 const uint8_t* value, uint64_t length) {
  if (list->failed) return;
  std::vector<uint8_t> bytes = encode(group, element, vr, value, length);
  if (bytes.empty()) {
    list->failed = 1;
    return;
  }
  list_put(list, make_tag(group, element), std::move(bytes));
}

void put_text(element_list* list, uint16_t group, uint16_t element, const char* vr,
              const char* text) {
  put_encoded(list, group, element, vr, reinterpret_cast<const uint8_t*>(text),
              std::strlen(text));
}

// One DS value of at most 16 characters; a value this close to 0 is 0.
void format_ds(double value, char* out, size_t out_size) {
  if (std::fabs(value) < 1e-12) value = 0.0;
  decimal_ds(out, out_size, value);
}

void put_ds(element_list* list, uint16_t group, uint16_t element, const double* values,
            int count) {
  if (list->failed) return;
  std::string text;
  for (int i = 0; i < count; ++i) {
    char one[64];
    format_ds(values[i], one, sizeof one);
    if (i > 0) text += '\\';
    text += one;
  }
  put_text(list, group, element, "DS", text.c_str());
}

// Sorts the entries by tag and keeps, of each tag, the one put last.
void finish_list(element_list* list) {
  auto& entries = list->entries;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const list_entry& a, const list_entry& b) { return a.tag < b.tag; });
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].tag == entries[i].tag) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

uint64_t fnv1a64(const char* text) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h ^= *p;
    h *= 1099511628211ull;
  }
  return h;
}

// "source UID.frame number", or a UID under our own root when the source
// has none or the result would exceed 64 characters.
void make_slice_uid(const char* source_uid, uint32_t frame_number, char* out, size_t out_size) {
  char candidate[128];
  int n = std::snprintf(candidate, sizeof candidate, "%s.%u", source_uid, frame_number);
  if (source_uid[0] != '\0' && n > 0 && static_cast<size_t>(n) <= kMaxUidLength) {
    if (out_size > static_cast<size_t>(n)) {
      std::memcpy(out, candidate, static_cast<size_t>(n) + 1);
      return;
    }
  }
  unsigned long long h = fnv1a64(source_uid) % kUidHashModulus + 1;
  std::snprintf(out, out_size, "%s.9.%llu.%u", kImplementationUidRoot, h, frame_number);
}

const char* slice_class(const char* source_class) {
  if (source_class[0] == '\0') return kCtImageStorage;
  for (const auto& m : kSliceClasses) {
    if (std::strcmp(source_class, m.source) == 0) return m.slice;
  }
  return source_class;
}

bool is_lossless_syntax(const char* uid) {
  for (const char* s : kLosslessSyntaxes) {
    if (std::strcmp(uid, s) == 0) return true;
  }
  return false;
}

// Re-encapsulates a JPEG 2000 codestream as the only fragment after an
// empty Basic Offset Table.
std::vector<uint8_t> encapsulate_single(const std::vector<uint8_t>& codestream) {
  const uint64_t length = codestream.size();
  const uint64_t padded = length + (length & 1);
  if (padded > 0xFFFFFFF0ull) return {};
  std::vector<uint8_t> out(padded + 36, 0);
  uint8_t* p = out.data();
  store_u16le(p, 0x7FE0);
  store_u16le(p + 2, 0x0010);
  p[4] = 'O';
  p[5] = 'B';
  store_u32le(p + 8, 0xFFFFFFFFu);
  store_u16le(p + 12, 0xFFFE);
  store_u16le(p + 14, 0xE000);
  store_u16le(p + 20, 0xFFFE);
  store_u16le(p + 22, 0xE000);
  store_u32le(p + 24, static_cast<uint32_t>(padded));
  if (length) std::memcpy(p + 28, codestream.data(), length);
  store_u16le(p + 28 + padded, 0xFFFE);
  store_u16le(p + 30 + padded, 0xE0DD);
  return out;
}

// A native PixelData element over value, which stays where it is.
// False when the value does not fit a 32-bit length.
bool native_pixel_entry(const char* vr, const uint8_t* value, uint64_t length,
                        list_entry* entry) {
  const uint64_t padded = length + (length & 1);
  if (padded > 0xFFFFFFFEull) return false;
  entry->tag = make_tag(0x7FE0, 0x0010);
  entry->bytes = encode(0x7FE0, 0x0010, vr, nullptr, 0);
  if (entry->bytes.size() != 12) return false;
  store_u32le(entry->bytes.data() + 8, static_cast<uint32_t>(padded));
  entry->value = value;
  entry->value_length = length;
  entry->pad = static_cast<uint8_t>(length & 1);
  return true;
}

// Builds the slice's PixelData element into *pixel (decoded samples are
// kept in *samples, which the entry borrows); sets *decoded when a
// compressed frame was decoded (*progressive when it was a progressive JPEG
// one) and *syntax to the slice's transfer syntax.
int make_pixel_data(const uint8_t* data, const dicom_info* info, const mf_layout* layout,
                    uint32_t index, expansion_budget* budget, list_entry* pixel,
                    codec_buffer* samples, bool* decoded, bool* progressive, const char** syntax,
                    char* message, size_t message_size) {
  // Odd values only occur with 8-bit (OB) samples, whose pad byte is 00h.
  const char* pixel_vr = info->bits_allocated >= 9 ? "OW" : "OB";
  *decoded = false;
  *progressive = false;
  *syntax = kExplicitLittleEndian;
  if (!layout->encapsulated) {
    const uint64_t offset = info->pixel_value_offset + index * layout->frame_bytes;
    if (!native_pixel_entry(pixel_vr, data + offset, layout->frame_bytes, pixel)) {
      set_message(message, message_size, "%s", kOutOfMemory);
      return -1;
    }
    return 0;
  }

  const uint64_t first = layout->first_fragment[index];
  const uint64_t runs = layout->fragment_count_per_frame[index];
  // The frame of a last fragment without its delimiter is written only
  // where the item ends at the end of the file as its codestream ends
  // (codec_end::open) and the frame decodes cleanly.
  const bool open = layout->unterminated && first + runs == layout->fragment_count;
  if (open && (!layout->last_item_whole || dicom_is_jpeg2000(info))) {
    set_message(message, message_size, "%s", kDicomPixelUnclosed);
    return -1;
  }
  uint64_t total = 0;
  for (uint64_t i = first; i < first + runs; ++i) total += layout->fragments[i].length;
  std::vector<uint8_t> joined;
  joined.reserve(total ? total : 1);
  for (uint64_t i = first; i < first + runs; ++i) {
    const mf_fragment& f = layout->fragments[i];
    joined.insert(joined.end(), data + f.value_offset, data + f.value_offset + f.length);
  }

  if (dicom_is_jpeg2000(info)) {
    pixel->tag = make_tag(0x7FE0, 0x0010);
    pixel->bytes = encapsulate_single(joined);
    if (pixel->bytes.empty()) {
      set_message(message, message_size, "%s", kOutOfMemory);
      return -1;
    }
    *syntax = info->transfer_syntax_uid;
    return 0;
  }

  // What the frame claims is counted before anything is decoded.
  if (!expansion_take(budget, codec_frame_bytes(info->rows, info->columns, info->bits_allocated),
                      message, message_size))
    return -1;
  // The slices share the file's header: a frame narrower than it says
  // fails, unless its unsigned samples mean the same under it.
  uint64_t samples_length = 0;
  codec_bits bits = codec_header_bits(*info);
  int result = codec_decode_frame_bits(info->transfer_syntax_uid, joined.data(), joined.size(),
                                       static_cast<int32_t>(info->rows),
                                       static_cast<int32_t>(info->columns), &bits, false,
                                       samples, &samples_length, message, message_size,
                                       open ? codec_end::open : codec_end::closed, progressive);
  std::vector<uint8_t>().swap(joined);
  if (result == kDecodeUnsupported) {
    set_message(message, message_size, "多帧里的传输语法不支持：%s", info->transfer_syntax_uid);
    return -1;
  }
  if (result != kDecodeOk && open) {
    samples->reset();
    set_message(message, message_size, "%s", kDicomPixelUnclosed);
    return -1;
  }
  if (result != kDecodeOk) return -1;
  if (!native_pixel_entry(pixel_vr, samples->get(), samples_length, pixel)) {
    set_message(message, message_size, "%s", kOutOfMemory);
    return -1;
  }
  *decoded = true;
  return 0;
}

// Copies the source's plain top-level elements byte for byte: no meta
// group, no item tags, no sequences or undefined lengths, and not the
// multi-frame attributes. A fault ends the copy with what was read before.
// The elements are borrowed from the source, and there may be at most
// kMaxCopiedElements of them: each costs a list entry several times the
// size of a tiny element, for every frame. -1 past the cap.
int copy_plain_elements(const uint8_t* data, uint64_t size, element_list* list) {
  dicom_cursor cursor;
  dicom_cursor_begin(&cursor, data, size);
  dicom_element e;
  uint32_t copied = 0;
  while (!list->failed && dicom_next_element(&cursor, &e) == 1) {
    if (e.group == 0x7FE0) break;
    if (e.group == 0x0002 || e.group == 0xFFFC || e.group == 0xFFFE) continue;
    if (e.length == kDicomUndefinedLength) continue;
    if (e.vr[0] == 'S' && e.vr[1] == 'Q') continue;
    if (e.group == 0x0028 && (e.element == 0x0008 || e.element == 0x0009)) continue;
    if (++copied > kMaxCopiedElements) return -1;
    list_entry item;
    item.tag = make_tag(e.group, e.element);
    if (cursor.explicit_vr && !dicom_is_known_vr(e.vr[0], e.vr[1])) {
      // VR letters outside the standard go out as UN, as the repair
      // rewrite writes them.
      item.bytes = encode(e.group, e.element, "UN", nullptr, 0);
      if (item.bytes.size() != 12) {
        list->failed = 1;
        break;
      }
      store_u32le(item.bytes.data() + 8, e.length + (e.length & 1));
      item.value = data + e.value_offset;
      item.value_length = e.length;
      item.pad = static_cast<uint8_t>(e.length & 1);
    } else {
      item.value = data + e.offset;
      item.value_length = e.end - e.offset;
    }
    list_put(list, std::move(item));
  }
  return 0;
}

void put_frame_attributes(const mf_frame_attrs& f, element_list* list) {
  if (f.has_position) put_ds(list, 0x0020, 0x0032, f.position, 3);
  if (f.has_orientation) put_ds(list, 0x0020, 0x0037, f.orientation, 6);
  if (f.has_position && f.has_orientation) {
    const double* r = f.orientation;
    const double* c = f.orientation + 3;
    const double n[3] = {r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2],
                         r[0] * c[1] - r[1] * c[0]};
    const double location = n[0] * f.position[0] + n[1] * f.position[1] + n[2] * f.position[2];
    put_ds(list, 0x0020, 0x1041, &location, 1);
  }
  if (f.has_pixel_spacing) put_ds(list, 0x0028, 0x0030, f.pixel_spacing, 2);
  if (f.has_slice_thickness) put_ds(list, 0x0018, 0x0050, &f.slice_thickness, 1);
  if (f.has_spacing_between_slices) {
    put_ds(list, 0x0018, 0x0088, &f.spacing_between_slices, 1);
  }
  if (f.has_rescale_intercept) put_ds(list, 0x0028, 0x1052, &f.rescale_intercept, 1);
  if (f.has_rescale_slope) put_ds(list, 0x0028, 0x1053, &f.rescale_slope, 1);
  if (f.rescale_type[0] != '\0') {
    char type[sizeof f.rescale_type];
    std::memcpy(type, f.rescale_type, sizeof type);
    type[sizeof type - 1] = '\0';
    put_text(list, 0x0028, 0x1054, "LO", type);
  }
  if ((f.window_flags & 3) == 3) {
    // Every pair the frame offers (centre and width pair by position).
    const int pairs = std::min({f.window_center_count, f.window_width_count, kMaxFrameWindows});
    if (pairs >= 2) {
      put_ds(list, 0x0028, 0x1050, f.window_centers, pairs);
      put_ds(list, 0x0028, 0x1051, f.window_widths, pairs);
    } else {
      put_ds(list, 0x0028, 0x1050, &f.window_center, 1);
      put_ds(list, 0x0028, 0x1051, &f.window_width, 1);
    }
  }
}

uint64_t list_bytes(const element_list& list) {
  uint64_t n = 0;
  for (const auto& e : list.entries) n += e.size();
  return n;
}

int build_frame(const uint8_t* data, uint64_t size, const dicom_info* info,
                const mf_layout* layout, uint32_t index, expansion_budget* budget,
                std::vector<uint8_t>* out, bool* progressive, char* message,
                size_t message_size) {
  if (index >= layout->frame_count || index >= layout->frames.size()) {
    set_message(message, message_size, "%s", "帧号越界");
    return -1;
  }
  const mf_frame_attrs& frame = layout->frames[index];

  list_entry pixel;
  codec_buffer samples;
  bool decoded = false;
  const char* syntax = kExplicitLittleEndian;
  if (make_pixel_data(data, info, layout, index, budget, &pixel, &samples, &decoded, progressive,
                      &syntax, message, message_size) != 0) {
    return -1;
  }
  // The pixels are the source's own or counted when decoded.
  const uint64_t pixel_bytes = pixel.size();

  element_list list;
  if (copy_plain_elements(data, size, &list) != 0) {
    set_message(message, message_size, "多帧文件顶层元素过多：超过 %u 个", kMaxCopiedElements);
    return -1;
  }

  char uid[80];
  make_slice_uid(info->sop_instance_uid, index + 1, uid, sizeof uid);
  const char* sop_class = slice_class(info->sop_class_uid);
  char instance[16];
  std::snprintf(instance, sizeof instance, "%u", index + 1);

  put_text(&list, 0x0008, 0x0016, "UI", sop_class);
  put_text(&list, 0x0008, 0x0018, "UI", uid);
  put_text(&list, 0x0020, 0x0013, "IS", instance);
  put_frame_attributes(frame, &list);
  if (frame.lossy_history || (decoded && !is_lossless_syntax(info->transfer_syntax_uid))) {
    put_text(&list, 0x0028, 0x2110, "CS", "01");
  }
  list_put(&list, std::move(pixel));
  if (list.failed) {
    set_message(message, message_size, "%s", kOutOfMemory);
    return -1;
  }
  finish_list(&list);

  element_list meta;
  static constexpr uint8_t kMetaVersion[2] = {0x00, 0x01};
  put_encoded(&meta, 0x0002, 0x0001, "OB", kMetaVersion, 2);
  put_text(&meta, 0x0002, 0x0002, "UI", sop_class);
  put_text(&meta, 0x0002, 0x0003, "UI", uid);
  put_text(&meta, 0x0002, 0x0010, "UI", syntax);
  put_text(&meta, 0x0002, 0x0012, "UI", kImplementationUidRoot);
  put_text(&meta, 0x0002, 0x0013, "SH", kVersionName);
  if (meta.failed) {
    set_message(message, message_size, "%s", kOutOfMemory);
    return -1;
  }
  finish_list(&meta);

  const uint64_t meta_bytes = list_bytes(meta);
  const uint64_t total = 144 + meta_bytes + list_bytes(list);
  if (!expansion_take(budget, total - pixel_bytes, message, message_size)) return -1;
  out->assign(total, 0);
  uint8_t* p = out->data();
  std::memcpy(p + 128, "DICM", 4);
  store_u16le(p + 132, 0x0002);
  store_u16le(p + 134, 0x0000);
  p[136] = 'U';
  p[137] = 'L';
  store_u16le(p + 138, 4);
  store_u32le(p + 140, static_cast<uint32_t>(meta_bytes));
  uint64_t at = 144;
  for (const element_list* l : {&meta, &list}) {
    for (const auto& e : l->entries) {
      if (!e.bytes.empty()) std::memcpy(p + at, e.bytes.data(), e.bytes.size());
      at += e.bytes.size();
      if (e.value_length) std::memcpy(p + at, e.value, e.value_length);
      at += e.value_length + e.pad;  // the pad byte is already 00h
    }
  }
  return 0;
}

}  // namespace

void mf_frame_info(const dicom_info* info, const mf_layout* layout, uint32_t index,
                   dicom_info* out) {
  *out = *info;
  out->number_of_frames = 1;
  out->has_instance_number = 1;
  out->instance_number = static_cast<int32_t>(index + 1);
  if (index >= layout->frame_count || index >= layout->frames.size()) return;
  const mf_frame_attrs& f = layout->frames[index];
  if (f.has_position) {
    out->has_position = 1;
    std::memcpy(out->position, f.position, sizeof out->position);
  }
  if (f.has_orientation) {
    out->has_orientation = 1;
    std::memcpy(out->orientation, f.orientation, sizeof out->orientation);
  }
  if (f.has_pixel_spacing) {
    out->has_pixel_spacing = 1;
    std::memcpy(out->pixel_spacing, f.pixel_spacing, sizeof out->pixel_spacing);
  }
  if (f.has_slice_thickness) {
    out->has_slice_thickness = 1;
    out->slice_thickness = f.slice_thickness;
  }
  if (f.has_spacing_between_slices) {
    out->has_spacing_between_slices = 1;
    out->spacing_between_slices = f.spacing_between_slices;
  }
}

int mf_build_frame(const uint8_t* data, uint64_t size, const dicom_info* info,
                   const mf_layout* layout, uint32_t index, std::vector<uint8_t>* out,
                   char* message, size_t message_size) {
  return mf_build_frame(data, size, info, layout, index, nullptr, out, message, message_size);
}

int mf_build_frame(const uint8_t* data, uint64_t size, const dicom_info* info,
                   const mf_layout* layout, uint32_t index, expansion_budget* budget,
                   std::vector<uint8_t>* out, char* message, size_t message_size,
                   bool* progressive) {
  out->clear();
  bool frame_progressive = false;
  if (progressive) *progressive = false;
  try {
    int result = build_frame(data, size, info, layout, index, budget, out, &frame_progressive,
                             message, message_size);
    if (progressive) *progressive = result == 0 && frame_progressive;
    if (result != 0) std::vector<uint8_t>().swap(*out);
    return result;
  } catch (const std::bad_alloc&) {
    std::vector<uint8_t>().swap(*out);
    set_message(message, message_size, "%s", kOutOfMemory);
    return -1;
  }
}
