// HTTP front: the accept loop, the Host and token checks, the routing table
// and the one response format of every answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <vector>

#include "engine/common/text.h"
#include "service/server_internal.h"
#include "ui_html.h"

namespace {

constexpr size_t kReceiveSize = 16384;
constexpr size_t kMethodSize = 8;   // 7 characters and NUL
// A request target of up to 8 KiB: the page sends the package's name in
// it, and a name of 255 bytes grows threefold when percent-encoded.
constexpr size_t kTargetSize = 8193;  // 8192 characters and NUL
// Connections whose heads are read side by side (16 KiB each); past this
// the idlest is dropped.
constexpr size_t kMaxPending = 256;
// Connections taken from the listener before the pending heads are read
// again.
constexpr size_t kMaxAcceptBurst = 512;
// How long the listener is left alone when the process is out of
// descriptors or memory and there is no idle connection to drop.
constexpr int64_t kListenPauseMs = 100;
// How much of a refused upload's body is read and dropped, and for how
// long, so that the client gets to read the answer: far more than a local
// upload needs, little enough that its thread is soon gone again.
constexpr uint64_t kDrainLimit = 1073741824;
constexpr int64_t kDrainMs = 5000;
constexpr size_t kDrainChunk = 65536;

// How much of what a client has already sent is dropped, without waiting,
// before its connection is closed.
constexpr size_t kDropOnClose = 262144;

// Drains running on their own threads.
std::atomic<int> g_drains{0};

// One drain handed to its thread: a descriptor of its own on the
// connection.
struct drain_job {
  int sock;
  long long unread;
};

// A connection whose request head is still arriving.
struct pending_head {
  int sock = -1;
  int64_t deadline = 0;     // the head is handled as received from then on
  int64_t last_active = 0;  // accepted, or its last byte arrived
  size_t have = 0;
  std::unique_ptr<char[]> text;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 414: return "URI Too Long";
    default: return "Internal Server Error";
  }
}

