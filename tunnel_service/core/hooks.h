// The engine's platform seam: the only ways the engine reaches the machine.
// The service host fills these in; every one may be absent and every use
// checks for it. On this platform the host sets open_tun, sockets.new_bind,
// control, memory and release_memory; resolve, prepare_resolve, sockets.protect and
// sockets.fwmark serve platforms that must mark or protect each socket, or
// rewrite literal IPv4 addresses on an IPv6-only network, and stay unset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ladder/knock.h"
#include "wg/packet_device.h"
#include "wg/socket_binding.h"

namespace orv::core {

// What the tunnel interface is created with (JSON: "address", "dns", "mtu").
struct TunSettings {
  std::string address;           // the grant's tunnel address
  std::vector<std::string> dns;  // the grant's DNS servers
  int mtu = 1280;

  bool operator==(const TunSettings&) const = default;
};
base::json::Ordered to_json(const TunSettings& t);

// What PrepareResolve did with the catalogue's addresses.
struct ResolveReport {
  std::string outcome;
  int64_t millis = 0;
  int64_t addresses = 0;
  int64_t synthesized = 0;
  int64_t failed = 0;  // left as written
  std::string net_type;
  std::string why;
};

// How the WireGuard UDP sockets of knocks and tunnels are made: protect,
// fwmark (0 = none) and new_bind (none = the default binding).
using SocketHooks = ladder::SocketHooks;

// Applied to every TCP socket the engine dials (API, TLS bridge, latency)
// before it connects. `network` is "tcp4" or "tcp6", `address` "ip:port".
using ControlHook = std::function<base::Status(const std::string& network, const std::string& address, int fd)>;

struct Hooks {
  // Creates the tunnel interface; called on the first tunnel of a session.
  // A connect without it fails.
  std::function<base::Result<std::shared_ptr<wg::PacketDevice>>(const TunSettings&)> open_tun;
  SocketHooks sockets;
  ControlHook control;
  // Rewrites a literal "ip:port" before it is dialled.
  std::function<std::string(const std::string& host_port)> resolve;
  // Prepares address synthesis for the catalogue's addresses: (report, reported).
  std::function<std::pair<ResolveReport, bool>(const std::vector<std::string>& host_ports)> prepare_resolve;
  // (process footprint, available memory) in bytes.
  std::function<std::pair<uint64_t, uint64_t>()> memory;
  // Hands memory that the allocator keeps after an ended session back to the
  // system; called once at the end of every teardown.
  std::function<void()> release_memory;
};

}  // namespace orv::core
