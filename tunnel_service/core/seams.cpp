// The engine's tunnel seam on the real WireGuard tunnel.
#include "core/seams.h"

#include <utility>

#include "ladder/local_ports.h"
#include "wg/default_binding.h"
#include "wg/tunnel.h"

namespace orv::core {

namespace {

// Adapts wg::Tunnel to the engine's interface by forwarding each call unchanged, so errors and
// verdicts reach the caller as the tunnel gave them.
class RealTunnel final : public Tunnel {
 public:
  explicit RealTunnel(std::shared_ptr<wg::Tunnel> t) : t_(std::move(t)) {}

  std::string endpoint() const override { return t_->endpoint(); }
  base::Status setEndpoint(const std::string& endpoint) override { return t_->setEndpoint(endpoint); }
  base::Status replacePeer(const std::string& endpoint, const wg::PublicKey& peer) override {
    return t_->replacePeer(endpoint, peer);
  }
  base::Status rehandshake() override { return t_->rehandshake(); }
  base::Status kick() override { return t_->kick(); }
  wg::Stats stats() override { return t_->stats(); }
  bool awaitHandshake(const base::Context& ctx, base::WallTime start, std::chrono::nanoseconds step) override {
    return t_->awaitHandshake(ctx, start, step);
  }
  wg::ProbeVerdict probe(const base::Context& ctx, const wg::IpAddr& tunnel_ip, const wg::IpAddr& dns,
                         std::chrono::nanoseconds timeout) override {
    return t_->probe(ctx, tunnel_ip, dns, timeout);
  }
  // Closes the device but keeps the reference; the object itself goes when its last holder lets
  // go.
  void close() override { t_->close(); }

 private:
  std::shared_ptr<wg::Tunnel> t_;
};

}  // namespace

// The returned function keeps the bare clock pointer, so a clock given here must outlive it.
TunnelUp realTunnelUp(base::Clock* clock) {
  // A binding already set in cfg is kept and wrapped; only an empty one is replaced by a
  // DefaultBinding.
  return [clock](std::shared_ptr<wg::PacketDevice> tun, logx::Logger log,
                 wg::TunnelConfig cfg) -> base::Result<std::shared_ptr<Tunnel>> {
    // The bridge on 127.0.0.1 takes datagrams only from ports it knows as ours.
    cfg.bind = ladder::trackPorts(cfg.bind ? std::move(cfg.bind) : std::make_shared<wg::DefaultBinding>(),
                                  ladder::servicePorts());
    wg::TunnelOptions opts;
    opts.clock = clock;
    // Hands over the packet device and the configuration, so the binding has to be wrapped before
    // this call.
    auto up = wg::Tunnel::up(std::move(tun), log, std::move(cfg), opts);
    if (!up.ok()) return up.error();
    // Converted to the interface pointer here, since the result holds that type and not the
    // adapter's.
    return std::shared_ptr<Tunnel>(std::make_shared<RealTunnel>(std::move(*up)));
  };
}

}  // namespace orv::core
