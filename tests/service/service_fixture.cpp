// The in-process service shared by the service tests.
#include "service_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "service/server.h"
#include "engine/common/text.h"
#include "service/server_internal.h"
#include "support/child_process.h"
#include "support/dicom_writer.h"

// The test binary links with --wrap for tool_run's mangled name, so the
// service's calls land in wrap_tool_run and the engine stays reachable as
// real_tool_run.
int wrap_tool_run(const char* input, const char* output, const job_options* options,
                  job_report* report, char* message, size_t message_size)
    asm("__wrap__Z8tool_runPKcS0_PK11job_optionsP10job_reportPcm");

// Likewise for start_detached: the job API's worker start can be made to
// fail once.
int wrap_start_detached(void* (*entry)(void*)) asm("__wrap__Z14start_detachedPFPvS_E");
int real_start_detached(void* (*entry)(void*)) asm("__real__Z14start_detachedPFPvS_E");

namespace {

// A one-shot flag read by wrap_start_detached. exchange clears it in the same step, so each
// fail_next_worker_start call fails exactly one worker start, even when starts race.
std::atomic<bool> g_fail_worker_start{false};

// Shared by the test thread and the service's job threads, with every field guarded by m. held
// parks wrap_tool_run before the engine runs. entered lets wait_job_entered see that a job reached
// the wrapper. The fake fields describe one result that the next call takes instead of running the
// engine. last records what the wrapper saw most recently.
struct gate_state {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool entered = false;
  bool fake = false;
  int fake_result = 0;
  std::string fake_message;
  std::string fake_notes;
  int fake_causes = 0;
  std::shared_ptr<const job_report> fake_report;  // whole, instead of the notes
  wrapped_call last;
};

// A function-local static, so the state is built on first use whichever thread gets there first,
// and it does not depend on the order in which statics in other files are initialised.
gate_state& gate() {
  static gate_state g;
  return g;
}

// Set only inside service_port's one-time initialiser and empty until then, which the cleanup
// relies on.
std::string g_service_dir;

}  // namespace

// Records each call under the lock, may park while jobs are held, then either passes through to
// the engine or builds the armed fake result from the settings it took.
int wrap_tool_run(const char* input, const char* output, const job_options* options,
                  job_report* report, char* message, size_t message_size) {
  gate_state& g = gate();
  bool fake;
  int fake_result;
  std::string fake_message, fake_notes;
  int fake_causes;
  std::shared_ptr<const job_report> fake_report;
  {
    std::unique_lock<std::mutex> lock(g.m);
    // The record is written before the wait, so a test that holds jobs can read last_wrapped_call
    // while the job is parked. The input is read here, before the engine or a fake touches it, so
    // input_bytes is the upload as it was stored.
    g.last.calls++;
    g.last.options = *options;
    g.last.input_bytes = read_file_bytes(input);
    g.last.input_path = input;
    g.last.output_path = output;
    g.entered = true;
    g.cv.notify_all();
    // Waits with the mutex released until release_jobs clears held. When hold_jobs was never
    // called, held is false and this returns at once.
    g.cv.wait(lock, [&] { return !g.held; });
    // The settings are copied and fake is cleared under the lock, so only the one call that takes
    // them is faked. Moving fake_report also leaves it empty for the next call.
    fake = g.fake;
    g.fake = false;
    fake_result = g.fake_result;
    fake_message = g.fake_message;
    fake_notes = g.fake_notes;
    fake_causes = g.fake_causes;
    fake_report = std::move(g.fake_report);
  }
  // With no fake armed, every argument goes to the engine unchanged.
  if (!fake) return real_tool_run(input, output, options, report, message, message_size);
  // The report is zeroed so fields the test did not set read as zero. A whole report from
  // fake_next_report, when present, then overwrites the notes and causes written just before it.
  std::memset(report, 0, sizeof *report);
  std::snprintf(report->notes, sizeof report->notes, "%s", fake_notes.c_str());
  report->causes = fake_causes;
  if (fake_report) *report = *fake_report;
  // The upload's temp path, where the message asks for it.
  for (const auto& [mark, text] : {std::pair<std::string, std::string>{"{input}", input},
                                   {"{input_base}", base_name(input)}}) {
    // Replaces every occurrence, searching from the start again after each one. For example,
    // "cannot read {input}" with input "/tmp/u.zip" becomes "cannot read /tmp/u.zip".
    for (size_t at = fake_message.find(mark); at != std::string::npos; at = fake_message.find(mark))
      fake_message.replace(at, mark.size(), text);
  }
  // snprintf truncates to message_size - 1 bytes and terminates the text, as the engine's message
  // buffer expects.
  std::snprintf(message, message_size, "%s", fake_message.c_str());
  return fake_result;
}

