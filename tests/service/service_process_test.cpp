// nuviq-tool --serve as a process: the page address and the browser
// opener, signals ending it, the stale-file sweep, stalled clients, the
// result route and the debug lines.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "service_fixture.h"
#include "support/child_process.h"
#include "support/archive_builder.h"
#include "support/http_probe.h"

namespace {

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A package whose repair takes a noticeable time: slices x 512 x 512 native
// slices in a tar (about 0.5 MB each).
std::string large_package(int slices) {
  // The tar is not compressed, so the package is about slices × 0.5 MB; for example, 100 slices
  // make about 50 MB.
  std::vector<uint8_t> bytes = build_archive(archive_kind::tar, series_members(slices, 512));
  return std::string(bytes.begin(), bytes.end());
}

// A child that exits at once and is then reaped leaves a process ID that names no running process,
// unless the system reuses that ID.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// The condition is polled every 10 ms until the deadline. One last check after the deadline still
// counts a condition that came true during the final sleep.
bool wait_for(const std::function<bool()>& done, int timeout_ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Processes whose arguments or environment hold text, as "pid file" lines;
// those this user may not read are passed over.
std::string processes_holding(const std::string& text) {
  std::string found;
  if (DIR* d = opendir("/proc")) {
    while (struct dirent* e = readdir(d)) {
      // Only the per-process entries in /proc begin with a digit.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      for (const char* file : {"cmdline", "environ"}) {
        std::string path = std::string("/proc/") + e->d_name + "/" + file;
        if (child_read_file(path).find(text) != std::string::npos) found += path + "\n";
      }
    }
    closedir(d);
  }
  return found;
}

// count connections to port that each send half a request head and then
// wait. Connects that the service does not take within a few seconds are
// left pending.
std::vector<int> idle_half_heads(int port, int count, const std::string& half) {
  // The sockets are non-blocking, so every connect returns at once. All of them are started before
  // any waiting, which lets the backlog fill the way it would with many clients.
  std::vector<int> socks;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < count; i++) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) break;
    connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socks.push_back(sock);
  }
  // All sockets share one 3-second deadline, so the total wait does not grow with count.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int sock : socks) {
    pollfd fd = {sock, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    // A socket only becomes writable once its connect has completed. Sockets still pending when
    // the deadline passes get no bytes at all.
    if (poll(&fd, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 && (fd.revents & POLLOUT))
      send(sock, half.data(), half.size(), MSG_NOSIGNAL);
  }
  return socks;
}

// True when the peer has closed the connection without an answer.
bool closed_silently(int sock) {
  // A zero-timeout poll makes this check non-blocking. Readable plus a recv of 0 (end) or below 0
  // (reset) means the peer closed the connection. A received byte would mean it answered instead.
  pollfd fd = {sock, POLLIN, 0};
  char byte;
  return poll(&fd, 1, 0) == 1 && recv(sock, &byte, 1, MSG_DONTWAIT) <= 0;
}

