// Share mode end to end: archives built in code, run through the job
// driver, result ZIP read back slice by slice.
#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/byte_reader.h"
#include "engine/common/uid_root.h"
#include "engine/share/share.h"
#include "engine/multiframe/mf_fixture.h"
#include "share_fixtures.h"
#include "support/archive_contents.h"
#include "support/archive_tools.h"
#include "support/codec_streams.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"

namespace {

using share_test::element;
using share_test::find;
using share_test::list_elements;
using share_test::run_share;
using share_test::share_options;
using share_test::trimmed;

constexpr char kJpegBaseline[] = "1.2.840.10008.1.2.4.50";
constexpr char kJpegLossless[] = "1.2.840.10008.1.2.4.70";
constexpr char kJpegLs[] = "1.2.840.10008.1.2.4.80";
constexpr char kRle[] = "1.2.840.10008.1.2.5";
constexpr char kJpeg2000[] = "1.2.840.10008.1.2.4.90";

struct slice_spec {
  std::string series = "1.2.826.0.1.3680043.2.1125.3";
  std::string sop = "1.2.826.0.1.3680043.2.1125.1.1";
  std::optional<int> instance;
  std::optional<std::vector<double>> position;
  std::optional<std::vector<double>> orientation = std::vector<double>{1, 0, 0, 0, 1, 0};
  std::optional<std::vector<double>> pixel_spacing = std::vector<double>{0.5, 0.5};
  std::optional<double> thickness;
  std::optional<double> spacing;
  std::optional<std::vector<double>> imager_spacing;
  std::optional<std::string> lossy_flag;  // (0028,2110)
  std::optional<std::string> burned_in;   // (0028,0301)
  std::optional<std::string> frame_of_reference;  // (0020,0052)
  // Texts written as they are, instead of the values above.
  std::optional<std::string> instance_text;  // (0020,0013)
  std::optional<std::string> position_text;  // (0020,0032)
  std::optional<std::string> window_center;  // (0028,1050)
  std::optional<std::string> intercept;      // (0028,1052)
  std::optional<std::string> slope;          // (0028,1053)
  uint16_t rows = 4, columns = 4;
  uint16_t bits = 16, stored = 12, representation = 0;
  std::optional<uint16_t> high_bit;  // else stored - 1
  uint16_t samples = 1;
  std::string photometric = "MONOCHROME2";
  int frames = 1;
  std::string syntax = kDwExplicitLE;
  std::vector<uint16_t> pixels;        // native samples (all frames)
  std::vector<dw_bytes> fragments;     // encapsulated pixel data instead
  std::vector<uint32_t> offset_table;  // its Basic Offset Table
  bool no_pixel_data = false;          // no PixelData element at all
};

std::string ds_list(const std::vector<double>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%g", i ? "\\" : "", v[i]);
    s += buf;
  }
  return s;
}

dw_bytes make_slice(const slice_spec& s) {
  ds_writer w;
  w.uid(0x0008, 0x0016, kDwCtImageStorage).uid(0x0008, 0x0018, s.sop);
  w.text(0x0008, 0x0060, "CS", "CT");
  w.text(0x0010, 0x0010, "PN", "DOE^JANE");
  if (s.thickness) w.text(0x0018, 0x0050, "DS", ds_list({*s.thickness}));
  if (s.spacing) w.text(0x0018, 0x0088, "DS", ds_list({*s.spacing}));
  if (s.imager_spacing) w.text(0x0018, 0x1164, "DS", ds_list(*s.imager_spacing));
  w.uid(0x0020, 0x000D, "1.2.826.0.1.3680043.2.1125.2").uid(0x0020, 0x000E, s.series);
  if (s.instance_text)
    w.text(0x0020, 0x0013, "IS", *s.instance_text);
  else if (s.instance)
    w.text(0x0020, 0x0013, "IS", std::to_string(*s.instance));
  if (s.position_text)
    w.text(0x0020, 0x0032, "DS", *s.position_text);
  else if (s.position)
    w.text(0x0020, 0x0032, "DS", ds_list(*s.position));
  if (s.orientation) w.text(0x0020, 0x0037, "DS", ds_list(*s.orientation));
  if (s.frame_of_reference) w.uid(0x0020, 0x0052, *s.frame_of_reference);
  w.us(0x0028, 0x0002, s.samples).text(0x0028, 0x0004, "CS", s.photometric);
  if (s.frames > 1) w.text(0x0028, 0x0008, "IS", std::to_string(s.frames));
  w.us(0x0028, 0x0010, s.rows).us(0x0028, 0x0011, s.columns);
  if (s.pixel_spacing) w.text(0x0028, 0x0030, "DS", ds_list(*s.pixel_spacing));
  w.us(0x0028, 0x0100, s.bits).us(0x0028, 0x0101, s.stored);
  w.us(0x0028, 0x0102, s.high_bit ? *s.high_bit : static_cast<uint16_t>(s.stored - 1));
  w.us(0x0028, 0x0103, s.representation);
  if (s.burned_in) w.text(0x0028, 0x0301, "CS", *s.burned_in);
  if (s.window_center) w.text(0x0028, 0x1050, "DS", *s.window_center);
  if (s.intercept) w.text(0x0028, 0x1052, "DS", *s.intercept);
  if (s.slope) w.text(0x0028, 0x1053, "DS", *s.slope);
  if (s.lossy_flag) w.text(0x0028, 0x2110, "CS", *s.lossy_flag);
  if (!s.fragments.empty()) {
    w.encapsulated(s.fragments, s.offset_table);
  } else if (!s.no_pixel_data) {
    std::vector<uint16_t> px = s.pixels;
    if (px.empty()) px.assign(size_t{s.rows} * s.columns * s.samples * s.frames, 100);
    dw_bytes bytes;
    for (uint16_t v : px) {
      bytes.push_back(static_cast<uint8_t>(v));
      if (s.bits > 8) bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    w.pixels(bytes, s.bits);
  }
  // A Deflated file stores its data set deflated after the meta group.
  return dw_part10(s.syntax, kDwCtImageStorage, s.sop,
                   s.syntax == kDwDeflated ? dw_deflate_raw(w.out) : w.out);
}

archive_member member(const std::string& name, const slice_spec& s) {
  return {name, make_slice(s)};
}

double ds_at(const element* e, int n) {
  std::string v = trimmed(e);
  for (int i = 0; i < n; ++i) {
    const size_t p = v.find('\\');
    if (p == std::string::npos) return NAN;
    v = v.substr(p + 1);
  }
  return std::atof(v.c_str());
}

std::vector<std::vector<element>> member_elements(const share_test::share_run& run) {
  std::vector<std::vector<element>> out;
  for (size_t i = 0; i < run.members.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "case/%06zu.dcm", i + 1);
    EXPECT_EQ(run.members[i].name, name);
    out.push_back(list_elements(run.members[i].data));
  }
  return out;
}

// Three 32x32 RLE slices one above the other, "slice0" to "slice2", their
// pixels seeded from seed; streams receives each slice's RLE stream.
std::vector<archive_member> rle_stack(uint32_t seed, std::vector<dw_bytes>* streams) {
  std::vector<archive_member> members;
  for (int z = 0; z < 3; ++z) {
    slice_spec s;
    s.rows = s.columns = 32;
    s.syntax = kRle;
    s.sop = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(z + 1);
    s.position = std::vector<double>{0, 0, static_cast<double>(z)};
    s.fragments = {codec_streams::make_rle(codec_streams::pattern(32, 32, 12, seed + static_cast<uint32_t>(z)), 2)};
    streams->push_back(s.fragments[0]);
    members.push_back(member("slice" + std::to_string(z), s));
  }
  return members;
}

// A job that went through with one slice failed, noted by this line.
void expect_one_failure(const share_test::share_run& run, size_t members,
                        const std::string& note) {
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.report.failed, 1);
  EXPECT_EQ(run.members.size(), members);
  EXPECT_NE(std::string(run.report.notes).find(note + "\n"), std::string::npos)
      << run.report.notes;
}

uint16_t sample16(const element* px, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(px->value[2 * i]) |
                               (static_cast<uint8_t>(px->value[2 * i + 1]) << 8));
}

TEST(ShareRoad, SortsByPositionThenInstanceThenArchiveOrder) {
  struct order_case {
    const char* what;
    std::vector<slice_spec> slices;  // in archive order
    std::vector<std::string> expected_instance;  // of members 1, 2, 3
  };
  auto at_z = [](int instance, double z) {
    slice_spec s;
    s.instance = instance;
    s.position = std::vector<double>{0, 0, z};
    return s;
  };
  auto numbered = [](int instance) {
    slice_spec s;
    s.instance = instance;
    return s;
  };
  auto plain = [](int rows) {
    slice_spec s;
    s.rows = static_cast<uint16_t>(rows);
    return s;
  };
  const order_case cases[] = {
      {"position along the normal", {at_z(1, 10), at_z(2, 0), at_z(3, 5)}, {"2", "3", "1"}},
      {"instance number", {numbered(3), numbered(1), numbered(2)}, {"1", "2", "3"}},
      {"archive order", {plain(3), plain(1), plain(2)}, {}},
  };
  for (const order_case& c : cases) {
    std::vector<archive_member> members;
    for (size_t i = 0; i < c.slices.size(); ++i)
      members.push_back(member("s/IM" + std::to_string(i), c.slices[i]));
    const auto run = run_share(members, share_options(30, 1, 1), "order");
    ASSERT_EQ(run.rc, 0) << c.what << ": " << run.message;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), 3u) << c.what;
    for (size_t i = 0; i < 3; ++i) {
      if (!c.expected_instance.empty())
        EXPECT_EQ(trimmed(find(els[i], 0x0020, 0x0013)), c.expected_instance[i]) << c.what;
      else
        EXPECT_EQ(find(els[i], 0x0028, 0x0010)->value[0], "\x03\x01\x02"[i])
            << c.what;
    }
  }
}

TEST(ShareRoad, ChoosesTheLargestSeriesAndTheFirstOnATie) {
  auto series = [](const std::string& uid, uint16_t rows, int count, int first_ordinal) {
    std::vector<archive_member> m;
    for (int i = 0; i < count; ++i) {
      slice_spec s;
      s.series = uid;
      s.sop = uid + "." + std::to_string(first_ordinal + i);
      s.rows = rows;
      s.instance = i + 1;
      m.push_back(member("x/" + uid + "-" + std::to_string(first_ordinal + i), s));
    }
    return m;
  };
  slice_spec colour;
  colour.samples = 3;
  colour.photometric = "RGB";
  colour.bits = 8;
  colour.stored = 8;

  std::vector<archive_member> members = series("1.1", 4, 3, 0);
  for (auto& m : series("2.2", 6, 5, 3)) members.push_back(m);
  members.push_back(member("x/colour", colour));
  auto run = run_share(members, share_options(30, 1, 1), "series");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.report.series, 1);
  EXPECT_EQ(run.report.series_slices, 5);
  EXPECT_EQ(run.report.skipped_color, 1);
  EXPECT_EQ(run.report.dicom, 8);
  EXPECT_EQ(run.report.entries, 9);
  ASSERT_EQ(run.members.size(), 5u);
  EXPECT_EQ(find(list_elements(run.members[0].data), 0x0028, 0x0010)->value[0], 6);

  // Tie: 4 and 4, the series met first in the archive wins.
  members = series("3.3", 7, 2, 0);
  for (auto& m : series("4.4", 5, 4, 2)) members.push_back(m);
  for (auto& m : series("3.3", 7, 2, 6)) members.push_back(m);
  run = run_share(members, share_options(30, 1, 1), "tie");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.report.series_slices, 4);
  ASSERT_EQ(run.members.size(), 4u);
  EXPECT_EQ(find(list_elements(run.members[0].data), 0x0028, 0x0010)->value[0], 7);
}

TEST(ShareRoad, StrideSpacingAndTheFallbackNote) {
  std::vector<archive_member> members;
  for (int i = 5; i >= 0; --i) {  // reverse archive order
    slice_spec s;
    s.instance = i + 1;
    s.position = std::vector<double>{0, 0, 1.25 * i};
    members.push_back(member("s/" + std::to_string(i), s));
  }
  // Forced factor 1 and stride 2: slices 1, 3, 5; spacing from the keys.
  auto run = run_share(members, share_options(30, 1, 2), "stride");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.report.factor, 1);
  EXPECT_EQ(run.report.stride, 2);
  EXPECT_STREQ(run.report.notes, "");
  auto els = member_elements(run);
  ASSERT_EQ(els.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(trimmed(find(els[i], 0x0020, 0x0013)), std::to_string(2 * i + 1));
    EXPECT_EQ(trimmed(find(els[i], 0x0018, 0x0050)), "2.500000");
    EXPECT_EQ(trimmed(find(els[i], 0x0018, 0x0088)), "2.500000");
  }

  // A forced stride as large as an int holds keeps the first slice only:
  // no thickness of its own, and the stack's spacing.
  run = run_share(members, share_options(30, 1, INT_MAX), "hugestride");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.report.stride, INT_MAX);
  ASSERT_EQ(member_elements(run).size(), 1u);
  EXPECT_EQ(trimmed(find(member_elements(run)[0], 0x0020, 0x0013)), "1");
  EXPECT_EQ(find(member_elements(run)[0], 0x0018, 0x0050), nullptr);
  EXPECT_EQ(trimmed(find(member_elements(run)[0], 0x0018, 0x0088)), "1.250000");

  // Automatic: 6 small slices fit the target whole.
  run = run_share(members, share_options(30), "fallback");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.report.factor, 1);
  EXPECT_EQ(run.report.stride, 1);
  EXPECT_STREQ(run.report.notes, "");
  EXPECT_EQ(run.members.size(), 6u);

  // A lone kept slice keeps its own thickness; its spacing is the stack's
  // (here the thickness, without positions or a spacing above 0).
  members.clear();
  for (int i = 0; i < 3; ++i) {
    slice_spec s;
    s.instance = i + 1;
    s.thickness = 0.75;
    s.spacing = 0;
    members.push_back(member("t/" + std::to_string(i), s));
  }
  run = run_share(members, share_options(30, 1, 3), "thickness");
  ASSERT_EQ(run.rc, 0) << run.message;
  els = member_elements(run);
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(trimmed(find(els[0], 0x0018, 0x0050)), "0.75");
  EXPECT_EQ(trimmed(find(els[0], 0x0018, 0x0088)), "0.750000");
  members.clear();
  slice_spec lone;  // one slice: no second key to measure from
  lone.spacing = 0;
  members.push_back(member("u/0", lone));
  run = run_share(members, share_options(30, 1, 1), "nospacing");
  els = member_elements(run);
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(trimmed(find(els[0], 0x0018, 0x0088)), "0");
  EXPECT_EQ(find(els[0], 0x0018, 0x0050), nullptr);
}

