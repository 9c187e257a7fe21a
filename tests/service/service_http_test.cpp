// The HTTP front over real sockets: Host and token checks, routes, the
// response format, odd heads, and clients that send nothing or trickle.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "service/server.h"
#include "service_fixture.h"

namespace {

// The page as the build embeds it: the forum address setting, HTML-escaped,
// in place of its placeholder.
std::string page_source() {
  // Read from the source tree at run time, so the test follows edits to the page without being
  // rebuilt.
  std::string page = read_file_bytes(NUVIQ_SOURCE_DIR "/src/service/ui/index.html");
  std::string forum;
  // Escapes the four characters one at a time into HTML entities. For example, "a&b" becomes
  // "a&amp;b".
  for (char c : std::string(NUVIQ_FORUM_URL)) {
    if (c == '&') forum += "&amp;";
    else if (c == '"') forum += "&quot;";
    else if (c == '<') forum += "&lt;";
    else if (c == '>') forum += "&gt;";
    else forum += c;
  }
  const std::string placeholder = "@NUVIQ_FORUM_URL@";
  // The search resumes after the inserted text, so a setting that itself contained the placeholder
  // is not replaced again and the loop still ends.
  for (size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at + forum.size()))
    page.replace(at, placeholder.size(), forum);
  return page;
}

// The only Host value the service accepts: the loopback address with the bound port.
std::string host_of(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ServiceHttp, HostHeaderMustNameLoopbackAndBoundPort) {
  int port = service_port();
  std::string good = host_of(port);
  struct host_case {
    const char* what;
    std::string lines;  // header lines, each ending CRLF
    int status;
  } cases[] = {
      {"exact", "Host: " + good + "\r\n", 204},
      {"name in capitals", "HOST: " + good + "\r\n", 204},
      {"name in lower case", "host: " + good + "\r\n", 204},
      {"several spaces skipped", "Host:    " + good + "\r\n", 204},
      {"no space", "Host:" + good + "\r\n", 204},
      {"tab before value", "Host:\t" + good + "\r\n", 403},
      {"space after value", "Host: " + good + " \r\n", 403},
      {"localhost with port", "Host: localhost:" + std::to_string(port) + "\r\n", 403},
      {"address without port", "Host: 127.0.0.1\r\n", 403},
      {"other port", "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", 403},
      {"no host line", "Accept: */*\r\n", 403},
      {"other header ending in host", "X-Host: " + good + "\r\n", 403},
      {"space before colon", "Host : " + good + "\r\n", 403},
      {"first of two decides (good)", "Host: " + good + "\r\nHost: evil.example\r\n", 204},
      {"first of two decides (bad)", "Host: evil.example\r\nHost: " + good + "\r\n", 403},
  };
  for (const auto& c : cases) {
    // The request is built by hand, not with http_get, so each case controls its header lines
    // exactly. The extra CRLF ends the head.
    std::string request = "GET /favicon.ico HTTP/1.1\r\n" + c.lines + "\r\n";
    http_reply r = http_exchange(port, request);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden: bad host") << c.what;
    }
  }
}

TEST(ServiceHttp, ApiNeedsTheExactTokenPiece) {
  int port = service_port();
  std::string token = server_token();
  // The token is 24 characters long, which the "one character less" case relies on when it keeps
  // 23.
  ASSERT_EQ(token.size(), 24u);
  char hex[4];
  // Percent-encodes the token's first byte; for 'a' it gives "%61". hex holds "%XX" and its
  // terminator. The refusal shows that the token is compared as raw text, not decoded.
  std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(token[0]));
  struct token_case {
    const char* what;
    std::string target;
    int status;
  } cases[] = {
      {"no query", "/api/status", 403},
      {"empty query", "/api/status?", 403},
      {"first piece", "/api/status?t=" + token, 200},
      {"later piece", "/api/status?a=1&b=2&t=" + token, 200},
      {"after an empty piece", "/api/status?&t=" + token, 200},
      {"capital T", "/api/status?T=" + token, 403},
      {"one character more", "/api/status?t=" + token + "x", 403},
      {"one character less", "/api/status?t=" + token.substr(0, 23), 403},
      {"percent-encoded", "/api/status?t=" + std::string(hex) + token.substr(1), 403},
      {"inside another name", "/api/status?xt=" + token, 403},
      {"unknown api route with token", "/api/nothing?t=" + token, 404},
      {"unknown api route without token", "/api/nothing", 403},
      {"page needs no token", "/index.html?t=wrong", 200},
  };
  // For /api/ paths the token is checked before the route. An unknown route gets 403 without a
  // token and 404 with one, while the page ignores the token.
  for (const auto& c : cases) {
    http_reply r = http_exchange(port, http_get(port, c.target));
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.raw.substr(0, 300);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden: bad token") << c.what;
    }
  }
}

