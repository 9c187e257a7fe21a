// Share road: the first walk over the archive, the series choice and order,
// factor and stride, spacing, selection and the package's identifiers.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "engine/archive/archive_reader.h"
#include "engine/common/decimal.h"
#include "engine/common/text.h"
#include "engine/multiframe/mf.h"
#include "engine/share/share.h"
#include "engine/tool/tool.h"

namespace {

// A length for a note: the shortest text with at most two decimals
// ("1.25", "202.5", "2").
const char* short_mm(char* out, double value) {
  int n = decimal_fixed(out, 32, value, 2);
  if (n < 0 || n >= 32) return out;
  if (std::strchr(out, '.')) {
    while (n > 0 && out[n - 1] == '0') out[--n] = '\0';
    if (n > 0 && out[n - 1] == '.') out[--n] = '\0';
  }
  return out;
}

void add_candidate(std::vector<share_item>* table, int ordinal, int frame,
                   const dicom_info& info) {
  if (table->size() == table->capacity()) table->reserve(table->capacity() * 2);
  share_item item;
  item.file_ordinal = ordinal;
  item.frame_index = frame;
  item.info = info;
  item.sort_key = share_sort_key(&info);
  table->push_back(item);
}

// Collects the candidate slices of one sniffed entry into table; a
// Deflated data set is expanded first (data then holds the expansion).
void collect_entry(const char* path, std::vector<uint8_t>* entry, int ordinal,
                   expansion_budget* budget, job_report* report, std::vector<share_item>* table) {
  dicom_info info;
  if (dicom_parse_info(entry->data(), entry->size(), &info) != 0 || !info.is_dicom) return;
  char failure[192] = {};
  if (share_inflate(budget, entry, &info, failure, sizeof failure) < 0) {
    report->failed++;
    append_named_note(report, base_name(path), "%s", failure);
    return;
  }
  const std::vector<uint8_t>& data = *entry;
  if (info.number_of_frames < 2) {
    // A file read to its end without pixel data (a report, a plan, a
    // presentation state) holds no slice, whatever its Rows and Columns say.
    const bool no_pixels = info.ok && info.pixel_element_offset == 0;
    if (!dicom_is_grayscale(&info)) {
      report->skipped_color++;
    } else if (info.rows != 0 && info.columns != 0 && !no_pixels) {
      report->dicom++;
      add_candidate(table, ordinal, -1, info);
    }
    return;
  }
  char reason[160] = {};
  const int cls = mf_classify(&info, reason, sizeof reason);
  if (!dicom_is_grayscale(&info)) {
    report->skipped_color++;
    return;
  }
  if (cls != 1) {
    report->skipped_multiframe++;
    return;
  }
  mf_layout layout;
  char error[192] = {};
  if (mf_layout_open(data.data(), data.size(), &info, &layout, error, sizeof error) != 0) {
    mf_layout_close(&layout);
    report->skipped_multiframe++;
    append_named_note(report, base_name(path), "多帧拆分失败：%s", error);
    return;
  }
  const uint32_t frames = layout.frame_count;
  report->dicom++;
  report->split_files++;
  report->expanded_frames += static_cast<int32_t>(frames);
  for (uint32_t f = 0; f < frames && table->size() <= kMaxShareCandidates; ++f) {
    dicom_info frame_info;
    mf_frame_info(&info, &layout, f, &frame_info);
    add_candidate(table, ordinal, static_cast<int>(f), frame_info);
  }
  append_named_note(report, base_name(path), "多帧文件已拆成 %u 层（%s）", frames,
                    layout.geometry_from_groups ? "几何取自功能组" : "几何由顶层位置推算");
  mf_layout_close(&layout);
}

// The first walk: every greyscale slice of the archive as a candidate.
// Returns the number of sniffed entries, or -1 with message set.
// ordinal_entry receives each ordinal's entry index; *lost the first cause
// the archive gave for what it could not yield.
int first_walk(job_context* ctx, const char* input, std::vector<share_item>* table,
               std::vector<int>* ordinal_entry, archive_fault* lost, char* message,
               size_t message_size) {
  archive_reader_ptr reader(archive_reader_open_file(input, message, message_size));
  if (!reader) return -1;
  tool_budget_start(ctx);
  archive_reader_set_budget(reader.get(), &ctx->budget);
  job_report* report = &ctx->report;
  set_message(report->format, sizeof report->format, "%s",
              archive_reader_format_name(reader.get()));
  table->reserve(4096);
  int ordinal = 0;
  int entry = -1;
  char name[1024];
  char error[192];
  std::vector<uint8_t> data;
  archive_causes causes;
  auto keep = [lost](archive_fault fault) {
    if (*lost == archive_fault::none) *lost = fault;
  };
  tool_progress_walk(0, 2);
  for (;;) {
    uint64_t entry_size = 0;
    const int next_rc =
        archive_reader_next(reader.get(), name, sizeof name, &entry_size, error, sizeof error);
    if (next_rc != 1) {
      if (next_rc == -1) keep(note_archive_cause(report, reader.get(), nullptr, &causes));
      break;
    }
    report->entries++;
    entry++;
    tool_progress_entry(reader.get());
    if (is_junk_name(name)) continue;
    if (archive_reader_read_current(reader.get(), &data, error, sizeof error) != 0) {
      note_stopped_entry(report, reader.get(), name, error);
      keep(note_archive_cause(report, reader.get(), nullptr, &causes));
      continue;
    }
    if (!looks_like_dicom(data.data(), data.size())) continue;
    ordinal_entry->push_back(entry);
    collect_entry(name, &data, ordinal++, &ctx->budget, report, table);
    if (table->size() > kMaxShareCandidates) {
      set_message(message, message_size, "切片过多：超过 %u 层", kMaxShareCandidates);
      return -1;
    }
  }
  set_message(report->format, sizeof report->format, "%s",
              archive_reader_format_name(reader.get()));
  return ordinal;
}

}  // namespace

