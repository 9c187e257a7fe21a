// codec_decode_frame: dispatch by transfer syntax, library decoders behind
// it, and the RLE Lossless decoder.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/codec/codec.h"
#include "support/codec_streams.h"

namespace cs = codec_streams;

namespace {

constexpr const char* kRle = "1.2.840.10008.1.2.5";

struct frame {
  int rc;
  codec_buffer out;
  uint64_t len;
  std::string err;
};

frame decode(const char* ts, const std::vector<uint8_t>& src, int32_t rows, int32_t columns,
             int32_t ba, codec_end end = codec_end::closed) {
  frame f{};
  char err[192] = "untouched";
  f.out.reset(static_cast<uint8_t*>(std::malloc(4)));  // must be released and reset
  f.len = 99;
  f.rc = codec_decode_frame(ts, src.data(), src.size(), rows, columns, ba, &f.out, &f.len, err,
                            sizeof err, end);
  f.err = err;
  if (f.rc != 0) {
    EXPECT_EQ(f.out, nullptr);
    EXPECT_EQ(f.len, 0u);
  }
  return f;
}

std::vector<uint16_t> samples(const frame& f, int bps) {
  return cs::samples_of(f.out.get(), f.len, bps);
}

TEST(CodecDecodeFrame, RefusesSyntaxesWithoutADecoder) {
  const std::vector<uint8_t> bytes(128, 0);
  for (const char* ts : {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2",
                         "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.50 ", "1.2.840.10008.1.2.5 ",
                         "1.2.840.10008.1.2.4.8", ""}) {
    frame f = decode(ts, bytes, 8, 8, 8);
    EXPECT_EQ(f.rc, 1) << ts;
    EXPECT_EQ(f.err, std::string("不支持的传输语法：") + ts);
  }
}

TEST(CodecDecodeFrame, DecodesEachLibrarySyntax) {
  const int w = 33, h = 17;
  const auto img8 = cs::pattern(w, h, 8, 4);
  const auto img16 = cs::pattern(w, h, 16, 4);
  cs::jpeg_options ll;
  ll.lossless = true;
  ll.precision = 16;
  const auto jpeg16 = cs::make_jpeg(img16, w, h, ll);
  ll.precision = 8;
  const auto jpeg8 = cs::make_jpeg(img8, w, h, ll);
  const auto jls16 = cs::make_jpegls(img16, w, h, 16);
  const auto jls8 = cs::make_jpegls(img8, w, h, 8);

  struct {
    const char* ts;
    const std::vector<uint8_t>& src;
    int ba;
    const std::vector<uint16_t>& want;
  } cases[] = {
      {"1.2.840.10008.1.2.4.57", jpeg16, 16, img16}, {"1.2.840.10008.1.2.4.70", jpeg8, 8, img8},
      {"1.2.840.10008.1.2.4.50", jpeg8, 8, img8},    {"1.2.840.10008.1.2.4.51", jpeg16, 16, img16},
      {"1.2.840.10008.1.2.4.80", jls16, 16, img16},  {"1.2.840.10008.1.2.4.81", jls8, 8, img8},
  };
  for (const auto& c : cases) {
    frame f = decode(c.ts, c.src, h, w, c.ba);
    ASSERT_EQ(f.rc, 0) << c.ts << ": " << f.err;
    EXPECT_EQ(f.len, static_cast<uint64_t>(w) * h * (c.ba / 8));
    EXPECT_EQ(samples(f, c.ba / 8), c.want) << c.ts;
  }
}

TEST(CodecDecodeFrame, PassesTheDecoderMessageOn) {
  const auto jls = cs::make_jpegls(cs::pattern(16, 8, 8, 1), 16, 8, 8);
  frame f = decode("1.2.840.10008.1.2.4.80", jls, 9, 16, 8);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "jpegls: rows 8 != header 9");

  const auto jpeg = cs::make_jpeg(cs::pattern(16, 8, 8, 1), 16, 8, cs::jpeg_options{});
  f = decode("1.2.840.10008.1.2.4.50", jpeg, 8, 16, 12);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "jpeg: BitsAllocated must be 8 or 16");

  // Rows and Columns 0: a zero-length buffer the decoder cannot fill.
  f = decode("1.2.840.10008.1.2.4.50", jpeg, 0, 0, 8);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "jpeg: need 128 bytes, got 0");
  f = decode("1.2.840.10008.1.2.4.80", jls, 0, 16, 16);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "jpegls: need 256 bytes, got 0");

  // Sizes no allocation can meet.
  f = decode("1.2.840.10008.1.2.4.50", jpeg, -8, 16, 8);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "内存不足");
  f = decode("1.2.840.10008.1.2.4.80", jls, INT32_MIN, INT32_MIN, 16);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "内存不足");

  // Empty input: no frame at all.
  f = decode("1.2.840.10008.1.2.4.70", {}, 8, 16, 8);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "jpeg: empty input or output");
}

