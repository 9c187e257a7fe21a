// nuviq_jpeg_decode against streams made by TurboJPEG's own encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "engine/codec/codec.h"
#include "support/codec_streams.h"

namespace cs = codec_streams;

namespace {

// Binds the shared fixture to nuviq_jpeg_decode, so each test passes only the stream, rows,
// columns, bits allocated and output length.
decoded run(const std::vector<uint8_t>& jpeg, int32_t rows, int32_t columns, int32_t ba,
            uint64_t dst_len) {
  return run_decoder(nuviq_jpeg_decode, jpeg, rows, columns, ba, dst_len);
}

// One encoder setup and output sample width per instance; max_error bounds the largest absolute
// difference between a decoded sample and the source pattern.
struct round_trip_case {
  const char* name;
  cs::jpeg_options opt;
  int bits_allocated;
  int max_error;  // 0: exact
};

class JpegRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// Encodes a pattern with the case's options and decodes it into exactly width x height x
// bytes-per-sample. It then checks the header figures reported in the status and the worst sample
// error. For a 16-bit case the buffer is 40 x 24 x 2 = 1920 bytes.
TEST_P(JpegRoundTrip, DecodesSamplesOfTheEncodedImage) {
  const round_trip_case& c = GetParam();
  const int w = 40, h = 24;  // not a multiple of the 8x8 block on purpose
  const auto img = cs::pattern(w, h, c.opt.precision, 7);
  const auto jpeg = cs::make_jpeg(img, w, h, c.opt);
  ASSERT_FALSE(jpeg.empty());
  // bits_allocated is 8 or 16 in every case, so bps is 1 or 2 bytes per sample.
  const int bps = c.bits_allocated / 8;
  decoded d = run(jpeg, h, w, c.bits_allocated, static_cast<uint64_t>(w) * h * bps);
  ASSERT_EQ(d.code, 0) << d.status.message;
  EXPECT_EQ(d.status.code, 0);
  EXPECT_STREQ(d.status.message, "");
  EXPECT_EQ(d.status.width, w);
  EXPECT_EQ(d.status.height, h);
  EXPECT_EQ(d.status.precision, c.opt.precision);
  EXPECT_EQ(d.status.components, 1);
  // The status reports progressive as 1 or 0, and that is matched against the option the stream
  // was encoded with.
  EXPECT_EQ(d.status.progressive, c.opt.progressive ? 1 : 0);
  // samples_of reads the output as bps-byte samples, one per pixel, so its length must equal the
  // source pattern's.
  const auto got = cs::samples_of(d.out.data(), d.out.size(), bps);
  ASSERT_EQ(got.size(), img.size());
  int worst = 0;
  for (size_t k = 0; k < img.size(); ++k) worst = std::max(worst, std::abs(got[k] - img[k]));
  EXPECT_LE(worst, c.max_error);
}

// Lossless frame of the given precision; psv is handed to the encoder as given, and every lossless
// case must decode with no error at all.
cs::jpeg_options lossless(int precision, int psv) {
  cs::jpeg_options o;
  o.precision = precision;
  o.lossless = true;
  o.psv = psv;
  return o;
}

// Lossy frame at quality 95, the setting the error bounds in kRoundTrips are sized for.
cs::jpeg_options lossy(int precision) {
  cs::jpeg_options o;
  o.precision = precision;
  o.quality = 95;
  return o;
}

// A progressive frame, mislabelled under every syntax served: decoded as
// dcmtk and GDCM decode it.
cs::jpeg_options progressive(int precision, bool arithmetic = false) {
  // Starts from the lossy settings, so progressive frames share the quality 95 bounds of the
  // sequential ones.
  cs::jpeg_options o = lossy(precision);
  o.progressive = true;
  o.arithmetic = arithmetic;
  return o;
}

// DCT error bounds at quality 95 on the noisy ramp: a few grey levels at 8
// bits, sixteen times that at 12 bits.
const round_trip_case kRoundTrips[] = {
    {"baseline8_into8", lossy(8), 8, 12},
    {"progressive8_into8", progressive(8), 8, 12},
    {"progressive8_into16", progressive(8), 16, 12},
    {"progressive12_into16", progressive(12), 16, 12 * 16},
    {"progressive_arithmetic8_into8", progressive(8, true), 8, 12},
    {"progressive_arithmetic12_into16", progressive(12, true), 16, 12 * 16},
    {"baseline8_into16_high_bytes_zero", lossy(8), 16, 12},
    {"extended12_into16", lossy(12), 16, 12 * 16},
    {"lossless8_psv1", lossless(8, 1), 8, 0},
    {"lossless8_psv7_into16", lossless(8, 7), 16, 0},
    {"lossless6_psv2", lossless(6, 2), 8, 0},
    {"lossless12_psv1", lossless(12, 1), 16, 0},
    {"lossless12_psv4", lossless(12, 4), 16, 0},
    {"lossless10_psv6", lossless(10, 6), 16, 0},
    {"lossless16_psv1", lossless(16, 1), 16, 0},
    {"lossless16_psv3", lossless(16, 3), 16, 0},
    {"lossless16_psv5", lossless(16, 5), 16, 0},
    {"lossless14_psv7", lossless(14, 7), 16, 0},
};

// The name lambda shows each instance under its case name, so each name must be a valid and unique
// test name.
INSTANTIATE_TEST_SUITE_P(Streams, JpegRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// An 8-bit lossless frame decoded into 16-bit samples puts each sample in the low byte at the even
// offset and leaves the odd high byte 0. The output is therefore little-endian.
TEST(JpegDecode, EightBitIntoSixteenLeavesHighBytesZero) {
  const auto img = cs::pattern(16, 16, 8, 3);
  const auto jpeg = cs::make_jpeg(img, 16, 16, lossless(8, 1));
  decoded d = run(jpeg, 16, 16, 16, 16 * 16 * 2);
  ASSERT_EQ(d.code, 0) << d.status.message;
  for (size_t k = 0; k < img.size(); ++k) {
    EXPECT_EQ(d.out[2 * k], img[k]);
    EXPECT_EQ(d.out[2 * k + 1], 0);
  }
}

// The buffer is 5 bytes longer than the 8 x 8 x 2 = 128 bytes the frame needs. Those tail bytes
// must keep the fixture's ABh fill, so the decoder writes only the frame.
TEST(JpegDecode, LeavesBytesBeyondTheFrameUntouched) {
  const auto jpeg = cs::make_jpeg(cs::pattern(8, 8, 16, 1), 8, 8, lossless(16, 1));
  decoded d = run(jpeg, 8, 8, 16, 8 * 8 * 2 + 5);
  ASSERT_EQ(d.code, 0) << d.status.message;
  for (size_t k = 8 * 8 * 2; k < d.out.size(); ++k) EXPECT_EQ(d.out[k], 0xAB);
}

// 10 x 6 samples of 12 bits into BitsAllocated 16 need 10 x 6 x 2 = 120 bytes. With 119 the call
// fails with code 7, and the message names both counts.
TEST(JpegDecode, OutputOfExactSizeSucceedsOneByteLessIsRefused) {
  const auto jpeg = cs::make_jpeg(cs::pattern(10, 6, 12, 1), 10, 6, lossless(12, 1));
  EXPECT_EQ(run(jpeg, 6, 10, 16, 120).code, 0);
  decoded d = run(jpeg, 6, 10, 16, 119);
  EXPECT_EQ(d.code, 7);
  EXPECT_STREQ(d.status.message, "jpeg: need 120 bytes, got 119");
}

// Rows and columns of 0 or -1 are not compared to the header, but the needed size still comes from
// it: 10 x 6 x 1 = 60 bytes. So 0 or 59 bytes fail with code 7.
TEST(JpegDecode, RowsAndColumnsZeroSkipTheSizeChecksButNotTheBufferCheck) {
  const auto jpeg = cs::make_jpeg(cs::pattern(10, 6, 8, 1), 10, 6, lossy(8));
  EXPECT_EQ(run(jpeg, 0, 0, 8, 60).code, 0);
  EXPECT_EQ(run(jpeg, -1, -1, 8, 60).code, 0);
  decoded d = run(jpeg, 0, 0, 8, 0);
  EXPECT_EQ(d.code, 7);
  EXPECT_STREQ(d.status.message, "jpeg: need 60 bytes, got 0");
  d = run(jpeg, 0, 0, 8, 59);
  EXPECT_EQ(d.code, 7);
  EXPECT_STREQ(d.status.message, "jpeg: need 60 bytes, got 59");
}

// Attributes passed to the decoder against one fixed stream, with the code and the exact status
// message expected.
struct failure_case {
  const char* name;
  int32_t rows, columns, bits_allocated;
  int code;
  const char* message;
};

class JpegFailure : public ::testing::TestWithParam<failure_case> {};

// One 512-line, 64-column 12-bit lossless frame against wrong attributes.
TEST_P(JpegFailure, ReportsCodeAndMessage) {
  const failure_case& c = GetParam();
  // Function-local static: the stream is encoded once and shared by every instance of this suite.
  static const auto jpeg = cs::make_jpeg(cs::pattern(64, 256, 12, 2), 64, 256, lossless(12, 1));
  decoded d = run(jpeg, c.rows, c.columns, c.bits_allocated, 64 * 256 * 2);
  EXPECT_EQ(d.code, c.code);
  EXPECT_EQ(d.status.code, c.code);
  EXPECT_STREQ(d.status.message, c.message);
  if (c.code >= 3) {  // the header was read: its figures are reported
    EXPECT_EQ(d.status.width, 64);
    EXPECT_EQ(d.status.height, 256);
    EXPECT_EQ(d.status.precision, 12);
  } else {
    EXPECT_EQ(d.status.width, 0);
  }
}

// Codes expected here: 1 for a BitsAllocated other than 8 or 16, 4 for a size that differs from
// the header, and 5 for a precision that cannot fit 8-bit output.
const failure_case kFailures[] = {
    {"bits_allocated_12", 256, 64, 12, 1, "jpeg: BitsAllocated must be 8 or 16"},
    {"bits_allocated_32", 256, 64, 32, 1, "jpeg: BitsAllocated must be 8 or 16"},
    {"rows_differ", 512, 64, 16, 4, "jpeg: rows 256 != header 512"},
    {"columns_differ", 256, 63, 16, 4, "jpeg: columns 64 != header 63"},
    {"twelve_bits_into_eight", 256, 64, 8, 5, "jpeg: precision 12 needs BitsAllocated 16"},
};

INSTANTIATE_TEST_SUITE_P(Attributes, JpegFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Each missing argument returns 1: null input, zero input length, null output or null status. The
// message is checked after the first call.
TEST(JpegDecode, RefusesMissingArguments) {
  const auto jpeg = cs::make_jpeg(cs::pattern(8, 8, 8, 1), 8, 8, lossy(8));
  std::vector<uint8_t> out(64);
  codec_status st;
  EXPECT_EQ(nuviq_jpeg_decode(nullptr, jpeg.size(), 8, 8, 8, out.data(), 64, &st), 1);
  EXPECT_STREQ(st.message, "jpeg: empty input or output");
  EXPECT_EQ(nuviq_jpeg_decode(jpeg.data(), 0, 8, 8, 8, out.data(), 64, &st), 1);
  EXPECT_EQ(nuviq_jpeg_decode(jpeg.data(), jpeg.size(), 8, 8, 8, nullptr, 64, &st), 1);
  EXPECT_EQ(nuviq_jpeg_decode(jpeg.data(), jpeg.size(), 8, 8, 8, out.data(), 64, nullptr), 1);
}

// Streams encoded with 3 and with 4 components must both fail with code 3 and the same message,
// after the header has been read.
TEST(JpegDecode, ColourIsRefusedWithThreeComponents) {
  for (int comps : {3, 4}) {
    cs::jpeg_options o = lossy(8);
    o.components = comps;
    const auto jpeg = cs::make_jpeg(cs::pattern(16, 8, 8, 1, comps), 16, 8, o);
    ASSERT_FALSE(jpeg.empty());
    decoded d = run(jpeg, 8, 16, 8, 16 * 8 * 4);
    EXPECT_EQ(d.code, 3);
    EXPECT_EQ(d.status.components, 3);
    EXPECT_STREQ(d.status.message, "jpeg: multi-component (only grayscale supported)");
  }
}

// Six bytes with no start-of-image marker fail as a rejected header (code 2). The message is the
// fixed prefix followed by the library's own text, which must not be empty.
TEST(JpegDecode, GarbageIsRejectedWithTheLibraryText) {
  const std::vector<uint8_t> junk = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  decoded d = run(junk, 8, 8, 8, 64);
  EXPECT_EQ(d.code, 2);
  EXPECT_EQ(std::string(d.status.message).rfind("jpeg: header rejected: ", 0), 0u)
      << d.status.message;
  EXPECT_GT(std::string(d.status.message).size(), std::string("jpeg: header rejected: ").size());
}

// Every strict prefix of a valid stream fails cleanly; once the frame header
// is whole, as a failed decompression, which libjpeg's warning tells as
// data that ends early.
TEST(JpegDecode, EveryTruncatedPrefixFails) {
  // One lossy 8-bit stream, one lossy 12-bit stream and one 16-bit lossless stream, each cut at
  // many lengths.
  for (const auto& opt : {lossy(8), lossy(12), lossless(16, 1)}) {
    const auto img = cs::pattern(24, 16, opt.precision, 5);
    const auto jpeg = cs::make_jpeg(img, 24, 16, opt);
    bool saw_damage = false;
    // Each decoder instance is costly under the sanitizers: a stride through
    // the stream and its last bytes.
    for (size_t n = 1; n < jpeg.size(); n += (n + 8 >= jpeg.size() ? 1 : 23)) {
      // A fresh vector holding only the first n bytes, so the decoder has nothing past the cut to
      // read.
      std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + n);
      decoded d = run(cut, 16, 24, 16, 24 * 16 * 2);
      // A bare SOI reads as a tables-only stream with no greyscale frame.
      ASSERT_TRUE(d.code == 2 || d.code == 3 || d.code == 6 || d.code == 8)
          << "prefix " << n << ": " << d.status.message;
      // Every failure message carries the "jpeg: " prefix, whichever stage failed.
      EXPECT_EQ(std::string(d.status.message).rfind("jpeg: ", 0), 0u);
      if (d.code == 6 || d.code == 8) {
        EXPECT_EQ(std::string(d.status.message).rfind("jpeg: decompress failed: ", 0), 0u);
      }
      // saw_damage requires at least one prefix to reach code 8, so some cut must fall after the
      // frame header, where decompression runs.
      if (d.code == 8) saw_damage = true;
    }
    EXPECT_TRUE(saw_damage);
  }
}

// Data that ends before the frame is full, or holds more scan data than
// it: libjpeg warns and fills in, so the frame is refused as damaged.
TEST(JpegDecode, ScanDataShortOrPastTheFrameIsDamage) {
  // short_scan drops the last 12 bytes and appends FF D9 again. long_scan drops the final FF D9,
  // adds four bytes and puts FF D9 back after them. Both must fail with code 8.
  for (const auto& opt : {lossy(8), lossless(16, 1)}) {
    const auto jpeg = cs::make_jpeg(cs::pattern(24, 16, opt.precision, 6), 24, 16, opt);
    // Guards jpeg.end() - 12 against a stream too short to cut.
    ASSERT_GE(jpeg.size(), 40u);
    const std::vector<uint8_t> eoi = {0xFF, 0xD9};
    std::vector<uint8_t> short_scan(jpeg.begin(), jpeg.end() - 12);
    short_scan.insert(short_scan.end(), eoi.begin(), eoi.end());
    std::vector<uint8_t> long_scan(jpeg.begin(), jpeg.end() - 2);
    long_scan.insert(long_scan.end(), {0x12, 0x34, 0x56, 0x78, 0xFF, 0xD9});
    for (const auto& stream : {short_scan, long_scan}) {
      decoded d = run(stream, 16, 24, 16, 24 * 16 * 2);
      EXPECT_EQ(d.code, 8) << d.status.message;
      EXPECT_EQ(std::string(d.status.message).rfind("jpeg: decompress failed: ", 0), 0u)
          << d.status.message;
    }
  }
}

// Every JPEG syntax served is sequential or lossless, yet a progressive
// frame is decoded, as dcmtk and GDCM decode it (see JpegRoundTrip). Its
// scans are limited: a stream of thousands fails at the limit, long before
// its last scan; a hierarchical frame is refused at its header.
TEST(JpegDecode, HierarchicalFrameOrThousandsOfScansFail) {
  // The exact text expected once a progressive stream passes the scan limit; 3000 repeated scans
  // is far past it.
  constexpr char kScans[] = "jpeg: decompress failed: Progressive JPEG image has more than 100 scans";
  const auto img8 = cs::pattern(32, 24, 8, 7);
  const auto img12 = cs::pattern(32, 24, 12, 7);
  cs::jpeg_options p8 = lossy(8), p12 = lossy(12), arith = lossy(8), seq = lossy(8);
  p8.progressive = p12.progressive = arith.progressive = arith.arithmetic = true;
  const auto prog8 = cs::make_jpeg(img8, 32, 24, p8);
  const auto prog12 = cs::make_jpeg(img12, 32, 24, p12);
  const auto prog_arith = cs::make_jpeg(img8, 32, 24, arith);
  // A sequential 8-bit stream whose first FF C0 frame marker is rewritten to FF C5. The header
  // stage must refuse it.
  auto hierarchical = cs::make_jpeg(img8, 32, 24, seq);
  // The search starts at 2 to skip the start-of-image marker, and the break makes sure only the
  // first FF C0 pair changes.
  for (size_t k = 2; k + 1 < hierarchical.size(); ++k)
    if (hierarchical[k] == 0xFF && hierarchical[k + 1] == 0xC0) {
      hierarchical[k + 1] = 0xC5;  // differential sequential
      break;
    }
  ASSERT_FALSE(prog8.empty());
  ASSERT_FALSE(prog12.empty());
  ASSERT_FALSE(prog_arith.empty());
  // exact chooses the check: an exact message with kCodecLibraryFailed, or a prefix match with
  // kCodecRejected.
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
    int bits_allocated;
    const char* message;  // exact, or the prefix of the library's text
    bool exact;
  } cases[] = {
      {"progressive 8-bit, 3000 scans", cs::with_repeated_last_scan(prog8, 3000), 8, kScans, true},
      {"progressive 12-bit, 3000 scans", cs::with_repeated_last_scan(prog12, 3000), 16, kScans,
       true},
      {"progressive arithmetic, 3000 scans", cs::with_repeated_last_scan(prog_arith, 3000), 8,
       kScans, true},
      {"hierarchical", hierarchical, 8, "jpeg: header rejected: ", false},
  };
  for (const auto& c : cases) {
    // The output holds 32 x 24 x 2 bytes, which is enough for either BitsAllocated used by the
    // cases.
    decoded d = run(c.stream, 24, 32, c.bits_allocated, 32 * 24 * 2);
    EXPECT_EQ(d.code, c.exact ? kCodecLibraryFailed : kCodecRejected) << c.name;
    if (c.exact)
      EXPECT_STREQ(d.status.message, c.message) << c.name;
    else
      EXPECT_EQ(std::string(d.status.message).rfind(c.message, 0), 0u)
          << c.name << ": " << d.status.message;
  }
}

// A sequential stream with a scan repeated after its one scan is refused
// by the library, never read scan after scan.
TEST(JpegDecode, SequentialStreamWithScansRepeatedFails) {
  // Only failure with the "jpeg: " prefix is required; the code is left open.
  for (const auto& opt : {lossy(8), lossless(16, 1)}) {
    const auto jpeg = cs::make_jpeg(cs::pattern(32, 24, opt.precision, 8), 32, 24, opt);
    decoded d = run(cs::with_repeated_last_scan(jpeg, 3000), 24, 32, 16, 32 * 24 * 2);
    EXPECT_NE(d.code, 0);
    EXPECT_EQ(std::string(d.status.message).rfind("jpeg: ", 0), 0u) << d.status.message;
  }
}

// The status text is the fixed text, then ": ", then the detail. An empty or null detail drops the
// separator. With 300 'x' the text stops at 191 characters: 6 for "jpeg: " plus 185 x. A null
// status still returns the code.
TEST(FailWithInfo, FormatsTextAndDetailAndCutsAt191) {
  codec_status st{};
  EXPECT_EQ(fail_with_info(&st, 6, "jpeg: decompress failed", "bad"), 6);
  EXPECT_EQ(st.code, 6);
  EXPECT_STREQ(st.message, "jpeg: decompress failed: bad");
  fail_with_info(&st, 2, "jpegls: header rejected", "");
  EXPECT_STREQ(st.message, "jpegls: header rejected");
  fail_with_info(&st, 2, "jpegls: header rejected", nullptr);
  EXPECT_STREQ(st.message, "jpegls: header rejected");
  const std::string detail(300, 'x');
  fail_with_info(&st, 2, "jpeg", detail.c_str());
  EXPECT_EQ(std::string(st.message), "jpeg: " + std::string(185, 'x'));
  EXPECT_EQ(fail_with_info(nullptr, 4, "jpeg", "x"), 4);
}

}  // namespace

