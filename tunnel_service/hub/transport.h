// The HTTP/1.1 client under hub::Client: one connection per request, closed
// after the answer. Kept apart so that only transport.cpp sees Asio and Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hub/hub.h"

namespace orv::hub::detail {

inline constexpr size_t kMaxBody = 8u << 20;

// The parts of an absolute URL the transport needs.
struct Url {
  std::string scheme;     // lower-cased
  std::string host;       // without brackets
  std::string authority;  // host[:port] as written (the Host header)
  uint16_t port = 0;      // the given port or the scheme's default
  std::string target;     // path and query, at least "/"
};
// Errors for texts that cannot be a request URL: no scheme, no host, a bad port.
base::Result<Url> parseUrl(std::string_view text);

struct Request {
  std::string method;
  std::string url;  // the full text, for error messages
  Url parsed;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;                       // at most kMaxBody bytes
  std::optional<base::Error> body_error;  // the answer came, its body did not
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request on a new connection made by the dialer. The context
  // bounds the whole exchange; the TLS handshake has 10 s and the answer's
  // headers 15 s once the request is written.
  virtual base::Result<Response> roundTrip(const base::Context& ctx, const Request& req) = 0;
};

std::unique_ptr<Transport> newTransport(DialFunc dial, std::string extra_ca_pem);

}  // namespace orv::hub::detail
