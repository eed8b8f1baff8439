/*
 * Builds a WireGuard device with a single peer and steers it afterwards. up() joins tap, binding
 * and device, configures the peer, and sets the keepalive last, once the sockets are open and
 * protected; a failure after the device exists closes it. Later changes of the peer go to the
 * device under mu_, and the saved peer and endpoint follow only when the device has accepted them.
 * Waiting for a handshake means polling stats(), and restarting one means replacing the peer by
 * itself.
 */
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
logx::Logger deviceLogger(const logx::Logger& log) {
  // Wrapping an empty logger would give one that looks set and then calls the empty one.
  if (!log) return {};
  return logx::Logger([log](logx::Level level, std::string_view text) {
    if (level >= logx::Level::kWarn) log(logx::Level::kWarn, text);
  });
}

// The peer's allowed addresses: everything.
std::vector<Prefix> everything() { return {*Prefix::parse("0.0.0.0/0"), *Prefix::parse("::/0")}; }

}  // namespace

base::Result<std::shared_ptr<Tunnel>> Tunnel::up(std::shared_ptr<PacketDevice> tun, const logx::Logger& log,
                                                 TunnelConfig cfg, TunnelOptions opts) {
  // std::make_shared cannot reach the private constructor.
  std::shared_ptr<Tunnel> t(new Tunnel());
  if (log) t->log_ = log.with("wg");
  t->clock_ = opts.clock != nullptr ? opts.clock : &base::machineClock();
  t->probe_name_ = std::move(opts.probe_name);

  t->bind_ = cfg.bind ? std::move(cfg.bind) : std::make_shared<DefaultBinding>();
  // Without its threads there is no device; the packet device is closed then.
  auto tap = newTap(std::move(tun));
  if (!tap.ok()) return base::wrap(tap.error(), "wg: the device could not start");
  t->tap_ = std::move(*tap);
  auto dev = Device::open(t->tap_, t->bind_, deviceLogger(t->log_), DeviceOptions{.clock = t->clock_});
  if (!dev.ok()) return base::wrap(dev.error(), "wg: the device could not start");
  t->dev_ = std::move(*dev);
  if (cfg.disable_roaming) t->dev_->disableRoaming();

  // Closing the device closes the tap, the packet device beneath it and the binding.
  auto fail = [&](const base::Error& cause, std::string_view what) -> base::Error {
    (void)t->dev_->close();
    t->closed_ = true;
    return base::wrap(cause, what);
  };

  {
    auto ep = t->bind_->parseEndpoint(cfg.endpoint);
    if (!ep) return fail(ep.error(), "wg: configuration refused");
    // The keepalive is left out on purpose: it would make the device send before protect has seen
    // the sockets.
    DeviceConfig first;
    first.private_key = cfg.private_key;
    if (cfg.fwmark != 0) first.fwmark = cfg.fwmark;
    first.replace_peers = true;
    PeerConfig& peer = first.peers.emplace_back();
    peer.public_key = cfg.peer_public_key;
    peer.endpoint = *ep;
    peer.allowed_ips = everything();
    if (auto st = t->dev_->configure(first); !st) return fail(st.error(), "wg: configuration refused");
  }
  if (auto st = t->dev_->up(); !st) return fail(st.error(), "wg: device did not come up");
  // After up(), which opens the sockets, and before the keepalive, whose first packet must not be
  // routed into the tunnel itself.
  if (cfg.protect) {
    if (auto st = cfg.protect(*t->bind_); !st) {
      return fail(st.error(), "wg: sockets could not be kept out of the tunnel");
    }
  }
  // On the running device the keepalive sends the first keepalive, and with
  // it the first handshake, at once.
  if (cfg.keepalive < 0 || cfg.keepalive > std::numeric_limits<uint16_t>::max()) {
    return fail(base::errorf("{} s is outside 0-65535", cfg.keepalive), "wg: keepalive refused");
  }
  DeviceConfig keepalive;
  PeerConfig& peer = keepalive.peers.emplace_back();
  peer.public_key = cfg.peer_public_key;
  peer.update_only = true;
  peer.persistent_keepalive = static_cast<uint16_t>(cfg.keepalive);
  if (auto st = t->dev_->configure(keepalive); !st) return fail(st.error(), "wg: keepalive refused");

  // No lock is needed, as no other thread has the tunnel yet.
  t->peer_ = cfg.peer_public_key;
  t->endpoint_ = cfg.endpoint;
  t->keepalive_ = cfg.keepalive;
  t->log_.infof("device up → {} keepalive={}s", cfg.endpoint, cfg.keepalive);
  return t;
}

Tunnel::~Tunnel() {
  // dev_ is null when up() failed before the device was opened.
  if (dev_) (void)dev_->close();
}

std::string Tunnel::endpoint() const {
  std::lock_guard lk(mu_);
  return endpoint_;
}

base::Status Tunnel::setEndpoint(const std::string& endpoint) {
  {
    std::lock_guard lk(mu_);
    // The device goes first, so a refused endpoint leaves endpoint_ as it was.
    if (auto st = repoint(endpoint); !st) {
      return base::wrapText(st.error(), fmt::format("wg: endpoint {} refused: {}", endpoint, st.error()));
    }
    endpoint_ = endpoint;
    dev_->sendKeepalives();
  }
  // Logged after mu_ is released, so a logger that calls endpoint() does not lock it twice.
  log_.infof("endpoint → {}", endpoint);
  return {};
}

