// Jobs run under a comma-decimal process locale (as the desktop program's
// toolkit sets it) write the same decimals as under the C locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "engine/multiframe/mf_fixture.h"
#include "engine/tool/tool.h"
#include "support/archive_contents.h"
#include "support/locale_scope.h"

namespace {

using namespace mf_test;

// Decimal elements a viewer relies on, as written in the result slices.
struct decimal_tag {
  uint16_t group;
  uint16_t element;
  const char* name;
};
constexpr decimal_tag kDecimalTags[] = {
    {0x0028, 0x0030, "Pixel Spacing"},   {0x0020, 0x0032, "Image Position"},
    {0x0018, 0x0050, "Slice Thickness"}, {0x0020, 0x1041, "Slice Location"},
    {0x0028, 0x1050, "Window Center"},   {0x0028, 0x1051, "Window Width"},
    {0x0028, 0x1052, "Rescale Intercept"}, {0x0028, 0x1053, "Rescale Slope"},
};

// An enhanced CT of three 8 x 8 frames whose geometry and window are given
// per frame, all with decimals that a comma locale would misread.
dw_bytes enhanced_ct() {
  image im;
  im.rows = 8;
  im.columns = 8;
  im.sop_instance = "1.2.826.0.1.3680043.2.1125.7";
  std::vector<dw_bytes> shared = {dw_item(cat({orientation_group("1\\0\\0\\0\\1\\0"),
                                               transform_group("-1024.5", "0.75", "HU")}))};
  const char* const z[] = {"742.345192", "742.970192", "743.595192"};
  std::vector<dw_bytes> per_frame;
  for (int k = 0; k < im.frames; ++k) {
    per_frame.push_back(dw_item(cat({position_group(std::string("-123.5\\-15.64097\\") + z[k]),
                                     measures_group("0.482422\\0.482422", "0.625"),
                                     voi_group("40.5", "350.25")})));
  }
  ds_writer w = header(im);
  w.text(0x0008, 0x0060, "CS", "CT");
  w.uid(0x0020, 0x000D, "1.2.826.0.1.3680043.2.1125.2");
  w.uid(0x0020, 0x000E, "1.2.826.0.1.3680043.2.1125.3");
  w.sequence(0x5200, 0x9229, shared, false).sequence(0x5200, 0x9230, per_frame, false);
  w.pixels(native_pixels(im), 16);
  return file(kDwExplicitLE, im, w.out);
}

struct job_result {
  int rc = -1;
  job_report report{};
  std::string message;
  std::vector<std::vector<std::string>> decimals;  // per member, per kDecimalTags, pad kept
};

job_result run_job(const std::string& dir, const job_options& options) {
  const std::string in = dir + "/in.zip";
  const std::string out = dir + "/out.zip";
  job_result r;
  if (!write_archive(in, archive_kind::zip, {{"study/MF0001", enhanced_ct()}})) return r;
  char message[512] = {};
  r.rc = tool_run(in.c_str(), out.c_str(), &options, &r.report, message, sizeof message);
  r.message = message;
  for (const archive_member& m : read_archive_members(out)) {
    if (m.name.find(".dcm") == std::string::npos) continue;
    slice s = read_slice(dw_bytes(m.data.begin(), m.data.end()));
    std::vector<std::string> values;
    for (const decimal_tag& t : kDecimalTags)
      values.push_back(s.has(t.group, t.element) ? s.value(t.group, t.element) : "<absent>");
    r.decimals.push_back(values);
  }
  return r;
}

std::string unpadded(std::string v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
  return v;
}

job_options options_for(int mode) {
  job_options o{};
  o.mode = mode;
  o.size_mb = 30;
  o.deid = 1;
  o.factor = mode == 1 ? 2 : 0;  // downsampling makes the share road compute new values
  o.stride = mode == 1 ? 1 : 0;
  return o;
}

class ToolLocale : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("tool_locale"); }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_;
};

TEST_F(ToolLocale, ShareAndRepairOfAMultiFrameFileWriteTheCLocalesDecimals) {
  struct mode_case {
    int mode;
    const char* name;
    // Pixel Spacing, Slice Thickness and Window Center of every slice in
    // the C locale: the split's "%g" texts, the share rebuild's "%.6f".
    const char* spacing;
    const char* thickness;
    const char* position_start;  // shifted by half a block when downsampled
  } const cases[] = {
      {0, "repair", "0.482422\\0.482422", "0.625", "-123.5"},
      {1, "share", "0.964844\\0.964844", "0.625000", "-123.2"},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    const job_result plain = run_job(dir_, options_for(c.mode));
    ASSERT_EQ(plain.rc, 0) << plain.message;
    ASSERT_EQ(plain.decimals.size(), 3u) << plain.report.notes;
    for (const auto& values : plain.decimals) {
      EXPECT_EQ(unpadded(values[0]), c.spacing);
      EXPECT_EQ(unpadded(values[2]), c.thickness);
      EXPECT_EQ(unpadded(values[4]), "40.5");
      EXPECT_EQ(unpadded(values[5]), "350.25");
      EXPECT_EQ(values[1].substr(0, 6), c.position_start);
    }

    job_result comma;
    {
      locale_scope scope(kCommaLocale);
      ASSERT_TRUE(scope.ok()) << scope.missing();
      ASSERT_STREQ(std::localeconv()->decimal_point, ",");
      comma = run_job(dir_, options_for(c.mode));
    }
    ASSERT_EQ(comma.rc, 0) << comma.message;
    ASSERT_EQ(comma.decimals.size(), plain.decimals.size());
    for (size_t i = 0; i < plain.decimals.size(); ++i) {
      for (size_t t = 0; t < std::size(kDecimalTags); ++t)
        EXPECT_EQ(comma.decimals[i][t], plain.decimals[i][t])
            << "slice " << i + 1 << ", " << kDecimalTags[t].name;
    }
    EXPECT_EQ(comma.report.input_mb, plain.report.input_mb);
    // Share slices get fresh random UIDs, whose length varies the size.
    if (c.mode == 0) {
      EXPECT_EQ(comma.report.output_mb, plain.report.output_mb);
    }
    EXPECT_EQ(comma.report.written, plain.report.written);
    EXPECT_EQ(comma.report.expanded_frames, plain.report.expanded_frames);
    EXPECT_STREQ(comma.report.notes, plain.report.notes);
  }
}

}  // namespace