int wrap_start_detached(void* (*entry)(void*)) {
  // Returns EAGAIN as start_detached's error without calling the real function, so no thread is
  // started.
  if (g_fail_worker_start.exchange(false)) return EAGAIN;
  return real_start_detached(entry);
}

void fail_next_worker_start() { g_fail_worker_start.store(true); }

// The lambda runs once, under the language's thread-safe static initialisation, and later calls
// return the cached port. A failed start is cached as 0 as well, after one ADD_FAILURE.
int service_port() {
  static int port = [] {
    g_service_dir = child_make_temp_dir("nuviq-service-test");
    // TMPDIR is set before server_start, so the service's temp files land in the directory that
    // the tests inspect and the cleanup removes.
    setenv("TMPDIR", g_service_dir.c_str(), 1);
    // Both limits are set to 1.5 s before the service starts. The silent-client test's lower bound
    // of 1000 ms and its 5 s read limit sit around this value.
    g_io_timeout_ms = 1500;
    g_head_deadline_ms = 1500;
    int bound = 0;
    char message[256] = {0};
    // Port 0 lets the system choose a free port, and bound receives it.
    if (server_start(0, &bound, message, sizeof message) != 0) {
      ADD_FAILURE() << "server_start: " << message;
      return 0;
    }
    return bound;
  }();
  return port;
}

const std::string& service_temp_dir() {
  // Called only for its side effect, so that g_service_dir is set before it is returned.
  service_port();
  return g_service_dir;
}

std::string with_token(const std::string& target) {
  // Picks the separator from whether a query exists. "/api/status" gets "?t=" and "/x?a=1" gets
  // "&t=", each followed by the token.
  return target + (target.find('?') == std::string::npos ? "?" : "&") + "t=" + server_token();
}

wrapped_call last_wrapped_call() {
  std::lock_guard<std::mutex> lock(gate().m);
  // Returns a copy taken under the lock, so the caller never reads while a job thread writes.
  return gate().last;
}

void hold_jobs() {
  std::lock_guard<std::mutex> lock(gate().m);
  gate().held = true;
  // entered is reset so that wait_job_entered waits for a job after this hold, not one from before
  // it.
  gate().entered = false;
}

void release_jobs() {
  std::lock_guard<std::mutex> lock(gate().m);
  gate().held = false;
  // Wakes every parked wrapper. With held now false, all of them pass on.
  gate().cv.notify_all();
}

bool wait_job_entered(int timeout_ms) {
  std::unique_lock<std::mutex> lock(gate().m);
  // Returns false when the time-out passes with no entry. The predicate also succeeds at once if a
  // job already entered after hold_jobs.
  return gate().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return gate().entered; });
}

void fake_next_job(int result, const std::string& message, const std::string& notes,
                   int causes) {
  std::lock_guard<std::mutex> lock(gate().m);
  gate().fake_causes = causes;
  gate().fake = true;
  gate().fake_result = result;
  gate().fake_message = message;
  gate().fake_notes = notes;
  // Drops any report armed earlier by fake_next_report, which the wrapper would otherwise copy
  // over these notes.
  gate().fake_report.reset();
}

void fake_next_report(int result, const std::string& message, const job_report& report) {
  // The copy is made before the lock is taken. The wrapper later copies it whole into the engine's
  // report.
  auto copy = std::make_shared<job_report>(report);
  std::lock_guard<std::mutex> lock(gate().m);
  gate().fake_causes = 0;
  gate().fake = true;
  gate().fake_result = result;
  gate().fake_message = message;
  // Notes and causes are cleared because the wrapper overwrites them with the whole report anyway.
  gate().fake_notes.clear();
  gate().fake_report = std::move(copy);
}

json_value get_status(int port) {
  // Uses EXPECT rather than ASSERT, so a bad reply or parse still returns v, possibly empty, to
  // the caller.
  http_reply r = http_exchange(port, http_get(port, with_token("/api/status")));
  EXPECT_EQ(r.status, 200) << r.raw;
  json_value v;
  std::string error;
  EXPECT_TRUE(json_parse(r.body, &v, &error)) << error << "\n" << r.body;
  return v;
}

