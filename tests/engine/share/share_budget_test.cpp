// Share jobs under the expansion budget: the slices built from a package
// and the frames decoded for them are held to the package's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "share_fixtures.h"
#include "support/codec_streams.h"
#include "support/dicom_writer.h"

namespace {

using share_test::run_share;
using share_test::share_options;

constexpr char kSeries[] = "1.2.826.0.1.3680043.2.1125.3";
constexpr char kBomb[] = "疑似压缩炸弹";

// Slice i of the series: 4 x 4, 16 bits.
archive_member slice(int i) {
  dw_image image;
  image.series_uid = kSeries;
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(i);
  image.instance_number = i;
  image.position[2] = i;
  return {"s/IM" + std::to_string(i), dw_image_file(image)};
}

std::vector<archive_member> twelve_slices() {
  std::vector<archive_member> members;
  for (int i = 1; i <= 12; ++i) members.push_back(slice(i));
  return members;
}

// Frames of one pixel and a 512 KiB private element of zeros the split
// copies into every slice.
archive_member copying_multiframe(int frames) {
  ds_writer w;
  w.uid(0x0008, 0x0016, kDwEnhancedCtStorage).uid(0x0008, 0x0018, "1.2.3");
  w.element(0x0009, 0x0010, "LO", dw_text("PRIVATE"));
  w.element(0x0009, 0x1001, "OB", dw_bytes(512 << 10, 0));
  w.text(0x0018, 0x0088, "DS", "1");
  w.uid(0x0020, 0x000D, "1.2.826.0.1.3680043.2.1125.2").uid(0x0020, 0x000E, kSeries);
  // In the stack of the single slices, one frame a position after them.
  w.text(0x0020, 0x0032, "DS", "0\\0\\100").text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
  w.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
  w.text(0x0028, 0x0008, "IS", std::to_string(frames));
  w.us(0x0028, 0x0010, 1).us(0x0028, 0x0011, 1);
  w.us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 8).us(0x0028, 0x0103, 0);
  w.pixels(dw_bytes(static_cast<size_t>(frames), 7), 8);
  return {"s/MF.dcm", dw_part10(kDwExplicitLE, kDwEnhancedCtStorage, "1.2.3", w.out)};
}

TEST(ShareBudget, FramesPastTheBudgetOfTheirFileFailAndTheSeriesGoesOn) {
  g_archive_expansion_floor = 1 << 20;
  std::vector<archive_member> members = twelve_slices();
  members.push_back(copying_multiframe(100));
  const auto run = run_share(members, share_options(30, 1, 1), "budget-frames");
  g_archive_expansion_floor = kArchiveExpansionFloor;
  EXPECT_EQ(run.members.size(), 12u) << run.report.notes;
  EXPECT_EQ(run.report.failed, 100);
  const std::string notes = run.report.notes;
  EXPECT_NE(notes.find("MF.dcm：第 1 帧：解压到 "), std::string::npos) << notes;
  EXPECT_NE(notes.find(kBomb), std::string::npos) << notes;
  EXPECT_NE(run.report.causes & kCauseExpansion, 0);
}

// A slice whose few compressed bytes claim about 1 GiB is refused before
// it is decoded, at the real floors.
TEST(ShareBudget, CompressedSliceClaimsAreHeldToTheBudgetBeforeDecoding) {
  const dw_bytes jpeg = codec_streams::jpeg_claiming(32767, 32767);
  dw_image image;
  image.rows = 32767;
  image.columns = 32767;
  image.bits_allocated = 8;
  image.bits_stored = 8;
  image.series_uid = kSeries;
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.1.99";
  image.instance_number = 99;
  ds_writer w = dw_image_dataset(image);
  w.encapsulated({jpeg});
  std::vector<archive_member> members = twelve_slices();
  members.push_back({"s/BIG.dcm", dw_part10("1.2.840.10008.1.2.4.50", image.sop_class,
                                            image.sop_instance, w.out)});
  const auto run = run_share(members, share_options(30, 1, 1), "budget-claim");
  EXPECT_EQ(run.members.size(), 12u) << run.report.notes;
  EXPECT_EQ(run.report.failed, 1);
  EXPECT_NE(std::string(run.report.notes).find("BIG.dcm：解压到 10736"), std::string::npos)
      << run.report.notes;
  EXPECT_NE(run.report.causes & kCauseExpansion, 0);
}

}  // namespace
