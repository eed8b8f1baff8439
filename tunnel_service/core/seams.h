// What the connect sequence and the node walk use of the WireGuard tunnel and
// of the ladder round, in wg's and ladder's own types: the engine is built on
// these, the real tunnel is plugged in by seams.cpp (the real round is
// ladder::run), and tests give fakes.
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
#include "ladder/round.h"
#include "logx/logx.h"
#include "telemetry/recorder.h"
#include "wg/packet_device.h"
#include "wg/probe.h"
#include "wg/socket_binding.h"
#include "wg/tunnel.h"

namespace orv::core {

// The session's running WireGuard device.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::string endpoint() const = 0;
  virtual base::Status setEndpoint(const std::string& endpoint) = 0;
  virtual base::Status replacePeer(const std::string& endpoint, const wg::PublicKey& peer) = 0;
  virtual base::Status rehandshake() = 0;
  virtual base::Status kick() = 0;
  virtual wg::Stats stats() = 0;
  // True once a handshake newer than `start` (less 1 s) is seen; restarts the
  // handshake after every `step` without one; false when the context ends.
  virtual bool awaitHandshake(const base::Context& ctx, base::WallTime start, std::chrono::nanoseconds step) = 0;
  virtual wg::ProbeVerdict probe(const base::Context& ctx, const wg::IpAddr& tunnel_ip, const wg::IpAddr& dns,
                                 std::chrono::nanoseconds timeout) = 0;
  virtual void close() = 0;
};

// Brings a tunnel up on the host's packet device. On failure the packet
// device is closed.
using TunnelUp = std::function<base::Result<std::shared_ptr<Tunnel>>(std::shared_ptr<wg::PacketDevice> tun,
                                                                     logx::Logger log, wg::TunnelConfig cfg)>;

// One knock on an entry point, as a network change makes it.
using KnockOnce = std::function<ladder::KnockResult(const base::Context& ctx, const ladder::KnockParams& params)>;

// Runs a round (ladder::run); never fails.
using RunRound = std::function<ladder::Outcome(const base::Context& ctx, const ladder::Round& round)>;

// The real tunnel, timed by `clock` (none = the system clock); its binding
// reports its port to the bridges' sender check.
TunnelUp realTunnelUp(base::Clock* clock);

}  // namespace orv::core
