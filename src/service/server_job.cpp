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
#include <string>

#include "engine/common/decimal.h"
#include "engine/common/file_copy.h"
#include "engine/common/text.h"
#include "service/server_internal.h"

namespace {

constexpr size_t kStreamChunk = 262144;
constexpr size_t kJobNameLetters = 6;
constexpr int kJobNameAttempts = 100;  // O_EXCL makes a taken name only a retry
// What a failure text names the upload by when the page sent no name.
constexpr char kUploadFallbackName[] = "upload";
// Room for the largest status: notes, message, names and figures.
constexpr size_t kStatusSize = 8192;
// A package name escaped: a name of control characters grows sixfold, and
// is cut.
constexpr size_t kPackageJsonSize = 2048;
constexpr char kJobKey[] = "job=";

// Holds g_mutex for one scope.
struct slot_lock {
  slot_lock() { pthread_mutex_lock(&g_mutex); }
  ~slot_lock() { pthread_mutex_unlock(&g_mutex); }
  slot_lock(const slot_lock&) = delete;
  slot_lock& operator=(const slot_lock&) = delete;
};

// The status words of job_report::causes, in bit order.
constexpr struct {
  int32_t bit;
  const char* word;
} kCauseWords[] = {{kCauseEncrypted, "encrypted"},
                   {kCauseIncomplete, "incomplete"},
                   {kCauseSplit, "split"},
                   {kCauseExpansion, "expansion"},
                   {kCauseZeroFilled, "zerofilled"},
                   {kCauseFrameFailed, "framefailed"}};

// causes as a JSON array of quoted words; other bits are left out.
void causes_json(int32_t causes, char* out, size_t capacity) {
  size_t n = 0;
  out[n++] = '[';
  for (const auto& c : kCauseWords) {
    if (!(causes & c.bit)) continue;
    int k = std::snprintf(out + n, capacity - n, "%s\"%s\"", n > 1 ? "," : "", c.word);
    n += static_cast<size_t>(k);
  }
  out[n++] = ']';
  out[n] = '\0';
}

// text (length bytes) escaped as a JSON string, quotes included, onto out.
void json_append(std::string* out, const char* text, size_t length) {
  const std::string part(text, length);
  // Room for the widest escape of every byte: nothing is cut.
  std::string escaped(part.size() * 6 + 16, '\0');
  json_escape(part.c_str(), escaped.data(), escaped.size());
  out->push_back('"');
  out->append(escaped.c_str());
  out->push_back('"');
}

// One line or message apart from the file it names: {"text":…} for a line
// naming none, else {"lead":…,"file":…,"text":…} with the line being lead,
// file, text in that order.
void record_json(std::string* out, const char* line, size_t length, bool named, size_t name_at,
                 size_t name_length) {
  if (!named) {
    out->append("{\"text\":");
    json_append(out, line, length);
    out->push_back('}');
    return;
  }
  out->append("{\"lead\":");
  json_append(out, line, name_at);
  out->append(",\"file\":");
  json_append(out, line + name_at, name_length);
  out->append(",\"text\":");
  json_append(out, line + name_at + name_length, length - name_at - name_length);
  out->push_back('}');
}

// The notes' lines that the page may quote in its diagnostics, each with
// its file's name apart: those cut short, those that may hold a name the
// engine could not tell apart, and any record that does not match its line
// in the text are left out.
std::string note_records_json(const job_report& report) {
  std::string out = "[";
  const size_t notes_length = strnlen(report.notes, sizeof report.notes);
  const int count = report.note_count < kNoteRecordMax ? report.note_count : kNoteRecordMax;
  for (int i = 0; i < count; i++) {
    const note_record& r = report.note_records[i];
    if (r.flags & (kNoteCut | kNoteOpaque)) continue;
    const size_t end = static_cast<size_t>(r.start) + r.length;
    if (end >= notes_length || report.notes[end] != '\n') continue;
    const char* line = report.notes + r.start;
    if (std::memchr(line, '\n', r.length)) continue;
    const bool named = (r.flags & kNoteNamed) != 0;
    if (named && static_cast<size_t>(r.name_at) + r.name_length > r.length) continue;
    if (out.size() > 1) out.push_back(',');
    record_json(&out, line, r.length, named, r.name_at, r.name_length);
  }
  out.push_back(']');
  return out;
}

// The failure text apart from the upload's name; null when the name in it
// cannot be told.
std::string message_record_json(const char* message, const message_name& where) {
  std::string out;
  const size_t length = std::strlen(message);
  if (where.kind == 1 && where.name_at + where.name_length <= length)
    record_json(&out, message, length, true, where.name_at, where.name_length);
  else if (where.kind == 0)
    record_json(&out, message, length, false, 0, 0);
  else
    out = "null";
  return out;
}

const char* state_word(int state) {
  switch (state) {
    case job_running: return "running";
    case job_done: return "done";
    case job_error: return "error";
    default: return "idle";
  }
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

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Names one of an upload's files "<temp dir>/nuviq-<pid>-<role>-XXXXXX.zip"
// with six random letters or digits, so that no other user can foresee it
// and take it first. The pid stays in the name for the sweep of a later
// start. False when no random letters come or the path does not fit.
bool name_job_file(char* path, const char* role) {
  char letters[kJobNameLetters + 1];
  if (!random_letters(letters, kJobNameLetters)) return false;
  int n = std::snprintf(path, kPathSize, "%s/nuviq-%d-%s-%s.zip", g_temp_dir,
                        static_cast<int>(getpid()), role, letters);
  return n > 0 && static_cast<size_t>(n) < kPathSize;
}

// Creates a job file for this user only: exclusively, never through a
// link. -1 with errno when it cannot (EEXIST: the name is taken).
int create_private(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Makes this upload's pair of files under new names, in the buffers the
// published pair does not use. The pair is published before its files
// exist, so that the signal handler, which removes the published pair,
// misses none; a name found taken unpublishes it and is drawn anew.
// Returns the upload's descriptor, or -1 with neither file left behind.
int create_job_files() {
  const int pair = g_paths_ready.load(std::memory_order_acquire) == 1 ? 1 : 0;
  char* input = g_input_path[pair];
  char* output = g_output_path[pair];
  for (int attempt = 0; attempt < kJobNameAttempts; attempt++) {
    g_paths_ready.store(0, std::memory_order_release);
    if (!name_job_file(input, "input") || !name_job_file(output, "output")) return -1;
    g_paths_ready.store(pair + 1, std::memory_order_release);
    int in_fd = create_private(input);
    if (in_fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // The engine later fills the result through a file beside it.
    int out_fd = create_private(output);
    int out_errno = errno;
    if (out_fd >= 0) {
      close(out_fd);
      return in_fd;
    }
    close(in_fd);
    unlink(input);
    if (out_errno != EEXIST) return -1;
  }
  return -1;
}

// Removes the job's two files: the upload's, when it is cut short, and the
// result no job will fill.
void remove_job_files() {
  unlink(job_input_path());
  unlink(job_output_path());
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Ends a job that never got to run: the slot says why, in the words of the
// answer. unread: body bytes the client may still send (send_refusal).
void fail_upload(int sock, int status, const char* text, long long unread) {
  {
    slot_lock lock;
    g_state = job_error;
    g_running = 0;
    g_ended = now_seconds();
    set_message(g_message, sizeof g_message, "%s", text);
  }
  send_refusal(sock, status, text, unread);
}

// The job's failure text with the upload named by its own name instead of
// its temp path (also where a library quotes only the file's base name),
// and where that name stands in it.
std::string name_upload(const char* message, const char* input, const char* upload,
                        message_name* where) {
  const char* shown = upload[0] ? upload : kUploadFallbackName;
  std::string text(message);
  size_t count = 0;
  for (const char* temp : {input, base_name(input)}) {
    const size_t length = std::strlen(temp);
    if (length == 0) continue;
    for (size_t at = text.find(temp); at != std::string::npos; at = text.find(temp, at)) {
      text.replace(at, length, shown);
      where->name_at = at;
      at += std::strlen(shown);
      count++;
    }
  }
  where->name_length = std::strlen(shown);
  where->kind = count == 0 ? 0 : count == 1 ? 1 : 2;
  // The slot keeps what fits; a name cut short cannot be left out whole.
  if (text.size() >= kJobMessageSize && where->kind != 0) where->kind = 2;
  return text;
}

void* worker_entry(void*) {
  char message[kJobMessageSize];
  std::memset(message, 0, sizeof message);
  job_options options;
  char input[kPathSize];
  char output[kPathSize];
  auto upload = std::make_unique<char[]>(kPackageNameSize);
  {
    slot_lock lock;
    options = g_options;
    std::memcpy(upload.get(), g_package, kPackageNameSize);
    std::memcpy(input, job_input_path(), kPathSize);
    std::memcpy(output, job_output_path(), kPathSize);
  }
  tool_progress_reset();
  job_report report;
  std::memset(&report, 0, sizeof report);
  int rc = tool_run(input, output, &options, &report, message, sizeof message);
  unlink(input);
  // A failed job leaves no result: not the empty file made at the upload.
  if (rc != 0) unlink(output);
  message_name where{};
  const std::string failure = rc != 0 ? name_upload(message, input, upload.get(), &where) : std::string();
  slot_lock lock;
  g_report = report;
  if (rc != 0) {
    g_state = job_error;
    set_message(g_message, sizeof g_message, "%s", message[0] ? failure.c_str() : "处理失败");
    if (message[0]) g_message_name = where;
  } else {
    g_state = job_done;
    g_message[0] = '\0';
  }
  g_running = 0;
  g_ended = now_seconds();
  return nullptr;
}

// The value of the query's "job=" piece: true with *job set when there is
// one, -1 when it is no decimal number.
bool query_job(const char* target, long* job) {
  const char* query = std::strchr(target, '?');
  while (query) {
    query++;
    const size_t piece = std::strcspn(query, "&");
    if (piece >= sizeof kJobKey - 1 && std::strncmp(query, kJobKey, sizeof kJobKey - 1) == 0) {
      const char* digits = query + sizeof kJobKey - 1;
      const char* end = digits + (piece - (sizeof kJobKey - 1));
      char* stop = nullptr;
      errno = 0;
      long v = std::strtol(digits, &stop, 10);
      const bool number = digits < end && *digits >= '0' && *digits <= '9' && stop == end && errno == 0;
      *job = number ? v : -1;
      return true;
    }
    query = query[piece] ? query + piece : nullptr;
  }
  return false;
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
  const long long unread = request_body_unread(received, body_have);
  int running;
  {
    slot_lock lock;
    running = g_running;
  }
  if (running) {
    send_refusal(sock, 409, "busy", unread);
    return;
  }
  long long length = 0;
  if (!request_content_length(received, &length)) {
    send_refusal(sock, 411, "missing content-length", unread);
    return;
  }
  if (length <= 0) {
    send_refusal(sock, 400, "empty body", unread);
    return;
  }

  int mode = 0;
  double size = 30.0;
  int factor = 0;
  int stride = 0;
  const char* q = std::strchr(target, '?');
  if (q) {
    q++;
    if (std::strstr(q, "mode=share")) mode = 1;
    if (const char* s = std::strstr(q, "size=")) decimal_read(s + 5, &size);
    factor = query_int(q, "factor=", 0);
    stride = query_int(q, "stride=", 0);
  }
  char result_name[kResultNameSize];
  result_name_from_query(q, mode, result_name, sizeof result_name);
  auto package = std::make_unique<char[]>(kPackageNameSize);
  package_name_from_query(q, package.get(), kPackageNameSize);

  // The upload is the next job's from here on and the old result goes, so
  // the slot must stop saying done before it does, and name the package
  // that holds it now.
  int job;
  {
    slot_lock lock;
    std::memset(&g_report, 0, sizeof g_report);
    g_message[0] = '\0';
    g_message_name = message_name{};
    g_state = job_running;
    g_running = 1;
    job = ++g_job;
    std::memcpy(g_package, package.get(), kPackageNameSize);
    g_started = now_seconds();
    g_ended = 0;
  }
  remove_job_files();
  int in_fd = create_job_files();
  if (in_fd < 0) {
    fail_upload(sock, 500, "cannot write temp file", unread);
    return;
  }
  fd_closer in_closer(in_fd);

  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kStreamChunk]);
  if (!chunk) {
    remove_job_files();
    fail_upload(sock, 500, "out of memory", unread);
    return;
  }
  unsigned long long total = static_cast<unsigned long long>(length);
  unsigned long long stored = body_have < total ? body_have : total;
  bool written = write_all(in_fd, body, static_cast<size_t>(stored));
  // A trickle must not hold the accept thread: after a grace, the body has
  // to keep up the minimum rate on average, or the upload counts as cut.
  int64_t began = monotonic_ms();
  int64_t grace = g_head_deadline_ms.load();
  int64_t rate = g_upload_min_rate.load();
  if (rate < 1) rate = 1;
  unsigned long long arrived = 0;
  while (written && stored < total) {
    unsigned long long want = total - stored;
    if (want > kStreamChunk) want = kStreamChunk;
    int64_t deadline =
        began + grace + static_cast<int64_t>(arrived * 1000 / static_cast<uint64_t>(rate));
    ssize_t n = recv_until(sock, chunk.get(), want, deadline);
    if (n <= 0) {
      // What arrived of the package goes, and no result may be offered
      // for an upload that never arrived.
      remove_job_files();
      fail_upload(sock, 400, "upload interrupted", 0);
      return;
    }
    written = write_all(in_fd, chunk.get(), static_cast<size_t>(n));
    stored += static_cast<unsigned long long>(n);
    arrived += static_cast<unsigned long long>(n);
  }
  chunk.reset();
  in_closer.close_now();
  if (!written) {
    // A full disk or a file size limit: no part of a package is left to
    // fill the temp folder.
    remove_job_files();
    fail_upload(sock, 500, "cannot write temp file", static_cast<long long>(total - stored));
    return;
  }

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
    std::memcpy(g_result_name, result_name, sizeof g_result_name);
    std::memset(&g_report, 0, sizeof g_report);
    g_message[0] = '\0';
    g_state = job_running;
    g_running = 1;
    g_started = now_seconds();
    g_ended = 0;
  }
  int rc = start_detached(worker_entry);
  if (rc != 0) {
    {
      slot_lock lock;
      g_state = job_error;
      g_running = 0;
      g_ended = now_seconds();
      set_message(g_message, sizeof g_message, "cannot start worker");
    }
    // No job ran, so no result may be offered.
    unlink(job_output_path());
    send_text(sock, 500, "cannot start worker");
    return;
  }
  // The page follows this job by its number.
  char ok[48];
  int n = std::snprintf(ok, sizeof ok, "{\"ok\":true,\"job\":%d}", job);
  send_headers(sock, 200, "application/json", n, nullptr);
  send_all(sock, ok, static_cast<size_t>(n));
}

void handle_status(int sock) {
  int done = 0;
  int total = 0;
  tool_progress_get(&done, &total);
  int state;
  int mode;
  int64_t started;
  int64_t ended;
  int job;
  char message[600];
  char result_name[kResultNameSize];
  message_name where;
  auto report = std::make_unique<job_report>();
  auto package = std::make_unique<char[]>(kPackageNameSize);
  {
    slot_lock lock;
    state = g_state;
    *report = g_report;
    mode = g_options.mode;
    set_message(message, sizeof message, "%s", g_message);
    where = g_message_name;
    started = g_started;
    ended = g_ended;
    job = g_job;
    std::memcpy(result_name, g_result_name, sizeof result_name);
    std::memcpy(package.get(), g_package, kPackageNameSize);
  }
  char message_json[600];
  char format_json[80];
  char notes_json[2200];
  json_escape(message, message_json, sizeof message_json);
  report->format[sizeof report->format - 1] = '\0';
  report->notes[sizeof report->notes - 1] = '\0';
  json_escape(report->format, format_json, sizeof format_json);
  json_escape(report->notes, notes_json, sizeof notes_json);
  char name_json[kResultNameSize * 2];
  json_escape(result_name, name_json, sizeof name_json);
  auto package_json = std::make_unique<char[]>(kPackageJsonSize);
  json_escape(package.get(), package_json.get(), kPackageJsonSize);
  // An ended job's time stands still: every page shows the same figure.
  long elapsed = started ? static_cast<long>((ended ? ended : now_seconds()) - started) : 0;
  if (elapsed < 0) elapsed = 0;  // the clock was set back
  // "%.2f" in every process locale: JSON numbers take a point.
  char input_mb[40];
  char output_mb[40];
  decimal_fixed(input_mb, sizeof input_mb, report->input_mb, 2);
  decimal_fixed(output_mb, sizeof output_mb, report->output_mb, 2);

  // Room for every word: ["encrypted","incomplete","split","expansion","zerofilled",
  // "framefailed"].
  char causes[96];
  causes_json(report->causes, causes, sizeof causes);

  auto body = std::make_unique<char[]>(kStatusSize);
  int n = std::snprintf(
      body.get(), kStatusSize,
      "{\"state\":\"%s\",\"done\":%d,\"total\":%d,\"message\":\"%s\",\"mode\":\"%s\","
      "\"input_mb\":%s,\"output_mb\":%s,\"written\":%d,\"series_slices\":%d,"
      "\"factor\":%d,\"stride\":%d,\"skipped_color\":%d,\"skipped_nonimage\":%d,"
      "\"skipped_multiframe\":%d,\"skipped_syntax\":%d,\"failed\":%d,\"dicom\":%d,"
      "\"expanded_frames\":%d,\"format\":\"%s\",\"elapsed\":%ld,"
      "\"notes\":\"%s\",\"result_name\":\"%s\",\"job\":%d,\"package\":\"%s\",\"causes\":%s",
      state_word(state), done, total, message_json, mode == 1 ? "share" : "repair",
      input_mb, output_mb, report->written, report->series_slices, report->factor,
      report->stride, report->skipped_color, report->skipped_nonimage,
      report->skipped_multiframe, report->skipped_syntax, report->failed,
      report->dicom, report->expanded_frames, format_json, elapsed, notes_json, name_json,
      job, package_json.get(), causes);
  size_t len = n < 0 ? 0 : static_cast<size_t>(n) >= kStatusSize ? kStatusSize - 1 : static_cast<size_t>(n);
  // The notes' lines and the failure text again, each with the name it
  // holds apart, for the page's diagnostics.
  std::string all(body.get(), len);
  all += ",\"note_records\":";
  all += note_records_json(*report);
  all += ",\"message_record\":";
  all += message_record_json(message, where);
  all += "}";
  send_headers(sock, 200, "application/json; charset=utf-8", static_cast<int64_t>(all.size()), nullptr);
  send_all(sock, all.data(), all.size());
}

void server_result_name(char* out, size_t size) {
  slot_lock lock;
  set_message(out, size, "%s", g_result_name);
}

bool server_result_ready() {
  slot_lock lock;
  return g_state == job_done;
}

void handle_result(int sock, const char* target) {
  // Only a finished job's result is offered: not a file still being
  // written, nor what a failed job left; and to a page that asks for a
  // job's result, only that job's.
  long asked = -1;
  const bool named = query_job(target, &asked);
  int state;
  int job;
  char name[kResultNameSize];
  {
    slot_lock lock;
    state = g_state;
    job = g_job;
    std::memcpy(name, g_result_name, sizeof name);
  }
  if (named && asked != job) {
    send_text(sock, 410, "result replaced");
    return;
  }
  if (state != job_done) {
    send_text(sock, 409, state == job_running ? "job running"
                         : state == job_error ? "job failed"
                                              : "no job yet");
    return;
  }
  const char* path = job_output_path();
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
  char disposition[kDispositionSize];
  result_disposition(name, disposition, sizeof disposition);
  send_headers(sock, 200, "application/zip", static_cast<int64_t>(length), disposition);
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
