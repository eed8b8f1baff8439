// The one way the service opens a TCP connection outside the tunnel: the API
// client, the engine's API hook and latency probes, the TLS bridge. Host names
// are looked up within the same limit and context as the connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace orv::base {

// Applied to every socket before it connects. `network` is "tcp4" or "tcp6",
// `address` "ip:port" ("[ip]:port" for IPv6).
using DialControl = std::function<Status(const std::string& network, const std::string& address, int fd)>;

struct DialOptions {
  // Bounds the lookup and the connects together; zero leaves it to the context.
  std::chrono::nanoseconds limit{0};
  DialControl control{};
  Clock* clock = nullptr;  // measures `limit`; none = the machine clock
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals); `network` is
// "tcp", "tcp4" or "tcp6". The addresses of a host name are tried in turn.
// The socket returned is blocking. Errors read "dial tcp: lookup <host>: ...",
// "dial tcp <ip:port>: connect: ..." and, when the limit or the context ends
// the dial, "...: i/o timeout" or "...: operation was canceled" with the
// context's error in the chain.
Result<UniqueFd> dialTcp(const Context& ctx, const std::string& network, const std::string& address,
                         const DialOptions& options = {});

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};
// "host:port" split at its last colon; nothing without a decimal port up to 65535.
std::optional<HostPort> splitHostPort(std::string_view address);

}  // namespace orv::base
