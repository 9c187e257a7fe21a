// Job API: the single job slot, the upload that starts a job, its worker
// thread, the status JSON and the result download.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <strings.h>

#include "engine/common/decimal.h"
#include "engine/common/text.h"
#include "service/server_internal.h"

namespace {

constexpr size_t kStreamChunk = 262144;
constexpr size_t kStatusSize = 4096;

// Holds g_mutex for one scope.
struct slot_lock {
  slot_lock() { pthread_mutex_lock(&g_mutex); }
  ~slot_lock() { pthread_mutex_unlock(&g_mutex); }
  slot_lock(const slot_lock&) = delete;
  slot_lock& operator=(const slot_lock&) = delete;
};

struct fd_closer {
  int fd;
  explicit fd_closer(int f) : fd(f) {}
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
};

const char* state_word(int state) {
  switch (state) {
    case job_running: return "running";
    case job_done: return "done";
    case job_error: return "error";
    default: return "idle";
  }
}

// Finds Content-Length (any case) at the start of a line of the received
// text; false when there is none.
bool content_length(const char* received, long long* length) {
  const char* line = received;
  while (line) {
    if (strncasecmp(line, "Content-Length", 14) == 0 && line[14] == ':') {
      const char* v = line + 15;
      while (*v == ' ') v++;
      *length = std::strtoll(v, nullptr, 10);
      return true;
    }
    line = std::strstr(line, "\r\n");
    if (line) line += 2;
  }
  return false;
}

// An integer option as atoi reads it, held within the int range.
int query_int(const char* query, const char* key, int fallback) {
  const char* at = std::strstr(query, key);
  if (!at) return fallback;
  long long v = std::strtoll(at + std::strlen(key), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Creates a temp file for this process only: never through a planted file
// or link of the same name.
int create_private(const char* path, int flags) {
  return open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void compose_paths() {
  if (g_paths_ready.load(std::memory_order_acquire)) return;
  slot_lock lock;
  const char* dir = server_temp_dir();
  int pid = static_cast<int>(getpid());
  std::snprintf(g_input_path, kPathSize, "%s/nuviq-%d-%s", dir, pid, "input.zip");
  std::snprintf(g_output_path, kPathSize, "%s/nuviq-%d-%s", dir, pid, "output.zip");
  g_paths_ready.store(1, std::memory_order_release);
}

// Ends a job that never got to run: the slot says why, in the words of the
// answer.
void fail_upload(int sock, int status, const char* text) {
  {
    slot_lock lock;
    g_state = job_error;
    g_running = 0;
    set_message(g_message, sizeof g_message, "%s", text);
  }
  send_text(sock, status, text);
}

void* worker_entry(void*) {
  char message[kJobMessageSize];
  std::memset(message, 0, sizeof message);
  job_options options;
  char input[kPathSize];
  char output[kPathSize];
  {
    slot_lock lock;
    options = g_options;
    std::memcpy(input, g_input_path, kPathSize);
    std::memcpy(output, g_output_path, kPathSize);
  }
  tool_progress_reset();
  job_report report;
  std::memset(&report, 0, sizeof report);
  int rc = tool_run(input, output, &options, &report, message, sizeof message);
  unlink(input);
  // A failed job leaves no result: not the empty file made at the upload.
  if (rc != 0) unlink(output);
  slot_lock lock;
  g_report = report;
  if (rc != 0) {
    g_state = job_error;
    set_message(g_message, sizeof g_message, "%s", message[0] ? message : "处理失败");
  } else {
    g_state = job_done;
    g_message[0] = '\0';
  }
  g_running = 0;
  return nullptr;
}

}  // namespace

void json_escape(const char* text, char* out, size_t capacity) {
  if (capacity == 0) return;
  size_t n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (; *p && n + 8 < capacity; p++) {
    unsigned char c = *p;
    if (c == '\n') {
      out[n++] = '\\';
      out[n++] = 'n';
    } else if (c == '\r') {
      // dropped: notes come out with \n only
    } else if (c == '"' || c == '\\') {
      out[n++] = '\\';
      out[n++] = static_cast<char>(c);
    } else if (c < 0x20) {
      n += static_cast<size_t>(std::snprintf(out + n, capacity - n, "\\u%04x", c));
    } else if (c < 0x80) {
      out[n++] = static_cast<char>(c);
    } else if (size_t len = utf8_char_length(reinterpret_cast<const char*>(p))) {
      // Whole, under the same room rule as a byte at a time.
      if (n + len - 1 + 8 >= capacity) break;
      std::memcpy(out + n, p, len);
      n += len;
      p += len - 1;
    } else {
      // Names from archives made under other code pages need not be UTF-8;
      // a JSON reader may refuse such bytes, so each becomes U+FFFD.
      std::memcpy(out + n, "\\ufffd", 6);
      n += 6;
    }
  }
  if (*p) n = utf8_cut_length(out, n);  // cut short: no half character
  out[n] = '\0';
}

void handle_start(int sock, const char* target, const char* received, const char* body,
                  size_t body_have) {
  int running;
  {
    slot_lock lock;
    running = g_running;
  }
  if (running) {
    send_text(sock, 409, "busy");
    return;
  }
  long long length = 0;
  if (!content_length(received, &length)) {
    send_text(sock, 411, "missing content-length");
    return;
  }
  if (length <= 0) {
    send_text(sock, 400, "empty body");
    return;
  }

  int mode = 0;
  double size = 30.0;
  int factor = 0;
  int stride = 0;
  if (const char* q = std::strchr(target, '?')) {
    q++;
    if (std::strstr(q, "mode=share")) mode = 1;
    if (const char* s = std::strstr(q, "size=")) decimal_read(s + 5, &size);
    factor = query_int(q, "factor=", 0);
    stride = query_int(q, "stride=", 0);
  }

  compose_paths();
  // The upload is the next job's from here on and the old result goes, so
  // the slot must stop saying done before it does.
  {
    slot_lock lock;
    std::memset(&g_report, 0, sizeof g_report);
    g_message[0] = '\0';
    g_state = job_running;
    g_running = 1;
  }
  unlink(g_input_path);
  unlink(g_output_path);
  int in_fd = create_private(g_input_path, O_WRONLY);
  if (in_fd < 0) {
    fail_upload(sock, 500, "cannot write temp file");
    return;
  }
  fd_closer in_closer(in_fd);
  // The engine later truncates and fills the result in place.
  int out_fd = create_private(g_output_path, O_WRONLY);
  if (out_fd < 0) {
    fail_upload(sock, 500, "cannot write temp file");
    return;
  }
  close(out_fd);

  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kStreamChunk]);
  if (!chunk) {
    unlink(g_output_path);
    fail_upload(sock, 500, "out of memory");
    return;
  }
  // Failed file writes are not detected here; the engine then finds a
  // damaged archive.
  unsigned long long total = static_cast<unsigned long long>(length);
  unsigned long long stored = body_have < total ? body_have : total;
  write_all(in_fd, body, static_cast<size_t>(stored));
  // A trickle must not hold the accept thread: after a grace, the body has
  // to keep up the minimum rate on average, or the upload counts as cut.
  int64_t began = monotonic_ms();
  int64_t grace = g_head_deadline_ms.load();
  int64_t rate = g_upload_min_rate.load();
  if (rate < 1) rate = 1;
  unsigned long long arrived = 0;
  while (stored < total) {
    unsigned long long want = total - stored;
    if (want > kStreamChunk) want = kStreamChunk;
    int64_t deadline =
        began + grace + static_cast<int64_t>(arrived * 1000 / static_cast<uint64_t>(rate));
    ssize_t n = recv_until(sock, chunk.get(), want, deadline);
    if (n <= 0) {
      // No result may be offered for an upload that never arrived.
      unlink(g_output_path);
      fail_upload(sock, 400, "upload interrupted");
      return;
    }
    write_all(in_fd, chunk.get(), static_cast<size_t>(n));
    stored += static_cast<unsigned long long>(n);
    arrived += static_cast<unsigned long long>(n);
  }
  chunk.reset();
  close(in_closer.fd);
  in_closer.fd = -1;

  if (size < 1) size = 1;
  if (size > 200) size = 200;  // NaN passes both tests unchanged
  factor = clamp_int(factor, 0, 16);
  stride = clamp_int(stride, 1, 32);
  {
    slot_lock lock;
    std::memset(&g_options, 0, sizeof g_options);
    g_options.mode = mode;
    g_options.size_mb = size;
    g_options.deid = 1;
    g_options.keep_color = 0;
    g_options.factor = factor;
    g_options.stride = stride;
    std::memset(&g_report, 0, sizeof g_report);
    g_message[0] = '\0';
    g_state = job_running;
    g_running = 1;
    g_started = static_cast<int64_t>(std::time(nullptr));
  }
  int rc = start_detached(worker_entry);
  if (rc != 0) {
    {
      slot_lock lock;
      g_state = job_error;
      g_running = 0;
      set_message(g_message, sizeof g_message, "cannot start worker");
    }
    // No job ran, so no result may be offered.
    unlink(g_output_path);
    send_text(sock, 500, "cannot start worker");
    return;
  }
  static const char kOk[] = "{\"ok\":true}";
  send_headers(sock, 200, "application/json", sizeof kOk - 1, nullptr);
  send_all(sock, kOk, sizeof kOk - 1);
}

void handle_status(int sock) {
  int done = 0;
  int total = 0;
  tool_progress_get(&done, &total);
  int state;
  int mode;
  int64_t started;
  char message[600];
  auto report = std::make_unique<job_report>();
  {
    slot_lock lock;
    state = g_state;
    *report = g_report;
    mode = g_options.mode;
    set_message(message, sizeof message, "%s", g_message);
    started = g_started;
  }
  char message_json[600];
  char format_json[80];
  char notes_json[2200];
  json_escape(message, message_json, sizeof message_json);
  report->format[sizeof report->format - 1] = '\0';
  report->notes[sizeof report->notes - 1] = '\0';
  json_escape(report->format, format_json, sizeof format_json);
  json_escape(report->notes, notes_json, sizeof notes_json);
  long elapsed = started ? static_cast<long>(static_cast<int64_t>(std::time(nullptr)) - started) : 0;
  // "%.2f" in every process locale: JSON numbers take a point.
  char input_mb[40];
  char output_mb[40];
  decimal_fixed(input_mb, sizeof input_mb, report->input_mb, 2);
  decimal_fixed(output_mb, sizeof output_mb, report->output_mb, 2);

  char body[kStatusSize];
  int n = std::snprintf(
      body, sizeof body,
      "{\"state\":\"%s\",\"done\":%d,\"total\":%d,\"message\":\"%s\",\"mode\":\"%s\","
      "\"input_mb\":%s,\"output_mb\":%s,\"written\":%d,\"series_slices\":%d,"
      "\"factor\":%d,\"stride\":%d,\"skipped_color\":%d,\"failed\":%d,\"dicom\":%d,"
      "\"expanded_frames\":%d,\"format\":\"%s\",\"elapsed\":%ld,\"notes\":\"%s\"}",
      state_word(state), done, total, message_json, mode == 1 ? "share" : "repair",
      input_mb, output_mb, report->written, report->series_slices, report->factor,
      report->stride, report->skipped_color, report->failed, report->dicom,
      report->expanded_frames, format_json, elapsed, notes_json);
  size_t len = n < 0 ? 0 : static_cast<size_t>(n) >= sizeof body ? sizeof body - 1 : static_cast<size_t>(n);
  send_headers(sock, 200, "application/json; charset=utf-8", static_cast<int64_t>(len), nullptr);
  send_all(sock, body, len);
}

bool server_result_ready() {
  slot_lock lock;
  return g_state == job_done;
}

void handle_result(int sock) {
  // Only a finished job's result is offered: not a file still being
  // written, nor what a failed job left.
  int state;
  {
    slot_lock lock;
    state = g_state;
  }
  if (state != job_done) {
    send_text(sock, 409, state == job_running ? "job running"
                         : state == job_error ? "job failed"
                                              : "no job yet");
    return;
  }
  const char* path = g_paths_ready.load(std::memory_order_acquire) ? g_output_path : "";
  // A link planted under the result's name is not followed.
  int fd = path[0] ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (fd < 0) {
    send_text(sock, 404, "no result");
    return;
  }
  fd_closer closer(fd);
  off_t length = lseek(fd, 0, SEEK_END);
  if (length < 0) length = 0;
  lseek(fd, 0, SEEK_SET);
  send_headers(sock, 200, "application/zip", static_cast<int64_t>(length),
               "Content-Disposition: attachment; filename=\"nuviq-result.zip\"\r\n");
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kStreamChunk]);
  if (!chunk) return;
  for (;;) {
    ssize_t n = read(fd, chunk.get(), kStreamChunk);
    if (n <= 0) break;
    // A short send means the peer has gone; stop there.
    const char* p = chunk.get();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t s = send(sock, p, left, MSG_NOSIGNAL);
      if (s <= 0) return;
      p += s;
      left -= static_cast<size_t>(s);
    }
  }
}