// Slice Thickness and Spacing Between Slices of a share slice are the
// distance along the normal between the written positions of neighbouring
// kept slices, whatever an older header says (a reslice keeps the old
// value): axial, oblique, gantry-tilted, in either archive order, strides
// 1 to 3. A header that agrees with the positions is written as before,
// a tilted gantry's table feed too (centre to centre).
TEST(ShareRoad, WrittenSpacingIsTheDistanceOfTheWrittenPositions) {
  struct series_case {
    const char* what;
    std::vector<double> orientation;
    std::vector<double> step;  // position change from one slice to the next
    std::optional<double> declared;
    std::optional<double> thickness;
    bool reversed;  // archive order from the last slice
    double distance;  // along the normal, per slice
    bool centres = false;  // the distance is centre to centre
  };
  const series_case cases[] = {
      {"axial, stale header", {1, 0, 0, 0, 1, 0}, {0, 0, 1.25}, 2.0, 2.0, false, 1.25},
      {"axial, stale header, reversed", {1, 0, 0, 0, 1, 0}, {0, 0, 1.25}, 2.0, 2.0, true, 1.25},
      {"oblique, stale header", {1, 0, 0, 0, 0.6, 0.8}, {0, -1.0, 0.75}, 2.0, {}, false, 1.25},
      {"gantry tilt, stale header", {1, 0, 0, 0, 0.8, 0.6}, {0, 0, 1.5625}, 2.0, 2.0, true, 1.25},
      {"gantry tilt, no header", {1, 0, 0, 0, 0.8, 0.6}, {0, 0, 1.5625}, {}, 2.0, false, 1.25},
      {"gantry tilt, header with the table feed", {1, 0, 0, 0, 0.8, 0.6}, {0, 0, 1.5625}, 1.5625,
       1.5625, true, 1.5625, true},
      {"axial, agreeing header", {1, 0, 0, 0, 1, 0}, {0, 0, 0.625}, 0.625, 1.0, false, 0.625},
      {"axial, no header", {1, 0, 0, 0, 1, 0}, {0, 0, 0.5}, {}, 3.0, true, 0.5},
  };
  for (const series_case& c : cases) {
    const double* o = c.orientation.data();
    const double n[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5],
                         o[0] * o[4] - o[1] * o[3]};
    std::vector<archive_member> members;
    for (int k = 0; k < 7; ++k) {
      const int i = c.reversed ? 6 - k : k;
      slice_spec s;
      s.sop = "1.2.3.4." + std::to_string(i + 1);
      s.instance = i + 1;
      s.position = std::vector<double>{-100.5 + i * c.step[0], 20.25 + i * c.step[1],
                                       30 + i * c.step[2]};
      s.orientation = c.orientation;
      s.spacing = c.declared;
      s.thickness = c.thickness;
      members.push_back(member("s/" + std::to_string(k), s));
    }
    for (int stride = 1; stride <= 3; ++stride) {
      SCOPED_TRACE(std::string(c.what) + ", stride " + std::to_string(stride));
      const auto run = run_share(members, share_options(30, 1, stride), "spacing");
      ASSERT_EQ(run.rc, 0) << run.message;
      const auto els = member_elements(run);
      ASSERT_EQ(els.size(), static_cast<size_t>((7 + stride - 1) / stride));
      char want[32];
      std::snprintf(want, sizeof want, "%.6f", c.distance * stride);
      for (size_t m = 0; m < els.size(); ++m) {
        EXPECT_EQ(trimmed(find(els[m], 0x0018, 0x0088)), want) << m;
        EXPECT_EQ(trimmed(find(els[m], 0x0018, 0x0050)), want) << m;
        if (m == 0) continue;
        double along = 0, centres = 0;
        for (int k = 0; k < 3; ++k) {
          const double d = ds_at(find(els[m], 0x0020, 0x0032), k) -
                           ds_at(find(els[m - 1], 0x0020, 0x0032), k);
          along += n[k] * d;
          centres += d * d;
        }
        EXPECT_NEAR(c.centres ? std::sqrt(centres) : along, c.distance * stride, 1e-6) << m;
      }
    }
  }
}

// An enhanced CT file of 4 x 4 unsigned 16-bit frames with the given
// shared and per-frame functional groups and native pixel data.
dw_bytes enhanced_ct(int frames, const dw_bytes& shared, const std::vector<dw_bytes>& items,
                     const dw_bytes& pixels) {
  ds_writer w;
  w.uid(0x0008, 0x0016, kDwEnhancedCtStorage).uid(0x0008, 0x0018, "1.2.3.4.5");
  w.uid(0x0020, 0x000D, "1.2.3.4.1").uid(0x0020, 0x000E, "1.2.3.4.2");
  w.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
  w.text(0x0028, 0x0008, "IS", std::to_string(frames));
  w.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4);
  w.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 16).us(0x0028, 0x0102, 15);
  w.us(0x0028, 0x0103, 0);
  w.sequence(0x5200, 0x9229, {shared}, false);
  w.sequence(0x5200, 0x9230, items, false);
  w.pixels(pixels, 16);
  return dw_part10(kDwExplicitLE, kDwEnhancedCtStorage, "1.2.3.4.5", w.out);
}

// An enhanced export with a private per-frame sequence holding its own,
// shifted Image Position and a stale Spacing Between Slices in its Pixel
// Measures: the share slices lie where the Plane Position Sequence says,
// as far apart as they say.
TEST(ShareRoad, EnhancedSourceGeometryComesFromItsStandardGroups) {
  using mf_test::el;
  constexpr int kFrames = 4;
  std::vector<dw_bytes> items;
  for (int f = 0; f < kFrames; ++f) {
    const std::string z = std::to_string(10 + 1.25 * f);
    const dw_bytes vendor = mf_test::private_group(
        mf_test::cat({el(0x0020, 0x0032, "DS", "-129.2447\\-121.7766\\" + z),
                      el(0x0018, 0x0088, "DS", "2")}));
    const dw_bytes standard = mf_test::position_group("-127.2447\\-119.7766\\" + z);
    // The vendor's sequence after the standard one, or before it.
    items.push_back(dw_item(f % 2 ? mf_test::cat({standard, vendor})
                                  : mf_test::cat({vendor, standard})));
  }
  const dw_bytes shared = dw_item(mf_test::cat(
      {mf_test::group(0x0028, 0x9110, mf_test::cat({el(0x0018, 0x0050, "DS", "2"),
                                                    el(0x0018, 0x0088, "DS", "2"),
                                                    el(0x0028, 0x0030, "DS", "0.5\\0.5")})),
       mf_test::orientation_group("1\\0\\0\\0\\1\\0")}));
  const dw_bytes file = enhanced_ct(kFrames, shared, items, dw_bytes(kFrames * 32, 1));

  const auto run = run_share({{"enhanced.dcm", file}}, share_options(30, 2, 1), "vendor");
  ASSERT_EQ(run.rc, 0) << run.message;
  const auto els = member_elements(run);
  ASSERT_EQ(els.size(), static_cast<size_t>(kFrames)) << run.report.notes;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    // h = 0.5: a quarter millimetre along the row and down the column.
    const element* position = find(els[f], 0x0020, 0x0032);
    EXPECT_NEAR(ds_at(position, 0), -127.2447 + 0.25, 1e-6);
    EXPECT_NEAR(ds_at(position, 1), -119.7766 + 0.25, 1e-6);
    EXPECT_NEAR(ds_at(position, 2), 10 + 1.25 * f, 1e-6);
    EXPECT_EQ(trimmed(find(els[f], 0x0018, 0x0088)), "1.250000");
    EXPECT_EQ(trimmed(find(els[f], 0x0018, 0x0050)), "1.250000");
    EXPECT_EQ(trimmed(find(els[f], 0x0028, 0x0030)), "1.000000\\1.000000");
  }
}

// A series that is not one stack goes out as its largest group of slices
// with one orientation, one slice per position (the first by the sort
// order), the rest counted in one note; the factor and stride are planned
// for what is kept.
TEST(ShareRoad, OneOrientationAndOneSlicePerPosition) {
  const std::vector<double> axial = {1, 0, 0, 0, 1, 0};
  auto at = [](int instance, double z, std::vector<double> orientation) {
    slice_spec s;
    s.instance = instance;
    s.sop = "1.2.3.5." + std::to_string(instance);
    s.position = std::vector<double>{-10, -20, z};
    s.orientation = orientation;
    s.pixels.assign(16, static_cast<uint16_t>(instance));
    return s;
  };
  struct stack_case {
    const char* what;
    std::vector<slice_spec> slices;  // in archive order
    job_options options;
    std::vector<int> instances;  // written, in order
    int left_out;
    std::string spacing;  // of every member
    int factor = 1;
  };
  std::vector<stack_case> cases;
  {
    // Radial: five parallel slices, six planes through the same axis.
    stack_case c{"radial", {}, share_options(30, 1, 1), {2, 4, 6, 8, 10}, 6, "2.000000"};
    for (int i = 0; i < 11; ++i) {
      if (i % 2 == 0) {
        const double a = 0.25 * (i + 1);
        c.slices.push_back(at(i + 1, 3.0 * i, {std::cos(a), std::sin(a), 0, 0, 0, -1}));
      } else {
        c.slices.push_back(at(i + 1, 1.0 * i, axial));
      }
    }
    cases.push_back(c);
  }
  {
    // Magnitude and field map at the same eight positions: the magnitude
    // (instances 1 to 8) goes out, once per position, at either stride.
    stack_case c{"two images at each position", {}, share_options(30, 1, 1),
                 {1, 2, 3, 4, 5, 6, 7, 8}, 8, "1.250000"};
    for (int i = 7; i >= 0; --i) {
      c.slices.push_back(at(9 + i, 1.25 * i, axial));
      c.slices.push_back(at(1 + i, 1.25 * i, axial));
    }
    cases.push_back(c);
    c.what = "two images at each position, stride 2";
    c.options = share_options(30, 1, 2);
    c.instances = {1, 3, 5, 7};
    c.spacing = "2.500000";
    cases.push_back(c);
    // Fourteen slices, seven positions: the seven kept fit the size aim
    // whole.
    c.what = "the size plan counts the kept slices";
    c.slices.resize(14);
    c.options = share_options(30);
    c.instances = {2, 3, 4, 5, 6, 7, 8};
    c.left_out = 7;
    c.spacing = "1.250000";
    c.factor = 1;
    cases.push_back(c);
  }
  {
    // Orientations within the tolerance are one; a tie goes to the group
    // met first; one slice is a package.
    const std::vector<double> near = {1, 0.00005, 0, 0, 1, -0.00005};
    stack_case c{"orientations within rounding", {at(1, 0, axial), at(2, 2, near), at(3, 4, axial)},
                 share_options(30, 1, 1), {1, 2, 3}, 0, "2.000000"};
    cases.push_back(c);
    const std::vector<double> oblique = {1, 0, 0, 0, 0.6, -0.8};
    c = {"a tie", {at(1, 0, oblique), at(2, 0, axial), at(3, 2, axial), at(4, 2, oblique)},
         share_options(30, 1, 1), {1, 4}, 2, "1.200000"};
    cases.push_back(c);
    c = {"one slice of each", {at(1, 0, oblique), at(2, 0, axial)}, share_options(30, 1, 1), {1},
         1, "0"};
    cases.push_back(c);
  }
  for (const stack_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<archive_member> members;
    for (size_t i = 0; i < c.slices.size(); ++i)
      members.push_back(member("r/IM" + std::to_string(i), c.slices[i]));
    const auto run = run_share(members, c.options, "stack");
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.series_slices, static_cast<int>(c.slices.size()));
    EXPECT_EQ(run.report.factor, c.factor);
    const std::string note = "序列里有 " + std::to_string(c.left_out) + " 层方向不同或位置重复，未写入\n";
    EXPECT_EQ(std::string(run.report.notes).find(note) != std::string::npos, c.left_out > 0)
        << run.report.notes;
    EXPECT_EQ(std::string(run.report.notes).find("不均匀"), std::string::npos) << run.report.notes;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), c.instances.size());
    for (size_t m = 0; m < els.size(); ++m) {
      EXPECT_EQ(trimmed(find(els[m], 0x0020, 0x0013)), std::to_string(c.instances[m])) << m;
      for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(ds_at(find(els[m], 0x0020, 0x0037), k),
                    ds_at(find(els[0], 0x0020, 0x0037), k), 1e-4)
            << m;
      if (c.spacing == "0") {
        EXPECT_EQ(find(els[m], 0x0018, 0x0088), nullptr);
      } else {
        EXPECT_EQ(trimmed(find(els[m], 0x0018, 0x0088)), c.spacing) << m;
      }
    }
  }
}

// Magnitude and field-map frames of one enhanced file at the same
// positions: one frame per position, the first of each.
TEST(ShareRoad, EnhancedFramesAtOnePositionGoOutOnce) {
  using mf_test::el;
  constexpr int kFrames = 8;
  std::vector<dw_bytes> items;
  for (int f = 0; f < kFrames; ++f)
    items.push_back(dw_item(
        mf_test::position_group("-10\\-20\\" + std::to_string(10 + 1.25 * (f % 4)))));
  const dw_bytes shared = dw_item(mf_test::cat({mf_test::measures_group("0.5\\0.5", "1.25"),
                                                mf_test::orientation_group("1\\0\\0\\0\\1\\0")}));
  dw_bytes px;
  for (int f = 0; f < kFrames; ++f)
    for (int i = 0; i < 16; ++i) {
      px.push_back(static_cast<uint8_t>(f + 1));
      px.push_back(0);
    }
  const dw_bytes file = enhanced_ct(kFrames, shared, items, px);
  const auto run = run_share({{"enhanced.dcm", file}}, share_options(30, 1, 1), "mag-fieldmap");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_NE(std::string(run.report.notes).find("序列里有 4 层方向不同或位置重复，未写入\n"),
            std::string::npos)
      << run.report.notes;
  const auto els = member_elements(run);
  ASSERT_EQ(els.size(), 4u);
  for (int m = 0; m < 4; ++m) {
    EXPECT_EQ(sample16(find(els[m], 0x7FE0, 0x0010), 0), m + 1) << m;
    EXPECT_NEAR(ds_at(find(els[m], 0x0020, 0x0032), 2), 10 + 1.25 * m, 1e-6) << m;
    EXPECT_EQ(trimmed(find(els[m], 0x0018, 0x0088)), "1.250000") << m;
  }
}