int run_share_road(job_context* ctx, const char* input, char* message, size_t message_size) {
  try {
    job_report* report = &ctx->report;
    share_plan plan;
    int sniffed = 0;
    {
      std::vector<share_item> table;
      archive_fault lost = archive_fault::none;
      sniffed = first_walk(ctx, input, &table, &plan.ordinal_entry, &lost, message, message_size);
      tool_budget_causes(ctx);
      if (sniffed < 0) return -1;
      if (table.empty()) {
        // Nothing usable because the archive is encrypted or one volume of
        // several: that is what the user has to mend.
        set_message(message, message_size, "%s",
                    lost != archive_fault::none ? archive_fault_text(lost)
                                                : "压缩包里没有可用的灰度 DICOM");
        return -1;
      }
      int count = 0;
      int left_out = 0;
      share_choose_stack(table, &plan.selection, &count, &left_out);
      report->series = 1;
      report->series_slices = count;
      if (left_out > 0) append_note(report, "序列里有 %d 层方向不同或位置重复，未写入", left_out);
    }

    const int n = static_cast<int>(plan.selection.size());
    const dicom_info& ref = plan.selection[0].info;
    plan.bits_allocated = ref.bits_allocated ? ref.bits_allocated : 16;
    // Where the size note starts in the notes, so that it can go again.
    const size_t size_note = std::strlen(report->notes);
    if (share_choose_factor(n, ref.rows, ref.columns, plan.bits_allocated, ctx->options.size_mb,
                            ctx->options.factor, ctx->options.stride, &plan.factor,
                            &plan.stride)) {
      append_note(report, "目标体积太小，已用最大降采样（%d×，每 %d 层取 1 层）", plan.factor,
                  plan.stride);
    }
    const size_t size_note_end = std::strlen(report->notes);
    report->factor = plan.factor;
    report->stride = plan.stride;
    share_gaps gaps = share_spacing(plan.selection, plan.stride);
    plan.spacing = gaps.spacing;
    plan.thickness = gaps.thickness;
    plan.shift = (plan.factor - 1) * 0.5;

    const int stride = plan.stride;
    plan.wanted.assign(static_cast<size_t>(sniffed) + 1, 0);
    plan.slot.assign(n, -1);
    // A forced stride may be as large as an int holds.
    plan.slots.resize(static_cast<size_t>((int64_t{n} + stride - 1) / stride));
    for (int i = 0; i < n; i += stride) {
      plan.slot[i] = i / stride;
      plan.wanted[plan.selection[i].file_ordinal] = 1;
    }
    const int selected = static_cast<int>(plan.slots.size());

    archive_reader_ptr reader(archive_reader_open_file(input, message, message_size));
    if (!reader) return -1;
    tool_budget_start(ctx);
    archive_reader_set_budget(reader.get(), &ctx->budget);
    make_random_uid(plan.study_uid);
    make_random_uid(plan.series_uid);
    make_random_patient_id(plan.patient_id);
    make_random_uid(plan.frame_uid);
    const int rc = share_second_walk(ctx, std::move(reader), &plan, message, message_size);
    tool_budget_causes(ctx);
    if (rc != 0) return -1;
    if (ctx->written > 0) {
      // The gaps the package shows are those between the slices written.
      std::vector<share_item> written;
      written.reserve(plan.written.size());
      for (int i : plan.written) written.push_back(plan.selection[i]);
      share_judge_gaps(written, &gaps);
      if (gaps.uneven) {
        char low[32], high[32], spacing[32], line[160];
        std::snprintf(line, sizeof line, "层间距不均匀（%s–%s mm），按 %s mm 写入\n",
                      short_mm(low, gaps.min_gap), short_mm(high, gaps.max_gap),
                      short_mm(spacing, gaps.spacing));
        notes_insert(report, size_note_end, line);
      }
      return 0;
    }
    // Nothing written: the target size was not what stood in the way.
    notes_drop(report, size_note, size_note_end);
    if (plan.failure.empty()) return 0;
    set_message(message, message_size, "所选序列的 %d 层都无法读取：%s", selected,
                plan.failure.c_str());
    return -1;
  } catch (const std::bad_alloc&) {
    set_message(message, message_size, "内存不足");
    return -1;
  }
}