// One serve-mode process in its own temp directory, with a stand-in
// browser opener on PATH that records its arguments.
class serve_process : public ::testing::Test {
 protected:
  // dir_/bin holds the xdg-open script and goes first on PATH. dir_/tmp becomes the service's
  // TMPDIR.
  void SetUp() override {
    dir_ = child_make_temp_dir("nuviq-serve");
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ + "/bin";
    mkdir(bin_.c_str(), 0700);
    write_opener(false);
    tmp_ = dir_ + "/tmp";
    mkdir(tmp_.c_str(), 0700);
  }
  // The opener is released first, so a lingering script leaves its loop. The serve process, if one
  // was started, is then killed and waited for up to 5 seconds.
  void TearDown() override {
    release_opener();
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      child_wait(&child_, 5000);
    }
    child_remove_tree(dir_);
  }

  // The stand-in records its argument count and first argument in
  // dir_/opened; a lingering one then runs until release_opener.
  void write_opener(bool linger) {
    // The script writes to opened.tmp and then moves that file to opened, so exists(opened) never
    // sees a half-written record. The doubled %% becomes % in the script.
    std::string opener = bin_ + "/xdg-open";
    FILE* f = std::fopen(opener.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\nprintf '%%s|%%s' \"$#\" \"$1\" > '%s/opened.tmp'\nmv '%s/opened.tmp' '%s/opened'\n",
                 dir_.c_str(), dir_.c_str(), dir_.c_str());
    if (linger)
      std::fprintf(f, "i=0\nwhile [ ! -e '%s/release' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n",
                   dir_.c_str());
    std::fclose(f);
    chmod(opener.c_str(), 0700);
  }
  void release_opener() {
    if (FILE* f = std::fopen((dir_ + "/release").c_str(), "w")) std::fclose(f);
  }

  // Starts the server and reads its address from standard output.
  void start(std::vector<child_env_change> env = {}) {
    // TMPDIR and PATH are added after the caller's changes, and the child runs in dir_.
    env.push_back({"TMPDIR", tmp_});
    env.push_back({"PATH", bin_ + ":/usr/bin:/bin"});
    child_ = child_start({NUVIQ_TOOL_PATH, "--serve"}, env, dir_);
    ASSERT_GT(child_.pid, 0);
    const std::string marker = "本地网页版已启动：http://127.0.0.1:";
    // The line that opens with the full-width bracket is the last line of the banner. Waiting for
    // it means the whole address has been printed; on a timeout, stderr is shown.
    ASSERT_TRUE(wait_for([&] { return child_read_file(child_.out_path).find("\n（") != std::string::npos; }))
        << child_read_file(child_.err_path);
    std::string out = child_read_file(child_.out_path);
    size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    // atoi stops at the slash that follows the digits, so it reads only the port.
    port_ = std::atoi(out.c_str() + at + marker.size());
    size_t t = out.find("/?t=", at);
    ASSERT_NE(t, std::string::npos);
    // The token is the 24 characters right after "/?t=".
    token_ = out.substr(t + 4, 24);
    address_ = "http://127.0.0.1:" + std::to_string(port_) + "/?t=" + token_;
    // Standard output must be exactly the banner: an empty line, the address line and the closing
    // line, with nothing else.
    EXPECT_EQ(out, "\n本地网页版已启动：" + address_ + "\n（关掉这个窗口即停止服务）\n");
  }

  // The service's temp file of role ("input" or "output"), or "" when
  // there is none.
  std::string temp_path(const char* role) {
    // Each role must have at most one temp file belonging to this process.
    std::vector<std::string> found = job_temp_files(tmp_, child_.pid, role);
    EXPECT_LE(found.size(), 1u) << role;
    return found.empty() ? "" : found[0];
  }
  bool temp_exists(const char* role) { return !temp_path(role).empty(); }

  http_reply get(const std::string& route) {
    return http_exchange(port_, http_get(port_, route + "?t=" + token_));
  }
  bool running() { return get("/api/status").body.find("\"running\"") != std::string::npos; }

  // The signal is sent, and the wait status comes back after at most 20 seconds.
  int end_with(int signal_number) {
    kill(child_.pid, signal_number);
    return child_wait(&child_, 20000);
  }

  std::string dir_, bin_, tmp_, token_, address_;
  int port_ = 0;
  child_process child_;
};

TEST_F(serve_process, OpensTheBrowserThroughAPrivateLauncherFile) {
  write_opener(true);
  start();
  ASSERT_TRUE(wait_for([&] { return exists(dir_ + "/opened"); }));
  // While the opener runs, no process shows the token to other users.
  ASSERT_NE(processes_holding(bin_ + "/xdg-open"), "") << "the opener has already ended";
  // The token appears in no process's arguments or environment, because the opener is handed only
  // the launcher file's path.
  EXPECT_EQ(processes_holding(token_), "");

  std::string opened = child_read_file(dir_ + "/opened");
  // "1|" means the opener got exactly one argument.
  ASSERT_EQ(opened.substr(0, 2), "1|");
  std::string launcher = opened.substr(2);
  std::string name_head = tmp_ + "/nuviq-" + std::to_string(child_.pid) + "-open.";
  EXPECT_EQ(launcher.substr(0, name_head.size()), name_head);
  // The launcher's name is the pid prefix, then 12 characters, then ".html".
  EXPECT_EQ(launcher.size(), name_head.size() + 12 + 5);
  EXPECT_EQ(launcher.substr(launcher.size() - 5), ".html");
  struct stat st;
  ASSERT_EQ(lstat(launcher.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The launcher must be a regular file, not a link, with mode 0600 and owned by this user.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::string page = child_read_file(launcher);
  // The launcher page sends the browser to the full address, token included, both by meta refresh
  // and by script.
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + address_ + "\">"), std::string::npos)
      << page;
  EXPECT_NE(page.find("location.replace(\"" + address_ + "\")"), std::string::npos) << page;
  EXPECT_EQ(http_exchange(port_, http_get(port_, "/?t=" + token_)).status, 200);

  // After the opener is released, SIGTERM must end the service with status 0 and remove the
  // launcher along with every other temp entry.
  release_opener();
  int status = end_with(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists(launcher));
  EXPECT_EQ(nuviq_entries(tmp_), "");
}