TEST(ServiceHttp, RoutesAndTheirAnswers) {
  int port = service_port();
  // The expected page is built from its source the way the build embeds it, so a byte comparison
  // catches any change in embedding.
  std::string page = page_source();
  ASSERT_FALSE(page.empty());
  for (const char* target : {"/", "/index.html", "/index.html?lang=en&x=1"}) {
    http_reply r = http_exchange(port, http_get(port, target));
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(page.size()));
    // Uses EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print the whole page.
    EXPECT_TRUE(r.body == page) << target << ": served page differs from its source";
  }

  http_reply icon = http_exchange(port, http_get(port, "/favicon.ico"));
  // Compares the raw reply, which fixes the header order and rules out extra headers.
  EXPECT_EQ(icon.raw,
            "HTTP/1.1 204 No Content\r\nContent-Type: image/x-icon\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");

  std::string host = "Host: " + host_of(port) + "\r\n";
  struct route_case {
    const char* what;
    std::string request;
  } not_found[] = {
      {"lower-case method", "get / HTTP/1.1\r\n" + host + "\r\n"},
      {"HEAD", "HEAD / HTTP/1.1\r\n" + host + "\r\n"},
      {"POST to /", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx"},
      {"GET of the start route", http_get(port, with_token("/api/start"))},
      {"unknown path", http_get(port, "/nothing")},
      {"trailing slash", http_get(port, "/index.html/")},
      {"status by POST", "POST " + with_token("/api/status") + " HTTP/1.1\r\n" + host + "\r\n"},
  };
  // Every request that matches no route exactly gets the same 404, byte for byte. Methods are
  // case-sensitive, HEAD is not routed, and each API route takes one method. Content-Length 9 is
  // the length of "not found".
  for (const auto& c : not_found) {
    http_reply r = http_exchange(port, c.request);
    EXPECT_EQ(r.raw,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 9\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nnot found")
        << c.what;
  }
}

TEST(ServiceHttp, StartRouteMatchesItsPrefix) {
  int port = service_port();
  // No Content-Length: the start handler's own answer shows it was reached.
  for (const char* path : {"/api/start", "/api/startx", "/api/start/more"}) {
    std::string request = "POST " + with_token(path) + " HTTP/1.1\r\nHost: " + host_of(port) +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n";
    http_reply r = http_exchange(port, request);
    EXPECT_EQ(r.status, 411) << path;
    EXPECT_EQ(r.reason, "Length Required");
    EXPECT_EQ(r.body, "missing content-length");
  }
}

TEST(ServiceHttp, OversizedHeads) {
  int port = service_port();
  // A 20000-byte header line pushes the end of the head past 16384 bytes.
  std::string filler = "X-Filler: " + std::string(20000, 'a') + "\r\n";
  // The first 16384 bytes hold the request line and Host: GET still works.
  std::string get = "GET / HTTP/1.1\r\nHost: " + host_of(port) + "\r\n" + filler + "\r\n";
  http_reply page = http_exchange(port, get);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body == page_source());

  // The start route needs the head end within those bytes.
  std::string post = "POST " + with_token("/api/start") + " HTTP/1.1\r\nHost: " + host_of(port) +
                     "\r\nContent-Length: 4\r\n" + filler + "\r\nbody";
  http_reply r = http_exchange(port, post);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad request");

  // A head cut short by the peer is handled as received.
  std::string cut = "POST " + with_token("/api/start") + " HTTP/1.1\r\nHost: " + host_of(port) +
                    "\r\nContent-Length: 4\r\n";
  // The head stops after Content-Length with no blank line. With half_close, the service reads it
  // as all there is.
  r = http_exchange(port, cut, /*half_close=*/true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad request");
}

// The page sends the package's name in the start target: a name as long as
// a file system allows reaches the start route whole, token included; a
// target past what the service reads gets an answer of its own, never the
// token's refusal.
TEST(ServiceHttp, LongTargetsKeepTheirTokenOrAreRefusedAsTooLong) {
  int port = service_port();
  std::string long_name;
  // Each "%E7%8E%8B" is 9 target characters, so the name takes 765 characters of the target.
  for (int i = 0; i < 85; i++) long_name += "%E7%8E%8B";  // 85 × "王": 255 bytes
  std::string host = "Host: " + host_of(port) + "\r\n";
  struct target_case {
    const char* what;
    std::string target;
    int status;
    const char* body;
  } cases[] = {
      // No Content-Length: the start handler's own answer shows it was reached.
      {"255-byte name", with_token("/api/start?mode=repair&name=" + long_name + ".zip"), 411,
       "missing content-length"},
      {"8 KiB target", with_token("/api/start?mode=repair&name=" + std::string(8100, 'a')), 411,
       "missing content-length"},
      {"status after a long piece", with_token("/api/status?x=" + std::string(8000, 'b')), 200, nullptr},
      {"one byte too long", std::string("/api/start?t=") + server_token() + "&name=" + std::string(8192, 'c'), 414,
       "request target too long"},
      {"too long, token last", with_token("/api/start?name=" + std::string(9000, 'd')), 414,
       "request target too long"},
      {"too long, page route", "/index.html?x=" + std::string(9000, 'e'), 414, "request target too long"},
      {"too long for the buffer", with_token("/api/status?x=" + std::string(20000, 'f')), 414,
       "request target too long"},
  };
  // Target lengths with the 24-character token: the 8 KiB case is 8155, the status case 8041, "one
  // byte too long" 8235 and "token last" 9043. The limit therefore lies between 8155 and 8235.
  for (const auto& c : cases) {
    std::string request = "POST " + c.target + " HTTP/1.1\r\n" + host + "\r\n";
    // "POST" is swapped for "GET" by dropping its four letters and keeping the leading space, for
    // the status case and for the cases whose names begin "too long". "one byte too long" stays a
    // POST.
    if (c.status == 200 || std::strncmp(c.what, "too long", 8) == 0) request = "GET" + request.substr(4);
    http_reply r = http_exchange(port, request);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.raw.substr(0, 200);
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    if (c.status == 414) {
      EXPECT_EQ(r.reason, "URI Too Long") << c.what;
    }
  }
  // A long target that fits still needs the right Host; one too long is
  // refused as such whatever its Host.
  http_reply foreign = http_exchange(
      port, "GET /api/status?x=" + std::string(8000, 'g') + " HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "forbidden: bad host");
  foreign = http_exchange(
      port, "GET /api/status?x=" + std::string(9000, 'g') + " HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(foreign.status, 414);
}

TEST(ServiceHttp, HeadArrivingInPiecesIsJoined) {
  int port = service_port();
  int sock = http_connect(port);
  ASSERT_GE(sock, 0);
  std::string request = http_get(port, "/favicon.ico");
  // Sends five-byte pieces with 2 ms pauses, so the head arrives over many reads. A 60-byte
  // request takes 12 sends.
  for (size_t i = 0; i < request.size(); i += 5) {
    ASSERT_TRUE(http_send(sock, request.substr(i, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  http_reply r = http_read_reply(sock);
  close(sock);
  EXPECT_EQ(r.status, 204);
}

// True when the peer has neither answered nor closed the connection yet.
bool still_waiting(int sock) {
  // With a zero time-out, poll returns at once. It returns 0 only when nothing is readable, and a
  // reply or a close both make it return 1.
  pollfd fd = {sock, POLLIN, 0};
  return poll(&fd, 1, 0) == 0;
}

TEST(ServiceHttp, SilentClientIsDroppedAndOthersServedMeanwhile) {
  int port = service_port();
  int silent = http_connect(port);
  ASSERT_GE(silent, 0);
  // The silent connection is opened first and never sends.
  auto start = std::chrono::steady_clock::now();
  // Served at once, not behind the silent one.
  http_reply next = http_exchange(port, http_get(port, "/favicon.ico"));
  EXPECT_EQ(next.status, 204);
  // The silent connection is still open after the other request was served, so that request was
  // not queued behind it.
  EXPECT_TRUE(still_waiting(silent));
  // Waits up to 5 s for the service to drop the connection without a reply. At least 1000 ms must
  // pass, below the 1.5 s time-out set in service_port.
  http_reply dropped = http_read_reply(silent, 5000);
  close(silent);
  EXPECT_FALSE(dropped.answered) << dropped.raw;
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
}

TEST(ServiceHttp, TricklingHeadHoldsUpNobodyAndEndsAtItsDeadline) {
  int port = service_port();
  // Every byte comes well within the receive time-out; only the deadline
  // of the whole head can end it.
  trickle_client slow(port, "GET /favicon.ico HTTP/1.1\r\nHost: " + host_of(port) + "\r\nX-Slow: ");
  // 200 ms lets several bytes arrive at the default 50 ms interval, so the head is mid-way when
  // the status requests run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; i++) {
    http_reply status = http_exchange(port, http_get(port, with_token("/api/status")));
    EXPECT_EQ(status.status, 200);
  }
  EXPECT_TRUE(still_waiting(slow.sock()));
  // The head as received by then is handled as the whole request.
  http_reply r = http_read_reply(slow.sock(), 10000);
  // Stopped only after the reply, so bytes keep coming until the deadline ends the head.
  slow.stop();
  EXPECT_EQ(r.status, 204) << r.raw;
}

TEST(ServiceHttp, ClientThatClosesAtOnceGetsNothingAndHarmsNothing) {
  int port = service_port();
  int sock = http_connect(port);
  ASSERT_GE(sock, 0);
  // Closes without sending anything. The next request must still get 204, so the service kept
  // running.
  close(sock);
  EXPECT_EQ(http_exchange(port, http_get(port, "/favicon.ico")).status, 204);
}

}  // namespace