// A frame whose last fragment lacks its delimiter is taken only where its
// bytes end as the codestream ends: at the EOI, or one pad byte after it
// (00h, or the FFh some encoders pad with). Other bytes there are what
// followed bytes lost inside the fragment; the decoder, stopping at the
// EOI, would not see them. In closed fragments they are the encoder's.
TEST(CodecDecodeFrame, AnOpenJpegOrJpegLsFrameEndsAtItsEoi) {
  const int w = 24, h = 16;
  const auto img = cs::pattern(w, h, 12, 6);
  cs::jpeg_options lossless;
  lossless.precision = 12;
  lossless.lossless = true;
  const struct {
    const char* ts;
    std::vector<uint8_t> stream;
  } streams[] = {
      {"1.2.840.10008.1.2.4.70", cs::make_jpeg(img, w, h, lossless)},
      {"1.2.840.10008.1.2.4.80", cs::make_jpegls(img, w, h, 12)},
  };
  const struct {
    const char* name;
    std::vector<uint8_t> tail;
    bool open_ok;
  } tails[] = {
      {"EOI", {}, true},
      {"zero pad", {0x00}, true},
      {"fill byte pad", {0xFF}, true},
      {"two zeros", {0x00, 0x00}, false},
      {"delimiter", {0xFE, 0xFF, 0xDD, 0xE0, 0x00, 0x00, 0x00, 0x00}, false},
      {"an element", {0xFC, 0xFF, 0xFC, 0xFF, 'O', 'B', 0, 0, 2, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& s : streams) {
    ASSERT_FALSE(s.stream.empty());
    ASSERT_EQ(s.stream[s.stream.size() - 1], 0xD9);
    const frame whole = decode(s.ts, s.stream, h, w, 16);
    ASSERT_EQ(whole.rc, 0) << whole.err;
    for (const auto& t : tails) {
      SCOPED_TRACE(std::string(s.ts) + " " + t.name);
      std::vector<uint8_t> bytes = s.stream;
      bytes.insert(bytes.end(), t.tail.begin(), t.tail.end());
      const frame closed = decode(s.ts, bytes, h, w, 16);
      ASSERT_EQ(closed.rc, 0) << closed.err;
      EXPECT_EQ(std::memcmp(closed.out.get(), whole.out.get(), whole.len), 0);
      const frame open = decode(s.ts, bytes, h, w, 16, codec_end::open);
      if (t.open_ok) {
        ASSERT_EQ(open.rc, 0) << open.err;
        EXPECT_EQ(std::memcmp(open.out.get(), whole.out.get(), whole.len), 0);
      } else {
        EXPECT_EQ(open.rc, 2);
        EXPECT_EQ(open.err, "像素数据被截断或损坏：封装数据缺少结束符");
      }
    }
  }
}

// A progressive stream is labelled by none of the JPEG syntaxes served, yet
// dcmtk and GDCM decode it under each: so is it, and the caller is told.
// A stream of thousands of scans fails at the decoder's scan limit.
TEST(CodecDecodeFrame, ProgressiveFrameDecodesUnderEachJpegSyntaxAndSaysSo) {
  const int w = 16, h = 8;
  const auto img = cs::pattern(w, h, 8, 1);
  cs::jpeg_options progressive;
  progressive.progressive = true;
  const auto prog = cs::make_jpeg(img, w, h, progressive);
  const auto baseline = cs::make_jpeg(img, w, h, cs::jpeg_options{});
  ASSERT_FALSE(prog.empty());
  for (const char* ts : {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
                         "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70"}) {
    SCOPED_TRACE(ts);
    const frame plain = decode(ts, prog, h, w, 8);
    ASSERT_EQ(plain.rc, 0) << plain.err;
    const auto got = samples(plain, 1);
    ASSERT_EQ(got.size(), img.size());
    for (size_t k = 0; k < img.size(); ++k) EXPECT_NEAR(got[k], img[k], 12);

    for (const auto* stream : {&prog, &baseline}) {
      codec_bits bits{8, 8, 7, 0};
      codec_buffer out;
      uint64_t len = 0;
      char err[192] = "";
      bool said = stream != &prog;
      ASSERT_EQ(codec_decode_frame_bits(ts, stream->data(), stream->size(), h, w, &bits, true,
                                        &out, &len, err, sizeof err, codec_end::closed, &said),
                0)
          << err;
      EXPECT_EQ(said, stream == &prog);
      if (stream == &prog) {
        EXPECT_EQ(std::memcmp(out.get(), plain.out.get(), len), 0);
      }
    }

    const frame many = decode(ts, cs::with_repeated_last_scan(prog, 3000), h, w, 8);
    EXPECT_EQ(many.rc, 2);
    EXPECT_EQ(many.err, "jpeg: decompress failed: Progressive JPEG image has more than 100 scans");
  }
}

// JPEG and JPEG-LS output is allocated before the codestream is read, so
// Rows x Columns alone must not commit more than the cap; a frame exactly at
// the cap still reaches the decoder, which refuses the header.
TEST(CodecDecodeFrame, FramesPastTheSizeCapFailBeforeAnyAllocation) {
  const auto jpeg = cs::make_jpeg(cs::pattern(16, 8, 8, 1), 16, 8, cs::jpeg_options{});
  const auto jls = cs::make_jpegls(cs::pattern(16, 8, 8, 1), 16, 8, 8);
  struct {
    const char* ts;
    const std::vector<uint8_t>& src;
    int32_t rows, columns, ba;
    const char* message;
  } cases[] = {
      {"1.2.840.10008.1.2.4.70", jpeg, 65535, 65535, 16, "帧过大：65535×65535 解码后超过 1 GiB"},
      {"1.2.840.10008.1.2.4.80", jls, 65535, 65535, 8, "帧过大：65535×65535 解码后超过 1 GiB"},
      {"1.2.840.10008.1.2.4.50", jpeg, 16384, 32769, 16, "帧过大：16384×32769 解码后超过 1 GiB"},
      {"1.2.840.10008.1.2.4.50", jpeg, 32768, 32768, 8, "jpeg: rows 8 != header 32768"},
  };
  for (const auto& c : cases) {
    frame f = decode(c.ts, c.src, c.rows, c.columns, c.ba);
    EXPECT_EQ(f.rc, 2) << c.ts << " " << c.rows << "x" << c.columns;
    EXPECT_EQ(f.err, c.message);
  }
}

TEST(CodecDecodeFrame, CutsTheMessageToTheCallersBuffer) {
  codec_buffer out;
  uint64_t len = 0;
  char err[8];
  std::memset(err, 'x', sizeof err);
  const std::vector<uint8_t> bytes(4, 0);
  EXPECT_EQ(codec_decode_frame(kRle, bytes.data(), bytes.size(), 1, 1, 8, &out, &len, err,
                               sizeof err),
            2);
  EXPECT_EQ(std::strlen(err), 7u);
  EXPECT_EQ(std::string(err), std::string("RLE 头不足 64 字节").substr(0, 7));
}

// ---- RLE Lossless

std::vector<uint8_t> with_offsets(std::vector<uint8_t> frame, std::initializer_list<uint32_t> v) {
  size_t at = 4;
  for (uint32_t o : v) {
    for (int b = 0; b < 4; ++b) frame[at + b] = static_cast<uint8_t>(o >> (8 * b));
    at += 4;
  }
  return frame;
}

std::vector<uint8_t> with_count(std::vector<uint8_t> frame, uint32_t n) {
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<uint8_t>(n >> (8 * b));
  return frame;
}

// A JPEG or JPEG-LS stream narrower than its header: taken as dcmtk and
// GDCM take it (the samples as the stream holds them, the bits relabelled),
// or refused where they refuse it or read it differently. Frames that agree
// with their header decode as codec_decode_frame decodes them.
TEST(CodecDecodeFrameBits, ReadsAStreamNarrowerThanItsHeaderAsTheReferenceDecodersDo) {
  constexpr const char* kJpeg = "1.2.840.10008.1.2.4.70";
  constexpr const char* kBaseline = "1.2.840.10008.1.2.4.50";
  constexpr const char* kExtended = "1.2.840.10008.1.2.4.51";
  constexpr const char* kJls = "1.2.840.10008.1.2.4.80";
  enum outcome { same, relabel, refuse };
  struct row {
    const char* ts;
    int precision;
    codec_bits header;  // allocated, stored, high bit, representation
    bool may_relabel;
    outcome want;
    codec_bits described;  // relabel: the bits that describe the samples
    const char* message = nullptr;  // refuse: when not the plain mismatch
  } cases[] = {
      // Streams that agree with their header, or hold more bits than stored.
      {kJpeg, 8, {8, 8, 7, 1}, true, same, {}},
      {kJpeg, 16, {16, 12, 11, 1}, true, same, {}},
      {kJpeg, 16, {16, 16, 15, 0}, false, same, {}},
      {kExtended, 12, {16, 12, 11, 0}, true, same, {}},
      {kJpeg, 12, {16, 8, 7, 1}, true, same, {}},
      {kJpeg, 8, {8, 7, 6, 0}, true, same, {}},
      {kJls, 8, {8, 8, 7, 0}, true, same, {}},
      {kJls, 16, {16, 12, 11, 1}, true, same, {}},
      // A narrower JPEG-LS stream in the same word keeps its header.
      {kJls, 12, {16, 16, 15, 1}, true, same, {}},
      {kJls, 7, {8, 8, 7, 1}, true, same, {}},
      // An 8-bit stream under Bits Allocated 16: one byte a sample.
      {kJpeg, 8, {16, 16, 15, 1}, true, relabel, {8, 8, 7, 1}},
      {kBaseline, 8, {16, 16, 15, 0}, true, relabel, {8, 8, 7, 0}},
      {kJpeg, 8, {16, 12, 11, 1}, true, relabel, {8, 8, 7, 1}},
      {kJpeg, 8, {16, 8, 7, 1}, true, relabel, {8, 8, 7, 1}},
      {kJpeg, 8, {16, 7, 6, 0}, true, relabel, {8, 7, 6, 0}},
      {kJpeg, 6, {16, 16, 15, 0}, true, relabel, {8, 6, 5, 0}},
      // A High Bit the stream's bits never reach moves to the top of them.
      {kJpeg, 8, {16, 8, 15, 1}, true, relabel, {8, 8, 7, 1}},
      {kBaseline, 8, {16, 8, 15, 0}, true, relabel, {8, 8, 7, 0}},
      {kJpeg, 8, {8, 8, 15, 0}, true, relabel, {8, 8, 7, 0}},
      {kExtended, 12, {16, 12, 15, 0}, true, relabel, {16, 12, 11, 0}},
      // A precision below Bits Stored.
      {kJpeg, 12, {16, 16, 15, 1}, true, relabel, {16, 12, 11, 1}},
      {kExtended, 12, {16, 14, 13, 0}, true, relabel, {16, 12, 11, 0}},
      {kJpeg, 14, {16, 16, 15, 1}, true, relabel, {16, 14, 13, 1}},
      {kJpeg, 10, {16, 16, 15, 0}, true, relabel, {16, 10, 9, 0}},
      {kJpeg, 7, {8, 8, 7, 0}, true, relabel, {8, 7, 6, 0}},
      // Signed samples whose sign bit the reference decoders place apart.
      {kJpeg, 10, {16, 16, 15, 1}, true, refuse, {}},
      {kJpeg, 7, {8, 8, 7, 1}, true, refuse, {}},
      {kJpeg, 7, {16, 16, 15, 1}, true, refuse, {}},
      // Both reference decoders refuse an 8-bit JPEG-LS stream in 16 bits.
      {kJls, 8, {16, 16, 15, 0}, true, refuse, {}},
      {kJls, 8, {16, 8, 7, 1}, true, refuse, {}},
      // High Bits that dcmtk and GDCM place apart, and headers without the
      // bit elements (dcmtk refuses those, and nothing can be relabelled).
      {kJpeg, 8, {16, 7, 15, 0}, true, refuse, {},
       "JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 7、HighBit 15 不匹配"},
      {kJpeg, 8, {16, 7, 7, 0}, true, refuse, {},
       "JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 7、HighBit 7 不匹配"},
      {kJls, 12, {16, 12, 15, 1}, true, refuse, {},
       "JPEG-LS 帧精度 12 位与 BitsAllocated 16、BitsStored 12、HighBit 15 不匹配"},
      {kJpeg, 8, {16, 0, 0, 0}, true, refuse, {},
       "JPEG 帧精度 8 位与头里的位数不匹配，且缺少 BitsStored 或 HighBit"},
      {kJpeg, 8, {16, 0, 15, 0}, true, refuse, {},
       "JPEG 帧精度 8 位与头里的位数不匹配，且缺少 BitsStored 或 HighBit"},
      {kJpeg, 12, {16, 16, 0, 1}, true, refuse, {},
       "JPEG 帧精度 12 位与头里的位数不匹配，且缺少 BitsStored 或 HighBit"},
      {kExtended, 12, {16, 12, 15, 0}, false, refuse, {},
       "JPEG 帧精度 12 位与 BitsAllocated 16、BitsStored 12、HighBit 15 不匹配"},
      // Unsigned samples under a header without High Bit keep their values.
      {kJpeg, 12, {16, 16, 0, 0}, true, same, {}},
      // A frame of a multi-frame file cannot be relabelled; its header
      // stays where it gives the same values.
      {kJpeg, 8, {16, 16, 15, 1}, false, refuse, {}},
      {kJpeg, 8, {16, 16, 15, 0}, false, refuse, {}},
      {kJpeg, 12, {16, 16, 15, 1}, false, refuse, {}},
      {kJpeg, 12, {16, 16, 15, 0}, false, same, {}},
      {kExtended, 12, {16, 14, 13, 0}, false, same, {}},
  };
  const int w = 24, h = 10;
  for (const row& c : cases) {
    const bool jls = std::strcmp(c.ts, kJls) == 0;
    const std::string name = std::string(c.ts) + " precision " + std::to_string(c.precision) +
                             " in " + std::to_string(c.header.bits_allocated) + "/" +
                             std::to_string(c.header.bits_stored) + " PR " +
                             std::to_string(c.header.pixel_representation);
    SCOPED_TRACE(name);
    const auto img = cs::pattern(w, h, c.precision, 9);
    cs::jpeg_options opt;
    opt.precision = c.precision;
    opt.lossless = std::strcmp(c.ts, kJpeg) == 0;
    const auto stream =
        jls ? cs::make_jpegls(img, w, h, c.precision) : cs::make_jpeg(img, w, h, opt);
    ASSERT_FALSE(stream.empty());

    codec_bits bits = c.header;
    codec_buffer out;
    uint64_t len = 99;
    char err[192] = "untouched";
    const int rc = codec_decode_frame_bits(c.ts, stream.data(), stream.size(), h, w, &bits,
                                           c.may_relabel, &out, &len, err, sizeof err);
    if (c.want == refuse) {
      EXPECT_EQ(rc, 2);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(std::string(err),
                c.message ? c.message
                          : std::string(jls ? "JPEG-LS" : "JPEG") + " 帧精度 " +
                                std::to_string(c.precision) + " 位与 BitsAllocated " +
                                std::to_string(c.header.bits_allocated) + "、BitsStored " +
                                std::to_string(c.header.bits_stored) + " 不匹配");
      continue;
    }
    ASSERT_EQ(rc, 0) << err;
    const codec_bits want = c.want == same ? c.header : c.described;
    EXPECT_EQ(bits.bits_allocated, want.bits_allocated);
    EXPECT_EQ(bits.bits_stored, want.bits_stored);
    EXPECT_EQ(bits.high_bit, want.high_bit);
    EXPECT_EQ(bits.pixel_representation, want.pixel_representation);
    // The samples are those that codec_decode_frame gives at that width.
    frame plain = decode(c.ts, stream, h, w, want.bits_allocated);
    ASSERT_EQ(plain.rc, 0) << plain.err;
    ASSERT_EQ(len, plain.len);
    EXPECT_EQ(std::memcmp(out.get(), plain.out.get(), len), 0);
  }
}

TEST(RleDecode, RoundTripsEightAndSixteenBitFrames) {
  for (int bps : {1, 2}) {
    const int w = 300, h = 7;  // rows longer than one PackBits run
    auto img = cs::pattern(w, h, 8 * bps, 9);
    for (int k = 0; k < 400; ++k) img[k + 1000] = img[1000];  // long repeats
    frame f = decode(kRle, cs::make_rle(img, bps), h, w, 8 * bps);
    ASSERT_EQ(f.rc, 0) << f.err;
    EXPECT_EQ(f.len, static_cast<uint64_t>(w) * h * bps);
    EXPECT_EQ(samples(f, bps), img);
  }
}

TEST(RleDecode, JoinsHighAndLowPlanesLittleEndian) {
  const auto f = decode(kRle, cs::rle_frame({{0x01, 0xFF, 0x00}, {0x01, 0x01, 0x02}}), 1, 2, 16);
  ASSERT_EQ(f.rc, 0) << f.err;
  ASSERT_EQ(f.len, 4u);
  EXPECT_EQ(std::vector<uint8_t>(f.out.get(), f.out.get() + 4),
            (std::vector<uint8_t>{0x01, 0xFF, 0x02, 0x00}));
}

// 128 is a no-op anywhere; after the plane, no-ops and one last byte (the
// pad of an odd segment) are all a segment may hold, even in an open frame.
TEST(RleDecode, SkipsNoOpsAndThePadAfterThePlane) {
  const std::vector<uint8_t> plane = {0x80, 0x00, 0x07, 0x80, 0xFE, 0x09};
  const std::vector<uint8_t> tails[] = {{}, {0x00}, {0x80}, {0x80, 0x80, 0x05}};
  for (const auto& tail : tails) {
    std::vector<uint8_t> segment = plane;
    segment.insert(segment.end(), tail.begin(), tail.end());
    for (codec_end end : {codec_end::closed, codec_end::open}) {
      const auto f = decode(kRle, cs::rle_frame({segment}), 1, 4, 8, end);
      ASSERT_EQ(f.rc, 0) << f.err;
      EXPECT_EQ(std::vector<uint8_t>(f.out.get(), f.out.get() + 4),
                (std::vector<uint8_t>{0x07, 0x09, 0x09, 0x09}));
    }
  }
}

// What encoders leave past a plane of 4 bytes: its last run passing it by a
// byte or two, then at most a pad byte; or at most two bytes after the run
// that fills it (a pad, one short run). The plane is cut at its size, as
// dcmtk and GDCM read it, whether or not the fragments were closed. More
// than that is what damage leaves, and fails either way.
TEST(RleDecode, OnlyWhatEncodersLeavePastThePlaneIsCut) {
  const std::string overrun = "像素数据被截断或损坏：RLE 段的数据超出图像大小";
  const std::vector<uint8_t> counted = {1, 2, 3, 4};
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> segments;
    int32_t ba;
    std::vector<uint8_t> pixels;  // empty: an overrun
  } cases[] = {
      {"repeat past the plane", {{0x00, 0x07, 0xFC, 0x09}}, 8, {0x07, 0x09, 0x09, 0x09}},
      {"literal past the plane", {{0x04, 1, 2, 3, 4, 5}}, 8, counted},
      {"literal past the plane, then its pad", {{0x04, 1, 2, 3, 4, 5, 0x00}}, 8, counted},
      {"no-ops and a pad after the plane", {{0xFD, 0x01, 0x80, 0x80, 0x00}}, 8, {1, 1, 1, 1}},
      {"run after the plane", {{0x03, 1, 2, 3, 4, 0x00, 0x42}}, 8, counted},
      {"two bytes after the plane", {{0x03, 1, 2, 3, 4, 0x00, 0x00}}, 8, counted},
      {"high bytes past their plane", {{0xFD, 0x00, 0x00, 0x01}, {0x03, 1, 2, 3, 4}}, 16,
       {1, 0, 2, 0, 3, 0, 4, 0}},
      {"low bytes past their plane", {{0xFD, 0x00}, {0x03, 1, 2, 3, 4, 0xFF, 0x00}}, 16,
       {1, 0, 2, 0, 3, 0, 4, 0}},
      // Damage.
      {"swallowed delimiter", {{0x03, 1, 2, 3, 4, 0xFE, 0xFF, 0xDD, 0xE0}}, 8, {}},
      {"three bytes after the plane", {{0x03, 1, 2, 3, 4, 0x00, 0x42, 0x00}}, 8, {}},
      {"a run after a run past the plane", {{0x04, 1, 2, 3, 4, 5, 0x00, 0x07}}, 8, {}},
      {"a pad of two after a run past the plane", {{0xFC, 0x09, 0x00, 0x00}}, 8, {}},
      {"repeat three past the plane", {{0xFA, 0x09}}, 8, {}},
      {"literal three past the plane", {{0x06, 1, 2, 3, 4, 5, 6, 7}}, 8, {}},
      {"runs past the first of two planes", {{0xFD, 0x00, 0xFE, 0x05, 0x00}, {0x03, 1, 2, 3, 4}},
       16, {}},
      {"runs past the second of two planes", {{0xFD, 0x00}, {0x03, 1, 2, 3, 4, 0x01, 7, 8}}, 16,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (codec_end end : {codec_end::closed, codec_end::open}) {
      const frame f = decode(kRle, cs::rle_frame(c.segments), 1, 4, c.ba, end);
      if (c.pixels.empty()) {
        EXPECT_EQ(f.rc, 2);
        EXPECT_EQ(f.err, overrun);
        continue;
      }
      ASSERT_EQ(f.rc, 0) << f.err;
      EXPECT_EQ(std::vector<uint8_t>(f.out.get(), f.out.get() + f.len), c.pixels);
    }
  }
  // A plane that comes out short fails either way.
  for (codec_end end : {codec_end::closed, codec_end::open}) {
    const frame f = decode(kRle, cs::rle_frame({{0x02, 1, 2, 3}}), 1, 4, 8, end);
    EXPECT_EQ(f.rc, 2);
    EXPECT_EQ(f.err, "像素数据被截断或损坏：RLE 解出的字节数不足（3/4）");
  }
}

// The damage a transfer or a disk does to a whole frame: bytes lost inside
// a segment (the offsets after it kept), a segment offset moved by two, a
// control byte changed so that the runs fall out of step. Each plane then
// comes out short or fills with bytes left over: never a frame of other
// pixels. (A run made one or two bytes longer in place, and nothing else,
// leaves what a padded plane leaves, and cannot be told from it.)
TEST(RleDecode, DamageInsideAFrameNeverDecodesToOtherPixels) {
  const int w = 64, h = 64;
  const auto img = cs::pattern(w, h, 12, 3);
  const auto rle = cs::make_rle(img, 2);
  auto offset = [&](int i) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(rle[4 + 4 * i + b]) << (8 * b);
    return v;
  };
  const uint32_t second = offset(1);
  // The control bytes of a segment, in order, up to its filled plane.
  auto controls = [&](size_t from, size_t to) {
    std::vector<size_t> at;
    size_t n = 0;
    for (size_t j = from; j < to && n < static_cast<size_t>(w * h);) {
      at.push_back(j);
      const unsigned b = rle[j];
      n += b < 128 ? b + 1 : b == 128 ? 0 : 257 - b;
      j += b < 128 ? b + 2 : b == 128 ? 1 : 2;
    }
    return at;
  };
  struct damaged {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<damaged> cases;
  // The offsets kept: after bytes lost in the first segment, the second
  // points 4 bytes into its own.
  for (size_t at : {size_t{80}, size_t{second} / 2, size_t{second} - 40, size_t{second} + 30,
                    (size_t{second} + rle.size()) / 2, rle.size() - 40}) {
    damaged d{"4 bytes lost at " + std::to_string(at), rle};
    d.bytes.erase(d.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  d.bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    cases.push_back(d);
  }
  for (int moved : {-2, 2}) {
    damaged d{"second offset moved by " + std::to_string(moved), rle};
    const uint32_t v = second + static_cast<uint32_t>(moved);
    for (int b = 0; b < 4; ++b) d.bytes[8 + b] = static_cast<uint8_t>(v >> (8 * b));
    cases.push_back(d);
  }
  const std::pair<size_t, size_t> segments[] = {{64, second}, {second, rle.size()}};
  for (const auto& [from, to] : segments) {
    const std::vector<size_t> at = controls(from, to);
    for (size_t k : {at.size() / 4, at.size() / 2, 3 * at.size() / 4}) {
      for (uint8_t flip : {uint8_t{0x80}, uint8_t{0x40}}) {
        damaged d{"control byte " + std::to_string(at[k]) + " ^ " + std::to_string(flip), rle};
        d.bytes[at[k]] ^= flip;
        cases.push_back(d);
      }
    }
  }
  const frame whole = decode(kRle, rle, h, w, 16);
  ASSERT_EQ(whole.rc, 0) << whole.err;
  for (const damaged& d : cases) {
    SCOPED_TRACE(d.name);
    for (codec_end end : {codec_end::closed, codec_end::open}) {
      const frame f = decode(kRle, d.bytes, h, w, 16, end);
      EXPECT_EQ(f.rc, 2);
      EXPECT_EQ(f.err.rfind("像素数据被截断或损坏：RLE ", 0), 0u) << f.err;
    }
  }
}

TEST(RleDecode, ZeroRowsGiveAnEmptyFrameOnceOffsetsPass) {
  const auto ok = cs::rle_frame({{0x00, 0x01}, {0x00, 0x02}});
  frame f = decode(kRle, ok, 0, 512, 16);
  EXPECT_EQ(f.rc, 0) << f.err;
  EXPECT_EQ(f.len, 0u);
  EXPECT_NE(f.out, nullptr);
  f = decode(kRle, with_offsets(ok, {64, 60}), 512, 0, 16);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "RLE 第 0 段偏移非法");
}

struct rle_failure {
  const char* name;
  std::vector<uint8_t> src;
  int32_t rows, columns, ba;
  const char* message;
};

class RleFailure : public ::testing::TestWithParam<rle_failure> {};

TEST_P(RleFailure, FailsWithItsMessage) {
  const rle_failure& c = GetParam();
  frame f = decode(kRle, c.src, c.rows, c.columns, c.ba);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, c.message);
}

// Two 4-sample planes: high bytes 00 00 00 00, low bytes 01 02 03 04.
const std::vector<uint8_t> kSixteen = cs::rle_frame({{0xFD, 0x00}, {0x03, 1, 2, 3, 4}});
const std::vector<uint8_t> kEight = cs::rle_frame({{0x03, 1, 2, 3, 4}});

std::vector<rle_failure> rle_failures() {
  std::vector<uint8_t> short_header(kEight.begin(), kEight.begin() + 63);
  return {
      {"header_short", short_header, 2, 2, 8, "RLE 头不足 64 字节"},
      {"count_zero", with_count(kEight, 0), 2, 2, 8, "RLE 段数非法：0"},
      {"count_sixteen", with_count(kEight, 16), 2, 2, 8, "RLE 段数非法：16"},
      {"count_huge", with_count(kEight, 0xFFFFFFFF), 2, 2, 8, "RLE 段数非法：4294967295"},
      {"two_segments_8bit", kSixteen, 2, 2, 8, "RLE 段数 2 与 BitsAllocated 8 不匹配"},
      {"one_segment_16bit", kEight, 2, 2, 16, "RLE 段数 1 与 BitsAllocated 16 不匹配"},
      {"three_segments_16bit", cs::rle_frame({{0}, {0}, {0}}), 1, 1, 16,
       "RLE 段数 3 与 BitsAllocated 16 不匹配"},
      {"offset_inside_header", with_offsets(kEight, {63}), 2, 2, 8, "RLE 第 0 段偏移非法"},
      {"offset_past_end", with_offsets(kEight, {static_cast<uint32_t>(kEight.size() + 1)}), 2, 2,
       8, "RLE 第 0 段偏移非法"},
      {"offset_huge", with_offsets(kEight, {0xFFFFFFFF}), 2, 2, 8, "RLE 第 0 段偏移非法"},
      {"second_before_first", with_offsets(kSixteen, {66, 64}), 2, 2, 16, "RLE 第 0 段偏移非法"},
      {"second_past_end", with_offsets(kSixteen, {64, static_cast<uint32_t>(kSixteen.size() + 1)}),
       2, 2, 16, "RLE 第 0 段偏移非法"},
      {"second_at_end", cs::rle_frame({{0xFD, 0x00}, {}}), 2, 2, 16,
       "像素数据被截断或损坏：RLE 解出的字节数不足（0/4）"},
      {"first_empty", with_offsets(kSixteen, {64, 64}), 2, 2, 16,
       "像素数据被截断或损坏：RLE 解出的字节数不足（0/4）"},
      {"segment_ends_early", kEight, 2, 3, 8,
       "像素数据被截断或损坏：RLE 解出的字节数不足（4/6）"},
      {"second_segment_ends_early", kSixteen, 1, 5, 16,
       "像素数据被截断或损坏：RLE 解出的字节数不足（4/5）"},
      {"literal_past_segment", cs::rle_frame({{0x05, 1, 2}}), 1, 1, 8,
       "像素数据被截断或损坏：RLE 段被截断"},
      {"literal_past_segment_before_next", cs::rle_frame({{0x05, 1, 2}, {0x00, 0x00}}), 1, 1, 16,
       "像素数据被截断或损坏：RLE 段被截断"},
      {"repeat_without_value", cs::rle_frame({{0x00, 0x07, 0xFE}}), 1, 2, 8,
       "像素数据被截断或损坏：RLE 段被截断"},
      {"negative_size", kEight, -2, 2, 8, "内存不足"},
  };
}

INSTANTIATE_TEST_SUITE_P(Frames, RleFailure, ::testing::ValuesIn(rle_failures()),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows and Columns far beyond what the segment can hold fail on the count,
// without the frame's full size ever being committed.
TEST(RleDecode, HugeDeclaredFrameFailsOnTheCount) {
  frame f = decode(kRle, kEight, 65535, 65535, 8);
  EXPECT_EQ(f.rc, 2);
  EXPECT_EQ(f.err, "像素数据被截断或损坏：RLE 解出的字节数不足（4/4294836225）");
}

TEST(RleDecode, EveryTruncatedPrefixFails) {
  const auto img = cs::pattern(40, 10, 16, 2);
  const auto rle = cs::make_rle(img, 2);
  for (size_t n = 0; n < rle.size(); ++n) {
    std::vector<uint8_t> cut(rle.begin(), rle.begin() + n);
    frame f = decode(kRle, cut, 10, 40, 16);
    ASSERT_EQ(f.rc, 2) << "prefix " << n;
  }
}

}  // namespace
