// A real study package as a CT scanner exports it (corpus dcm_qa_ct/Philips:
// DICOMDIR, vendor DIRFILEs, a localizer, summary images and a 54-slice
// series), zipped with its folders and also given as a folder.
#include <gtest/gtest.h>

#include "support/tsv.h"
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "repair_fixtures.h"
#include "support/md5.h"

namespace {

// Checks that repair handles a real CT study package both as a zip built from its files and as a
// plain folder, against outcomes recorded per file in corpus_expected.tsv and pixel digests from
// the corpus INDEX.tsv. load_study walks the study folder, joins each relative path with both
// tables and tallies what repair should write, fail, or skip. expect_counters then compares that
// tally with the repair report, and each test also compares the failure notes and the pixel
// digests of the written members.
const std::string kCorpus = std::string(NUVIQ_SOURCE_DIR) + "/../shared/corpus";
const std::string kStudy = kCorpus + "/dcm_qa_ct/Philips";
const std::string kExpected =
    std::string(NUVIQ_SOURCE_DIR) + "/tests/engine/repair/corpus_expected.tsv";

// Column `column` of every row of a TSV file, keyed by its first column.
std::map<std::string, std::string> tsv_column(const std::string& path, size_t column) {
  std::map<std::string, std::string> out;
  // A later row with the same first column overwrites an earlier one, and rows too short to have
  // the column are dropped.
  for (const auto& cols : read_tsv(path, false))
    if (cols.size() > column) out[cols[0]] = cols[column];
  return out;
}

// Paths of every file below root, relative to it, sorted.
void list_files(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* dir = opendir((root + "/" + rel).c_str());
  if (!dir) return;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // Entries that cannot be stat'ed are left out, so they never count toward the study's files or
    // bytes.
    if (stat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_files(root, child, out);
    } else {
      out->push_back(child);
    }
  }
  closedir(dir);
  // Each recursive call also sorts, but the top-level call sorts last, so the whole list ends up
  // in full path order.
  std::sort(out->begin(), out->end());
}


std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

struct study {
  std::vector<std::string> files;          // relative to kStudy, sorted
  std::vector<std::string> written_md5;    // reference digests, in file order
  std::vector<std::string> failure_notes;  // in file order
  int colour = 0;
  int nonimage = 0;    // DICOMDIR files
  uint64_t bytes = 0;  // of all files
};

study load_study() {
  study s;
  list_files(kStudy, "", &s.files);
  auto outcome = tsv_column(kExpected, 1);
  auto md5 = tsv_column(kCorpus + "/INDEX.tsv", 17);
  for (const std::string& rel : s.files) {
    const std::string key = "dcm_qa_ct/Philips/" + rel;
    // operator[] gives a path missing from the table an empty outcome, which reaches ADD_FAILURE
    // below rather than being skipped.
    const std::string& what = outcome[key];
    struct stat st;
    if (stat((kStudy + "/" + rel).c_str(), &st) == 0) s.bytes += static_cast<uint64_t>(st.st_size);
    if (what == "written") {
      s.written_md5.push_back(md5[key]);
    } else if (what == "failed:缺少 Rows/Columns") {
      // The note keeps only the part after the last '/'. For "a/b/IM1" that is "IM1", and a path
      // with no '/' is kept whole because npos + 1 wraps to 0.
      s.failure_notes.push_back(rel.substr(rel.rfind('/') + 1) + "：缺少 Rows/Columns");
    } else if (what == "skipped_color") {
      s.colour++;
    } else if (what == "skipped_nonimage") {
      s.nonimage++;
    } else {
      ADD_FAILURE() << key << ": unexpected outcome in the table: " << what;
    }
  }
  return s;
}

