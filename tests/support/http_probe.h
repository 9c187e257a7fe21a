// Raw HTTP/1.1 exchanges with a local server over real sockets, for tests
// that must control every byte of a request (bad heads, cut uploads).
#pragma once
#include <string>
#include <utility>
#include <vector>

struct http_reply {
  bool answered = false;  // some bytes came back
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  // The first header of that name (any case), or "".
  std::string header(const std::string& name) const;
};

// A connected socket to 127.0.0.1:port, or -1.
int http_connect(int port);

// Sends all bytes; false when the peer has gone.
bool http_send(int sock, const std::string& bytes);

// Reads until the peer closes (or timeout_ms passes) and parses the reply.
http_reply http_read_reply(int sock, int timeout_ms = 10000);

// Connects, sends request, optionally half-closes, reads the whole reply.
http_reply http_exchange(int port, const std::string& request, bool half_close = false,
                         int timeout_ms = 10000);

// "GET target HTTP/1.1" with Host 127.0.0.1:port and an empty line.
std::string http_get(int port, const std::string& target);

// A POST head with Host and Content-Length, then body.
std::string http_post(int port, const std::string& target, const std::string& body);

// Splits raw response bytes into status, headers and body.
void http_parse(const std::string& raw, http_reply* reply);
