// Repair road: archive walk, nested walk and folder walk through tool_run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "engine/archive/archive_reader.h"
#include "repair_fixtures.h"
#include "support/archive_tools.h"
#include "support/file_bytes.h"

namespace {

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

TEST(RepairArchiveWalk, CountsJunkEntriesButRepairsOnlyDicom) {
  temp_dir dir("road");
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {{"__MACOSX/scan/._IM0001", {0, 5, 22, 7, 0, 2, 0, 0, 1, 2}},
                 {"scan/IM0001", grey_file(1)},
                 {"scan/IM0002", grey_file(2)},
                 text_member("scan/readme", "not dicom at all")});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.entries, 4);
  EXPECT_EQ(r.report.dicom, 2);
  EXPECT_EQ(r.report.written, 2);
  EXPECT_EQ(r.report.failed, 0);
  EXPECT_EQ(std::string(r.report.format).rfind("ZIP", 0), 0u) << r.report.format;
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].name, "case/000001.dcm");
  EXPECT_EQ(r.members[1].name, "case/000002.dcm");
  EXPECT_STREQ(r.report.notes, "");
}

// Members are deflated in the background and added in order; one larger
// than the queue is added on its own between the others.
TEST(RepairArchiveWalk, MembersKeepTheOrderOfTheirFiles) {
  temp_dir dir("order");
  dw_image big;
  big.rows = 3200;
  big.columns = 4096;
  big.sop_instance = "1.2.826.0.1.3680043.2.1125.1.99";
  std::vector<archive_member> files;
  for (int i = 1; i <= 6; ++i) files.push_back({"s/IM" + std::to_string(i), grey_file(i)});
  files.insert(files.begin() + 3, {"s/BIG", dw_image_file(big)});
  write_archive(dir.file("in.zip"), archive_kind::zip, files);
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  ASSERT_EQ(r.members.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "case/%06zu.dcm", i + 1);
    EXPECT_EQ(r.members[i].name, name);
    dicom_info in, out;
    ASSERT_EQ(dicom_parse_info(files[i].data.data(), files[i].data.size(), &in), 0);
    ASSERT_EQ(dicom_parse_info(r.members[i].data.data(), r.members[i].data.size(), &out), 0);
    EXPECT_STREQ(out.sop_instance_uid, in.sop_instance_uid) << name;
  }
  EXPECT_TRUE(pixel_value(r.members[3].data) == dw_native_pixels(big));
}

TEST(RepairArchiveWalk, ArchiveFormatsAreFoundByContent) {
  for (archive_kind kind : {archive_kind::seven_zip, archive_kind::tar_gz, archive_kind::tar_xz,
                            archive_kind::tar_bz2}) {
    temp_dir dir("fmt");
    std::string input = dir.file("package.bin");  // suffix says nothing
    write_archive(input, kind, {{"a/IM1", grey_file(1)}, {"a/IM2", grey_file(2)}});
    repair_result r = run_repair(input, dir.file("out.zip"));
    EXPECT_EQ(r.rc, 0) << archive_kind_suffix(kind) << " " << r.message;
    EXPECT_EQ(r.members.size(), 2u) << archive_kind_suffix(kind);
    EXPECT_NE(r.report.format[0], '\0');
  }
}

TEST(RepairNestedWalk, OpensArchivesWhenTheOuterHoldsNoDicom) {
  temp_dir dir("nested");
  std::vector<uint8_t> inner = build_archive(
      archive_kind::zip, {{"IM1", grey_file(1)}, {"IM2", grey_file(2)}, {"d/IM3", grey_file(3)}});
  write_archive(dir.file("in.zip"), archive_kind::zip, {{"outer/inner.zip", inner}});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.entries, 1);
  EXPECT_EQ(r.report.dicom, 3);
  EXPECT_EQ(r.report.written, 3);
  EXPECT_EQ(r.members.size(), 3u);
  EXPECT_STREQ(r.report.notes, "外层没有 DICOM，已尝试展开内嵌压缩包\n");
  // Progress moved in the first walk only.
  struct stat st;
  ASSERT_EQ(stat(dir.file("in.zip").c_str(), &st), 0);
  int done = 0, total = 0;
  tool_progress_get(&done, &total);
  EXPECT_EQ(total, static_cast<int>(st.st_size / 1024));
  EXPECT_LE(done, total + 1);
}

