/*
 * Runs the transport against a real loopback socket and checks that HTTP 1xx answers are skipped
 * until the final one arrives. A server thread accepts one connection, reads the request's headers
 * and writes a whole script of answers in one send, while the test body sends a GET to its port
 * and compares the result with the last answer in the script. Destroying the server joins its
 * thread, so a client has to connect to each server first.
 */
#include "hub/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "base/dial.h"

namespace orv::hub::detail {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server that takes one request and writes a fixed answer.
class ScriptedServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname() reads it back. The
  // socket listens before the constructor returns, so a client can connect even if the thread has
  // not reached accept4() yet.
  explicit ScriptedServer(std::string answer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_.get(), 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string got;
      char buf[4096];
      // The blank line ends the request, as this GET carries no body. It may arrive split over two
      // reads, hence the search through everything received so far.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      ::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~ScriptedServer() { thread_.join(); }
  uint16_t port() const { return port_; }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

base::Result<Response> get(uint16_t port) {
  auto transport =
      newTransport([](const base::Context& ctx, const std::string& network,
                      const std::string& address) { return base::dialTcp(ctx, network, address, {.limit = 10s}); },
                   "");
  Request req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/x";
  req.parsed = parseUrl(req.url).value();
  return transport->roundTrip(base::Context::background(), req);
}

// Interim answers are read past; the final one is the answer.
TEST(TransportTest, InterimAnswersAreReadPast) {
  struct Case {
    const char* name;
    std::string script;
    int status;
    std::string body;
  };
  const std::string final200 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok";
  const Case cases[] = {
      {"final only", final200, 200, "ok"},
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + final200, 200, "ok"},
      {"continue", "HTTP/1.1 100 Continue\r\n\r\n" + final200, 200, "ok"},
      {"several", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </b>\r\n\r\n" + final200, 200, "ok"},
      {"an error after hints",
       "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 503,
       "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto r = get(server.port());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->body_error.has_value());
    // Link is sent only in interim answers, so an empty value shows that their headers were not
    // merged into the final ones. The 503 script has no X-Final.
    if (c.status == 200) {
      EXPECT_EQ(r->headers.get("X-Final"), "yes");
      EXPECT_EQ(r->headers.get("Link"), "");
    }
  }
}

}  // namespace
}  // namespace orv::hub::detail
