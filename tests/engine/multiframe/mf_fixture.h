// Multi-frame fixtures and a reader for the slices the splitter builds.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"
#include "support/dicom_writer.h"

namespace mf_test {

inline constexpr char kRle[] = "1.2.840.10008.1.2.5";
inline constexpr char kJpegBaseline[] = "1.2.840.10008.1.2.4.50";
inline constexpr char kJpegLossless[] = "1.2.840.10008.1.2.4.70";
inline constexpr char kJpegLs[] = "1.2.840.10008.1.2.4.80";
inline constexpr char kJpeg2000[] = "1.2.840.10008.1.2.4.90";

// Top-level image attributes of a multi-frame source.
struct image {
  int frames = 3;
  uint16_t rows = 4;
  uint16_t columns = 5;
  uint16_t bits = 16;
  uint16_t samples = 1;
  std::string photometric = "MONOCHROME2";
  std::string sop_class = kDwEnhancedCtStorage;
  std::string sop_instance = "1.2.3";
};

inline ds_writer header(const image& im) {
  ds_writer w;
  w.uid(0x0008, 0x0016, im.sop_class).uid(0x0008, 0x0018, im.sop_instance);
  w.us(0x0028, 0x0002, im.samples).text(0x0028, 0x0004, "CS", im.photometric);
  w.text(0x0028, 0x0008, "IS", std::to_string(im.frames));
  w.us(0x0028, 0x0010, im.rows).us(0x0028, 0x0011, im.columns);
  w.us(0x0028, 0x0100, im.bits).us(0x0028, 0x0101, im.bits);
  w.us(0x0028, 0x0103, 0);
  return w;
}

inline dw_bytes file(const std::string& ts, const image& im, const dw_bytes& dataset) {
  return dw_part10(ts, im.sop_class, im.sop_instance, dataset);
}

// Distinct native bytes for every frame.
inline dw_bytes native_pixels(const image& im) {
  size_t per = static_cast<size_t>(im.rows) * im.columns * im.samples * (im.bits / 8);
  dw_bytes b(per * static_cast<size_t>(im.frames));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 7 + i / per * 31 + 3) & 0xFF);
  return b;
}

