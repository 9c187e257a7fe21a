// nuviq-tool --serve as a process: the page address and the browser
// opener, signals ending it, the stale-file sweep and the debug lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/child_process.h"
#include "support/http_probe.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// One serve-mode process in its own temp directory, with a stand-in
// browser opener on PATH that records its arguments.
class serve_process : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = child_make_temp_dir("nuviq-serve");
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ + "/bin";
    mkdir(bin_.c_str(), 0700);
    std::string opener = bin_ + "/xdg-open";
    FILE* f = std::fopen(opener.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\nprintf '%%s|%%s' \"$#\" \"$1\" > '%s/opened.tmp'\nmv '%s/opened.tmp' '%s/opened'\n",
                 dir_.c_str(), dir_.c_str(), dir_.c_str());
    std::fclose(f);
    chmod(opener.c_str(), 0700);
    tmp_ = dir_ + "/tmp";
    mkdir(tmp_.c_str(), 0700);
  }
  void TearDown() override {
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      child_wait(&child_, 5000);
    }
    child_remove_tree(dir_);
  }

  // Starts the server and reads its address from standard output.
  void start(std::vector<child_env_change> env = {}) {
    env.push_back({"TMPDIR", tmp_});
    env.push_back({"PATH", bin_ + ":/usr/bin:/bin"});
    child_ = child_start({NUVIQ_TOOL_PATH, "--serve"}, env, dir_);
    ASSERT_GT(child_.pid, 0);
    const std::string marker = "本地网页版已启动：http://127.0.0.1:";
    ASSERT_TRUE(wait_for([&] { return child_read_file(child_.out_path).find("\n（") != std::string::npos; }))
        << child_read_file(child_.err_path);
    std::string out = child_read_file(child_.out_path);
    size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    port_ = std::atoi(out.c_str() + at + marker.size());
    size_t t = out.find("/?t=", at);
    ASSERT_NE(t, std::string::npos);
    token_ = out.substr(t + 4, 24);
    address_ = "http://127.0.0.1:" + std::to_string(port_) + "/?t=" + token_;
    EXPECT_EQ(out, "\n本地网页版已启动：" + address_ + "\n（关掉这个窗口即停止服务）\n");
  }

  std::string temp_path(const char* which) {
    return tmp_ + "/nuviq-" + std::to_string(child_.pid) + "-" + which;
  }

  int end_with(int signal_number) {
    kill(child_.pid, signal_number);
    return child_wait(&child_, 20000);
  }

  std::string dir_, bin_, tmp_, token_, address_;
  int port_ = 0;
  child_process child_;
};

TEST_F(serve_process, PrintsTheAddressAndOpensTheBrowserWithIt) {
  start();
  ASSERT_TRUE(wait_for([&] { return exists(dir_ + "/opened"); }));
  EXPECT_EQ(child_read_file(dir_ + "/opened"), "1|" + address_);
  EXPECT_EQ(http_exchange(port_, http_get(port_, "/?t=" + token_)).status, 200);
}

TEST_F(serve_process, SignalDuringAnUploadRemovesBothTempFiles) {
  for (int sig : {SIGTERM, SIGINT}) {
    start();
    int sock = http_connect(port_);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(http_send(sock, "POST /api/start?t=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port_) + "\r\nContent-Length: 100000\r\n\r\npart"));
    std::string in = temp_path("input.zip"), out = temp_path("output.zip");
    ASSERT_TRUE(wait_for([&] { return exists(in) && exists(out); }));
    int status = end_with(sig);
    close(sock);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(in));
    EXPECT_FALSE(exists(out));
  }
}

TEST_F(serve_process, TermAfterAJobRemovesTheResult) {
  start();
  http_reply r = http_exchange(port_, http_post(port_, "/api/start?t=" + token_, "not an archive"));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(wait_for([&] {
    return http_exchange(port_, http_get(port_, "/api/status?t=" + token_)).body.find("\"running\"") ==
           std::string::npos;
  }));
  std::string out = temp_path("output.zip");
  ASSERT_TRUE(exists(out));
  EXPECT_FALSE(exists(temp_path("input.zip")));
  int status = end_with(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists(out));
}

TEST_F(serve_process, SweepRemovesTempFilesOfEndedProcesses) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  struct plant {
    std::string name;
    bool removed;
  } plants[] = {
      {"nuviq-0-input.zip", true},
      {"nuviq--7-output.zip", true},
      {"nuviq-abc", true},
      {"nuviq-", true},
      {"nuviq-" + std::to_string(dead) + "-output.zip", true},
      {"nuviq-99999999999-input.zip", true},
      {"nuviq-" + std::to_string(getpid()) + "-input.zip", false},  // a live process
      {"nuviq-1-output.zip", false},
      {"other-0-input.zip", false},
      {"NUVIQ-0-input.zip", false},
  };
  for (const auto& p : plants) {
    FILE* f = std::fopen((tmp_ + "/" + p.name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  mkdir((tmp_ + "/sub").c_str(), 0700);
  std::fclose(std::fopen((tmp_ + "/sub/nuviq-0-input.zip").c_str(), "w"));
  start();
  for (const auto& p : plants) EXPECT_EQ(exists(tmp_ + "/" + p.name), !p.removed) << p.name;
  EXPECT_TRUE(exists(tmp_ + "/sub/nuviq-0-input.zip")) << "the sweep is not recursive";
}

TEST_F(serve_process, DebugLinesNeverHoldTheToken) {
  start({{"NUVIQ_DEBUG", ""}});
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  http_exchange(port_, http_get(port_, "/api/status?t=" + token_));
  http_exchange(port_, http_get(port_, "/index.html?t=" + token_));
  http_exchange(port_, http_get(port_, "/api/result?x=1&t=wrong"));
  http_exchange(port_, "GET /api/status?t=" + token_ + " HTTP/1.1\r\nHost: evil\r\n\r\n");
  http_exchange(port_, http_get(port_, "/favicon.ico"));
  std::string p = std::to_string(port_);
  std::string want = "[server] listening on " + p + "\n" +
                     "[server] GET /api/status\n[server] GET /api/status\n" +
                     "[server] GET /index.html\n[server] GET /index.html\n" +
                     "[server] GET /api/result\n" +
                     "[server] GET /api/status\n" +
                     "[server] GET /favicon.ico\n[server] GET /favicon.ico\n";
  ASSERT_TRUE(wait_for([&] { return child_read_file(child_.err_path).size() >= want.size(); }));
  std::string err = child_read_file(child_.err_path);
  EXPECT_EQ(err, want);
  EXPECT_EQ(err.find(token_), std::string::npos);
}

TEST_F(serve_process, QuietWithoutDebug) {
  start({{"NUVIQ_DEBUG", "", true}});
  http_exchange(port_, http_get(port_, "/api/status?t=" + token_));
  EXPECT_EQ(child_read_file(child_.err_path), "");
}

}  // namespace
