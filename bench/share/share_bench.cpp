// Share mode on the performance package (shared/bench/make_ct_package.sh):
// passes, factor, stride, output size, wall time and peak memory of each
// share job at 30 MB and 5 MB, and the repair job's wall time on the same
// package for the ratio, each the median of a few runs. Also the memory
// bound: 3 x the largest entry + the rebuilt slices + 64 MB. Measures only;
// asserts nothing.
//
//   bench_share [package.zip] [output-dir] [runs]
//   (default /tmp/perfpkg/ct432_jpll.zip, output in /tmp, 3 runs)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/archive/archive_reader.h"
#include "engine/tool/tool.h"

namespace {

struct job_figures {
  int rc;
  int passes;
  int factor;
  int stride;
  int written;
  double output_mb;
  double seconds;
};

// One job as tool_run runs it, pass by pass, so that the passes can be
// counted.
job_figures run_job(const char* input, const char* output, const job_options& options) {
  job_figures fig{};
  job_report report{};
  char message[512] = {};
  job_options local = options;
  const auto start = std::chrono::steady_clock::now();
  fig.rc = tool_run_once(input, output, &local, &report, message, sizeof message);
  fig.passes = 1;
  while (fig.rc == 0 && fig.passes < 3) {
    double aim = 0;
    if (!tool_next_aim(&options, report.output_mb, local.size_mb, &aim)) break;
    local.size_mb = aim;
    fig.rc = tool_run_once(input, output, &local, &report, message, sizeof message);
    fig.passes++;
  }
  fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (fig.rc != 0) std::fprintf(stderr, "job failed: %s\n", message);
  fig.factor = report.factor;
  fig.stride = report.stride;
  fig.written = report.written;
  fig.output_mb = report.output_mb;
  return fig;
}

// Runs the job in a child process so that its peak memory is its own.
bool run_measured(const char* input, const char* output, const job_options& options,
                  job_figures* fig, long* peak_kib) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    job_figures f = run_job(input, output, options);
    if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(2);
    _exit(f.rc == 0 ? 0 : 1);
  }
  close(fds[1]);
  const bool got = read(fds[0], fig, sizeof *fig) == static_cast<ssize_t>(sizeof *fig);
  close(fds[0]);
  int status = 0;
  struct rusage usage{};
  wait4(pid, &status, 0, &usage);
  *peak_kib = usage.ru_maxrss;
  return got;
}

// Largest entry of an archive, and the sum of its entries' sizes, in bytes.
void entry_sizes(const std::string& path, uint64_t* largest, uint64_t* total) {
  *largest = *total = 0;
  char message[192];
  archive_reader_ptr reader(archive_reader_open_file(path.c_str(), message, sizeof message));
  if (!reader) return;
  char name[1024];
  uint64_t size = 0;
  while (archive_reader_next(reader.get(), name, sizeof name, &size, message, sizeof message) ==
         1) {
    *largest = std::max(*largest, size);
    *total += size;
  }
}

// The median run of a job by wall time, with its peak memory.
bool run_median(const char* input, const char* output, const job_options& options, int runs,
                job_figures* fig, long* peak_kib) {
  std::vector<std::pair<job_figures, long>> all;
  for (int i = 0; i < runs; ++i) {
    job_figures f{};
    long peak = 0;
    if (!run_measured(input, output, options, &f, &peak)) return false;
    all.push_back({f, peak});
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.first.seconds < b.first.seconds; });
  *fig = all[all.size() / 2].first;
  *peak_kib = all[all.size() / 2].second;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string input = argc > 1 ? argv[1] : "/tmp/perfpkg/ct432_jpll.zip";
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (access(input.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "package not found: %s (run shared/bench/make_ct_package.sh)\n",
                 input.c_str());
    return 1;
  }
  const std::string output = dir + "/nuviq-bench-share-" + std::to_string(getpid()) + ".zip";

  job_options repair{};
  repair.size_mb = 30;
  repair.deid = 1;
  job_figures repair_fig{};
  long repair_peak = 0;
  if (!run_median(input.c_str(), output.c_str(), repair, runs, &repair_fig, &repair_peak))
    return 1;
  uint64_t largest = 0, total = 0;
  entry_sizes(input, &largest, &total);
  std::printf("package %s, largest entry %.2f MB, median of %d runs\n", input.c_str(),
              largest / 1048576.0, runs);
  std::printf("repair: %.2f s, %d members, %.1f MB, peak %.1f MB\n", repair_fig.seconds,
              repair_fig.written, repair_fig.output_mb, repair_peak / 1024.0);

  for (double target : {30.0, 5.0}) {
    job_options share{};
    share.mode = 1;
    share.size_mb = target;
    share.deid = 1;
    job_figures fig{};
    long peak = 0;
    if (!run_median(input.c_str(), output.c_str(), share, runs, &fig, &peak)) return 1;
    uint64_t member_largest = 0, rebuilt = 0;
    entry_sizes(output, &member_largest, &rebuilt);
    const double bound_mb = (3.0 * largest + rebuilt) / 1048576.0 + 64;
    std::printf(
        "share %g MB: passes %d, factor %d, stride %d, %d members, output %.2f MB, %.2f s, "
        "share/repair %.3f (target <= 0.2), peak %.1f MB (bound %.1f MB)\n",
        target, fig.passes, fig.factor, fig.stride, fig.written, fig.output_mb, fig.seconds,
        repair_fig.seconds > 0 ? fig.seconds / repair_fig.seconds : 0.0, peak / 1024.0,
        bound_mb);
  }
  std::remove(output.c_str());
  return 0;
}
