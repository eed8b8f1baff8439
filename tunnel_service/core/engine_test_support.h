// Fakes and helpers shared by the engine's tests: a tunnel and a ladder round
// scripted per node, a bridge link that counts its closes, a driver that
// moves a fake clock while the engine waits on it, and the backend simulator
// on loopback with the engine's settings for it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/engine.h"
#include "core/seams.h"
#include "fakehub/fakehub.h"
#include "identity/identity.h"
#include "ladder/bridge.h"
#include "support/testing.h"
#include "wg/memory_device.h"

namespace orv::core::testing {

// A random 32-byte key, base64, as the catalogue carries node keys.
inline std::string key32() { return base::json::b64encode(base::crypto::randomBytes(32)); }
// The machine's Unix time, for catalogue and grant expiries.
inline int64_t unixNow() { return base::unixSeconds(std::chrono::system_clock::now()); }

// The telemetry lines the hub received, then those still buffered, each line
// once: an upload the hub kept but whose answer did not come back in time
// leaves its lines in both places, to be sent again under the same line ids.
inline std::string telemetryOnce(const std::vector<std::string>& received, const std::string& buffered) {
  std::string all;
  std::set<std::string> seen;
  auto add = [&](const std::string& line) {
    auto v = base::json::parse(line);
    const std::string line_id = v.ok() && v->is_object() ? v->value("line_id", "") : "";
    if (!line_id.empty() && !seen.insert(line_id).second) return;
    all += line + "\n";
  };
  for (const auto& l : received) add(l);
  std::istringstream lines(buffered);
  for (std::string line; std::getline(lines, line);) add(line);
  return all;
}

// Moves the fake clock in small steps whenever something waits on it, so
// that pauses and round spacing pass without real waiting.
class ClockDriver {
 public:
  explicit ClockDriver(base::FakeClock& clock)
      : thread_([this, &clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (clock.pending() > 0) clock.advance(std::chrono::milliseconds(step_ms_.load()));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}

  // Larger steps pass long waits (minutes) quickly; keep the default while
  // anything talks to a real server under time-outs of the fake clock.
  void setStep(std::chrono::milliseconds step) { step_ms_ = step.count(); }

 private:
  std::atomic<int64_t> step_ms_{2};
  std::jthread thread_;
};

// Like the real bridge, a closed link is done with errClosed(), and a
// reconnect that works gives a new connection with its own done signal.
class FakeLink final : public ladder::Link {
 public:
  explicit FakeLink(std::string local) : local_(std::move(local)) {}
  void close() override {
    closes++;
    std::lock_guard lock(mu_);
    closed_ = true;
    done_.cancel(ladder::errClosed());
  }
  base::Context done() const override {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::optional<base::Error> err() const override {
    std::lock_guard lock(mu_);
    if (!done_.done()) return std::nullopt;
    return done_.cause();
  }
  std::string localAddr() const override { return local_; }
  base::Status reconnect(const base::Context&) override {
    const int n = ++reconnects;
    base::Status s = reconnect_result ? reconnect_result(n) : base::Status{};
    std::lock_guard lock(mu_);
    if (s.ok() && !closed_) done_ = base::Context::withCancel(base::Context::background());
    return s;
  }
  void updateConfig(ladder::BridgeConfig) override {}
  // The current connection fails.
  void breakOff(const base::Error& why) {
    std::lock_guard lock(mu_);
    done_.cancel(why);
  }

  std::atomic<int> closes{0};
  std::atomic<int> reconnects{0};
  // The answer to reconnect number n (from 1); none: every reconnect works.
  std::function<base::Status(int n)> reconnect_result;

 private:
  std::string local_;
  mutable std::mutex mu_;
  bool closed_ = false;
  base::Context done_ = base::Context::withCancel(base::Context::background());
};

// How a node behaves.
struct Plan {
  bool udp = true;        // its UDP entry points answer knocks
  bool tls = false;       // its TLS entry answers through a bridge
  bool handshake = true;  // the tunnel's handshake comes
  wg::ProbeVerdict probe = wg::ProbeVerdict::kUseful;
  std::string error_text{};      // the round's error text when nothing answers
  bool block_round = false;      // the round waits for the session's end
  int pass_rounds = 0;           // rounds of the walk that run before block_round applies
  bool answer_late = false;      // a blocked round still answers when it ends
  bool block_handshake = false;  // the handshake wait waits for the session's end
};

// The nodes' behaviour, the rounds run and the tunnels and links made.
class Scripted {
 public:
  std::map<std::string, Plan> plans;  // by node id; set before the connect
  Plan fallback;

