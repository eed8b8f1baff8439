// The engine's tunnel seam on the real WireGuard tunnel.
#include "core/seams.h"

#include <utility>

#include "ladder/local_ports.h"
#include "wg/default_binding.h"
#include "wg/tunnel.h"

namespace orv::core {

namespace {

class RealTunnel final : public Tunnel {
 public:
  explicit RealTunnel(std::shared_ptr<wg::Tunnel> t) : t_(std::move(t)) {}

  std::string Endpoint() const override { return t_->Endpoint(); }
  base::Status SetEndpoint(const std::string& endpoint) override { return t_->SetEndpoint(endpoint); }
  base::Status ReplacePeer(const std::string& endpoint, const wg::PublicKey& peer) override {
    return t_->ReplacePeer(endpoint, peer);
  }
  base::Status Rehandshake() override { return t_->Rehandshake(); }
  base::Status Kick() override { return t_->Kick(); }
  wg::Stats Stats() override { return t_->Stats(); }
  bool AwaitHandshake(const base::Context& ctx, base::WallTime start, std::chrono::nanoseconds step) override {
    return t_->AwaitHandshake(ctx, start, step);
  }
  wg::ProbeVerdict Probe(const base::Context& ctx, const wg::IpAddr& tunnel_ip, const wg::IpAddr& dns,
                         std::chrono::nanoseconds timeout) override {
    return t_->Probe(ctx, tunnel_ip, dns, timeout);
  }
  void Close() override { t_->Close(); }

 private:
  std::shared_ptr<wg::Tunnel> t_;
};

}  // namespace

TunnelUp RealTunnelUp(base::Clock* clock) {
  return [clock](std::shared_ptr<wg::PacketDevice> tun, logx::Logger log,
                 wg::TunnelConfig cfg) -> base::Result<std::shared_ptr<Tunnel>> {
    // The bridge on 127.0.0.1 takes datagrams only from ports it knows as ours.
    cfg.Bind = ladder::TrackPorts(cfg.Bind ? std::move(cfg.Bind) : std::make_shared<wg::DefaultBinding>(),
                                  ladder::ServicePorts());
    wg::TunnelOptions opts;
    opts.Clock = clock;
    auto up = wg::Tunnel::Up(std::move(tun), log, std::move(cfg), opts);
    if (!up.ok()) return up.error();
    return std::shared_ptr<Tunnel>(std::make_shared<RealTunnel>(std::move(*up)));
  };
}

}  // namespace orv::core
