// The engine's seams on the real WireGuard tunnel and ladder round.
#include <algorithm>
#include <utility>

#include "core/seams.h"
#include "ladder/knock.h"
#include "ladder/local_ports.h"
#include "ladder/round.h"
#include "wg/default_binding.h"
#include "wg/tunnel.h"

namespace orv::core {

namespace {

// Takes raw key bytes, not encoded text. At most k.size() bytes are copied and the remainder stays
// zero, so neither buffer is overrun.
wg::PublicKey public_key(const std::string& raw) {
  wg::PublicKey k{};
  std::copy_n(raw.begin(), std::min(raw.size(), k.size()), k.begin());
  return k;
}

// Puts the wg tunnel behind the engine's Tunnel interface. Calls go straight through; only the
// peer key and the stats change form on the way. Close() keeps the shared pointer, so later calls
// still reach the same object.
class RealTunnel final : public Tunnel {
 public:
  explicit RealTunnel(std::shared_ptr<wg::Tunnel> t) : t_(std::move(t)) {}

  std::string Endpoint() const override { return t_->Endpoint(); }
  base::Status SetEndpoint(const std::string& endpoint) override { return t_->SetEndpoint(endpoint); }
  base::Status ReplacePeer(const std::string& endpoint, const std::string& peer_key) override {
    return t_->ReplacePeer(endpoint, public_key(peer_key));
  }
  base::Status Rehandshake() override { return t_->Rehandshake(); }
  base::Status Kick() override { return t_->Kick(); }
  TunnelStats Stats() override {
    wg::Stats s = t_->Stats();
    return TunnelStats{s.LastHandshake, s.RxBytes, s.TxBytes};
  }
  bool AwaitHandshake(const base::Context& ctx, base::WallTime start, std::chrono::nanoseconds step) override {
    return t_->AwaitHandshake(ctx, start, step);
  }
  int Probe(const base::Context& ctx, const wg::IpAddr& tunnel_ip, const wg::IpAddr& dns,
            std::chrono::nanoseconds timeout) override {
    return t_->Probe(ctx, tunnel_ip, dns, timeout);
  }
  void Close() override { t_->Close(); }

 private:
  std::shared_ptr<wg::Tunnel> t_;
};

}  // namespace

// Returns a function that brings up one tunnel per call. It holds the clock as a bare pointer, so
// the clock has to outlive the function.
TunnelUp RealTunnelUp(base::Clock* clock) {
  return [clock](std::shared_ptr<wg::PacketDevice> tun, logx::Logger log,
                 TunnelConfig cfg) -> base::Result<std::shared_ptr<Tunnel>> {
    wg::TunnelConfig wc;
    wc.PrivateKey = wg::PrivateKey(wg::ByteView(cfg.PrivateKey.data(), cfg.PrivateKey.size()));
    wc.PeerPublicKey = public_key(cfg.PeerPublicKey);
    // cfg came by value, so its members can be moved out without touching the caller's copy.
    wc.Endpoint = std::move(cfg.Endpoint);
    wc.Keepalive = static_cast<int>(cfg.Keepalive);
    wc.Fwmark = cfg.Fwmark;
    // The bridge on 127.0.0.1 takes datagrams only from ports it knows as ours.
    wc.Bind = ladder::TrackPorts(cfg.Bind ? std::move(cfg.Bind) : std::make_shared<wg::DefaultBinding>(),
                                 ladder::ServicePorts());
    wc.Protect = std::move(cfg.Protect);
    wc.DisableRoaming = cfg.DisableRoaming;
    wg::TunnelOptions opts;
    opts.Clock = clock;
    auto up = wg::Tunnel::Up(std::move(tun), log, std::move(wc), opts);
    // The wg error goes back unchanged, and no RealTunnel is made.
    if (!up.ok()) return up.error();
    return std::shared_ptr<Tunnel>(std::make_shared<RealTunnel>(std::move(*up)));
  };
}

// Returns a function that plays one ladder round per call, with a new prober and Round each time,
// and moves the result into the engine's type. Clock and task group are borrowed and must outlive
// the function.
RunRound RealRunRound(base::Clock* clock, base::TaskGroup* tasks) {
  return [clock, tasks](const base::Context& ctx, const RoundInput& in) {
    auto prober = std::make_shared<ladder::WGProber>();
    prober->PrivateKey = in.privateKey;
    prober->NodePublicKey = in.nodeKey;
    prober->Sockets = in.sockets;
    prober->Control = in.control;
    prober->Clock = clock;
    prober->Tasks = tasks;

    ladder::Round r;
    r.node = in.node;
    r.token = in.token;
    r.memory = in.memory;
    r.networkKey = in.networkKey;
    r.prober = std::move(prober);
    r.resolve = in.resolve;
    // Left empty when the engine gave none: a wrapper would look set and then throw
    // std::bad_function_call when called.
    if (in.refresh) {
      // Captures its own copy of the callback, because in is only a reference to the caller's
      // input.
      r.refresh = [refresh = in.refresh](const base::Context& c, const std::string& stage) {
        TLSRefresh got = refresh(c, stage);
        return ladder::Refreshed{std::move(got.entry), std::move(got.token), got.ok};
      };
    }
    r.onlyTLS = in.onlyTLS;
    r.onEvent = in.onEvent;
    r.log = in.log;
    r.clock = clock;

    // A round that fails is told by ok, reason and errorText, not by an error return.
    ladder::Outcome o = ladder::Run(ctx, r);
    RoundResult out;
    out.ok = o.ok;
    out.endpoint = std::move(o.endpoint);
    out.path = std::move(o.path);
    out.port = static_cast<int>(o.port);
    out.transport = std::move(o.transport);
    out.reason = std::move(o.reason);
    out.link = std::move(o.link);
    out.trace = std::move(o.trace);
    out.hits = std::move(o.hits);
    out.misses = std::move(o.misses);
    out.errorText = std::move(o.errorText);
    return out;
  };
}

}  // namespace orv::core
