// Deflated Explicit VR Little Endian expansion.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"

namespace {

// Runs deflate in a single pass at level 6. In zlib's convention, a negative window_bits such as
// -15 gives a raw deflate stream and 15 gives a zlib-wrapped one. The output is sized with
// deflateBound, so one Z_FINISH call must reach Z_STREAM_END, and the vector is then cut to
// total_out. EXPECT_EQ is used rather than ASSERT_EQ because gtest's ASSERT macros cannot be used
// in a function that returns a value.
dw_bytes compress(const dw_bytes& in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  dw_bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Wraps the compressed data set in a Part 10 file whose meta group names the deflated transfer
// syntax, the CT image class and the instance "1.2.3.4.5". These are the values the first test
// later looks for in the rewritten meta group.
dw_bytes deflated_file(const dw_bytes& dataset, int window_bits) {
  return dw_part10(kDwDeflated, kDwCtImageStorage, "1.2.3.4.5", compress(dataset, window_bits));
}

// Collects the three results of one dicom_expand_deflated call: the return code, the expanded file
// and the message text.
struct expand_result {
  int32_t rc;
  dw_bytes out;
  std::string message;
};

expand_result expand(const dw_bytes& in) {
  expand_result r;
  // The message buffer is zero-filled, so it reads as an empty string when the call writes nothing
  // to it.
  char msg[192] = {0};
  r.rc = dicom_expand_deflated(in.data(), in.size(), &r.out, msg, sizeof msg);
  r.message = msg;
  return r;
}

TEST(DicomDeflate, RawAndZlibWrappedStreamsExpand) {
  dw_image im;
  ds_writer w = dw_image_dataset(im);
  w.pixels(dw_native_pixels(im), 16);
  // -15 feeds a raw stream and 15 a zlib-wrapped one, and both must expand to the same result, so
  // the expander has to accept either wrapper.
  for (int bits : {-15, 15}) {
    SCOPED_TRACE(bits);
    expand_result r = expand(deflated_file(w.out, bits));
    ASSERT_EQ(r.rc, 0) << r.message;
    dicom_info info;
    dicom_parse_info(r.out.data(), r.out.size(), &info);
    EXPECT_EQ(info.ok, 1);
    // The expanded file no longer names the deflated syntax: its meta group now says Explicit VR
    // Little Endian, as its data set now is.
    EXPECT_STREQ(info.transfer_syntax_uid, "1.2.840.10008.1.2.1");
    EXPECT_EQ(info.rows, im.rows);
    // The data set's own (0008,0016)/(0008,0018) win; check the meta group.
    uint64_t start = dicom_meta_group_end(r.out.data(), r.out.size());
    // Everything after the meta group must be the original data set, byte for byte, with nothing
    // added or lost.
    ASSERT_EQ(r.out.size() - start, w.out.size());
    EXPECT_TRUE(std::equal(w.out.begin(), w.out.end(), r.out.begin() + start));
    std::string meta(r.out.begin(), r.out.begin() + start);
    EXPECT_NE(meta.find("1.2.3.4.5"), std::string::npos);
    EXPECT_NE(meta.find(kDwCtImageStorage), std::string::npos);
    // The rewritten meta group also carries the fixed marker text that the expander writes into
    // it.
    EXPECT_NE(meta.find("NUVIQ-FIX "), std::string::npos);
  }
}

TEST(DicomDeflate, OutputGrowsPastTheFirstCapacity) {
  ds_writer w;
  // 3 MiB of zero pixels deflate to only a few KiB, so the first output buffer (at least 256 KiB,
  // per InitialCapacity) is far too small and must grow several times.
  w.text(0x0008, 0x0005, "CS", "ISO_IR 100").pixels(dw_bytes(3 * 1024 * 1024, 0), 8);
  expand_result r = expand(deflated_file(w.out, -15));
  ASSERT_EQ(r.rc, 0) << r.message;
  // The output is larger than the pixels alone because it also holds the rewritten meta group and
  // the other elements.
  EXPECT_GT(r.out.size(), 3u * 1024 * 1024);
}

TEST(DicomDeflate, Faults) {
  ds_writer w;
  w.text(0x0008, 0x0005, "CS", "ISO_IR 100").us(0x0028, 0x0010, 4);
  dw_bytes good = deflated_file(w.out, -15);
  // Dropping the last 4 bytes ends the raw stream before its final block is complete.
  dw_bytes cut(good.begin(), good.end() - 4);
  // 64 bytes of 0xFF placed after a valid deflated meta group do not form a deflate stream.
  dw_bytes garbage = dw_part10(kDwDeflated, "1.1", "2.2", dw_bytes(64, 0xFF));
  struct {
    const char* name;
    dw_bytes in;
    const char* text;
  } const cases[] = {
      {"not dicom", dw_bytes(300, 0xEE), "不是 DICOM 文件"},
      {"too short", dw_bytes(4, 0), "不是 DICOM 文件"},
      {"meta fills the buffer", dw_meta(kDwDeflated, "1.1", "2.2"), "Deflated 数据集起点异常"},
      {"bare data set", w.out, "Deflated 数据集起点异常"},
      {"stream cut short", cut, "Deflated 解压失败（数据损坏或超出上限）"},
      {"damaged stream", garbage, "Deflated 解压失败（数据损坏或超出上限）"},
  };
  // Every case must fail the same way: return -1, give exactly the expected message and leave no
  // partial output behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expand_result r = expand(c.in);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, c.text);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(DicomDeflate, TrailingBytesAfterTheStreamAreIgnored) {
  ds_writer w;
  w.text(0x0008, 0x0005, "CS", "ISO_IR 100").us(0x0028, 0x0010, 4);
  dw_bytes file = deflated_file(w.out, -15);
  // 16 bytes are appended after the end of the deflate stream; inflation stops at the end of the
  // stream and does not look at them.
  file.insert(file.end(), 16, 0xAB);
  expand_result r = expand(file);
  ASSERT_EQ(r.rc, 0) << r.message;
  // The comparison runs from the end of both buffers, so the expanded file must end exactly where
  // the data set ends, with none of the 0xAB bytes copied in.
  EXPECT_TRUE(std::equal(w.out.rbegin(), w.out.rend(), r.out.rbegin()));
}

// Blank pixels deflate about 1000:1: within the trusted size they expand,
// past it a data set that keeps expanding far beyond its bytes is stopped
// while inflating, with the cause named.
TEST(DicomDeflate, ExpansionFarBeyondTheBytesIsStopped) {
  struct expansion_case {
    const char* label;
    size_t pixel_bytes;
    bool expands;
  };
  // Both cases are zero pixels. 60 MiB of them must expand, while 96 MiB must be stopped during
  // inflation, before any output is returned.
  const expansion_case cases[] = {
      {"blank, within the trusted size", 60u << 20, true},
      {"blank, past it", 96u << 20, false},
  };
  for (const expansion_case& c : cases) {
    SCOPED_TRACE(c.label);
    ds_writer w;
    w.us(0x0028, 0x0010, 1).pixels(dw_bytes(c.pixel_bytes, 0), 8);
    expand_result r = expand(deflated_file(w.out, -15));
    if (c.expands) {
      ASSERT_EQ(r.rc, 0) << r.message;
      EXPECT_GT(r.out.size(), c.pixel_bytes);
    } else {
      EXPECT_EQ(r.rc, -1);
      // Only the phrase naming the cause is searched for, so the rest of the message may add
      // detail.
      EXPECT_NE(r.message.find("疑似压缩炸弹"), std::string::npos) << r.message;
      EXPECT_TRUE(r.out.empty());
    }
  }
}

// A raw deflate stream of a data set with PixelData of pixel_bytes bytes
// of sparse noise (about 40:1, far from a bomb), made chunk by chunk so
// that the data set itself is never held.
dw_bytes sparse_deflated_file(uint64_t pixel_bytes) {
  ds_writer head;
  // The first elements come from the writer. The PixelData header after them is built by hand, so
  // the stream can be produced without ever holding the pixels.
  head.text(0x0008, 0x0005, "CS", "ISO_IR 100").us(0x0028, 0x0010, 1);
  // These bytes encode tag (7FE0,0010) little endian, then VR "OB" and two reserved zero bytes;
  // the 32-bit length follows.
  head.out.insert(head.out.end(), {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0});
  // The length is written little endian, lowest byte first. 577000000 is below 2^32, so the four
  // bytes hold it whole.
  for (int i = 0; i < 4; ++i) head.out.push_back(static_cast<uint8_t>(pixel_bytes >> (8 * i)));
  z_stream z{};
  // Level 1 keeps deflating half a gigabyte quick. -15 makes a raw stream, as in the other
  // deflated files.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  dw_bytes out;
  // packed is sized to the deflate bound of one chunk plus the header, so one deflate call mostly
  // empties its input; the loop in feed handles any rest.
  dw_bytes chunk(1 << 20), packed(deflateBound(&z, chunk.size()) + head.out.size());
  uint32_t seed = 7;
  // Appends whatever deflate wrote, from packed.data() up to next_out. It repeats while the output
  // buffer came back full, since more output may then be pending, including the final bytes after
  // Z_FINISH.
  auto feed = [&](const dw_bytes& in, size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, flush);
      out.insert(out.end(), packed.data(), z.next_out);
    } while (z.avail_out == 0);
  };
  feed(head.out, head.out.size(), Z_NO_FLUSH);
  for (uint64_t left = pixel_bytes; left > 0;) {
    const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    std::fill(chunk.begin(), chunk.end(), 0);
    // Only every 64th byte gets a value, taken from bits 16 to 23 of a 32-bit linear congruential
    // step; the rest stay zero. This gives the sparse noise that compresses about 40:1.
    for (size_t i = 0; i < n; i += 64) {
      seed = seed * 1103515245 + 12345;
      chunk[i] = static_cast<uint8_t>(seed >> 16);
    }
    left -= n;
    // Z_FINISH is passed only with the last chunk, when left has reached 0. For 577000000 bytes in
    // 1 MiB chunks, that is chunk 551, which holds 577000000 - 550 * 1048576 = 283200 bytes.
    feed(chunk, n, left ? Z_NO_FLUSH : Z_FINISH);
  }
  deflateEnd(&z);
  return dw_part10(kDwDeflated, kDwCtImageStorage, "1.2.3.4.5", out);
}

