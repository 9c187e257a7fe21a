// The built nuviq-tool and the files the user already has: an output that
// is the input is refused, and an interrupted or failed job leaves the old
// file (or none) at the output path, never a partial ZIP or a temp file.
// A pipe or the standard output as the output gets one whole ZIP or none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_builder.h"
#include "support/archive_contents.h"
#include "support/child_process.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"
#include "support/zip_check.h"

namespace {

constexpr int kTermination[] = {SIGINT, SIGTERM, SIGHUP};

// The tool must see the default action of the termination signals, whatever
// the test runner inherited (a background shell ignores SIGINT), and a
// child that ends early must not end the test through SIGPIPE.
class signal_setup {
 public:
  signal_setup() {
    for (size_t i = 0; i < std::size(kTermination); i++)
      saved_[i] = signal(kTermination[i], SIG_DFL);
    saved_pipe_ = signal(SIGPIPE, SIG_IGN);
  }
  ~signal_setup() {
    for (size_t i = 0; i < std::size(kTermination); i++) signal(kTermination[i], saved_[i]);
    signal(SIGPIPE, saved_pipe_);
  }

 private:
  sighandler_t saved_[std::size(kTermination)];
  sighandler_t saved_pipe_;
};

// Entries of folder whose name begins with prefix and ends in ".part", with
// their sizes.
std::vector<std::pair<std::string, off_t>> temp_files(const std::string& folder,
                                                      const std::string& prefix = "") {
  std::vector<std::pair<std::string, off_t>> found;
  for (const std::string& name : part_files(folder)) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    off_t size = stat((folder + "/" + name).c_str(), &st) == 0 ? st.st_size : -1;
    found.push_back({name, size});
  }
  return found;
}

// A 256 x 256 16-bit image of noise: 128 KiB that deflate cannot shrink.
dw_bytes noise_image(int index) {
  dw_image image;
  image.rows = 256;
  image.columns = 256;
  image.bits_stored = 16;
  image.instance_number = index;
  image.position[2] = 2.5 * index;  // one stack: one slice per position
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.7." + std::to_string(index);
  return dw_noise_image_file(image, 2463534242u + static_cast<uint32_t>(index));
}

// About 3 MiB of members (by default), more than the writer buffers
// before its first write to the file.
std::vector<archive_member> big_package(int images = 24) {
  std::vector<archive_member> members;
  for (int i = 1; i <= images; i++) members.push_back({"IM" + std::to_string(i), noise_image(i)});
  return members;
}

class tool_output_binary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = child_make_temp_dir("nuviq-cli-output");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { child_remove_tree(dir_); }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  child_result run(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {NUVIQ_TOOL_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    return child_run(argv, {{"TMPDIR", dir_}}, dir_, dir_);
  }

  std::string dir_;
};

}  // namespace

