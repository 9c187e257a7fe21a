// Per-file repair: decide written / skipped / failed and rewrite one file.
#include "engine/repair/repair.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/common/expansion.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"
#include "engine/repair/repair_pipeline.h"
#include "engine/tool/tool.h"

namespace {

constexpr char kDeflated[] = "1.2.840.10008.1.2.1.99";
constexpr char kBigEndian[] = "1.2.840.10008.1.2.2";
constexpr char kExplicitLittle[] = "1.2.840.10008.1.2.1";

int repair_one_file(job_context* ctx, const uint8_t* data, uint64_t size, int depth,
                    char* message, size_t message_size, bool* refused);

// Splits a greyscale multi-frame file into single slices, each repaired as
// a file of its own. A damaged frame costs only its own slice: it is noted
// and counted as failed, and the job's result is partial. The file fails
// whole when none of its frames was written, when the ZIP refuses a member
// or when the file passes its expansion budget.
int split_frames(job_context* ctx, const uint8_t* data, uint64_t size, const dicom_info& info,
                 int depth, char* message, size_t message_size) {
  mf_layout layout;
  char buffer[192] = {0};
  if (mf_layout_open(data, size, &info, &layout, buffer, sizeof buffer) != 0) {
    mf_layout_close(&layout);
    set_message(message, message_size, "多帧拆分失败：%s", buffer);
    return -1;
  }
  const uint32_t count = layout.frame_count;
  bool any_written = false;
  bool any_progressive = false;
  uint32_t failed_frame = 0;
  char failed_name[64] = {0};
  struct damaged_frame {
    uint32_t frame;
    std::string reason;
  };
  std::vector<damaged_frame> damaged;
  // The frames that failed before the one that ends the split, noted.
  auto note_damaged = [&](uint32_t before) {
    for (const damaged_frame& d : damaged) {
      if (d.frame >= before) break;
      ctx->report.failed += 1;
      append_named_note(&ctx->report, repair_pipeline_file_name(), "多帧拆分失败（第 %u 帧）：%s",
                        d.frame, d.reason.c_str());
    }
  };
  repair_pipeline_split_begin();
  for (uint32_t i = 1; i <= count; ++i) {
    repair_pipeline_split_frame(i);
    char frame_message[192] = {0};
    std::vector<uint8_t> frame;
    bool progressive = false;
    int built = mf_build_frame(data, size, &info, &layout, i - 1, &ctx->budget, &frame,
                               frame_message, sizeof frame_message, &progressive);
    any_progressive = any_progressive || progressive;
    int result = -1;
    bool refused = false;
    if (built == 0) {
      result = repair_one_file(ctx, frame.data(), frame.size(), depth + 1, frame_message,
                               sizeof frame_message, &refused);
    }
    if (repair_pipeline_split_failed()) break;
    if (built != 0 || result == -1) {
      if (refused || expansion_item_stopped(&ctx->budget)) {
        // Nothing after this frame can go in; an earlier frame whose member
        // could not be added failed first.
        if (repair_pipeline_split_end(&failed_frame, failed_name) != 0) {
          note_damaged(failed_frame);
          set_message(message, message_size, "多帧拆分失败（第 %u 帧）：写入 ZIP 失败：%s",
                      failed_frame, failed_name);
        } else {
          note_damaged(i);
          set_message(message, message_size, "多帧拆分失败（第 %u 帧）：%s", i, frame_message);
        }
        mf_layout_close(&layout);
        return -1;
      }
      damaged.push_back({i, frame_message});
      continue;
    }
    if (result == 1) any_written = true;
  }
  if (repair_pipeline_split_end(&failed_frame, failed_name) != 0) {
    note_damaged(failed_frame);
    set_message(message, message_size, "多帧拆分失败（第 %u 帧）：写入 ZIP 失败：%s",
                failed_frame, failed_name);
    mf_layout_close(&layout);
    return -1;
  }
  if (!damaged.empty() && !any_written) {
    set_message(message, message_size, "多帧拆分失败（第 %u 帧）：%s", damaged[0].frame,
                damaged[0].reason.c_str());
    mf_layout_close(&layout);
    return -1;
  }
  const uint32_t split = count - static_cast<uint32_t>(damaged.size());
  note_damaged(count + 1);
  if (!damaged.empty()) ctx->report.causes |= kCauseFrameFailed;
  ctx->report.split_files += 1;
  ctx->report.expanded_frames += static_cast<int32_t>(split);
  // Said of the last frame only where it was written.
  if (layout.unterminated && (damaged.empty() || damaged.back().frame != count))
    append_named_note(&ctx->report, repair_pipeline_file_name(), "%s", kDicomPixelUnclosedWhole);
  if (any_progressive)
    append_named_note(&ctx->report, repair_pipeline_file_name(), "%s", kCodecProgressiveNote);
  append_named_note(&ctx->report, repair_pipeline_file_name(), "多帧文件已拆成 %u 层（%s）", split,
                    layout.geometry_from_groups ? "几何取自功能组" : "几何由顶层位置推算");
  mf_layout_close(&layout);
  return any_written ? 1 : 0;
}

// Decodes the compressed frame of a single-frame file. Returns 1 with the
// pixels in *pixels, the bits that describe them in *bits, *unclosed set
// when the fragments lacked their delimiter and *progressive for a
// progressive JPEG frame, 0 when the file is skipped, -1 on failure.
int decode_single_frame(job_context* ctx, const uint8_t* data, uint64_t size,
                        const dicom_info& info, codec_buffer* pixels, uint64_t* pixels_length,
                        codec_bits* bits, bool* unclosed, bool* progressive, char* message,
                        size_t message_size) {
  dicom_fragment_list fragments{};
  char reason[160] = {0};
  if (dicom_parse_encapsulation(data, size, &info, &fragments, reason, sizeof reason) != 0) {
    set_message(message, message_size, "封装解析失败：%s", reason);
    return -1;
  }
  if (fragments.offset_table_entries >= 2) {
    // Several frames although NumberOfFrames did not say so.
    dicom_free_encapsulation(&fragments);
    ctx->report.skipped_multiframe += 1;
    return 0;
  }
  const bool delimited = fragments.delimited != 0;
  const dicom_fragment& last = fragments.items.back();
  const bool whole =
      delimited || dicom_last_item_whole(data, size, last.value_offset, last.length) != 0;
  // What the frame claims is counted before anything is decoded.
  if (!expansion_take(&ctx->budget, codec_frame_bytes(info.rows, info.columns, info.bits_allocated),
                      message, message_size)) {
    dicom_free_encapsulation(&fragments);
    return -1;
  }
  std::vector<uint8_t> joined;
  int joined_ok = dicom_frame_bytes(data, &fragments, &joined);
  dicom_free_encapsulation(&fragments);
  if (joined_ok != 0) {
    set_message(message, message_size, "取帧失败");
    return -1;
  }
  *bits = codec_header_bits(info);
  int decoded = codec_decode_frame_bits(info.transfer_syntax_uid, joined.data(), joined.size(),
                                        static_cast<int32_t>(info.rows),
                                        static_cast<int32_t>(info.columns), bits, true, pixels,
                                        pixels_length, message, message_size,
                                        delimited ? codec_end::closed : codec_end::open,
                                        progressive);
  if (decoded == kDecodeUnsupported) {
    ctx->report.skipped_syntax += 1;
    repair_pipeline_flush();
    append_named_note(&ctx->report, repair_pipeline_file_name(), "不支持的传输语法：%s",
                      info.transfer_syntax_uid);
    return 0;
  }
  // Bytes cut inside the last fragment leave it holding the delimiter: such
  // a frame may decode, to other pixels. A last item ending at the end of
  // the file as its codestream ends (codec_end::open) lacks only the
  // delimiter when its frame decodes cleanly.
  if (!delimited && (!whole || decoded != kDecodeOk)) {
    pixels->reset();
    *pixels_length = 0;
    set_message(message, message_size, "%s", kDicomPixelUnclosed);
    return -1;
  }
  if (decoded != kDecodeOk) return -1;
  *unclosed = !delimited;
  return 1;
}

// Tells the user what the rewrite had to change, naming the file.
void note_outcome(job_context* ctx, const rewrite_outcome& outcome, bool unclosed) {
  if (outcome.missing_pixel_bytes == 0 && outcome.removed_tag == 0 &&
      outcome.dropped_tail_bytes == 0 && outcome.taken_pixel_bytes == 0 && !unclosed)
    return;
  repair_pipeline_flush();
  const char* name = repair_pipeline_file_name();
  if (unclosed) append_named_note(&ctx->report, name, "%s", kDicomPixelUnclosedWhole);
  if (outcome.missing_pixel_bytes != 0) {
    ctx->report.causes |= kCauseZeroFilled;
    append_named_note(&ctx->report, name, "像素数据不完整，缺少 %llu 字节，已补零",
                      static_cast<unsigned long long>(outcome.missing_pixel_bytes));
  }
  if (outcome.taken_pixel_bytes != 0)
    append_named_note(&ctx->report, name, "像素数据长度比图像少 %llu 字节，已取其后紧接的字节补足",
                      static_cast<unsigned long long>(outcome.taken_pixel_bytes));
  if (outcome.dropped_tail_bytes != 0)
    append_named_note(&ctx->report, name, "像素数据之后有 %llu 字节不成元素，已舍弃",
                      static_cast<unsigned long long>(outcome.dropped_tail_bytes));
  if (outcome.removed_tag != 0)
    append_named_note(&ctx->report, name, "(%04X,%04X) 含压缩的图标像素，解压后无法保留，已移除",
                      outcome.removed_tag >> 16, outcome.removed_tag & 0xFFFF);
}

}  // namespace