// A data set may inflate to the 1 GiB an archive entry may hold: one of
// 577 MB, past the first buffer's 512 MiB, expands whole.
TEST(DicomDeflate, DataSetsInflateUpToTheEntryLimit) {
  // 577000000 is past 512 MiB (536870912), so the first buffer cannot hold it, but it is below 1
  // GiB (1073741824).
  constexpr uint64_t kPixels = 577000000;
  expand_result r = expand(sparse_deflated_file(kPixels));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_GT(r.out.size(), kPixels);
}

TEST(DicomDeflate, InflateStopsPastItsLimit) {
  const dw_bytes data = noise_bytes(300000, 3);
  const dw_bytes raw = compress(data, -15);
  std::vector<uint8_t> out;
  // The limit counts output bytes, and reaching it exactly is allowed: a limit of data.size()
  // succeeds.
  EXPECT_EQ(inflate_raw_or_zlib(raw.data(), raw.size(), -15, data.size(), &out), 0);
  EXPECT_EQ(out, data);
  // One byte less than the data returns -3 and clears out. A limit of 0 does the same, so 0 does
  // not mean no limit.
  EXPECT_EQ(inflate_raw_or_zlib(raw.data(), raw.size(), -15, data.size() - 1, &out), -3);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(inflate_raw_or_zlib(raw.data(), raw.size(), -15, 0, &out), -3);
}