void expect_counters(const repair_result& r, const study& s) {
  const int files = static_cast<int>(s.files.size());
  EXPECT_EQ(r.report.entries, files);
  // Every file, DICOMDIRs included, is expected to count as DICOM.
  EXPECT_EQ(r.report.dicom, files);
  EXPECT_EQ(r.report.written, static_cast<int>(s.written_md5.size()));
  EXPECT_EQ(r.report.failed, static_cast<int>(s.failure_notes.size()));
  EXPECT_EQ(r.report.skipped_color, s.colour);
  EXPECT_EQ(r.report.skipped_nonimage, s.nonimage);
  // ASSERT_EQ here only returns from this helper, so the calling test keeps running after a size
  // mismatch.
  EXPECT_EQ(r.report.skipped_multiframe + r.report.skipped_syntax + r.report.split_files, 0);
  ASSERT_EQ(r.members.size(), s.written_md5.size());
  for (size_t i = 0; i < r.members.size(); ++i) {
    char name[32];
    // Output members are numbered from 1 in write order, for example index 0 becomes
    // "case/000001.dcm".
    std::snprintf(name, sizeof name, "case/%06zu.dcm", i + 1);
    EXPECT_EQ(r.members[i].name, name);
  }
}

std::string pixel_md5(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> pixels = pixel_value(file);
  return md5_hex(pixels.data(), pixels.size());
}

TEST(RepairStudy, PhilipsPackageZippedRepairsCompletely) {
  struct stat st;
  // The corpus lives outside the repository, so its absence skips the test instead of failing it.
  if (stat(kStudy.c_str(), &st) != 0) GTEST_SKIP() << "corpus not present";
  study s = load_study();
  ASSERT_EQ(s.written_md5.size(), 57u);  // localizer, 54 slices, 2 greyscale summaries
  ASSERT_EQ(s.nonimage, 5);              // DICOMDIR and the DIRFILE of each folder

  std::vector<archive_member> members;
  // The zip entries follow the sorted file list, so the written members should match written_md5
  // one for one, in order.
  for (const std::string& rel : s.files)
    members.push_back({"Philips/" + rel, load_file(kStudy + "/" + rel)});
  temp_dir dir("study");
  write_archive(dir.file("in.zip"), archive_kind::zip, members);
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  expect_counters(r, s);
  EXPECT_EQ(lines_of(r.report.notes), s.failure_notes);
  // The second bound keeps indexing in range when expect_counters found a size mismatch and
  // returned early.
  for (size_t i = 0; i < r.members.size() && i < s.written_md5.size(); ++i) {
    // This UID is Explicit VR Little Endian.
    EXPECT_EQ(transfer_syntax_of(r.members[i].data), "1.2.840.10008.1.2.1") << i + 1;
    EXPECT_EQ(pixel_md5(r.members[i].data), s.written_md5[i]) << "member " << i + 1;
  }
}

TEST(RepairStudy, PhilipsPackageAsFolderRepairsCompletely) {
  struct stat st;
  if (stat(kStudy.c_str(), &st) != 0) GTEST_SKIP() << "corpus not present";
  study s = load_study();
  temp_dir dir("study-folder");
  repair_result r = run_repair(kStudy, dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  expect_counters(r, s);
  EXPECT_STREQ(r.report.format, "");
  // The input's size is that of the files read.
  EXPECT_DOUBLE_EQ(r.report.input_mb, static_cast<double>(s.bytes) / 1048576.0);
  // The folder is walked in the file system's order.
  std::vector<std::string> notes = lines_of(r.report.notes);
  // Since the walk order is not fixed, the notes and digests are compared as sorted sets rather
  // than in sequence.
  std::sort(notes.begin(), notes.end());
  std::sort(s.failure_notes.begin(), s.failure_notes.end());
  EXPECT_EQ(notes, s.failure_notes);
  std::vector<std::string> got;
  for (const archive_member& m : r.members) got.push_back(pixel_md5(m.data));
  std::sort(got.begin(), got.end());
  std::sort(s.written_md5.begin(), s.written_md5.end());
  EXPECT_EQ(got, s.written_md5);
}

}  // namespace
