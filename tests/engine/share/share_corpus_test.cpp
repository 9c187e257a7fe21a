// Share mode on a real CT study package (the Philips export in the shared
// corpus, zipped here): series choice, factor and stride, tilted geometry
// and de-identification.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/share/share.h"
#include "share_fixtures.h"

namespace {

using share_test::element;
using share_test::find;
using share_test::list_elements;
using share_test::trimmed;

// Packs the corpus study directory into a ZIP, runs a one-pass share job on it at two size
// targets, and checks each output slice against what the library's own calls predict. The expected
// stack comes from the same filters and sort keys the job applies. The expected factor and stride
// come from share_choose_factor, so only the count of 54 slices is fixed here. Each output slice
// is checked for position, spacing, size, whitelisted elements and the absence of source UIDs. The
// first two outputs must also step along the slice normal. The test skips when the corpus
// directory is absent.
const std::string kPhilips = std::string(NUVIQ_SOURCE_DIR) + "/../shared/corpus/dcm_qa_ct/Philips";

// Walks root/rel depth first and appends every non-directory entry as a member, named by a fixed
// prefix plus its path relative to root, holding the file's whole contents. A directory that
// cannot be opened adds nothing.
void collect(const std::string& root, const std::string& rel, std::vector<archive_member>* out) {
  DIR* dir = opendir((root + "/" + rel).c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // Sorting by name makes member order, and so the file ordinals counted below, the same on every
  // run, whatever order readdir returns entries in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // stat follows links, so a linked directory is walked like a real one. An entry stat cannot
    // read is skipped.
    if (stat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect(root, child, out);
    } else {
      std::ifstream f(root + "/" + child, std::ios::binary);
      out->push_back({"Philips/" + child, std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                                                               std::istreambuf_iterator<char>())});
    }
  }
}

// The chosen stack as the road sees it, sorted.
std::vector<share_item> expected_series(const std::vector<archive_member>& members) {
  // Mirrors the job's intake. The ordinal counts every member that looks like DICOM, including
  // those dropped after parsing. Multi-frame files, colour images and images with zero rows or
  // columns do not compete for the stack.
  std::vector<share_item> items;
  int ordinal = 0;
  for (const archive_member& m : members) {
    if (!looks_like_dicom(m.data.data(), m.data.size())) continue;
    share_item item{};
    item.file_ordinal = ordinal++;
    item.frame_index = -1;
    if (dicom_parse_info(m.data.data(), m.data.size(), &item.info) != 0 || !item.info.is_dicom ||
        item.info.number_of_frames >= 2 || !dicom_is_grayscale(&item.info) ||
        item.info.rows == 0 || item.info.columns == 0)
      continue;
    item.sort_key = share_sort_key(&item.info);
    items.push_back(item);
  }
  std::vector<share_item> series;
  int count = 0, left_out = 0;
  // Only the chosen series is used; the count and the left-out number are discarded.
  share_choose_stack(items, &series, &count, &left_out);
  return series;
}

// The n-th backslash-separated value of a DS element as a double, after trimming its pad. For
// "-10\-20\30" and n = 2, two cuts leave "30", giving 30.0. A missing element trims to "<absent>",
// which atof reads as 0.
double ds_at(const element* e, int n) {
  std::string v = trimmed(e);
  for (int i = 0; i < n; ++i) v = v.substr(v.find('\\') + 1);
  return std::atof(v.c_str());
}

