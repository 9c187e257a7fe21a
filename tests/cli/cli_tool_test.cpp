// The built nuviq-tool: exit statuses, usage, jobs whose printed report is
// compared with a direct run of the engine, and serve mode with a port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "cli/cli.h"
#include "support/archive_builder.h"
#include "support/child_process.h"
#include "support/dicom_writer.h"
#include "support/http_probe.h"
#include "support/json_lite.h"

namespace {

class tool_binary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = child_make_temp_dir("nuviq-cli");
    ASSERT_FALSE(dir_.empty());
    // A stand-in browser opener, so serve mode never starts a real one.
    bin_ = dir_ + "/bin";
    mkdir(bin_.c_str(), 0700);
    FILE* f = std::fopen((bin_ + "/xdg-open").c_str(), "w");
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
    chmod((bin_ + "/xdg-open").c_str(), 0700);
    package_ = dir_ + "/in.zip";
    std::vector<archive_member> members;
    for (int i = 0; i < 3; i++) {
      dw_image image;
      image.rows = 8;
      image.columns = 8;
      image.instance_number = i + 1;
      image.position[2] = i;
      image.sop_instance = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(i + 1);
      members.push_back({"IMG" + std::to_string(i + 1), dw_image_file(image)});
    }
    members.push_back(text_member("notes.txt", "text"));
    ASSERT_TRUE(write_archive(package_, archive_kind::zip, members));
  }
  void TearDown() override { child_remove_tree(dir_); }

  child_result run(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {NUVIQ_TOOL_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    return child_run(argv, {{"TMPDIR", dir_}, {"PATH", bin_ + ":/usr/bin:/bin"}}, dir_, dir_);
  }

  std::string usage() {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    cli_print_usage(f, NUVIQ_TOOL_PATH);
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    return s;
  }

  // What the tool should print for a job: the engine run directly on the
  // same paths (relative to the work dir), then the report.
  struct expectation {
    std::string out;
    int exit_code;
  };
  expectation direct(const job_options& options, const std::string& input, const std::string& output) {
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(chdir(dir_.c_str()), 0);
    job_report report;
    std::memset(&report, 0, sizeof report);
    char message[512] = {0};
    // The tool aims at the target it uses; its report names the size given.
    job_options used = options;
    used.size_mb = cli_target_mb(options.size_mb);
    int rc = tool_run(input.c_str(), output.c_str(), &used, &report, message, sizeof message);
    EXPECT_EQ(chdir(cwd), 0);
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    cli_print_start(f, input.c_str());
    cli_print_report(f, &options, &report, rc, message, output.c_str());
    std::fclose(f);
    expectation e{std::string(data, size), rc == 0 ? 0 : 1};
    std::free(data);
    return e;
  }

  std::string dir_, bin_, package_;
};

job_options defaults(int mode) {
  job_options o;
  std::memset(&o, 0, sizeof o);
  o.mode = mode;
  o.size_mb = 30;
  o.deid = 1;
  return o;
}

