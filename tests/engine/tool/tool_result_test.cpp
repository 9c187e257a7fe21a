// What makes a job's result a package: a job that writes no image fails
// and says why, one volume of a split archive fails whatever it held, and
// an archive cut short keeps what was read with its cause in the report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/tool/tool.h"
#include "support/archive_builder.h"
#include "support/archive_contents.h"
#include "support/archive_tools.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"

namespace {

const char kSplit[] =
    "压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理";
const char kEncrypted[] = "压缩包已加密，请先解密后再处理";

struct scratch {
  scratch() : path(make_temp_dir("tool-result")) {}
  ~scratch() { remove_tree(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

struct job_run {
  int rc = 0;
  job_report report{};
  std::string message;
  std::vector<archive_member> members;
};

// Runs a job into out.zip, which holds "old" beforehand: a failed job
// leaves it so.
job_run run_job(const scratch& dir, const std::string& input, int mode) {
  EXPECT_TRUE(save_file(dir.file("out.zip"), {'o', 'l', 'd'}));
  job_options options{};
  options.mode = mode;
  options.size_mb = 30;
  options.deid = 1;
  job_run r;
  char message[512] = {0};
  r.rc = tool_run(input.c_str(), dir.file("out.zip").c_str(), &options, &r.report, message,
                  sizeof message);
  r.message = message;
  r.members = read_archive_members(dir.file("out.zip"));
  if (r.rc != 0) {
    EXPECT_EQ(load_file(dir.file("out.zip")), std::vector<uint8_t>({'o', 'l', 'd'}));
    EXPECT_EQ(r.report.output_mb, 0.0);
  }
  EXPECT_TRUE(part_files(dir.path).empty());
  return r;
}

// Slice index of one series, rows x columns.
dw_image image_at(int index, uint16_t rows = 4, uint16_t columns = 4) {
  dw_image image;
  image.rows = rows;
  image.columns = columns;
  image.instance_number = index;
  image.position[2] = index;
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.6." + std::to_string(index);
  return image;
}

dw_bytes slice(int index) { return dw_image_file(image_at(index)); }

// Slices of noise, about 30 KB each: a package of six spans several
// 64 KiB volumes.
dw_bytes noise_slice(int index) {
  return dw_noise_image_file(image_at(index, 100, 150), static_cast<uint32_t>(index));
}

dw_bytes big_endian_file(int index) {
  const dw_image image = image_at(index);
  ds_writer ds = dw_image_dataset(image);
  ds.pixels(dw_native_pixels(image), image.bits_allocated);
  return dw_part10("1.2.840.10008.1.2.2", image.sop_class, image.sop_instance, ds.out);
}

std::string no_image(int entries, int dicom, int skipped, int failed, int nested) {
  return "没有可处理的 DICOM 图像（条目 " + std::to_string(entries) + " 个，其中 DICOM " +
         std::to_string(dicom) + " 个；跳过 " + std::to_string(skipped) + " 个，失败 " +
         std::to_string(failed) + " 个，嵌套过深未打开 " + std::to_string(nested) + " 个）";
}

TEST(JobResult, RepairThatWritesNoImageFailsWithTheCounts) {
  dw_image no_rows;
  no_rows.rows = 0;
  const std::vector<uint8_t> deep =
      build_archive(archive_kind::zip, {{"b.zip", build_archive(archive_kind::zip,
                                                                {{"IM1", slice(1)}})},
                                        {"c.7z", build_archive(archive_kind::seven_zip,
                                                               {{"IM2", slice(2)}})}});
  struct no_image_case {
    const char* label;
    std::vector<archive_member> members;
    std::string message;
  };
  const no_image_case cases[] = {
      {"empty zip", {}, no_image(0, 0, 0, 0, 0)},
      {"a text file only", {text_member("readme", "no scans here")}, no_image(1, 0, 0, 0, 0)},
      {"slices two archives deep", {{"pkg/a.zip", deep}}, no_image(1, 0, 0, 0, 2)},
      {"Big Endian only", {{"IM1", big_endian_file(1)}, {"IM2", big_endian_file(2)}},
       no_image(2, 2, 2, 0, 0)},
      {"a DICOMDIR and a failed file",
       {{"DICOMDIR", dw_dicomdir_file()}, {"IM1", dw_image_file(no_rows)}},
       no_image(2, 2, 1, 1, 0)},
  };
  for (const no_image_case& c : cases) {
    SCOPED_TRACE(c.label);
    scratch dir;
    ASSERT_TRUE(write_archive(dir.file("in.zip"), archive_kind::zip, c.members));
    job_run r = run_job(dir, dir.file("in.zip"), 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.report.written, 0);
    EXPECT_EQ(r.report.causes, 0);
  }
  // The same from a folder.
  scratch dir;
  const std::string in = dir.file("in");
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  ASSERT_TRUE(save_file(in + "/DIRFILE", dw_dicomdir_file()));
  ASSERT_TRUE(save_file(in + "/IM1", big_endian_file(1)));
  job_run r = run_job(dir, in, 0);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, no_image(2, 2, 2, 0, 0));
}

// Share mode builds nothing from a series whose every slice fails: the job
// fails rather than deliver an empty package.
TEST(JobResult, ShareOfASeriesWhoseEverySliceFailsFails) {
  scratch dir;
  std::vector<archive_member> members;
  for (int i = 1; i <= 4; ++i) {
    const dw_image image = image_at(i, 16, 16);
    ds_writer ds = dw_image_dataset(image);
    ds.encapsulated({dw_bytes(64, 0x5A)});
    members.push_back({"IM" + std::to_string(i),
                       dw_part10("1.2.840.10008.1.2.4.90", image.sop_class, image.sop_instance,
                                 ds.out)});
  }
  ASSERT_TRUE(write_archive(dir.file("in.zip"), archive_kind::zip, members));
  job_run r = run_job(dir, dir.file("in.zip"), 1);
  EXPECT_EQ(r.rc, -1);
  EXPECT_FALSE(r.message.empty());
  EXPECT_EQ(r.report.written, 0);
}

// A split ZIP's volumes, each alone, in repair and share mode, and nested
// in a package where its content tells: the job fails with the split text
// whatever entries the volume held, and nothing is delivered.
TEST(JobResult, EveryVolumeOfASplitZipFailsTheJob) {
  if (!have_zip_program()) GTEST_SKIP() << "zip is not installed";
  struct volume_case {
    const char* label;
    std::vector<bool> begins_volume;  // see write_split_zip
    const char* volume;
    const char* head;   // its first bytes; "" when it begins inside an entry
    bool nested;        // its content tells it is a volume
  };
  const volume_case cases[] = {
      {"first volume", {}, "pkg.z01", "PK\x07\x08", true},
      {"last volume beginning inside an entry", {}, "pkg.zip", "", true},
      {"last volume beginning at an entry", {false, false, false, false, false, true}, "pkg.zip",
       "PK\x03\x04", true},
      {"last volume holding only the directory",
       {false, false, false, false, false, false, true}, "pkg.zip", "PK\x01\x02", true},
      {"middle volume beginning at an entry", {false, false, true, false, false, true},
       "pkg.z02", "PK\x03\x04", false},
  };
  for (const volume_case& c : cases) {
    SCOPED_TRACE(c.label);
    scratch dir;
    std::vector<std::string> names;
    for (int i = 1; i <= 6; ++i) {
      names.push_back("IM" + std::to_string(i));
      ASSERT_TRUE(save_file(dir.file(names.back()), noise_slice(i)));
    }
    ASSERT_GE(write_split_zip(dir.path, names, c.begins_volume), 3);
    const std::vector<uint8_t> volume = load_file(dir.file(c.volume));
    ASSERT_GE(volume.size(), 4u);
    const std::string head(volume.begin(), volume.begin() + 4);
    if (*c.head)
      ASSERT_EQ(head, std::string(c.head, 4));
    else
      ASSERT_NE(head.substr(0, 2), "PK");
    const std::string input = dir.file(c.volume);
    for (int mode : {0, 1}) {
      SCOPED_TRACE(mode == 1 ? "share" : "repair");
      job_run r = run_job(dir, input, mode);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.message, kSplit);
      EXPECT_EQ(r.report.causes & kCauseSplit, kCauseSplit);
    }
    if (!c.nested) continue;
    SCOPED_TRACE("nested");
    ASSERT_TRUE(write_archive(dir.file("outer.zip"), archive_kind::zip,
                              {{"pkg/inner.zip", volume}}));
    job_run r = run_job(dir, dir.file("outer.zip"), 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, kSplit);
    EXPECT_EQ(r.report.causes & kCauseSplit, kCauseSplit);
    EXPECT_NE(std::string(r.report.notes).find(std::string("inner.zip：") + kSplit),
              std::string::npos)
        << r.report.notes;
    // Beside a whole nested archive, a volume still fails the job.
    ASSERT_TRUE(write_archive(
        dir.file("outer.zip"), archive_kind::zip,
        {{"a/inner.zip", volume},
         {"b/whole.zip", build_archive(archive_kind::zip, {{"IM9", slice(9)}})}}));
    r = run_job(dir, dir.file("outer.zip"), 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, kSplit);
  }
}

// An archive cut short, or with some entries encrypted: what could be read
// is delivered, and the report carries the cause for the user to see.
TEST(JobResult, PartialArchivesKeepWhatWasReadWithTheirCause) {
  std::vector<archive_member> slices;
  for (int i = 1; i <= 6; ++i) slices.push_back({"s/IM" + std::to_string(i), noise_slice(i)});
  for (archive_kind kind : {archive_kind::zip, archive_kind::tar}) {
    SCOPED_TRACE(archive_kind_suffix(kind));
    scratch dir;
    std::vector<uint8_t> bytes = build_archive(kind, slices);
    bytes.resize(bytes.size() / 2);  // a download broken off
    ASSERT_TRUE(save_file(dir.file("in"), bytes));
    for (int mode : {0, 1}) {
      SCOPED_TRACE(mode == 1 ? "share" : "repair");
      job_run r = run_job(dir, dir.file("in"), mode);
      ASSERT_EQ(r.rc, 0) << r.message;
      EXPECT_GE(r.members.size(), 2u);
      EXPECT_LT(r.members.size(), 6u);
      EXPECT_EQ(r.report.causes, kCauseIncomplete);
      EXPECT_NE(std::string(r.report.notes).find(kSplit), std::string::npos) << r.report.notes;
    }
  }
  if (!have_zip_program()) return;
  scratch dir;
  ASSERT_TRUE(save_file(dir.file("IM1"), slice(1)));
  ASSERT_TRUE(save_file(dir.file("IM2"), slice(2)));
  ASSERT_TRUE(run_in_folder(dir.path, "zip -q pkg.zip IM1 && zip -q -P secret pkg.zip IM2"));
  job_run r = run_job(dir, dir.file("pkg.zip"), 0);
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.report.causes, kCauseEncrypted);
}

TEST(JobResult, TheCauseToMendFirstNamesAFailure) {
  EXPECT_STREQ(job_cause_text(0), "");
  EXPECT_STREQ(job_cause_text(kCauseEncrypted), kEncrypted);
  EXPECT_STREQ(job_cause_text(kCauseIncomplete), kSplit);
  EXPECT_STREQ(job_cause_text(kCauseEncrypted | kCauseSplit), kSplit);
  const std::string expansion = job_cause_text(kCauseExpansion);
  EXPECT_NE(expansion.find("疑似压缩炸弹"), std::string::npos) << expansion;
  EXPECT_STREQ(job_cause_text(kCauseEncrypted | kCauseExpansion), kEncrypted);
}

}  // namespace