void set_timeouts(int sock) {
  timeval tv;
  tv.tv_sec = g_io_timeout_ms / 1000;
  tv.tv_usec = (g_io_timeout_ms % 1000) * 1000;
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Finds the first line (at the start of text or after CRLF) whose name is
// name in any case, immediately followed by ':'. Returns the value with
// leading spaces skipped, or null.
const char* find_header(const char* text, const char* name) {
  size_t name_len = std::strlen(name);
  const char* line = text;
  while (line) {
    if (strncasecmp(line, name, name_len) == 0 && line[name_len] == ':') {
      const char* v = line + name_len + 1;
      while (*v == ' ') v++;
      return v;
    }
    line = std::strstr(line, "\r\n");
    if (line) line += 2;
  }
  return nullptr;
}

bool host_ok(const char* received) {
  const char* value = find_header(received, "Host");
  if (!value) return false;
  size_t len = std::strcspn(value, "\r\n");
  char expected[32];
  int n = std::snprintf(expected, sizeof expected, "127.0.0.1:%d", g_port);
  return n > 0 && len == static_cast<size_t>(n) && strncasecmp(value, expected, len) == 0;
}

// The token is compared byte for byte, without URL decoding.
bool token_ok(const char* target) {
  const char* query = std::strchr(target, '?');
  if (!query || g_token[0] == '\0') return false;
  query++;
  size_t token_len = std::strlen(g_token);
  while (true) {
    size_t piece = std::strcspn(query, "&");
    if (piece == token_len + 2 && query[0] == 't' && query[1] == '=' &&
        std::memcmp(query + 2, g_token, token_len) == 0)
      return true;
    if (query[piece] == '\0') return false;
    query += piece + 1;
  }
}

// "[server] METHOD PATH" on standard error; a client's bytes are shown, never
// sent to the terminal as control characters.
void debug_request(const char* method, const char* path, size_t path_len) {
  std::fputs("[server] ", stderr);
  text_put_visible(stderr, method, SIZE_MAX, false);
  std::fputc(' ', stderr);
  text_put_visible(stderr, path, path_len, false);
  std::fputc('\n', stderr);
}

// Answers one request whose head (and perhaps the first body bytes) is in
// text; nothing received means no answer. A body no route reads, and the
// rest of a head too long for the buffer, are never waited for: only the
// start route may drain what it refuses.
void serve_request(int sock, char* text, size_t have) {
  if (have == 0) return;
  // Body bytes may hold NULs; the checks read the text up to the first one,
  // the upload takes the raw bytes behind the head end.

  char method[kMethodSize] = "";
  int consumed = 0;
  std::sscanf(text, "%7s%n", method, &consumed);
  // The target: the next word, as "%7s %8192s" would read it, with its
  // whole length known.
  const char* word = text + consumed;
  while (std::isspace(static_cast<unsigned char>(*word))) word++;
  const size_t target_len = std::strcspn(word, " \t\r\n\v\f");
  const bool too_long = target_len >= kTargetSize;
  auto target = std::make_unique<char[]>(kTargetSize);
  const size_t kept = too_long ? kTargetSize - 1 : target_len;
  std::memcpy(target.get(), word, kept);
  target[kept] = '\0';
  const char* head_end = std::strstr(text, "\r\n\r\n");
  size_t path_len = std::strcspn(target.get(), "?");
  bool debug = server_debug();
  if (debug) debug_request(method, target.get(), path_len);
  // Cut short, the target would lose its token or options, and the Host
  // line may lie past what was read: a refusal of its own, which the page
  // can tell from a refused token or host. It gives nothing away.
  if (too_long) {
    send_text(sock, 414, "request target too long");
    return;
  }
  if (!host_ok(text)) {
    send_text(sock, 403, "forbidden: bad host");
    return;
  }
  if (std::strncmp(target.get(), "/api/", 5) == 0 && !token_ok(target.get())) {
    send_text(sock, 403, "forbidden: bad token");
    return;
  }
  auto path_text = std::make_unique<char[]>(kTargetSize);
  char* path = path_text.get();
  std::memcpy(path, target.get(), path_len);
  path[path_len] = '\0';
  if (debug) debug_request(method, path, path_len);

  bool get = std::strcmp(method, "GET") == 0;
  if (get && (std::strcmp(path, "/") == 0 || std::strcmp(path, "/index.html") == 0)) {
    send_headers(sock, 200, "text/html; charset=utf-8", static_cast<int64_t>(kIndexHtmlSize), nullptr);
    send_all(sock, kIndexHtml, kIndexHtmlSize);
  } else if (get && std::strcmp(path, "/favicon.ico") == 0) {
    send_headers(sock, 204, "image/x-icon", 0, nullptr);
  } else if (get && std::strcmp(path, "/api/status") == 0) {
    handle_status(sock);
  } else if (get && std::strcmp(path, "/api/result") == 0) {
    handle_result(sock, target.get());
  } else if (std::strcmp(method, "POST") == 0 && std::strncmp(path, "/api/start", 10) == 0) {
    if (!head_end) {
      send_text(sock, 400, "bad request");
      return;
    }
    const char* body = head_end + 4;
    // The upload reads its body, or drains what it refuses.
    handle_start(sock, target.get(), text, body, have - static_cast<size_t>(body - text));
  } else {
    send_text(sock, 404, "not found");
  }
}

// Reads what has arrived without waiting; true once the head is complete,
// the buffer is full or the peer has closed.
bool receive_head(pending_head* p, int64_t now) {
  ssize_t n = recv(p->sock, p->text.get() + p->have, kReceiveSize - p->have, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) return true;
  p->have += static_cast<size_t>(n);
  p->text[p->have] = '\0';
  p->last_active = now;
  return p->have == kReceiveSize || std::strstr(p->text.get(), "\r\n\r\n") != nullptr;
}

// Serves the request as received and closes the connection; sock becomes -1.
// What the client still sends is not waited for: what has already arrived
// is dropped, so that a request sent whole closes cleanly behind its
// answer; bytes still coming make the close a reset.
void finish(pending_head* p) {
  serve_request(p->sock, p->text.get(), p->have);
  shutdown(p->sock, SHUT_WR);
  for (size_t dropped = 0; dropped < kDropOnClose;) {
    ssize_t n = recv(p->sock, p->text.get(), kReceiveSize, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  close(p->sock);
  p->sock = -1;
  p->text.reset();
}

// Closes, without an answer, the connection that has gone longest without
// sending a byte: a client that holds a connection open and idle must give
// way to one that is asking.
void drop_idlest(std::vector<pending_head>* pending) {
  auto idlest = std::min_element(pending->begin(), pending->end(),
                                 [](const pending_head& a, const pending_head& b) {
                                   return a.last_active < b.last_active;
                                 });
  if (idlest == pending->end()) return;
  close(idlest->sock);
  pending->erase(idlest);
}

int wait_ms(int64_t left) {
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Takes every connection the listener holds, so none waits behind idle
// ones. A head that has already arrived whole is served at once; the others
// join pending, the idlest giving way once it is full. Returns how long to
// leave the listener alone (ms) when the process has no descriptor or
// memory to spare, else 0.
int64_t accept_waiting(int listener, std::vector<pending_head>* pending) {
  for (size_t taken = 0; taken < kMaxAcceptBurst; taken++) {
    int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (pending->empty()) return kListenPauseMs;
        drop_idlest(pending);
        continue;
      }
      return 0;  // EAGAIN: drained
    }
    set_timeouts(sock);
    pending_head p;
    p.text.reset(new (std::nothrow) char[kReceiveSize + 1]);
    if (!p.text) {
      close(sock);
      return kListenPauseMs;
    }
    p.sock = sock;
    p.text[0] = '\0';
    int64_t now = monotonic_ms();
    p.last_active = now;
    p.deadline = now + g_head_deadline_ms.load();
    if (receive_head(&p, now)) {
      finish(&p);
      continue;
    }
    if (pending->size() >= kMaxPending) drop_idlest(pending);
    pending->push_back(std::move(p));
  }
  return 0;
}

}  // namespace

void send_all(int sock, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = send(sock, p, length, MSG_NOSIGNAL);
    if (n <= 0) return;  // the peer has gone
    p += n;
    length -= static_cast<size_t>(n);
  }
}