json_value wait_job_finished(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  json_value v;
  while (std::chrono::steady_clock::now() < deadline) {
    v = get_status(port);
    // The loop also ends when "state" is missing, as happens when the reply did not parse.
    const json_value* state = v.get("state");
    if (!state || state->text != "running") return v;
    // Polls every 20 ms. On time-out it records a failure but still returns the last status.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "job still running";
  return v;
}

std::vector<archive_member> series_members(int count, uint16_t side, double spacing) {
  std::vector<archive_member> members;
  for (int i = 0; i < count; i++) {
    dw_image image;
    image.rows = side;
    image.columns = side;
    image.instance_number = i + 1;
    // Slice i sits at z = i, with instance number i + 1. With count 3, IMG1 to IMG3 sit at z 0, 1
    // and 2.
    image.position[2] = i * 1.0;
    image.pixel_spacing[0] = image.pixel_spacing[1] = spacing;
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(i + 1);
    members.push_back({"scan/IMG" + std::to_string(i + 1), dw_image_file(image)});
  }
  return members;
}

std::string sample_package(archive_kind kind) {
  // Three 8×8 slices at the default spacing of 0.5.
  std::vector<archive_member> members = series_members(3, 8);
  members.push_back({"scan/DICOMDIR", dw_dicomdir_file()});
  members.push_back(text_member("scan/readme.txt", "not a DICOM file\n"));
  std::vector<uint8_t> bytes = build_archive(kind, members);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<archive_member> zip_members(const std::string& zip_bytes) {
  std::vector<archive_member> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // When the bytes do not open as a ZIP, out stays empty. A header read error stops the loop and
  // keeps the members read so far.
  if (archive_read_open_memory(a, zip_bytes.data(), zip_bytes.size()) == ARCHIVE_OK) {
    struct archive_entry* entry;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      archive_member m;
      m.name = archive_entry_pathname(entry);
      char buf[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.insert(m.data.end(), buf, buf + n);
      out.push_back(std::move(m));
    }
  }
  archive_read_free(a);
  return out;
}

bool job_temp_name(const std::string& path, const std::string& dir, long pid,
                   const std::string& role) {
  const std::string head = dir + "/nuviq-" + std::to_string(pid) + "-" + role + "-";
  const std::string tail = ".zip";
  // The length is checked first: exactly head, six characters and ".zip". For example, with dir
  // "/t", pid 42 and role "in", the path must be "/t/<prefix>42-in-" followed by six characters
  // and ".zip".
  if (path.size() != head.size() + 6 + tail.size() || path.compare(0, head.size(), head) != 0 ||
      path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  // isalnum gets an unsigned char value, because passing a negative char is undefined.
  for (size_t i = head.size(); i < head.size() + 6; i++)
    if (!std::isalnum(static_cast<unsigned char>(path[i]))) return false;
  return true;
}

std::vector<std::string> job_temp_files(const std::string& dir, long pid, const std::string& role) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // readdir also yields "." and "..", which fail the name check.
      std::string path = dir + "/" + e->d_name;
      if (job_temp_name(path, dir, pid, role)) found.push_back(path);
    }
    closedir(d);
  }
  // Sorted because readdir returns entries in no defined order.
  std::sort(found.begin(), found.end());
  return found;
}

std::string nuviq_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "nuviq-", 6) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  // Each name is followed by a newline. The result is an empty string when nothing matches or the
  // directory cannot be opened.
  for (const auto& n : names) out += n + "\n";
  return out;
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // For a file that cannot be opened, nothing is inserted and an empty string is returned, the
  // same as for an empty file.
  s << in.rdbuf();
  return s.str();
}

bool write_file_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // True only when the file opened and the write succeeded.
  return static_cast<bool>(out);
}

trickle_client::trickle_client(int port, const std::string& prefix, int interval_ms) {
  // On a failed connect or send, the constructor records a failure and starts no thread. The
  // destructor closes sock_ only when it is non-negative.
  sock_ = http_connect(port);
  if (sock_ < 0 || !http_send(sock_, prefix)) {
    ADD_FAILURE() << "trickle client cannot start";
    return;
  }
  // Sends one byte per interval, the first after one interval has passed. It stops on stop_ or
  // when a send fails because the peer has gone. stop_ is checked only after each sleep, so stop()
  // can wait up to one interval.
  thread_ = std::thread([this, interval_ms] {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      if (!http_send(sock_, "a")) break;
    }
  });
}

void trickle_client::stop() {
  stop_.store(true);
  // joinable is false when the constructor started no thread or stop already ran, so calling stop
  // twice is harmless.
  if (thread_.joinable()) thread_.join();
}

trickle_client::~trickle_client() {
  stop();
  // The socket is closed after the join, so the thread never sends on a closed descriptor.
  if (sock_ >= 0) close(sock_);
}

namespace {
// Removes the shared service's temp directory when the tests end.
class service_dir_cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    // Removes the directory only when service_port created it.
    if (!g_service_dir.empty()) child_remove_tree(g_service_dir);
  }
};
// gtest takes ownership of the environment. The namespace-scope initialiser registers it before
// the tests run.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new service_dir_cleanup);
}  // namespace
