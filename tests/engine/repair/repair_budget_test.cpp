// Repair jobs under the expansion budget: every byte a job makes of a
// package (entries, Deflated data sets, decoded frames, split slices) is
// held to the package's bytes, and every refusal names its limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/archive/archive_reader.h"
#include "repair_fixtures.h"
#include "support/codec_streams.h"
#include "support/file_bytes.h"

namespace {

// Lowers the guard's floors for one test, so that its fixtures stay small.
struct floors {
  floors(uint64_t item, uint64_t package) {
    g_archive_expansion_floor = item;
    g_archive_package_expansion_floor = package;
  }
  ~floors() {
    g_archive_expansion_floor = kArchiveExpansionFloor;
    g_archive_package_expansion_floor = kArchivePackageExpansionFloor;
  }
};

constexpr char kBomb[] = "疑似压缩炸弹";
constexpr char kPackageSpent[] =
    "整个压缩包解压后已超过压缩数据的 500 倍，疑似压缩炸弹，其余内容未读取";

// A multi-frame file of one-pixel frames with a private element of
// element bytes (zeros, or noise), which the split copies into every slice.
dw_bytes multiframe_with_element(int frames, size_t element, bool noise = false) {
  ds_writer w;
  w.uid(0x0008, 0x0016, kDwEnhancedCtStorage).uid(0x0008, 0x0018, "1.2.3");
  w.element(0x0009, 0x0010, "LO", dw_text("PRIVATE"));
  w.element(0x0009, 0x1001, "OB", noise ? noise_bytes(element, 9) : dw_bytes(element, 0));
  w.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
  w.text(0x0028, 0x0008, "IS", std::to_string(frames));
  w.us(0x0028, 0x0010, 1).us(0x0028, 0x0011, 1);
  w.us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 8).us(0x0028, 0x0103, 0);
  dw_bytes pixels(static_cast<size_t>(frames));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
  w.pixels(pixels, 8);
  return dw_part10(kDwExplicitLE, kDwEnhancedCtStorage, "1.2.3", w.out);
}

int split_frame_of(const std::string& notes) {
  int frame = 0;
  const size_t at = notes.find("多帧拆分失败（第 ");
  if (at != std::string::npos) std::sscanf(notes.c_str() + at, "多帧拆分失败（第 %d 帧）", &frame);
  return frame;
}

// The quadratic split: a tiny package whose one multi-frame file would be
// copied whole into each of its slices. The split stops at the file's
// budget, the file fails with the bomb note, and the package goes on.
TEST(RepairBudget, SplitCopyingALargeElementIntoEverySliceIsStopped) {
  floors scope(1 << 20, 64 << 20);
  temp_dir dir("budget-split");
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {{"s/MF.dcm", multiframe_with_element(1000, 512 << 10)}, {"s/IM1", grey_file(1)}});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  const std::string notes = r.report.notes;
  EXPECT_NE(notes.find("MF.dcm：多帧拆分失败（第 "), std::string::npos) << notes;
  EXPECT_NE(notes.find(kBomb), std::string::npos) << notes;
  EXPECT_GE(split_frame_of(notes), 1);
  EXPECT_LE(split_frame_of(notes), 2);
  EXPECT_EQ(r.report.failed, 1);
  // At most a first slice, then the next file of the package.
  ASSERT_GE(r.members.size(), 1u);
  EXPECT_LE(r.members.size(), 2u);
  EXPECT_EQ(pixel_value(r.members.back().data), pixel_value(grey_file(1)));
  EXPECT_NE(r.report.causes & kCauseExpansion, 0);
}

// The same file with a realistic element (noise, as it would be stored)
// is split whole however far past the floor its slices reach.
TEST(RepairBudget, RealisticSplitPastTheFloorIsWrittenWhole) {
  floors scope(1 << 20, 4 << 20);
  temp_dir dir("budget-real");
  write_archive(dir.file("in.zip"), archive_kind::zip,
                {{"s/MF.dcm", multiframe_with_element(40, 256 << 10, true)}});
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.members.size(), 40u);
  EXPECT_EQ(r.report.causes, 0);
  EXPECT_EQ(std::string(r.report.notes).find(kBomb), std::string::npos) << r.report.notes;
}

