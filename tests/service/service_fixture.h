// The in-process service shared by the service tests, a hold on the
// engine's entry (linked with --wrap) and fixture packages.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/tool/tool.h"
#include "support/archive_builder.h"
#include "support/http_probe.h"
#include "support/json_lite.h"

// The engine's own tool_run, behind the test's wrapper (the binary links
// with --wrap for tool_run's mangled name).
int real_tool_run(const char* input, const char* output, const job_options* options,
                  job_report* report, char* message, size_t message_size)
    asm("__real__Z8tool_runPKcS0_PK11job_optionsP10job_reportPcm");

// Starts the service once per process on port 0, with TMPDIR pointing to a
// fresh directory and short connection time-outs. Returns the bound port.
int service_port();
// The temp directory that service uses.
const std::string& service_temp_dir();

// target with the access token appended as a query piece.
std::string with_token(const std::string& target);

// What the wrapper saw on its last call.
struct wrapped_call {
  int calls = 0;
  job_options options{};
  std::string input_bytes;  // the stored upload as tool_run found it
  std::string input_path;
  std::string output_path;
};
wrapped_call last_wrapped_call();

// While held, the next job waits inside tool_run before the engine runs,
// so the job stays "running" as long as the test needs.
void hold_jobs();
void release_jobs();
// Blocks until a job has entered the wrapper since the last hold_jobs.
bool wait_job_entered(int timeout_ms = 10000);

// Makes the next job skip the engine and end with this result, message,
// notes and causes bits (then the engine runs again as usual).
void fake_next_job(int result, const std::string& message, const std::string& notes,
                   int causes = 0);

// The same with the whole report, note records included. In the message
// (also fake_next_job's), "{input}" stands for the upload's temp path and
// "{input_base}" for its base name.
void fake_next_report(int result, const std::string& message, const job_report& report);

// Makes the next start of a worker thread fail, as when the system has no
// thread to give.
void fail_next_worker_start();

// Polls /api/status until the state is no longer "running"; the last
// status, parsed. Fails the test when it does not parse.
json_value wait_job_finished(int port, int timeout_ms = 60000);
json_value get_status(int port);

// count native CT slices of one series, side x side, one millimetre apart,
// named scan/IMG1, scan/IMG2, ...
std::vector<archive_member> series_members(int count, uint16_t side, double spacing = 0.5);

// Bytes of a small package: a few native CT slices of one series, a
// DICOMDIR and a text file, as an archive of the given kind.
std::string sample_package(archive_kind kind = archive_kind::zip);

// Member names and contents of a ZIP held in memory (empty when it cannot
// be read).
std::vector<archive_member> zip_members(const std::string& zip_bytes);

// True when path is dir + "/nuviq-<pid>-<role>-XXXXXX.zip" with six
// letters or digits for the X: the name of a job's temp file.
bool job_temp_name(const std::string& path, const std::string& dir, long pid,
                   const std::string& role);
// Paths of the job temp files of role in dir, sorted.
std::vector<std::string> job_temp_files(const std::string& dir, long pid, const std::string& role);

// Names in dir that begin with "nuviq-", sorted, one a line.
std::string nuviq_entries(const std::string& dir);

std::string read_file_bytes(const std::string& path);
bool write_file_bytes(const std::string& path, const std::string& bytes);

// A client that stalls the service: sends prefix on a new connection, then
// one more byte every interval_ms until stopped or the peer has gone.
class trickle_client {
 public:
  trickle_client(int port, const std::string& prefix, int interval_ms = 50);
  ~trickle_client();
  trickle_client(const trickle_client&) = delete;
  trickle_client& operator=(const trickle_client&) = delete;
  int sock() const { return sock_; }
  // Ends the sending; the socket stays open for reading the reply.
  void stop();

 private:
  int sock_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