// Spacing Between Slices and Slice Thickness are the median distance of
// the kept slices' neighbours; gaps more than 10 % off it are reported.
TEST(ShareRoad, UnevenSpacingIsTheMedianAndReported) {
  struct uneven_case {
    const char* what;
    std::vector<double> z;
    std::optional<double> declared;
    int stride;
    std::string written;
    std::string note;  // "" for none
  } const cases[] = {
      {"files missing from an export", {-99.48, 103.02, 104.27, 105.52}, 2.5, 1, "1.250000",
       "层间距不均匀（1.25–202.5 mm），按 1.25 mm 写入\n"},
      {"files missing from an export, stride 2", {-99.48, 103.02, 104.27, 105.52}, 2.5, 2,
       "203.750000", ""},
      {"files missing from an export, stride 3", {-99.48, 103.02, 104.27, 105.52}, {}, 3,
       "205.000000", ""},
      {"gaps of 1, 2, 1.5, 2.5 and 3 mm", {0, 1, 3, 4.5, 7, 10}, {}, 1, "2.000000",
       "层间距不均匀（1–3 mm），按 2 mm 写入\n"},
      {"gaps of 1, 2, 1.5, 2.5 and 3 mm, stride 2", {0, 1, 3, 4.5, 7, 10}, 2.0, 2, "3.500000",
       "层间距不均匀（3–4 mm），按 3.5 mm 写入\n"},
      {"even", {0, 1.25, 2.5, 3.75}, 1.25, 1, "1.250000", ""},
  };
  for (const uneven_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<archive_member> members;
    for (size_t i = 0; i < c.z.size(); ++i) {
      slice_spec s;
      s.instance = static_cast<int>(i) + 1;
      s.sop = "1.2.3.6." + std::to_string(i);
      s.position = std::vector<double>{0, 0, c.z[i]};
      s.spacing = c.declared;
      s.thickness = c.declared;
      members.push_back(member("u/IM" + std::to_string(i), s));
    }
    const auto run = run_share(members, share_options(30, 1, c.stride), "uneven");
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(std::string(run.report.notes), c.note);
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), (c.z.size() + c.stride - 1) / c.stride);
    for (const auto& e : els) {
      EXPECT_EQ(trimmed(find(e, 0x0018, 0x0088)), c.written);
      EXPECT_EQ(trimmed(find(e, 0x0018, 0x0050)), c.written);
    }
  }
}

TEST(ShareRoad, DownsampledGeometryIsShiftedHalfABlock) {
  slice_spec s;
  s.rows = s.columns = 8;
  s.position = std::vector<double>{-100, -100, 50};
  s.pixel_spacing = std::vector<double>{0.4, 0.5};
  slice_spec flat = s;
  flat.orientation.reset();
  flat.sop = "1.2.3.99";
  flat.position = std::vector<double>{-100, -100, 51};
  auto run = run_share({member("a", s)}, share_options(30, 4, 1), "geom");
  ASSERT_EQ(run.rc, 0) << run.message;
  auto els = member_elements(run);
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(trimmed(find(els[0], 0x0020, 0x0032)), "-99.250000\\-99.400000\\50.000000");
  EXPECT_EQ(trimmed(find(els[0], 0x0028, 0x0030)), "1.600000\\2.000000");
  EXPECT_EQ(find(els[0], 0x0028, 0x0010)->value, std::string("\x02\x00", 2));
  // Without orientation: the source's position, copied unchanged.
  run = run_share({member("b", flat)}, share_options(30, 4, 1), "geom-flat");
  ASSERT_EQ(run.rc, 0) << run.message;
  els = member_elements(run);
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(trimmed(find(els[0], 0x0020, 0x0032)), "-100\\-100\\51");
}

// A Pixel Spacing that cannot be scaled (one value, zero) is left out of
// the slice rather than copied F times too small, and moves no position;
// Imager Pixel Spacing alike.
TEST(ShareRoad, SpacingThatIsNoLengthIsLeftOut) {
  struct spacing_case {
    const char* pixel;
    const char* imager;
  } const cases[] = {{"0.5", "0.5\\0"}, {"0\\0.5", "0.5"}};
  for (const spacing_case& c : cases) {
    SCOPED_TRACE(c.pixel);
    ds_writer w;
    w.uid(0x0008, 0x0016, kDwCtImageStorage).uid(0x0008, 0x0018, "1.2.3.7");
    w.text(0x0018, 0x1164, "DS", c.imager);
    w.text(0x0020, 0x0032, "DS", "-100\\-100\\50").text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    w.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4).text(0x0028, 0x0030, "DS", c.pixel);
    w.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 12).us(0x0028, 0x0102, 11).us(0x0028, 0x0103, 0);
    w.pixels(dw_bytes(32, 1), 16);
    const auto run = run_share(
        {{"one", dw_part10(kDwExplicitLE, kDwCtImageStorage, "1.2.3.7", w.out)}},
        share_options(30, 2, 1), "nolength");
    ASSERT_EQ(run.rc, 0) << run.message;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), 1u) << run.report.notes;
    EXPECT_EQ(find(els[0], 0x0028, 0x0030), nullptr);
    EXPECT_EQ(find(els[0], 0x0018, 0x1164), nullptr);
    EXPECT_EQ(trimmed(find(els[0], 0x0020, 0x0032)), "-100\\-100\\50");
  }
}

TEST(ShareRoad, EightBitSignedAndNarrowedSeries) {
  // 8-bit reference slice, then a 16-bit slice of the same series.
  slice_spec eight;
  eight.bits = 8;
  eight.stored = 8;
  eight.rows = eight.columns = 2;
  eight.instance = 1;
  eight.pixels = {10, 20, 30, 41};
  slice_spec wide = eight;
  wide.bits = 16;
  wide.stored = 16;
  wide.instance = 2;
  wide.sop = "1.2.3.2";
  wide.pixels = {1000, 1000, 1000, 1000};
  slice_spec negative = wide;
  negative.representation = 1;
  negative.instance = 3;
  negative.sop = "1.2.3.3";
  negative.pixels = {0xFFFF, 0xFFFE, 0xFFFE, 0xFFFE};
  auto run = run_share({member("a", eight), member("b", wide)}, share_options(30, 2, 1), "eight");
  ASSERT_EQ(run.rc, 0) << run.message;
  auto els = member_elements(run);
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(find(els[0], 0x7FE0, 0x0010)->vr, "OB");
  EXPECT_EQ(find(els[0], 0x7FE0, 0x0010)->value, std::string("\x19\x00", 2));  // 25.25 -> 25
  EXPECT_EQ(find(els[1], 0x7FE0, 0x0010)->value, std::string("\xFF\x00", 2));  // limited
  // Each file's bit attributes describe the pixels it holds: the narrowed
  // slice says 8 unsigned bits, the 8-bit one keeps its own.
  const auto us = [](const std::vector<element>& e, uint16_t tag) {
    const element* el = find(e, 0x0028, tag);
    return el ? static_cast<int>(static_cast<uint8_t>(el->value[0]) |
                                 static_cast<uint8_t>(el->value[1]) << 8)
              : -1;
  };
  for (const auto& e : els) {
    EXPECT_EQ(us(e, 0x0100), 8);
    EXPECT_EQ(us(e, 0x0101), 8);
    EXPECT_EQ(us(e, 0x0102), 7);
    EXPECT_EQ(us(e, 0x0103), 0);
  }

  // The other way round: an 8-bit slice in a 16-bit series is widened and
  // keeps its stored bits under 16 allocated.
  slice_spec first_wide = wide;
  first_wide.instance = 1;
  slice_spec then_eight = eight;
  then_eight.instance = 2;
  then_eight.sop = "1.2.3.4";
  run = run_share({member("w", first_wide), member("e", then_eight)}, share_options(30, 2, 1),
                  "widened");
  ASSERT_EQ(run.rc, 0) << run.message;
  els = member_elements(run);
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(find(els[1], 0x7FE0, 0x0010)->vr, "OW");
  EXPECT_EQ(sample16(find(els[1], 0x7FE0, 0x0010), 0), 25);
  EXPECT_EQ(us(els[1], 0x0100), 16);
  EXPECT_EQ(us(els[1], 0x0101), 8);
  EXPECT_EQ(us(els[1], 0x0102), 7);

  // Samples wider than 16 bits are not read as halves of their words.
  slice_spec deep = wide;
  deep.bits = 32;
  deep.stored = 32;
  deep.instance = 1;
  run = run_share({member("deep", deep)}, share_options(30, 2, 1), "deep");
  EXPECT_EQ(run.rc, -1);
  EXPECT_STREQ(run.message, "所选序列的 1 层都无法读取：不支持的位深：32 位");
  EXPECT_TRUE(run.members.empty());
  EXPECT_EQ(run.report.failed, 1);
  EXPECT_STREQ(run.report.notes, "deep：不支持的位深：32 位\n");

  // A signed 16-bit series: means rounded away from zero, written as words.
  negative.instance = 1;
  run = run_share({member("n", negative)}, share_options(30, 2, 1), "signed");
  ASSERT_EQ(run.rc, 0) << run.message;
  els = member_elements(run);
  ASSERT_EQ(els.size(), 1u);
  const element* px = find(els[0], 0x7FE0, 0x0010);
  EXPECT_EQ(px->vr, "OW");
  EXPECT_EQ(sample16(px, 0), 0xFFFE);  // -1.75 -> -2
}

// A signed 12-bit series stored sign-extended and the same series stored
// with the bits above Bits Stored clear give the same slices: an air/tissue
// edge averages to 0, uniform blocks keep their value.
TEST(ShareRoad, SignedTwelveBitSlicesDoNotDependOnSignExtension) {
  const int16_t values[4][4] = {{-1000, -1000, -1000, 1000},
                                {-1000, -1000, -1000, 1000},
                                {1000, 1000, 1000, 1000},
                                {1000, 1000, 1000, 1000}};
  std::vector<std::vector<element>> results[2];
  for (int extended = 0; extended < 2; ++extended) {
    std::vector<archive_member> members;
    for (int i = 0; i < 2; ++i) {
      slice_spec s;
      s.representation = 1;
      s.instance = i + 1;
      s.sop = "1.2.3." + std::to_string(i);
      s.position = std::vector<double>{0, 0, 1.0 * i};
      for (const auto& row : values)
        for (int16_t v : row)
          s.pixels.push_back(extended ? static_cast<uint16_t>(v)
                                      : static_cast<uint16_t>(v & 0x0FFF));
      members.push_back(member("s12/IM" + std::to_string(i), s));
    }
    const auto run = run_share(members, share_options(30, 2, 1), "signed12");
    ASSERT_EQ(run.rc, 0) << run.message;
    results[extended] = member_elements(run);
    ASSERT_EQ(results[extended].size(), 2u) << run.report.notes;
  }
  const std::set<uint32_t> drawn = {0x00020003, 0x00080018, 0x00100020,
                                    0x0020000D, 0x0020000E, 0x00200052};
  for (size_t m = 0; m < 2; ++m) {
    const auto& plain = results[0][m];
    const auto& extended = results[1][m];
    ASSERT_EQ(plain.size(), extended.size());
    for (size_t k = 0; k < plain.size(); ++k) {
      EXPECT_EQ(plain[k].tag(), extended[k].tag());
      if (!drawn.count(plain[k].tag())) {
        EXPECT_EQ(plain[k].value, extended[k].value) << std::hex << plain[k].tag();
      }
    }
    const element* px = find(extended, 0x7FE0, 0x0010);
    ASSERT_EQ(px->value.size(), 8u);
    EXPECT_EQ(sample16(px, 0), 0xFC18);  // -1000
    EXPECT_EQ(sample16(px, 1), 0);       // -1000 beside +1000
    EXPECT_EQ(sample16(px, 2), 1000);
    EXPECT_EQ(sample16(px, 3), 1000);
  }
}

// Twelve stored bits give the same slice wherever they sit in the word and
// whatever fills the bits around them; the slice says High Bit 11.
TEST(ShareRoad, StoredBitsAnywhereInTheWordGiveTheSameSlice) {
  const int16_t values[16] = {-1000, -1000, -1000, 1000, -1000, -1000, -1000, 1000,
                              2047,  2047,  -2048, -2048, 0,    1,     -1,    0};
  struct layout_case {
    const char* what;
    uint16_t representation;
    uint16_t high_bit;
    uint16_t (*word)(int16_t v);
  } const cases[] = {
      {"signed, low bits", 1, 11, [](int16_t v) { return static_cast<uint16_t>(v & 0x0FFF); }},
      {"signed, sign-extended", 1, 11, [](int16_t v) { return static_cast<uint16_t>(v); }},
      {"signed, high bits", 1, 15,
       [](int16_t v) { return static_cast<uint16_t>((v << 4) | 0x5); }},
      {"unsigned, low bits", 0, 11,
       [](int16_t v) { return static_cast<uint16_t>((v + 2048) & 0x0FFF); }},
      {"unsigned, bits above", 0, 11,
       [](int16_t v) { return static_cast<uint16_t>(((v + 2048) & 0x0FFF) | 0xA000); }},
      {"unsigned, high bits", 0, 15,
       [](int16_t v) { return static_cast<uint16_t>(((v + 2048) << 4) | 0x3); }},
      {"unsigned, middle bits", 0, 13,
       [](int16_t v) { return static_cast<uint16_t>(((v + 2048) << 2) | 0xC003); }},
  };
  std::string expected[2];  // PixelData by representation, from the first case of each
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.what);
    slice_spec s;
    s.representation = c.representation;
    s.high_bit = c.high_bit;
    for (int16_t v : values) s.pixels.push_back(c.word(v));
    const auto run = run_share({member("hb", s)}, share_options(30, 2, 1), "highbit");
    ASSERT_EQ(run.rc, 0) << run.message;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), 1u) << run.report.notes;
    EXPECT_EQ(find(els[0], 0x0028, 0x0102)->value, std::string("\x0b\x00", 2));
    EXPECT_EQ(find(els[0], 0x0028, 0x0101)->value, std::string("\x0c\x00", 2));
    const std::string& px = find(els[0], 0x7FE0, 0x0010)->value;
    std::string& want = expected[c.representation];
    if (want.empty()) want = px;
    EXPECT_EQ(px, want);
  }
  // -1000 beside +1000 averages to 0; unsigned, 1048 beside 3048 to 2048.
  ASSERT_EQ(expected[1].size(), 8u);
  EXPECT_EQ(expected[1].substr(0, 4), std::string("\x18\xFC\x00\x00", 4));
  EXPECT_EQ(expected[0].substr(0, 4), std::string("\x18\x04\x00\x08", 4));
}

