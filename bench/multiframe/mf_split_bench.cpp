// Splits a 300-frame 512x512 16-bit native enhanced file frame by frame and
// reports the time taken and how far the peak resident memory rose above the
// source file itself. Measures only; asserts nothing.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"

namespace {

constexpr uint32_t kFrames = 300;
constexpr uint16_t kRows = 512;
constexpr uint16_t kColumns = 512;

// Both helpers append the least significant byte first, so put16(b, 0x7FE0) appends 0xE0 and then
// 0x7F.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Appends one explicit-VR element with a 16-bit length: group, element, the two VR characters,
// length, then value. An odd-length value gets one pad byte, so "0.5" is written as "0.5 " with
// length 4; UIDs pass '\0' as the pad.
void text(std::vector<uint8_t>& b, uint16_t g, uint16_t e, const char* vr, std::string v,
          char pad = ' ') {
  if (v.size() & 1) v += pad;
  put16(b, g);
  put16(b, e);
  b.push_back(static_cast<uint8_t>(vr[0]));
  b.push_back(static_cast<uint8_t>(vr[1]));
  put16(b, static_cast<uint16_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
}
void us(std::vector<uint8_t>& b, uint16_t g, uint16_t e, uint16_t v) {
  put16(b, g);
  put16(b, e);
  b.push_back('U');
  b.push_back('S');
  put16(b, 2);
  put16(b, v);
}

// The whole file is made in one buffer, so that building it leaves no
// transient copies in the peak.
std::vector<uint8_t> make_source() {
  // 512 × 512 × 2 = 524,288 bytes per frame. 300 frames make 157,286,400 bytes of pixel data,
  // which fits the 32-bit length written below.
  const uint64_t frame_bytes = uint64_t{kRows} * kColumns * 2;
  std::vector<uint8_t> b(128, 0);
  b.insert(b.end(), {'D', 'I', 'C', 'M'});
  // The meta elements go into their own buffer first because the group length element written
  // before them needs their size.
  std::vector<uint8_t> meta;
  text(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1", '\0');
  put16(b, 0x0002);
  put16(b, 0x0000);
  b.push_back('U');
  b.push_back('L');
  put16(b, 4);
  put32(b, static_cast<uint32_t>(meta.size()));
  b.insert(b.end(), meta.begin(), meta.end());
  text(b, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2.1", '\0');
  text(b, 0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.2.1125.9.1", '\0');
  text(b, 0x0018, 0x0050, "DS", "0.5");
  text(b, 0x0020, 0x0032, "DS", "-128\\-128\\0");
  text(b, 0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
  us(b, 0x0028, 0x0002, 1);
  text(b, 0x0028, 0x0004, "CS", "MONOCHROME2");
  text(b, 0x0028, 0x0008, "IS", std::to_string(kFrames));
  us(b, 0x0028, 0x0010, kRows);
  us(b, 0x0028, 0x0011, kColumns);
  text(b, 0x0028, 0x0030, "DS", "0.25\\0.25");
  us(b, 0x0028, 0x0100, 16);
  us(b, 0x0028, 0x0101, 16);
  us(b, 0x0028, 0x0103, 1);
  put16(b, 0x7FE0);
  put16(b, 0x0010);
  b.push_back('O');
  b.push_back('W');
  // For OW, the explicit-VR header has two reserved zero bytes and then a 32-bit length.
  put16(b, 0);
  put32(b, static_cast<uint32_t>(frame_bytes * kFrames));
  const size_t start = b.size();
  // Reserving the exact size first means the pixel data is allocated once, at its final size.
  b.reserve(start + frame_bytes * kFrames);
  b.resize(start + frame_bytes * kFrames);
  // Fills the pixels with bytes that vary with position, so the data is not one repeated value.
  for (size_t i = start; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 >> 3);
  return b;
}

// Peak resident set in KiB: VmHWM, which clear_refs can reset.
long peak_kib() {
  // VmHWM is given in kB. substr(6) drops "VmHWM:", and stol skips the blanks and stops before "
  // kB".
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Fallback when no VmHWM line is read: getrusage's peak resident set, which on Linux is also in
  // KiB.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

bool reset_peak() {
  // On Linux, writing "5" to clear_refs resets the peak resident set to the current one. This
  // returns false when the file cannot be opened or written; the report then warns that the peak
  // includes building the source.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace

int main() {
  std::vector<uint8_t> source = make_source();
  // The reset comes after make_source returns, so the baseline holds the finished source buffer
  // but not the peak reached while building it.
  const bool reset = reset_peak();
  const long before = peak_kib();

  auto t0 = std::chrono::steady_clock::now();
  dicom_info info{};
  dicom_parse_info(source.data(), source.size(), &info);
  mf_layout layout;
  char message[192] = {};
  if (mf_layout_open(source.data(), source.size(), &info, &layout, message, sizeof message) != 0) {
    std::printf("layout failed: %s\n", message);
    return 1;
  }
  uint64_t written = 0;
  for (uint32_t k = 0; k < layout.frame_count; ++k) {
    // A new slice is made for each frame and freed at the end of the iteration; only its size is
    // kept in written.
    std::vector<uint8_t> slice;
    if (mf_build_frame(source.data(), source.size(), &info, &layout, k, &slice, message,
                       sizeof message) != 0) {
      std::printf("frame %u failed: %s\n", k + 1, message);
      return 1;
    }
    written += slice.size();
  }
  mf_layout_close(&layout);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = peak_kib();

  // A frame is 0.5 MiB, so a rise of 1.0 MiB is reported as 2.0 frames.
  const double frame_mib = kRows * kColumns * 2 / 1048576.0;
  std::printf("source: %.1f MiB, %u frames of %.2f MiB\n", source.size() / 1048576.0, kFrames,
              frame_mib);
  std::printf("split: %.3f s (%.1f MiB/s), %.1f MiB of slices built\n", seconds,
              written / 1048576.0 / seconds, written / 1048576.0);
  std::printf("peak RSS: %.1f MiB before the split, %.1f MiB during it (+%.2f MiB, %.1f frames)%s\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0,
              (after - before) / 1024.0 / frame_mib,
              reset ? "" : " [peak not resettable: includes building the source]");
  return 0;
}