TEST_F(tool_binary, HelpAndUsageErrors) {
  struct usage_case {
    std::vector<std::string> words;
    int exit_code;
    std::string problem;  // the line before the usage text, if any
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--help", "x"}, 0, ""},
      // Every usage error is named in one line before the usage text.
      {{"-help"}, 2, "未知的选项：-help\n"},
      {{"--version"}, 2, "未知的选项：--version\n"},
      {{"help"}, 2, "未知的模式（可用 修复、repair、分享、share）：help\n"},
      {{"foo"}, 2, "未知的模式（可用 修复、repair、分享、share）：foo\n"},
      {{"repair"}, 2, "缺少输入路径和输出路径\n"},
      {{"share"}, 2, "缺少输入路径和输出路径\n"},
      {{"repair", "in.zip"}, 2, "缺少输出路径\n"},
      {{"修复"}, 2, "缺少输入路径和输出路径\n"},
      {{"分享", "in.zip"}, 2, "缺少输出路径\n"},
      {{"分享", "--size"}, 2, "选项要写在输入和输出路径之后：--size\n"},
      {{"in.zip"}, 2, "未知的模式（可用 修复、repair、分享、share）：in.zip\n"},
      // Words that cannot be meant: no file is made from them.
      {{"repair", "in.zip", "--help"}, 2, "缺少输出路径（选项要写在输入和输出路径之后）：--help\n"},
      {{"share", "in.zip", "--size", "5"}, 2, "缺少输出路径（选项要写在输入和输出路径之后）：--size\n"},
      {{"in.zip", "--keep-color"}, 2, "缺少输出路径（选项要写在输入和输出路径之后）：--keep-color\n"},
      {{"share", "--size", "10", "in.zip", "u1.zip"}, 2, "选项要写在输入和输出路径之后：--size\n"},
      {{"--size", "5", "in.zip", "u1.zip"}, 2, "选项要写在输入和输出路径之后：--size\n"},
      {{"--szie", "5"}, 2, "未知的选项（选项要写在输入和输出路径之后）：--szie\n"},
      {{"share", "in.zip", "u2.zip", "--size", "abc"}, 2, "--size 的值不是数字：abc\n"},
      {{"share", "in.zip", "u3.zip", "--factor", "2x"}, 2, "--factor 的值不是整数：2x\n"},
      {{"share", "in.zip", "u4.zip", "--factor", "2", "--stride", ""}, 2,
       "--stride 的值不是整数：\n"},
      {{"--serve", "abc"}, 2, "--serve 的端口不是数字：abc\n"},
      {{"share", "in.zip", "u5.zip", "--szie", "5"}, 2, "未知的选项：--szie\n"},
      {{"repair", "in.zip", "u6.zip", "--keep-colour"}, 2, "未知的选项：--keep-colour\n"},
      {{"share", "in.zip", "u7.zip", "--size"}, 2, "选项缺少值：--size\n"},
      {{"repair", "in.zip", "u8.zip", "extra"}, 2, "多余的参数：extra\n"},
      {{"fix", "in.zip", "u9.zip"}, 2, "未知的模式（可用 修复、repair、分享、share）：fix\n"},
      // No service starts on a port that cannot be meant.
      {{"--serve", "70000"}, 2, "--serve 的端口超出范围（1~65535，0 由系统选择）：70000\n"},
      {{"--serve", "-1"}, 2, "--serve 的端口超出范围（1~65535，0 由系统选择）：-1\n"},
      {{"--serve", "65536"}, 2, "--serve 的端口超出范围（1~65535，0 由系统选择）：65536\n"},
      {{"--serve", "0", "extra"}, 2, "多余的参数：extra\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += "[" + w + "]";
    child_result r = run(c.words);
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    EXPECT_EQ(r.out, c.problem + usage()) << label;
    EXPECT_EQ(r.err, "") << label;
  }
  for (const char* name : {"--help", "--size", "--keep-color", "5", "u1.zip", "u2.zip", "u3.zip", "u4.zip",
                           "u5.zip", "u6.zip", "u7.zip", "u8.zip", "u9.zip"}) {
    struct stat st;
    EXPECT_NE(lstat((dir_ + "/" + name).c_str(), &st), 0) << name;
  }
}

TEST_F(tool_binary, JobsPrintTheEnginesReport) {
  struct job_case {
    std::vector<std::string> words;
    job_options options;
    std::string input, output;
  };
  job_options share5 = defaults(1);
  share5.size_mb = 5;
  job_options forced = defaults(1);
  forced.factor = 2;
  forced.stride = 2;
  job_options keep = defaults(0);
  keep.keep_color = 1;
  job_options size500 = defaults(1);
  size500.size_mb = 500;  // aims at 200, and says so
  job_options below = defaults(1);
  below.size_mb = -5;
  const job_case cases[] = {
      {{"repair", "in.zip", "r1.zip"}, defaults(0), "in.zip", "r1.zip"},
      {{"修复", "in.zip", "r2.zip"}, defaults(0), "in.zip", "r2.zip"},
      {{"in.zip", "r3.zip"}, defaults(0), "in.zip", "r3.zip"},
      {{"share", "in.zip", "s1.zip", "--size", "5"}, share5, "in.zip", "s1.zip"},
      {{"分享", "in.zip", "s2.zip", "--factor", "2", "--stride", "2"}, forced, "in.zip", "s2.zip"},
      {{"in.zip", "k.zip", "--keep-color"}, keep, "in.zip", "k.zip"},
      {{"share", "in.zip", "s3.zip", "--size", "500"}, size500, "in.zip", "s3.zip"},
      {{"share", "in.zip", "s4.zip", "--size", "-5"}, below, "in.zip", "s4.zip"},
      {{"-help", "out.zip"}, defaults(0), "-help", "out.zip"},
      {{"repair", "missing.zip", "m.zip"}, defaults(0), "missing.zip", "m.zip"},
      {{"repair", "in.zip", "no/such/dir/out.zip"}, defaults(0), "in.zip", "no/such/dir/out.zip"},
  };
  for (const auto& c : cases) {
    std::string label = c.words[0] + " " + c.words[1];
    expectation want = direct(c.options, c.input, c.output);
    // The tool writes the same output path afresh.
    unlink((dir_ + "/" + c.output).c_str());
    child_result r = run(c.words);
    EXPECT_EQ(r.exit_code, want.exit_code) << label;
    EXPECT_EQ(r.out, want.out) << label;
  }
}

// A size outside 1 to 200 MB: the job aims at the nearer end, its notes
// judge the result against that, and the report says what was used.
TEST_F(tool_binary, SizeOutsideTheRangeIsHeldAndSaid) {
  struct size_case {
    const char* size;
    const char* line;
  } const cases[] = {
      {"-5", "目标体积 -5 MB 超出范围 1~200 MB，按 1 MB 处理\n"},
      {"0", "目标体积 0 MB 超出范围 1~200 MB，按 1 MB 处理\n"},
      {"500", "目标体积 500 MB 超出范围 1~200 MB，按 200 MB 处理\n"},
      {"1", nullptr},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string out = "t.zip";
    unlink((dir_ + "/" + out).c_str());
    const child_result r = run({"share", "in.zip", out, "--size", c.size});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const size_t at = r.out.find("目标体积 ");
    if (c.line) {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("目标体积 ", at + 1), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(at, std::string::npos) << r.out;
    }
    // Three small slices fit 1 MB whole: nothing to say about the size.
    EXPECT_EQ(r.out.find("超过目标"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("目标体积太小"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("降采样 1×，每 1 层取 1 层"), std::string::npos) << r.out;
  }
}

TEST_F(tool_binary, FailedJobExitsWithOne) {
  child_result r = run({"repair", "missing.zip", "m.zip"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("处理中：missing.zip\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n失败："), std::string::npos) << r.out;
  // A missing input is told as such, and nothing read is no input line.
  r = run({"share", "missing\x1b[2J.zip", "m.zip"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "处理中：missing\\x1b[2J.zip\n\n==== 结果 ====\n输出：没有交付结果文件\n"
            "序列：0 个，原始 0 层\n\n失败：输入文件不存在：missing\\x1b[2J.zip\n");
}

// A named pipe, a pipe on /dev/stdin or a device as IN is refused at once
// in both modes, without being opened: a writer that writes the package
// once and closes (as `cat in.zip > fifo` would) never finds a reader, and
// nothing waits. Each run is bounded: a job that waited would be killed.
TEST_F(tool_binary, PipeOrDeviceAsInputIsRefusedAtOnce) {
  const std::string fifo = dir_ + "/in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<child_env_change> env = {{"TMPDIR", dir_},
                                             {"PATH", bin_ + ":/usr/bin:/bin"}};
  const std::string refused = "\n失败：输入不是普通文件或文件夹（管道、设备），请先存成文件：";
  for (const char* mode : {"repair", "share"}) {
    SCOPED_TRACE(mode);
    std::atomic<bool> stop{false};
    std::atomic<bool> read{false};
    std::thread writer([&] {
      while (!stop) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {  // no reader yet
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        read = true;
        fcntl(fd, F_SETFL, 0);
        std::ifstream in(package_, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (write(fd, bytes.data(), bytes.size()) < 0) {
        }
        close(fd);
        return;
      }
    });
    child_result r = child_run({NUVIQ_TOOL_PATH, mode, fifo, "out.zip"}, env, dir_, dir_, 10000);
    stop = true;
    writer.join();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(refused + fifo + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(read);

    r = child_run({NUVIQ_TOOL_PATH, mode, "/dev/null", "out.zip"}, env, dir_, dir_, 10000);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(refused + "/dev/null\n"), std::string::npos) << r.out;

    const std::string piped = std::string("cat in.zip | ") + NUVIQ_TOOL_PATH + " " + mode +
                              " /dev/stdin out.zip";
    r = child_run({"/bin/sh", "-c", piped}, env, dir_, dir_, 10000);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(refused + "/dev/stdin\n"), std::string::npos) << r.out;
    struct stat st;
    EXPECT_NE(stat((dir_ + "/out.zip").c_str(), &st), 0);
  }
}

// A package without a single image: the job fails with the counts that
// say why, and makes no result (an old one stays as it was).
TEST_F(tool_binary, JobWithoutAnImageFailsAndMakesNoResult) {
  ASSERT_TRUE(write_archive(dir_ + "/text.zip", archive_kind::zip,
                            {text_member("readme", "no scans here")}));
  child_result r = run({"repair", "text.zip", "new.zip"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string closing =
      "\n失败：没有可处理的 DICOM 图像（条目 1 个，其中 DICOM 0 个；跳过 0 个，失败 0 个，"
      "嵌套过深未打开 0 个）\n";
  ASSERT_GE(r.out.size(), closing.size());
  EXPECT_EQ(r.out.substr(r.out.size() - closing.size()), closing) << r.out;
  struct stat st;
  EXPECT_NE(stat((dir_ + "/new.zip").c_str(), &st), 0);

  FILE* old = std::fopen((dir_ + "/old.zip").c_str(), "wb");
  ASSERT_TRUE(old);
  std::fputs("old", old);
  std::fclose(old);
  r = run({"repair", "text.zip", "old.zip"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(stat((dir_ + "/old.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
}

// Entry names with terminal controls, each a file that looks like DICOM
// but cannot be repaired, so that the notes name it. The report shows
// them as escapes, one note per line, and the closing line is the tool's.
TEST_F(tool_binary, NamesFromThePackagePrintAsText) {
  const std::vector<uint8_t> broken = {0x08, 0x00, 0x05, 0x00, 'C', 'S', 0xFF, 0x7F, 1, 2, 3, 4};
  const std::string names[] = {"scan/\x1b]0;owned\x07IM1", "scan/\x1b[2J\x1b[HIM2",
                               "scan/IM3\n\n完成：forged.zip\r", "scan/IM4\xc2\x9b" "31m",
                               "scan/影像 5\t.dcm"};
  std::vector<archive_member> members;
  for (const std::string& name : names) members.push_back({name, broken});
  members.push_back({"scan/IM0", dw_image_file(dw_image())});  // a job that delivers
  ASSERT_TRUE(write_archive(dir_ + "/odd.zip", archive_kind::zip, members));

  child_result r = run({"repair", "odd.zip", "out\x1b[1m.zip"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // No byte outside UTF-8 reaches the terminal (0x9B alone is the CSI of
  // 8-bit terminals).
  EXPECT_TRUE(json_utf8_valid(r.out)) << r.out;
  for (size_t i = 0; i < r.out.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(r.out[i]);
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "raw byte " << int(c) << " at " << i;
    if (c == 0xc2 && i + 1 < r.out.size()) {
      const unsigned char next = static_cast<unsigned char>(r.out[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << "raw C1 control at " << i;
    }
  }
  for (const char* shown : {"\\x1b]0;owned\\x07IM1：", "\\x1b[2J\\x1b[HIM2：",
                            "IM3\\x0a\\x0a完成：forged.zip\\x0d：", "IM4\\u009b31m：",
                            "影像 5\\x09.dcm："})
    EXPECT_NE(r.out.find(std::string("\n") + shown), std::string::npos) << shown << "\n" << r.out;
  // One closing line only, the tool's own, with the typed path escaped.
  EXPECT_EQ(r.out.find("\n完成："), r.out.rfind("\n完成："));
  const std::string closing = "\n完成：out\\x1b[1m.zip\n";
  ASSERT_GE(r.out.size(), closing.size());
  EXPECT_EQ(r.out.substr(r.out.size() - closing.size()), closing);

  // A file name that is not UTF-8 (a folder holds any bytes): its stray
  // bytes show as escapes too.
  ASSERT_EQ(mkdir((dir_ + "/raw").c_str(), 0700), 0);
  FILE* f = std::fopen((dir_ + "/raw/IM6\x9b" "31m\xb2\xa1").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(broken.data(), 1, broken.size(), f);
  std::fclose(f);
  const std::vector<uint8_t> good = dw_image_file(dw_image());
  f = std::fopen((dir_ + "/raw/IM0").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(good.data(), 1, good.size(), f);
  std::fclose(f);
  r = run({"repair", "raw", "raw\xff.zip"});
  EXPECT_TRUE(json_utf8_valid(r.out)) << r.out;
  EXPECT_NE(r.out.find("\nIM6\\x9b31m\\xb2\\xa1："), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("raw\\xff.zip\n"), std::string::npos) << r.out;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(tool_binary, ServeModeWithAPort) {
  int chosen = free_port();
  struct serve_case {
    std::vector<std::string> words;
    int port;  // 0: the system chooses
  } cases[] = {
      {{}, 0},
      {{"--serve"}, 0},
      {{"--serve", std::to_string(chosen)}, chosen},
      {{"--serve", "0"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {NUVIQ_TOOL_PATH};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    child_process child = child_start(argv, {{"TMPDIR", dir_}, {"PATH", bin_ + ":/usr/bin:/bin"}}, dir_);
    ASSERT_GT(child.pid, 0);
    std::string out;
    for (int i = 0; i < 2000 && out.find("（") == std::string::npos; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = child_read_file(child.out_path);
    }
    const std::string marker = "http://127.0.0.1:";
    size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out << child_read_file(child.err_path);
    int port = std::atoi(out.c_str() + at + marker.size());
    if (c.port) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_GT(port, 0);
    }
    EXPECT_EQ(http_exchange(port, http_get(port, "/favicon.ico")).status, 204);
    kill(child.pid, SIGTERM);
    int status = child_wait(&child, 20000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(tool_binary, ServeModeOnATakenPortFails) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  child_result r = run({"--serve", std::to_string(ntohs(addr.sin_port))});
  close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "启动失败：端口被占用或无法绑定\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