TEST(RepairNestedWalk, NestedArchiveThatWillNotOpenIsNoted) {
  temp_dir dir("nested-bad");
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {text_member("outer/inner.zip", "this is no archive, only text")});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  // Nothing written: the job fails, the notes say what was tried.
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, "没有可处理的 DICOM 图像（条目 1 个，其中 DICOM 0 个；跳过 0 个，失败 0 个，"
                       "嵌套过深未打开 0 个）");
  EXPECT_TRUE(r.members.empty());
  EXPECT_EQ(r.report.dicom, 0);
  std::string notes = r.report.notes;
  EXPECT_EQ(notes.rfind("外层没有 DICOM，已尝试展开内嵌压缩包\ninner.zip：打不开内嵌压缩包：", 0), 0u) << notes;
}

TEST(RepairNestedWalk, NotRunWhenTheOuterHoldsDicom) {
  temp_dir dir("nested-skip");
  std::vector<uint8_t> inner = build_archive(archive_kind::zip, {{"IM2", grey_file(2)}});
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {{"IM1", grey_file(1)}, {"more.zip", inner}});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.report.dicom, 1);
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_STREQ(r.report.notes, "");
}

TEST(RepairNestedWalk, NotRunWhenTheOnlyDicomFails) {
  temp_dir dir("nested-fail");
  dw_image image;
  image.rows = 0;
  std::vector<uint8_t> inner = build_archive(archive_kind::zip, {{"IM2", grey_file(2)}});
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {{"scans/series1/IM0001", dw_image_file(image)}, {"more.zip", inner}});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  EXPECT_EQ(r.rc, -1);  // nothing written
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_EQ(r.report.dicom, 1);
  EXPECT_TRUE(r.members.empty());
  EXPECT_STREQ(r.report.notes, "IM0001：缺少 Rows/Columns\n");
}

TEST(RepairNestedWalk, DeflatedInsideNestedArchiveFails) {
  temp_dir dir("nested-deflated");
  dw_image image;
  std::vector<uint8_t> inner =
      build_archive(archive_kind::zip, {{"x/DEFL.dcm", deflated_file(image)}});
  write_archive(dir.file("in.zip"), archive_kind::zip, {{"inner.zip", inner}});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  EXPECT_EQ(r.rc, -1);  // nothing written
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_TRUE(notes_contain(r.report, "DEFL.dcm：嵌套的 Deflated 文件暂不处理\n"));
}

