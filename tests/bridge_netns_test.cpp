// WireGuard through the TLS bridge between two namespaces: wireguard-go on
// the node behind the node bridge, with UDP to it dropped, and wireguard-go
// on the client talking to the bridge's local address. A ping through the
// tunnel proves the whole path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ladder/bridge.h"
#include "netns/netns.h"
#include "nodebridge/nodebridge.h"

namespace orv::testbed::netns {
namespace {

// Joins two namespaces with a veth pair and builds the path from the node outwards: wireguard-go
// there, the node bridge in front of it, then the client's bridge, then the client's wireguard-go.
// The order is forced, because the client's bridge needs the node bridge's address and pin, and
// the client's WireGuard needs that bridge's local address as its endpoint. A ping, the handshake
// time and the bridge's counters are the evidence at the end.
constexpr int kSubnet = 31;
constexpr uint16_t kNodeWgPort = 51820;
constexpr uint16_t kClientWgPort = 51830;
constexpr uint16_t kTlsPort = 8443;
constexpr char kToken[] = "netns-bridge-token";
const std::string kClientTunnel = "10.201.131.1", kNodeTunnel = "10.201.131.2";

TEST(BridgeNetns, WireGuardPassesThroughTheBridge) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  auto c = Namespace::create();
  ASSERT_TRUE(c) << c.error().text();
  auto n = Namespace::create();
  ASSERT_TRUE(n) << n.error().text();
  std::unique_ptr<Namespace> client = std::move(*c), node = std::move(*n);
  auto veth = connect(*client, *node, kSubnet);
  ASSERT_TRUE(veth) << veth.error().text();
  WgKey client_key = WgKey::generate(), node_key = WgKey::generate();

  // UDP to the node's WireGuard port is blocked from outside.
  auto drop = nft(*node, "inet", "orvblock",
                  fmt::format("chain in {{ type filter hook input priority 0; iifname \"{}\" udp dport {} drop; }}",
                              veth->b.ifname, kNodeWgPort));
  ASSERT_TRUE(drop) << drop.error().text();

  WgGoConfig nc;
  nc.ifname = uniqueIfname();
  nc.key = &node_key;
  nc.listen_port = kNodeWgPort;
  nc.peer_public_b64 = client_key.publicB64();
  nc.allowed_ips = {kClientTunnel + "/32"};
  nc.addresses = {kNodeTunnel + "/24"};
  auto node_wg = startWireguardGo(*node, nc);
  ASSERT_TRUE(node_wg) << node_wg.error().text();

  std::unique_ptr<NodeBridge> node_bridge;
  std::optional<base::Error> start_error;
  // The lambda runs inside the node's namespace and hands its outcome out through the captured
  // variables. An assertion inside it would leave only the lambda, not the test.
  ASSERT_TRUE(node->within([&] {
    NodeBridge::Options o;
    o.listen_address = veth->b.ip4;
    o.listen_port = kTlsPort;
    // The drop rule matches only datagrams that arrive on the veth, so the bridge still reaches
    // WireGuard over loopback.
    o.target = fmt::format("127.0.0.1:{}", kNodeWgPort);
    o.token = kToken;
    auto started = NodeBridge::start(o);
    if (started)
      node_bridge = std::move(*started);
    else
      start_error = started.error();
  }));
  // The message is evaluated only on failure, when the else branch above has set start_error.
  ASSERT_TRUE(node_bridge) << start_error->text();

  ladder::LocalPorts ours;
  ours.add(kClientWgPort);
  std::shared_ptr<ladder::Bridge> bridge;
  std::optional<base::Error> open_error;
  ASSERT_TRUE(client->within([&] {
    ladder::BridgeConfig cfg;
    cfg.address = node_bridge->address();
    cfg.pin_sh_a256 = node_bridge->pin();
    cfg.token = kToken;
    cfg.allow_sender = ours.check();
    auto opened = ladder::openBridge(base::Context::background(), cfg);
    if (opened)
      bridge = *opened;
    else
      open_error = opened.error();
  }));
  ASSERT_TRUE(bridge) << open_error->text();

  WgGoConfig cc;
  cc.ifname = uniqueIfname();
  cc.key = &client_key;
  cc.listen_port = kClientWgPort;
  cc.peer_public_b64 = node_key.publicB64();
  cc.allowed_ips = {kNodeTunnel + "/32"};
  // WireGuard sends to the bridge's local address and never learns the node's own, so no direct
  // UDP path is configured.
  cc.endpoint = bridge->localAddr();
  cc.persistent_keepalive = 25;
  cc.addresses = {kClientTunnel + "/24"};
  auto client_wg = startWireguardGo(*client, cc);
  ASSERT_TRUE(client_wg) << client_wg.error().text();

  auto ping = runPing(*client, kNodeTunnel, 3);
  EXPECT_TRUE(ping.ok()) << ping.describe() << "\n" << bridge->stats() << "\n" << (*client_wg)->output();
  auto show = wgShow(*node, nc.ifname);
  ASSERT_TRUE(show) << show.error().text();
  // Must hold before peers[0] is read below.
  ASSERT_EQ(show->peers.size(), 1u);
  EXPECT_GT(show->peers[0].latest_handshake, 0);
  auto k = bridge->counters();
  EXPECT_GT(k.from_local, 0u);
  EXPECT_GT(k.from_node, 0u);
  EXPECT_EQ(k.foreign, 0u);

  // The client's end closes first, while the node bridge is still there.
  bridge->close();
  bridge.reset();
  node_bridge.reset();
}

}  // namespace
}  // namespace orv::testbed::netns