TEST_F(serve_process, IdleConnectionsDoNotHoldUpThePage) {
  start();
  // Each half head carries the request line and Host but no blank line, so the service never
  // receives a complete head.
  std::string half = "GET /api/status?t=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\n";
  // 300 is more connections than the service reads heads from at once: the
  // idlest of them give way.
  for (int count : {64, 300}) {
    std::vector<int> idle = idle_half_heads(port_, count, half);
    ASSERT_EQ(idle.size(), static_cast<size_t>(count));
    auto began = std::chrono::steady_clock::now();
    // Even with every idle socket open, the status must be answered within 5 seconds.
    http_reply r = http_exchange(port_, http_get(port_, "/api/status?t=" + token_), false, 5000);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 200) << count;
    EXPECT_LT(waited, std::chrono::seconds(5)) << count;
    int closed = 0;
    for (int sock : idle) closed += closed_silently(sock) ? 1 : 0;
    // With 64 idle sockets none are dropped. With 300, some are closed without an answer, but not
    // all of them.
    if (count == 64) {
      EXPECT_EQ(closed, 0);
    } else {
      EXPECT_GT(closed, 0);
      EXPECT_LT(closed, count);
    }
    for (int sock : idle) close(sock);
  }
}

// A job finishes first, then a second upload announces 100000 bytes but sends only 4. Once its
// input file exists, the client hangs up.
TEST_F(serve_process, CutUploadAfterAFinishedJobReadsAsAFailedJob) {
  start();
  ASSERT_EQ(http_exchange(port_, http_post(port_, "/api/start?t=" + token_, sample_package())).status, 200);
  ASSERT_TRUE(wait_for([&] { return !running(); }));
  ASSERT_NE(get("/api/status").body.find("\"state\":\"done\""), std::string::npos);
  ASSERT_EQ(get("/api/result").status, 200);

  int sock = http_connect(port_);
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(http_send(sock, "POST /api/start?t=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port_) + "\r\nContent-Length: 100000\r\n\r\npart"));
  ASSERT_TRUE(wait_for([&] { return temp_exists("input"); }));
  close(sock);

  // The cut upload replaces the earlier finished job, so its result is no longer offered.
  std::string status = get("/api/status").body;
  EXPECT_NE(status.find("\"state\":\"error\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"message\":\"upload interrupted\""), std::string::npos) << status;
  http_reply result = get("/api/result");
  EXPECT_EQ(result.status, 409);
  EXPECT_EQ(result.body, "job failed");
}

TEST_F(serve_process, SignalDuringAnUploadRemovesBothTempFiles) {
  // Each signal gets its own service, started again by start(), which replaces child_.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    start();
    int sock = http_connect(port_);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(http_send(sock, "POST /api/start?t=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port_) + "\r\nContent-Length: 100000\r\n\r\npart"));
    std::string in, out;
    // While an upload is being received, both the input and the output temp files already exist.
    ASSERT_TRUE(wait_for([&] {
      in = temp_path("input");
      out = temp_path("output");
      return !in.empty() && !out.empty();
    }));
    // Every one of the three signals must end the service with status 0 and leave no temp entry
    // behind.
    int status = end_with(sig);
    close(sock);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(in));
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(nuviq_entries(tmp_), "") << "signal " << sig;
  }
}

TEST_F(serve_process, HangupMidJobLeavesNoTempFile) {
  // At about 50 MB, the repair is still running when the start request has been answered.
  std::string package = large_package(100);
  start();
  ASSERT_EQ(http_exchange(port_, http_post(port_, "/api/start?t=" + token_, package)).status, 200);
  // Running is checked both before and after the result request, so the 409 is known to have come
  // while the job ran.
  ASSERT_TRUE(running()) << "the job ended too soon for this test";
  // The result being written is not offered.
  http_reply during = get("/api/result");
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.body, "job running");
  ASSERT_TRUE(running()) << "the job ended too soon for this test";
  int status = end_with(SIGHUP);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(nuviq_entries(tmp_), "");
}

TEST_F(serve_process, HangupIgnoredAtStartStaysIgnored) {
  // As under nohup: the service outlives the terminal.
  struct sigaction ignore, old;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old);
  start();
  sigaction(SIGHUP, &old, nullptr);
  kill(child_.pid, SIGHUP);
  EXPECT_EQ(get("/api/status").status, 200);
  // WNOHANG returning 0 means the process is still alive after the hangup.
  EXPECT_EQ(waitpid(child_.pid, nullptr, WNOHANG), 0) << "ended by SIGHUP";
  int status = end_with(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(serve_process, ResultOnlyAfterAJobThatFinishedWithOne) {
  start();
  struct job_case {
    std::string package;
    int status;
  } cases[] = {
      {sample_package(), 200},
      {"not an archive", 409},  // a failed job leaves no result file
      {sample_package(archive_kind::tar), 200},
  };
  // Three jobs run one after another on the same service. The output temp file must exist exactly
  // when the result is served with 200.
  for (const auto& c : cases) {
    ASSERT_EQ(http_exchange(port_, http_post(port_, "/api/start?t=" + token_, c.package)).status, 200);
    ASSERT_TRUE(wait_for([&] { return !running(); }));
    EXPECT_EQ(temp_exists("output"), c.status == 200);
    http_reply r = get("/api/result");
    EXPECT_EQ(r.status, c.status) << c.status;
    if (c.status == 200) {
      EXPECT_FALSE(zip_members(r.body).empty());
    } else {
      EXPECT_EQ(r.body, "job failed");
    }
  }
}

TEST_F(serve_process, TricklingClientDoesNotHoldUpStatus) {
  start();
  // Far inside the head's deadline, with a byte well within every
  // receive time-out: the status is answered all the same.
  trickle_client slow(port_, "GET /api/status?t=" + token_ + " HTTP/1.1\r\nX-Slow: ");
  // The pause lets the slow client connect and start its head before the status request is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto began = std::chrono::steady_clock::now();
  http_reply r = http_exchange(port_, http_get(port_, "/api/status?t=" + token_), false, 5000);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

// Reads what the peer sends until it closes the connection (an end or a
// reset) or timeout_ms pass; true when it closed.
bool read_until_closed(int sock, std::string* raw, int timeout_ms) {
  // Each poll waits only for the time that is left. EINTR is retried, and running out of time
  // returns false.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd = {sock, POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    raw->append(buf, static_cast<size_t>(n));
  }
}

// Requests refused before their token is shown, or that need no body, each
// announcing a body that never comes: every one is answered and closed at
// once, and the owner's status is answered while they are all still open
// on the client's side.
TEST_F(serve_process, RefusedRequestsAreClosedAtOnceAndHoldUpNobody) {
  // Every case announces a body that never comes (a huge length or chunked encoding), or leaves
  // its head unfinished.
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string huge = "Content-Length: 1000000000\r\n";
  struct refused_case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"bad token", "POST /api/start?t=stale HTTP/1.1\r\n" + host + huge + "\r\n", 403},
      {"bad host", "POST /api/start?t=" + token_ + " HTTP/1.1\r\nHost: evil.example\r\n" + huge + "\r\n",
       403},
      {"page", "GET / HTTP/1.1\r\n" + host + huge + "\r\n", 200},
      {"no route, chunked", "POST /upload HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 404},
      {"no route with the token", "POST /api/upload?t=" + token_ + " HTTP/1.1\r\n" + host + huge + "\r\n",
       404},
      {"head without its end", "GET /favicon.ico HTTP/1.1\r\n" + host + "X-Filler: " + std::string(16384, 'a'),
       204},
  };
  std::vector<std::pair<const refused_case*, int>> open_socks;
  // Two rounds open twelve sockets, and all of them stay open while the status is requested.
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      int sock = http_connect(port_);
      ASSERT_GE(sock, 0);
      ASSERT_TRUE(http_send(sock, c.head)) << c.what;
      open_socks.push_back({&c, sock});
    }
  }
  // Twelve refusals drained one after another would hold it for a minute.
  http_reply status = http_exchange(port_, http_get(port_, "/api/status?t=" + token_), false, 20000);
  EXPECT_EQ(status.status, 200);
  // Each refused socket must be closed by the service within 20 seconds and must carry a reply
  // with the expected status.
  for (auto& [c, sock] : open_socks) {
    std::string raw;
    EXPECT_TRUE(read_until_closed(sock, &raw, 20000)) << c->what;
    http_reply r;
    http_parse(raw, &r);
    EXPECT_EQ(r.status, c->status) << c->what << ": " << raw.substr(0, 100);
    close(sock);
  }
}

