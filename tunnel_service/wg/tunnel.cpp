#include "wg/tunnel.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "base/error.h"
#include "wg/default_binding.h"

namespace orv::wg {

using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakePoll = 50ms;
constexpr auto kHandshakeSlack = 1s;

// The device's failures, at warn; its verbose lines are dropped.
logx::Logger device_logger(const logx::Logger& log) {
  if (!log) return {};
  return logx::Logger([log](logx::Level level, std::string_view text) {
    if (level >= logx::Level::Warn) log(logx::Level::Warn, text);
  });
}

// The peer's allowed addresses: everything.
std::vector<Prefix> everything() { return {*Prefix::parse("0.0.0.0/0"), *Prefix::parse("::/0")}; }

}  // namespace

base::Result<std::shared_ptr<Tunnel>> Tunnel::Up(std::shared_ptr<PacketDevice> tun, const logx::Logger& log,
                                                 TunnelConfig cfg, TunnelOptions opts) {
  std::shared_ptr<Tunnel> t(new Tunnel());
  if (log) t->log_ = log.With("wg");
  t->clock_ = opts.Clock != nullptr ? opts.Clock : &base::MachineClock();
  t->probe_name_ = std::move(opts.ProbeName);

  t->bind_ = cfg.Bind ? std::move(cfg.Bind) : std::make_shared<DefaultBinding>();
  t->tap_ = NewTap(std::move(tun));
  t->dev_ = Device::create(t->tap_, t->bind_, device_logger(t->log_), DeviceOptions{.clock = t->clock_});
  if (cfg.DisableRoaming) t->dev_->disable_roaming();

  // Closing the device closes the tap, the packet device beneath it and the binding.
  auto fail = [&](const base::Error& cause, std::string_view what) -> base::Error {
    (void)t->dev_->close();
    t->closed_ = true;
    return base::wrap(cause, what);
  };

  {
    auto ep = t->bind_->parse_endpoint(cfg.Endpoint);
    if (!ep) return fail(ep.error(), "wg: configuration refused");
    DeviceConfig first;
    first.private_key = cfg.PrivateKey;
    if (cfg.Fwmark != 0) first.fwmark = cfg.Fwmark;
    first.replace_peers = true;
    PeerConfig& peer = first.peers.emplace_back();
    peer.public_key = cfg.PeerPublicKey;
    peer.endpoint = *ep;
    peer.allowed_ips = everything();
    if (auto st = t->dev_->configure(first); !st) return fail(st.error(), "wg: configuration refused");
  }
  if (auto st = t->dev_->up(); !st) return fail(st.error(), "wg: device did not come up");
  if (cfg.Protect) {
    if (auto st = cfg.Protect(*t->bind_); !st) {
      return fail(st.error(), "wg: sockets could not be kept out of the tunnel");
    }
  }
  // On the running device the keepalive sends the first keepalive, and with
  // it the first handshake, at once.
  if (cfg.Keepalive < 0 || cfg.Keepalive > std::numeric_limits<uint16_t>::max()) {
    return fail(base::errorf("{} s is outside 0-65535", cfg.Keepalive), "wg: keepalive refused");
  }
  DeviceConfig keepalive;
  PeerConfig& peer = keepalive.peers.emplace_back();
  peer.public_key = cfg.PeerPublicKey;
  peer.update_only = true;
  peer.persistent_keepalive = static_cast<uint16_t>(cfg.Keepalive);
  if (auto st = t->dev_->configure(keepalive); !st) return fail(st.error(), "wg: keepalive refused");

  t->peer_ = cfg.PeerPublicKey;
  t->endpoint_ = cfg.Endpoint;
  t->keepalive_ = cfg.Keepalive;
  t->log_.Infof("device up → {} keepalive={}s", cfg.Endpoint, cfg.Keepalive);
  return t;
}

Tunnel::~Tunnel() {
  if (dev_) (void)dev_->close();
}

std::string Tunnel::Endpoint() const {
  std::lock_guard lk(mu_);
  return endpoint_;
}