inline dw_bytes el(uint16_t g, uint16_t e, const char* vr, const std::string& text) {
  return dw_element(true, g, e, vr, dw_text(text));
}
inline dw_bytes cat(std::initializer_list<dw_bytes> parts) {
  dw_bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A functional group: a sequence of one item holding the given elements.
inline dw_bytes group(uint16_t g, uint16_t e, const dw_bytes& content, bool undefined = false) {
  return dw_sequence(true, g, e, {undefined ? dw_item_undefined(content) : dw_item(content)},
                     undefined);
}
inline dw_bytes position_group(const std::string& pos, bool undefined = false) {
  return group(0x0020, 0x9113, el(0x0020, 0x0032, "DS", pos), undefined);
}
inline dw_bytes orientation_group(const std::string& o) {
  return group(0x0020, 0x9116, el(0x0020, 0x0037, "DS", o));
}
inline dw_bytes measures_group(const std::string& spacing, const std::string& thickness) {
  dw_bytes c;
  if (!thickness.empty()) c = cat({c, el(0x0018, 0x0050, "DS", thickness)});
  if (!spacing.empty()) c = cat({c, el(0x0028, 0x0030, "DS", spacing)});
  return group(0x0028, 0x9110, c);
}
inline dw_bytes transform_group(const std::string& intercept, const std::string& slope,
                                const std::string& type) {
  return group(0x0028, 0x9145, cat({el(0x0028, 0x1052, "DS", intercept),
                                    el(0x0028, 0x1053, "DS", slope),
                                    el(0x0028, 0x1054, "LO", type)}));
}
inline dw_bytes voi_group(const std::string& center, const std::string& width) {
  return group(0x0028, 0x9132,
               cat({el(0x0028, 0x1050, "DS", center), el(0x0028, 0x1051, "DS", width)}));
}

// Every attribute a slice takes from the functional groups, with values
// that no slice may carry: what a sequence other than the attribute's own
// macro holds (a vendor's private one, a referenced image) describes
// something else.
inline dw_bytes foreign_values() {
  return cat({el(0x0018, 0x0050, "DS", "9"), el(0x0018, 0x0088, "DS", "9"),
              el(0x0020, 0x0032, "DS", "-129.2447\\-121.7766\\99"),
              el(0x0020, 0x0037, "DS", "0\\1\\0\\0\\0\\1"), el(0x0028, 0x0030, "DS", "9\\9"),
              el(0x0028, 0x1050, "DS", "-9"), el(0x0028, 0x1051, "DS", "9"),
              el(0x0028, 0x1052, "DS", "-7"), el(0x0028, 0x1053, "DS", "7"),
              el(0x0028, 0x1054, "LO", "XX"), el(0x0028, 0x2110, "CS", "01")});
}
// A private sequence under its creator, as a vendor adds to a functional-
// group item; as a UN of undefined length when unknown.
inline dw_bytes private_group(const dw_bytes& content, bool as_un = false) {
  const dw_bytes creator = el(0x0029, 0x0010, "LO", "ACME 1.1");
  if (as_un) {
    return cat({creator, dw_undefined(true, 0x0029, 0x1010, "UN", {dw_item_undefined(content)})});
  }
  return cat({creator, group(0x0029, 0x1010, content)});
}

// Offsets of each frame's first fragment item, counted from the first
// fragment item, for a Basic Offset Table.
inline std::vector<uint32_t> offset_table(const std::vector<dw_bytes>& fragments,
                                          const std::vector<size_t>& frame_starts) {
  std::vector<uint32_t> table;
  for (size_t start : frame_starts) {
    uint32_t off = 0;
    for (size_t i = 0; i < start; ++i) off += 8 + static_cast<uint32_t>(fragments[i].size());
    table.push_back(off);
  }
  return table;
}

// One built slice, parsed back.
struct slice {
  dicom_info info{};
  std::vector<uint32_t> tags;                 // data-set tags in file order
  std::map<uint32_t, std::string> values;     // raw value bytes by tag
  std::map<uint32_t, std::string> vrs;
  std::map<uint32_t, dw_bytes> raw;           // whole element as stored
  bool has(uint16_t g, uint16_t e) const { return values.count((uint32_t(g) << 16) | e) != 0; }
  std::string value(uint16_t g, uint16_t e) const {
    auto it = values.find((uint32_t(g) << 16) | e);
    return it == values.end() ? std::string() : it->second;
  }
  // Text with trailing pad removed.
  std::string text(uint16_t g, uint16_t e) const {
    std::string v = value(g, e);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
    return v;
  }
};

inline slice read_slice(const std::vector<uint8_t>& bytes) {
  slice s;
  dicom_parse_info(bytes.data(), bytes.size(), &s.info);
  dicom_cursor c;
  dicom_cursor_begin(&c, bytes.data(), bytes.size());
  dicom_element e;
  while (dicom_next_element(&c, &e) == 1) {
    uint32_t tag = (uint32_t(e.group) << 16) | e.element;
    if (e.group != 0x0002) s.tags.push_back(tag);
    uint64_t end = e.length == 0xFFFFFFFFu ? e.end : e.value_offset + e.length;
    s.values[tag] = std::string(reinterpret_cast<const char*>(bytes.data() + e.value_offset),
                                end - e.value_offset);
    s.vrs[tag] = e.vr;
    s.raw[tag] = dw_bytes(bytes.begin() + static_cast<long>(e.offset),
                          bytes.begin() + static_cast<long>(e.end));
  }
  return s;
}

// Parses, opens the layout and builds every frame; the message of the first
// failure goes into error.
struct split_result {
  int classification = 0;
  int open = -1;
  std::string error;
  mf_layout layout;
  dicom_info info{};
  std::vector<std::vector<uint8_t>> frames;
};

inline split_result split(const dw_bytes& bytes) {
  split_result r;
  dicom_parse_info(bytes.data(), bytes.size(), &r.info);
  char reason[160] = {};
  r.classification = mf_classify(&r.info, reason, sizeof reason);
  char message[192] = {};
  r.open = mf_layout_open(bytes.data(), bytes.size(), &r.info, &r.layout, message, sizeof message);
  if (r.open != 0) {
    r.error = message;
    return r;
  }
  for (uint32_t k = 0; k < r.layout.frame_count; ++k) {
    std::vector<uint8_t> out;
    char m[192] = {};
    if (mf_build_frame(bytes.data(), bytes.size(), &r.info, &r.layout, k, &out, m, sizeof m) != 0) {
      r.error = m;
      break;
    }
    r.frames.push_back(std::move(out));
  }
  return r;
}

}  // namespace mf_test
