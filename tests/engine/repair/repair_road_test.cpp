// Repair road: archive walk, nested walk and folder walk through tool_run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "repair_fixtures.h"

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
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_TRUE(r.members.empty());
  EXPECT_EQ(r.report.dicom, 0);
  std::string notes = r.report.notes;
  EXPECT_EQ(notes.rfind("外层没有 DICOM，已尝试展开内嵌压缩包\n内嵌压缩包打不开：", 0), 0u) << notes;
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
  ASSERT_EQ(r.rc, 0);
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
  ASSERT_EQ(r.rc, 0);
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
  EXPECT_EQ(r.report.input_mb, 0.0);  // a folder has no size of its own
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
  ASSERT_EQ(r.rc, 0);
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
