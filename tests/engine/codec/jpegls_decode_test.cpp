// nuviq_jpegls_decode against streams made by CharLS's own encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "engine/codec/codec.h"
#include "support/codec_streams.h"

namespace cs = codec_streams;

namespace {

// Binds the shared fixture to nuviq_jpegls_decode, so each test passes only the stream, rows,
// columns, bits allocated and output length.
decoded run(const std::vector<uint8_t>& jls, int32_t rows, int32_t columns, int32_t ba,
            uint64_t dst_len) {
  return run_decoder(nuviq_jpegls_decode, jls, rows, columns, ba, dst_len);
}

// near is passed to the encoder and is also the largest sample error allowed on decode; 0 means an
// exact round trip.
struct round_trip_case {
  const char* name;
  int bits;
  int near;
  int bits_allocated;
};

class JpeglsRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// 37 x 21 is odd in both directions. The decode goes into exactly w x h x bps bytes, for example
// 37 x 21 x 2 = 1554 for 16-bit output. The test then checks the header figures and the worst
// error.
TEST_P(JpeglsRoundTrip, DecodesWithinTheNearLosslessBound) {
  const round_trip_case& c = GetParam();
  const int w = 37, h = 21;
  const auto img = cs::pattern(w, h, c.bits, 11);
  const auto jls = cs::make_jpegls(img, w, h, c.bits, c.near);
  ASSERT_FALSE(jls.empty());
  const int bps = c.bits_allocated / 8;
  decoded d = run(jls, h, w, c.bits_allocated, static_cast<uint64_t>(w) * h * bps);
  ASSERT_EQ(d.code, 0) << d.status.message;
  EXPECT_STREQ(d.status.message, "");
  EXPECT_EQ(d.status.width, w);
  EXPECT_EQ(d.status.height, h);
  EXPECT_EQ(d.status.precision, c.bits);
  EXPECT_EQ(d.status.components, 1);
  const auto got = cs::samples_of(d.out.data(), d.out.size(), bps);
  ASSERT_EQ(got.size(), img.size());
  int worst = 0;
  for (size_t k = 0; k < img.size(); ++k) worst = std::max(worst, std::abs(got[k] - img[k]));
  EXPECT_LE(worst, c.near);
  // When samples of 8 bits or fewer go into 16-bit output, every high byte at an odd offset must
  // be 0.
  if (bps == 2 && c.bits <= 8) {
    for (size_t k = 0; k < img.size(); ++k) EXPECT_EQ(d.out[2 * k + 1], 0);
  }
}

// Precisions of 5 and 12 bits do not fill their output bytes. The near cases pair each bound with
// 8-, 12- and 16-bit samples.
const round_trip_case kRoundTrips[] = {
    {"lossless8", 8, 0, 8},         {"lossless8_into16", 8, 0, 16},
    {"lossless5", 5, 0, 8},         {"lossless12", 12, 0, 16},
    {"lossless16", 16, 0, 16},      {"near3_8bit", 8, 3, 8},
    {"near2_8bit_into16", 8, 2, 16}, {"near5_16bit", 16, 5, 16},
    {"near1_12bit", 12, 1, 16},
};

INSTANTIATE_TEST_SUITE_P(Streams, JpeglsRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// 10 x 6 x 2 = 120 bytes are needed. With rows and columns 0 the needed size still comes from the
// header, so a zero-length buffer is told it needs 120.
TEST(JpeglsDecode, OutputOfExactSizeSucceedsOneByteLessIsRefused) {
  const auto jls = cs::make_jpegls(cs::pattern(10, 6, 12, 1), 10, 6, 12);
  EXPECT_EQ(run(jls, 6, 10, 16, 120).code, 0);
  decoded d = run(jls, 6, 10, 16, 119);
  EXPECT_EQ(d.code, 7);
  EXPECT_STREQ(d.status.message, "jpegls: need 120 bytes, got 119");
  d = run(jls, 0, 0, 16, 0);
  EXPECT_EQ(d.code, 7);
  EXPECT_STREQ(d.status.message, "jpegls: need 120 bytes, got 0");
}

// The 3 bytes past the 128 the frame needs must keep the fixture's ABh fill.
TEST(JpeglsDecode, LeavesBytesBeyondTheFrameUntouched) {
  const auto jls = cs::make_jpegls(cs::pattern(8, 8, 16, 1), 8, 8, 16);
  decoded d = run(jls, 8, 8, 16, 8 * 8 * 2 + 3);
  ASSERT_EQ(d.code, 0) << d.status.message;
  for (size_t k = 8 * 8 * 2; k < d.out.size(); ++k) EXPECT_EQ(d.out[k], 0xAB);
}

struct failure_case {
  const char* name;
  int32_t rows, columns, bits_allocated;
  int code;
  const char* message;
};

class JpeglsFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(JpeglsFailure, ReportsCodeAndMessage) {
  const failure_case& c = GetParam();
  // Function-local static: encoded once and shared by every instance of the suite.
  static const auto jls = cs::make_jpegls(cs::pattern(64, 256, 12, 2), 64, 256, 12);
  decoded d = run(jls, c.rows, c.columns, c.bits_allocated, 64 * 256 * 2);
  EXPECT_EQ(d.code, c.code);
  EXPECT_EQ(d.status.code, c.code);
  EXPECT_STREQ(d.status.message, c.message);
  // From code 3 upward the header was read, so its width, height, precision and component count
  // are in the status.
  if (c.code >= 3) {
    EXPECT_EQ(d.status.width, 64);
    EXPECT_EQ(d.status.height, 256);
    EXPECT_EQ(d.status.precision, 12);
    EXPECT_EQ(d.status.components, 1);
  }
}

const failure_case kFailures[] = {
    {"bits_allocated_12", 256, 64, 12, 1, "jpegls: BitsAllocated must be 8 or 16"},
    {"rows_differ", 512, 64, 16, 4, "jpegls: rows 256 != header 512"},
    {"columns_differ", 256, 65, 16, 4, "jpegls: columns 64 != header 65"},
    {"twelve_bits_into_eight", 256, 64, 8, 5, "jpegls: precision 12 needs BitsAllocated 16"},
};

INSTANTIATE_TEST_SUITE_P(Attributes, JpeglsFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Each missing argument returns 1: null input, zero input length, null output or null status.
TEST(JpeglsDecode, RefusesMissingArguments) {
  const auto jls = cs::make_jpegls(cs::pattern(8, 8, 8, 1), 8, 8, 8);
  std::vector<uint8_t> out(64);
  codec_status st;
  EXPECT_EQ(nuviq_jpegls_decode(nullptr, jls.size(), 8, 8, 8, out.data(), 64, &st), 1);
  EXPECT_STREQ(st.message, "jpegls: empty input or output");
  EXPECT_EQ(nuviq_jpegls_decode(jls.data(), 0, 8, 8, 8, out.data(), 64, &st), 1);
  EXPECT_EQ(nuviq_jpegls_decode(jls.data(), jls.size(), 8, 8, 8, nullptr, 64, &st), 1);
  EXPECT_EQ(nuviq_jpegls_decode(jls.data(), jls.size(), 8, 8, 8, out.data(), 64, nullptr), 1);
}

TEST(JpeglsDecode, ThreeComponentsAreRefused) {
  // A three-component stream must fail with code 3, and the status reports the 3 components read
  // from its header.
  const auto jls = cs::make_jpegls(cs::pattern(8, 8, 8, 1, 3), 8, 8, 8, 0, 3);
  ASSERT_FALSE(jls.empty());
  decoded d = run(jls, 8, 8, 8, 8 * 8 * 3);
  EXPECT_EQ(d.code, 3);
  EXPECT_EQ(d.status.components, 3);
  EXPECT_STREQ(d.status.message, "jpegls: multi-component (only grayscale supported)");
}

TEST(JpeglsDecode, GarbageIsRejectedWithTheLibraryText) {
  // The stream starts with FF D8, so the failure comes from the library's header parse. The width
  // stays 0 because no header figures were reported.
  const std::vector<uint8_t> junk = {0xFF, 0xD8, 0x00, 0x01, 0x02, 0x03};
  decoded d = run(junk, 8, 8, 8, 64);
  EXPECT_EQ(d.code, 2);
  EXPECT_EQ(std::string(d.status.message).rfind("jpegls: header rejected: ", 0), 0u)
      << d.status.message;
  EXPECT_EQ(d.status.width, 0);
}

TEST(JpeglsDecode, EveryTruncatedPrefixFails) {
  for (int bits : {8, 16}) {
    const auto jls = cs::make_jpegls(cs::pattern(24, 16, bits, 5), 24, 16, bits);
    bool saw_damage = false;
    // Tries every prefix length one byte at a time, and each must fail as a rejected header or as
    // damaged data.
    for (size_t n = 1; n < jls.size(); ++n) {
      std::vector<uint8_t> cut(jls.begin(), jls.begin() + n);
      decoded d = run(cut, 16, 24, 16, 24 * 16 * 2);
      // Cut inside the scan: damaged data, as CharLS tells it.
      ASSERT_TRUE(d.code == 2 || d.code == 8) << "prefix " << n << ": " << d.status.message;
      if (d.code == 8) {
        EXPECT_EQ(std::string(d.status.message).rfind("jpegls: decode failed: ", 0), 0u)
            << d.status.message;
        // At least one cut must land inside the scan and be reported as damage.
        saw_damage = true;
      }
    }
    EXPECT_TRUE(saw_damage);
  }
}

}  // namespace