void send_headers(int sock, int status, const char* content_type, int64_t body_length,
                  const char* extra) {
  char head[512];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %ld\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n%s\r\n",
                        status, reason_phrase(status), content_type,
                        static_cast<long>(body_length), extra ? extra : "");
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < sizeof head ? static_cast<size_t>(n) : sizeof head - 1;
  send_all(sock, head, len);
}

void send_text(int sock, int status, const char* text) {
  size_t len = std::strlen(text);
  send_headers(sock, status, "text/plain; charset=utf-8", static_cast<int64_t>(len), nullptr);
  send_all(sock, text, len);
}

bool request_content_length(const char* received, long long* length) {
  const char* value = find_header(received, "Content-Length");
  if (!value) return false;
  *length = std::strtoll(value, nullptr, 10);
  return true;
}

long long request_body_unread(const char* received, size_t body_have) {
  long long length = 0;
  if (request_content_length(received, &length))
    return length > 0 && static_cast<unsigned long long>(length) > body_have
               ? length - static_cast<long long>(body_have)
               : 0;
  return find_header(received, "Transfer-Encoding") ? -1 : 0;
}

void send_refusal(int sock, int status, const char* text, long long unread) {
  send_text(sock, status, text);
  drain_aside(sock, unread);
}

namespace {

void* drain_entry(void* arg) {
  std::unique_ptr<drain_job> job(static_cast<drain_job*>(arg));
  drain_request(job->sock, job->unread);
  close(job->sock);
  g_drains.fetch_sub(1);
  return nullptr;
}

}  // namespace

