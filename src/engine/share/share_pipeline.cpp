// Share road, second walk: every selected slice rebuilt in memory (frame
// built, pixels widened or decoded, box-averaged, whitelist rebuild), then
// the slots written to the result ZIP in the series' sorted order.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/codec/codec.h"
#include "engine/common/text.h"
#include "engine/multiframe/mf.h"
#include "engine/share/share.h"
#include "engine/tool/tool.h"

namespace {

// One selected slice's way from its source bytes to a share file. Returns 0
// with the file in *out, or -1 with the reason in reason.
int build_slice(const uint8_t* source, uint64_t size, const dicom_info& header,
                const share_plan& plan, int lossy_entry, std::vector<uint8_t>* out,
                char* reason, size_t reason_size) {
  char sop_uid[80];
  make_random_uid(sop_uid);

  // The first output pixel is the centre of the first F x F block.
  int has_geometry = header.has_orientation && header.has_position && header.has_pixel_spacing;
  double position[3] = {};
  if (has_geometry) {
    const double* o = header.orientation;
    const double along_row = header.pixel_spacing[1] * plan.shift;
    const double down_column = header.pixel_spacing[0] * plan.shift;
    for (int k = 0; k < 3; ++k)
      position[k] = header.position[k] + o[k] * along_row + o[3 + k] * down_column;
  }

  const uint64_t samples = uint64_t{header.rows} * header.columns;
  std::vector<uint16_t> wide;
  if (dicom_is_uncompressed(&header)) {
    const uint64_t bytes_per_sample = header.bits_allocated >= 9 ? 2 : 1;
    if (header.pixel_length == kDicomUndefinedLength ||
        header.pixel_value_offset > size ||
        samples * bytes_per_sample > size - header.pixel_value_offset) {
      set_message(reason, reason_size, "PixelData 长度不足");
      return -1;
    }
    const uint8_t* p = source + header.pixel_value_offset;
    wide.resize(samples);
    if (bytes_per_sample == 2) {
      for (uint64_t i = 0; i < samples; ++i)
        wide[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    } else {
      for (uint64_t i = 0; i < samples; ++i) wide[i] = p[i];
    }
  } else {
    dicom_fragment_list fragments{};
    char text[160] = {};
    if (dicom_parse_encapsulation(source, size, &header, &fragments, text, sizeof text) != 0) {
      set_message(reason, reason_size, "封装解析失败：%s", text);
      return -1;
    }
    if (fragments.offset_table_entries >= 2) {
      dicom_free_encapsulation(&fragments);
      set_message(reason, reason_size, "多帧");
      return -1;
    }
    std::vector<uint8_t> joined;
    const int joined_ok = dicom_frame_bytes(source, &fragments, &joined);
    dicom_free_encapsulation(&fragments);
    if (joined_ok != 0) {
      set_message(reason, reason_size, "取帧失败");
      return -1;
    }
    codec_buffer decoded;
    uint64_t decoded_size = 0;
    if (codec_decode_frame(header.transfer_syntax_uid, joined.data(), joined.size(),
                           static_cast<int32_t>(header.rows), static_cast<int32_t>(header.columns),
                           static_cast<int32_t>(header.bits_allocated), &decoded, &decoded_size,
                           reason, reason_size) != kDecodeOk) {
      return -1;
    }
    joined = std::vector<uint8_t>();
    // The decoder fills rows x columns samples; anything shorter is refused
    // rather than read past.
    if (decoded_size < samples) {
      set_message(reason, reason_size, "PixelData 长度不足");
      return -1;
    }
    const uint8_t* p = decoded.get();
    wide.resize(samples);
    if (samples != 0 && decoded_size / samples == 2) {
      for (uint64_t i = 0; i < samples; ++i)
        wide[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    } else {
      for (uint64_t i = 0; i < samples; ++i) wide[i] = p[i];
    }
  }

  std::vector<uint16_t> reduced;
  uint32_t out_rows = 0, out_columns = 0;
  if (downsample_box_16(wide.data(), header.rows, header.columns, plan.factor,
                        static_cast<int>(header.pixel_representation),
                        static_cast<int>(header.bits_stored), &reduced, &out_rows,
                        &out_columns) != 0) {
    set_message(reason, reason_size, "内存不足");
    return -1;
  }
  wide = std::vector<uint16_t>();

  std::vector<uint8_t> pixels;
  if (plan.bits_allocated >= 9) {
    pixels.resize(reduced.size() * 2);
    for (size_t i = 0; i < reduced.size(); ++i) {
      pixels[2 * i] = static_cast<uint8_t>(reduced[i]);
      pixels[2 * i + 1] = static_cast<uint8_t>(reduced[i] >> 8);
    }
  } else {
    pixels.resize(reduced.size());
    for (size_t i = 0; i < reduced.size(); ++i)
      pixels[i] = static_cast<uint8_t>(std::min<uint16_t>(reduced[i], 255));
  }
  reduced = std::vector<uint16_t>();

  share_params params{};
  params.pixels = pixels.data();
  params.pixel_bytes = pixels.size();
  params.rows = static_cast<int32_t>(out_rows);
  params.columns = static_cast<int32_t>(out_columns);
  params.bits_allocated = static_cast<int32_t>(plan.bits_allocated);
  if (header.has_pixel_spacing) {
    params.has_pixel_spacing = 1;
    params.pixel_spacing[0] = header.pixel_spacing[0] * plan.factor;
    params.pixel_spacing[1] = header.pixel_spacing[1] * plan.factor;
  }
  if (has_geometry) {
    params.has_position = 1;
    std::memcpy(params.position, position, sizeof position);
  }
  if (plan.spacing > 0) {
    params.has_thickness = 1;
    params.slice_thickness = plan.spacing;
    params.has_spacing = 1;
    params.spacing_between_slices = plan.spacing;
  }
  // A frame of a lossy multi-frame file arrives decoded, so its own header
  // no longer names the lossy syntax; the entry's syntax still does.
  params.lossy_source = lossy_entry || dicom_transfer_syntax_is_lossy(header.transfer_syntax_uid);
  params.study_uid = plan.study_uid;
  params.series_uid = plan.series_uid;
  params.patient_id = plan.patient_id;
  params.sop_instance_uid = sop_uid;
  return dicom_rewrite_share(source, size, &params, out, reason, reason_size);
}

// Runs the pipeline for the selected candidates of one entry (indices into
// the selection, in sorted order).
void share_entry(job_context* ctx, share_plan* plan, const char* path,
                 const std::vector<uint8_t>& data, const dicom_info& info,
                 const std::vector<int>& picks) {
  job_report* report = &ctx->report;
  const char* base = base_name(path);
  const int lossy_entry = dicom_transfer_syntax_is_lossy(info.transfer_syntax_uid);
  mf_layout layout;
  bool layout_open = false;
  for (int index : picks) {
    const share_item& item = plan->selection[index];
    char reason[192] = {};
    std::vector<uint8_t> frame;
    dicom_info header = info;
    const uint8_t* source = data.data();
    uint64_t size = data.size();
    if (item.frame_index >= 0) {
      if (!layout_open) {
        if (mf_layout_open(data.data(), data.size(), &info, &layout, reason, sizeof reason) != 0) {
          mf_layout_close(&layout);
          report->failed++;
          append_note(report, "%s：多帧拆分失败：%s", base, reason);
          return;
        }
        layout_open = true;
      }
      if (mf_build_frame(data.data(), data.size(), &info, &layout,
                         static_cast<uint32_t>(item.frame_index), &frame, reason,
                         sizeof reason) != 0 ||
          dicom_parse_info(frame.data(), frame.size(), &header) != 0 || !header.is_dicom) {
        report->failed++;
        append_note(report, "%s：第 %d 帧：%s", base, item.frame_index + 1, reason);
        continue;
      }
      source = frame.data();
      size = frame.size();
    }
    std::vector<uint8_t> built;
    int rc;
    try {
      rc = build_slice(source, size, header, *plan, lossy_entry, &built, reason, sizeof reason);
    } catch (const std::bad_alloc&) {
      set_message(reason, sizeof reason, "内存不足");
      rc = -1;
    }
    if (rc != 0) {
      report->failed++;
      append_note(report, "%s：%s", base, reason);
      continue;
    }
    plan->slots[plan->slot[index]] = std::move(built);
  }
  if (layout_open) mf_layout_close(&layout);
}

}  // namespace

int share_second_walk(job_context* ctx, archive_reader_ptr reader, share_plan* plan,
                      char* message, size_t message_size) {
  // Selected candidates grouped by entry, each group in sorted order.
  std::vector<int> picks;
  for (size_t i = 0; i < plan->selection.size(); ++i)
    if (plan->slot[i] >= 0) picks.push_back(static_cast<int>(i));
  std::stable_sort(picks.begin(), picks.end(), [plan](int a, int b) {
    return plan->selection[a].file_ordinal < plan->selection[b].file_ordinal;
  });

  // Only entries that hold a selected slice are decompressed again; the
  // first walk told which archive entries those are.
  std::vector<int> entry_ordinal;
  for (size_t ordinal = 0; ordinal < plan->ordinal_entry.size(); ++ordinal) {
    if (ordinal + 1 >= plan->wanted.size() || !plan->wanted[ordinal]) continue;
    const size_t entry = static_cast<size_t>(plan->ordinal_entry[ordinal]);
    if (entry_ordinal.size() <= entry) entry_ordinal.resize(entry + 1, -1);
    entry_ordinal[entry] = static_cast<int>(ordinal);
  }

  size_t next_pick = 0;
  size_t entry = 0;
  char name[1024];
  char error[192];
  std::vector<uint8_t> data;
  std::vector<int> entry_picks;
  for (;; ++entry) {
    uint64_t entry_size = 0;
    if (archive_reader_next(reader.get(), name, sizeof name, &entry_size, error, sizeof error) != 1)
      break;
    tool_progress_step(archive_reader_consumed(reader.get()), archive_reader_total(reader.get()));
    if (entry >= entry_ordinal.size() || entry_ordinal[entry] < 0) continue;
    const int current = entry_ordinal[entry];
    if (is_junk_name(name)) continue;
    if (archive_reader_read_current(reader.get(), &data, error, sizeof error) != 0) continue;
    if (!looks_like_dicom(data.data(), data.size())) continue;
    dicom_info info;
    if (dicom_parse_info(data.data(), data.size(), &info) != 0) continue;
    entry_picks.clear();
    while (next_pick < picks.size() &&
           plan->selection[picks[next_pick]].file_ordinal < current)
      ++next_pick;
    while (next_pick < picks.size() &&
           plan->selection[picks[next_pick]].file_ordinal == current)
      entry_picks.push_back(picks[next_pick++]);
    share_entry(ctx, plan, name, data, info, entry_picks);
  }
  reader.reset();
  data = std::vector<uint8_t>();

  for (std::vector<uint8_t>& slot : plan->slots) {
    if (slot.empty()) continue;
    char member[64];
    if (tool_add_member(ctx, slot.data(), slot.size(), member) != 0) {
      set_message(message, message_size, "写入 ZIP 失败：%s", member);
      plan->slots.clear();
      return -1;
    }
    slot = std::vector<uint8_t>();
  }
  plan->slots.clear();
  ctx->report.written = ctx->written;
  return 0;
}