namespace {

// Offset of the Se byte of the first scan header, or 0.
size_t scan_end_offset(const std::vector<uint8_t>& jpeg) {
  // Starts after the 2-byte start-of-image marker and walks the segments by their big-endian
  // length fields.
  size_t pos = 2;
  // Stops, returning 0, at the first byte that is not FF or when fewer than 4 bytes remain.
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const size_t seg = static_cast<size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
    // A scan header is FF DA, a length, the component count Ns, Ns two-byte entries, then Ss and
    // Se. With Ns = 1 the Se byte sits at pos + 8.
    if (jpeg[pos + 1] == 0xDA) return pos + 5 + 2 * jpeg[pos + 4] + 1;
    // Skips the 2 marker bytes plus the length, which counts its own 2 bytes.
    pos += 2 + seg;
  }
  return 0;
}

// Default options give a sequential frame whose scan Se is 63. Rewriting Se to 0 must decode to
// the same output as the untouched stream, while 40 must still fail.
TEST(JpegSequentialScan, SpectralEndZeroFromOldEncodersIsMended) {
  const int w = 16, h = 16;
  for (int precision : {8, 12}) {
    cs::jpeg_options opt;
    opt.precision = precision;
    const auto jpeg = cs::make_jpeg(cs::pattern(w, h, precision, 3), w, h, opt);
    // 12-bit samples need 16-bit output; 8-bit samples fit in 8.
    const int ba = precision > 8 ? 16 : 8;
    const uint64_t bytes = static_cast<uint64_t>(w) * h * (ba / 8);
    decoded good = run(jpeg, h, w, ba, bytes);
    ASSERT_EQ(good.code, 0) << good.status.message;

    std::vector<uint8_t> bad = jpeg;
    const size_t se = scan_end_offset(bad);
    ASSERT_GT(se, 0u);
    // Confirms the offset really points at Se before it is changed.
    ASSERT_EQ(bad[se], 63);
    bad[se] = 0;
    decoded mended = run(bad, h, w, ba, bytes);
    EXPECT_EQ(mended.code, 0) << mended.status.message;
    EXPECT_EQ(mended.out, good.out) << "precision " << precision;

    // Any other bad spectral value is still refused.
    bad[se] = 40;
    EXPECT_NE(run(bad, h, w, ba, bytes).code, 0);
  }
}

}  // namespace