TEST(ShareCorpus, PhilipsStudyGivesTheTiltedSeriesReduced) {
  struct stat st;
  if (stat(kPhilips.c_str(), &st) != 0) GTEST_SKIP() << "corpus not present: " << kPhilips;
  std::vector<archive_member> members;
  collect(kPhilips, "", &members);
  const std::vector<share_item> series = expected_series(members);
  // The corpus study yields a chosen stack of 54 single-frame slices; every count below derives
  // from this.
  ASSERT_EQ(series.size(), 54u);
  // The first slice supplies the rows, columns and bits that drive the factor choice, and the
  // orientation used for the slice normal.
  const dicom_info& ref = series[0].info;

  const std::string zip = share_test::temp_path("philips-in.zip");
  ASSERT_TRUE(write_archive(zip, archive_kind::zip, members));
  // Each target is a size in MB, as share_options takes it. The factor and stride the job must
  // report are recomputed for each target from the stack's size.
  for (double target : {30.0, 1.0}) {
    int factor = 0, stride = 0;
    share_choose_factor(54, ref.rows, ref.columns, ref.bits_allocated, target, 0, 0, &factor,
                        &stride);
    job_options options = share_test::share_options(target);
    const auto run = share_test::run_share_file(zip, options, "philips", true);
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.series_slices, 54);
    EXPECT_EQ(run.report.factor, factor) << target;
    EXPECT_EQ(run.report.stride, stride) << target;
    EXPECT_EQ(run.report.failed, 0) << run.report.notes;
    // Every stride-th slice is kept, starting at the first: 54 slices at stride 4 give ceil(54 /
    // 4) = 14 outputs.
    const size_t kept = (54 + stride - 1) / stride;
    ASSERT_EQ(run.members.size(), kept) << target;

    // Offset, in source pixels, from the first pixel's centre to the centre of a factor x factor
    // block: factor 3 gives 1.0, factor 2 gives 0.5.
    const double h = (factor - 1) * 0.5;
    const double spacing = share_spacing(series, stride).spacing;
    char spacing_text[64];
    std::snprintf(spacing_text, sizeof spacing_text, "%.6f", spacing);
    for (size_t k = 0; k < kept; ++k) {
      // Output k is built from source slice k * stride of the sorted stack.
      const dicom_info& src = series[k * stride].info;
      const std::vector<element> els = list_elements(run.members[k].data);
      // Position: the source's, moved to the centre of the first block.
      for (int a = 0; a < 3; ++a) {
        // The first orientation triplet is the direction along a row, so it is scaled by the
        // column spacing, pixel_spacing[1]. The second triplet goes down a column and is scaled by
        // the row spacing, pixel_spacing[0].
        const double want = src.position[a] + src.orientation[a] * src.pixel_spacing[1] * h +
                            src.orientation[3 + a] * src.pixel_spacing[0] * h;
        EXPECT_NEAR(ds_at(find(els, 0x0020, 0x0032), a), want, 1e-5) << k;
      }
      EXPECT_NEAR(ds_at(find(els, 0x0028, 0x0030), 0), src.pixel_spacing[0] * factor, 1e-5);
      // Both Spacing Between Slices and Slice Thickness must carry the spacing of the kept slices,
      // printed with six decimals.
      EXPECT_EQ(trimmed(find(els, 0x0018, 0x0088)), spacing_text);
      EXPECT_EQ(trimmed(find(els, 0x0018, 0x0050)), spacing_text);
      // Rows is a little-endian US, so its two value bytes are combined low byte first.
      const uint32_t rows = static_cast<uint8_t>(find(els, 0x0028, 0x0010)->value[0]) |
                            static_cast<uint8_t>(find(els, 0x0028, 0x0010)->value[1]) << 8;
      // Each block covers up to factor rows, and a partial last block still makes an output row:
      // 512 rows at factor 3 give 171.
      EXPECT_EQ(rows, (ref.rows + factor - 1) / factor);
      for (const element& e : els) {
        // Besides whitelist rows, only the meta group and PixelData may appear.
        bool allowed = e.group == 0x0002 || e.tag() == 0x7FE00010u;
        for (const whitelist_row& r : kWhitelist)
          allowed |= ((uint32_t{r.group} << 16) | r.element) == e.tag();
        EXPECT_TRUE(allowed) << std::hex << e.tag();
      }
      const std::string bytes(run.members[k].data.begin(), run.members[k].data.end());
      // Neither the source's Study Instance UID nor its SOP Instance UID may survive anywhere in
      // the bytes.
      EXPECT_EQ(bytes.find(src.study_uid), std::string::npos);
      EXPECT_EQ(bytes.find(src.sop_instance_uid), std::string::npos);
    }
    // The stack is tilted: consecutive outputs step along the slice normal.
    if (kept >= 2) {
      const std::vector<element> a = list_elements(run.members[0].data);
      const std::vector<element> b = list_elements(run.members[1].data);
      const double* o = ref.orientation;
      // Cross product of the row and column directions: the normal of the slice plane.
      const double n[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5],
                           o[0] * o[4] - o[1] * o[3]};
      double along = 0;
      for (int i = 0; i < 3; ++i)
        along += (ds_at(find(b, 0x0020, 0x0032), i) - ds_at(find(a, 0x0020, 0x0032), i)) * n[i];
      // The step between the first two outputs, projected on the normal, must equal the sort-key
      // gap between source slices 0 and stride. The absolute value drops the direction of the
      // ordering.
      EXPECT_NEAR(std::fabs(along),
                  std::fabs(series[stride].sort_key - series[0].sort_key), 1e-4);
    }
    if (share_test::has_dcmdump()) {
      EXPECT_EQ(share_test::dcmdump_problems(run.members[0].data, "philips"), "");
    }
  }
  std::remove(zip.c_str());
}

}  // namespace
