// Real-world corpus through repair jobs: every file's outcome is checked
// against the expected table, written pixels against reference digests,
// split frames against per-frame digests, every member against dcmdump.
#include <gtest/gtest.h>

#include "support/tsv.h"
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/common/byte_reader.h"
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


// The fragments of a corpus file's encapsulated pixel data, with the
// offset of the Basic Offset Table's value.
struct fragments_of {
  std::vector<dicom_fragment> items;
  uint64_t table = 0, table_length = 0;
};

fragments_of list_fragments(const std::vector<uint8_t>& file) {
  fragments_of out;
  dicom_info info;
  if (dicom_parse_info(file.data(), file.size(), &info) != 0) return out;
  dicom_fragment_list list{};
  char err[160];
  if (dicom_parse_encapsulation(file.data(), file.size(), &info, &list, err, sizeof err) != 0)
    return out;
  out.items = list.items;
  out.table = info.pixel_value_offset + 8;
  out.table_length = list.offset_table_entries * 4;
  dicom_free_encapsulation(&list);
  return out;
}

uint32_t u32_at(const std::vector<uint8_t>& b, uint64_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put_u32(std::vector<uint8_t>* b, uint64_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Damage to one RLE frame of a real file, its fragment closed by its
// delimiter: 4 bytes lost inside either segment (the item's length and
// the offset table told, the RLE header's offsets not), the second segment
// offset moved by 2 either way, a control byte about the middle of the
// first segment changed.
std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged_rle_frames(
    const std::vector<uint8_t>& file, size_t frame) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  const fragments_of f = list_fragments(file);
  if (frame >= f.items.size()) return out;
  const uint64_t at = f.items[frame].value_offset;
  const uint64_t second = at + u32_at(file, at + 8);
  const uint64_t end = at + f.items[frame].length;
  for (uint64_t lose : {at + (second - at) / 2, second + (end - second) / 2}) {
    std::vector<uint8_t> d = file;
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(lose),
            d.begin() + static_cast<std::ptrdiff_t>(lose + 4));
    put_u32(&d, at - 4, static_cast<uint32_t>(f.items[frame].length - 4));
    for (uint64_t k = frame + 1; k < f.table_length / 4; ++k)
      put_u32(&d, f.table + 4 * k, u32_at(d, f.table + 4 * k) - 4);
    out.push_back({lose < second ? "lost-first" : "lost-second", d});
  }
  for (int moved : {-2, 2}) {
    std::vector<uint8_t> d = file;
    put_u32(&d, at + 8, u32_at(d, at + 8) + static_cast<uint32_t>(moved));
    out.push_back({moved < 0 ? "offset-early" : "offset-late", d});
  }
  uint64_t j = at + u32_at(file, at + 4);
  const uint64_t plane = 64 * 64;  // the corpus MR slices used here
  for (uint64_t n = 0; n < plane / 2 && j < second;) {
    const unsigned b = file[j];
    n += b < 128 ? b + 1 : b == 128 ? 0 : 257 - b;
    j += b < 128 ? b + 2 : b == 128 ? 1 : 2;
  }
  std::vector<uint8_t> d = file;
  d[j] ^= 0x80;
  out.push_back({"control", d});
  return out;
}