// Deflated data sets, each under the floor, count in the package total:
// once it passes, the rest of the package is stopped.
TEST(RepairBudget, DeflatedDataSetsCountInThePackageTotal) {
  floors scope(2 << 20, 4 << 20);
  std::vector<archive_member> members;
  for (int i = 1; i <= 8; ++i) {
    dw_image image;
    image.rows = 768;
    image.columns = 1024;  // 1.5 MiB of zeros
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.6." + std::to_string(i);
    ds_writer ds = dw_image_dataset(image);
    ds.pixels(dw_bytes(size_t{768} * 1024 * 2, 0), 16);
    dw_bytes file = dw_meta(kDwDeflated, image.sop_class, image.sop_instance);
    const dw_bytes packed = dw_deflate_raw(ds.out);
    file.insert(file.end(), packed.begin(), packed.end());
    members.push_back({"s/D" + std::to_string(i) + ".dcm", file});
  }
  temp_dir dir("budget-deflated");
  write_archive(dir.file("in.zip"), archive_kind::zip, members);
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  EXPECT_EQ(r.members.size(), 2u) << r.report.notes;
  EXPECT_EQ(r.report.failed, 6);
  // The data set that tips the package, and every file after it, name the
  // package's spent share: none of them passed a share of its own.
  for (const char* name : {"D3.dcm：", "D4.dcm：", "D8.dcm："})
    EXPECT_NE(std::string(r.report.notes).find(std::string(name) + kPackageSpent),
              std::string::npos)
        << r.report.notes;
  EXPECT_EQ(std::string(r.report.notes).find("解压到 "), std::string::npos) << r.report.notes;
  EXPECT_NE(r.report.causes & kCauseExpansion, 0);
}

// What a compressed frame claims is held to the budget before anything is
// allocated for it or decoded, whatever its codec: at the real floors, a
// few bytes claiming about 1 GiB are refused as a bomb, not left to the
// decoder.
TEST(RepairBudget, FrameClaimsAreHeldToTheBudgetBeforeDecoding) {
  const char* const syntaxes[] = {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.80",
                                  "1.2.840.10008.1.2.5"};
  const dw_bytes frame = codec_streams::jpeg_claiming(32767, 32767);
  for (const char* syntax : syntaxes) {
    SCOPED_TRACE(syntax);
    dw_image image;
    image.rows = 32767;
    image.columns = 32767;
    image.bits_allocated = 8;
    image.bits_stored = 8;
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.7.1";
    ds_writer w = dw_image_dataset(image);
    w.encapsulated({frame});
    temp_dir dir("budget-claim");
    write_archive(dir.file("in.zip"), archive_kind::zip,
                  {{"s/BIG.dcm", dw_part10(syntax, image.sop_class, image.sop_instance, w.out)},
                   {"s/IM1", grey_file(1)}});
    repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.members.size(), 1u);
    EXPECT_EQ(std::string(r.report.notes).rfind("BIG.dcm：解压到 10736", 0), 0u)
        << r.report.notes;
    EXPECT_NE(std::string(r.report.notes).find(kBomb), std::string::npos);
    EXPECT_NE(r.report.causes & kCauseExpansion, 0);
  }
}

// A folder's files are the package's bytes themselves: the split of a
// folder file is held to 500 times its own size.
TEST(RepairBudget, FolderFilesAreTheBytesBehindTheirSplit) {
  floors scope(1 << 20, 64 << 20);
  temp_dir dir("budget-folder");
  const std::string in = dir.file("in");
  mkdir(in.c_str(), 0755);
  const dw_bytes source = multiframe_with_element(10000, 8 << 10);
  ASSERT_TRUE(save_file(in + "/MF.dcm", source));
  repair_result r = run_repair(in, dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  const int stopped_at = split_frame_of(r.report.notes);
  // 500 x the file's bytes, 8 KiB a slice.
  const int expected = static_cast<int>(source.size() * 500 / (8 << 10));
  EXPECT_GT(stopped_at, expected * 9 / 10) << r.report.notes;
  EXPECT_LT(stopped_at, expected * 11 / 10) << r.report.notes;
  EXPECT_NE(std::string(r.report.notes).find(kBomb), std::string::npos);
  EXPECT_NE(r.report.causes & kCauseExpansion, 0);
}

// A tar file whose first entry, name, holds size bytes (a hole on disk),
// then the given files.
bool write_sparse_tar(const std::string& path, const std::string& name, uint64_t size,
                      const std::vector<archive_member>& files) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  dw_bytes head = tar_header(name, size);
  bool ok = write(fd, head.data(), head.size()) == 512;
  off_t at = static_cast<off_t>(512 + (size + 511) / 512 * 512);
  for (const archive_member& f : files) {
    dw_bytes block = tar_header(f.name, f.data.size());
    block.insert(block.end(), f.data.begin(), f.data.end());
    block.resize((block.size() + 511) / 512 * 512, 0);
    ok = ok && pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size());
    at += static_cast<off_t>(block.size());
  }
  const dw_bytes end(1024, 0);
  ok = ok && pwrite(fd, end.data(), end.size(), at) == 1024;
  return close(fd) == 0 && ok;
}

