// libFuzzer target over the share road's slice path: multi-frame split
// (classification, layout, frame info, frame build) and share_build_slice
// on the built frames or on a single-frame file, as the second walk calls
// them. The input is one archive entry; its last byte also picks the plan's
// factor (1 to 3), bits (8 or 16) and whether a spacing is set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"
#include "engine/share/share.h"
#include "engine/zip/zip_writer.h"

namespace {

// Frames built per input: the first few and the last, enough to reach
// every per-frame code path without paying for thousands of frames.
constexpr uint32_t kFirstFrames = 4;

constexpr char kSopUid[] = "2.25.1234567890123";

void check_part10(const uint8_t* data, size_t size, dicom_info* parsed) {
  // Every file the engine builds starts with the preamble and parses back.
  if (size < 132 || std::memcmp(data + 128, "DICM", 4) != 0) __builtin_trap();
  if (dicom_parse_info(data, size, parsed) != 0 || !parsed->is_dicom) __builtin_trap();
}

// The slice's member, unpacked, is a file of the plan's reduced size.
void check_slot(const share_slot& slot, const dicom_info& header, const share_plan& plan) {
  if (!slot.filled) __builtin_trap();
  std::vector<uint8_t> file;
  if (slot.packed) {
    if (slot.member.method == 0) {
      file = slot.member.data;
    } else if (inflate_raw_or_zlib(slot.member.data.data(), slot.member.data.size(), -15,
                                   &file) != 0) {
      __builtin_trap();
    }
    if (file.size() != slot.member.size) __builtin_trap();
  } else {
    file = slot.file;
  }
  dicom_info out;
  check_part10(file.data(), file.size(), &out);
  const uint32_t f = static_cast<uint32_t>(plan.factor);
  const uint64_t rows = (uint64_t{header.rows} + f - 1) / f;
  const uint64_t columns = (uint64_t{header.columns} + f - 1) / f;
  if (out.rows != rows || out.columns != columns) __builtin_trap();
  uint64_t bytes = rows * columns * (plan.bits_allocated >= 9 ? 2 : 1);
  bytes += bytes & 1;
  if (out.pixel_element_offset == 0 || out.pixel_length != bytes) __builtin_trap();
}

void build_slice(const uint8_t* source, size_t size, const dicom_info& header,
                 const share_plan& plan, int lossy_entry) {
  share_slot slot;
  char reason[192];
  if (share_build_slice(source, size, header, plan, lossy_entry, kSopUid, &slot, reason,
                        sizeof reason) == 0) {
    check_slot(slot, header, plan);
  }
}

void split(const uint8_t* data, size_t size, const dicom_info& info, const share_plan& plan,
           int lossy_entry) {
  mf_layout layout;
  char message[192];
  if (mf_layout_open(data, size, &info, &layout, message, sizeof message) == 0) {
    if (layout.frame_count != info.number_of_frames || layout.frames.size() != layout.frame_count)
      __builtin_trap();
    const uint32_t n = layout.frame_count;
    std::vector<uint32_t> picks;
    for (uint32_t k = 0; k < n && k < kFirstFrames; ++k) picks.push_back(k);
    if (n > kFirstFrames) picks.push_back(n - 1);
    for (uint32_t k : picks) {
      dicom_info frame_info;
      mf_frame_info(&info, &layout, k, &frame_info);
      if (frame_info.number_of_frames != 1 || frame_info.instance_number != static_cast<int32_t>(k + 1))
        __builtin_trap();
      std::vector<uint8_t> frame;
      if (mf_build_frame(data, size, &info, &layout, k, &frame, message, sizeof message) != 0) {
        if (!frame.empty()) __builtin_trap();
        continue;
      }
      dicom_info header;
      check_part10(frame.data(), frame.size(), &header);
      build_slice(frame.data(), frame.size(), header, plan, lossy_entry);
    }
  }
  mf_layout_close(&layout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dicom_info info;
  if (dicom_parse_info(data, size, &info) != 0 || !info.is_dicom) return 0;

  const uint8_t knob = data[size - 1];
  share_plan plan;
  plan.factor = 1 + knob % 3;
  plan.stride = 1;
  plan.bits_allocated = (knob & 4) ? 8 : 16;
  plan.spacing = (knob & 8) ? 1.25 : 0.0;
  plan.thickness = plan.spacing;
  plan.shift = (plan.factor - 1) * 0.5;
  std::strcpy(plan.study_uid, "2.25.111111111111");
  std::strcpy(plan.series_uid, "2.25.222222222222");
  std::strcpy(plan.patient_id, "P12345678");
  const int lossy_entry = dicom_transfer_syntax_is_lossy(info.transfer_syntax_uid);

  if (info.number_of_frames < 2) {
    // The first walk keeps greyscale single-frame files with a size.
    if (dicom_is_grayscale(&info) && info.rows != 0 && info.columns != 0)
      build_slice(data, size, info, plan, lossy_entry);
    return 0;
  }
  char reason[160];
  if (mf_classify(&info, reason, sizeof reason) == 1) split(data, size, info, plan, lossy_entry);
  return 0;
}