TEST_F(tool_output_binary, OutputThatIsTheInputIsRefused) {
  dw_image image;
  ASSERT_TRUE(write_archive(file("s.zip"), archive_kind::zip, {{"IM1", dw_image_file(image)}}));
  ASSERT_EQ(symlink("s.zip", file("link.zip").c_str()), 0);
  ASSERT_EQ(link(file("s.zip").c_str(), file("hard.zip").c_str()), 0);
  ASSERT_EQ(mkdir(file("scan").c_str(), 0700), 0);
  ASSERT_TRUE(save_file(file("scan/IM1"), dw_image_file(image)));
  const std::vector<uint8_t> package = load_file(file("s.zip"));
  const std::vector<uint8_t> slice = load_file(file("scan/IM1"));
  struct refusal_case {
    std::vector<std::string> words;
    std::string text;
    std::string input;  // the file that must stay as it was
    const std::vector<uint8_t>* bytes;
  } cases[] = {
      {{"repair", "s.zip", "s.zip"}, "输出 ZIP 与输入是同一个文件：s.zip", "s.zip", &package},
      {{"s.zip", "s.zip"}, "输出 ZIP 与输入是同一个文件：s.zip", "s.zip", &package},
      {{"share", "s.zip", "s.zip"}, "输出 ZIP 与输入是同一个文件：s.zip", "s.zip", &package},
      {{"repair", "s.zip", "link.zip"}, "输出 ZIP 与输入是同一个文件：link.zip", "s.zip", &package},
      {{"repair", "s.zip", "hard.zip"}, "输出 ZIP 与输入是同一个文件：hard.zip", "s.zip", &package},
      {{"repair", "scan", "scan/IM1"}, "输出 ZIP 会覆盖输入目录里的文件：scan/IM1", "scan/IM1",
       &slice},
  };
  for (const auto& c : cases) {
    const std::string& output = c.words[c.words.size() - 1];
    child_result r = run(c.words);
    EXPECT_EQ(r.exit_code, 1) << output;
    const std::string tail = "\n失败：" + c.text + "\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(load_file(file(c.input)), *c.bytes) << output;
    EXPECT_TRUE(temp_files(dir_).empty()) << output;
  }
  struct stat st;
  ASSERT_EQ(lstat(file("link.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(tool_output_binary, SignalDuringAJobLeavesNoPartialFile) {
  signal_setup signals;
  // About 25 MiB of noise: the job has begun its result long before it
  // ends, and the signal comes as soon as the result has reached its file.
  const std::string input = file("in.zip");
  ASSERT_TRUE(write_archive(input, archive_kind::zip, big_package(200)));
  const std::vector<uint8_t> old_bytes = {'o', 'l', 'd'};

  int serial = 0;
  for (int sig : kTermination) {
    for (bool previous : {false, true}) {
      std::string label = std::string(strsignal(sig)) + (previous ? ", old file" : ", no file");
      std::string name = "out" + std::to_string(serial) + ".zip";
      std::string output = file(name);
      serial++;
      if (previous) {
        ASSERT_TRUE(save_file(output, old_bytes));
      }

      child_process child =
          child_start({NUVIQ_TOOL_PATH, "repair", input, output}, {{"TMPDIR", dir_}}, dir_, dir_);
      ASSERT_GT(child.pid, 0);
      // Wait until part of the result has reached the temp file.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::vector<std::pair<std::string, off_t>> temps;
      while (std::chrono::steady_clock::now() < deadline) {
        temps = temp_files(dir_, name);
        if (temps.size() == 1 && temps[0].second > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(temps.size(), 1u) << label;
      EXPECT_GT(temps[0].second, 0) << label;
      if (previous) {
        EXPECT_EQ(load_file(output), old_bytes) << label;
      }

      ASSERT_EQ(kill(child.pid, sig), 0);
      int status = child_wait(&child, 30000);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << label << " " << status;
      EXPECT_TRUE(temp_files(dir_).empty()) << label;
      if (previous) {
        EXPECT_EQ(load_file(output), old_bytes) << label;
      } else {
        EXPECT_FALSE(path_exists(output)) << label;
      }
    }
  }
}

TEST_F(tool_output_binary, FullDeviceLeavesNoPartialFile) {
  // The file size limit makes every write past 128 KiB fail with EFBIG, as
  // a full disk fails with ENOSPC; the tool must not die of the signal it
  // sends, and names the cause.
  ASSERT_TRUE(write_archive(file("big.zip"), archive_kind::zip, big_package()));
  const std::vector<uint8_t> old_bytes = {'o', 'l', 'd'};
  for (bool previous : {false, true}) {
    std::string output = previous ? "old.zip" : "new.zip";
    if (previous) {
      ASSERT_TRUE(save_file(file(output), old_bytes));
    }
    child_result r = child_run({"/bin/sh", "-c", "ulimit -f 256 && exec \"$@\"",
                                "sh", NUVIQ_TOOL_PATH, "repair", "big.zip", output},
                               {{"TMPDIR", dir_}}, dir_, dir_);
    EXPECT_EQ(r.exit_code, 1) << output << r.err;
    const std::string tail = "\n失败：超出文件大小限制，输出 ZIP 未改动：" + output + "\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_TRUE(temp_files(dir_).empty()) << output;
    if (previous) {
      EXPECT_EQ(load_file(file(output)), old_bytes);
    } else {
      EXPECT_FALSE(path_exists(file(output)));
    }
  }
}

// A termination signal that comes once the output is replaced lets the job
// finish: the report is printed and the status is 0. The report is held
// up by a full standard output until the signal has come.
TEST_F(tool_output_binary, SignalAfterTheOutputIsReplacedLetsTheJobReport) {
  signal_setup signals;
  ASSERT_TRUE(write_archive(file("big.zip"), archive_kind::zip, big_package()));
  const std::string start_line = "处理中：big.zip\n";
  for (int sig : kTermination) {
    SCOPED_TRACE(strsignal(sig));
    const std::string output = file("out.zip");
    unlink(output.c_str());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // One page of room, all but the start line's taken.
    const int room = fcntl(report[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(room, static_cast<int>(start_line.size()));
    const std::string filler(static_cast<size_t>(room) - start_line.size(), 'f');
    ASSERT_EQ(write(report[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(report[1], STDOUT_FILENO);
      setenv("TMPDIR", dir_.c_str(), 1);
      if (chdir(dir_.c_str()) != 0) _exit(120);
      execl(NUVIQ_TOOL_PATH, NUVIQ_TOOL_PATH, "repair", "big.zip", "out.zip",
            static_cast<char*>(nullptr));
      _exit(121);
    }
    close(report[1]);
    // The result is in place once the job has no temp file left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           !(path_exists(output) && temp_files(dir_).empty()))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(path_exists(output));
    EXPECT_EQ(kill(pid, sig), 0);
    const std::string said = child_read_fd(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(said.find("\n完成：out.zip\n"), std::string::npos) << said.substr(filler.size());
    EXPECT_EQ(zip_check_file(output).error, "");
    EXPECT_EQ(read_archive_members(output).size(), 24u);
  }
}

// A reader of the report that has gone does not change the job's status;
// a reader of the ZIP that has gone fails the job, which says so.
TEST_F(tool_output_binary, ReaderThatLeftIsNoSignalDeath) {
  ASSERT_TRUE(write_archive(file("big.zip"), archive_kind::zip, big_package()));
  const std::string pipeline = "\"$@\" | head -c1 >/dev/null; exit ${PIPESTATUS[0]}";
  child_result r = child_run({"/bin/bash", "-c", pipeline, "bash", NUVIQ_TOOL_PATH, "repair",
                              "big.zip", "out.zip"},
                             {{"TMPDIR", dir_}}, dir_, dir_, 90000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_archive_members(file("out.zip")).size(), 24u);

  r = child_run({"/bin/bash", "-c", pipeline, "bash", NUVIQ_TOOL_PATH, "repair", "big.zip",
                 "/dev/stdout"},
                {{"TMPDIR", dir_}}, dir_, dir_, 90000);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string tail = "\n失败：读取输出的程序已退出，输出 ZIP 未写完：/dev/stdout\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  EXPECT_TRUE(temp_files(dir_).empty());
}

// A job that fails never replaces the file at the output path: a missing
// input, a file that is no archive or a share job without a usable series
// all end with the old bytes in place, no temp file, and no new file where
// there was none; a typo in the mode word, which once made the package
// itself the output, runs no job at all. A job that succeeds still
// replaces the old file.
TEST_F(tool_output_binary, FailedJobLeavesTheFileAtTheOutput) {
  dw_image image;
  ASSERT_TRUE(write_archive(file("pkg.zip"), archive_kind::zip, {{"IM1", dw_image_file(image)}}));
  ASSERT_TRUE(write_archive(file("text.zip"), archive_kind::zip, {text_member("readme", "no images")}));
  ASSERT_EQ(mkdir(file("scan").c_str(), 0700), 0);
  ASSERT_TRUE(save_file(file("scan/IM1"), dw_image_file(image)));
  const std::vector<uint8_t> package = load_file(file("pkg.zip"));
  const std::vector<uint8_t> notes = {'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'};
  const std::vector<uint8_t> old_zip = load_file(file("text.zip"));
  struct failure_case {
    std::vector<std::string> words;  // the output is the last path word
    std::string output;
    const std::vector<uint8_t>* bytes;  // the file there before, or none
    std::string message_start;
  } cases[] = {
      {{"repair", "missing.zip", "notes.txt"}, "notes.txt", &notes, "输入文件不存在：missing.zip"},
      {{"repair", "notes.txt", "old.zip"}, "old.zip", &old_zip, "打不开压缩包："},
      {{"share", "text.zip", "old.zip"}, "old.zip", &old_zip, "压缩包里没有可用的灰度 DICOM"},
      {{"share", "scan", "old.zip", "--size", "5"}, "old.zip", &old_zip, "分享模式请使用 ZIP / RAR 压缩包"},
      {{"repair", "missing.zip", "new.zip"}, "new.zip", nullptr, "输入文件不存在：missing.zip"},
      {{"share", "text.zip", "new.zip"}, "new.zip", nullptr, "压缩包里没有可用的灰度 DICOM"},
  };
  for (const auto& c : cases) {
    const std::string label = c.words[0] + " " + c.words[1] + " " + c.words[2];
    if (c.bytes) {
      ASSERT_TRUE(save_file(file(c.output), *c.bytes)) << label;
    }
    struct stat before;
    const bool existed = stat(file(c.output).c_str(), &before) == 0;
    child_result r = run(c.words);
    EXPECT_EQ(r.exit_code, 1) << label << r.out;
    EXPECT_NE(r.out.find("\n失败：" + c.message_start), std::string::npos) << label << r.out;
    EXPECT_NE(r.out.find("输出：没有交付结果文件\n"), std::string::npos) << label << r.out;
    EXPECT_TRUE(temp_files(dir_).empty()) << label;
    if (c.bytes) {
      ASSERT_TRUE(existed);
      EXPECT_EQ(load_file(file(c.output)), *c.bytes) << label;
      struct stat after;
      ASSERT_EQ(stat(file(c.output).c_str(), &after), 0) << label;
      EXPECT_EQ(after.st_ino, before.st_ino) << label;
    } else {
      EXPECT_FALSE(path_exists(file(c.output))) << label;
    }
  }
  child_result typo = run({"reapir", "pkg.zip", "out.zip"});
  EXPECT_EQ(typo.exit_code, 2) << typo.out;
  EXPECT_EQ(typo.out.rfind("未知的模式（可用 修复、repair、分享、share）：reapir\n", 0), 0u) << typo.out;
  EXPECT_EQ(load_file(file("pkg.zip")), package);
  EXPECT_FALSE(path_exists(file("out.zip")));
  EXPECT_TRUE(temp_files(dir_).empty());

  child_result r = run({"repair", "pkg.zip", "old.zip"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<archive_member> members = read_archive_members(file("old.zip"));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "case/000001.dcm");
  EXPECT_TRUE(temp_files(dir_).empty());
}

namespace {

// What `cat ff > a.zip` gets from a named pipe: the test holds the read end
// open from the start (so the tool's open never waits), and a thread reads
// until the writer has come and gone. A writer that never comes ends the
// read only when stop is set.
class fifo_reader {
 public:
  explicit fifo_reader(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        thread_([this] { read_all(); }) {}
  ~fifo_reader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  fifo_reader(const fifo_reader&) = delete;
  fifo_reader& operator=(const fifo_reader&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The bytes received, once the tool has ended.
  std::vector<uint8_t> finish() {
    stop_ = true;
    thread_.join();
    return bytes_;
  }
  // True when a writer came and closed: the reader saw an end.
  bool ended() const { return ended_; }

 private:
  void read_all() {
    uint8_t chunk[65536];
    while (fd_ >= 0) {
      pollfd p = {fd_, POLLIN, 0};
      // Before any writer came, poll waits (no hang-up is reported).
      int n = poll(&p, 1, 50);
      if (n == 0) {
        if (stop_) return;
        continue;
      }
      ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got > 0) {
        bytes_.insert(bytes_.end(), chunk, chunk + got);
      } else if (got == 0 && (p.revents & POLLHUP)) {
        ended_ = true;
        return;
      } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::vector<uint8_t> bytes_;
  std::thread thread_;
};

std::string tail_of(const std::string& text, size_t n) {
  return text.size() < n ? text : text.substr(text.size() - n);
}

}  // namespace

// A named pipe as the output gets exactly one ZIP from a job that is done
// (also from a share job's several passes) and nothing from one that
// fails, and the tool ends either way; the report stays on standard output.
TEST_F(tool_output_binary, NamedPipeOutputGetsOneZipAndTheJobEnds) {
  ASSERT_TRUE(write_archive(file("big.zip"), archive_kind::zip, big_package()));
  // The share job's passes keep what a file as the output gets.
  ASSERT_EQ(run({"share", "big.zip", "ref.zip", "--size", "1"}).exit_code, 0);
  const size_t shared = read_archive_members(file("ref.zip")).size();
  ASSERT_GT(shared, 0u);
  struct pipe_case {
    std::vector<std::string> words;  // the pipe is the last path word
    int exit_code;
    size_t members;                  // 0: no bytes at all
    std::string closing;
  } cases[] = {
      {{"repair", "big.zip", "ff0"}, 0, 24, "\n完成：ff0\n"},
      {{"share", "big.zip", "ff1", "--size", "1"}, 0, shared, "\n完成：ff1\n"},
      {{"repair", "missing.zip", "ff2"}, 1, 0, "\n失败：输入文件不存在：missing.zip\n"},
      {{"share", "missing.zip", "ff3"}, 1, 0, "\n失败：输入文件不存在：missing.zip\n"},
  };
  for (const auto& c : cases) {
    const std::string pipe = c.words[2];
    SCOPED_TRACE(c.words[0] + " " + c.words[1] + " " + pipe);
    ASSERT_EQ(mkfifo(file(pipe).c_str(), 0600), 0);
    fifo_reader reader(file(pipe));
    ASSERT_TRUE(reader.ok());
    // A hang fails the case after the timeout instead of blocking the test.
    std::vector<std::string> argv = {NUVIQ_TOOL_PATH};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    child_result r = child_run(argv, {{"TMPDIR", dir_}}, dir_, dir_, 60000);
    const std::vector<uint8_t> got = reader.finish();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(r.out.rfind("处理中：", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.closing), std::string::npos) << r.out;
    EXPECT_TRUE(temp_files(dir_).empty());
    if (c.members == 0) {
      EXPECT_TRUE(got.empty()) << got.size();
      continue;
    }
    ASSERT_TRUE(save_file(file(pipe + ".zip"), got));
    EXPECT_EQ(zip_check_file(file(pipe + ".zip")).error, "");
    EXPECT_EQ(read_archive_members(file(pipe + ".zip")).size(), c.members);
  }
}

// The standard output as the output, however it is named, takes the ZIP
// alone: the report goes to standard error. A failing job sends nothing.
TEST_F(tool_output_binary, StandardOutputTakesTheZipAlone) {
  dw_image image;
  ASSERT_TRUE(write_archive(file("pkg.zip"), archive_kind::zip,
                            {{"IM1", dw_image_file(image)}, {"IM2", noise_image(2)}}));
  // `tool ... | cat > a.zip`, the tool's own status kept; timeout guards
  // against a tool that never ends.
  const std::string pipeline =
      "timeout -k 5 60 \"$@\" | cat > a.zip; exit ${PIPESTATUS[0]}";
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    for (const char* mode : {"repair", "share"}) {
      SCOPED_TRACE(std::string(mode) + " " + name);
      unlink(file("a.zip").c_str());
      child_result r = child_run({"/bin/bash", "-c", pipeline, "bash", NUVIQ_TOOL_PATH, mode,
                                  "pkg.zip", name},
                                 {{"TMPDIR", dir_}}, dir_, dir_, 90000);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("处理中：pkg.zip\n", 0), 0u) << r.err;
      EXPECT_EQ(tail_of(r.err, std::strlen(name) + 11), std::string("\n完成：") + name + "\n");
      EXPECT_EQ(zip_check_file(file("a.zip")).error, "");
      EXPECT_EQ(read_archive_members(file("a.zip")).size(), 2u);
    }
  }
  child_result r = child_run({"/bin/bash", "-c", pipeline, "bash", NUVIQ_TOOL_PATH, "repair",
                              "missing.zip", "/dev/stdout"},
                             {{"TMPDIR", dir_}}, dir_, dir_, 90000);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("\n失败：输入文件不存在：missing.zip\n"), std::string::npos) << r.err;
  EXPECT_TRUE(load_file(file("a.zip")).empty());

  // A file as standard output is the same file as the output: it ends up
  // holding the ZIP, with the report on standard error.
  r = run({"repair", "pkg.zip", "/dev/stdout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("处理中：pkg.zip\n", 0), 0u) << r.err;
  ASSERT_TRUE(save_file(file("b.zip"), std::vector<uint8_t>(r.out.begin(), r.out.end())));
  EXPECT_EQ(read_archive_members(file("b.zip")).size(), 2u);
  EXPECT_TRUE(temp_files(dir_).empty());
}