// An export package zipped once more holds an archive past the entry
// limit: it is named with its size and the limit, never a bare "读取失败".
TEST(RepairBudget, ArchivePastTheEntryLimitIsNamedWithItsSizeAndTheLimit) {
  temp_dir dir("budget-limit");
  struct limit_case {
    const char* what;
    std::vector<archive_member> after;
    size_t members;
  };
  const limit_case cases[] = {
      {"with a slice after it", {{"pkg/IM1", grey_file(1)}}, 1},
      {"alone", {}, 0},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_sparse_tar(dir.file("in.tar"), "pkg/export.zip", 1200000000, c.after));
    unlink(dir.file("out.zip").c_str());
    repair_result r = run_repair(dir.file("in.tar"), dir.file("out.zip"));
    EXPECT_EQ(r.rc, c.members ? 0 : -1) << r.message;  // nothing delivered fails the job
    EXPECT_EQ(r.members.size(), c.members);
    EXPECT_TRUE(notes_contain(r.report, "export.zip：内嵌压缩包 1.2 GB，超过 1 GiB 的上限，未打开"))
        << r.report.notes;
    EXPECT_FALSE(notes_contain(r.report, "读取失败")) << r.report.notes;
    EXPECT_NE(r.report.causes & kCauseExpansion, 0);
  }
}

// A folder file past the limit is not read, and the note says why.
TEST(RepairBudget, FolderFilePastTheLimitIsNamedWithItsSizeAndTheLimit) {
  temp_dir dir("budget-folder-limit");
  const std::string in = dir.file("in");
  mkdir(in.c_str(), 0755);
  ASSERT_TRUE(save_file(in + "/IM1", grey_file(1)));
  // A hole on disk, 1.2 GB long.
  const int fd = open((in + "/BIG.dcm").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1200000000), 0);
  close(fd);
  repair_result r = run_repair(in, dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_TRUE(notes_contain(r.report, "BIG.dcm：文件 1.2 GB，超过 1 GiB 的上限，未读取"))
      << r.report.notes;
}

// Passing a stopped entry in a compressed tar unpacks it: past the budget
// the rest of the package is noted and not read; a ZIP seeks past it.
TEST(RepairBudget, RestOfAPackageThatCannotBePassedIsNotedAndNotRead) {
  floors scope(1 << 20, 2 << 20);
  const std::vector<archive_member> files = {{"s/BIG.dcm", dw_bytes(4 << 20, 0)},
                                             {"s/IM1", grey_file(1)}};
  struct kind_case {
    archive_kind kind;
    size_t members;
  };
  const kind_case kinds[] = {{archive_kind::zip, 1}, {archive_kind::tar_bz2, 0},
                             {archive_kind::seven_zip, 0}};
  for (const kind_case& k : kinds) {
    SCOPED_TRACE(archive_kind_suffix(k.kind));
    temp_dir dir("budget-rest");
    write_archive(dir.file("in"), k.kind, files);
    repair_result r = run_repair(dir.file("in"), dir.file("out.zip"));
    EXPECT_EQ(r.members.size(), k.members);
    EXPECT_TRUE(notes_contain(r.report, "BIG.dcm：解压到 ")) << r.report.notes;
    EXPECT_EQ(notes_contain(r.report, archive_fault_text(archive_fault::halted)),
              k.members == 0)
        << r.report.notes;
    EXPECT_NE(r.report.causes & kCauseExpansion, 0);
  }
}

}  // namespace
