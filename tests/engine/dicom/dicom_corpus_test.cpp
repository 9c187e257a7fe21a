// The reading core over the shared real-world corpus, when present.
#include <gtest/gtest.h>

#include "support/tsv.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"

namespace {

// NUVIQ_SOURCE_DIR must expand to a string literal, since it is joined to the path by
// adjacent-literal concatenation.
const std::string kCorpus = NUVIQ_SOURCE_DIR "/../shared/corpus";

// Index columns the checks use. rows_x_cols is parsed as "%ux%u", bits as "allocated/stored",
// samples and frames as plain numbers, and preamble and status are compared to "yes" and "ok".
struct row {
  std::string path, ts, rows_x_cols, bits, samples, frames, preamble, status;
};

std::vector<row> read_index() {
  std::vector<row> rows;
  for (const auto& c : read_tsv(kCorpus + "/INDEX.tsv", true)) {
    // Column 14 is read, so rows with fewer than 15 columns are dropped. An empty result makes the
    // test skip rather than fail.
    if (c.size() < 15) continue;
    // Column mapping: path 0, transfer syntax 5, rows x columns 7, bits 8, samples 9, frames 10,
    // preamble 13, status 14.
    rows.push_back({c[0], c[5], c[7], c[8], c[9], c[10], c[13], c[14]});
  }
  return rows;
}


TEST(DicomCorpus, ParseRewriteAndListEveryFile) {
  std::vector<row> rows = read_index();
  if (rows.empty()) GTEST_SKIP() << "corpus not found at " << kCorpus;
  int rewritten = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    std::vector<uint8_t> data = load_file(kCorpus + "/" + r.path);
    ASSERT_FALSE(data.empty());
    dicom_info info;
    ASSERT_EQ(dicom_parse_info(data.data(), data.size(), &info), 0);
    // These two UIDs are explicit VR big endian and deflated explicit VR little endian.
    const bool big_endian = r.ts == "1.2.840.10008.1.2.2";
    const bool deflated = r.ts == "1.2.840.10008.1.2.1.99";
    // Files whose data set is read by other rules than ours on purpose: big
    // endian and Deflated are walked as explicit little endian, and a UN
    // sequence of undefined length holds implicit VR items.
    const bool clean = r.status == "ok" && r.preamble == "yes" && r.ts.rfind("1.2", 0) == 0 &&
                       !big_endian && r.path != "pydicom/UN_sequence.dcm";
    if (r.preamble == "yes") {
      ASSERT_EQ(info.is_dicom, 1);
    }
    // A file with a preamble must be recognised as DICOM. One without a preamble that still is not
    // recognised is skipped entirely.
    if (!info.is_dicom) continue;
    if (r.ts.rfind("1.2", 0) == 0) {
      EXPECT_EQ(r.ts, info.transfer_syntax_uid);
    }
    // Deflated files are held to ok = 1 only after expansion below, where info is parsed again
    // from the expanded bytes.
    if (clean && !deflated) {
      EXPECT_EQ(info.ok, 1) << info.message;
    }
    if (clean && !deflated) {
      unsigned rr = 0, cc = 0, ba = 0, bs = 0;
      if (std::sscanf(r.rows_x_cols.c_str(), "%ux%u", &rr, &cc) == 2) {
        EXPECT_EQ(info.rows, rr);
        EXPECT_EQ(info.columns, cc);
      }
      if (std::sscanf(r.bits.c_str(), "%u/%u", &ba, &bs) == 2) {
        EXPECT_EQ(info.bits_allocated, ba);
      }
      unsigned spp = 0, frames = 0;
      if (std::sscanf(r.samples.c_str(), "%u", &spp) == 1) {
        EXPECT_EQ(info.samples_per_pixel, spp);
      }
      // Only plain numbers: the index notes odd values ("1A") as text.
      if (r.frames.find_first_not_of("0123456789") == std::string::npos &&
          std::sscanf(r.frames.c_str(), "%u", &frames) == 1) {
        EXPECT_EQ(info.number_of_frames, frames);
      }
    }

    char msg[192] = {0};
    std::vector<uint8_t> source = data;
    // The expanded bytes replace source, and info is parsed again so its offsets match the bytes
    // that encapsulation parsing and rewriting read.
    if (std::string(info.transfer_syntax_uid) == "1.2.840.10008.1.2.1.99") {
      std::vector<uint8_t> expanded;
      int rc = dicom_expand_deflated(data.data(), data.size(), &expanded, msg, sizeof msg);
      if (clean) {
        ASSERT_EQ(rc, 0) << msg;
      }
      if (rc != 0) continue;
      source = expanded;
      dicom_parse_info(source.data(), source.size(), &info);
      EXPECT_EQ(info.ok, 1) << info.message;
    }
    // Undefined-length PixelData is listed as fragments and joined. The list is freed whether or
    // not parsing succeeded.
    if (info.pixel_undefined_length) {
      dicom_fragment_list list{};
      char reason[160] = {0};
      int rc = dicom_parse_encapsulation(source.data(), source.size(), &info, &list, reason, sizeof reason);
      if (clean) {
        EXPECT_EQ(rc, 0) << reason;
      }
      if (rc == 0) {
        std::vector<uint8_t> joined;
        EXPECT_EQ(dicom_frame_bytes(source.data(), &list, &joined), 0);
      }
      dicom_free_encapsulation(&list);
    }

    rewrite_params p{};
    std::vector<uint8_t> out;
    int rc = dicom_rewrite(source.data(), source.size(), &p, &out, msg, sizeof msg);
    // Rewrite success is required only for clean files that have a PixelData element.
    if (clean && info.pixel_element_offset) {
      EXPECT_EQ(rc, 0) << msg;
    }
    // Failed rewrites and big-endian files are neither read back nor counted.
    if (rc != 0 || big_endian) continue;
    ++rewritten;
    dicom_info again;
    dicom_parse_info(out.data(), out.size(), &again);
    EXPECT_EQ(again.rows, info.rows);
    EXPECT_EQ(again.columns, info.columns);
    EXPECT_STREQ(again.sop_instance_uid, info.sop_instance_uid);
    EXPECT_STREQ(again.transfer_syntax_uid, info.transfer_syntax_uid);
    // PixelData goes out unchanged, header included; a value cut by the end
    // of the file is only completed (zeros, or the missing delimiter).
    uint64_t in_end = info.pixel_end && info.pixel_end < source.size() ? info.pixel_end : source.size();
    uint64_t out_end = again.pixel_end && again.pixel_end < out.size() ? again.pixel_end : out.size();
    // A pixel_end of 0 or past the buffer means the value was cut by the end of the file. Both
    // ends are clamped to their buffer. For example, a 1000-byte file whose PixelData claims to
    // end at 1200 gives in_end 1000 and cut true.
    const bool cut = info.pixel_end == 0 || info.pixel_end > source.size();
    if (!cut) {
      ASSERT_EQ(in_end - info.pixel_element_offset, out_end - again.pixel_element_offset);
    }
    // An uncut value must keep its exact length. A cut one may only grow, and in every case the
    // input bytes must be a prefix of the output value.
    ASSERT_LE(in_end - info.pixel_element_offset, out_end - again.pixel_element_offset);
    EXPECT_TRUE(std::equal(source.begin() + info.pixel_element_offset, source.begin() + in_end,
                           out.begin() + again.pixel_element_offset));
    EXPECT_LE(again.pixel_end, out.size());
  }
  // More than 100 files must make it through rewriting, so a corpus that is mostly skipped still
  // fails.
  EXPECT_GT(rewritten, 100);
}

}  // namespace