TEST(RepairArchiveWalk, MissingInputFailsWithReaderText) {
  temp_dir dir("missing");
  repair_result r = run_repair(dir.file("nope.zip"), dir.file("out.zip"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_FALSE(r.message.empty());
  EXPECT_TRUE(r.members.empty());
}

TEST(RepairArchiveWalk, NonArchiveInputFails) {
  temp_dir dir("notarchive");
  write_file(dir.file("in.zip"), std::vector<uint8_t>(300, 'x'));
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_FALSE(r.message.empty());
}

TEST(RepairArchiveWalk, TruncatedArchiveKeepsWhatWasRead) {
  temp_dir dir("truncated");
  std::vector<uint8_t> tar =
      build_archive(archive_kind::tar, {{"IM1", grey_file(1)}, {"IM2", grey_file(2)}});
  tar.resize(tar.size() / 2 + 700);  // cut inside the second entry's data
  write_file(dir.file("in.tar"), tar);
  repair_result r = run_repair(dir.file("in.tar"), dir.file("out.zip"));
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_TRUE(notes_contain(r.report, "读取失败：IM2\n")) << r.report.notes;
}

const char kEncrypted[] = "压缩包已加密，请先解密后再处理";
const char kSplit[] =
    "压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理";

// Writes IM1 to IM3 (greyscale slices of noise, about 70 KB each: a
// package spans several 64 KB volumes) into dir.
void write_slices(const temp_dir& dir) {
  for (int i = 1; i <= 3; ++i) {
    dw_image image;
    image.rows = 180;
    image.columns = 190;
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.7." + std::to_string(i);
    write_file(dir.file("IM" + std::to_string(i)), dw_noise_image_file(image, i));
  }
}

struct cause_case {
  const char* label;
  const char* command;  // run in the folder; "7z" stands for the 7-Zip program
  const char* input;
  const char* text;
};

// Packages lost whole to encryption or to being one volume of several: the
// job fails with the cause, which the notes name too; nothing is written.
TEST(RepairArchiveWalk, EncryptedOrSplitPackagesFailWithTheirCause) {
  const cause_case cases[] = {
      {"zip, ZipCrypto", "zip -q -P secret pkg.zip IM1 IM2", "pkg.zip", kEncrypted},
      {"zip, AES", "7z a -tzip -psecret -mem=AES256 pkg.zip IM1 IM2", "pkg.zip", kEncrypted},
      {"7z, encrypted entries", "7z a -psecret pkg.7z IM1 IM2", "pkg.7z", kEncrypted},
      {"7z, encrypted headers", "7z a -psecret -mhe=on pkg.7z IM1 IM2", "pkg.7z", kEncrypted},
      {"7z, first volume", "7z a -mx0 -v64k pkg.7z IM1 IM2 IM3", "pkg.7z.001", kSplit},
      {"zip, first volume .zip.001", "7z a -tzip -mx0 -v64k pkg.zip IM1 IM2 IM3", "pkg.zip.001",
       kSplit},
      {"split zip, first part", "zip -q -0 -s 64k pkg.zip IM1 IM2 IM3", "pkg.z01", kSplit},
      {"split zip, last part", "zip -q -0 -s 64k pkg.zip IM1 IM2 IM3", "pkg.zip", kSplit},
      {"split zip, middle part", "zip -q -0 -s 64k pkg.zip IM1 IM2 IM3", "pkg.z02", kSplit},
      {"7z, later volume", "7z a -mx0 -v64k pkg.7z IM1 IM2 IM3", "pkg.7z.002", kSplit},
      {"RAR 4, first volume", "", "pkg.part1.rar", kSplit},
      {"RAR 5, first volume", "", "pkg.part1.rar", kSplit},
  };
  const std::string seven = seven_zip_program();
  for (const cause_case& c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir("cause");
    write_slices(dir);
    std::string command = c.command;
    if (command.rfind("7z ", 0) == 0) {
      if (seven.empty()) continue;
      command = seven + command.substr(2);
    } else if (command.rfind("zip ", 0) == 0 && !have_zip_program()) {
      continue;
    } else if (command.empty()) {
      const int version = std::string(c.label).find("RAR 4") == 0 ? 4 : 5;
      const std::vector<uint8_t> im1 = load_file(dir.file("IM1"));
      ASSERT_TRUE(save_file(dir.file(c.input), rar_first_volume(version, "IM1", im1, 20000)));
    }
    if (!command.empty()) {
      ASSERT_TRUE(run_in_folder(dir.path, command)) << command;
    }
    repair_result r = run_repair(dir.file(c.input), dir.file("out.zip"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.message.find(c.text), std::string::npos) << r.message;
    EXPECT_TRUE(r.members.empty());
    EXPECT_EQ(r.report.written, 0);
  }
}

// Only some entries are encrypted: the rest is repaired, the encrypted one
// is noted and the cause named once.
TEST(RepairArchiveWalk, SomeEncryptedEntriesAreNotedAndTheRestRepaired) {
  if (!have_zip_program()) GTEST_SKIP() << "zip is not installed";
  temp_dir dir("cause-some");
  write_slices(dir);
  ASSERT_TRUE(run_in_folder(dir.path, "zip -q pkg.zip IM1 && zip -q -P secret pkg.zip IM2 IM3"));
  repair_result r = run_repair(dir.file("pkg.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.report.failed, 2);
  EXPECT_STREQ(r.report.notes,
               (std::string("读取失败：IM2\n") + kEncrypted + "\n读取失败：IM3\n").c_str());
}

// A nested archive that is encrypted is named with the cause; when it was
// all there was, the job fails.
TEST(RepairNestedWalk, EncryptedNestedArchiveIsNamed) {
  if (!have_zip_program()) GTEST_SKIP() << "zip is not installed";
  temp_dir dir("cause-nested");
  write_slices(dir);
  ASSERT_TRUE(run_in_folder(dir.path, "zip -q -P secret inner.zip IM1 IM2"));
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {{"outer/inner.zip", load_file(dir.file("inner.zip"))}});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, kEncrypted);
  EXPECT_TRUE(notes_contain(r.report, std::string("inner.zip：") + kEncrypted + "\n"))
      << r.report.notes;

  // Beside a readable nested archive, the job goes on.
  std::vector<uint8_t> plain = build_archive(archive_kind::zip, {{"IM9", grey_file(9)}});
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {{"a/inner.zip", load_file(dir.file("inner.zip"))}, {"b/plain.zip", plain}});
  r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_TRUE(notes_contain(r.report, std::string("inner.zip：") + kEncrypted + "\n"))
      << r.report.notes;
}

// A nested archive that is one volume of several says so; when it was all
// there was, the job fails with that cause.
TEST(RepairNestedWalk, SplitNestedArchiveIsNamed) {
  if (!have_zip_program()) GTEST_SKIP() << "zip is not installed";
  temp_dir dir("cause-nested-split");
  write_slices(dir);
  ASSERT_TRUE(run_in_folder(dir.path, "zip -q -0 -s 64k inner.zip IM1 IM2 IM3"));
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {{"outer/inner.zip", load_file(dir.file("inner.zip"))}});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, kSplit);
  EXPECT_TRUE(notes_contain(r.report, kSplit)) << r.report.notes;
}