// One-byte signed slices keep their negative values; a wider signed slice
// narrowed into an 8-bit series is limited to 0 to 255.
TEST(ShareRoad, EightBitSignedSlicesKeepTheirNegativeValues) {
  slice_spec eight;
  eight.bits = eight.stored = 8;
  eight.representation = 1;
  eight.rows = eight.columns = 2;
  eight.instance = 1;
  eight.pixels = {0x9C, 0x9C, 0x9C, 0x9A};  // -100, -100, -100, -102
  slice_spec wide;
  wide.bits = 16;
  wide.stored = 12;
  wide.representation = 1;
  wide.rows = wide.columns = 2;
  wide.instance = 2;
  wide.sop = "1.2.3.2";
  wide.pixels = {0xFF9C, 0xFF9C, 0xFF9C, 0xFF9C};  // -100
  const auto run =
      run_share({member("a", eight), member("b", wide)}, share_options(30, 2, 1), "signed8");
  ASSERT_EQ(run.rc, 0) << run.message;
  const auto els = member_elements(run);
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(find(els[0], 0x7FE0, 0x0010)->value, std::string("\x9B\x00", 2));  // -100.5 -> -101
  EXPECT_EQ(find(els[0], 0x0028, 0x0103)->value, std::string("\x01\x00", 2));
  EXPECT_EQ(find(els[1], 0x7FE0, 0x0010)->value, std::string("\x00\x00", 2));
}

// A slice that says it went through lossy compression keeps saying so,
// although it is stored natively now.
TEST(ShareRoad, LossyHistoryOfANativeSourceIsKept) {
  slice_spec s;
  s.lossy_flag = "01";
  slice_spec plain;
  plain.lossy_flag = "00";
  plain.sop = "1.2.3.9";
  plain.series = "1.2.3.99";
  for (const slice_spec& spec : {s, plain}) {
    const auto run = run_share({member("l", spec)}, share_options(30, 2, 1), "lossy-native");
    ASSERT_EQ(run.rc, 0) << run.message;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), 1u);
    if (spec.lossy_flag == "01") {
      EXPECT_EQ(trimmed(find(els[0], 0x0028, 0x2110)), "01");
    } else {
      EXPECT_EQ(find(els[0], 0x0028, 0x2110), nullptr);
    }
  }
}

// Imager Pixel Spacing grows by F like Pixel Spacing and is written alike.
TEST(ShareRoad, ImagerPixelSpacingIsScaledLikePixelSpacing) {
  slice_spec s;
  s.pixel_spacing = std::vector<double>{0.5, 0.5};
  s.imager_spacing = std::vector<double>{0.5, 0.5};
  const auto run = run_share({member("ips", s)}, share_options(30, 2, 1), "imager");
  ASSERT_EQ(run.rc, 0) << run.message;
  const auto els = member_elements(run);
  ASSERT_EQ(els.size(), 1u);
  const element* imager = find(els[0], 0x0018, 0x1164);
  ASSERT_NE(imager, nullptr);
  EXPECT_DOUBLE_EQ(ds_at(imager, 0), 1.0);
  EXPECT_DOUBLE_EQ(ds_at(imager, 1), 1.0);
  EXPECT_EQ(imager->value, find(els[0], 0x0028, 0x0030)->value);
}

// Each compressed source must give the same reduced slice as its native
// twin, and the lossy ones the lossy flag.
TEST(ShareRoad, CompressedSourcesMatchTheirNativeTwin) {
  using namespace codec_streams;
  const int w = 16, h = 16;
  struct compressed_case {
    const char* what;
    const char* syntax;
    int bits;
    bool lossy;
    uint16_t representation = 0;  // 1: 12-bit two's complement samples
  };
  const compressed_case cases[] = {
      {"JPEG lossless", kJpegLossless, 16, false},
      {"JPEG-LS", kJpegLs, 16, false},
      {"RLE 16-bit", kRle, 16, false},
      {"RLE 8-bit", kRle, 8, false},
      {"JPEG baseline", kJpegBaseline, 8, true},
      {"JPEG lossless signed", kJpegLossless, 16, false, 1},
      {"JPEG-LS signed", kJpegLs, 16, false, 1},
      {"RLE signed", kRle, 16, false, 1},
  };
  for (const compressed_case& c : cases) {
    const int precision = c.bits == 8 ? 8 : 12;
    std::vector<uint16_t> samples = pattern(w, h, precision, 7);
    dw_bytes stream;
    if (c.syntax == kJpegLossless) {
      jpeg_options o;
      o.precision = precision;
      o.lossless = true;
      stream = make_jpeg(samples, w, h, o);
    } else if (c.syntax == kJpegLs) {
      stream = make_jpegls(samples, w, h, precision);
    } else if (c.syntax == kRle) {
      stream = make_rle(samples, c.bits == 8 ? 1 : 2);
    } else {
      jpeg_options o;
      o.quality = 100;
      stream = make_jpeg(samples, w, h, o);
    }
    ASSERT_FALSE(stream.empty()) << c.what;
    slice_spec s;
    s.rows = s.columns = h;
    s.bits = static_cast<uint16_t>(c.bits);
    s.stored = static_cast<uint16_t>(precision);
    s.representation = c.representation;
    s.syntax = c.syntax;
    s.fragments = {stream};
    auto run = run_share({member("c", s)}, share_options(30, 2, 1), "codec");
    ASSERT_EQ(run.rc, 0) << c.what << ": " << run.message;
    ASSERT_EQ(run.members.size(), 1u) << c.what << ": " << run.report.notes;
    const auto els = list_elements(run.members[0].data);
    const element* px = find(els, 0x7FE0, 0x0010);
    EXPECT_EQ(find(els, 0x0028, 0x2110) != nullptr, c.lossy) << c.what;
    if (c.lossy) continue;  // lossy pixels differ from the source by design
    std::vector<uint16_t> expected;
    ASSERT_EQ(downsample_box_16(samples.data(), h, w, 2, c.representation, precision, &expected,
                                nullptr, nullptr),
              0);
    ASSERT_EQ(px->value.size(), expected.size() * (c.bits == 8 ? 1 : 2)) << c.what;
    for (size_t i = 0; i < expected.size(); ++i) {
      const uint16_t got =
          c.bits == 8 ? static_cast<uint8_t>(px->value[i]) : sample16(px, i);
      ASSERT_EQ(got, expected[i]) << c.what << " sample " << i;
    }
  }
}

// A JPEG stream narrower than its header is averaged with the stream's own
// bits, so a signed slice keeps its sign; what no reference decoder agrees
// on fails the slice, naming the mismatch.
TEST(ShareRoad, StreamsNarrowerThanTheirHeaderKeepTheirValues) {
  using namespace codec_streams;
  const int w = 16, h = 16;
  struct narrow_case {
    const char* what;
    const char* syntax;
    int precision;
    uint16_t stored;
    uint16_t representation;
    const char* refused;  // the note's reason when the slice fails
    std::optional<uint16_t> high_bit = std::nullopt;  // else stored - 1
  };
  const narrow_case cases[] = {
      {"8-bit signed JPEG in 16 bits", kJpegLossless, 8, 16, 1, nullptr},
      {"8-bit unsigned JPEG in 16 bits", kJpegLossless, 8, 12, 0, nullptr},
      {"12-bit signed JPEG, 16 stored", kJpegLossless, 12, 16, 1, nullptr},
      {"10-bit signed JPEG, 16 stored", kJpegLossless, 10, 16, 1,
       "JPEG 帧精度 10 位与 BitsAllocated 16、BitsStored 16 不匹配"},
      {"8-bit JPEG-LS in 16 bits", kJpegLs, 8, 16, 0,
       "JPEG-LS 帧精度 8 位与 BitsAllocated 16、BitsStored 16 不匹配"},
      // A High Bit above the stream's bits: they stay at bit 0, and the
      // slice's High Bit says so.
      {"8-bit signed JPEG, 8 stored, High Bit 15", kJpegLossless, 8, 8, 1, nullptr, 15},
      {"12-bit unsigned JPEG, 12 stored, High Bit 15", kJpegLossless, 12, 12, 0, nullptr, 15},
      {"8-bit JPEG, 7 stored, High Bit 15", kJpegLossless, 8, 7, 0,
       "JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 7、HighBit 15 不匹配", 15},
  };
  for (const narrow_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> samples = pattern(w, h, c.precision, 5);
    jpeg_options o;
    o.precision = c.precision;
    o.lossless = true;
    const dw_bytes stream = c.syntax == kJpegLs ? make_jpegls(samples, w, h, c.precision)
                                                : make_jpeg(samples, w, h, o);
    ASSERT_FALSE(stream.empty());
    slice_spec s;
    s.rows = s.columns = h;
    s.bits = 16;
    s.stored = c.stored;
    s.representation = c.representation;
    s.high_bit = c.high_bit;
    s.syntax = c.syntax;
    s.fragments = {stream};
    auto run = run_share({member("n", s)}, share_options(30, 2, 1), "narrow");
    if (c.refused) {
      EXPECT_EQ(run.rc, -1);
      EXPECT_EQ(std::string(run.message), std::string("所选序列的 1 层都无法读取：") + c.refused);
      EXPECT_EQ(run.report.failed, 1);
      EXPECT_TRUE(run.members.empty());
      EXPECT_EQ(std::string(run.report.notes), std::string("n：") + c.refused + "\n");
      continue;
    }
    ASSERT_EQ(run.rc, 0) << run.message;
    ASSERT_EQ(run.members.size(), 1u) << run.report.notes;
    const auto els = list_elements(run.members[0].data);
    const element* px = find(els, 0x7FE0, 0x0010);
    ASSERT_NE(px, nullptr);
    // The slice keeps its header's bits; signed means are sign-extended.
    std::vector<uint16_t> expected;
    ASSERT_EQ(downsample_box_16(samples.data(), h, w, 2, c.representation, c.precision,
                                &expected, nullptr, nullptr),
              0);
    ASSERT_EQ(px->value.size(), expected.size() * 2);
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(sample16(px, i), expected[i]) << "sample " << i;
    const element* high_bit = find(els, 0x0028, 0x0102);
    ASSERT_NE(high_bit, nullptr);
    EXPECT_EQ(high_bit->value, std::string({static_cast<char>(c.stored - 1), '\0'}));
  }

  // A frame of a multi-frame file cannot be described apart from the others.
  slice_spec mf;
  mf.frames = 3;
  mf.rows = mf.columns = 8;
  mf.bits = mf.stored = 16;
  mf.representation = 1;
  mf.syntax = kJpegLossless;
  mf.position = std::vector<double>{0, 0, 0};
  mf.thickness = 1.0;
  for (int f = 0; f < 3; ++f) {
    jpeg_options o;
    o.lossless = true;
    o.precision = f == 1 ? 8 : 16;
    mf.fragments.push_back(make_jpeg(pattern(8, 8, o.precision, f + 1), 8, 8, o));
  }
  expect_one_failure(run_share({member("mf/narrow", mf)}, share_options(30, 1, 1), "narrow-mf"),
                     2, "narrow：第 2 帧：JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 16 不匹配");
}

// A damaged frame of a multi-frame source costs only its slice: the
// others go out, the frame is noted by its number and the result is
// partial.
TEST(ShareRoad, DamagedFrameCostsOnlyItsSlice) {
  using namespace codec_streams;
  slice_spec mf;
  mf.frames = 4;
  mf.rows = mf.columns = 16;
  mf.syntax = kRle;
  mf.position = std::vector<double>{0, 0, 0};
  mf.thickness = 1.0;
  for (uint32_t f = 0; f < 4; ++f) mf.fragments.push_back(make_rle(pattern(16, 16, 12, f + 1), 2));
  mf.fragments[1][0] = 16;  // more RLE segments than there can be
  share_test::share_run run = run_share({member("mf/mid", mf)}, share_options(30, 1, 1), "mid");
  expect_one_failure(run, 3, "mid：第 2 帧：RLE 段数非法：16");
  EXPECT_EQ(run.report.causes, kCauseFrameFailed);
}

// A native value whose length says less than its image: read on where the
// image's missing bytes follow it to the end of the file, with a note;
// where something else follows, its slice fails as a cut one does.
TEST(ShareRoad, PixelDataShorterThanItsImageIsNeverReadShort) {
  std::vector<archive_member> members;
  for (int z = 0; z < 3; ++z) {
    slice_spec s;
    s.sop = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(z + 1);
    s.position = std::vector<double>{0, 0, static_cast<double>(z)};
    members.push_back(member("slice" + std::to_string(z), s));
  }
  // 4 x 4 16-bit samples: the value's length field stands 36 bytes from
  // the end.
  auto shorten = [](dw_bytes* file) {
    const size_t at = file->size() - 36;
    ASSERT_EQ(load_u32le(file->data() + at), 32u);
    store_u32le(file->data() + at, 24);
  };
  shorten(&members[0].data);
  share_test::share_run run = run_share(members, share_options(30, 1, 1), "short-taken");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.members.size(), 3u);
  EXPECT_EQ(run.report.failed, 0);
  EXPECT_EQ(run.report.notes,
            std::string("slice0：像素数据长度比图像少 8 字节，已取其后紧接的字节补足\n"));

  // The value really lacks 8 bytes; an element follows it.
  shorten(&members[2].data);
  members[2].data.resize(members[2].data.size() - 8);
  const dw_bytes tail = dw_element(true, 0x0009, 0x0010, "LO", dw_text("NUVIQ TAIL"));
  members[2].data.insert(members[2].data.end(), tail.begin(), tail.end());
  run = run_share(members, share_options(30, 1, 1), "short-element");
  expect_one_failure(run, 2, "slice2：PixelData 长度不足");
}

