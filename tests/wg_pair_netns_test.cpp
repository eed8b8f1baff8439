// Our WireGuard device against itself (two wghost, each in its own namespace
// joined by a veth pair) with our fast paths (the kernel's offloads, crypto on
// a pool) on one side only: what one side joins or cuts, the other must take
// packet by packet, and the other way round. TCP and UDP, both directions;
// only the fast side joins a UDP flow's datagrams into trains.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "netns/netns.h"
#include "support/namespace_pair.h"
#include "udp_train.h"

namespace orv::testbed::netns {
namespace {

constexpr int kSubnet = 12;
constexpr uint16_t kClientPort = 51820, kNodePort = 51821;
const std::string kClientTunnel4 = "10.201.112.1", kClientTunnel6 = "fd00:201:112::1";
const std::string kNodeTunnel4 = "10.201.112.2", kNodeTunnel6 = "fd00:201:112::2";

// A packet socket on the tunnel interface in `ns`: it sees what the device
// writes there before the system cuts it.
base::Result<base::UniqueFd> tunTap(const Namespace& ns) {
  unsigned index = 0;
  if (auto st = ns.within([&] { index = ::if_nametoindex("orvtun0"); }); !st) return st.error();
  if (index == 0) return base::errorf("no orvtun0");
  auto tap = ns.socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  if (!tap) return tap.error();
  int on = 1, big = 8 << 20;
  if (::setsockopt(tap->get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0) {
    return base::errorf("PACKET_IGNORE_OUTGOING: {}", std::strerror(errno));
  }
  (void)::setsockopt(tap->get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(index);
  if (::bind(tap->get(), reinterpret_cast<const sockaddr*>(&ll), sizeof ll) != 0) {
    return base::errorf("bind packet socket: {}", std::strerror(errno));
  }
  return std::move(*tap);
}

// How many packets the tap saw that no single datagram of `t` fills: trains.
size_t trainsSeen(const base::UniqueFd& tap, const UdpTrain& t) {
  size_t trains = 0;
  uint8_t head[1];
  for (ssize_t n; (n = ::recv(tap.get(), head, sizeof head, MSG_DONTWAIT | MSG_TRUNC)) > 0;) {
    if (static_cast<size_t>(n) > t.size + 48) ++trains;
  }
  return trains;
}

// The parameter: true when the client side has the fast paths, false when the node has.
class WgPairTest : public testkit::NamespacePairTest<::testing::TestWithParam<bool>> {
 protected:
  WgPairTest() : NamespacePairTest(kSubnet) {}

  // Both devices must stop cleanly on SIGTERM, with nothing for the sanitizers.
  void TearDown() override {
    for (auto* p : {&client_proc_, &node_proc_}) {
      if (*p) testkit::expectCleanStop(**p);
    }
  }

  // wghost in `ns` with the other side as its one peer; `endpoint` empty for
  // the side that waits to be reached.
  void start(Namespace& ns, std::shared_ptr<Process>& proc, const WgKey& key, const WgKey& peer, uint16_t port,
             const std::string& endpoint, const std::string& tunnel4, const std::string& tunnel6, bool fast) {
    std::string config = fmt::format(
        "private_key={}\nlisten_port={}\nreplace_peers=true\npublic_key={}\nallowed_ip=0.0.0.0/0\n"
        "allowed_ip=::/0\n",
        key.privateHex(), port, peer.publicHex());
    if (!endpoint.empty()) config += fmt::format("endpoint={}\n", endpoint);
    auto cfg = ns.writeFile("wg.conf", config);
    ASSERT_TRUE(cfg) << cfg.error().text();
    Argv argv{ORV_WGHOST,  "--ifname",      "orvtun0",  "--address", tunnel4 + "/24",
              "--address", tunnel6 + "/64", "--config", *cfg};
    if (fast) {
      argv.insert(argv.end(), {"--crypto-threads", "3"});
    } else {
      argv.push_back("--no-offloads");
    }
    auto p = ns.spawn(argv);
    ASSERT_TRUE(p) << p.error().text();
    proc = *p;
    ASSERT_TRUE(
        waitFor([&] { return proc->output().find("wghost: up port=") != std::string::npos || !proc->running(); },
                Millis(10000)))
        << proc->output();
    ASSERT_TRUE(proc->running()) << proc->output();
  }

  void startBoth() {
    const bool client_fast = GetParam();
    start(*node_, node_proc_, node_key_, client_key_, kNodePort, "", kNodeTunnel4, kNodeTunnel6, !client_fast);
    start(*client_, client_proc_, client_key_, node_key_, kClientPort, fmt::format("{}:{}", veth_.b.ip4, kNodePort),
          kClientTunnel4, kClientTunnel6, client_fast);
  }

  std::string logs() const {
    return fmt::format("--- client:\n{}\n--- node:\n{}", client_proc_ ? client_proc_->output() : "",
                       node_proc_ ? node_proc_->output() : "");
  }

  WgKey client_key_ = WgKey::generate(), node_key_ = WgKey::generate();
  std::shared_ptr<Process> client_proc_, node_proc_;
};

TEST_P(WgPairTest, TcpAndUdpBothWays) {
  startBoth();
  if (HasFatalFailure()) return;
  for (const auto& to : {kNodeTunnel4, kNodeTunnel6}) {
    auto r = runPing(*client_, to, 3);
    ASSERT_TRUE(r.ok()) << to << ": " << r.describe() << "\n" << logs();
  }

  constexpr size_t kBytes = 4 << 20;
  auto st = tcpTransfer(*node_, kNodeTunnel4, 5001, *client_, kBytes);
  EXPECT_TRUE(st) << "client to node, IPv4: " << st.error().text() << "\n" << logs();
  st = tcpTransfer(*client_, kClientTunnel6, 5002, *node_, kBytes);
  EXPECT_TRUE(st) << "node to client, IPv6: " << st.error().text() << "\n" << logs();
  st = tcpTransfer(*client_, kClientTunnel4, 5003, *node_, kBytes);
  EXPECT_TRUE(st) << "node to client, IPv4: " << st.error().text() << "\n" << logs();

  const bool client_fast = GetParam();
  const UdpTrain train{.size = 1300, .per_send = 40, .sends = 10};
  auto node_tap = tunTap(*node_);
  ASSERT_TRUE(node_tap) << node_tap.error().text();
  st = udpTrains(*node_, kNodeTunnel6, 5004, *client_, train);
  EXPECT_TRUE(st) << "UDP client to node, IPv6: " << st.error().text() << "\n" << logs();
  size_t trains = trainsSeen(*node_tap, train);
  std::fprintf(stderr, "UDP trains written on the node: %zu\n", trains);
  EXPECT_EQ(trains > 0, !client_fast) << trains << " trains";

  auto client_tap = tunTap(*client_);
  ASSERT_TRUE(client_tap) << client_tap.error().text();
  st = udpTrains(*client_, kClientTunnel4, 5005, *node_, train);
  EXPECT_TRUE(st) << "UDP node to client, IPv4: " << st.error().text() << "\n" << logs();
  trains = trainsSeen(*client_tap, train);
  std::fprintf(stderr, "UDP trains written on the client: %zu\n", trains);
  EXPECT_EQ(trains > 0, client_fast) << trains << " trains";
}

INSTANTIATE_TEST_SUITE_P(OneSide, WgPairTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ClientFast" : "NodeFast"; });

}  // namespace
}  // namespace orv::testbed::netns