  std::vector<std::string> rounds() const {
    std::lock_guard lock(mu_);
    return rounds_;
  }
  std::vector<ladder::Round> inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  std::vector<std::shared_ptr<FakeLink>> links() const {
    std::lock_guard lock(mu_);
    return links_;
  }
  std::atomic<bool> blocked{false};
  std::atomic<int> tunnels_made{0};
  std::atomic<int> tunnels_closed{0};
  std::atomic<int> peers_replaced{0};
  std::vector<wg::TunnelConfig> configs;  // of each tunnel brought up, read after the connect
  // The session's view of the tunnel: set, it replaces the fixed counters.
  std::function<wg::Stats()> stats;
  std::atomic<int> kicks{0};
  std::atomic<int> rehandshakes{0};
  std::atomic<int> endpoints_set{0};
  // A peer swap to this endpoint is refused.
  std::string refuse_endpoint;
  // Runs when a tunnel is closed, before it counts as closed: lets a test
  // hold a teardown at that step. Set before the connect.
  std::function<void()> closing;

  Plan planFor(const std::string& endpoint) const {
    std::lock_guard lock(mu_);
    auto node = endpoint_node_.find(endpoint);
    if (node == endpoint_node_.end()) return fallback;
    return planOf(node->second);
  }

  RunRound round() {
    return [this](const base::Context& ctx, const ladder::Round& in) {
      Plan p;
      size_t before = 0;
      {
        std::lock_guard lock(mu_);
        before = rounds_.size();
        rounds_.push_back(in.node.id);
        inputs_.push_back(in);
        p = planOf(in.node.id);
      }
      ladder::Outcome r;
      if (p.block_round && before >= static_cast<size_t>(p.pass_rounds)) {
        blocked = true;
        ctx.wait();
        if (!p.answer_late) {
          r.trace.push_back({in.node.id, 51820, "wg", "", "timeout"});
          r.misses.push_back("51820");
          return r;
        }
      }
      if (!in.only_tls) {
        for (const auto& e : in.node.wgEntries()) {
          if (!p.udp) {
            r.trace.push_back({in.node.id, static_cast<int>(e.port), "wg", "", "timeout"});
            r.misses.push_back(std::to_string(e.port));
            continue;
          }
          r.trace.push_back({in.node.id, static_cast<int>(e.port), "wg", "", "ok"});
          r.hits.push_back(std::to_string(e.port) + ":3");
          r.ok = true;
          r.endpoint = e.hostPort();
          r.path = "wg";
          r.port = static_cast<int>(e.port);
          r.transport = "udp";
          r.reason = "probe_pick";
          remember(r.endpoint, in.node.id);
          return r;
        }
      }
      if (in.node.tls && !in.token.empty()) {
        const int port = static_cast<int>(in.node.tls->port);
        if (p.tls) {
          auto link = std::make_shared<FakeLink>("127.0.0.1:" + std::to_string(40000 + nextLink()));
          r.trace.push_back({in.node.id, port, "tls", "tcp", "ok"});
          r.hits.push_back("tls:5");
          r.ok = true;
          r.endpoint = link->localAddr();
          r.path = "tls";
          r.port = port;
          r.transport = "tcp";
          r.reason = "tls_after_udp";
          r.link = link;
          remember(r.endpoint, in.node.id);
          std::lock_guard lock(mu_);
          links_.push_back(std::move(link));
          return r;
        }
        r.trace.push_back({in.node.id, port, "tls", "tcp", p.error_text.empty() ? "timeout" : "error"});
        r.misses.push_back("tls");
        r.error_text = p.error_text;
      }
      return r;
    };
  }

  TunnelUp tunnelUp();

 private:
  Plan planOf(const std::string& node) const {
    auto it = plans.find(node);
    return it == plans.end() ? fallback : it->second;
  }
  void remember(const std::string& endpoint, const std::string& node) {
    std::lock_guard lock(mu_);
    endpoint_node_[endpoint] = node;
  }
  int nextLink() {
    std::lock_guard lock(mu_);
    return static_cast<int>(links_.size());
  }