// A slice whose last fragment lost bytes (its item swallowed the
// delimiter) fails with a note, as in repair mode, and the others go out;
// so does the last frame of a multi-frame source. Missing only their
// delimiter, both go out.
TEST(ShareRoad, PixelDataLosingBytesInItsLastFragmentFailsItsSlice) {
  using namespace codec_streams;
  std::vector<dw_bytes> streams;
  std::vector<archive_member> members = rle_stack(1, &streams);
  members[1].data = dw_lose_in_last_fragment(members[1].data, streams[1].size(), 4);
  expect_one_failure(run_share(members, share_options(30, 1, 1), "damaged"), 2,
                     "slice1：像素数据被截断或损坏：封装数据缺少结束符");

  slice_spec mf;
  mf.frames = 3;
  mf.rows = mf.columns = 32;
  mf.syntax = kRle;
  mf.position = std::vector<double>{0, 0, 0};
  mf.thickness = 1.0;
  mf.fragments = streams;
  dw_bytes file = make_slice(mf);
  const dw_bytes intact = file;
  file = dw_lose_in_last_fragment(file, streams[2].size(), 8);
  expect_one_failure(run_share({{"mf/damaged", file}}, share_options(30, 1, 1), "damaged-mf"), 2,
                     "damaged：第 3 帧：像素数据被截断或损坏：封装数据缺少结束符");

  // Only the delimiter missing, the last item whole: every slice goes out,
  // as in repair mode.
  members[1].data = make_slice([&] {
    slice_spec s;
    s.rows = s.columns = 32;
    s.syntax = kRle;
    s.sop = "1.2.826.0.1.3680043.2.1125.1.2";
    s.position = std::vector<double>{0, 0, 1};
    s.fragments = {streams[1]};
    return s;
  }());
  members[1].data.resize(members[1].data.size() - 8);
  share_test::share_run run = run_share(members, share_options(30, 1, 1), "unclosed");
  EXPECT_EQ(run.report.failed, 0) << run.report.notes;
  EXPECT_EQ(run.members.size(), 3u);
  run = run_share({{"mf/unclosed", dw_bytes(intact.begin(), intact.end() - 8)}},
                  share_options(30, 1, 1), "unclosed-mf");
  EXPECT_EQ(run.report.failed, 0) << run.report.notes;
  EXPECT_EQ(run.members.size(), 3u);
}

// Damage inside fragments closed by their delimiter (RLE bytes lost inside
// a segment, a moved segment offset, a changed control byte), and a last
// fragment that lost the bytes of the delimiter and the element after it:
// the slice, or the frame, fails as in repair mode; the others go out.
TEST(ShareRoad, DamagedCompressedSliceFailsItsSlice) {
  using namespace codec_streams;
  std::vector<dw_bytes> streams;
  std::vector<archive_member> members = rle_stack(21, &streams);
  const dw_bytes& rle = streams[1];
  const uint32_t second = rle[8] | rle[9] << 8 | rle[10] << 16 | static_cast<uint32_t>(rle[11]) << 24;
  std::vector<std::pair<std::string, dw_bytes>> damaged;
  dw_bytes lost = rle;
  lost.erase(lost.begin() + second / 2, lost.begin() + second / 2 + 4);
  damaged.push_back({"4 bytes lost", lost});
  dw_bytes moved = rle;
  moved[8] = static_cast<uint8_t>(second + 2);
  moved[9] = static_cast<uint8_t>((second + 2) >> 8);
  damaged.push_back({"offset moved", moved});
  dw_bytes flipped = rle;
  flipped[64] ^= 0x80;  // the first control byte
  damaged.push_back({"control byte", flipped});
  for (const auto& [what, stream] : damaged) {
    SCOPED_TRACE(what);
    slice_spec s;
    s.rows = s.columns = 32;
    s.syntax = kRle;
    s.sop = "1.2.826.0.1.3680043.2.1125.1.2";
    s.position = std::vector<double>{0, 0, 1};
    s.fragments = {stream};
    std::vector<archive_member> with_damage = members;
    with_damage[1] = member("slice1", s);
    share_test::share_run run = run_share(with_damage, share_options(30, 1, 1), "rle-damaged");
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.failed, 1);
    EXPECT_EQ(run.members.size(), 2u);
    EXPECT_NE(std::string(run.report.notes).find("slice1：像素数据被截断或损坏：RLE "),
              std::string::npos)
        << run.report.notes;

    slice_spec mf;
    mf.frames = 3;
    mf.rows = mf.columns = 32;
    mf.syntax = kRle;
    mf.position = std::vector<double>{0, 0, 0};
    mf.thickness = 1.0;
    mf.fragments = {streams[0], stream, streams[2]};
    run = run_share({{"mf/damaged", make_slice(mf)}}, share_options(30, 1, 1), "rle-damaged-mf");
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.failed, 1);
    EXPECT_EQ(run.members.size(), 2u);
    EXPECT_NE(std::string(run.report.notes).find("damaged：第 2 帧：像素数据被截断或损坏：RLE "),
              std::string::npos)
        << run.report.notes;
  }

  // A lossless JPEG slice followed by a private element, its last fragment
  // short by the delimiter's and that element's bytes.
  slice_spec s;
  s.rows = s.columns = 32;
  s.syntax = kJpegLossless;
  s.sop = "1.2.826.0.1.3680043.2.1125.1.2";
  s.position = std::vector<double>{0, 0, 1};
  jpeg_options o;
  o.lossless = true;
  o.precision = 12;
  s.fragments = {make_jpeg(pattern(32, 32, 12, 5), 32, 32, o)};
  if (s.fragments[0].size() & 1) s.fragments[0].push_back(0);
  ds_writer after;
  after.element(0x7FE1, 0x0010, "LO", {'N', 'U', 'V', 'I', 'Q', ' '});
  dw_bytes file = make_slice(s);
  file.insert(file.end(), after.out.begin(), after.out.end());
  std::vector<archive_member> with_tail = members;
  with_tail[1] = {"slice1", file};
  share_test::share_run run = run_share(with_tail, share_options(30, 1, 1), "jpeg-tail");
  EXPECT_EQ(run.report.failed, 0) << run.report.notes;
  with_tail[1].data =
      dw_lose_in_last_fragment(file, s.fragments[0].size(), 8 + after.out.size(), after.out.size());
  expect_one_failure(run_share(with_tail, share_options(30, 1, 1), "jpeg-tail-lost"), 2,
                     "slice1：像素数据被截断或损坏：封装数据缺少结束符");
}

TEST(ShareRoad, MultiFrameSourcesAreSplitAndKeepTheLossyFlag) {
  using namespace codec_streams;
  // Native classic multi-frame: three frames placed along z by the thickness.
  slice_spec native;
  native.frames = 3;
  native.position = std::vector<double>{0, 0, 0};
  native.thickness = 2.0;
  native.pixels.resize(4 * 4 * 3);
  for (size_t i = 0; i < native.pixels.size(); ++i)
    native.pixels[i] = static_cast<uint16_t>(i / 16 * 100);
  auto run = run_share({member("mf/native", native)}, share_options(30, 1, 1), "mf-native");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.report.dicom, 1);
  EXPECT_EQ(run.report.split_files, 1);
  EXPECT_EQ(run.report.expanded_frames, 3);
  EXPECT_EQ(run.report.series_slices, 3);
  EXPECT_NE(std::string(run.report.notes).find("native：多帧文件已拆成 3 层（"), std::string::npos);
  auto els = member_elements(run);
  ASSERT_EQ(els.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(ds_at(find(els[i], 0x0020, 0x0032), 2), 2.0 * i, 1e-9);
    EXPECT_EQ(sample16(find(els[i], 0x7FE0, 0x0010), 0), 100 * i);
    EXPECT_EQ(find(els[i], 0x0028, 0x2110), nullptr);
  }

  // JPEG baseline multi-frame: each frame arrives decoded by the splitter,
  // yet its pixels went through lossy compression.
  slice_spec lossy;
  lossy.frames = 2;
  lossy.bits = lossy.stored = 8;
  lossy.rows = lossy.columns = 8;
  lossy.syntax = kJpegBaseline;
  lossy.position = std::vector<double>{0, 0, 0};
  lossy.thickness = 1.0;
  for (int f = 0; f < 2; ++f)
    lossy.fragments.push_back(make_jpeg(pattern(8, 8, 8, f + 1), 8, 8, jpeg_options{}));
  run = run_share({member("mf/lossy", lossy)}, share_options(30, 1, 1), "mf-lossy");
  ASSERT_EQ(run.rc, 0) << run.message;
  els = member_elements(run);
  ASSERT_EQ(els.size(), 2u) << run.report.notes;
  for (const auto& e : els) EXPECT_EQ(trimmed(find(e, 0x0028, 0x2110)), "01");

  // A frame that cannot be decoded is noted with its 1-based number.
  lossy.fragments[1] = dw_bytes{0xFF, 0xD8, 0xFF, 0xD9};
  run = run_share({member("mf/broken", lossy)}, share_options(30, 1, 1), "mf-broken");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.members.size(), 1u);
  EXPECT_EQ(run.report.failed, 1);
  EXPECT_NE(std::string(run.report.notes).find("\nbroken：第 2 帧：jpeg:"), std::string::npos)
      << run.report.notes;
}

// An enhanced CT source whose geometry, window and rescale live in its
// functional groups, oblique so that the orientation text is longer than 63
// bytes: every slice carries its own frame's values (each of its windows),
// the spacings grow by F, and the source's lossy history (wherever the file
// keeps it) and Imager Pixel Spacing come along.
TEST(ShareRoad, EnhancedSourceSlicesCarryTheirFrameValues) {
  using mf_test::el;
  const double r[3] = {0.70710678118655, 0.70710678118655, 0};
  const double c[3] = {-0.40824829046386, 0.40824829046386, 0.81649658092773};
  const double n[3] = {r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2],
                       r[0] * c[1] - r[1] * c[0]};
  const std::string orientation =
      "0.70710678118655\\0.70710678118655\\0\\-0.40824829046386\\0.40824829046386\\"
      "0.81649658092773";
  const double origin[3] = {10, 20, 30};
  struct frame_values {
    const char* center;
    const char* width;
    const char* intercept;
    const char* slope;
  } const frames[2] = {{"40", "400", "-1024", "1"}, {"-600\\40", "1500\\400", "-1000", "2"}};
  // The lossy history at the top level, or among the converted attributes
  // of the shared or of every per-frame group.
  auto lossy_group = [](uint16_t element) {
    return mf_test::group(0x0020, element, el(0x0028, 0x2110, "CS", "01"));
  };
  for (int where = 0; where < 3; ++where) {
    std::vector<dw_bytes> items;
    for (int f = 0; f < 2; ++f) {
      char pos[96];
      std::snprintf(pos, sizeof pos, "%.6f\\%.6f\\%.6f", origin[0] + 1.25 * f * n[0],
                    origin[1] + 1.25 * f * n[1], origin[2] + 1.25 * f * n[2]);
      items.push_back(dw_item(mf_test::cat(
          {mf_test::position_group(pos), mf_test::voi_group(frames[f].center, frames[f].width),
           mf_test::transform_group(frames[f].intercept, frames[f].slope, "HU"),
           where == 2 ? lossy_group(0x9171) : dw_bytes{}})));
    }
    const dw_bytes shared = dw_item(
        mf_test::cat({mf_test::measures_group("0.4\\0.5", "1.25"),
                      mf_test::orientation_group(orientation),
                      where == 1 ? lossy_group(0x9170) : dw_bytes{}}));
    ds_writer w;
    w.uid(0x0008, 0x0016, kDwEnhancedCtStorage).uid(0x0008, 0x0018, "1.2.3.4.5");
    w.text(0x0008, 0x0060, "CS", "CT");
    w.text(0x0018, 0x1164, "DS", "0.3\\0.3");
    w.uid(0x0020, 0x000D, "1.2.3.4.1").uid(0x0020, 0x000E, "1.2.3.4.2");
    w.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.text(0x0028, 0x0008, "IS", "2");
    w.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4);
    w.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 16).us(0x0028, 0x0102, 15);
    w.us(0x0028, 0x0103, 0);
    if (where == 0) w.text(0x0028, 0x2110, "CS", "01");
    w.sequence(0x5200, 0x9229, {shared}, false);
    w.sequence(0x5200, 0x9230, items, false);
    dw_bytes px;
    for (int f = 0; f < 2; ++f)
      for (int i = 0; i < 16; ++i) {
        px.push_back(static_cast<uint8_t>(100 * (f + 1)));
        px.push_back(0);
      }
    w.pixels(px, 16);
    const dw_bytes file = dw_part10(kDwExplicitLE, kDwEnhancedCtStorage, "1.2.3.4.5", w.out);

    SCOPED_TRACE(where);
    const auto run = run_share({{"enhanced.dcm", file}}, share_options(30, 2, 1), "enhanced");
    ASSERT_EQ(run.rc, 0) << run.message;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), 2u) << run.report.notes;
    for (int f = 0; f < 2; ++f) {
      SCOPED_TRACE(f);
      const auto& e = els[f];
      // h = 0.5: half a block along the row (0.5 mm) and down the column (0.4 mm).
      const element* position = find(e, 0x0020, 0x0032);
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(ds_at(position, k), origin[k] + 1.25 * f * n[k] + 0.25 * r[k] + 0.2 * c[k],
                    2e-6);
      EXPECT_EQ(trimmed(find(e, 0x0028, 0x0030)), "0.800000\\1.000000");
      EXPECT_EQ(trimmed(find(e, 0x0018, 0x1164)), "0.600000\\0.600000");
      EXPECT_EQ(trimmed(find(e, 0x0018, 0x0050)), "1.250000");
      EXPECT_EQ(trimmed(find(e, 0x0018, 0x0088)), "1.250000");
      EXPECT_EQ(trimmed(find(e, 0x0028, 0x1050)), frames[f].center);
      EXPECT_EQ(trimmed(find(e, 0x0028, 0x1051)), frames[f].width);
      EXPECT_EQ(trimmed(find(e, 0x0028, 0x1052)), frames[f].intercept);
      EXPECT_EQ(trimmed(find(e, 0x0028, 0x1053)), frames[f].slope);
      EXPECT_EQ(trimmed(find(e, 0x0028, 0x2110)), "01");
      EXPECT_EQ(sample16(find(e, 0x7FE0, 0x0010), 0), 100 * (f + 1));
    }
  }
}

