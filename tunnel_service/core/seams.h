// What the connect sequence and the node walk use of the WireGuard tunnel and
// of the ladder round, as narrow interfaces: the engine is built on these, the
// real ones are plugged in by real_parts.cpp, and tests give fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "core/hooks.h"
#include "ladder/bridge.h"
#include "ladder/knock.h"
#include "ladder/memory.h"
#include "logx/logx.h"
#include "telemetry/recorder.h"
#include "wg/packet_device.h"
#include "wg/socket_binding.h"

namespace orv::core {

struct TunnelStats {
  base::WallTime LastHandshake{};  // zero when no handshake completed
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};

struct TunnelConfig {
  base::crypto::Secret PrivateKey;  // 32 bytes
  std::string PeerPublicKey;        // 32 bytes
  std::string Endpoint;             // "host:port": an entry point or a bridge's local address
  int64_t Keepalive = 0;            // seconds
  uint32_t Fwmark = 0;
  std::shared_ptr<wg::SocketBinding> Bind;  // none: the default binding
  std::function<base::Status(wg::SocketBinding&)> Protect;
  bool DisableRoaming = false;
};

// The session's running WireGuard device.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::string Endpoint() const = 0;
  virtual base::Status SetEndpoint(const std::string& endpoint) = 0;
  // `peer_key` is 32 raw bytes.
  virtual base::Status ReplacePeer(const std::string& endpoint, const std::string& peer_key) = 0;
  virtual base::Status Rehandshake() = 0;
  virtual base::Status Kick() = 0;
  virtual TunnelStats Stats() = 0;
  // True once a handshake newer than `start` (less 1 s) is seen; restarts the
  // handshake after every `step` without one; false when the context ends.
  virtual bool AwaitHandshake(const base::Context& ctx, base::WallTime start, std::chrono::nanoseconds step) = 0;
  // 0 useful (a DNS answer came back), 1 nothing came back, 2 answers but no
  // DNS answer.
  virtual int Probe(const base::Context& ctx, const wg::IpAddr& tunnel_ip, const wg::IpAddr& dns,
                    std::chrono::nanoseconds timeout) = 0;
  virtual void Close() = 0;
};

// Brings a tunnel up on the host's packet device. On failure the packet
// device is closed.
using TunnelUp = std::function<base::Result<std::shared_ptr<Tunnel>>(std::shared_ptr<wg::PacketDevice> tun,
                                                                     logx::Logger log, TunnelConfig cfg)>;

// The answer of the TLS refresh hook of a round: a new TLS entry and token.
struct TLSRefresh {
  std::optional<catalog::TLSEntry> entry;
  std::string token;
  bool ok = false;
};
// Called by a round at most once, after the bridge failed at stage "pin"
// (refresh the catalogue) or "upgrade" (refresh the access grant).
using RefreshHook = std::function<TLSRefresh(const base::Context& ctx, const std::string& stage)>;

// One ladder round on one node.
struct RoundInput {
  catalog::Node node;
  std::string token;                 // the grant's TLS token; empty when none
  ladder::Memory* memory = nullptr;  // none for a chain node
  std::string networkKey;
  // For the knocks: the device's tunnel key and the node's key (32 bytes each).
  base::crypto::Secret privateKey;
  std::string nodeKey;
  SocketHooks sockets;
  ControlHook control;
  std::function<std::string(const std::string&)> resolve;
  RefreshHook refresh;
  bool onlyTLS = false;
  std::function<void(std::string_view name, const std::map<std::string, std::string>& params)> onEvent;
  logx::Logger log;
};

struct RoundResult {
  bool ok = false;
  std::string endpoint;  // for the tunnel: the entry point or the bridge's local address
  std::string path;      // "wg" or "tls"
  int port = 0;
  std::string transport;               // "udp" or "tcp"
  std::string reason;                  // "probe_pick", "tls_remembered", "tls_after_udp"
  std::shared_ptr<ladder::Link> link;  // the open bridge on the TLS path; the caller owns it
  std::vector<telemetry::TraceStep> trace;
  std::vector<std::string> hits;
  std::vector<std::string> misses;
  std::string errorText;  // set when the TLS step failed to open the bridge

  // "hits=<a,b|-> miss=<c,d|->"
  std::string ProbeReason() const;
};

// One knock on an entry point, as a network change makes it.
using KnockOnce = std::function<ladder::KnockResult(const base::Context& ctx, const ladder::KnockParams& params)>;

// Runs a round; never fails.
using RunRound = std::function<RoundResult(const base::Context& ctx, const RoundInput& round)>;

// The real tunnel and ladder round, timed by `clock` (none = the system
// clock); knocks that are still stopping when a round returns finish in `tasks`.
TunnelUp RealTunnelUp(base::Clock* clock);
RunRound RealRunRound(base::Clock* clock, base::TaskGroup* tasks);

}  // namespace orv::core
