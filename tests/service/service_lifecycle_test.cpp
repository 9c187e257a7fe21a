// Start-up and shutdown in a fresh process each: token, temp-directory
// rule, port binding, the idle status, and server_stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "service/server.h"
#include "service/server_internal.h"
#include "support/archive_builder.h"
#include "support/child_process.h"
#include "support/dicom_writer.h"
#include "support/http_probe.h"
#include "support/json_lite.h"
#include "service_fixture.h"

namespace {

// Each case runs in a re-executed copy of this binary, where the service
// has not been started; problems come back on stderr with exit status 1.
class fresh_process : public ::testing::Test {
 protected:
  // The threadsafe death-test style re-executes this binary for each EXPECT_EXIT, so every check
  // runs in a child where the service has never started and no state is carried over from an
  // earlier case.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Gtest assertions made in the child would not reach the parent, so each failed condition is kept
// here as text and reported through finish_child.
std::ostringstream g_problems;
// A failed check is recorded and the run goes on, so a single child reports every failing
// condition, not only the first one.
#define CHECK_IN_CHILD(cond) \
  do {                                                  \
    if (!(cond)) g_problems << "failed: " #cond "\n";   \
  } while (0)

// The child writes its problems to stderr and leaves with _exit, which skips static destructors
// and atexit handlers. The exit status is 0 only when nothing was recorded, and EXPECT_EXIT with
// ExitedWithCode(0) turns any other status into a failure.
[[noreturn]] void finish_child() {
  std::string p = g_problems.str();
  std::fputs(p.c_str(), stderr);
  std::fflush(stderr);
  _exit(p.empty() ? 0 : 1);
}

// The socket binds loopback port 0, so the kernel picks a free port, and getsockname reads back
// which one it chose. The returned descriptor keeps that port taken until it is closed.
int listening_socket(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 1);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A temp directory of the child's own, which the child removes before it
// ends.
std::string use_fresh_temp_dir() {
  // Overwriting TMPDIR sends every temp file of the service into a directory that only this child
  // uses.
  std::string dir = child_make_temp_dir("nuviq-fresh");
  setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}

// Before server_start, the token and the result path are both empty, and calling server_stop twice
// must do no harm.
void check_start_and_idle_status() {
  CHECK_IN_CHILD(std::string(server_token()).empty());
  CHECK_IN_CHILD(std::string(server_result_path()).empty());
  server_stop();  // before start, twice: harmless
  server_stop();
  const std::string dir = use_fresh_temp_dir();
  int port = 0;
  char message[256] = {0};
  // Port 0 lets the service choose a port; the port it reports must match g_port.
  CHECK_IN_CHILD(server_start(0, &port, message, sizeof message) == 0);
  CHECK_IN_CHILD(port > 0 && port == g_port);
  std::string token = server_token();
  // The token must be exactly 24 characters, each a letter or a digit.
  CHECK_IN_CHILD(token.size() == 24);
  CHECK_IN_CHILD(token.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
                 std::string::npos);
  CHECK_IN_CHILD(std::string(server_result_path()).empty());

  // In the idle state every counter is zero, the mode reads repair and the text fields are empty;
  // the whole body is compared byte for byte.
  http_reply r = http_exchange(port, http_get(port, "/api/status?t=" + token));
  CHECK_IN_CHILD(r.status == 200);
  CHECK_IN_CHILD(r.header("Content-Type") == "application/json; charset=utf-8");
  CHECK_IN_CHILD(r.body ==
                 "{\"state\":\"idle\",\"done\":0,\"total\":0,\"message\":\"\",\"mode\":\"repair\","
                 "\"input_mb\":0.00,\"output_mb\":0.00,\"written\":0,\"series_slices\":0,\"factor\":0,"
                 "\"stride\":0,\"skipped_color\":0,\"skipped_nonimage\":0,\"skipped_multiframe\":0,"
                 "\"skipped_syntax\":0,\"failed\":0,\"dicom\":0,"
                 "\"expanded_frames\":0,\"format\":\"\",\"elapsed\":0,\"notes\":\"\",\"result_name\":\"\",\"job\":0,\"package\":\"\","
                 "\"causes\":[],"
                 "\"note_records\":[],\"message_record\":{\"text\":\"\"}}");
  json_value v;
  // Matching the exact text is not enough, so the same body must also parse as JSON.
  CHECK_IN_CHILD(json_parse(r.body, &v, nullptr));

  r = http_exchange(port, http_get(port, "/api/result?t=" + token));
  // Asking for a result before any job has run gets 409 Conflict with the body "no job yet".
  CHECK_IN_CHILD(r.status == 409 && r.reason == "Conflict" && r.body == "no job yet");

  // Stopping twice after a start must also be harmless. Afterwards the port refuses connections,
  // while server_token still returns the token it had.
  server_stop();
  server_stop();
  CHECK_IN_CHILD(http_connect(port) < 0);  // the port no longer answers
  CHECK_IN_CHILD(std::string(server_token()) == token);
  child_remove_tree(dir);
  finish_child();
}

// EXPECT_EXIT runs the check in a fresh process and requires exit code 0; the empty pattern
// accepts any stderr.
TEST_F(fresh_process, StartTokenIdleStatusAndStop) {
  EXPECT_EXIT(check_start_and_idle_status(), ::testing::ExitedWithCode(0), "");
}

// The port is still held by the test's own listening socket when server_start is called, so the
// start must fail with -1 and this fixed message. g_listener must stay at -1, which shows that no
// listener was kept.
void check_port_in_use() {
  const std::string dir = use_fresh_temp_dir();
  int taken = 0;
  int fd = listening_socket(&taken);
  int port = -1;
  char message[256] = {0};
  CHECK_IN_CHILD(server_start(taken, &port, message, sizeof message) == -1);
  CHECK_IN_CHILD(std::string(message) == "端口被占用或无法绑定");
  CHECK_IN_CHILD(g_listener.load() == -1);
  // The socket is closed only after the checks, so the port stays taken for the whole attempt to
  // start.
  close(fd);
  child_remove_tree(dir);
  finish_child();
}

TEST_F(fresh_process, PortInUseIsNotReplaced) {
  EXPECT_EXIT(check_port_in_use(), ::testing::ExitedWithCode(0), "");
}

void check_port_low_bits() {
  const std::string dir = use_fresh_temp_dir();
  int free_port = 0;
  // Closing the socket at once leaves a port number that was free a moment ago.
  close(listening_socket(&free_port));
  int port = 0;
  char message[256] = {0};
  // Only the low 16 bits of the port count. For example, free_port 40000 is passed as 105536, and
  // 105536 & 0xFFFF gives 40000 again.
  CHECK_IN_CHILD(server_start(65536 + free_port, &port, message, sizeof message) == 0);
  CHECK_IN_CHILD(port == free_port);
  // The favicon route needs no token and answers 204.
  http_reply r = http_exchange(free_port, http_get(free_port, "/favicon.ico"));
  CHECK_IN_CHILD(r.status == 204);
  server_stop();
  child_remove_tree(dir);
  finish_child();
}

TEST_F(fresh_process, PortUsesItsLow16Bits) {
  EXPECT_EXIT(check_port_low_bits(), ::testing::ExitedWithCode(0), "");
}

// The status is polled every 10 ms, up to 500 times (about 5 seconds). The function returns as
// soon as the state is not running, and returns without any sign if the time runs out.
void wait_not_running(int port, const std::string& token) {
  for (int i = 0; i < 500; i++) {
    http_reply r = http_exchange(port, http_get(port, "/api/status?t=" + token));
    if (r.body.find("\"state\":\"running\"") == std::string::npos) return;
    usleep(10000);
  }
}

// The rule: a non-empty TMPDIR is used exactly as given, even with a trailing slash. Otherwise a
// non-empty TEMP is used, and otherwise /tmp. An empty value counts the same as an unset one.
void check_temp_dir_rule() {
  struct dir_case {
    const char* tmpdir;  // null: unset
    const char* temp;
    const char* want;
  } cases[] = {
      {"/a/b", "/c", "/a/b"},
      {"/a/b/", nullptr, "/a/b/"},
      {"", "/c", "/c"},
      {nullptr, "/c", "/c"},
      {"", "", "/tmp"},
      {nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1); else unsetenv("TMPDIR");
    if (c.temp) setenv("TEMP", c.temp, 1); else unsetenv("TEMP");
    if (std::string(server_temp_dir()) != c.want) g_problems << "temp dir: want " << c.want << "\n";
  }
  // The directory is the rule's at the start; each upload names its files
  // anew in it, also after the environment has changed.
  std::string dir = child_make_temp_dir("nuviq-rule");
  // With TMPDIR unset, the rule falls through to TEMP, so the service's directory is dir.
  unsetenv("TMPDIR");
  setenv("TEMP", dir.c_str(), 1);
  int port = 0;
  char message[256] = {0};
  CHECK_IN_CHILD(server_start(0, &port, message, sizeof message) == 0);
  // Changing TMPDIR after the start must not move later uploads; they still go to dir.
  setenv("TMPDIR", "/elsewhere", 1);
  std::string token = server_token();
  std::string before;
  // Two uploads in a row. Each result path must have this process's output form in dir and must
  // differ from the path before it.
  for (const char* body : {"x", "y"}) {
    http_exchange(port, http_post(port, "/api/start?t=" + token, body));
    std::string path = server_result_path();
    CHECK_IN_CHILD(job_temp_name(path, dir, getpid(), "output"));
    CHECK_IN_CHILD(path != before);
    before = path;
    // Waiting for the job to end keeps the next upload from arriving while this one still runs.
    wait_not_running(port, token);
  }
  server_stop();
  child_remove_tree(dir);
  finish_child();
}

TEST_F(fresh_process, TempDirectoryRule) {
  EXPECT_EXIT(check_temp_dir_rule(), ::testing::ExitedWithCode(0), "");
}

// An upload the temp folder cannot hold (here a file size limit, whose
// signal the service must not die of; a full disk alike) is refused, and
// what was stored of it goes.
void check_unstorable_upload() {
  std::string dir = child_make_temp_dir("nuviq-full");
  setenv("TMPDIR", dir.c_str(), 1);
  // With SIGXFSZ at its default action, a write past the limit would end the child. The test then
  // passes only if the service copes with the limit itself.
  signal(SIGXFSZ, SIG_DFL);
  // The soft and hard limits are both 64 KiB, while the upload is 1 << 20 bytes (1 MiB), sixteen
  // times over the limit.
  rlimit limit = {65536, 65536};
  CHECK_IN_CHILD(setrlimit(RLIMIT_FSIZE, &limit) == 0);
  int port = 0;
  char message[256] = {0};
  CHECK_IN_CHILD(server_start(0, &port, message, sizeof message) == 0);
  std::string token = server_token();
  http_reply r = http_exchange(port, http_post(port, "/api/start?t=" + token, std::string(1 << 20, 'x')));
  CHECK_IN_CHILD(r.status == 500 && r.body == "cannot write temp file");
  // Neither an input nor an output temp file of this process may be left in dir.
  CHECK_IN_CHILD(job_temp_files(dir, getpid(), "input").empty());
  CHECK_IN_CHILD(job_temp_files(dir, getpid(), "output").empty());
  r = http_exchange(port, http_get(port, "/api/status?t=" + token));
  // The status reports the error state with the same message that the upload reply gave.
  CHECK_IN_CHILD(r.body.find("\"state\":\"error\",") != std::string::npos);
  CHECK_IN_CHILD(r.body.find("\"message\":\"cannot write temp file\"") != std::string::npos);
  server_stop();
  child_remove_tree(dir);
  finish_child();
}

TEST_F(fresh_process, UploadThatCannotBeStoredIsRemoved) {
  EXPECT_EXIT(check_unstorable_upload(), ::testing::ExitedWithCode(0), "");
}

// A result the temp folder cannot hold past a file size limit: the job
// fails naming the cause, leaves no file behind, and the service goes on.
void check_result_past_file_limit() {
  std::string dir = child_make_temp_dir("nuviq-limit");
  setenv("TMPDIR", dir.c_str(), 1);
  // One slice of noise stored ten times: xz keeps the package small, while
  // the result holds every copy.
  dw_image image;
  // Each slice is 256 × 256 × 2 bytes, or 128 KiB of pixels, so ten slices give at least 1.25 MiB
  // of result, far past the 512 KiB limit set below.
  image.rows = image.columns = 256;
  image.bits_stored = 16;
  std::vector<archive_member> members;
  for (int i = 1; i <= 10; i++) {
    // Each slice gets its own instance UID and z position, so the ten are separate slices; the
    // same seed gives every slice the same noise.
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(i);
    image.position[2] = i;
    members.push_back({"IM" + std::to_string(i), dw_noise_image_file(image, 2463534242u)});
  }
  std::vector<uint8_t> bytes = build_archive(archive_kind::tar_xz, members);
  // The package must stay under 256 KiB, so the upload itself fits below the 512 KiB limit and
  // only the result goes past it.
  CHECK_IN_CHILD(bytes.size() < (256 << 10));
  signal(SIGXFSZ, SIG_DFL);
  rlimit limit = {512 << 10, 512 << 10};
  CHECK_IN_CHILD(setrlimit(RLIMIT_FSIZE, &limit) == 0);
  int port = 0;
  char message[256] = {0};
  CHECK_IN_CHILD(server_start(0, &port, message, sizeof message) == 0);
  std::string token = server_token();
  http_reply r = http_exchange(
      port, http_post(port, "/api/start?t=" + token, std::string(bytes.begin(), bytes.end())));
  CHECK_IN_CHILD(r.status == 200);
  json_value status;
  // The status is polled every 100 ms, up to 600 times. The loop stops once the body fails to
  // parse, has no state, or the state is no longer running.
  for (int i = 0; i < 600; i++) {
    r = http_exchange(port, http_get(port, "/api/status?t=" + token));
    if (!json_parse(r.body, &status, nullptr) || !status.get("state") ||
        status.get("state")->text != "running")
      break;
    usleep(100000);
  }
  // Either field may be missing if the last parse failed, so both are checked for null before use.
  const json_value* state = status.get("state");
  const json_value* text = status.get("message");
  CHECK_IN_CHILD(state && state->text == "error");
  // An rfind at position 0 tests for a prefix: the message must begin with this fixed text.
  CHECK_IN_CHILD(text && text->text.rfind("超出文件大小限制，输出 ZIP 未改动：", 0) == 0);
  // No temp entry of the service may remain in dir after the failed job.
  CHECK_IN_CHILD(nuviq_entries(dir).empty());
  r = http_exchange(port, http_get(port, "/api/result?t=" + token));
  CHECK_IN_CHILD(r.status == 409 && r.body == "job failed");
  server_stop();
  child_remove_tree(dir);
  finish_child();
}

TEST_F(fresh_process, ResultPastAFileSizeLimitFailsTheJobOnly) {
  EXPECT_EXIT(check_result_past_file_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