// A series whose every selected slice fails gives no package: the job
// fails with the reason most slices failed for, whatever the size aim and
// the correction passes, and blames no target size.
TEST(ShareRoad, SeriesWhoseEverySliceFailsFailsTheJob) {
  auto j2k = [](int i) {
    slice_spec s;
    s.instance = i + 1;
    s.sop = "1.2.3." + std::to_string(i);
    s.syntax = kJpeg2000;
    s.fragments = {dw_bytes{0xFF, 0x4F, 0xFF, 0x51, 0, 0}};
    return s;
  };
  std::vector<archive_member> members;
  for (int i = 0; i < 3; ++i) members.push_back(member("j2k/IM" + std::to_string(i), j2k(i)));
  const std::string notes =
      "IM0：不支持的传输语法：1.2.840.10008.1.2.4.90\n"
      "IM1：不支持的传输语法：1.2.840.10008.1.2.4.90\n"
      "IM2：不支持的传输语法：1.2.840.10008.1.2.4.90\n";
  for (const job_options& options : {share_options(30, 1, 1), share_options(30)}) {
    SCOPED_TRACE(options.factor);
    const auto run = run_share(members, options, "j2k");
    EXPECT_EQ(run.rc, -1);
    EXPECT_STREQ(run.message, "所选序列的 3 层都无法读取：不支持的传输语法：1.2.840.10008.1.2.4.90");
    EXPECT_TRUE(run.members.empty());
    EXPECT_EQ(run.report.failed, 3);
    EXPECT_EQ(run.report.written, 0);
    EXPECT_EQ(std::string(run.report.notes), notes);
  }

  // Mixed reasons: the most common one is named; a stride counts the
  // selected slices only.
  slice_spec short_pixels;
  short_pixels.instance = 3;
  short_pixels.sop = "1.2.3.9";
  short_pixels.pixels = {1, 2, 3};
  members = {member("m/IM0", j2k(0)), member("m/IM1", j2k(1)), member("m/IM2", short_pixels),
             member("m/IM3", j2k(3)), member("m/IM4", j2k(4))};
  auto run = run_share(members, share_options(30, 1, 2), "mixed");
  EXPECT_EQ(run.rc, -1);
  EXPECT_STREQ(run.message, "所选序列的 3 层都无法读取：不支持的传输语法：1.2.840.10008.1.2.4.90");
  EXPECT_EQ(run.report.failed, 3);

  // One slice that can be read makes a package.
  slice_spec good;
  good.instance = 6;
  good.sop = "1.2.3.10";
  members.push_back(member("m/IM5", good));
  run = run_share(members, share_options(30, 1, 1), "one-good");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.members.size(), 1u);
  EXPECT_EQ(run.report.failed, 5);
}

TEST(ShareRoad, FailureTexts) {
  // Whole-job failures.
  share_test::share_run run;
  const job_options options = share_options();
  const std::string out = share_test::temp_path("fail-out.zip");
  run.rc = tool_run("/nonexistent/nuviq/input.zip", out.c_str(), &options, &run.report,
                    run.message, sizeof run.message);
  EXPECT_EQ(run.rc, -1);
  EXPECT_STREQ(run.message, "输入文件不存在：/nonexistent/nuviq/input.zip");
  run.rc = tool_run("/tmp", out.c_str(), &options, &run.report, run.message, sizeof run.message);
  EXPECT_EQ(run.rc, -1);
  EXPECT_STREQ(run.message, "分享模式请使用 ZIP / RAR 压缩包");
  std::remove(out.c_str());
  run = run_share({text_member("readme.bin", "hello"), member("no-rows", [] {
                     slice_spec s;
                     s.rows = 0;
                     return s;
                   }())},
                  options, "empty");
  EXPECT_EQ(run.rc, -1);
  EXPECT_STREQ(run.message, "压缩包里没有可用的灰度 DICOM");
  EXPECT_EQ(run.report.entries, 2);

  // A package of countless tiny frames: one candidate past the limit ends
  // the pass before anything is decoded.
  slice_spec single;
  single.rows = single.columns = 1;
  single.bits = single.stored = 8;
  single.pixels = {7};
  slice_spec tiny_frames = single;
  tiny_frames.sop = "1.2.3.9";
  tiny_frames.frames = static_cast<int>(kMaxShareCandidates);
  tiny_frames.pixels.assign(kMaxShareCandidates, 7);
  run = run_share({member("one", single), member("many", tiny_frames)}, options, "countless");
  EXPECT_EQ(run.rc, -1);
  EXPECT_STREQ(run.message, "切片过多：超过 100000 层");
  EXPECT_TRUE(run.members.empty());

  // Per-slice failures: counted, noted, the job goes on.
  struct slice_failure {
    const char* name;
    slice_spec spec;
    const char* reason_prefix;
  };
  slice_spec short_pixels;
  short_pixels.pixels = {1, 2, 3};  // 3 of 16 samples
  slice_spec bad_encap;
  bad_encap.syntax = kJpegLossless;
  bad_encap.fragments = {dw_bytes{1, 2}};
  slice_spec two_frames_table = bad_encap;
  two_frames_table.offset_table = {0, 10};
  slice_spec bad_jpeg = bad_encap;
  bad_jpeg.fragments = {dw_bytes{0xFF, 0xD8, 0xFF, 0xD9}};
  const slice_failure cases[] = {
      {"short", short_pixels, "short：PixelData 长度不足"},
      {"table", two_frames_table, "table：多帧"},
      {"jpeg", bad_jpeg, "jpeg：jpeg:"},
  };
  for (const slice_failure& c : cases) {
    slice_spec good;
    good.instance = 2;
    good.sop = "1.2.3.4.5";
    slice_spec bad = c.spec;
    bad.instance = 1;
    run = run_share({member(std::string("d/") + c.name, bad), member("d/good", good)},
                    share_options(30, 1, 1), "slicefail");
    ASSERT_EQ(run.rc, 0) << c.name << ": " << run.message;
    EXPECT_EQ(run.report.failed, 1) << c.name;
    EXPECT_EQ(run.members.size(), 1u) << c.name;
    EXPECT_EQ(run.members[0].name, "case/000001.dcm");
    EXPECT_EQ(std::string(run.report.notes).find(c.reason_prefix), 0u)
        << c.name << ": " << run.report.notes;
  }

  // Broken encapsulation: the item run ends in a stray tag.
  dw_bytes broken_file = make_slice(bad_encap);
  // Replace the closing (FFFE,E0DD) by a data-set tag.
  broken_file[broken_file.size() - 8] = 0x08;
  broken_file[broken_file.size() - 7] = 0x00;
  run = run_share({{"d/encap", broken_file}}, share_options(30, 1, 1), "encap");
  EXPECT_EQ(run.rc, -1);
  EXPECT_EQ(std::string(run.message).find("所选序列的 1 层都无法读取：封装解析失败："), 0u)
      << run.message;
  EXPECT_EQ(std::string(run.report.notes).find("encap：封装解析失败："), 0u) << run.report.notes;
}

TEST(ShareRoad, EveryMemberIsDeidentifiedAndReadable) {
  std::vector<archive_member> members;
  std::set<std::string> source_uids;
  for (int i = 0; i < 4; ++i) {
    slice_spec s;
    s.instance = i + 1;
    s.sop = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(i + 10);
    s.position = std::vector<double>{0, 0, 1.0 * i};
    s.rows = s.columns = 6;
    members.push_back(member("deid/IM" + std::to_string(i), s));
  }
  const auto run = run_share(members, share_options(30, 2, 1), "deid");
  ASSERT_EQ(run.rc, 0) << run.message;
  const auto els = member_elements(run);
  ASSERT_EQ(els.size(), 4u);
  std::set<std::string> sops;
  const std::string study = trimmed(find(els[0], 0x0020, 0x000D));
  const std::string series = trimmed(find(els[0], 0x0020, 0x000E));
  const std::string patient = trimmed(find(els[0], 0x0010, 0x0020));
  EXPECT_EQ(patient.size(), 9u);
  EXPECT_EQ(patient[0], 'P');
  EXPECT_NE(study, series);
  for (size_t i = 0; i < els.size(); ++i) {
    for (const element& e : els[i]) {
      const uint32_t tag = e.tag();
      bool allowed = e.group == 0x0002 || tag == 0x7FE00010;
      for (const whitelist_row& r : kWhitelist)
        allowed |= ((uint32_t{r.group} << 16) | r.element) == tag;
      EXPECT_TRUE(allowed) << std::hex << tag;
    }
    EXPECT_EQ(trimmed(find(els[i], 0x0020, 0x000D)), study);
    EXPECT_EQ(trimmed(find(els[i], 0x0020, 0x000E)), series);
    EXPECT_EQ(trimmed(find(els[i], 0x0010, 0x0020)), patient);
    const std::string sop = trimmed(find(els[i], 0x0008, 0x0018));
    EXPECT_EQ(sop, trimmed(find(els[i], 0x0002, 0x0003)));
    EXPECT_EQ(sop.find("1.2.826.0.1.3680043"), std::string::npos);
    sops.insert(sop);
    const std::string bytes(run.members[i].data.begin(), run.members[i].data.end());
    EXPECT_EQ(bytes.find("DOE^JANE"), std::string::npos);
    EXPECT_EQ(bytes.find("1.2.826.0.1.3680043"), std::string::npos);
    if (share_test::has_dcmdump()) {
      EXPECT_EQ(share_test::dcmdump_problems(run.members[i].data, "deid-member"), "")
          << run.members[i].name;
    }
  }
  EXPECT_EQ(sops.size(), 4u);
}

// Every slice of a package carries one new Frame of Reference UID, drawn
// like the other identifiers; the source's never goes out.
TEST(ShareRoad, EverySliceCarriesThePackagesFrameOfReference) {
  constexpr char kSourceFrame[] = "1.2.826.0.1.3680043.2.1125.77";
  std::vector<archive_member> members;
  for (int i = 0; i < 4; ++i) {
    slice_spec s;
    s.instance = i + 1;
    s.sop = "1.2.3.7." + std::to_string(i);
    s.position = std::vector<double>{0, 0, 1.0 * i};
    s.frame_of_reference = kSourceFrame;
    members.push_back(member("for/IM" + std::to_string(i), s));
  }
  const std::string root = std::string(kImplementationUidRoot) + ".";
  std::set<std::string> frames;
  for (int package = 0; package < 2; ++package) {
    const auto run = run_share(members, share_options(30, 2, 1), "frame");
    ASSERT_EQ(run.rc, 0) << run.message;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), 4u);
    const element* first = find(els[0], 0x0020, 0x0052);
    ASSERT_NE(first, nullptr);
    const std::string frame = trimmed(first);
    EXPECT_EQ(first->vr, "UI");
    EXPECT_EQ(frame.size(), root.size() + 12);
    EXPECT_EQ(frame.compare(0, root.size(), root), 0) << frame;
    EXPECT_NE(frame, trimmed(find(els[0], 0x0020, 0x000D)));
    EXPECT_NE(frame, trimmed(find(els[0], 0x0020, 0x000E)));
    frames.insert(frame);
    for (size_t m = 0; m < els.size(); ++m) {
      EXPECT_EQ(trimmed(find(els[m], 0x0020, 0x0052)), frame) << m;
      const std::string bytes(run.members[m].data.begin(), run.members[m].data.end());
      EXPECT_EQ(bytes.find(kSourceFrame), std::string::npos);
      if (share_test::has_dcmdump()) {
        EXPECT_EQ(share_test::dcmdump_problems(run.members[m].data, "frame"), "");
      }
      if (share_test::has_gdcmdump()) {
        EXPECT_NE(share_test::gdcmdump_text(run.members[m].data, "frame")
                      .find("(0020,0052) UI [" + frame + "]"),
                  std::string::npos);
      }
    }
  }
  EXPECT_EQ(frames.size(), 2u);
}