// Lowers the expansion guard's floor for one test.
struct expansion_floor {
  explicit expansion_floor(uint64_t floor) { g_archive_expansion_floor = floor; }
  ~expansion_floor() { g_archive_expansion_floor = kArchiveExpansionFloor; }
};

// A DICOM file whose pixel data is bytes zeros: it expands far beyond
// its bytes in any archive.
dw_bytes zero_image_file(uint32_t bytes) {
  dw_image image;
  image.rows = 1024;
  image.columns = bytes / 2048;
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.8.1";
  ds_writer w = dw_image_dataset(image);
  w.pixels(dw_bytes(bytes, 0), 16);
  return dw_part10(kDwExplicitLE, image.sop_class, image.sop_instance, w.out);
}

// An entry that expands far beyond its bytes is stopped and noted by name;
// the job goes on with the rest, in the outer archive and in a nested one.
TEST(RepairArchiveWalk, ExpandingEntryIsStoppedAndTheJobGoesOn) {
  expansion_floor scope(1 << 20);
  const dw_bytes bomb = zero_image_file(4 << 20);
  for (archive_kind kind : {archive_kind::zip, archive_kind::seven_zip, archive_kind::tar_xz}) {
    SCOPED_TRACE(archive_kind_suffix(kind));
    temp_dir dir("bomb");
    const std::vector<archive_member> files = {
        {"s/IM1", grey_file(1)}, {"s/BOMB.dcm", bomb}, {"s/IM2", grey_file(2)}};
    write_archive(dir.file("in"), kind, files);
    repair_result r = run_repair(dir.file("in"), dir.file("out.zip"));
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.report.failed, 1);
    std::string notes = r.report.notes;
    EXPECT_EQ(notes.rfind("BOMB.dcm：解压到 ", 0), 0u) << notes;
    EXPECT_NE(notes.find("疑似压缩炸弹"), std::string::npos) << notes;

    std::vector<uint8_t> nested = build_archive(kind, files);
    write_archive(dir.file("outer.zip"), archive_kind::zip, {{"pkg/inner.bin.zip", nested}});
    r = run_repair(dir.file("outer.zip"), dir.file("out.zip"));
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.report.failed, 1);
    EXPECT_NE(std::string(r.report.notes).find("BOMB.dcm：解压到 "), std::string::npos)
        << r.report.notes;
  }
}

// Archives nested in one package count together against its own bytes:
// each alone is under the floor over all its entries, together they are not.
TEST(RepairArchiveWalk, NestedArchivesShareTheGuardOfTheirPackage) {
  expansion_floor scope(2 << 20);
  g_archive_package_expansion_floor = 4 << 20;
  std::vector<archive_member> blanks;
  for (int i = 0; i < 3; ++i)
    blanks.push_back({"s/IM" + std::to_string(i), zero_image_file(1 << 20)});
  std::vector<archive_member> inner;
  for (int i = 0; i < 10; ++i)
    inner.push_back(
        {"pkg/in" + std::to_string(i) + ".zip", build_archive(archive_kind::zip, blanks)});
  temp_dir dir("nested-bomb");
  write_archive(dir.file("outer.zip"), archive_kind::zip, inner);
  repair_result r = run_repair(dir.file("outer.zip"), dir.file("out.zip"));
  g_archive_package_expansion_floor = kArchivePackageExpansionFloor;
  EXPECT_GE(r.report.failed, 1);
  EXPECT_NE(std::string(r.report.notes).find("疑似压缩炸弹"), std::string::npos)
      << r.report.notes;
}