// Real RLE MR slices damaged inside fragments closed by their delimiter,
// and a real JPEG-LS slice whose last fragment lost the bytes of the
// delimiter and the padding after it: each fails; no slice of other pixels
// is written, and a multi-frame file's other frames are its own.
TEST(RepairCorpus, DamagedRealCompressedSlicesAreNeverWrittenWithOtherPixels) {
  struct stat st;
  if (stat((kCorpus + "/INDEX.tsv").c_str(), &st) != 0) GTEST_SKIP() << "corpus not present";
  std::map<std::string, std::string> digest;
  for (const auto& row : read_tsv(kCorpus + "/INDEX.tsv", true))
    if (row.size() >= 19) digest[row[0]] = row[17];
  std::map<std::string, std::vector<std::string>> frame_md5;
  for (const auto& row : read_tsv(kCorpus + "/frame_md5.tsv", true))
    if (row.size() >= 3) frame_md5[row[0]].push_back(row[2]);
  temp_dir dir("corpus-damage");

  const std::string mr = "pydicom/MR_small_RLE.dcm";
  const std::string jls = "pydicom/MR_small_jpeg_ls_lossless.dcm";
  std::vector<archive_member> members;
  const std::vector<uint8_t> mr_file = load_file(kCorpus + "/" + mr);
  members.push_back({"whole", mr_file});
  for (auto& [name, bytes] : damaged_rle_frames(mr_file, 0)) members.push_back({name, bytes});
  ASSERT_EQ(members.size(), 6u);
  const std::vector<uint8_t> jls_file = load_file(kCorpus + "/" + jls);
  const fragments_of jf = list_fragments(jls_file);
  ASSERT_EQ(jf.items.size(), 1u);
  const uint64_t after = jls_file.size() - (jf.items[0].value_offset + jf.items[0].length + 8);
  ASSERT_GT(after, 0u);
  std::vector<uint8_t> cut = jls_file;
  const uint64_t lose = jf.items[0].value_offset + jf.items[0].length / 2;
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(lose),
            cut.begin() + static_cast<std::ptrdiff_t>(lose + 8 + after));
  members.push_back({"jls-lost", cut});

  write_archive(dir.file("in.zip"), archive_kind::zip, members);
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.failed, static_cast<int>(members.size()) - 1) << r.report.notes;
  ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
  std::vector<uint8_t> pixels = pixel_value(r.members[0].data);
  EXPECT_EQ(md5_hex(pixels.data(), pixels.size()), digest[mr]);
  EXPECT_TRUE(notes_contain(r.report, "jls-lost：像素数据被截断或损坏：封装数据缺少结束符\n"))
      << r.report.notes;

  // Frame 5 of the 10-frame MR, damaged each way.
  const std::string emri = "pydicom-data/emri_small_RLE.dcm";
  const std::vector<std::string>& frames = frame_md5[emri];
  ASSERT_EQ(frames.size(), 10u);
  for (auto& [name, bytes] : damaged_rle_frames(load_file(kCorpus + "/" + emri), 4)) {
    SCOPED_TRACE(name);
    write_archive(dir.file("mf.zip"), archive_kind::zip, {{"emri", bytes}});
    repair_result m = run_repair(dir.file("mf.zip"), dir.file("mf-out.zip"));
    EXPECT_GE(m.report.failed, 1);
    EXPECT_TRUE(notes_contain(m.report, "第 5 帧")) << m.report.notes;
    for (const archive_member& slice : m.members) {
      pixels = pixel_value(slice.data);
      const std::string md5 = md5_hex(pixels.data(), pixels.size());
      EXPECT_NE(std::find(frames.begin(), frames.end(), md5), frames.end()) << slice.name;
      EXPECT_NE(md5, frames[4]) << slice.name;
    }
  }
}

// The value of a file's (0002,0000) to (0002,xxxx) elements, read as
// explicit VR little endian from offset 132: (element, value) pairs, and
// where the data set starts.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> explicit_meta(
    const std::vector<uint8_t>& file, size_t* data_set) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  size_t p = 132;
  while (p + 8 <= file.size() && load_u16le(&file[p]) == 0x0002) {
    const bool long_vr = dicom_is_long_vr(static_cast<char>(file[p + 4]),
                                          static_cast<char>(file[p + 5])) != 0;
    const size_t value = p + (long_vr ? 12 : 8);
    const size_t length = long_vr ? load_u32le(&file[p + 8]) : load_u16le(&file[p + 6]);
    out.push_back({load_u16le(&file[p + 2]),
                   std::vector<uint8_t>(file.begin() + value, file.begin() + value + length)});
    p = value + length;
  }
  *data_set = p;
  return out;
}