  mutable std::mutex mu_;
  std::vector<std::string> rounds_;
  std::vector<ladder::Round> inputs_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  std::map<std::string, std::string> endpoint_node_;
};

class FakeTunnel final : public Tunnel {
 public:
  FakeTunnel(Scripted& s, std::string endpoint) : s_(s), endpoint_(std::move(endpoint)) {}

  std::string endpoint() const override {
    std::lock_guard lock(mu_);
    return endpoint_;
  }
  base::Status setEndpoint(const std::string& endpoint) override {
    s_.endpoints_set++;
    std::lock_guard lock(mu_);
    endpoint_ = endpoint;
    return {};
  }
  base::Status replacePeer(const std::string& endpoint, const wg::PublicKey&) override {
    if (!s_.refuse_endpoint.empty() && endpoint == s_.refuse_endpoint) return base::Error("peer refused");
    s_.peers_replaced++;
    std::lock_guard lock(mu_);
    endpoint_ = endpoint;
    return {};
  }
  base::Status rehandshake() override {
    s_.rehandshakes++;
    return {};
  }
  base::Status kick() override {
    s_.kicks++;
    return {};
  }
  wg::Stats stats() override { return s_.stats ? s_.stats() : wg::Stats{base::WallTime{}, 1000, 2000}; }
  bool awaitHandshake(const base::Context& ctx, base::WallTime, std::chrono::nanoseconds) override {
    Plan p = s_.planFor(endpoint());
    if (p.block_handshake) {
      s_.blocked = true;
      ctx.wait();
      return false;
    }
    return p.handshake;
  }
  wg::ProbeVerdict probe(const base::Context&, const wg::IpAddr&, const wg::IpAddr&,
                         std::chrono::nanoseconds) override {
    return s_.planFor(endpoint()).probe;
  }
  void close() override {
    if (closed_.exchange(true)) return;
    if (s_.closing) s_.closing();
    s_.tunnels_closed++;
  }

 private:
  Scripted& s_;
  mutable std::mutex mu_;
  std::string endpoint_;
  std::atomic<bool> closed_{false};
};

inline TunnelUp Scripted::tunnelUp() {
  return [this](std::shared_ptr<wg::PacketDevice>, logx::Logger,
                wg::TunnelConfig cfg) -> base::Result<std::shared_ptr<Tunnel>> {
    tunnels_made++;
    auto t = std::make_shared<FakeTunnel>(*this, cfg.endpoint);
    {
      std::lock_guard lock(mu_);
      configs.push_back(std::move(cfg));
    }
    return std::shared_ptr<Tunnel>(t);
  };
}

// The backend simulator on loopback (HTTPS, 127.0.0.1), accepting `tenant`'s
// signatures; `o` may carry a suite's own hooks.
inline base::Result<std::unique_ptr<testbed::FakeHub>> startHub(const base::crypto::Ed25519Keys& tenant,
                                                                testbed::FakeHub::Options o = {}) {
  o.tenant_public_key = tenant.public_key;
  o.server_names = {"127.0.0.1"};
  return testbed::FakeHub::start(std::move(o));
}

// The engine's settings against that simulator, with its state in
// `state_dir` and a memory device for every tunnel; the suite adds the rest.
inline Config hubConfig(const testbed::FakeHub& hub, const base::crypto::Ed25519Keys& tenant,
                        const std::filesystem::path& state_dir, std::shared_ptr<identity::SecretStore> secrets) {
  Config c;
  c.state_dir = state_dir.string();
  c.network_id = "orvane";
  c.api_base = hub.baseUrl();
  c.trust_roots = {hub.trustRootBase64()};
  c.platform = std::string(kPlatform);
  c.tenant_key = tenant.private_key;
  c.secrets = std::move(secrets);
  c.hooks.open_tun = [](const TunSettings&) -> base::Result<std::shared_ptr<wg::PacketDevice>> {
    return std::shared_ptr<wg::PacketDevice>(std::make_shared<wg::MemoryDevice>());
  };
  return c;
}

// The fake clock, the scripted tunnel and round, and trust in the simulator's CA.
inline Runtime hubRuntime(const testbed::FakeHub& hub, base::FakeClock& clock, Scripted& script) {
  Runtime rt;
  rt.clock = &clock;
  rt.tunnel_up = script.tunnelUp();
  rt.run_round = script.round();
  rt.extra_ca_pem = hub.pki().ca_pem;
  return rt;
}

}  // namespace orv::core::testing