// Real slices of air and blank padding slices compress far better than
// anything else; under the real floor they are never refused.
TEST(RepairArchiveWalk, BlankSlicesAreNeverRefused) {
  std::vector<archive_member> files;
  for (int i = 1; i <= 4; ++i) {
    dw_image image;
    image.rows = 512;
    image.columns = 512;
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(i);
    ds_writer w = dw_image_dataset(image);
    w.pixels(dw_bytes(512 * 512 * 2, 0), 16);
    files.push_back({"s/IM" + std::to_string(i),
                     dw_part10(kDwExplicitLE, image.sop_class, image.sop_instance, w.out)});
  }
  for (archive_kind kind : {archive_kind::zip, archive_kind::seven_zip, archive_kind::tar_xz,
                            archive_kind::tar_bz2}) {
    temp_dir dir("blank");
    write_archive(dir.file("in"), kind, files);
    repair_result r = run_repair(dir.file("in"), dir.file("out.zip"));
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.members.size(), 4u) << archive_kind_suffix(kind);
    EXPECT_STREQ(r.report.notes, "") << archive_kind_suffix(kind);
  }
}

TEST(RepairFolderWalk, WalksSubfoldersCountsAndSkipsJunk) {
  temp_dir dir("folder");
  std::string in = dir.file("in");
  mkdir(in.c_str(), 0755);
  mkdir((in + "/a").c_str(), 0755);
  mkdir((in + "/__MACOSX").c_str(), 0755);
  write_file(in + "/a/IM1", grey_file(1));
  write_file(in + "/__MACOSX/._IM1", {0, 5, 22, 7});
  write_file(in + "/__MACOSX/IM2", grey_file(2));
  write_file(in + "/empty", {});
  write_file(in + "/five", {1, 2, 3, 4, 5});
  write_file(in + "/.DS_Store", {8, 0, 1, 2, 3, 4, 5, 6, 7});
  write_file(in + "/notes.txt", {8, 0, 1, 2, 3, 4, 5, 6, 7});
  repair_result r = run_repair(in, dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.entries, 4);  // IM1, IM2, empty, five
  EXPECT_EQ(r.report.failed, 1);   // the empty file
  EXPECT_EQ(r.report.dicom, 2);
  EXPECT_EQ(r.members.size(), 2u);
  EXPECT_STREQ(r.report.format, "");
  EXPECT_STREQ(r.report.notes, "");
  // The bytes of the files read: IM1, IM2 and five (not the empty file).
  EXPECT_DOUBLE_EQ(r.report.input_mb, (2.0 * grey_file(1).size() + 5) / 1048576.0);
}

TEST(RepairFolderWalk, LinksBackToAParentAreWalkedOnce) {
  temp_dir dir("folder-loop");
  std::string in = dir.file("in");
  mkdir(in.c_str(), 0755);
  mkdir((in + "/a").c_str(), 0755);
  write_file(in + "/IM1", grey_file(1));
  write_file(in + "/a/IM2", grey_file(2));
  ASSERT_EQ(symlink("..", (in + "/a/up").c_str()), 0);
  ASSERT_EQ(symlink(in.c_str(), (in + "/a/top").c_str()), 0);
  repair_result r = run_repair(in, dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.dicom, 2);
  EXPECT_EQ(r.members.size(), 2u);
}

// A tree with what a folder walk must not follow or open: links to a folder
// outside and to the parent, a link to a device, a pipe and a socket; and
// a link to a regular file outside, which is read as that file.
struct hostile_tree {
  explicit hostile_tree(const temp_dir& dir) : in(dir.file("in")) {
    const std::string outside = dir.file("outside");
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/OUT1", grey_file(11));
    write_file(outside + "/OUT2", grey_file(12));
    mkdir(in.c_str(), 0755);
    write_file(in + "/IM1", grey_file(1));
    ok = symlink(outside.c_str(), (in + "/outlink").c_str()) == 0 &&
         symlink("..", (in + "/up").c_str()) == 0 &&
         symlink((outside + "/OUT2").c_str(), (in + "/file").c_str()) == 0 &&
         symlink("/dev/zero", (in + "/zero").c_str()) == 0 &&
         mkfifo((in + "/pipe").c_str(), 0644) == 0 && bind_socket(in + "/sock");
  }
  static bool bind_socket(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return bound;
  }
  std::string in;
  bool ok = false;
};

