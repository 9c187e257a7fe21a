// Module state and helpers shared by the service's own files (lifecycle,
// HTTP front and job API). Not for other modules.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/tool/tool.h"

enum job_state { job_idle = 0, job_running = 1, job_done = 2, job_error = 3 };

constexpr size_t kTokenLength = 24;
constexpr size_t kPathSize = 1024;
constexpr size_t kJobMessageSize = 512;
constexpr size_t kResultNameSize = 128;
// The package's name as the page sent it; a file system's names take at
// most 255 bytes.
constexpr size_t kPackageNameSize = 1024;
constexpr size_t kDispositionSize = 512;
// The names a result is offered under when the package's own gives none,
// and in share mode.
inline constexpr char kDefaultResultName[] = "nuviq-result.zip";
inline constexpr char kShareResultName[] = "nuviq-share.zip";

extern std::atomic<int> g_listener;         // -1 when closed
extern char g_token[kTokenLength + 1];      // written before the accept thread starts
extern int g_port;                          // likewise
extern std::atomic<int> g_server_running;
extern pthread_mutex_t g_mutex;             // guards the job slot below

// The temp directory, fixed by server_start before the accept thread runs:
// the sweep and every temp file of the process use the same one.
extern char g_temp_dir[kPathSize];

// The job's temp files get fresh unguessable names with every upload. Each
// upload composes its pair in the buffers the published pair does not use,
// then publishes it through g_paths_ready (release): 0 before the first
// upload, else 1 + the pair in use. Readers load it (acquire) and take no
// lock, so a path they hold stays whole until the upload after next.
extern char g_input_path[2][kPathSize];
extern char g_output_path[2][kPathSize];
extern std::atomic<int> g_paths_ready;

// The published upload and result paths, or "" before the first upload.
// Async-signal-safe.
const char* job_input_path();
const char* job_output_path();

// The job slot, all under g_mutex.
extern int g_state;
extern job_report g_report;
extern job_options g_options;
extern char g_message[kJobMessageSize];
extern int64_t g_started;
extern int64_t g_ended;  // when the job in the slot ended; 0 while it runs
extern int g_running;
extern char g_result_name[kResultNameSize];  // the name the result is offered under
// Where that name stands in g_message, so that the page can leave it out
// of the diagnostics: kind 0 the message names no upload, 1 at name_at for
// name_length bytes, 2 it cannot be told (the message was cut).
struct message_name {
  int kind;
  size_t name_at;
  size_t name_length;
};
extern message_name g_message_name;
// Which upload the slot holds: 0 before the first, then one more with each
// upload taken. A page tells its own job, and a result card its own
// result, by it.
extern int g_job;
extern char g_package[kPackageNameSize];  // the package's name, "" when none was sent

// Receive and send time-out of every accepted connection, in milliseconds.
// Long enough for any local upload gap or browser; tests shorten it.
extern int g_io_timeout_ms;

// A stalled client must not hold the single accept thread. A request head
// must arrive whole within this many milliseconds of its connection being
// accepted; an upload gets the same time as grace and must then keep up
// g_upload_min_rate bytes per second on average. Tests lower both.
extern std::atomic<int> g_head_deadline_ms;
extern std::atomic<int> g_upload_min_rate;

// length (at most kTokenLength) letters and digits from the system's
// secure random source, then a NUL; false when it gives too little.
bool random_letters(char* out, size_t length);

// The temp directory: TMPDIR if set and not empty, else TEMP likewise,
// else "/tmp". Used unchanged.
const char* server_temp_dir();

// 1 when NUVIQ_DEBUG is set, to any value.
bool server_debug();

// Milliseconds of the monotonic clock.
int64_t monotonic_ms();

// recv of at most length bytes that gives up, with -1, at deadline
// (monotonic_ms) or when no byte comes within g_io_timeout_ms.
ssize_t recv_until(int sock, void* buf, size_t length, int64_t deadline);

// Thread entry of the accept loop.
void* accept_entry(void*);

// Starts entry on a detached thread; 0, or the pthread error.
int start_detached(void* (*entry)(void*));

// Response helpers; every response closes its connection.
void send_all(int sock, const void* data, size_t length);
void send_headers(int sock, int status, const char* content_type, int64_t body_length,
                  const char* extra);
void send_text(int sock, int status, const char* text);

// The Content-Length of a request head (any case, at the start of a line),
// read as atoll does; false when the head has none.
bool request_content_length(const char* received, long long* length);

// Body bytes of the request still on their way when body_have came with the
// head: what its Content-Length leaves, -1 when it is sent in chunks of
// unknown total, else 0.
long long request_body_unread(const char* received, size_t body_have);

// After an answer to a request of which unread bytes (-1: unknown) are
// left on the socket: reads and drops them, so that the client, still
// sending, receives the answer whole before the connection closes.
// Bounded in bytes and time; blocks until done.
void drain_request(int sock, long long unread);

// Drains running at once, each on its own thread; past this a refusal
// closes its connection without draining.
constexpr int kMaxDrains = 4;

// Ends the answer already sent on sock and, when unread bytes are left,
// hands drain_request to a thread of its own (on a descriptor of its own),
// so that the caller serves the next connection at once; the caller then
// closes sock as always.
void drain_aside(int sock, long long unread);

// send_text, then drain_aside. Only for the owner's refused uploads: a
// request refused before its token is shown is never drained.
void send_refusal(int sock, int status, const char* text, long long unread);

// The three API routes, reached after the Host and token checks.
void handle_start(int sock, const char* target, const char* received, const char* body,
                  size_t body_have);
void handle_status(int sock);
// target: the request target, query included; a "job=" piece in it names
// the job whose result is asked for.
void handle_result(int sock, const char* target);

// The name of a job's result from its start query: in repair mode the
// "name=" piece (the package's file or folder name, percent-encoded)
// without its archive suffix, in safe characters only (at most 64 bytes),
// with "-repaired.zip"; kDefaultResultName when no character of it is
// left. Share mode always gives kShareResultName, which names no patient.
void result_name_from_query(const char* query, int mode, char* out, size_t size);

// The package's name from the start query's "name=" piece: decoded, its
// base name, cut at a character boundary to fit size; "" when there is
// none or its escapes are broken.
void package_name_from_query(const char* query, char* out, size_t size);

// The result's Content-Disposition header line for name (as made above),
// "\r\n" included: a plain filename when the name is ASCII, else
// kDefaultResultName with the UTF-8 name as filename*.
void result_disposition(const char* name, char* out, size_t size);

// Escapes text for a JSON string value into out (capacity bytes, NUL
// included); a long text is cut at a character boundary with room to spare.
void json_escape(const char* text, char* out, size_t capacity);