base::Status Tunnel::replacePeer(const std::string& endpoint, const PublicKey& peer) {
  {
    std::lock_guard lk(mu_);
    // Parsed before anything is changed: a bad endpoint leaves the old peer working.
    auto ep = bind_->parseEndpoint(endpoint);
    if (!ep) return base::wrap(ep.error(), "wg: peer replacement refused");
    DeviceConfig cfg;
    cfg.replace_peers = true;
    PeerConfig& p = cfg.peers.emplace_back();
    p.public_key = peer;
    p.endpoint = *ep;
    p.allowed_ips = everything();
    // The new peer inherits nothing from the old one, so the interval is given again. The cast
    // loses nothing, as up() refused values outside 0-65535.
    p.persistent_keepalive = static_cast<uint16_t>(keepalive_);
    if (auto st = dev_->configure(cfg); !st) return base::wrap(st.error(), "wg: peer replacement refused");
    peer_ = peer;
    endpoint_ = endpoint;
  }
  log_.infof("peer replaced → {}", endpoint);
  return {};
}

base::Status Tunnel::rehandshake() {
  PublicKey peer;
  std::string endpoint;
  {
    std::lock_guard lk(mu_);
    // Copied out because replacePeer() takes mu_ itself, and the mutex is not recursive.
    peer = peer_;
    endpoint = endpoint_;
  }
  return replacePeer(endpoint, peer);
}

base::Status Tunnel::kick() {
  std::optional<base::Error> rebind_failed;
  base::Status st;
  {
    std::lock_guard lk(mu_);
    // A failed rebind does not end the kick: the endpoint is still re-applied, and only a failure
    // of that is returned. Both are reported after mu_ is released.
    if (auto r = dev_->rebind(); !r) rebind_failed = r.error();
    st = repoint(endpoint_);
    if (st) dev_->sendKeepalives();
  }
  if (rebind_failed) log_.warnf("socket rebind failed: {}", *rebind_failed);
  if (!st) return base::wrap(st.error(), "wg: re-applying endpoint failed");
  return {};
}

wg::Stats Tunnel::stats() const {
  auto st = dev_->status();
  // A closed device ends here too, so callers see zero counts instead of an error.
  if (!st || st->peers.empty()) return {};
  const PeerStatus& p = st->peers.front();
  wg::Stats out;
  out.rx_bytes = p.rx_bytes;
  out.tx_bytes = p.tx_bytes;
  if (p.last_handshake != base::WallTime{}) out.last_handshake = p.last_handshake;
  return out;
}

// Leaves endpoint_ alone; storing a new one after success is up to the caller.
base::Status Tunnel::repoint(const std::string& endpoint) {
  auto ep = bind_->parseEndpoint(endpoint);
  if (!ep) return ep.error();
  DeviceConfig cfg;
  PeerConfig& peer = cfg.peers.emplace_back();
  peer.public_key = peer_;
  peer.update_only = true;
  peer.endpoint = *ep;
  return dev_->configure(cfg);
}

bool Tunnel::waitHandshake(const base::Context& ctx, base::WallTime start) const {
  // Lets a handshake that completed just before start count. With start 999 ms after it, the
  // threshold lies 1 ms before the handshake and it passes; with 1 s the two are equal and it does
  // not.
  const base::WallTime threshold = start - kHandshakeSlack;
  base::Ticker ticker(*clock_, kHandshakePoll);
  for (;;) {
    wg::Stats st = stats();
    // Looks before it waits, so a ctx that has already ended still gets one check. The epoch is
    // ruled out separately, since a start close to it would let "no handshake" pass.
    if (st.last_handshake != base::WallTime{} && st.last_handshake > threshold) return true;
    if (!ticker.next(ctx)) return false;
  }
}

bool Tunnel::awaitHandshake(const base::Context& ctx, base::WallTime start, std::chrono::nanoseconds step) {
  for (;;) {
    // Ends after step or with ctx, whichever is first. start stays the same in each round, so a
    // late handshake from an earlier round also counts.
    base::Context sub = base::Context::withTimeout(ctx, *clock_, step);
    bool done = waitHandshake(sub, start);
    sub.cancel();
    if (done) return true;
    // Tells the end of ctx from the end of one step; without this an ended ctx would still replace
    // the peer.
    if (ctx.done()) return false;
    if (auto st = rehandshake(); !st) {
      log_.warnf("restarting the handshake failed: {}", st.error());
      return false;
    }
  }
}

ProbeVerdict Tunnel::probe(const base::Context& ctx, const IpAddr& tunnel_ip, const IpAddr& dns,
                           std::chrono::nanoseconds timeout) {
  return runProbe(*tap_, *clock_, log_, probe_name_, ctx, tunnel_ip, dns, timeout);
}

void Tunnel::close() {
  (void)dev_->close();
  // The exchange lets one caller log the line, however many call close().
  if (!closed_.exchange(true)) log_.infof("device closed");
}

}  // namespace orv::wg
