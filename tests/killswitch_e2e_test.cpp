// The kill switch against a real engine in network namespaces, on the real
// firewall. With the switch on, nothing but the service's own traffic to the
// API and the nodes leaves the client's physical link while tunnels come and
// go and the block holds between them: a capture on the far side of that link
// (the router's end) sees every frame the client sends. And the host's socket
// commands drive the switch through a tunnel's whole life.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "core/engine.h"
#include "e2e/link_capture.h"
#include "hooks/test_hooks.h"
#include "hooks/world.h"
#include "host/engine_adapter.h"
#include "host/host.h"
#include "host/kill_switch.h"
#include "host/test_client.h"
#include "identity/identity.h"
#include "netns/netns.h"
#include "platform/linux/marks.h"
#include "platform/linux/nft_firewall.h"
#include "support/engine_world.h"

namespace orv::testbed::netns {
namespace {

using namespace std::chrono_literals;

constexpr char kTun[] = "orvtun0";
constexpr char kRouterIP[] = "10.201.1.2";  // the client link's far end
constexpr char kRouterIP6[] = "fd00:201:0:1::2";
constexpr char kClientIP6[] = "fd00:201:0:1::1";
constexpr uint16_t kUdpPort = 7500;
constexpr uint16_t kTcpPort = 7501;

// Hands the tunnel to the kill switch when it closes, as the host's network
// side does.
class WatchedDevice final : public wg::PacketDevice {
 public:
  WatchedDevice(std::shared_ptr<wg::PacketDevice> inner, std::function<void()> closed)
      : inner_(std::move(inner)), closed_(std::move(closed)) {}
  wg::BatchResult read(std::span<const std::span<uint8_t>> b, std::span<size_t> s, size_t o) override {
    return inner_->read(b, s, o);
  }
  wg::BatchResult write(std::span<const std::span<uint8_t>> b, size_t o) override { return inner_->write(b, o); }
  base::Result<int> mtu() override { return inner_->mtu(); }
  base::Result<std::string> name() override { return inner_->name(); }
  std::optional<wg::PacketEvent> nextEvent() override { return inner_->nextEvent(); }
  base::Status close() override {
    base::Status s = inner_->close();
    if (!done_.exchange(true)) closed_();
    return s;
  }
  size_t batchSize() const override { return inner_->batchSize(); }