TEST_F(serve_process, TermAfterAJobRemovesTheResult) {
  start();
  http_reply r = http_exchange(port_, http_post(port_, "/api/start?t=" + token_, sample_package()));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(wait_for([&] {
    return http_exchange(port_, http_get(port_, "/api/status?t=" + token_)).body.find("\"running\"") ==
           std::string::npos;
  }));
  // Once the job is done, the output file is still there and the input file is already gone.
  std::string out = temp_path("output");
  ASSERT_TRUE(exists(out));
  EXPECT_FALSE(temp_exists("input"));
  int status = end_with(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // SIGTERM must remove the finished result too.
  EXPECT_FALSE(exists(out));
}

// Per the table, only exact names of ended processes are removed: a 6-character letter-or-digit
// part, a .part suffix only on output, and a 12-character launcher part ending in .html. Links,
// folders, the live process's files, pid 1 and malformed numbers are all kept.
TEST_F(serve_process, SweepRemovesOnlyItsOwnFilesOfEndedProcesses) {
  std::string dead = std::to_string(dead_pid());
  std::string dead2 = std::to_string(dead_pid());
  enum kind { file, link, folder, foreign };
  struct plant {
    std::string name;
    kind what;
    bool removed;
  } plants[] = {
      {"nuviq-" + dead + "-input-aZ09xy.zip", file, true},
      {"nuviq-" + dead + "-output-aZ09xy.zip", file, true},
      {"nuviq-" + dead + "-output-aZ09xy.zip.bY18wz.part", file, true},  // a killed job's result
      {"nuviq-" + dead + "-input-aZ09x.zip", file, false},
      {"nuviq-" + dead + "-input-aZ09xyz.zip", file, false},
      {"nuviq-" + dead + "-output-aZ0-xy.zip", file, false},
      {"nuviq-" + dead + "-output-aZ09xy.zip.bY18w.part", file, false},
      {"nuviq-" + dead + "-input-aZ09xy.zip.bY18wz.part", file, false},
      {"nuviq-" + dead + "-input-aZ09xy.zip.bak", file, false},
      {"nuviq-" + dead2 + "-output-aZ09xy.zip", link, false},
      // The fixed names of earlier versions.
      {"nuviq-" + dead + "-input.zip", file, true},
      {"nuviq-" + dead + "-output.zip", file, true},
      {"nuviq-" + dead + "-output.zip.aZ09xy.part", file, true},  // a killed job's result
      {"nuviq-" + dead + "-output.zip.aZ0.part", file, false},
      {"nuviq-" + dead + "-output.zip.aZ09x-.part", file, false},
      {"nuviq-" + dead + "-open.aZ09xyaZ09xy.html", file, true},  // a killed serve mode's launcher
      {"nuviq-" + dead + "-open.aZ09xyaZ09x.html", file, false},
      {"nuviq-" + dead + "-open.aZ09xyaZ09xy.htm", file, false},
      {"nuviq-" + dead + "-open.aZ09xyaZ09xy.html.bak", file, false},
      {"nuviq-" + dead + "-input.zip.aZ09xy.part", file, false},
      {"nuviq-" + dead2 + "-input.zip", link, false},
      {"nuviq-" + dead2 + "-output.zip", folder, false},
      {"nuviq-result.zip", file, false},
      {"nuviq-notes.txt", file, false},
      {"nuviq-0-input.zip", file, false},
      {"nuviq--7-output.zip", file, false},
      {"nuviq-+" + dead + "-input.zip", file, false},
      {"nuviq- " + dead + "-input.zip", file, false},
      {"nuviq-0" + dead + "-input.zip", file, false},
      {"nuviq-" + dead + "-input.zip.bak", file, false},
      {"nuviq-" + dead + "-result.zip", file, false},
      {"nuviq-" + dead + "x-input.zip", file, false},
      {"nuviq-99999999999-input.zip", file, false},
      {"nuviq-abc", file, false},
      {"nuviq-", file, false},
      {"nuviq-" + std::to_string(getpid()) + "-input.zip", file, false},  // a live process
      {"nuviq-1-output.zip", file, false},
      {"NUVIQ-" + dead + "-input.zip", file, false},
  };
  // The table is copied into a vector so the root-only case can be appended.
  std::vector<plant> all(std::begin(plants), std::end(plants));
  // Only root can give a file to another user.
  if (geteuid() == 0) all.push_back({"nuviq-" + std::to_string(dead_pid()) + "-input.zip", foreign, false});
  // The links point at this file, which has to survive the sweep.
  std::string target = dir_ + "/kept.txt";
  std::fclose(std::fopen(target.c_str(), "w"));
  for (const auto& p : all) {
    std::string path = tmp_ + "/" + p.name;
    if (p.what == link) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << p.name;
    } else if (p.what == folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << p.name;
    } else {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr) << p.name;
      std::fclose(f);
      if (p.what == foreign) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
    }
  }
  // A matching name one level down must be left alone.
  mkdir((tmp_ + "/sub").c_str(), 0700);
  std::fclose(std::fopen((tmp_ + "/sub/nuviq-" + dead + "-input.zip").c_str(), "w"));
  // start() returns once the banner is printed, and the checks expect the sweep to be finished by
  // then.
  start();
  for (const auto& p : all) EXPECT_EQ(exists(tmp_ + "/" + p.name), !p.removed) << p.name;
  EXPECT_TRUE(exists(target)) << "a link's target is never touched";
  EXPECT_TRUE(exists(tmp_ + "/sub/nuviq-" + dead + "-input.zip")) << "the sweep is not recursive";
}

