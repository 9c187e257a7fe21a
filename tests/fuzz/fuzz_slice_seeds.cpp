// Writes small multi-frame and single-frame files as seeds for fuzz_slice:
// enhanced (functional groups) and classic multi-frame, native and
// encapsulated (RLE, JPEG lossless and baseline, JPEG-LS).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/multiframe/mf_fixture.h"
#include "support/codec_streams.h"
#include "support/dicom_shapes.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"

namespace cs = codec_streams;

namespace {

using namespace mf_test;

// Every seed here shares this SOP instance UID.
constexpr char kSop[] = "1.2.826.0.1.3680043.2.1125.1.9";

void save(const std::string& dir, const std::string& name, const dw_bytes& b) {
  save_file(dir + "/" + name, b);
}

// Brace initialisation follows member order: frames, rows, columns, bits, stored, representation,
// enhanced.
struct shape {
  int frames = 1;
  uint16_t rows = 6;
  uint16_t columns = 5;
  uint16_t bits = 16;
  uint16_t stored = 12;
  uint16_t representation = 0;
  bool enhanced = false;
};

// Attributes before PixelData, in tag order. Enhanced files carry their
// geometry in functional groups (per-frame positions, some items of
// undefined length); classic ones at the top level only.
ds_writer attributes(const shape& s) {
  ds_writer w;
  w.uid(0x0008, 0x0016, s.enhanced ? kDwEnhancedCtStorage : kDwCtImageStorage);
  w.uid(0x0008, 0x0018, kSop);
  w.text(0x0008, 0x0060, "CS", "CT");
  // Classic files get this, orientation and pixel spacing at the top level; enhanced files get
  // them from the functional groups below.
  if (!s.enhanced) w.text(0x0018, 0x0050, "DS", "1.5");
  w.uid(0x0020, 0x000D, "1.2.826.0.1.3680043.2.1125.2");
  w.uid(0x0020, 0x000E, "1.2.826.0.1.3680043.2.1125.3");
  w.text(0x0020, 0x0013, "IS", "1");
  w.text(0x0020, 0x0032, "DS", "-10\\-20\\30");
  if (!s.enhanced) w.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
  w.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
  // Number of Frames is written only for multi-frame shapes.
  if (s.frames > 1) w.text(0x0028, 0x0008, "IS", std::to_string(s.frames));
  w.us(0x0028, 0x0010, s.rows).us(0x0028, 0x0011, s.columns);
  if (!s.enhanced) w.text(0x0028, 0x0030, "DS", "0.4\\0.5");
  w.us(0x0028, 0x0100, s.bits).us(0x0028, 0x0101, s.stored);
  // High Bit is Bits Stored minus 1, so 12 stored gives 11.
  w.us(0x0028, 0x0102, static_cast<uint16_t>(s.stored - 1)).us(0x0028, 0x0103, s.representation);
  w.text(0x0028, 0x1050, "DS", "40").text(0x0028, 0x1051, "DS", "400");
  if (s.enhanced) {
    const dw_bytes shared = cat(
        {group(0x0020, 0x9116, el(0x0020, 0x0037, "DS", "1\\0\\0\\0\\0\\-1"), false),
         group(0x0028, 0x9110,
               cat({el(0x0018, 0x0050, "DS", "0.8"), el(0x0028, 0x0030, "DS", "0.3\\0.3")}), true),
         group(0x0028, 0x9145,
               cat({el(0x0028, 0x1052, "DS", "-1024"), el(0x0028, 0x1053, "DS", "1"),
                    el(0x0028, 0x1054, "LO", "HU")}),
               false)});
    w.sequence(0x5200, 0x9229, {dw_item(shared)}, false);
    std::vector<dw_bytes> items;
    // Per-frame positions step the middle coordinate by -1, so frame 2 reads -10\-22\30. Frames
    // with k % 3 == 2 (2, 5, ...) get undefined-length items.
    for (int k = 0; k < s.frames; ++k) {
      const std::string pos = "-10\\" + std::to_string(-20 - k) + "\\30";
      const dw_bytes one = group(0x0020, 0x9113, el(0x0020, 0x0032, "DS", pos), k % 2 == 1);
      items.push_back(k % 3 == 2 ? dw_item_undefined(one) : dw_item(one));
    }
    w.sequence(0x5200, 0x9230, items, true);
  }
  return w;
}

dw_bytes native_bytes(const shape& s, uint32_t seed) {
  // All frames are generated as one image stacked to rows * frames rows, then written out sample
  // by sample.
  const auto samples = cs::pattern(s.columns, s.rows * s.frames, s.stored, seed);
  dw_bytes out;
  for (uint16_t v : samples) {
    out.push_back(static_cast<uint8_t>(v));
    // Samples are one byte for 8-bit shapes and two little-endian bytes otherwise.
    if (s.bits > 8) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// One compressed stream per frame.
std::vector<dw_bytes> frame_streams(const char* ts, const shape& s) {
  std::vector<dw_bytes> out;
  for (int k = 0; k < s.frames; ++k) {
    // Seed 7 + k gives each frame different content.
    const auto img = cs::pattern(s.columns, s.rows, s.stored, 7 + k);
    if (std::string(ts) == kRle) {
      out.push_back(cs::make_rle(img, s.bits > 8 ? 2 : 1));
    } else if (std::string(ts) == kJpegLs) {
      out.push_back(cs::make_jpegls(img, s.columns, s.rows, s.stored));
    } else {
      cs::jpeg_options o;
      o.precision = s.stored;
      // Any JPEG syntax other than the lossless one falls through here as baseline DCT.
      o.lossless = std::string(ts) == kJpegLossless;
      out.push_back(cs::make_jpeg(img, s.columns, s.rows, o));
    }
  }
  return out;
}

// Encapsulated file: each frame cut into parts fragments, with or without
// a Basic Offset Table.
dw_bytes encapsulated(const char* ts, const shape& s, int parts, bool table) {
  std::vector<dw_bytes> fragments;
  std::vector<uint32_t> offsets;
  uint32_t at = 0;
  for (const dw_bytes& stream : frame_streams(ts, s)) {
    // Each offset-table entry is where a frame's first fragment starts, counted from the first
    // fragment's item.
    offsets.push_back(at);
    // Even cuts, so only a frame's last fragment needs its pad byte.
    size_t step = (stream.size() + parts - 1) / parts;
    // Rounding the step up to even leaves only the last piece odd. For example, 101 bytes in 2
    // parts gives step 51, then 52, so the pieces are 52 and 49, padded to 50, and the offsets
    // advance by 60 and 58.
    step += step & 1;
    for (size_t i = 0; i < stream.size(); i += step) {
      dw_bytes part(stream.begin() + static_cast<long>(i),
                    stream.begin() + static_cast<long>(std::min(stream.size(), i + step)));
      if (part.size() & 1) part.push_back(0);
      at += 8 + static_cast<uint32_t>(part.size());
      fragments.push_back(std::move(part));
    }
  }
  ds_writer w = attributes(s);
  // Without a table, an empty offset list is passed.
  w.encapsulated(fragments, table ? offsets : std::vector<uint32_t>{});
  return dw_part10(ts, s.enhanced ? kDwEnhancedCtStorage : kDwCtImageStorage, kSop, w.out);
}

dw_bytes native(const shape& s) {
  ds_writer w = attributes(s);
  // Native files are always explicit VR little endian.
  w.pixels(native_bytes(s, 3), s.bits);
  return dw_part10(kDwExplicitLE, s.enhanced ? kDwEnhancedCtStorage : kDwCtImageStorage, kSop,
                   w.out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed-dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];

  // Six signed 6 x 5 frames with 12 of 16 bits stored in the enhanced layout, and five unsigned 7
  // x 3 frames of 8 bits in the classic layout.
  shape enhanced16{6, 6, 5, 16, 12, 1, true};
  shape classic8{5, 7, 3, 8, 8, 0, false};
  save(dir, "mf_enhanced_native16.dcm", native(enhanced16));
  save(dir, "mf_classic_native8.dcm", native(classic8));

  shape rle16{3, 8, 6, 16, 16, 0, true};
  shape rle8{6, 5, 4, 8, 8, 0, false};
  // The same RLE shape is written with one and with two fragments per frame.
  save(dir, "mf_enhanced_rle16_table.dcm", encapsulated(kRle, rle16, 1, true));
  save(dir, "mf_enhanced_rle16_split.dcm", encapsulated(kRle, rle16, 2, true));
  save(dir, "mf_classic_rle8.dcm", encapsulated(kRle, rle8, 1, false));

  shape jpeg16{3, 8, 8, 16, 16, 0, true};
  shape jpeg8{5, 8, 8, 8, 8, 0, false};
  save(dir, "mf_jpeg_lossless16.dcm", encapsulated(kJpegLossless, jpeg16, 2, false));
  save(dir, "mf_jpeg_baseline8.dcm", encapsulated(kJpegBaseline, jpeg8, 1, false));
  save(dir, "mf_jpegls16_table.dcm", encapsulated(kJpegLs, jpeg16, 1, true));

  // frames = 1, so these carry no Number of Frames and take the single-frame path.
  shape single16{1, 6, 5, 16, 12, 1, false};
  shape single8{1, 7, 3, 8, 8, 0, false};
  save(dir, "single_native16.dcm", native(single16));
  save(dir, "single_native8.dcm", native(single8));
  // The splitter refuses implicit VR, so only a single-frame file is one.
  dw_image implicit;
  // Signed 6 x 5 image; the false argument writes it in implicit VR.
  implicit.rows = 6;
  implicit.columns = 5;
  implicit.pixel_representation = 1;
  save(dir, "single_implicit16.dcm", dw_image_file(implicit, false));
  save(dir, "single_rle16.dcm", encapsulated(kRle, single16, 1, false));
  save(dir, "single_rle8.dcm", encapsulated(kRle, single8, 1, false));
  shape single_jpeg{1, 8, 8, 16, 16, 0, false};
  save(dir, "single_jpeg_lossless16.dcm", encapsulated(kJpegLossless, single_jpeg, 1, false));
  save(dir, "single_jpegls16.dcm", encapsulated(kJpegLs, single_jpeg, 1, false));
  shape single_jpeg8{1, 8, 8, 8, 8, 0, false};
  save(dir, "single_jpeg_baseline8.dcm", encapsulated(kJpegBaseline, single_jpeg8, 1, false));
  // Real-world shapes, the decoded icon file with a real RLE frame.
  for (const auto& [name, file] : dw_shapes(cs::make_rle(cs::pattern(8, 8, 12, 5), 2), kRle))
    save(dir, name, file);
  return 0;
}