// Within a package the data set also answers to the package's budget: it
// inflates only as far as the file may still expand, and what it makes is
// counted.
TEST(DicomDeflate, ExpansionIsHeldToTheBudgetOfItsPackage) {
  ds_writer w;
  // The data set is a little over 3 MiB once inflated, which places it between the budgets used
  // below.
  w.us(0x0028, 0x0010, 1).pixels(dw_bytes(3u << 20, 0), 8);
  const dw_bytes file = deflated_file(w.out, -15);
  char msg[192] = {0};
  std::vector<uint8_t> out;

  expansion_budget roomy = expansion_budget_make(4u << 20, 64u << 20);
  // Each budget has its item begun, with the compressed file size, before the expansion is given
  // that budget.
  expansion_begin_item(&roomy, file.size());
  ASSERT_EQ(dicom_expand_deflated(file.data(), file.size(), &roomy, &out, msg, sizeof msg), 0)
      << msg;
  // Only the data set's inflated bytes are counted, not the rewritten meta group.
  EXPECT_EQ(roomy.produced, w.out.size());
  EXPECT_EQ(roomy.stops, 0);

  expansion_budget tight = expansion_budget_make(1u << 20, 64u << 20);
  expansion_begin_item(&tight, file.size());
  EXPECT_EQ(dicom_expand_deflated(file.data(), file.size(), &tight, &out, msg, sizeof msg), -1);
  EXPECT_NE(std::string(msg).find("疑似压缩炸弹"), std::string::npos) << msg;
  EXPECT_TRUE(out.empty());
  // A stopped item counts nothing as produced and adds one to stops. Only the item is marked
  // stopped; the package's own stopped flag stays 0.
  EXPECT_EQ(tight.produced, 0u);
  EXPECT_EQ(tight.stops, 1);
  EXPECT_TRUE(expansion_item_stopped(&tight));
  EXPECT_FALSE(tight.stopped);

  // The package's own room, when that is less, stops the package.
  expansion_budget package = expansion_budget_make(4u << 20, 2u << 20);
  expansion_begin_item(&package, file.size());
  EXPECT_EQ(dicom_expand_deflated(file.data(), file.size(), &package, &out, msg, sizeof msg),
            -1);
  EXPECT_TRUE(package.stopped);
}

