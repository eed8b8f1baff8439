#include "wg/tunnel.h"

#include <fmt/format.h>

#include <charconv>

#include "base/error.h"
#include "wg/default_binding.h"
#include "wg/uapi.h"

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

// A configuration text holding the private key, wiped once applied.
struct KeyText {
  std::string text;
  ~KeyText() { wipe(text.data(), text.size()); }
};

template <class Int>
Int parse_int(std::string_view v) {
  Int out = 0;
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

}  // namespace

namespace detail {

std::string UpText(const PrivateKey& key, uint32_t fwmark, const PublicKey& peer, std::string_view endpoint) {
  std::string t = "private_key=" + key_hex(key.view()) + "\n";
  if (fwmark != 0) t += fmt::format("fwmark={}\n", fwmark);
  t += fmt::format("replace_peers=true\npublic_key={}\nendpoint={}\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n",
                   key_hex(peer), endpoint);
  return t;
}

std::string KeepaliveText(const PublicKey& peer, int keepalive) {
  return fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval={}\n", key_hex(peer), keepalive);
}

std::string SetEndpointText(const PublicKey& peer, std::string_view endpoint) {
  return fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n", key_hex(peer), endpoint);
}

std::string ReplacePeerText(const PublicKey& peer, std::string_view endpoint, int keepalive) {
  return fmt::format(
      "replace_peers=true\npublic_key={}\nendpoint={}\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
      "persistent_keepalive_interval={}\n",
      key_hex(peer), endpoint, keepalive);
}

wg::Stats ParseStats(std::string_view text) {
  wg::Stats st;
  int64_t sec = 0, nsec = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "rx_bytes") {
      st.RxBytes = parse_int<uint64_t>(value);
    } else if (key == "tx_bytes") {
      st.TxBytes = parse_int<uint64_t>(value);
    } else if (key == "last_handshake_time_sec") {
      sec = parse_int<int64_t>(value);
    } else if (key == "last_handshake_time_nsec") {
      nsec = parse_int<int64_t>(value);
    }
  }
  if (sec != 0) {
    st.LastHandshake = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
        std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
  }
  return st;
}

}  // namespace detail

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
    KeyText first{detail::UpText(cfg.PrivateKey, cfg.Fwmark, cfg.PeerPublicKey, cfg.Endpoint)};
    if (auto st = t->dev_->apply_config(first.text); !st) return fail(st.error(), "wg: configuration refused");
  }
  if (auto st = t->dev_->up(); !st) return fail(st.error(), "wg: device did not come up");
  if (cfg.Protect) {
    if (auto st = cfg.Protect(*t->bind_); !st) {
      return fail(st.error(), "wg: sockets could not be kept out of the tunnel");
    }
  }
  // On the running device the keepalive sends the first keepalive, and with
  // it the first handshake, at once.
  if (auto st = t->dev_->apply_config(detail::KeepaliveText(cfg.PeerPublicKey, cfg.Keepalive)); !st) {
    return fail(st.error(), "wg: keepalive refused");
  }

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
    if (auto st = dev_->apply_config(detail::SetEndpointText(peer_, endpoint)); !st) {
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
    if (auto st = dev_->apply_config(detail::ReplacePeerText(peer, endpoint, keepalive_)); !st) {
      return base::wrap(st.error(), "wg: peer replacement refused");
    }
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
    st = dev_->apply_config(detail::SetEndpointText(peer_, endpoint_));
    if (st) dev_->send_keepalives();
  }
  if (rebind_failed) log_.Warnf("socket rebind failed: {}", *rebind_failed);
  if (!st) return base::wrap(st.error(), "wg: re-applying endpoint failed");
  return {};
}

wg::Stats Tunnel::Stats() const {
  auto text = dev_->read_config();
  if (!text) return {};
  return detail::ParseStats(*text);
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
