// Our WireGuard device (hosted by wghost on a TUN) against wireguard-go, each
// in its own namespace joined by a veth pair: handshakes both ways, traffic
// through the tunnel, rebinding and roaming.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "base/files.h"
#include "netns/netns.h"
#include "support/namespace_pair.h"

namespace orv::testbed::netns {
namespace {

constexpr int kSubnet = 10;
constexpr uint16_t kNodePort = 51821;
constexpr uint16_t kOurPort = 51820;
const std::string kOurTunnel4 = "10.201.100.1", kOurTunnel6 = "fd00:201:100::1";
const std::string kNodeTunnel4 = "10.201.100.2", kNodeTunnel6 = "fd00:201:100::2";
const std::string kNodeOther4 = "10.201.10.3";  // a second address of the node's veth

// The last value of each key of the device's read configuration (one peer).
using Status = std::map<std::string, std::string>;

class WgInteropTest : public testkit::NamespacePairTest<> {
 protected:
  WgInteropTest() : NamespacePairTest(kSubnet) {}

  // Our device must stop cleanly on SIGTERM, with nothing for the sanitizers.
  void TearDown() override {
    if (ours_) testkit::expectCleanStop(*ours_);
  }

  std::string nodeEndpoint() const { return fmt::format("{}:{}", veth_.b.ip4, kNodePort); }

  // wireguard-go on the node; with our endpoint it may initiate.
  void startNode(const std::string& our_endpoint = "") {
    WgGoConfig c;
    c.ifname = node_if_ = uniqueIfname();
    c.key = &node_key_;
    c.listen_port = kNodePort;
    c.peer_public_b64 = our_key_.publicB64();
    c.allowed_ips = {kOurTunnel4 + "/32", kOurTunnel6 + "/128"};
    c.endpoint = our_endpoint;
    c.addresses = {kNodeTunnel4 + "/24", kNodeTunnel6 + "/64"};
    auto p = startWireguardGo(*node_, c);
    ASSERT_TRUE(p) << p.error().text();
    node_proc_ = *p;
  }

  // The tunnel's two configuration steps: the peer before up, the keepalive after.
  std::string initiatorConfig() const {
    return fmt::format(
        "private_key={}\nreplace_peers=true\npublic_key={}\nendpoint={}\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n",
        our_key_.privateHex(), node_key_.publicHex(), nodeEndpoint());
  }
  std::string keepaliveConfig() const {
    return fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval=25\n", node_key_.publicHex());
  }
  std::string responderConfig() const {
    return fmt::format(
        "private_key={}\nlisten_port={}\nreplace_peers=true\npublic_key={}\nallowed_ip=0.0.0.0/0\n"
        "allowed_ip=::/0\n",
        our_key_.privateHex(), kOurPort, node_key_.publicHex());
  }

  void startOurs(const std::string& config, const std::string& config_up, bool roaming = true) {
    auto cfg = client_->writeFile("wg.conf", config);
    ASSERT_TRUE(cfg) << cfg.error().text();
    status_path_ = client_->dir() + "/status";
    Argv argv{ORV_WGHOST,          "--ifname", "orvtun0", "--address", kOurTunnel4 + "/24", "--address",
              kOurTunnel6 + "/64", "--config", *cfg,      "--status",  status_path_};
    if (!config_up.empty()) {
      auto up = client_->writeFile("wg-up.conf", config_up);
      ASSERT_TRUE(up) << up.error().text();
      argv.insert(argv.end(), {"--config-up", *up});
    }
    if (!roaming) argv.push_back("--no-roaming");
    if (offloads_) {
      argv.insert(argv.end(), {"--crypto-threads", "3"});
    } else {
      argv.push_back("--no-offloads");
    }
    auto p = client_->spawn(argv);
    ASSERT_TRUE(p) << p.error().text();
    ours_ = *p;
    ASSERT_TRUE(waitFor([&] { return ourPort("up port=") != 0 || !ours_->running(); }, Millis(10000)))
        << ours_->output();
    ASSERT_TRUE(ours_->running()) << ours_->output();
  }

