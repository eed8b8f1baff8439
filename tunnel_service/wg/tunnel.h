// The session's WireGuard tunnel: one device on the host's packet device
// (behind a packet tap), with exactly one peer, the node, whose allowed
// addresses cover everything. Later nodes, recoveries and network changes
// only change its peer or its sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "logx/logx.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/packet_device.h"
#include "wg/probe.h"
#include "wg/socket_binding.h"
#include "wg/tap.h"

namespace orv::wg {

struct TunnelConfig {
  wg::PrivateKey private_key;   // the identity's tunnel key
  PublicKey peer_public_key{};  // the node's key
  // "host:port": a UDP entry point, or the local address of a TLS bridge.
  std::string endpoint;
  int keepalive = 0;                    // persistent keepalive, seconds; 0 sends none
  uint32_t fwmark = 0;                  // 0: no mark
  std::shared_ptr<SocketBinding> bind;  // none: the device's default binding
  // Keeps the binding's sockets out of the tunnel.
  std::function<base::Status(SocketBinding&)> protect;
  bool disable_roaming = false;
};

struct Stats {
  base::WallTime last_handshake{};  // the epoch when no handshake has completed
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

// Not in TunnelConfig because they are the engine's, not the node's.
struct TunnelOptions {
  base::Clock* clock = nullptr;  // device timers, handshake polls, probe rounds; none = the system clock
  std::string probe_name = std::string(kDefaultProbeName);  // the probe's DNS question
};

class Tunnel {
 public:
  // Wraps `tun` in a tap, creates the device and configures the peer; the
  // first handshake leaves at once when Keepalive is set. On failure
  // everything (device, tap, `tun`, binding) is closed.
  static base::Result<std::shared_ptr<Tunnel>> up(std::shared_ptr<PacketDevice> tun, const logx::Logger& log,
                                                  TunnelConfig cfg, TunnelOptions opts = {});
  ~Tunnel();  // closes
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  std::string endpoint() const;
  // Re-points the current peer and sends keepalives over a current session.
  base::Status setEndpoint(const std::string& endpoint);
  // A fresh peer in place of the old one; its handshake starts at once when
  // the tunnel has a keepalive.
  base::Status replacePeer(const std::string& endpoint, const PublicKey& peer);
  // The peer replaced by itself: forgets its sessions and handshakes anew.
  base::Status rehandshake();
  // New sockets (a failure to get them is only logged), the endpoint
  // re-applied and keepalives sent.
  base::Status kick();

  // The device's counters and last handshake; all zero when unreadable.
  wg::Stats stats() const;
  // True once a handshake completed after start - 1 s; false when ctx ends.
  bool waitHandshake(const base::Context& ctx, base::WallTime start) const;
  // WaitHandshake, restarting the handshake after every `step` without one.
  bool awaitHandshake(const base::Context& ctx, base::WallTime start, std::chrono::nanoseconds step);
  ProbeVerdict probe(const base::Context& ctx, const IpAddr& tunnel_ip, const IpAddr& dns,
                     std::chrono::nanoseconds timeout);

  // The binding in use: the one given in TunnelConfig, or the default one.
  std::shared_ptr<SocketBinding> bind() const { return bind_; }
  void close();

  // For tests and diagnostics; never for configuration changes, which go
  // through the methods above.
  const wg::Device& device() const { return *dev_; }

 private:
  Tunnel() = default;
  // The current peer pointed at `endpoint`; mu_ held.
  base::Status repoint(const std::string& endpoint);

  std::unique_ptr<wg::Device> dev_;
  std::shared_ptr<Tap> tap_;
  std::shared_ptr<SocketBinding> bind_;
  logx::Logger log_;       // "wg", or empty
  mutable std::mutex mu_;  // peer_ and endpoint_; held across each configuration write
  PublicKey peer_{};
  std::string endpoint_;
  int keepalive_ = 0;

  base::Clock* clock_ = nullptr;
  std::string probe_name_;
  std::atomic<bool> closed_{false};
};

}  // namespace orv::wg
