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
