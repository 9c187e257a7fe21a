// Frame layout of a multi-frame file: per-frame attributes and where each frame's pixels lie.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "engine/common/byte_reader.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"
#include "engine/multiframe/mf_groups.h"

namespace {

constexpr char kOutOfMemory[] = "内存不足";
// Implementation limit: every frame gets an attribute record of a few hundred
// bytes, so a file of countless tiny frames would cost far more memory than
// its own size. Real enhanced series hold hundreds to a few thousand frames.
constexpr uint32_t kMaxFrames = 100000;
constexpr char kPerFrameFailed[] = "Per-frame Functional Groups (5200,9230) 解析失败";
// Marks an undefined length for both sequences and items; such a value ends at a delimiter instead
// of by count.
constexpr uint32_t kUndefined = 0xFFFFFFFFu;
// Initial capacity for the fragment lists; push_back grows them past it when a file has more
// fragments.
constexpr size_t kFirstFragmentRoom = 256;

// The last top-level occurrence of each functional-group sequence.
struct group_sequences {
  bool shared_seen = false;
  uint64_t shared_offset = 0;
  uint32_t shared_length = 0;
  bool per_frame_seen = false;
  uint64_t per_frame_offset = 0;
  uint32_t per_frame_length = 0;
};

// Stops at the first element of group 7FE0, so nothing from the pixel data on is examined. A
// functional-group sequence met twice is recorded by its later occurrence.
group_sequences scan_top_level(const uint8_t* data, uint64_t size) {
  group_sequences seqs;
  dicom_cursor cursor;
  dicom_cursor_begin(&cursor, data, size);
  dicom_element e;
  while (dicom_next_element(&cursor, &e) == 1) {
    if (e.group == 0x7FE0) break;
    if (e.group == 0x5200 && e.element == 0x9229) {
      seqs.shared_seen = true;
      seqs.shared_offset = e.value_offset;
      seqs.shared_length = e.length;
    } else if (e.group == 0x5200 && e.element == 0x9230) {
      seqs.per_frame_seen = true;
      seqs.per_frame_offset = e.value_offset;
      seqs.per_frame_length = e.length;
    }
  }
  return seqs;
}

// Walks the Per-frame Functional Groups: item i refines a copy of the
// template for frame i. Items beyond frame_count are walked into a scratch
// record. Records are added item by item, so their number is bounded by the
// bytes present, never by NumberOfFrames alone.
int walk_per_frame(const uint8_t* data, uint64_t size, const group_sequences& seqs,
                   const mf_frame_attrs& base, uint32_t frame_count,
                   std::vector<mf_frame_attrs>* records, char* message, size_t message_size) {
  const uint64_t start = seqs.per_frame_offset;
  uint64_t end = size;
  // A defined-length sequence ends at start plus length, which must lie inside the file. An
  // undefined-length one is bounded only by the file end and closes at its delimiter.
  if (seqs.per_frame_length != kUndefined) {
    end = start + seqs.per_frame_length;
    if (end > size) {
      set_message(message, message_size, "%s", kPerFrameFailed);
      return -1;
    }
  }
  uint64_t p = start;
  uint64_t items = 0;
  mf_frame_attrs scratch{};
  // Each pass reads one 8-byte item header. The p <= end test keeps end - p from wrapping when an
  // undefined-length item's walk returned a position past a defined sequence end.
  while (p <= end && end - p >= 8) {
    uint16_t group = load_u16le(data + p);
    uint16_t element = load_u16le(data + p + 2);
    uint32_t length = load_u32le(data + p + 4);
    // A sequence delimiter ends the walk. If the bytes run out first, the loop simply stops and
    // the item count below decides.
    if (group == 0xFFFE && element == 0xE0DD) break;
    if (group != 0xFFFE || element != 0xE000) {
      set_message(message, message_size, "%s", kPerFrameFailed);
      return -1;
    }
    // The first frame_count items each fill their own copy of base. Surplus items are still parsed
    // into scratch, reset to base, so a malformed surplus item fails the walk; the surplus count
    // fails it below anyway.
    mf_frame_attrs* target = &scratch;
    if (items < frame_count) {
      records->push_back(base);
      target = &records->back();
    } else {
      scratch = base;
    }
    int ok = 1;
    if (length == kUndefined) {
      // An undefined-length item may run to the file end; p moves to the position walk_item
      // returns after the item's delimiter.
      p = walk_item(data, size, p + 8, size, 1, kGroupScopeGroupItem, target, &ok);
    } else {
      // The length is compared with the remaining room instead of adding, so p + 8 + length cannot
      // overflow. For example, 100 bytes left with length 120 fails.
      if (length > end - (p + 8)) {
        set_message(message, message_size, "%s", kPerFrameFailed);
        return -1;
      }
      // The return value is not needed here, since the defined length alone fixes the next
      // position.
      walk_item(data, size, p + 8, p + 8 + length, 1, kGroupScopeGroupItem, target, &ok);
      p += 8 + static_cast<uint64_t>(length);
    }
    if (!ok) {
      set_message(message, message_size, "%s", kPerFrameFailed);
      return -1;
    }
    ++items;
  }
  // Too few and too many items both fail. With frame_count 3 and four items, items ends at 4 and
  // the layout is refused.
  if (items != frame_count) {
    set_message(message, message_size, "Per-frame 功能组有 %u 项，NumberOfFrames 是 %u",
                static_cast<unsigned>(items), frame_count);
    return -1;
  }
  return 0;
}

// Without per-frame positions the frames are stacked from the top-level
// position along the slice normal, one spacing (or thickness) apart.
void fallback_positions(const dicom_info* info, const mf_frame_attrs& base,
                        std::vector<mf_frame_attrs>* frames) {
  // Acts only when the first record has no position, meaning the functional groups gave none, and
  // the header does have one.
  if (frames->empty() || (*frames)[0].has_position || !info->has_position) return;
  double d = 0.0;
  if (base.has_spacing_between_slices) {
    d = base.spacing_between_slices;
  } else if (base.has_slice_thickness) {
    d = base.slice_thickness;
  }
  // The negated test also rejects NaN, so a zero, negative or NaN spacing leaves the frames
  // without positions.
  if (!(d > 0.0)) return;
  // The normal is row × column of the orientation cosines, or +z without orientation. For example,
  // row (1,0,0) and column (0,1,0) give (0,0,1).
  double n[3] = {0.0, 0.0, 1.0};
  if (base.has_orientation) {
    const double* r = base.orientation;
    const double* c = base.orientation + 3;
    n[0] = r[1] * c[2] - r[2] * c[1];
    n[1] = r[2] * c[0] - r[0] * c[2];
    n[2] = r[0] * c[1] - r[1] * c[0];
  }
  for (size_t k = 0; k < frames->size(); ++k) {
    mf_frame_attrs& f = (*frames)[k];
    for (int i = 0; i < 3; ++i) {
      // Frame k lies k·d along the normal. With d 2.5, normal (0,0,1) and top-level z 10, frame 3
      // gets z 17.5.
      f.position[i] = info->position[i] + static_cast<double>(k) * d * n[i];
    }
    f.has_position = 1;
  }
}

int layout_native(uint64_t size, const dicom_info* info, mf_layout* layout, char* message,
                  size_t message_size) {
  // Bytes per frame are rows·columns·(bits_allocated/8)·samples, for example 512·512·2·1 = 524288.
  // Integer division makes bits_allocated below 8 yield zero, which is refused below.
  uint64_t frame_bytes = static_cast<uint64_t>(info->rows) * info->columns *
                         (info->bits_allocated / 8) * info->samples_per_pixel;
  layout->frame_bytes = frame_bytes;
  uint64_t total = 0;
  // All frames must fit within the declared pixel length and within the file bytes after the
  // offset. The size - offset form avoids overflow once offset <= size is known.
  const uint64_t offset = info->pixel_value_offset;
  // A frame of no bytes (SamplesPerPixel 0) holds no image; refusing it also
  // keeps the frame count bounded by the bytes present.
  if (frame_bytes == 0 || __builtin_mul_overflow(frame_bytes, layout->frame_count, &total) ||
      total > info->pixel_length || offset > size || total > size - offset) {
    set_message(message, message_size, "PixelData 长度不够 %u 帧", layout->frame_count);
    return -1;
  }
  return 0;
}

// Lists the fragments after the Basic Offset Table. relative[i] is the
// distance from the first byte after the table item to fragment i's tag.
// A last item cut by the end of the file is listed with the bytes there,
// the layout unterminated, so that only its frame is lost.
int walk_fragments(const uint8_t* data, uint64_t size, const dicom_info* info,
                   mf_layout* layout, std::vector<uint32_t>* table,
                   std::vector<uint64_t>* relative, char* message, size_t message_size) {
  layout->fragments.reserve(kFirstFragmentRoom);
  relative->reserve(kFirstFragmentRoom);
  uint64_t p = info->pixel_value_offset;
  // Fewer than 8 bytes after the pixel value start means no item header. The fragment list then
  // stays empty and the layout fails.
  bool have_items = p <= size && size - p >= 8;
  if (have_items) {
    uint16_t group = load_u16le(data + p);
    uint16_t element = load_u16le(data + p + 2);
    uint32_t length = load_u32le(data + p + 4);
    if (group != 0xFFFE) {
      set_message(message, message_size, "%s", "封装数据里出现非 Item 标签");
      return -1;
    }
    // A delimiter in the first position means there is neither an offset table item nor any
    // fragment.
    if (element == 0xE0DD) {
      have_items = false;
    } else if (element != 0xE000 || length == kUndefined || length > size - (p + 8)) {
      set_message(message, message_size, "%s", "封装 Item 长度非法");
      return -1;
    } else {
      // One 32-bit offset per entry. A length that is not a multiple of 4 leaves its trailing
      // bytes unread.
      table->resize(length / 4);
      for (size_t i = 0; i < table->size(); ++i) (*table)[i] = load_u32le(data + p + 8 + 4 * i);
      p += 8 + static_cast<uint64_t>(length);
    }
  }
  // Fragment distances are measured from here, the byte after the table item, the origin
  // map_frames compares the table's offsets against.
  const uint64_t base = p;
  // Assumed unterminated until a sequence delimiter is met.
  layout->unterminated = have_items ? 1 : 0;
  uint32_t last_length = 0;
  while (have_items && size - p >= 8) {
    uint16_t group = load_u16le(data + p);
    uint16_t element = load_u16le(data + p + 2);
    uint32_t length = load_u32le(data + p + 4);
    if (group != 0xFFFE) {
      set_message(message, message_size, "%s", "封装数据里出现非 Item 标签");
      return -1;
    }
    if (element == 0xE0DD) {
      layout->unterminated = 0;
      break;
    }
    if (element != 0xE000 || length == kUndefined) {
      set_message(message, message_size, "%s", "封装 Item 长度非法");
      return -1;
    }
    // A fragment running past the file end is clipped to the bytes present. The loop then ends
    // with fewer than 8 bytes left, and unterminated stays set.
    const uint64_t present = std::min<uint64_t>(length, size - (p + 8));
    layout->fragments.push_back({p + 8, present});
    relative->push_back(p - base);
    // Keeps the declared length rather than the clipped one; this is what dicom_last_item_whole
    // receives.
    last_length = length;
    p += 8 + present;
  }
  layout->fragment_count = layout->fragments.size();
  if (layout->fragments.empty()) {
    set_message(message, message_size, "%s", "封装数据里没有碎片");
    return -1;
  }
  if (layout->unterminated)
    layout->last_item_whole =
        dicom_last_item_whole(data, size, layout->fragments.back().value_offset, last_length);
  return 0;
}

// A fragment opens a frame when it begins with the JPEG SOI marker (FF D8) or the JPEG 2000 SOC
// marker (FF 4F).
bool opens_frame(const uint8_t* data, const mf_fragment& f) {
  if (f.length < 2) return false;
  const uint8_t* b = data + f.value_offset;
  return b[0] == 0xFF && (b[1] == 0x4F || b[1] == 0xD8);
}

// Assigns each frame its run of fragments.
int map_frames(const uint8_t* data, const dicom_info* info, mf_layout* layout,
               const std::vector<uint32_t>& table, const std::vector<uint64_t>& relative,
               char* message, size_t message_size) {
  const uint64_t frames = layout->frame_count;
  const uint64_t count = layout->fragment_count;
  auto& first = layout->first_fragment;
  auto& runs = layout->fragment_count_per_frame;

  // With one table entry per frame, frame k takes the fragments whose distance lies in [table[k],
  // table[k+1]), and the last frame takes all from its start. For example, relative
  // {0,1000,1800,3000} with table {0,1800} gives frame 0 fragments 0–1 and frame 1 fragments 2–3.
  if (table.size() == frames) {
    first.resize(frames);
    runs.resize(frames);
    uint64_t scan = 0;
    for (uint64_t k = 0; k < frames; ++k) {
      const uint64_t bound = table[k];
      while (scan < count && relative[scan] < bound) ++scan;
      bool last = k + 1 == frames;
      // Fails when no fragment lies at or after the frame's offset, or when the first such
      // fragment already reaches the next frame's offset.
      if (scan == count || (!last && relative[scan] >= table[k + 1])) {
        set_message(message, message_size, "%s", "基本偏移表和碎片对不上");
        return -1;
      }
      uint64_t j = scan + 1;
      if (last) {
        j = count;
      } else {
        while (j < count && relative[j] < table[k + 1]) ++j;
      }
      first[k] = scan;
      runs[k] = j - scan;
    }
    return 0;
  }

  // Without a usable table, matching counts mean one fragment per frame.
  if (count == frames) {
    first.resize(frames);
    runs.resize(frames);
    for (uint64_t k = 0; k < frames; ++k) {
      first[k] = k;
      runs[k] = 1;
    }
    return 0;
  }

  static constexpr char kCompressedFamily[] = "1.2.840.10008.1.2.4.";
  // For transfer syntaxes with this prefix, fragment 0 and every fragment that opens a frame start
  // a new run; any other fragment extends the previous run.
  if (std::strncmp(info->transfer_syntax_uid, kCompressedFamily,
                   sizeof kCompressedFamily - 1) == 0) {
    // Frames are found fragment by fragment, so the arrays never outgrow
    // the fragments present.
    bool too_many = false;
    for (uint64_t i = 0; i < count; ++i) {
      if (i == 0 || opens_frame(data, layout->fragments[i])) {
        // Stops as soon as a frame beyond NumberOfFrames would open, so the arrays never exceed
        // frame_count.
        if (first.size() == frames) {
          too_many = true;
          break;
        }
        first.push_back(i);
        runs.push_back(1);
      } else {
        ++runs.back();
      }
    }
    if (too_many || first.size() != frames) {
      set_message(message, message_size, "%s", "按标记切分后的帧数和 NumberOfFrames 不一致");
      return -1;
    }
    return 0;
  }

  set_message(message, message_size, "%s", "没有基本偏移表，碎片数也和帧数对不上");
  return -1;
}

int open_layout(const uint8_t* data, uint64_t size, const dicom_info* info, mf_layout* layout,
                char* message, size_t message_size) {
  // mf_classify must return 1. Its own message is kept, and the generic one is written only into
  // an empty buffer.
  if (mf_classify(info, message, message_size) != 1) {
    if (message != nullptr && message_size > 0 && message[0] == '\0') {
      set_message(message, message_size, "%s", "不是可拆的多帧文件");
    }
    return -1;
  }
  if (info->pixel_value_offset == 0) {
    set_message(message, message_size, "%s", dicom_no_pixel_reason(info));
    return -1;
  }
  // Taken from NumberOfFrames, and bounded by the pixel data and kMaxFrames below before one
  // record per frame is made.
  layout->frame_count = info->number_of_frames;

  const group_sequences seqs = scan_top_level(data, size);

  // base starts from the top-level attributes. The Shared groups then overwrite what they carry,
  // and each per-frame item refines its own copy of the result.
  mf_frame_attrs base{};
  if (info->has_pixel_spacing) {
    base.has_pixel_spacing = 1;
    std::memcpy(base.pixel_spacing, info->pixel_spacing, sizeof base.pixel_spacing);
  }
  if (info->has_orientation) {
    base.has_orientation = 1;
    std::memcpy(base.orientation, info->orientation, sizeof base.orientation);
  }
  if (info->has_slice_thickness) {
    base.has_slice_thickness = 1;
    base.slice_thickness = info->slice_thickness;
  }
  if (info->has_spacing_between_slices) {
    base.has_spacing_between_slices = 1;
    base.spacing_between_slices = info->spacing_between_slices;
  }
  if (seqs.shared_seen) {
    int ok = 1;
    walk_sequence(data, size, seqs.shared_offset, seqs.shared_length, 0, kGroupScopeGroupItem,
                  &base, &ok);
    if (!ok) {
      set_message(message, message_size, "%s", "Shared Functional Groups (5200,9229) 解析失败");
      return -1;
    }
  }

  std::vector<mf_frame_attrs> records;
  if (seqs.per_frame_seen &&
      walk_per_frame(data, size, seqs, base, layout->frame_count, &records, message,
                     message_size) != 0) {
    return -1;
  }
  // Tells the caller whether geometry came from functional groups or was inferred from top-level
  // attributes.
  layout->geometry_from_groups = seqs.shared_seen || seqs.per_frame_seen ? 1 : 0;

  // The pixel data bounds the frame count before one record per frame is made.
  if (info->pixel_undefined_length == 0) {
    if (layout_native(size, info, layout, message, message_size) != 0) return -1;
  } else {
    layout->encapsulated = 1;
    std::vector<uint32_t> table;
    std::vector<uint64_t> relative;
    if (walk_fragments(data, size, info, layout, &table, &relative, message, message_size) != 0 ||
        map_frames(data, info, layout, table, relative, message, message_size) != 0) {
      return -1;
    }
  }

  // Checked after the pixel bounds. The records from walk_per_frame were already bounded by the
  // items actually present.
  if (layout->frame_count > kMaxFrames) {
    set_message(message, message_size, "多帧文件帧数过多：%u 帧（上限 %u）", layout->frame_count,
                kMaxFrames);
    return -1;
  }
  if (seqs.per_frame_seen) {
    // Holds exactly frame_count records here, since walk_per_frame refused any other item count.
    layout->frames = std::move(records);
  } else {
    layout->frames.assign(layout->frame_count, base);
  }
  fallback_positions(info, base, &layout->frames);
  return 0;
}

}  // namespace

// The layout is reset first, so a failure leaves only what open_layout reached. A bad_alloc from
// vector growth becomes an error return with a message.
int mf_layout_open(const uint8_t* data, uint64_t size, const dicom_info* info, mf_layout* layout,
                   char* message, size_t message_size) {
  *layout = mf_layout{};
  try {
    return open_layout(data, size, info, layout, message, message_size);
  } catch (const std::bad_alloc&) {
    set_message(message, message_size, "%s", kOutOfMemory);
    return -1;
  }
}

// A null layout is ignored; otherwise resetting to a default value releases its vectors.
void mf_layout_close(mf_layout* layout) {
  if (layout == nullptr) return;
  *layout = mf_layout{};
}