TEST(RepairFolderWalk, OpensRegularFilesOnlyAndStaysInside) {
  temp_dir dir("folder-hostile");
  hostile_tree tree(dir);
  ASSERT_TRUE(tree.ok);
  repair_result r = run_repair(tree.in, dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  // IM1, and OUT2 through its link; never OUT1 from the linked folder.
  ASSERT_EQ(r.members.size(), 2u);
  std::vector<std::string> uids;
  for (const archive_member& m : r.members) {
    dicom_info info;
    ASSERT_EQ(dicom_parse_info(m.data.data(), m.data.size(), &info), 0);
    uids.push_back(info.sop_instance_uid);
  }
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::string>{"1.2.826.0.1.3680043.2.1125.1.1",
                                            "1.2.826.0.1.3680043.2.1125.1.12"}));
  EXPECT_EQ(r.report.entries, 5);  // IM1, file, zero, pipe, sock
  EXPECT_EQ(r.report.failed, 3);
  EXPECT_EQ(r.report.dicom, 2);
  for (const char* line :
       {"outlink：是指向目录的链接，未进入\n", "up：是指向目录的链接，未进入\n",
        "zero：不是普通文件（管道、设备或套接字），未读取\n",
        "pipe：不是普通文件（管道、设备或套接字），未读取\n",
        "sock：不是普通文件（管道、设备或套接字），未读取\n"})
    EXPECT_TRUE(notes_contain(r.report, line)) << line << r.report.notes;
}

// What the built command opens, seen by strace: the folders and the
// regular files, nothing else.
TEST(RepairFolderWalk, OpensNothingButFoldersAndRegularFiles) {
  const std::string tool = std::string(NUVIQ_BINARY_DIR) + "/src/cli/nuviq-tool";
  if (std::system("command -v strace >/dev/null 2>&1") != 0 || access(tool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs strace and the built nuviq-tool";
  temp_dir dir("folder-strace");
  hostile_tree tree(dir);
  ASSERT_TRUE(tree.ok);
  const std::string log = dir.file("trace.log");
  // LeakSanitizer cannot run under ptrace.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat -o '" +
                              log + "' '" + tool +
                              "' repair '" + tree.in + "' '" + dir.file("out.zip") +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::vector<uint8_t> bytes = load_file(log);
  const std::string trace(bytes.begin(), bytes.end());
  ASSERT_NE(trace.find("\"IM1\""), std::string::npos) << trace;
  for (const char* never : {"\"zero\"", "/dev/zero", "\"pipe\"", "\"sock\"", "\"outlink\"",
                            "\"up\"", "OUT1"})
    EXPECT_EQ(trace.find(never), std::string::npos) << never;
}

// A named pipe is never opened (opening one for reading waits for a
// writer): it counts as a file that failed and is noted.
TEST(RepairFolderWalk, NamedPipeFailsWithoutBlocking) {
  temp_dir dir("folder-fifo");
  std::string in = dir.file("in");
  mkdir(in.c_str(), 0755);
  ASSERT_EQ(mkfifo((in + "/pipe").c_str(), 0644), 0);
  write_file(in + "/IM1", grey_file(1));
  repair_result r = run_repair(in, dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.entries, 2);
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_STREQ(r.report.notes, "pipe：不是普通文件（管道、设备或套接字），未读取\n");
}

TEST(RepairFolderWalk, FailedFileIsNotedByItsName) {
  temp_dir dir("folder-fail");
  std::string in = dir.file("in");
  mkdir(in.c_str(), 0755);
  dw_image image;
  image.columns = 0;
  write_file(in + "/IM0001", dw_image_file(image));
  repair_result r = run_repair(in, dir.file("out.zip"));
  EXPECT_EQ(r.rc, -1);  // nothing written
  EXPECT_STREQ(r.report.notes, "IM0001：缺少 Rows/Columns\n");
}

// A folder that cannot be opened: as root every folder opens, so the walk
// runs in a child that drops to an unprivileged user.
TEST(RepairFolderWalk, UnopenableSubfolderEndsTheJob) {
  temp_dir dir("folder-locked");
  chmod(dir.path.c_str(), 0777);
  std::string in = dir.file("in");
  mkdir(in.c_str(), 0755);
  mkdir((in + "/b").c_str(), 0000);
  write_file(in + "/IM1", grey_file(1));
  chmod((in + "/IM1").c_str(), 0644);
  std::string out = dir.file("out.zip");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    job_options options{};
    job_report report{};
    char message[512] = {0};
    int rc = tool_run(in.c_str(), out.c_str(), &options, &report, message, sizeof message);
    std::string expected = "打不开目录：" + in + "/b";
    _exit(rc == -1 && expected == message ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The ZIP was finalised whatever came first.
  EXPECT_LE(read_archive_members(out).size(), 1u);
  chmod((in + "/b").c_str(), 0755);
}

}  // namespace