  // The port in the last "<what>N" line of wghost, 0 if none.
  uint16_t ourPort(std::string_view what) const {
    std::string out = ours_->output();
    auto at = out.rfind(what);
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(out.c_str() + at + what.size()));
  }

  Status ours() const {
    Status s;
    auto text = base::readFile(status_path_);
    if (!text) return s;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      auto eq = line.find('=');
      if (eq != std::string_view::npos) s[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return s;
  }
  uint64_t ourCount(const char* key) const {
    auto s = ours();
    return s.count(key) ? std::stoull(s[key]) : 0;
  }

  WgPeerShow nodePeer() const {
    auto show = wgShow(*node_, node_if_);
    if (!show || show->peers.size() != 1) {
      show_error_ = show ? fmt::format("wg show: {} peers", show->peers.size()) : show.error().text();
      return {};
    }
    return show->peers[0];
  }

  bool bothHandshook() const { return nodePeer().latest_handshake > 0 && ourCount("last_handshake_time_sec") > 0; }

  std::string logs() const {
    return fmt::format("--- wghost:\n{}\n--- wireguard-go:\n{}\n{}", ours_ ? ours_->output() : "",
                       node_proc_ ? node_proc_->output() : "", show_error_);
  }

  WgKey our_key_ = WgKey::generate(), node_key_ = WgKey::generate();
  std::string node_if_, status_path_;
  mutable std::string show_error_;
  bool offloads_ = true;  // our fast paths: the kernel's offloads, crypto on a pool
  std::shared_ptr<Process> node_proc_, ours_;
};

// Traffic runs with our fast paths (the kernel's offloads, crypto on a pool)
// on and off; wireguard-go uses its own offloads where the kernel has them.
class WgTrafficTest : public WgInteropTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    offloads_ = GetParam();
    WgInteropTest::SetUp();
  }
};

// The keepalive set on the running device starts the handshake by itself; data
// then flows both ways and both sides count it.
TEST_P(WgTrafficTest, OursInitiates) {
  startNode();
  startOurs(initiatorConfig(), keepaliveConfig());
  ASSERT_TRUE(waitFor([&] { return bothHandshook(); }, Millis(10000))) << logs();
  auto before = nodePeer();
  EXPECT_EQ(before.endpoint, fmt::format("{}:{}", veth_.a.ip4, ourPort("up port=")));
  EXPECT_EQ(ours()["endpoint"], nodeEndpoint());

  for (const auto& to : {kNodeTunnel4, kNodeTunnel6}) {
    auto r = runPing(*client_, to, 3);
    EXPECT_TRUE(r.ok()) << to << ": " << r.describe() << "\n" << logs();
  }
  auto pinged = nodePeer();
  EXPECT_GT(pinged.rx, before.rx);
  EXPECT_GT(pinged.tx, before.tx);

  constexpr size_t kBytes = 4 << 20;
  uint64_t our_tx = ourCount("tx_bytes"), our_rx = ourCount("rx_bytes");
  auto st = tcpTransfer(*node_, kNodeTunnel4, 5001, *client_, kBytes);
  ASSERT_TRUE(st) << st.error().text() << "\n" << logs();
  auto moved = nodePeer();
  EXPECT_GT(moved.rx, pinged.rx + kBytes);
  EXPECT_GT(moved.tx, pinged.tx + kBytes);
  EXPECT_TRUE(waitFor([&] { return ourCount("tx_bytes") > our_tx + kBytes && ourCount("rx_bytes") > our_rx + kBytes; },
                      Millis(2000)))
      << "tx " << ourCount("tx_bytes") << " rx " << ourCount("rx_bytes");
  // Both sides count wire bytes, so neither may count more than the other put
  // on the wire (fewer is fine: UDP drops under load). Each pair is read
  // receiver first.
  EXPECT_TRUE(waitFor([&] { return ourCount("rx_bytes") <= nodePeer().tx; }, Millis(2000)));
  EXPECT_TRUE(waitFor([&] { return nodePeer().rx <= ourCount("tx_bytes"); }, Millis(2000)));
}

