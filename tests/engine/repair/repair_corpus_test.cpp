// Real-world corpus through repair jobs: every file's outcome is checked
// against the expected table, written pixels against reference digests,
// split frames against per-frame digests, every member against dcmdump.
#include <gtest/gtest.h>

#include "support/tsv.h"
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "repair_fixtures.h"
#include "support/md5.h"

namespace {

const std::string kCorpus = std::string(NUVIQ_SOURCE_DIR) + "/../shared/corpus";
const std::string kExpected =
    std::string(NUVIQ_SOURCE_DIR) + "/tests/engine/repair/corpus_expected.tsv";


bool has_dcmdump() { return std::system("command -v dcmdump >/dev/null 2>&1") == 0; }

// dcmdump reads the file without an error.
bool dcmdump_reads(const std::string& path) {
  std::string cmd = "dcmdump -q '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// What a repair job did with one file, in the words of the expected table.
std::string outcome_of(const repair_result& r) {
  const job_report& rep = r.report;
  if (rep.split_files == 1) return "split:" + std::to_string(rep.expanded_frames);
  if (rep.failed > 0) {
    std::string notes = rep.notes;
    size_t colon = notes.find("：");
    std::string reason = colon == std::string::npos ? notes : notes.substr(colon + 3);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    size_t cut = reason.find("：");  // keep the reason's first clause
    return "failed:" + (cut == std::string::npos ? reason : reason.substr(0, cut));
  }
  if (rep.skipped_color) return "skipped_color";
  if (rep.skipped_syntax) return "skipped_syntax";
  if (rep.skipped_multiframe) return "skipped_multiframe";
  if (rep.skipped_nonimage) return "skipped_nonimage";
  if (rep.written == 1) return "written";
  if (rep.dicom == 0) return "not_dicom";
  return "ignored";
}

struct reference {
  std::string md5;  // the digest to trust for this file's pixels
  std::string alt;  // another acceptable decode
};

TEST(RepairCorpus, EveryFileHasItsExpectedOutcome) {
  struct stat st;
  if (stat((kCorpus + "/INDEX.tsv").c_str(), &st) != 0) GTEST_SKIP() << "corpus not present";
  const bool dcmdump = has_dcmdump();

  std::map<std::string, std::string> expected;
  std::map<std::string, bool> as_is;  // damaged source written as it is
  for (const auto& row : read_tsv(kExpected, false)) {
    if (row.size() >= 2) expected[row[0]] = row[1];
    if (row.size() >= 3 && row[2].rfind("as-is:", 0) == 0) as_is[row[0]] = true;
  }

  std::map<std::string, std::vector<std::string>> frame_md5;
  for (const auto& row : read_tsv(kCorpus + "/frame_md5.tsv", true))
    if (row.size() >= 3) frame_md5[row[0]].push_back(row[2]);

  // NUVIQ_CORPUS_DRAFT=file writes the outcomes seen, to draft the table.
  std::ofstream draft;
  if (const char* d = std::getenv("NUVIQ_CORPUS_DRAFT")) draft.open(d);

  temp_dir dir("corpus");
  int checked = 0;
  for (const auto& row : read_tsv(kCorpus + "/INDEX.tsv", true)) {
    if (row.size() < 19) continue;
    const std::string& path = row[0];
    SCOPED_TRACE(path);
    std::string zip = dir.file("in.zip");
    write_archive(zip, archive_kind::zip, {{path, load_file(kCorpus + "/" + path)}});
    repair_result r = run_repair(zip, dir.file("out.zip"));
    // A job of one file that delivers no image fails.
    ASSERT_EQ(r.rc, r.report.written > 0 ? 0 : -1) << r.message;

    std::string got = outcome_of(r);
    if (draft) draft << path << '\t' << got << '\n';
    auto want = expected.find(path);
    if (want == expected.end()) {
      ADD_FAILURE() << "no expected outcome; got " << got;
      continue;
    }
    EXPECT_EQ(got, want->second) << r.report.notes;

    // Where dcmtk could not decode, the second reference decoder's digest.
    reference ref;
    auto usable = [](const std::string& v) { return v.size() == 32 ? v : std::string(); };
    ref.md5 = usable(row[17]);
    if (ref.md5.empty() && row.size() > 19) ref.md5 = usable(row[19]);
    if (row.size() > 22) ref.alt = usable(row[22]);
    if (as_is[path]) continue;
    if (got == "written") {
      ASSERT_EQ(r.members.size(), 1u);
      const std::string syntax = transfer_syntax_of(r.members[0].data);
      const bool j2k = syntax == "1.2.840.10008.1.2.4.90" || syntax == "1.2.840.10008.1.2.4.91";
      if (!j2k) {
        EXPECT_TRUE(syntax == "1.2.840.10008.1.2.1" || syntax == "1.2.840.10008.1.2") << syntax;
        std::vector<uint8_t> pixels = pixel_value(r.members[0].data);
        std::string md5 = md5_hex(pixels.data(), pixels.size());
        if (!ref.md5.empty()) {
          EXPECT_TRUE(md5 == ref.md5 || md5 == ref.alt) << "pixel digest " << md5;
        }
      }
    } else if (got.rfind("split:", 0) == 0) {
      const auto& frames = frame_md5[path];
      if (!frames.empty()) {
        ASSERT_EQ(r.members.size(), frames.size());
      }
      for (size_t i = 0; i < frames.size(); ++i) {
        // JPEG 2000 frames keep their codestream; no decoder here to compare.
        if (transfer_syntax_of(r.members[i].data).rfind("1.2.840.10008.1.2.4.9", 0) == 0) continue;
        std::vector<uint8_t> pixels = pixel_value(r.members[i].data);
        EXPECT_EQ(md5_hex(pixels.data(), pixels.size()), frames[i]) << "frame " << i + 1;
      }
    }
    if (dcmdump) {
      for (size_t i = 0; i < r.members.size(); ++i) {
        std::string out = dir.file("member.dcm");
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(r.members[i].data.data()),
                   static_cast<std::streamsize>(r.members[i].data.size()));
        EXPECT_TRUE(dcmdump_reads(out)) << "member " << r.members[i].name;
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

}  // namespace
