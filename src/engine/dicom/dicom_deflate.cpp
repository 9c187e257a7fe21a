// Deflated Explicit VR Little Endian expansion (zlib inflate).
#include <zlib.h>

#include <climits>
#include <new>
#include <stdexcept>

#include "engine/common/expansion.h"
#include "engine/common/text.h"
#include "engine/dicom/dicom.h"

namespace {

constexpr char kExplicitLE[] = "1.2.840.10008.1.2.1";
constexpr char kImplicitLE[] = "1.2.840.10008.1.2";
// Most the first output buffer takes; it grows by doubling up to the limit.
constexpr uint64_t kFirstCapacityCap = 536870912;

// Once open is set, inflateEnd runs on every exit from inflate_into, including a bad_alloc thrown
// by resize.
struct inflate_stream {
  z_stream z{};
  bool open = false;
  ~inflate_stream() {
    if (open) inflateEnd(&z);
  }
};

// Returns 0 with out cut to the bytes produced. Returns -1 when init fails or the stream is
// damaged or ends early. Returns -2 when expansion_exceeded judges the output too large for the
// input consumed. Returns -3 when the output would pass limit, or when limit is 0.
int32_t inflate_into(const uint8_t* source, uint64_t length, int window_bits, uint64_t limit,
                     std::vector<uint8_t>* out) {
  if (limit == 0) return -3;
  inflate_stream s;
  if (inflateInit2(&s.z, window_bits) != Z_OK) return -1;
  s.open = true;

  // For example, 1000 input bytes give 4*1000 + 4096 = 8096. That is raised to the 262144 floor,
  // then cut to limit.
  uint64_t capacity = inflate_initial_capacity(length);
  if (capacity > limit) capacity = limit;
  out->resize(capacity);
  uint64_t produced = 0;
  uint64_t consumed = 0;
  // With both counts at zero, the first pass of the loop points zlib at the first input and output
  // slices.
  s.z.avail_in = 0;
  s.z.avail_out = 0;
  for (;;) {
    // zlib counts in 32-bit units: feed the input and the output space in
    // slices of at most UINT_MAX bytes.
    if (s.z.avail_in == 0 && consumed < length) {
      uint64_t n = length - consumed < UINT_MAX ? length - consumed : UINT_MAX;
      s.z.next_in = const_cast<Bytef*>(source + consumed);
      s.z.avail_in = static_cast<uInt>(n);
      consumed += n;
    }
    if (s.z.avail_out == 0 && produced < capacity) {
      uint64_t n = capacity - produced < UINT_MAX ? capacity - produced : UINT_MAX;
      s.z.next_out = out->data() + produced;
      s.z.avail_out = static_cast<uInt>(n);
    }
    const uInt out_before = s.z.avail_out;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    // Output is counted in 64 bits across all slices.
    produced += out_before - s.z.avail_out;
    if (expansion_exceeded(produced, s.z.total_in, kExpansionFloor)) return -2;
    if (rc == Z_STREAM_END) {
      out->resize(produced);
      return 0;
    }
    const bool full = produced == capacity;
    // A full buffer grows by doubling up to limit. With limit 1000 and capacity 600, 600 > 500
    // gives 1000, and the next time the buffer fills the result is -3.
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && full) {
      if (capacity >= limit) return -3;
      capacity = capacity > limit / 2 ? limit : 2 * capacity;
      out->resize(capacity);
      s.z.avail_out = 0;  // re-pointed at the new space above
      continue;
    }
    if (rc == Z_OK) continue;  // progress with room left
    return -1;  // Z_BUF_ERROR with room left (input ended early) or damage
  }
}

}  // namespace

// The first buffer is four times the input plus 4096, kept between 262144 and kFirstCapacityCap.
// Comparing length first stops 4 * length from overflowing.
uint64_t inflate_initial_capacity(uint64_t length) {
  uint64_t capacity =
      length > (kFirstCapacityCap - 4096) / 4 ? kFirstCapacityCap : 4 * length + 4096;
  if (capacity < 262144) capacity = 262144;
  if (capacity > kFirstCapacityCap) capacity = kFirstCapacityCap;
  return capacity;
}

