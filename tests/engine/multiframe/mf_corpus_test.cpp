// The real-world multi-frame files: classification and per-frame pixel digests.
#include <gtest/gtest.h>

#include "support/tsv.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"
#include "mf_fixture.h"
#include "support/md5.h"

namespace {

// NUVIQ_SOURCE_DIR is a macro supplied by the build, and the corpus lives in a shared directory
// beside it.
const std::string kCorpus = NUVIQ_SOURCE_DIR "/../shared/corpus";


// What the splitter must say about each multi-frame file of the corpus.
struct expectation {
  // The expected mf_classify return for the file.
  int classification;
  const char* reason;  // classification's reason, or the layout's failure
  // When false, each slice is checked for PixelData but its bytes are not compared with the
  // reference digest.
  bool compare_pixels;
  // When set, every frame except the last must build, and the last frame's failure message must
  // equal this.
  const char* last_frame_error = nullptr;  // a damaged last frame: its failure
};

// Keyed by the path in column 0 of INDEX.tsv. Any indexed file with two or more frames and no
// entry here fails the test, so new corpus files need an entry.
const std::map<std::string, expectation> kExpected = {
    {"cornerstoneWADOImageLoader/CT0012.fragmented_no_bot_jpeg_baseline.51.dcm", {1, "", true}},
    {"pydicom-data/eCT_Supplemental.dcm", {1, "", true}},
    {"pydicom-data/emri_small.dcm", {1, "", true}},
    {"pydicom-data/emri_small_RLE.dcm", {1, "", true}},
    // Its data set reads byte-swapped, so NumberOfFrames is never seen: the
    // file is no multi-frame file to the splitter.
    {"pydicom-data/emri_small_big_endian.dcm", {0, "不是可拆的多帧文件", false}},
    // JPEG 2000 passes through: the codestream is kept, not decoded.
    {"pydicom-data/emri_small_jpeg_2k_lossless.dcm", {1, "", false}},
    // Its fragments end without their delimiter: the last frame is damaged.
    {"pydicom-data/emri_small_jpeg_2k_lossless_too_short.dcm",
     {1, "", false, kDicomPixelUnclosed}},
    {"pydicom-data/emri_small_jpeg_ls_lossless.dcm", {1, "", true}},
    {"pydicom-data/liver.dcm", {-1, "多帧文件的 BitsAllocated 不是 8 或 16", false}},
    {"pydicom-data/liver_deflate.dcm", {-1, "多帧文件的 BitsAllocated 不是 8 或 16", false}},
    {"pydicom/SC_rgb_rle_2frame.dcm", {-1, "彩色多帧", false}},
    {"pydicom/examples_ybr_color.dcm", {-1, "彩色多帧", false}},
    {"pydicom/rtdose.dcm", {-1, "隐式 VR 的多帧文件暂不支持", false}},
    {"pydicom/rtdose_rle.dcm", {-1, "多帧文件的 BitsAllocated 不是 8 或 16", false}},
};

TEST(MfCorpus, MultiFrameFilesSplitToTheReferenceFrames) {
  const auto index = read_tsv(kCorpus + "/INDEX.tsv", true);
  // An empty index means the corpus is absent, so the test is skipped rather than failed.
  if (index.empty()) GTEST_SKIP() << "corpus not found at " << kCorpus;
  std::map<std::string, std::map<int, std::string>> digests;
  // Each row holds a path, a 1-based frame number and a digest, for example digests[path][1] for
  // the first frame. Rows with fewer than three columns are ignored.
  for (const auto& row : read_tsv(kCorpus + "/frame_md5.tsv", true)) {
    if (row.size() >= 3) digests[row[0]][std::atoi(row[1].c_str())] = row[2];
  }
  int checked = 0;
  for (const auto& row : index) {
    // Column 10 holds the frame count, so shorter rows are skipped, as are files with fewer than 2
    // frames.
    if (row.size() < 11) continue;
    const std::string& path = row[0];
    if (std::atoi(row[10].c_str()) < 2) continue;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = load_file(kCorpus + "/" + path);
    ASSERT_FALSE(bytes.empty());
    mf_test::split_result r = mf_test::split(bytes);
    auto it = kExpected.find(path);
    if (it == kExpected.end()) {
      ADD_FAILURE() << "multi-frame file without an expectation: classification "
                    << r.classification << ", " << r.error;
      continue;
    }
    const expectation& e = it->second;
    EXPECT_EQ(r.classification, e.classification);
    // For a refused file only the message is compared. That message is the layout open's error, as
    // split records it, for example the non-multi-frame message for the byte-swapped file
    // classified 0.
    if (e.classification != 1) {
      EXPECT_EQ(r.error, e.reason);
      continue;
    }
    ASSERT_EQ(r.open, 0) << r.error;
    // split stops at the first frame that fails to build, so a damaged last frame leaves exactly
    // frame_count minus one built slices.
    if (e.last_frame_error) {
      EXPECT_EQ(r.error, e.last_frame_error);
      ASSERT_EQ(r.frames.size() + 1, r.layout.frame_count);
    } else {
      ASSERT_EQ(r.frames.size(), r.layout.frame_count) << r.error;
    }
    EXPECT_EQ(r.layout.frame_count, r.info.number_of_frames);
    for (size_t k = 0; k < r.frames.size(); ++k) {
      SCOPED_TRACE(k + 1);
      mf_test::slice s = mf_test::read_slice(r.frames[k]);
      // Each slice must be single-frame, with InstanceNumber equal to its 1-based position, so
      // frames[0] carries 1.
      EXPECT_EQ(s.info.number_of_frames, 1u);
      EXPECT_EQ(s.info.instance_number, static_cast<int>(k + 1));
      EXPECT_TRUE(s.has(0x7FE0, 0x0010));
      if (!e.compare_pixels) continue;
      const std::string pixels = s.value(0x7FE0, 0x0010);
      // operator[] yields an empty string for a frame that has no digest row, and the next
      // assertion turns that into a failure.
      const std::string expected = digests[path][static_cast<int>(k + 1)];
      ASSERT_FALSE(expected.empty()) << "no reference digest";
      EXPECT_EQ(md5_hex(reinterpret_cast<const uint8_t*>(pixels.data()), pixels.size()), expected);
    }
    ++checked;
  }
  // checked counts only files classified 1, so this fails if no splittable file was actually
  // examined.
  EXPECT_GT(checked, 0);
}

// Checks md5_hex against fixed digests, including the empty input and a 1000-byte input.
TEST(Md5, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(md5_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()), digest);
  }
}

}  // namespace