 private:
  std::shared_ptr<wg::PacketDevice> inner_;
  std::function<void()> closed_;
  std::atomic<bool> done_ = false;
};

// The upstream servers: what reached them straight from the client's link.
class Upstream {
 public:
  explicit Upstream(const Namespace& router) {
    udp4_ = bound(router, AF_INET, SOCK_DGRAM);
    udp6_ = bound(router, AF_INET6, SOCK_DGRAM);
    tcp_ = bound(router, AF_INET6, SOCK_STREAM);  // dual-stack
    EXPECT_EQ(::listen(tcp_.get(), 64), 0);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  int fromClient() const { return from_client_; }
  int fromClient6() const { return from_client6_; }
  // Chatter reached it over both families (fromClient counts both), so a leak of either would show.
  bool heardBothFamilies() const { return fromClient6() > 0 && fromClient() > fromClient6(); }
  void reset() {
    from_client_ = 0;
    from_client6_ = 0;
  }

 private:
  static base::UniqueFd bound(const Namespace& ns, int family, int type) {
    auto s = ns.socket(family, type);
    EXPECT_TRUE(s);
    int one = 1;
    ::setsockopt(s->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(kUdpPort);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(type == SOCK_STREAM ? kTcpPort : kUdpPort);
      len = sizeof *a;
      if (type == SOCK_DGRAM) ::setsockopt(s->get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    EXPECT_EQ(::bind(s->get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    return std::move(*s);
  }
  static bool isClient(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
    }
    const std::string t = text;
    return t == kClientIP || t == "::ffff:" + std::string(kClientIP) || t == kClientIP6;
  }
  static bool isClient6(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
    return std::string_view(text) == kClientIP6;
  }
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p[3] = {{udp4_.get(), POLLIN, 0}, {udp6_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      if (::poll(p, 3, 50) <= 0) continue;
      for (int i = 0; i < 3; i++) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        char buf[64];
        if (i < 2) {
          if (::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
        } else {
          int c = ::accept(p[i].fd, reinterpret_cast<sockaddr*>(&from), &len);
          if (c < 0) continue;
          ::close(c);
        }
        if (isClient(from)) {
          ++from_client_;
          if (from.ss_family == AF_INET6 && isClient6(from)) ++from_client6_;
        }
      }
    }
  }
  base::UniqueFd udp4_, udp6_, tcp_;
  std::atomic<int> from_client_ = 0;
  std::atomic<int> from_client6_ = 0;
  std::jthread thread_;
};

// A process of the client that is not the service: unmarked UDP, TCP, ICMP
// and DNS to the upstream, over IPv4 and IPv6, every 100 ms.
class Chatter {
 public:
  Chatter(const Namespace& client) : client_(client) {
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }

 private:
  void loop(std::stop_token st) {
    for (int round = 0; !st.stop_requested(); round++) {
      for (const char* ip : {kRouterIP, kRouterIP6}) {
        const auto udp = socketAddress(ip, kUdpPort);
        const auto tcp = socketAddress(ip, kTcpPort);
        if (!udp || !tcp) continue;
        if (auto u = client_.socket(udp->family, SOCK_DGRAM)) {
          (void)::sendto(u->get(), "leak?", 5, 0, reinterpret_cast<const sockaddr*>(&udp->ss), udp->len);
        }
        if (auto t = client_.socket(tcp->family, SOCK_STREAM | SOCK_NONBLOCK)) {
          (void)::connect(t->get(), reinterpret_cast<const sockaddr*>(&tcp->ss), tcp->len);
          pollfd p{t->get(), POLLOUT, 0};
          (void)::poll(&p, 1, 30);
        }
      }
      if (round % 5 == 0) {
        (void)runPing(client_, kRouterIP, 1);
        (void)queryA(client_, kRouterIP, kProbeName, 100ms);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  const Namespace& client_;
  std::jthread thread_;
};

// A container or virtual machine behind the client: its own namespace on a
// link of the client's, which forwards and masquerades what it sends.
struct Behind {
  std::unique_ptr<Namespace> ns;
  std::unique_ptr<NftTable> nat;
};

base::Result<Behind> behind(Namespace& client) {
  auto ns = Namespace::create();
  if (!ns) return ns.error();
  auto v = connect(client, **ns, 61);
  if (!v) return v.error();
  for (const Argv& argv : {Argv{"ip", "route", "add", "default", "via", v->a.ip4},
                           Argv{"ip", "-6", "route", "add", "default", "via", v->a.ip6}}) {
    if (auto st = check(**ns, argv); !st) return st.error();
  }
  for (const char* knob : {"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}) {
    if (auto st = check(client, {"sysctl", "-qw", knob}); !st) return st.error();
  }
  auto nat = nft(client, "inet", "orvbehind",
                 "chain post { type nat hook postrouting priority srcnat; oifname != \"v61\" masquerade; }");
  if (!nat) return nat.error();
  return Behind{std::move(*ns), std::move(*nat)};
}

class KillSwitchE2E : public testkit::EngineWorldTest {
 protected:
  KillSwitchE2E() : EngineWorldTest({{"de1", "DE", 21}, {"nl1", "NL", 22}}) {}

  void SetUp() override {
    EngineWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A resolver upstream that is not the tunnel's.
    auto dns = startDns(world_->router(), kRouterIP);
    ASSERT_TRUE(dns);
    other_dns_ = *dns;
    ASSERT_TRUE(waitFor([&] { return queryA(*client_, kRouterIP, kProbeName, 500ms).ok(); }, 5000ms));

    ASSERT_TRUE(client_->within([&] {
      auto fw = platform::NftFirewall::open();
      if (fw) ks_ = std::make_shared<host::KillSwitch>(std::move(*fw), logx::Logger());
    }));
    ASSERT_TRUE(ks_);
    ks_->attach({[] { return true; }, [this] { return by_person_.load(); }, [] {}});

    TestHooks::Options ho;
    ho.tun_name = kTun;
    useTestHooks(std::move(ho));

    core::Config c = engineConfig("leak");
    // The service's own sockets carry its mark; nothing else does.
    c.hooks.sockets.fwmark = platform::kServiceMark;
    c.hooks.control = [](const std::string&, const std::string&, int fd) -> base::Status {
      uint32_t mark = platform::kServiceMark;
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return base::Error("SO_MARK refused");
      return {};
    };
    auto open = c.hooks.open_tun;
    c.hooks.open_tun = [this, open](const core::TunSettings& s) -> base::Result<std::shared_ptr<wg::PacketDevice>> {
      auto dev = open(s);
      if (!dev) return dev.error();
      int index = 0;
      (void)client_->within([&] { index = static_cast<int>(::if_nametoindex(kTun)); });
      if (base::Status st = ks_->tunnelUp(index, s.dns); !st) {
        (void)(*dev)->close();
        ks_->tunnelDown();
        return st.error();
      }
      auto watched = std::make_shared<WatchedDevice>(*dev, [this] { ks_->tunnelDown(); });
      std::lock_guard lock(mu_);
      tunnel_dns_ = s.dns;
      device_ = watched;
      return std::shared_ptr<wg::PacketDevice>(watched);
    };
    auto e = createEngine(std::move(c), engineRuntime());
    ASSERT_TRUE(e) << e.error().text();
    engine_ = std::move(*e);
  }

  void TearDown() override {
    EngineWorldTest::TearDown();
    if (ks_) ks_->close();
  }

  base::Status connect(const std::string& country) {
    core::Request r;
    r.country = country;
    r.kill_switch = true;
    by_person_ = false;
    return connectTo(std::move(r));
  }
  void disconnect(const std::string& reason) {
    by_person_ = reason != "switch";
    EngineWorldTest::disconnect(reason);
  }

  std::set<std::string> servicePeers() {
    std::set<std::string> s = {kApiIP};
    for (auto& n : world_->nodes()) s.insert(n->ip());
    return s;
  }

  std::shared_ptr<Process> other_dns_;
  std::shared_ptr<host::KillSwitch> ks_;
  std::atomic<bool> by_person_ = false;
  std::mutex mu_;
  std::vector<std::string> tunnel_dns_;
  std::shared_ptr<WatchedDevice> device_;  // the last tunnel's
};

TEST_F(KillSwitchE2E, NothingLeavesOutsideTheTunnelWhileTheSwitchHolds) {
  Upstream upstream(world_->router());
  e2e::LinkCapture capture(world_->router(), servicePeers());
  EXPECT_TRUE(capture.valid());
  {
    // Without the switch the chatter reaches the upstream over both families:
    // the checks below can see a leak. It stops before the switch goes on, once
    // the neighbours are known, so none of its packets still waits for one.
    Chatter before(*client_);
    ASSERT_TRUE(waitFor([&] { return upstream.heardBothFamilies(); }, 10000ms));
  }

  auto st = connect("DE");
  ASSERT_TRUE(st) << st.error().text();
  upstream.reset();
  capture.arm(true);
  Chatter chatter(*client_);
  EXPECT_TRUE(ks_->status().blocking);
  ASSERT_FALSE(tunnel_dns_.empty());
  EXPECT_TRUE(queryA(*client_, tunnel_dns_[0], kProbeName, 3000ms)) << "the tunnel's DNS answers";
  EXPECT_FALSE(queryA(*client_, kRouterIP, kProbeName, 1000ms)) << "another DNS server does not";
  std::this_thread::sleep_for(500ms);

  // The node dies under the live tunnel.
  world_->node("de1").wg->stop();
  std::this_thread::sleep_for(700ms);

  // The service moves on: the old tunnel goes, the block holds in between.
  disconnect("switch");
  EXPECT_TRUE(ks_->status().holding);
  EXPECT_FALSE(queryA(*client_, kRouterIP, kProbeName, 1000ms));
  std::this_thread::sleep_for(500ms);
  st = connect("NL");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(ks_->status().holding);
  EXPECT_TRUE(queryA(*client_, tunnel_dns_[0], kProbeName, 3000ms));

  // The default route moves (a new gateway entry for the same uplink).
  ASSERT_TRUE(check(*client_, {"ip", "route", "replace", "default", "via", kRouterIP, "metric", "10"}));
  ASSERT_TRUE(check(*client_, {"ip", "route", "del", "default", "via", kRouterIP, "metric", "0"}));
  std::this_thread::sleep_for(700ms);

  capture.arm(false);
  EXPECT_EQ(capture.leaks(), std::vector<std::string>{});
  EXPECT_EQ(upstream.fromClient(), 0);
  EXPECT_GT(capture.servicePackets(), 0);

  // The person disconnects: no hold, the chatter flows again.
  disconnect("user");
  EXPECT_FALSE(ks_->status().blocking);
  EXPECT_TRUE(waitFor([&] { return upstream.fromClient() > 0; }, 5000ms));
}

// Forwarded traffic of a namespace behind the client is held like the
// client's own: nothing of it leaves outside the tunnel, with a tunnel and in
// the hold.
TEST_F(KillSwitchE2E, ForwardedTrafficNeverLeavesOutsideTheTunnel) {
  auto back = behind(*client_);
  ASSERT_TRUE(back) << back.error().text();
  Upstream upstream(world_->router());
  e2e::LinkCapture capture(world_->router(), servicePeers());
  EXPECT_TRUE(capture.valid());
  {
    // Forwarded, masqueraded traffic reaches the upstream over both families.
    Chatter before(*back->ns);
    ASSERT_TRUE(waitFor([&] { return upstream.heardBothFamilies(); }, 10000ms));
  }

  auto st = connect("DE");
  ASSERT_TRUE(st) << st.error().text();
  upstream.reset();
  capture.arm(true);
  {
    Chatter chatter(*back->ns);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(upstream.fromClient(), 0) << "with a tunnel";

    disconnect("switch");
    ASSERT_TRUE(ks_->status().holding);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(upstream.fromClient(), 0) << "in the hold";
  }
  capture.arm(false);
  EXPECT_EQ(capture.leaks(), std::vector<std::string>{});

  // The person's disconnect ends the hold for the forwarded traffic too.
  disconnect("user");
  ks_->releaseHold("disconnect: user");
  EXPECT_FALSE(ks_->status().blocking);
  Chatter after(*back->ns);
  EXPECT_TRUE(waitFor([&] { return upstream.fromClient() > 0; }, 5000ms));
}

// The service's socket in front of the same engine: each step's
// "killSwitchStatus" answer, the table in force, and "ks_holding" on the
// latest state event of a subscription.
TEST_F(KillSwitchE2E, SocketCommandsDriveTheSwitchThroughATunnelsLife) {
  core::Engine* engine = engine_.get();
  base::Clock& clock = base::machineClock();
  auto log = host::FileLog::openLog(client_->dir() + "/vpn2.log", clock);
  ASSERT_TRUE(log);
  const std::string sock = client_->dir() + "/svc.sock";
  std::unique_ptr<host::Host> svc;
  // The server's threads, and the engine calls they make, live in the client namespace.
  ASSERT_TRUE(client_->within([&] {
    host::Host::Parts parts;
    parts.engine = host::adaptEngine(std::move(engine_));
    parts.net = std::make_shared<host::KillSwitchNetwork>(ks_);
    parts.log = log->get();
    parts.clock = &clock;
    parts.build = {"1.0.2+3", "e2e", "orvane-wg", "orvane", true};
    parts.dir = client_->dir();
    parts.admit = [](int) { return true; };
    svc = std::make_unique<host::Host>(std::move(parts));
    ks_->attach(
        {[&] { return svc->killSwitchOn(); }, [&] { return svc->stoppedByPerson(); }, [&] { svc->announceHold(); }});
    svc->start(host::testing::listenAt(sock));
  }));

  // Every state event of one subscription, as it arrives.
  std::mutex events_mu;
  std::vector<std::string> events;
  base::UniqueFd sub = host::testing::dial(sock);
  ASSERT_TRUE(host::testing::sendAll(sub.get(), "{\"cmd\":\"subscribe\"}\n"));
  std::jthread reader([&](std::stop_token st) {
    std::string pending;
    while (!st.stop_requested()) {
      auto line = host::testing::readLine(sub.get(), pending, 100ms);
      if (!line) continue;
      std::lock_guard lock(events_mu);
      events.push_back(*line);
    }
  });
  auto latest_holds = [&]() -> std::optional<bool> {
    std::lock_guard lock(events_mu);
    if (events.empty()) return std::nullopt;
    return events.back().find(R"("ks_holding":true)") != std::string::npos;
  };
  auto ask = [&](const std::string& line) { return host::testing::request(sock, line + "\n").value_or("(no answer)"); };
  auto drop_by_itself = [&] {
    std::shared_ptr<WatchedDevice> dev;
    {
      std::lock_guard lock(mu_);
      dev = device_;
    }
    ASSERT_TRUE(dev);
    (void)dev->close();
    engine->tunnelLost("the interface closed");
  };
  auto table_listing = [&] { return client_->run({"nft", "list", "table", "inet", "orvane"}); };

  const std::string k_none = R"({"blocking":false,"holding":false,"tunnel":false})";
  const std::string k_hold = R"({"blocking":true,"holding":true,"tunnel":false})";
  const std::string k_block = R"({"blocking":true,"holding":false,"tunnel":true})";
  const std::string k_open = R"({"blocking":false,"holding":false,"tunnel":true})";
  enum class Table { kNone, kOpen, kBlock, kHold };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string status;
    Table table;
    bool holding_event;  // the latest state event carries "ks_holding":true
  };
  auto command = [&](std::string line, std::string want) {
    return [&, line, want] {
      const std::string answer = ask(line);
      EXPECT_TRUE(answer.rfind(want, 0) == 0) << line << " -> " << answer;
    };
  };
  const std::string k_ok = R"({"ok":true)";
  const std::string k_connected = R"({"ok":true,"result":{"ok":true}})";
  const Step steps[] = {
      {"switch on without a tunnel",
       command(R"({"cmd":"killSwitch","args":{"on":true}})", k_ok + R"(,"result":)" + k_none), k_none, Table::kNone,
       false},
      {"connect with the switch",
       command(R"({"cmd":"connect","args":{"country":"DE","kill_switch":true}})", k_connected), k_block, Table::kBlock,
       false},
      {"the tunnel drops by itself", drop_by_itself, k_hold, Table::kHold, true},
      {"switch on during the hold",
       command(R"({"cmd":"killSwitch","args":{"on":true}})", k_ok + R"(,"result":)" + k_hold), k_hold, Table::kHold,
       true},
      {"a tunnel to another node replaces the hold",
       command(R"({"cmd":"connect","args":{"country":"NL","kill_switch":true}})", k_connected), k_block, Table::kBlock,
       false},
      {"a server move holds the block", command(R"({"cmd":"disconnect","args":{"reason":"switch"}})", k_ok), k_hold,
       Table::kHold, true},
      {"the next tunnel", command(R"({"cmd":"connect","args":{"country":"DE","kill_switch":true}})", k_connected),
       k_block, Table::kBlock, false},
      {"the person disconnects", command(R"({"cmd":"disconnect","args":{"reason":"user"}})", k_ok), k_none,
       Table::kNone, false},
      {"connect without the switch",
       command(R"({"cmd":"connect","args":{"country":"DE","kill_switch":false}})", k_connected), k_open, Table::kOpen,
       false},
      {"switch on the live tunnel",
       command(R"({"cmd":"killSwitch","args":{"on":true}})", k_ok + R"(,"result":)" + k_block), k_block, Table::kBlock,
       false},
      {"the tunnel drops again", drop_by_itself, k_hold, Table::kHold, true},
      {"switch off during the hold",
       command(R"({"cmd":"killSwitch","args":{"on":false}})", k_ok + R"(,"result":)" + k_none), k_none, Table::kNone,
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(ask(R"({"cmd":"killSwitchStatus"})"), k_ok + R"(,"result":)" + step.status + "}");
    auto listed = table_listing();
    switch (step.table) {
      case Table::kNone:
        EXPECT_FALSE(listed.ok()) << listed.out;
        break;
      case Table::kOpen:
        EXPECT_TRUE(listed.ok() && listed.out.find("\t\tdrop\n") == std::string::npos) << listed.out;
        break;
      case Table::kBlock:
        EXPECT_NE(listed.out.find("oif \"orvtun0\" accept"), std::string::npos) << listed.out;
        break;
      case Table::kHold:
        EXPECT_TRUE(listed.ok() && listed.out.find("orvtun0") == std::string::npos &&
                    listed.out.find("\t\tdrop\n") != std::string::npos)
            << listed.out;
        break;
    }
    EXPECT_TRUE(waitFor([&] { return latest_holds() == step.holding_event; }, 5000ms))
        << "latest event holds: " << latest_holds().value_or(false);
  }

  reader.request_stop();
  reader.join();
  (void)client_->within([&] {
    svc->stop("service-stop");
    svc.reset();
  });
}

}  // namespace
}  // namespace orv::testbed::netns