base::Status Tunnel::SetEndpoint(const std::string& endpoint) {
  {
    std::lock_guard lk(mu_);
    if (auto st = repoint(endpoint); !st) {
      return base::wrap_text(st.error(), fmt::format("wg: endpoint {} refused: {}", endpoint, st.error()));
    }
    endpoint_ = endpoint;
    dev_->send_keepalives();
  }
  log_.Infof("endpoint → {}", endpoint);
  return {};
}

base::Status Tunnel::ReplacePeer(const std::string& endpoint, const PublicKey& peer) {
  {
    std::lock_guard lk(mu_);
    auto ep = bind_->parse_endpoint(endpoint);
    if (!ep) return base::wrap(ep.error(), "wg: peer replacement refused");
    DeviceConfig cfg;
    cfg.replace_peers = true;
    PeerConfig& p = cfg.peers.emplace_back();
    p.public_key = peer;
    p.endpoint = *ep;
    p.allowed_ips = everything();
    p.persistent_keepalive = static_cast<uint16_t>(keepalive_);
    if (auto st = dev_->configure(cfg); !st) return base::wrap(st.error(), "wg: peer replacement refused");
    peer_ = peer;
    endpoint_ = endpoint;
  }
  log_.Infof("peer replaced → {}", endpoint);
  return {};
}

base::Status Tunnel::Rehandshake() {
  PublicKey peer;
  std::string endpoint;
  {
    std::lock_guard lk(mu_);
    peer = peer_;
    endpoint = endpoint_;
  }
  return ReplacePeer(endpoint, peer);
}

base::Status Tunnel::Kick() {
  std::optional<base::Error> rebind_failed;
  base::Status st;
  {
    std::lock_guard lk(mu_);
    if (auto r = dev_->rebind(); !r) rebind_failed = r.error();
    st = repoint(endpoint_);
    if (st) dev_->send_keepalives();
  }
  if (rebind_failed) log_.Warnf("socket rebind failed: {}", *rebind_failed);
  if (!st) return base::wrap(st.error(), "wg: re-applying endpoint failed");
  return {};
}

wg::Stats Tunnel::Stats() const {
  auto st = dev_->status();
  if (!st || st->peers.empty()) return {};
  const PeerStatus& p = st->peers.front();
  wg::Stats out;
  out.RxBytes = p.rx_bytes;
  out.TxBytes = p.tx_bytes;
  if (p.last_handshake != base::WallTime{}) out.LastHandshake = p.last_handshake;
  return out;
}

base::Status Tunnel::repoint(const std::string& endpoint) {
  auto ep = bind_->parse_endpoint(endpoint);
  if (!ep) return ep.error();
  DeviceConfig cfg;
  PeerConfig& peer = cfg.peers.emplace_back();
  peer.public_key = peer_;
  peer.update_only = true;
  peer.endpoint = *ep;
  return dev_->configure(cfg);
}

bool Tunnel::WaitHandshake(const base::Context& ctx, base::WallTime start) const {
  const base::WallTime threshold = start - kHandshakeSlack;
  base::Ticker ticker(*clock_, kHandshakePoll);
  for (;;) {
    wg::Stats st = Stats();
    if (st.LastHandshake != base::WallTime{} && st.LastHandshake > threshold) return true;
    if (!ticker.next(ctx)) return false;
  }
}

bool Tunnel::AwaitHandshake(const base::Context& ctx, base::WallTime start, std::chrono::nanoseconds step) {
  for (;;) {
    base::Context sub = base::Context::with_timeout(ctx, *clock_, step);
    bool done = WaitHandshake(sub, start);
    sub.cancel();
    if (done) return true;
    if (ctx.done()) return false;
    if (auto st = Rehandshake(); !st) {
      log_.Warnf("restarting the handshake failed: {}", st.error());
      return false;
    }
  }
}

ProbeVerdict Tunnel::Probe(const base::Context& ctx, const IpAddr& tunnel_ip, const IpAddr& dns,
                           std::chrono::nanoseconds timeout) {
  return RunProbe(*tap_, *clock_, log_, probe_name_, ctx, tunnel_ip, dns, timeout);
}

void Tunnel::Close() {
  (void)dev_->close();
  if (!closed_.exchange(true)) log_.Infof("device closed");
}

}  // namespace orv::wg