// Slices of very different cost, failures of the job thread (a frame) and
// of the slice steps, all mixed: counters, notes, UIDs and members must
// come out as a one-by-one walk gives them, whichever slice finishes first.
TEST(ShareRoad, ResultsFollowTheWalkWhateverFinishesFirst) {
  using namespace codec_streams;
  constexpr int kSingles = 30;
  constexpr int kFramesAt = 15;  // archive index of the multi-frame file
  std::vector<archive_member> members;
  std::vector<std::string> names;      // archive order
  std::vector<std::string> failures;   // expected reason prefix, "" when the slice succeeds
  std::vector<double> z;
  uint32_t state = 77;
  for (int i = 0; i < kSingles; ++i) {
    if (i == kFramesAt) {
      slice_spec mf;
      mf.frames = 3;
      mf.bits = mf.stored = 8;
      mf.rows = mf.columns = 8;
      mf.syntax = kJpegBaseline;
      mf.position = std::vector<double>{0, 0, 1000};
      mf.thickness = 1.0;
      for (int f = 0; f < 3; ++f)
        mf.fragments.push_back(make_jpeg(pattern(8, 8, 8, f + 1), 8, 8, jpeg_options{}));
      mf.fragments[1] = dw_bytes{0xFF, 0xD8, 0xFF, 0xD9};
      members.push_back(member("w/mf", mf));
    }
    slice_spec s;
    s.sop = "1.2.3.9." + std::to_string(i);
    s.position = std::vector<double>{0, 0, 100.0 - 3 * i};
    s.rows = s.columns = (i % 2 == 0) ? 256 : 4;
    s.stored = 16;
    s.pixels.resize(size_t{s.rows} * s.columns);
    for (uint16_t& v : s.pixels) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<uint16_t>(state >> 16);
    }
    std::string failure;
    if (i == 1) {
      // Slow to fail: a large lossless stream cut short near its end.
      s.rows = s.columns = 512;
      s.pixels = pattern(512, 512, 16, 9);
      jpeg_options lossless;
      lossless.lossless = true;
      lossless.precision = 16;
      dw_bytes stream = make_jpeg(s.pixels, 512, 512, lossless);
      stream.resize(stream.size() * 9 / 10 & ~size_t{1});
      s.syntax = kJpegLossless;
      s.fragments = {stream};
      failure = "像素数据被截断或损坏：jpeg:";
    } else if (i % 7 == 3) {
      s.pixels = {1, 2, 3};
      failure = "PixelData 长度不足";
    } else if (i % 11 == 5) {
      s.syntax = kJpegLossless;
      s.fragments = {dw_bytes{0xFF, 0xD8, 0xFF, 0xD9}};
      failure = "jpeg:";
    }
    names.push_back("IM" + std::to_string(i));
    failures.push_back(failure);
    z.push_back(100.0 - 3 * i);
    members.push_back(member("w/" + names.back(), s));
  }

  const uint64_t seed = 0xC0FFEEu;
  g_random_state = seed;
  const auto run = run_share(members, share_options(30, 2, 1), "walk-order");
  ASSERT_EQ(run.rc, 0) << run.message;

  // Replay the draws: the package's identifiers, then one UID per slice
  // that gets past its frame, in archive order.
  g_random_state = seed;
  char uid[80];
  make_random_uid(uid);  // study
  make_random_uid(uid);  // series
  for (int i = 0; i < 8; ++i) share_random_draw();  // patient
  make_random_uid(uid);  // frame of reference
  std::vector<std::string> single_uid(kSingles), frame_uid(3);
  // The frames lie 900 mm beyond the singles, 1 mm apart, the singles 3 mm;
  // the failed second frame leaves 2 mm between the frames written.
  std::string expected_notes =
      "mf：多帧文件已拆成 3 层（几何由顶层位置推算）\n"
      "层间距不均匀（2–900 mm），按 3 mm 写入";
  int expected_failed = 0;
  for (int i = 0; i < kSingles; ++i) {
    if (i == kFramesAt) {
      for (int f = 0; f < 3; ++f) {
        if (f == 1) {
          expected_notes += "mf：第 2 帧：jpeg:";
          ++expected_failed;
          continue;
        }
        make_random_uid(uid);
        frame_uid[f] = uid;
      }
    }
    make_random_uid(uid);
    single_uid[i] = uid;
    if (!failures[i].empty()) {
      expected_notes += names[i] + "：" + failures[i];
      ++expected_failed;
    }
  }
  EXPECT_EQ(run.report.failed, expected_failed);
  // Notes in walk order; a decoder's text is compared by its prefix.
  std::string notes = run.report.notes;
  std::string shape;
  for (size_t start = 0; start < notes.size();) {
    const size_t end = notes.find('\n', start);
    std::string line = notes.substr(start, end - start);
    const size_t jpeg = line.find("jpeg:");
    if (jpeg != std::string::npos) line = line.substr(0, jpeg + 5);
    shape += line;
    if (line.find("：多帧文件已拆成") != std::string::npos) shape += "\n";
    start = end == std::string::npos ? notes.size() : end + 1;
  }
  EXPECT_EQ(shape, expected_notes) << notes;

  // Members in sorted order: the singles by rising z (last archived
  // first), then the frames at z 1000 and 1002.
  std::vector<std::string> expected_members;
  for (int i = kSingles - 1; i >= 0; --i)
    if (failures[i].empty()) expected_members.push_back(single_uid[i]);
  expected_members.push_back(frame_uid[0]);
  expected_members.push_back(frame_uid[2]);
  ASSERT_EQ(run.members.size(), expected_members.size());
  const auto els = member_elements(run);
  for (size_t k = 0; k < els.size(); ++k)
    EXPECT_EQ(trimmed(find(els[k], 0x0008, 0x0018)), expected_members[k]) << "member " << k + 1;
  EXPECT_EQ(run.report.written, static_cast<int>(expected_members.size()));
}

// Slices from sources whose pixels carry burned-in text keep saying so,
// and the report warns once, however many slices and passes there are.
TEST(ShareRoad, BurnedInAnnotationIsWarnedOnceAndKeptOnItsSlices) {
  constexpr char kNote[] = "(0028,0301) 烧录注释为 YES：像素中可能带有患者信息，分享前请检查";
  std::vector<archive_member> members;
  for (int i = 0; i < 24; ++i) {
    slice_spec s;
    s.instance = i + 1;
    s.position = std::vector<double>{0, 0, double(i)};
    if (i % 5 == 2) s.burned_in = "YES";
    if (i % 5 == 3) s.burned_in = "NO";
    members.push_back(member("b/IM" + std::to_string(i), s));
  }
  struct burned_run {
    const char* what;
    job_options options;
    bool one_pass;
  };
  const burned_run runs[] = {
      {"automatic size, up to three passes", share_options(30), false},
      {"forced factor", share_options(30, 2, 1), false},
  };
  for (const burned_run& r : runs) {
    SCOPED_TRACE(r.what);
    const auto run = run_share(members, r.options, "burned", r.one_pass);
    ASSERT_EQ(run.rc, 0) << run.message;
    const std::string notes = run.report.notes;
    const size_t at = notes.find(kNote);
    EXPECT_NE(at, std::string::npos) << notes;
    EXPECT_EQ(notes.find(kNote, at + 1), std::string::npos) << notes;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), 24u);
    for (const auto& e : els) {
      const int instance = std::atoi(trimmed(find(e, 0x0020, 0x0013)).c_str());
      const element* burned = find(e, 0x0028, 0x0301);
      if ((instance - 1) % 5 == 2) {
        ASSERT_NE(burned, nullptr) << instance;
        EXPECT_EQ(trimmed(burned), "YES");
      } else {
        EXPECT_EQ(burned, nullptr) << instance;
      }
    }
  }
  // Without the flag there is no warning.
  for (archive_member& m : members) {
    slice_spec s;
    m.data = make_slice(s);
  }
  const auto plain = run_share(members, share_options(30), "burned-none");
  ASSERT_EQ(plain.rc, 0) << plain.message;
  EXPECT_EQ(std::string(plain.report.notes).find("0028,0301"), std::string::npos);
}

// The correction passes, replayed pass by pass with the same generator
// state: the final package must be the one the predicted last pass makes.
struct pass_plan {
  int passes;
  std::string study_uid;  // of the last pass
  job_report report;
};

pass_plan predict_passes(const std::vector<archive_member>& members, double target,
                         uint64_t seed) {
  pass_plan plan{};
  g_random_state = seed;
  job_options caller = share_options(target);
  double aim = target;
  for (plan.passes = 1;; ++plan.passes) {
    job_options pass = caller;
    pass.size_mb = aim;
    const auto run = run_share(members, pass, "predict", true);
    EXPECT_EQ(run.rc, 0) << run.message;
    plan.report = run.report;
    plan.study_uid = run.members.empty()
                         ? ""
                         : trimmed(find(list_elements(run.members[0].data), 0x0020, 0x000D));
    const double out = run.report.output_mb;
    if (plan.passes == 3 || !(out > 0) || !(out > 1.03 * target || out < 0.8 * target)) break;
    aim = std::min(400.0, std::max(2.0, target / out * aim * 0.95));
  }
  return plan;
}

std::vector<archive_member> noise_series(int count, int size, uint32_t seed) {
  std::vector<archive_member> members;
  uint32_t state = seed;
  for (int i = 0; i < count; ++i) {
    slice_spec s;
    s.instance = i + 1;
    s.sop = "1.2.3.4." + std::to_string(i);
    s.rows = s.columns = static_cast<uint16_t>(size);
    s.stored = 16;
    s.pixels.resize(size_t(size) * size);
    for (uint16_t& v : s.pixels) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<uint16_t>(state >> 16);
    }
    members.push_back(member("n/IM" + std::to_string(i), s));
  }
  return members;
}

TEST(ShareRoad, CorrectionPassesFollowTheOutputSize) {
  struct pass_case {
    const char* what;
    std::vector<archive_member> members;
    double target;
    int passes;
  };
  // Noise barely compresses: the first pass lands under the band and the
  // second, with a larger aim, inside it. Constant slices compress to
  // almost nothing, so every pass misses and the third one ends the job.
  std::vector<archive_member> flat;
  for (int i = 0; i < 24; ++i) {
    slice_spec s;
    s.instance = i + 1;
    s.rows = s.columns = 128;
    flat.push_back(member("f/IM" + std::to_string(i), s));
  }
  const pass_case cases[] = {
      {"two passes", noise_series(24, 128, 5), 0.78, 2},
      {"three passes", flat, 0.78, 3},
  };
  for (const pass_case& c : cases) {
    const uint64_t seed = 0x1234567u;
    const pass_plan plan = predict_passes(c.members, c.target, seed);
    EXPECT_EQ(plan.passes, c.passes) << c.what;
    g_random_state = seed;
    const auto run = run_share(c.members, share_options(c.target), "passes");
    ASSERT_EQ(run.rc, 0) << c.what << ": " << run.message;
    ASSERT_FALSE(run.members.empty());
    EXPECT_EQ(trimmed(find(list_elements(run.members[0].data), 0x0020, 0x000D)), plan.study_uid)
        << c.what;
    EXPECT_EQ(run.report.factor, plan.report.factor) << c.what;
    EXPECT_EQ(run.report.stride, plan.report.stride) << c.what;
    EXPECT_EQ(run.report.written, plan.report.written) << c.what;
  }
  // A forced factor never runs a correction pass.
  const auto members = noise_series(24, 128, 5);
  const uint64_t seed = 99;
  g_random_state = seed;
  const auto once = run_share(members, share_options(0.78, 1, 2), "forced-once", true);
  g_random_state = seed;
  const auto forced = run_share(members, share_options(0.78, 1, 2), "forced");
  ASSERT_FALSE(forced.members.empty());
  EXPECT_EQ(trimmed(find(list_elements(forced.members[0].data), 0x0020, 0x000D)),
            trimmed(find(list_elements(once.members[0].data), 0x0020, 0x000D)));
}

// A package lost whole to encryption or to being one volume of several
// fails with that cause instead of "no usable slice".
TEST(ShareRoad, EncryptedOrSplitPackagesFailWithTheirCause) {
  const std::string folder = make_temp_dir("share-cause");
  for (int i = 1; i <= 3; ++i) {
    slice_spec s;
    s.rows = s.columns = 160;
    s.sop = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(i);
    s.instance = i;
    s.pixels.resize(160 * 160);
    for (size_t k = 0; k < s.pixels.size(); ++k) s.pixels[k] = static_cast<uint16_t>(k * 7919 + i);
    ASSERT_TRUE(save_file(folder + "/IM" + std::to_string(i), make_slice(s)));
  }
  struct cause_case {
    std::string command, input, text;
  };
  std::vector<cause_case> cases;
  ASSERT_TRUE(save_file(folder + "/v.part1.rar",
                        rar_first_volume(5, "IM1", load_file(folder + "/IM1"), 20000)));
  cases.push_back({"", "v.part1.rar", "分卷压缩包的其中一卷"});
  if (have_zip_program())
    cases.push_back({"zip -q -P secret enc.zip IM1 IM2 IM3", "enc.zip", "压缩包已加密"});
  const std::string seven = seven_zip_program();
  if (!seven.empty()) {
    cases.push_back({seven + " a -psecret -mhe=on hdr.7z IM1 IM2 IM3", "hdr.7z", "压缩包已加密"});
    cases.push_back({seven + " a -mx0 -v64k vol.7z IM1 IM2 IM3", "vol.7z.001",
                     "分卷压缩包的其中一卷"});
  }
  for (const cause_case& c : cases) {
    if (!c.command.empty()) {
      ASSERT_TRUE(run_in_folder(folder, c.command)) << c.command;
    }
    const auto run = share_test::run_share_file(folder + "/" + c.input, share_options(), "cause");
    EXPECT_EQ(run.rc, -1) << c.input;
    EXPECT_NE(std::string(run.message).find(c.text), std::string::npos)
        << c.input << ": " << run.message;
    EXPECT_NE(std::string(run.report.notes).find(c.text), std::string::npos)
        << c.input << ": " << run.report.notes;
    EXPECT_TRUE(run.members.empty()) << c.input;
  }
  remove_tree(folder);
}

// An entry that expands far beyond its bytes is stopped in the first walk
// and noted; the package's slices are shared.
TEST(ShareRoad, ExpandingEntryIsStoppedAndNoted) {
  g_archive_expansion_floor = 1 << 20;
  std::vector<archive_member> members;
  for (int i = 1; i <= 12; ++i) {
    slice_spec s;
    s.sop = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(i);
    s.instance = i;
    members.push_back(member("s/IM" + std::to_string(i), s));
  }
  slice_spec big;
  big.rows = 1024;
  big.columns = 2048;
  big.series = "1.2.826.0.1.3680043.2.1125.4";
  big.pixels.assign(size_t{1024} * 2048, 0);
  members.push_back(member("s/BOMB.dcm", big));
  const auto run = run_share(members, share_options(30, 1, 1), "bomb");
  g_archive_expansion_floor = kArchiveExpansionFloor;
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.members.size(), 12u);
  EXPECT_EQ(std::string(run.report.notes).rfind("BOMB.dcm：解压到 ", 0), 0u) << run.report.notes;
}


// The series is the one whose stack would be written: a map of two images
// at each of 10 positions (20 files) loses to a 14-slice CT, as does a
// series the program cannot read.
TEST(ShareRoad, TheSeriesChosenIsTheStackThatWouldBeWritten) {
  auto series = [](const std::string& uid, int count, int per_position, uint16_t size,
                   const char* syntax) {
    std::vector<archive_member> m;
    for (int i = 0; i < count; ++i) {
      slice_spec s;
      s.series = uid;
      s.sop = uid + "." + std::to_string(i + 1);
      s.rows = s.columns = size;
      s.instance = i + 1;
      s.position = std::vector<double>{0, 0, 2.0 * (i / per_position)};
      s.syntax = syntax;
      if (std::string(syntax) == kJpeg2000) s.fragments = {dw_bytes{0xFF, 0x4F, 0xFF, 0x51, 0, 0}};
      m.push_back(member(uid + "/IM" + std::to_string(i + 1), s));
    }
    return m;
  };
  struct choice_case {
    const char* what;
    std::vector<archive_member> members;  // the losing series first
    int slices;                           // of the chosen series
  };
  const std::vector<archive_member> ct = series("1.2.3.100", 14, 1, 8, kDwExplicitLE);
  std::vector<choice_case> cases = {
      {"two images at each position", series("1.2.3.200", 20, 2, 4, kDwExplicitLE), 14},
      {"a series it cannot read", series("1.2.3.300", 20, 1, 4, kJpeg2000), 14},
  };
  for (choice_case& c : cases) {
    SCOPED_TRACE(c.what);
    c.members.insert(c.members.end(), ct.begin(), ct.end());
    const auto run = run_share(c.members, share_options(30), "choice");
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.series_slices, c.slices);
    EXPECT_EQ(run.report.failed, 0) << run.report.notes;
    EXPECT_STREQ(run.report.notes, "");
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), 14u);
    EXPECT_EQ(find(els[0], 0x0028, 0x0010)->value, std::string("\x08\x00", 2));
  }
}

