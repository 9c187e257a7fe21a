// Fixtures shared by the repair tests: runs a repair job on archives and
// folders built in the test and reads the result ZIP back.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "engine/tool/tool.h"
#include "support/archive_builder.h"
#include "support/archive_contents.h"
#include "support/codec_streams.h"
#include "support/dicom_writer.h"

struct repair_result {
  int rc = 0;
  job_report report{};
  std::string message;
  std::vector<archive_member> members;
};

inline repair_result run_repair(const std::string& input, const std::string& output,
                                bool keep_color = false) {
  repair_result r;
  job_options options{};
  options.mode = 0;
  options.size_mb = 30;
  options.deid = 1;
  options.keep_color = keep_color ? 1 : 0;
  char message[512] = {0};
  r.rc = tool_run(input.c_str(), output.c_str(), &options, &r.report, message, sizeof message);
  r.message = message;
  r.members = read_archive_members(output);
  return r;
}

// A temp folder for one test, removed at the end.
struct temp_dir {
  explicit temp_dir(const std::string& tag) : path(make_temp_dir(tag)) {}
  ~temp_dir() { remove_tree(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// A greyscale native image file, distinct per index.
inline dw_bytes grey_file(int index = 1, bool explicit_vr = true) {
  dw_image image;
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(index);
  image.instance_number = index;
  return dw_image_file(image, explicit_vr);
}

// The Deflated form of an explicit VR little endian Part 10 file: same meta
// group with the Deflated syntax, data set raw-deflated.
inline dw_bytes deflated_file(const dw_image& image) {
  ds_writer ds = dw_image_dataset(image);
  ds.pixels(dw_native_pixels(image), image.bits_allocated);
  dw_bytes packed = dw_deflate_raw(ds.out);
  dw_bytes file = dw_meta(kDwDeflated, image.sop_class, image.sop_instance);
  file.insert(file.end(), packed.begin(), packed.end());
  return file;
}

// Pixel data value of a parsed file, as stored.
inline std::vector<uint8_t> pixel_value(const std::vector<uint8_t>& file) {
  dicom_info info;
  if (dicom_parse_info(file.data(), file.size(), &info) != 0) return {};
  if (info.pixel_value_offset == 0 || info.pixel_undefined_length) return {};
  uint64_t end = info.pixel_value_offset + info.pixel_length;
  if (end > file.size()) return {};
  return std::vector<uint8_t>(file.begin() + info.pixel_value_offset, file.begin() + end);
}

inline std::string transfer_syntax_of(const std::vector<uint8_t>& file) {
  dicom_info info;
  if (dicom_parse_info(file.data(), file.size(), &info) != 0) return {};
  return info.transfer_syntax_uid;
}

inline bool notes_contain(const job_report& report, const std::string& line) {
  return std::string(report.notes).find(line) != std::string::npos;
}

// A single-frame file for each decoder, of side x side samples: RLE 8-bit,
// RLE 16-bit signed (a CT slice), JPEG baseline, JPEG lossless, JPEG-LS.
// Its stream is padded to even length, as a fragment holds it.
struct coded_file {
  std::string name;
  std::string syntax;
  dw_image image;
  dw_bytes stream;
  dw_bytes file;
};

inline std::vector<coded_file> coded_files(uint16_t side) {
  namespace cs = codec_streams;
  struct kind {
    const char* name;
    const char* syntax;
    uint16_t bits, stored, representation;
  };
  const kind kinds[] = {
      {"rle8", "1.2.840.10008.1.2.5", 8, 8, 0},
      {"rle16s", "1.2.840.10008.1.2.5", 16, 12, 1},
      {"jpeg-baseline", "1.2.840.10008.1.2.4.50", 8, 8, 0},
      {"jpeg-lossless", "1.2.840.10008.1.2.4.70", 16, 12, 0},
      {"jpegls", "1.2.840.10008.1.2.4.80", 16, 12, 0},
  };
  std::vector<coded_file> out;
  int index = 0;
  for (const kind& k : kinds) {
    coded_file f;
    f.name = k.name;
    f.syntax = k.syntax;
    f.image.rows = f.image.columns = side;
    f.image.bits_allocated = k.bits;
    f.image.bits_stored = k.stored;
    f.image.pixel_representation = k.representation;
    f.image.high_bit = k.stored - 1;
    f.image.sop_instance = "1.2.826.0.1.3680043.2.1125.30." + std::to_string(++index);
    // Signed samples as a scanner writes them: sign-extended to the word.
    std::vector<uint16_t> samples = cs::pattern(side, side, k.stored, static_cast<uint32_t>(index));
    if (k.representation == 1)
      for (uint16_t& v : samples) v = static_cast<uint16_t>(static_cast<int16_t>(v - 2048));
    if (f.syntax == "1.2.840.10008.1.2.5") {
      f.stream = cs::make_rle(samples, k.bits / 8);
    } else if (f.syntax == "1.2.840.10008.1.2.4.80") {
      f.stream = cs::make_jpegls(samples, side, side, k.stored);
    } else {
      cs::jpeg_options opt;
      opt.precision = k.stored;
      opt.lossless = f.syntax == "1.2.840.10008.1.2.4.70";
      f.stream = cs::make_jpeg(samples, side, side, opt);
    }
    if (f.stream.size() & 1) f.stream.push_back(0);
    ds_writer ds = dw_image_dataset(f.image);
    ds.encapsulated({f.stream});
    f.file = dw_part10(f.syntax, f.image.sop_class, f.image.sop_instance, ds.out);
    out.push_back(f);
  }
  return out;
}

// An RLE file of an odd 63 x 63 plane of 1 or 2 bytes a sample whose
// segments are each followed by one 00h byte, as encoders pad an odd
// segment (PS3.5 G.3.1); *pixels receives the PixelData it decodes to.
inline dw_bytes rle_padded_file(int bytes, dw_bytes* pixels) {
  dw_image image;
  image.rows = image.columns = 63;
  image.bits_allocated = static_cast<uint16_t>(8 * bytes);
  image.bits_stored = static_cast<uint16_t>(8 * bytes);
  image.high_bit = 8 * bytes - 1;
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.31." + std::to_string(bytes);
  const auto samples = codec_streams::pattern(63, 63, 8 * bytes, 5);
  std::vector<dw_bytes> segments;
  for (int plane = bytes - 1; plane >= 0; --plane) {
    dw_bytes b;
    for (uint16_t v : samples) b.push_back(static_cast<uint8_t>(v >> (8 * plane)));
    segments.push_back(codec_streams::packbits(b));
    segments.back().push_back(0x00);
  }
  pixels->clear();
  for (uint16_t v : samples) {
    pixels->push_back(static_cast<uint8_t>(v));
    if (bytes == 2) pixels->push_back(static_cast<uint8_t>(v >> 8));
  }
  if (pixels->size() & 1) pixels->push_back(0);  // the OB pad
  ds_writer ds = dw_image_dataset(image);
  ds.encapsulated({codec_streams::rle_frame(segments)});
  return dw_part10("1.2.840.10008.1.2.5", image.sop_class, image.sop_instance, ds.out);
}
