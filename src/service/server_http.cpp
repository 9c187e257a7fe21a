// HTTP front: the accept loop, the Host and token checks, the routing table
// and the one response format of every answer.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "service/server_internal.h"
#include "ui_html.h"

namespace {

constexpr size_t kReceiveSize = 16384;
constexpr size_t kMethodSize = 8;   // 7 characters and NUL
constexpr size_t kTargetSize = 512;  // 511 characters and NUL

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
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

void serve_connection(int sock) {
  set_timeouts(sock);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReceiveSize + 1]);
  if (!buffer) return;
  char* text = buffer.get();
  size_t have = 0;
  text[0] = '\0';
  while (have < kReceiveSize) {
    ssize_t n = recv(sock, text + have, kReceiveSize - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    text[have] = '\0';
    if (std::strstr(text, "\r\n\r\n")) break;
  }
  if (have == 0) return;
  // Body bytes may hold NULs; the checks read the text up to the first one,
  // the upload takes the raw bytes behind the head end.

  char method[kMethodSize] = "";
  char target[kTargetSize] = "";
  std::sscanf(text, "%7s %511s", method, target);
  const char* head_end = std::strstr(text, "\r\n\r\n");
  size_t path_len = std::strcspn(target, "?");
  bool debug = server_debug();
  if (debug) std::fprintf(stderr, "[server] %s %.*s\n", method, static_cast<int>(path_len), target);

  if (!host_ok(text)) {
    send_text(sock, 403, "forbidden: bad host");
    return;
  }
  if (std::strncmp(target, "/api/", 5) == 0 && !token_ok(target)) {
    send_text(sock, 403, "forbidden: bad token");
    return;
  }
  char path[kTargetSize];
  std::memcpy(path, target, path_len);
  path[path_len] = '\0';
  if (debug) std::fprintf(stderr, "[server] %s %s\n", method, path);

  bool get = std::strcmp(method, "GET") == 0;
  if (get && (std::strcmp(path, "/") == 0 || std::strcmp(path, "/index.html") == 0)) {
    send_headers(sock, 200, "text/html; charset=utf-8", static_cast<int64_t>(kIndexHtmlSize), nullptr);
    send_all(sock, kIndexHtml, kIndexHtmlSize);
  } else if (get && std::strcmp(path, "/favicon.ico") == 0) {
    send_headers(sock, 204, "image/x-icon", 0, nullptr);
  } else if (get && std::strcmp(path, "/api/status") == 0) {
    handle_status(sock);
  } else if (get && std::strcmp(path, "/api/result") == 0) {
    handle_result(sock);
  } else if (std::strcmp(method, "POST") == 0 && std::strncmp(path, "/api/start", 10) == 0) {
    if (!head_end) {
      send_text(sock, 400, "bad request");
      return;
    }
    const char* body = head_end + 4;
    handle_start(sock, target, text, body, have - static_cast<size_t>(body - text));
  } else {
    send_text(sock, 404, "not found");
  }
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

void* accept_entry(void*) {
  while (g_server_running.load()) {
    int sock = accept(g_listener.load(), nullptr, nullptr);
    if (sock < 0) {
      if (!g_server_running.load()) break;
      continue;
    }
    serve_connection(sock);
    close(sock);
  }
  return nullptr;
}