void drain_aside(int sock, long long unread) {
  if (unread == 0) return;
  // Closing a socket with unread bytes resets the connection, and a client
  // still sending then loses the answer too. So the answer is ended with a
  // FIN, and a thread of its own reads and drops what the client still
  // sends, while this one serves the next connection.
  shutdown(sock, SHUT_WR);
  if (g_drains.fetch_add(1) >= kMaxDrains) {
    g_drains.fetch_sub(1);
    return;  // enough drains run: this one closes at once
  }
  std::unique_ptr<drain_job> job(new (std::nothrow) drain_job{-1, unread});
  if (job) job->sock = fcntl(sock, F_DUPFD_CLOEXEC, 0);
  pthread_attr_t attr;
  pthread_t thread;
  int rc = -1;
  if (job && job->sock >= 0 && pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&thread, &attr, drain_entry, job.get());
    pthread_attr_destroy(&attr);
  }
  if (rc == 0) {
    job.release();  // the thread owns it now
    return;
  }
  if (job && job->sock >= 0) close(job->sock);
  g_drains.fetch_sub(1);
}

void drain_request(int sock, long long unread) {
  if (unread == 0) return;
  // What the client still sends is read and dropped until it stops, the
  // request is in, or a bound is reached.
  uint64_t left = unread < 0 || static_cast<unsigned long long>(unread) > kDrainLimit
                      ? kDrainLimit
                      : static_cast<uint64_t>(unread);
  const int64_t deadline = monotonic_ms() + kDrainMs;
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kDrainChunk]);
  if (!chunk) return;
  while (left > 0) {
    ssize_t n = recv_until(sock, chunk.get(), left < kDrainChunk ? left : kDrainChunk, deadline);
    if (n <= 0) return;
    left -= static_cast<uint64_t>(n);
  }
}

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ssize_t recv_until(int sock, void* buf, size_t length, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return -1;
    int wait = left < g_io_timeout_ms ? static_cast<int>(left) : g_io_timeout_ms;
    pollfd fd = {sock, POLLIN, 0};
    int ready = poll(&fd, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;  // error, or no byte within the time-out
    return recv(sock, buf, length, 0);
  }
}

// Heads are read from every connection at once, so that a client that
// sends its head slowly, or not at all, holds up nobody; each complete
// request is then served on this thread, one after another.
void* accept_entry(void*) {
  std::vector<pending_head> pending;
  std::vector<pollfd> fds;
  pending.reserve(kMaxPending);
  fds.reserve(kMaxPending + 1);
  int64_t listen_pause_until = 0;
  while (g_server_running.load()) {
    fds.clear();
    int listener = g_listener.load();
    if (listener < 0) break;  // stopped
    int64_t now = monotonic_ms();
    bool listening = now >= listen_pause_until;
    if (listening) fds.push_back({listener, POLLIN, 0});
    size_t first = fds.size();
    int timeout = listening ? -1 : wait_ms(listen_pause_until - now);
    for (const pending_head& p : pending) {
      fds.push_back({p.sock, POLLIN, 0});
      int wait = wait_ms(p.deadline - now);
      if (timeout < 0 || wait < timeout) timeout = wait;
    }
    int ready = poll(fds.data(), fds.size(), timeout);
    if (!g_server_running.load()) break;
    if (ready < 0) continue;

    now = monotonic_ms();
    for (size_t i = 0; i < pending.size(); i++) {
      bool complete = fds[first + i].revents != 0 && receive_head(&pending[i], now);
      // Past its deadline, the head is handled as received.
      if (complete || now >= pending[i].deadline) finish(&pending[i]);
    }
    std::erase_if(pending, [](const pending_head& p) { return p.sock < 0; });

    if (listening && fds[0].revents != 0) {
      int64_t pause = accept_waiting(listener, &pending);
      if (pause > 0) listen_pause_until = monotonic_ms() + pause;
    }
  }
  for (const pending_head& p : pending) close(p.sock);
  return nullptr;
}
