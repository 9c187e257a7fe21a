// Raw HTTP exchanges over loopback sockets for tests.
#include "support/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <strings.h>

// strcasecmp makes the match ignore case, and the first match in arrival order wins. An absent
// header and an empty one both return "".
std::string http_reply::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

int http_connect(int port) {
  // SOCK_CLOEXEC keeps the socket from passing into processes started by exec.
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // On failure the socket is closed here, so -1 is the only thing the caller needs to check.
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

bool http_send(int sock, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. send
    // may accept only part of the buffer, so the loop advances by n.
    ssize_t n = send(sock, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void http_parse(const std::string& raw, http_reply* reply) {
  reply->raw = raw;
  // Any bytes at all count as answered, even when they cannot be parsed.
  reply->answered = !raw.empty();
  size_t head_end = raw.find("\r\n\r\n");
  // Without a blank line the whole text is treated as the head, and body stays empty.
  std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) reply->body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // Only HTTP/1.1 status lines are read. "HTTP/1.1 404 Not Found" gives status 404 from characters
  // 9 to 11 and the reason from character 13 on; any other version leaves status 0.
  if (status_line.compare(0, 9, "HTTP/1.1 ") == 0 && status_line.size() >= 12) {
    reply->status = std::atoi(status_line.substr(9, 3).c_str());
    if (status_line.size() > 13) reply->reason = status_line.substr(13);
  }
  // Each line after the status line is one header. Lines without a colon are skipped. Leading
  // spaces are stripped from the value, but trailing ones are kept.
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    reply->headers.emplace_back(line.substr(0, colon), value);
  }
}

http_reply http_read_reply(int sock, int timeout_ms) {
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // One deadline covers all the reads, so timeout_ms bounds the whole reply rather than each
    // recv.
    if (left <= 0) break;
    pollfd p{sock, POLLIN, 0};
    // A poll timeout or error ends the read with whatever has arrived so far.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    // Zero means the peer closed, which is the normal end of a reply read until close.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  http_reply reply;
  http_parse(raw, &reply);
  return reply;
}

http_reply http_exchange(int port, const std::string& request, bool half_close, int timeout_ms) {
  int sock = http_connect(port);
  if (sock < 0) return http_reply();
  // The read still happens when the send fails, so whatever the server said before dropping the
  // connection is kept.
  http_send(sock, request);
  // SHUT_WR marks the end of the request while the read side stays open for the reply.
  if (half_close) shutdown(sock, SHUT_WR);
  http_reply reply = http_read_reply(sock, timeout_ms);
  close(sock);
  return reply;
}

std::string http_get(int port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string http_post(int port, const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