int32_t inflate_raw_or_zlib(const uint8_t* source, uint64_t length, int window_bits,
                            std::vector<uint8_t>* out) {
  return inflate_raw_or_zlib(source, length, window_bits, kInflateCap, out);
}

// An allocation failure becomes -1. After any failure, swapping in an empty vector frees out's
// memory.
int32_t inflate_raw_or_zlib(const uint8_t* source, uint64_t length, int window_bits,
                            uint64_t limit, std::vector<uint8_t>* out) {
  int32_t rc;
  try {
    rc = inflate_into(source, length, window_bits, limit, out);
  } catch (const std::bad_alloc&) {
    rc = -1;
  } catch (const std::length_error&) {
    rc = -1;
  }
  if (rc != 0) std::vector<uint8_t>().swap(*out);
  return rc;
}

int32_t dicom_expand_deflated(const uint8_t* data, uint64_t size, std::vector<uint8_t>* out,
                              char* message, size_t message_size) {
  return dicom_expand_deflated(data, size, nullptr, out, message, message_size);
}

// Inflates the data set after the meta group, trying raw deflate (-15) first and the zlib wrapper
// (15) when that fails. The output limit is the smaller of the budget's room and kInflateCap. Then
// rebuilds the meta group to name an uncompressed syntax and appends the inflated bytes.
int32_t dicom_expand_deflated(const uint8_t* data, uint64_t size, expansion_budget* budget,
                              std::vector<uint8_t>* out, char* message, size_t message_size) {
  out->clear();
  dicom_info info;
  // The file must parse as DICOM before its meta group end can be located.
  if (dicom_parse_info(data, size, &info) != 0 || !info.is_dicom) {
    set_message(message, message_size, "不是 DICOM 文件");
    return -1;
  }
  const uint64_t start = dicom_meta_group_end(data, size);
  // A start of 0 or a start at the file end leaves no deflated data to read.
  if (start == 0 || start >= size) {
    set_message(message, message_size, "Deflated 数据集起点异常");
    return -1;
  }
  const uint64_t room = expansion_room(budget);
  const uint64_t limit = room < kInflateCap ? room : kInflateCap;
  std::vector<uint8_t> inflated;
  int32_t rc = inflate_raw_or_zlib(data + start, size - start, -15, limit, &inflated);
  if (rc == -1) rc = inflate_raw_or_zlib(data + start, size - start, 15, limit, &inflated);
  // Hitting kInflateCap itself refuses this item alone, whatever the budget holds.
  if (rc == -3 && limit == kInflateCap) {
    expansion_stop_item(budget);
    char limit_text[32];
    expansion_limit_text(limit_text, sizeof limit_text, kInflateCap);
    set_message(message, message_size, "Deflated 数据集解压后超过 %s 的上限，未处理", limit_text);
    return -1;
  }
  if (rc == -2 || rc == -3) {
    // Past the budget's room: counted so that it stops the file, or the
    // package when that was the room left.
    if (rc == -3)
      expansion_add(budget, limit + 1);
    else
      expansion_stop_item(budget);
    if (rc == -3 && budget->by_package) {
      expansion_package_text(message, message_size);
      return -1;
    }
    set_message(message, message_size,
                "Deflated 数据集解压后超过压缩数据的 %llu 倍，疑似压缩炸弹，已停止解压",
                static_cast<unsigned long long>(kExpansionRatio));
    return -1;
  }
  if (rc != 0) {
    set_message(message, message_size, "Deflated 解压失败（数据损坏或超出上限）");
    return -1;
  }

  // Some writers deflate an implicit VR data set: its first element tells.
  const char* syntax =
      dicom_starts_implicit(inflated.data(), inflated.size(), 0) ? kImplicitLE : kExplicitLE;
  // buffer_append records failure in output.failed, which is checked once after all appends.
  byte_buffer output;
  uint64_t ignored = 0;
  if (rebuild_meta_group(data, size, &info, syntax, &output, &ignored, message,
                         message_size) != 0)
    return -1;
  // The inflated bytes follow the rebuilt meta group directly.
  buffer_append(&output, inflated.data(), inflated.size());
  if (output.failed) {
    set_message(message, message_size, "内存不足");
    return -1;
  }
  out->swap(output.data);
  // The budget is charged only on success, with the inflated size.
  expansion_add(budget, inflated.size());
  return 0;
}
