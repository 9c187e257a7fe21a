// One selected share slice from its source bytes to a deflated member:
// pixels widened or decoded, box-averaged, narrowed, geometry moved to the
// first block's centre, whitelist rebuild.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "engine/codec/codec.h"
#include "engine/common/text.h"
#include "engine/share/share.h"

static_assert(std::endian::native == std::endian::little,
              "16-bit samples are handed on in host order as little endian");

namespace {

// The 16-bit samples of the slice: either borrowed from the decoder's
// buffer or a copy made here.
struct wide_samples {
  std::unique_ptr<uint16_t[]> own;
  codec_buffer decoded;
  uint16_t* data = nullptr;  // owned by own or decoded
};

int widen(const uint8_t* p, uint64_t samples, bool two_bytes, wide_samples* out) {
  out->own = std::make_unique_for_overwrite<uint16_t[]>(samples);
  if (two_bytes) {
    std::memcpy(out->own.get(), p, samples * 2);  // little-endian host
  } else {
    for (uint64_t i = 0; i < samples; ++i) out->own[i] = p[i];
  }
  out->data = out->own.get();
  return 0;
}

// *bits starts as the header's and ends describing the samples: a JPEG
// stream narrower than its header keeps its own bits.
int slice_samples(const uint8_t* source, uint64_t size, const dicom_info& header,
                  codec_bits* bits, wide_samples* wide, char* reason, size_t reason_size) {
  const uint64_t samples = uint64_t{header.rows} * header.columns;
  // The slice is made of 16-bit samples; wider ones would be read as the
  // halves of their words and come out as noise.
  if (header.bits_allocated > 16) {
    set_message(reason, reason_size, "不支持的位深：%u 位", header.bits_allocated);
    return -1;
  }
  if (dicom_is_uncompressed(&header)) {
    const uint64_t bytes_per_sample = header.bits_allocated >= 9 ? 2 : 1;
    // A value shorter than its image is read on only where its image's
    // missing bytes are what follows it to the end of the file.
    int32_t follows = 0;
    const uint64_t short_by = dicom_native_shortfall(&header, source, size, &follows);
    if (header.pixel_length == kDicomUndefinedLength || header.pixel_value_offset > size ||
        samples * bytes_per_sample > size - header.pixel_value_offset ||
        (short_by != 0 && !follows)) {
      set_message(reason, reason_size, "PixelData 长度不足");
      return -1;
    }
    return widen(source + header.pixel_value_offset, samples, bytes_per_sample == 2, wide);
  }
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
  const bool delimited = fragments.delimited != 0;
  const dicom_fragment& last = fragments.items.back();
  const bool whole =
      delimited || dicom_last_item_whole(source, size, last.value_offset, last.length) != 0;
  std::vector<uint8_t> joined;
  const int joined_ok = dicom_frame_bytes(source, &fragments, &joined);
  dicom_free_encapsulation(&fragments);
  if (joined_ok != 0) {
    set_message(reason, reason_size, "取帧失败");
    return -1;
  }
  codec_buffer decoded;
  uint64_t decoded_size = 0;
  const int rc = codec_decode_frame_bits(header.transfer_syntax_uid, joined.data(), joined.size(),
                                         static_cast<int32_t>(header.rows),
                                         static_cast<int32_t>(header.columns), bits, true,
                                         &decoded, &decoded_size, reason, reason_size,
                                         delimited ? codec_end::closed : codec_end::open);
  // As in repair: a last fragment that swallowed the delimiter may decode;
  // one that ends at the end of the file as its codestream ends lacks only
  // the delimiter when it decodes cleanly.
  if (rc != kDecodeUnsupported && !delimited && (!whole || rc != kDecodeOk)) {
    set_message(reason, reason_size, "%s", kDicomPixelUnclosed);
    return -1;
  }
  if (rc != kDecodeOk) return -1;
  joined = std::vector<uint8_t>();
  // The decoder fills rows x columns samples; anything shorter is refused
  // rather than read past.
  if (decoded_size < samples) {
    set_message(reason, reason_size, "PixelData 长度不足");
    return -1;
  }
  if (samples != 0 && decoded_size / samples == 2) {
    // The decoder's malloc'd buffer already holds little-endian 16-bit
    // samples at a suitable alignment; no copy needed.
    wide->decoded = std::move(decoded);
    wide->data = reinterpret_cast<uint16_t*>(wide->decoded.get());
    return 0;
  }
  return widen(decoded.get(), samples, false, wide);
}

}  // namespace