TEST(DicomDeflate, InitialCapacity) {
  // The expected values fit four times the input plus 4096 (40000000 + 4096), never below 262144
  // (256 KiB) and never above 536870912 (512 MiB). 50000 and 0 give the floor; 200000000 and the
  // largest 64-bit value give the cap.
  EXPECT_EQ(inflate_initial_capacity(10000000), 40004096u);
  EXPECT_EQ(inflate_initial_capacity(50000), 262144u);
  EXPECT_EQ(inflate_initial_capacity(0), 262144u);
  EXPECT_EQ(inflate_initial_capacity(200000000), 536870912u);
  EXPECT_EQ(inflate_initial_capacity(~uint64_t{0}), 536870912u);
}

TEST(DicomDeflate, InflateWindowBitsChooseTheWrapper) {
  dw_bytes data(1000, 'q');
  std::vector<uint8_t> out;
  dw_bytes raw = compress(data, -15), wrapped = compress(data, 15);
  EXPECT_EQ(inflate_raw_or_zlib(raw.data(), raw.size(), -15, &out), 0);
  EXPECT_EQ(out, data);
  // window_bits chooses the wrapper: a raw stream read as zlib-wrapped fails with -1 and leaves
  // out empty.
  EXPECT_EQ(inflate_raw_or_zlib(raw.data(), raw.size(), 15, &out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(inflate_raw_or_zlib(wrapped.data(), wrapped.size(), 15, &out), 0);
  EXPECT_EQ(out, data);
}

TEST(DicomDeflate, EveryPrefixFailsCleanlyOrSucceeds) {
  dw_image im;
  ds_writer w = dw_image_dataset(im);
  w.pixels(dw_native_pixels(im), 16);
  dw_bytes file = deflated_file(w.out, -15);
  // Each failed attempt allocates the first 256 KiB output: sample the cuts.
  for (size_t n = 0; n <= file.size(); n += (n < 140 ? 1 : 7)) {
    dw_bytes prefix(file.begin(), file.begin() + n);
    expand_result r = expand(prefix);
    if (r.rc != 0) {
      // A failure at any cut must come with a message, whatever byte the cut lands on.
      ASSERT_FALSE(r.message.empty());
    }
  }
}

}  // namespace
