// The progress figure over whole jobs: one scale for every pass and walk,
// recorded once per archive entry through the engine's probe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tool/tool.h"
#include "support/archive_builder.h"
#include "support/archive_contents.h"
#include "support/dicom_writer.h"

namespace {

struct sample {
  int done;
  int total;
};
std::vector<sample> g_samples;

void record() {
  sample s{};
  tool_progress_get(&s.done, &s.total);
  g_samples.push_back(s);
}

TEST(ProgressScale, PassesAndWalksShareOneScale) {
  constexpr int64_t size = 1024 * 1000;  // 1000 KiB
  struct step_case {
    const char* what;
    void (*act)();
    int done;
  } const steps[] = {
      {"first pass that may be followed, first of two walks, half way",
       [] { tool_progress_pass(false); tool_progress_walk(0, 2); tool_progress_step(size / 2, size); },
       125},
      {"its end", [] { tool_progress_step(size, size); }, 250},
      {"the second walk starts where the first ended", [] { tool_progress_walk(1, 2); }, 250},
      {"raw bytes falling back do not move it", [] { tool_progress_step(0, size); }, 250},
      {"second walk's end", [] { tool_progress_step(size, size); }, 500},
      {"a last pass takes all that is left", [] { tool_progress_pass(true); tool_progress_walk(0, 1); },
       500},
      {"three quarters of it", [] { tool_progress_step(size * 3 / 4, size); }, 875},
      {"more than the total is the total", [] { tool_progress_step(size * 2, size); }, 1000},
  };
  tool_progress_reset();
  for (const step_case& s : steps) {
    s.act();
    int done = -1, total = -1;
    tool_progress_get(&done, &total);
    EXPECT_EQ(total, 1000) << s.what;
    EXPECT_EQ(done, s.done) << s.what;
  }
  tool_progress_reset();
  int done = -1, total = -1;
  tool_progress_get(&done, &total);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(total, 0);
}

// A greyscale slice whose pixels compress well, so that share mode misses
// its target again and again.
archive_member slice(int i) {
  dw_image image;
  image.rows = image.columns = 128;
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(i + 1);
  image.instance_number = i + 1;
  image.position[2] = i;
  return {"scan/IM" + std::to_string(i), dw_image_file(image)};
}

// Bytes that no sniff takes for DICOM and no compressor shrinks: they give a
// solid 7z enough KiB for a fine-grained figure.
archive_member noise(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t s = 12345;
  for (uint8_t& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  v[0] = v[1] = 0xFF;
  return {"scan/noise.bin", v};
}

// Runs one job with the probe recording the counters once per step.
int run_recorded(const std::string& in, const std::string& out, const job_options& options,
                 job_report* report, std::string* message) {
  char text[512] = "";
  g_samples.clear();
  g_progress_probe = record;
  const int rc = tool_run(in.c_str(), out.c_str(), &options, report, text, sizeof text);
  g_progress_probe = nullptr;
  *message = text;
  return rc;
}

// The recorded figure over a whole job of an input of total KiB: it never
// falls back or passes the total, stays below 95 % for most of the job, is
// about half way at the middle sample and near the end at the last.
void expect_steady(int total) {
  int below = 0;
  int previous = 0;
  for (size_t i = 0; i < g_samples.size(); ++i) {
    const sample& s = g_samples[i];
    ASSERT_EQ(s.total, total) << "sample " << i;
    ASSERT_GE(s.done, previous) << "sample " << i;
    ASSERT_LE(s.done, s.total) << "sample " << i;
    previous = s.done;
    if (s.done * 100 < 95 * s.total) ++below;
  }
  const int n = static_cast<int>(g_samples.size());
  EXPECT_GE(below * 10, n * 8) << below << " of " << n;
  const sample& middle = g_samples[g_samples.size() / 2];
  EXPECT_GE(middle.done * 100, 25 * total) << middle.done;
  EXPECT_LE(middle.done * 100, 75 * total) << middle.done;
  EXPECT_GE(g_samples.back().done * 100, 80 * total) << g_samples.back().done;
}

constexpr int kSlices = 24;

TEST(ProgressFigure, GrowsSteadilyThroughWholeJobs) {
  std::vector<archive_member> members;
  for (int i = 0; i < kSlices; ++i) {
    members.push_back(slice(i));
    if (i == kSlices / 2) members.push_back(noise(96 * 1024));
  }
  const int entries = kSlices + 1;
  struct job_case {
    const char* what;
    archive_kind kind;
    int mode;
    int samples;  // one per entry and walk
  } const cases[] = {
      // One walk; the solid stream's raw bytes are all read with the first entry.
      {"repair of a solid 7z", archive_kind::seven_zip, 0, entries},
      {"repair of a zip", archive_kind::zip, 0, entries},
      // Three passes of two walks: the target is never met.
      {"share of a zip", archive_kind::zip, 1, entries * 6},
      {"share of a solid 7z", archive_kind::seven_zip, 1, entries * 6},
  };
  const std::string dir = make_temp_dir("progress");
  for (const job_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir + "/in" + archive_kind_suffix(c.kind);
    const std::string out = dir + "/out.zip";
    ASSERT_TRUE(write_archive(in, c.kind, members));
    struct stat st;
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    job_options options{};
    options.mode = c.mode;
    options.size_mb = 0.78;
    options.deid = 1;
    job_report report{};
    std::string message;
    ASSERT_EQ(run_recorded(in, out, options, &report, &message), 0) << message;
    ASSERT_EQ(static_cast<int>(g_samples.size()), c.samples);
    expect_steady(static_cast<int>(st.st_size / 1024));
  }
  remove_tree(dir);
}

// A package whose DICOM files all sit in archives nested in it: the walk
// that finds no DICOM takes half the figure, the nested walk the rest, step
// by step through each nested archive.
TEST(ProgressFigure, NestedArchivesMoveTheFigureToo) {
  constexpr int kPerArchive = 12;
  std::vector<archive_member> outer;
  for (int a = 0; a < 2; ++a) {
    std::vector<archive_member> inner;
    for (int i = 0; i < kPerArchive; ++i) inner.push_back(slice(a * kPerArchive + i));
    inner.push_back(noise(32 * 1024));
    outer.push_back({"part" + std::to_string(a) + ".zip", build_archive(archive_kind::zip, inner)});
  }
  const std::string dir = make_temp_dir("progress_nested");
  const std::string in = dir + "/in.zip";
  const std::string out = dir + "/out.zip";
  ASSERT_TRUE(write_archive(in, archive_kind::zip, outer));
  struct stat st;
  ASSERT_EQ(stat(in.c_str(), &st), 0);
  job_options options{};
  job_report report{};
  std::string message;
  ASSERT_EQ(run_recorded(in, out, options, &report, &message), 0) << message;
  ASSERT_EQ(report.written, 2 * kPerArchive);
  // Two outer entries on each walk, and every inner entry.
  ASSERT_EQ(static_cast<int>(g_samples.size()), 2 + 2 + 2 * (kPerArchive + 1));
  expect_steady(static_cast<int>(st.st_size / 1024));
  remove_tree(dir);
}

}  // namespace