int share_build_slice(const uint8_t* source, uint64_t size, const dicom_info& header,
                      const share_plan& plan, int lossy_entry, const char* sop_uid,
                      share_slot* slot, char* reason, size_t reason_size) {
  // The first output pixel is the centre of the first F x F block. A
  // spacing that is no length (one value, 0) moves nothing.
  const double* ps = header.pixel_spacing;
  const bool spacing_known = header.has_pixel_spacing && ps[0] > 0 && ps[1] > 0 &&
                             std::isfinite(ps[0]) && std::isfinite(ps[1]);
  const int has_geometry = header.has_orientation && header.has_position && spacing_known;
  double position[3] = {};
  if (has_geometry) {
    const double* o = header.orientation;
    const double along_row = header.pixel_spacing[1] * plan.shift;
    const double down_column = header.pixel_spacing[0] * plan.shift;
    for (int k = 0; k < 3; ++k)
      position[k] = header.position[k] + o[k] * along_row + o[3 + k] * down_column;
  }

  std::vector<uint16_t> reduced;
  uint32_t out_rows = 0, out_columns = 0;
  bool high_bit_moved = false;
  {
    wide_samples wide;
    const codec_bits said = codec_header_bits(header);
    codec_bits bits = said;
    if (slice_samples(source, size, header, &bits, &wide, reason, reason_size) != 0) return -1;
    const bool relabelled = bits.bits_stored != said.bits_stored || bits.high_bit != said.high_bit;
    // One-byte samples hold at most 8 stored bits, whatever the header says.
    int bits_stored = relabelled ? bits.bits_stored : static_cast<int>(header.bits_stored);
    if (bits.bits_allocated <= 8 && (bits_stored < 1 || bits_stored > 8)) bits_stored = 8;
    // Older files may keep their bits higher up the word (High Bit above
    // Bits Stored - 1): they are moved down to bit 0 first, and the slice
    // says so by its High Bit. A narrower stream's bits start at bit 0.
    const int depth = header.bits_allocated <= 8 ? 8 : 16;
    int high_bit = header.has_high_bit ? static_cast<int>(header.high_bit) : -1;
    if (relabelled) high_bit = bits.high_bit;
    if (bits_stored >= 1 && high_bit >= bits_stored && high_bit < depth) {
      const int shift = high_bit + 1 - bits_stored;
      // Both kinds of sample buffer are this slice's own.
      uint16_t* words = wide.data;
      const uint64_t count = uint64_t{header.rows} * header.columns;
      for (uint64_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(words[i] >> shift);
      high_bit_moved = true;
    }
    // A relabelled stream's bits start at bit 0, whatever High Bit the
    // header gave them.
    if (relabelled && header.has_high_bit && header.high_bit + 1 != header.bits_stored)
      high_bit_moved = true;
    if (downsample_box_16(wide.data, header.rows, header.columns, plan.factor,
                          static_cast<int>(header.pixel_representation), bits_stored, &reduced,
                          &out_rows, &out_columns) != 0) {
      set_message(reason, reason_size, "内存不足");
      return -1;
    }
  }

  std::vector<uint8_t> narrowed;
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(reduced.data());
  uint64_t pixel_bytes = uint64_t{reduced.size()} * 2;  // little-endian host
  if (plan.bits_allocated < 9) {
    // A one-byte slice keeps its own Pixel Representation and its means stay
    // in its range: the low byte is the value. A wider slice becomes unsigned
    // 8-bit, its values limited to 0 to 255.
    const bool own_bytes = header.bits_allocated <= 8;
    const bool is_signed = header.pixel_representation == 1;
    narrowed.resize(reduced.size());
    for (size_t i = 0; i < reduced.size(); ++i) {
      const int32_t v = is_signed ? int32_t{static_cast<int16_t>(reduced[i])} : reduced[i];
      narrowed[i] = own_bytes ? static_cast<uint8_t>(reduced[i])
                              : static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    reduced = std::vector<uint16_t>();
    pixels = narrowed.data();
    pixel_bytes = narrowed.size();
  }

  share_params params{};
  params.pixels = pixels;
  params.pixel_bytes = pixel_bytes;
  params.rows = static_cast<int32_t>(out_rows);
  params.columns = static_cast<int32_t>(out_columns);
  params.bits_allocated = static_cast<int32_t>(plan.bits_allocated);
  if (header.has_pixel_spacing) {
    params.has_pixel_spacing = 1;
    params.pixel_spacing[0] = header.pixel_spacing[0] * plan.factor;
    params.pixel_spacing[1] = header.pixel_spacing[1] * plan.factor;
  }
  if (header.has_imager_pixel_spacing) {
    params.has_imager_pixel_spacing = 1;
    params.imager_pixel_spacing[0] = header.imager_pixel_spacing[0] * plan.factor;
    params.imager_pixel_spacing[1] = header.imager_pixel_spacing[1] * plan.factor;
  }
  if (has_geometry) {
    params.has_position = 1;
    std::memcpy(params.position, position, sizeof position);
  }
  if (plan.thickness > 0) {
    params.has_thickness = 1;
    params.slice_thickness = plan.thickness;
  }
  if (plan.spacing > 0) {
    params.has_spacing = 1;
    params.spacing_between_slices = plan.spacing;
  }
  // A frame of a lossy multi-frame file arrives decoded, so its own header
  // no longer names the lossy syntax; the entry's syntax still does.
  params.lossy_source = lossy_entry || dicom_transfer_syntax_is_lossy(header.transfer_syntax_uid);
  params.high_bit_moved = high_bit_moved ? 1 : 0;
  params.study_uid = plan.study_uid;
  params.series_uid = plan.series_uid;
  params.patient_id = plan.patient_id;
  params.sop_instance_uid = sop_uid;
  params.frame_of_reference_uid = plan.frame_uid;
  std::vector<uint8_t> file;
  if (dicom_rewrite_share(source, size, &params, &file, reason, reason_size) != 0) return -1;
  narrowed = std::vector<uint8_t>();
  reduced = std::vector<uint16_t>();

  // Deflating here keeps the job thread's writing short. When it fails
  // (memory) the file is kept and the writing deflates it again, where a
  // failure gives the member's own error.
  slot->filled = true;
  if (zip_member_compress(file.data(), file.size(), &slot->member) == 0) {
    slot->packed = true;
    slot->file = std::vector<uint8_t>();
  } else {
    slot->packed = false;
    slot->member = zip_member();
    slot->file = std::move(file);
  }
  return 0;
}