// wireguard-go starts the handshake when it has a packet for us; we answer
// and learn its endpoint.
TEST_P(WgTrafficTest, OursResponds) {
  startOurs(responderConfig(), "");
  startNode(fmt::format("{}:{}", veth_.a.ip4, kOurPort));

  for (const auto& to : {kOurTunnel4, kOurTunnel6}) {
    auto r = runPing(*node_, to, 3);
    EXPECT_TRUE(r.ok()) << to << ": " << r.describe() << "\n" << logs();
  }
  ASSERT_TRUE(waitFor([&] { return bothHandshook(); }, Millis(3000))) << logs();
  EXPECT_EQ(ours()["endpoint"], nodeEndpoint());

  auto before = nodePeer();
  auto st = tcpTransfer(*client_, kOurTunnel6, 5002, *node_, 3 << 20);
  ASSERT_TRUE(st) << st.error().text() << "\n" << logs();
  auto after = nodePeer();
  EXPECT_GT(after.tx, before.tx + (3u << 20));
  EXPECT_GT(after.rx, before.rx + (3u << 20));
}

INSTANTIATE_TEST_SUITE_P(Offloads, WgTrafficTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Rebinding gives our sockets a fresh port, and the keepalives sent right
// after make the node see it at once.
TEST_F(WgInteropTest, RebindChangesTheSourcePortTheNodeSees) {
  startNode();
  startOurs(initiatorConfig(), keepaliveConfig());
  ASSERT_TRUE(waitFor([&] { return bothHandshook(); }, Millis(10000))) << logs();
  uint16_t first = ourPort("up port=");
  ASSERT_EQ(nodePeer().endpoint, fmt::format("{}:{}", veth_.a.ip4, first));

  ASSERT_TRUE(ours_->signal(SIGUSR1));
  ASSERT_TRUE(waitFor([&] { return ourPort("rebound port=") != 0; }, Millis(5000))) << logs();
  uint16_t second = ourPort("rebound port=");
  EXPECT_NE(second, first);
  std::string want = fmt::format("{}:{}", veth_.a.ip4, second);
  EXPECT_TRUE(waitFor([&] { return nodePeer().endpoint == want; }, Millis(5000)))
      << nodePeer().endpoint << " != " << want << "\n"
      << logs();
  auto r = runPing(*client_, kNodeTunnel4, 2);
  EXPECT_TRUE(r.ok()) << r.describe() << "\n" << logs();
}

// The node's packets start arriving from another address of it. With roaming
// our endpoint follows them; without, it stays the configured one.
class WgRoamingTest : public WgInteropTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WgRoamingTest, EndpointFollowsTheNodeOnlyWithRoaming) {
  const bool roaming = GetParam();
  ASSERT_TRUE(check(*node_, {"ip", "addr", "add", kNodeOther4 + "/24", "dev", veth_.b.ifname}));
  startNode();
  startOurs(initiatorConfig(), keepaliveConfig(), roaming);
  ASSERT_TRUE(waitFor([&] { return bothHandshook(); }, Millis(10000))) << logs();

  auto table = nft(*node_, "ip", "orv_roam",
                   fmt::format("chain out {{ type filter hook output priority 0; udp sport {} ip saddr set {}; }}",
                               kNodePort, kNodeOther4));
  ASSERT_TRUE(table) << table.error().text();
  uint64_t rx = ourCount("rx_bytes");
  // Our answers reaching the node prove our device took the node's packets.
  auto r = runPing(*node_, kOurTunnel4, 3);
  EXPECT_TRUE(r.ok()) << r.describe() << "\n" << logs();
  ASSERT_TRUE(waitFor([&] { return ourCount("rx_bytes") > rx; }, Millis(2000)));
  std::string want = roaming ? fmt::format("{}:{}", kNodeOther4, kNodePort) : nodeEndpoint();
  EXPECT_TRUE(waitFor([&] { return ours()["endpoint"] == want; }, Millis(2000))) << ours()["endpoint"];
}

INSTANTIATE_TEST_SUITE_P(Roaming, WgRoamingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace orv::testbed::netns