// Only images take part: a file without pixel data is no slice, and a file
// stored twice (one SOP Instance UID, or one instance's frame) is one.
TEST(ShareRoad, SeriesAreRankedByTheImagesTheyHold) {
  auto no_pixels = [](int i) {
    slice_spec s;
    s.series = "1.2.3.60";
    s.sop = "1.2.3.60." + std::to_string(i);
    s.instance = i;
    s.no_pixel_data = true;
    return member("pr/PR" + std::to_string(i), s);
  };
  auto mr = [](int count) {
    std::vector<archive_member> m;
    for (int i = 0; i < count; ++i) {
      slice_spec s;
      s.series = "1.2.3.61";
      s.sop = "1.2.3.61." + std::to_string(i);
      s.instance = i + 1;
      s.position = std::vector<double>{0, 0, 3.0 * i};
      s.rows = s.columns = 8;
      m.push_back(member("mr/IM" + std::to_string(i), s));
    }
    return m;
  };
  // A cine without positions, as single-frame files or one multi-frame
  // file, copied into the package twice.
  auto cine = [](bool multiframe, int copies) {
    std::vector<archive_member> m;
    for (int copy = 0; copy < copies; ++copy) {
      const std::string dir = "cine" + std::to_string(copy) + "/";
      slice_spec s;
      s.series = "1.2.3.62";
      s.orientation.reset();
      if (multiframe) {
        s.sop = "1.2.3.62.1";
        s.frames = 12;
        m.push_back(member(dir + "CINE", s));
        continue;
      }
      for (int i = 0; i < 12; ++i) {
        s.sop = "1.2.3.62." + std::to_string(i);
        s.instance = i + 1;
        m.push_back(member(dir + "IM" + std::to_string(i), s));
      }
    }
    return m;
  };
  auto join = [](std::vector<std::vector<archive_member>> parts) {
    std::vector<archive_member> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct rank_case {
    const char* what;
    std::vector<archive_member> members;
    int rc;
    const char* message;
    int slices;   // series_slices
    int written;
    int rows;     // of the members
    int left_out;
  };
  const rank_case cases[] = {
      {"two files without pixel data, one image",
       join({{no_pixels(1), no_pixels(2)}, mr(1)}), 0, "", 1, 1, 8, 0},
      {"files without pixel data only", {no_pixels(1), no_pixels(2)}, -1,
       "压缩包里没有可用的灰度 DICOM", 0, 0, 0, 0},
      {"a cine stored twice beside a longer stack", join({cine(false, 2), mr(20)}), 0, "", 20,
       20, 8, 0},
      {"a multi-frame cine stored twice beside a longer stack", join({cine(true, 2), mr(20)}),
       0, "", 20, 20, 8, 0},
      {"a cine stored twice", cine(false, 2), 0, "", 24, 12, 4, 12},
      {"a multi-frame cine stored twice", cine(true, 2), 0, "", 24, 12, 4, 12},
  };
  for (const rank_case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = run_share(c.members, share_options(30), "rank");
    EXPECT_EQ(run.rc, c.rc) << run.message;
    EXPECT_STREQ(run.message, c.message);
    EXPECT_EQ(run.report.series_slices, c.slices);
    EXPECT_EQ(run.report.failed, 0) << run.report.notes;
    const std::string note =
        "序列里有 " + std::to_string(c.left_out) + " 层方向不同或位置重复，未写入\n";
    EXPECT_EQ(std::string(run.report.notes).find(note) != std::string::npos, c.left_out > 0)
        << run.report.notes;
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), static_cast<size_t>(c.written));
    std::set<std::string> instances;
    for (const auto& e : els) {
      EXPECT_EQ(find(e, 0x0028, 0x0010)->value,
                std::string(1, static_cast<char>(c.rows)) + std::string(1, '\0'));
      instances.insert(trimmed(find(e, 0x0020, 0x0013)));
    }
    EXPECT_EQ(instances.size(), els.size());
  }
}

// A series too short for the 12-slice floor gives all its slices, at the
// smallest factor that fits; the "target too small" note only when even the
// largest reduction does not.
TEST(ShareRoad, ShortSeriesAreReducedOnlyAsFarAsTheTargetNeeds) {
  struct short_case {
    const char* what;
    int count;
    uint16_t size;
    double target;
    int factor;
    const char* notes;
  } const cases[] = {
      {"11 slices of 256 x 256 at 30 MB", 11, 256, 30, 1, ""},
      {"one slice", 1, 64, 30, 1, ""},
      {"2 slices", 2, 64, 30, 1, ""},
      {"7 slices of 256 x 256 at 0.5 MB", 7, 256, 0.5, 2, ""},
      {"3 slices of 64 x 64 at 0.001 MB", 3, 64, 0.001, 16,
       "目标体积太小，已用最大降采样（16×，每 1 层取 1 层）\n"
       "结果 0.0 MB，超过目标 0.001 MB\n"},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<archive_member> members;
    for (int i = 0; i < c.count; ++i) {
      slice_spec s;
      s.sop = "1.2.3.8." + std::to_string(i);
      s.instance = i + 1;
      s.rows = s.columns = c.size;
      members.push_back(member("s/IM" + std::to_string(i), s));
    }
    const auto run = run_share(members, share_options(c.target), "short", true);
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.factor, c.factor);
    EXPECT_EQ(run.report.stride, 1);
    EXPECT_STREQ(run.report.notes, c.notes);
    const auto els = member_elements(run);
    ASSERT_EQ(els.size(), static_cast<size_t>(c.count));
    const uint16_t rows = static_cast<uint16_t>((c.size + c.factor - 1) / c.factor);
    EXPECT_EQ(find(els[0], 0x0028, 0x0010)->value,
              std::string({static_cast<char>(rows & 0xFF), static_cast<char>(rows >> 8)}));
  }
}

// Deflated data sets are read as repair reads them: a package of them
// shares its slices, the same ones its native twin gives, and a larger
// Deflated series wins over a smaller native one.
TEST(ShareRoad, DeflatedSlicesTakePart) {
  auto series = [](const std::string& uid, int count, const char* syntax) {
    std::vector<archive_member> m;
    for (int i = 0; i < count; ++i) {
      slice_spec s;
      s.series = uid;
      s.sop = uid + "." + std::to_string(i + 1);
      s.instance = i + 1;
      s.position = std::vector<double>{0, 0, 1.5 * i};
      s.rows = s.columns = 6;
      s.intercept = "-1024";
      s.pixels.resize(36);
      for (size_t k = 0; k < s.pixels.size(); ++k) s.pixels[k] = static_cast<uint16_t>(k * 97 + i);
      s.syntax = syntax;
      m.push_back(member(uid + "/IM" + std::to_string(i + 1), s));
    }
    return m;
  };
  const auto deflated = run_share(series("1.2.3.41", 20, kDwDeflated), share_options(30, 2, 1),
                                  "deflated");
  const auto native = run_share(series("1.2.3.41", 20, kDwExplicitLE), share_options(30, 2, 1),
                                "deflated-twin");
  ASSERT_EQ(deflated.rc, 0) << deflated.message;
  EXPECT_EQ(deflated.report.dicom, 20);
  EXPECT_EQ(deflated.report.failed, 0) << deflated.report.notes;
  const auto a = member_elements(deflated);
  const auto b = member_elements(native);
  ASSERT_EQ(a.size(), 20u);
  ASSERT_EQ(b.size(), 20u);
  for (size_t i = 0; i < a.size(); ++i) {
    for (uint32_t tag : {0x7FE00010u, 0x00280010u, 0x00200032u, 0x00281052u, 0x00200013u}) {
      const element* x = find(a[i], tag >> 16, tag & 0xFFFF);
      const element* y = find(b[i], tag >> 16, tag & 0xFFFF);
      ASSERT_NE(x, nullptr) << std::hex << tag;
      ASSERT_NE(y, nullptr) << std::hex << tag;
      EXPECT_EQ(x->value, y->value) << i << " " << std::hex << tag;
    }
  }

  // Beside a 12-slice native series the 20 Deflated slices are chosen; a
  // Deflated file that cannot be inflated is counted and noted.
  std::vector<archive_member> members = series("1.2.3.42", 12, kDwExplicitLE);
  for (const archive_member& m : series("1.2.3.41", 20, kDwDeflated)) members.push_back(m);
  archive_member cut = series("1.2.3.43", 1, kDwDeflated)[0];
  cut.name = "x/CUT";
  cut.data.resize(cut.data.size() - 40);
  members.push_back(cut);
  const auto run = run_share(members, share_options(30), "deflated-mixed");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.report.series_slices, 20);
  EXPECT_EQ(run.members.size(), 20u);
  EXPECT_EQ(run.report.dicom, 32);
  EXPECT_EQ(run.report.failed, 1);
  EXPECT_NE(std::string(run.report.notes).find("CUT：Deflated 解压失败（数据损坏或超出上限）\n"),
            std::string::npos)
      << run.report.notes;
}

// A DS or IS number longer than its VR allows is rewritten within it, the
// geometry read from it as well; a rescale value that cannot be kept fails
// its slice, since its pixels mean nothing without it.
TEST(ShareRoad, LongNumbersAreRewrittenAndRescaleValuesKept) {
  slice_spec s;
  s.rows = s.columns = 8;
  s.pixel_spacing = std::vector<double>{0.4, 0.5};
  s.position_text = "-100.000000000000\\-100.000000000000\\50.0000000000000";
  s.instance_text = "0000000000007";
  s.intercept = "-1024.000000000000";
  s.slope = "1.00000000000000000";
  s.window_center = "00000000000040.00000\\-600.000000000000";
  auto run = run_share({member("a", s)}, share_options(30, 4, 1), "long");
  ASSERT_EQ(run.rc, 0) << run.message;
  auto els = member_elements(run);
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(trimmed(find(els[0], 0x0020, 0x0032)), "-99.250000\\-99.400000\\50.000000");
  EXPECT_EQ(trimmed(find(els[0], 0x0020, 0x0013)), "7");
  EXPECT_EQ(trimmed(find(els[0], 0x0028, 0x1052)), "-1024");
  EXPECT_EQ(trimmed(find(els[0], 0x0028, 0x1053)), "1");
  EXPECT_EQ(trimmed(find(els[0], 0x0028, 0x1050)), "40\\-600");

  struct lost_case {
    const char* what;
    std::optional<std::string> intercept, slope, window_center;
    std::string note;  // "" when the slice is written
  } const cases[] = {
      {"a slope that is no number", {}, "abc", {}, "IM1：(0028,1053) 的值不符合 DS"},
      {"a long intercept beyond any number", "1.0000000000000000e9999", {}, {},
       "IM1：(0028,1052) 的值不符合 DS"},
      {"two intercepts", "-1024\\0", {}, {}, "IM1：(0028,1052) 的值不符合 DS"},
      {"a window centre that is no number is left out", {}, {}, "abc", ""},
  };
  for (const lost_case& c : cases) {
    SCOPED_TRACE(c.what);
    slice_spec bad;
    bad.instance = 1;
    bad.intercept = c.intercept;
    bad.slope = c.slope;
    bad.window_center = c.window_center;
    slice_spec good;
    good.instance = 2;
    good.sop = "1.2.3.4.5";
    run = run_share({member("d/IM1", bad), member("d/IM2", good)}, share_options(30, 1, 1),
                    "rescale");
    ASSERT_EQ(run.rc, 0) << run.message;
    if (c.note.empty()) {
      EXPECT_EQ(run.members.size(), 2u);
      EXPECT_EQ(find(member_elements(run)[0], 0x0028, 0x1050), nullptr);
    } else {
      expect_one_failure(run, 1, c.note);
    }
  }
}

// Edges of spacing and size: a lone slice keeps its own thickness, gaps are
// judged on the slices written, and a result left over the target says so.
TEST(ShareRoad, SpacingAndSizeTellWhatWasWritten) {
  // One slice of a 132.5 mm stack of 2.5 mm slices.
  std::vector<archive_member> members;
  for (int i = 0; i < 54; ++i) {
    slice_spec s;
    s.sop = "1.2.3.54." + std::to_string(i);
    s.instance = i + 1;
    s.position = std::vector<double>{0, 0, 2.5 * i};
    s.thickness = 2.5;
    members.push_back(member("l/IM" + std::to_string(i), s));
  }
  auto run = run_share(members, share_options(30, 1, 100), "lone");
  ASSERT_EQ(run.rc, 0) << run.message;
  auto els = member_elements(run);
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(trimmed(find(els[0], 0x0018, 0x0050)), "2.5");
  EXPECT_EQ(trimmed(find(els[0], 0x0018, 0x0088)), "2.500000");

  // Two failed slices leave 3 mm among 1 mm gaps: noted where the plan's
  // note would stand, before the failures.
  members.clear();
  for (int i = 0; i < 7; ++i) {
    slice_spec s;
    s.sop = "1.2.3.7." + std::to_string(i);
    s.instance = i + 1;
    s.position = std::vector<double>{0, 0, double(i)};
    if (i == 2 || i == 3) s.pixels = {1, 2, 3};
    members.push_back(member("g/IM" + std::to_string(i), s));
  }
  run = run_share(members, share_options(30, 1, 1), "gaps");
  ASSERT_EQ(run.rc, 0) << run.message;
  EXPECT_EQ(run.members.size(), 5u);
  EXPECT_STREQ(run.report.notes,
               "层间距不均匀（1–3 mm），按 1 mm 写入\n"
               "IM2：PixelData 长度不足\n"
               "IM3：PixelData 长度不足\n");

  // Noise at a target below what even the largest reduction gives: the
  // passes end far over it, and the report says so, last.
  members = noise_series(12, 128, 7);
  run = run_share(members, share_options(0.01), "over");
  ASSERT_EQ(run.rc, 0) << run.message;
  ASSERT_GT(run.report.output_mb, 0.0103);
  char line[96];
  std::snprintf(line, sizeof line, "结果 %.1f MB，超过目标 0.01 MB\n", run.report.output_mb);
  const std::string notes = run.report.notes;
  ASSERT_GE(notes.size(), std::strlen(line));
  EXPECT_EQ(notes.substr(notes.size() - std::strlen(line)), line) << notes;
  // Within the target, or with a forced factor, there is no such line.
  for (const job_options& options : {share_options(30), share_options(0.01, 1, 1)}) {
    run = run_share(members, options, "within");
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(std::string(run.report.notes).find("超过目标"), std::string::npos)
        << run.report.notes;
  }
}

}  // namespace
