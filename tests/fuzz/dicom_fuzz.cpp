// libFuzzer target over the DICOM reading core: header parser, cursor,
// encapsulation listing, repair rewrite and Deflated expansion.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/dicom/dicom.h"

namespace {

void check_rewritten(const std::vector<uint8_t>& out) {
  // A rewritten file always starts with the preamble and a parsable header.
  if (out.size() < 132 || std::memcmp(out.data() + 128, "DICM", 4) != 0) __builtin_trap();
  dicom_info again;
  if (dicom_parse_info(out.data(), out.size(), &again) != 0 || !again.is_dicom) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dicom_info info;
  if (dicom_parse_info(data, size, &info) != 0) return 0;

  dicom_cursor cursor;
  dicom_cursor_begin(&cursor, data, size);
  dicom_element element;
  int steps = 0;
  while (dicom_next_element(&cursor, &element) == 1) {
    if (element.end > size || element.end <= element.offset) __builtin_trap();
    if (++steps > 1 << 20) __builtin_trap();
  }
  (void)dicom_meta_group_end(data, size);
  if (!info.is_dicom) return 0;

  char message[192];
  if (info.pixel_undefined_length) {
    dicom_fragment_list list{};
    if (dicom_parse_encapsulation(data, size, &info, &list, message, 160) == 0) {
      for (const dicom_fragment& f : list.items)
        if (f.value_offset + f.length > size) __builtin_trap();
      std::vector<uint8_t> joined;
      dicom_frame_bytes(data, &list, &joined);
    }
    dicom_free_encapsulation(&list);
  }

  // Both rewrite modes; the replacement is taken from the input itself.
  for (int replace = 0; replace < 2; ++replace) {
    rewrite_params params{};
    params.replace_pixels = replace;
    params.pixels = data;
    params.pixels_length = size / 2;
    params.rows = info.rows;
    params.columns = info.columns;
    params.transfer_syntax = replace ? "1.2.840.10008.1.2.1" : nullptr;
    std::vector<uint8_t> out;
    if (dicom_rewrite(data, size, &params, &out, message, sizeof message) == 0)
      check_rewritten(out);
  }

  // Expansion is only ever asked for Deflated files; gating keeps each run
  // from paying for the first 256 KiB inflate buffer.
  if (std::strcmp(info.transfer_syntax_uid, "1.2.840.10008.1.2.1.99") != 0) return 0;
  std::vector<uint8_t> expanded;
  if (dicom_expand_deflated(data, size, &expanded, message, sizeof message) == 0) {
    check_rewritten(expanded);
    rewrite_params params{};
    std::vector<uint8_t> out;
    if (dicom_rewrite(expanded.data(), expanded.size(), &params, &out, message, sizeof message) == 0)
      check_rewritten(out);
  }
  return 0;
}