// Real files made into the shapes repair must mend: a bare data set whose
// meta group is implicit VR, a PixelData length written 8 or 64 bytes
// short over the whole image (its padding element left out), a ten-frame
// RLE file with its fifth frame damaged. Every written slice holds the undamaged original's pixels.
TEST(RepairCorpus, RealFilesWithAQuirkOrDamageKeepTheirPixels) {
  struct stat st;
  if (stat((kCorpus + "/INDEX.tsv").c_str(), &st) != 0) GTEST_SKIP() << "corpus not present";
  const std::vector<uint8_t> ct = load_file(kCorpus + "/pydicom/CT_small.dcm");
  const std::vector<uint8_t> mr = load_file(kCorpus + "/pydicom-data/emri_small_RLE.dcm");
  ASSERT_FALSE(ct.empty());
  ASSERT_FALSE(mr.empty());
  const std::string ct_md5 = "45df16134454b381f79cc64eecdb072c";
  std::vector<std::string> mr_frames;
  for (const auto& row : read_tsv(kCorpus + "/frame_md5.tsv", true))
    if (row.size() >= 3 && row[0] == "pydicom-data/emri_small_RLE.dcm") mr_frames.push_back(row[2]);
  ASSERT_EQ(mr_frames.size(), 10u);
  temp_dir dir("corpus-quirks");
  auto repair = [&](const std::string& name, const std::vector<uint8_t>& file) {
    write_archive(dir.file("in.zip"), archive_kind::zip, {{name, file}});
    return run_repair(dir.file("in.zip"), dir.file("out.zip"));
  };
  auto md5_of = [](const std::vector<uint8_t>& member) {
    const std::vector<uint8_t> pixels = pixel_value(member);
    return md5_hex(pixels.data(), pixels.size());
  };

  {
    SCOPED_TRACE("bare, implicit meta group");
    size_t data_set = 0;
    std::vector<uint8_t> bare;
    std::vector<uint8_t> group;
    for (const auto& [element, value] : explicit_meta(ct, &data_set)) {
      if (element == 0x0000) continue;
      for (uint32_t v : {0x0002u | (uint32_t{element} << 16), static_cast<uint32_t>(value.size())})
        for (int b = 0; b < 4; ++b) group.push_back(static_cast<uint8_t>(v >> (8 * b)));
      group.insert(group.end(), value.begin(), value.end());
    }
    for (uint32_t v : {0x00000002u, 4u, static_cast<uint32_t>(group.size())})
      for (int b = 0; b < 4; ++b) bare.push_back(static_cast<uint8_t>(v >> (8 * b)));
    bare.insert(bare.end(), group.begin(), group.end());
    bare.insert(bare.end(), ct.begin() + static_cast<std::ptrdiff_t>(data_set), ct.end());
    repair_result r = repair("CT_bare", bare);
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
    EXPECT_STREQ(r.report.notes, "");
    EXPECT_EQ(md5_of(r.members[0].data), ct_md5);
  }

  for (uint32_t short_by : {8u, 64u}) {
    SCOPED_TRACE("PixelData length short by " + std::to_string(short_by));
    dicom_info info;
    ASSERT_EQ(dicom_parse_info(ct.data(), ct.size(), &info), 0);
    // Without the padding element after it, the image's bytes end the file.
    ASSERT_LT(info.pixel_end, ct.size());
    std::vector<uint8_t> file(ct.begin(), ct.begin() + static_cast<std::ptrdiff_t>(info.pixel_end));
    store_u32le(&file[info.pixel_value_offset - 4], info.pixel_length - short_by);
    repair_result r = repair("CT_short", file);
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
    EXPECT_EQ(std::string(r.report.notes),
              "CT_short：像素数据长度比图像少 " + std::to_string(short_by) +
                  " 字节，已取其后紧接的字节补足\n");
    EXPECT_EQ(md5_of(r.members[0].data), ct_md5);
  }

  {
    SCOPED_TRACE("RLE frame 5 damaged");
    dicom_info info;
    ASSERT_EQ(dicom_parse_info(mr.data(), mr.size(), &info), 0);
    ASSERT_EQ(info.pixel_undefined_length, 1);
    // The Basic Offset Table item, then one fragment per frame.
    std::vector<uint8_t> file = mr;
    size_t p = info.pixel_value_offset;
    for (int item = 0; item < 5; ++item) p += 8 + load_u32le(&file[p + 4]);
    ASSERT_EQ(load_u16le(&file[p + 2]), 0xE000);
    file[p + 8] = 16;  // more RLE segments than there can be
    repair_result r = repair("MR_damaged", file);
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.report.failed, 1);
    EXPECT_EQ(r.report.causes, kCauseFrameFailed);
    EXPECT_NE(std::string(r.report.notes).find("MR_damaged：多帧拆分失败（第 5 帧）："),
              std::string::npos)
        << r.report.notes;
    ASSERT_EQ(r.members.size(), 9u) << r.report.notes;
    for (size_t i = 0, frame = 0; i < r.members.size(); ++i, ++frame) {
      if (frame == 4) ++frame;
      EXPECT_EQ(md5_of(r.members[i].data), mr_frames[frame]) << "frame " << frame + 1;
    }
  }
}

// A real compressed slice missing only its delimiter (its pixel data ends
// the file) is written with the pixels of the whole file, noted: its last
// fragment ends as its codestream ends, padded as its encoder padded it.
TEST(RepairCorpus, RealSlicesMissingOnlyTheirDelimiterAreWrittenExactly) {
  struct stat st;
  if (stat((kCorpus + "/INDEX.tsv").c_str(), &st) != 0) GTEST_SKIP() << "corpus not present";
  std::map<std::string, std::string> expected;
  for (const auto& row : read_tsv(kExpected, false))
    if (row.size() >= 2) expected[row[0]] = row[1];
  const std::vector<uint8_t> delimiter = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
  temp_dir dir("corpus-open");
  int checked = 0;
  for (const auto& row : read_tsv(kCorpus + "/INDEX.tsv", true)) {
    if (row.size() < 11) continue;
    const std::string& ts = row[5];
    const bool coded = ts == "1.2.840.10008.1.2.5" || ts.rfind("1.2.840.10008.1.2.4.5", 0) == 0 ||
                       ts.rfind("1.2.840.10008.1.2.4.7", 0) == 0 ||
                       ts.rfind("1.2.840.10008.1.2.4.8", 0) == 0;
    if (!coded || expected[row[0]] != "written") continue;
    const std::vector<uint8_t> file = load_file(kCorpus + "/" + row[0]);
    if (file.size() < 8 || !std::equal(delimiter.begin(), delimiter.end(), file.end() - 8))
      continue;
    SCOPED_TRACE(row[0]);
    write_archive(dir.file("in.zip"), archive_kind::zip,
                  {{"whole", file}, {"open", std::vector<uint8_t>(file.begin(), file.end() - 8)}});
    repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
    ASSERT_EQ(r.members.size(), 2u) << r.report.notes;
    EXPECT_EQ(pixel_value(r.members[1].data), pixel_value(r.members[0].data));
    EXPECT_TRUE(notes_contain(r.report, std::string("open：") + kDicomPixelUnclosedWhole + "\n"))
        << r.report.notes;
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

}  // namespace