TEST_F(serve_process, DebugLinesNeverHoldTheToken) {
  // NUVIQ_DEBUG set to the empty string is enough to turn the debug lines on.
  start({{"NUVIQ_DEBUG", ""}});
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  http_exchange(port_, http_get(port_, "/api/status?t=" + token_));
  http_exchange(port_, http_get(port_, "/index.html?t=" + token_));
  http_exchange(port_, http_get(port_, "/api/result?x=1&t=wrong"));
  http_exchange(port_, "GET /api/status?t=" + token_ + " HTTP/1.1\r\nHost: evil\r\n\r\n");
  http_exchange(port_, http_get(port_, "/favicon.ico"));
  // A client's control bytes reach the terminal as text.
  http_exchange(port_, http_get(port_, "/\x1b]0;pwned\x07\x9b?t=" + token_));
  // Each line holds the method and the path without its query, so the token never appears. Each
  // request's count of lines is exactly as listed.
  std::string p = std::to_string(port_);
  std::string want = "[server] listening on " + p + "\n" +
                     "[server] GET /api/status\n[server] GET /api/status\n" +
                     "[server] GET /index.html\n[server] GET /index.html\n" +
                     "[server] GET /api/result\n" +
                     "[server] GET /api/status\n" +
                     "[server] GET /favicon.ico\n[server] GET /favicon.ico\n" +
                     "[server] GET /\\x1b]0;pwned\\x07\\x9b\n" +
                     "[server] GET /\\x1b]0;pwned\\x07\\x9b\n";
  // The test waits until stderr is at least as long as the expected text before comparing the two.
  ASSERT_TRUE(wait_for([&] { return child_read_file(child_.err_path).size() >= want.size(); }));
  std::string err = child_read_file(child_.err_path);
  EXPECT_EQ(err, want);
  EXPECT_EQ(err.find(token_), std::string::npos);
}

TEST_F(serve_process, QuietWithoutDebug) {
  start({{"NUVIQ_DEBUG", "", true}});
  http_exchange(port_, http_get(port_, "/api/status?t=" + token_));
  // Nothing may reach stderr, not even the listening line.
  EXPECT_EQ(child_read_file(child_.err_path), "");
}

}  // namespace