int process_repair(job_context* ctx, const uint8_t* data, uint64_t size, int depth,
                   char* message, size_t message_size) {
  bool refused = false;
  return repair_one_file(ctx, data, size, depth, message, message_size, &refused);
}

namespace {

// process_repair, telling in *refused whether the ZIP refused the member.
int repair_one_file(job_context* ctx, const uint8_t* data, uint64_t size, int depth,
                    char* message, size_t message_size, bool* refused) {
  dicom_info info;
  if (dicom_parse_info(data, size, &info) != 0 || info.is_dicom == 0) return 0;
  const char* syntax = info.transfer_syntax_uid;

  if (std::strcmp(syntax, kDeflated) == 0) {
    if (depth > 0) {
      set_message(message, message_size, "嵌套的 Deflated 文件暂不处理");
      return -1;
    }
    std::vector<uint8_t> inflated;
    if (dicom_expand_deflated(data, size, &ctx->budget, &inflated, message, message_size) != 0)
      return -1;
    return repair_one_file(ctx, inflated.data(), inflated.size(), depth + 1, message,
                           message_size, refused);
  }

  if (std::strcmp(syntax, kBigEndian) == 0) {
    ctx->report.skipped_syntax += 1;
    repair_pipeline_flush();
    append_named_note(&ctx->report, repair_pipeline_file_name(), "Big Endian 暂不支持（极少见）");
    return 0;
  }

  if (info.rows == 0 || info.columns == 0) {
    // A DICOMDIR, report or plan: read to its end without pixel data, it
    // is no image. An image whose header was cut short fails.
    if (info.ok && info.pixel_element_offset == 0) {
      ctx->report.skipped_nonimage += 1;
      return 0;
    }
    set_message(message, message_size, "缺少 Rows/Columns");
    return -1;
  }

  const bool grayscale = dicom_is_grayscale(&info) != 0;
  const bool keep_color = ctx->options.keep_color != 0;
  if (info.number_of_frames >= 2) {
    char reason[160] = {0};
    int kind = mf_classify(&info, reason, sizeof reason);
    if (kind == 1) return split_frames(ctx, data, size, info, depth, message, message_size);
    if (grayscale || keep_color) {
      ctx->report.skipped_multiframe += 1;
      repair_pipeline_flush();
      append_named_note(&ctx->report, repair_pipeline_file_name(), "多帧文件已跳过：%u 帧（%s）",
                        info.number_of_frames, reason);
      return 0;
    }
  }

  if (!grayscale && !keep_color) {
    ctx->report.skipped_color += 1;
    return 0;
  }

  rewrite_params params{};
  codec_buffer pixels;
  uint64_t pixels_length = 0;
  bool unclosed = false;
  bool progressive = false;
  if (!dicom_is_uncompressed(&info) && !dicom_is_jpeg2000(&info)) {
    codec_bits bits{};
    int decoded = decode_single_frame(ctx, data, size, info, &pixels, &pixels_length, &bits,
                                      &unclosed, &progressive, message, message_size);
    if (decoded != 1) return decoded;
    params.replace_pixels = 1;
    params.pixels = pixels.get();
    params.pixels_length = pixels_length;
    params.rows = info.rows;
    params.columns = info.columns;
    params.transfer_syntax = kExplicitLittle;
    const codec_bits header = codec_header_bits(info);
    if (bits.bits_allocated != header.bits_allocated || bits.bits_stored != header.bits_stored ||
        bits.high_bit != header.high_bit) {
      params.relabel_bits = 1;
      params.bits_allocated = static_cast<uint32_t>(bits.bits_allocated);
      params.bits_stored = static_cast<uint32_t>(bits.bits_stored);
      params.high_bit = static_cast<uint32_t>(bits.high_bit);
    }
  }

  std::vector<uint8_t> out;
  rewrite_outcome outcome{};
  int rewritten = dicom_rewrite(data, size, &params, &outcome, &out, message, message_size);
  pixels.reset();
  if (rewritten != 0) return -1;
  // Only what the rewrite adds to the file and its decoded pixels (zeros
  // completing a cut image) is new.
  const uint64_t given = size + pixels_length;
  if (!expansion_take(&ctx->budget, out.size() > given ? out.size() - given : 0, message,
                      message_size))
    return -1;
  if (progressive) {
    repair_pipeline_flush();
    append_named_note(&ctx->report, repair_pipeline_file_name(), "%s", kCodecProgressiveNote);
  }
  note_outcome(ctx, outcome, unclosed);

  char name[64];
  if (repair_store_member(ctx, &out, name) != 0) {
    *refused = true;
    set_message(message, message_size, "写入 ZIP 失败：%s", name);
    return -1;
  }
  return 1;
}

}  // namespace
