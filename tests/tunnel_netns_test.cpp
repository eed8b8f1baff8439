// The tunnel on a real TUN in a client namespace against wireguard-go nodes
// in their own namespaces: handshake and traffic, the usefulness probe's
// three verdicts, moving to another node, new sockets, roaming off, a
// handshake flood beside the tunnel's traffic, and large UDP sends.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "netns/netns.h"
#include "platform/linux/tun_device.h"
#include "udp_train.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/tunnel.h"

namespace orv::testbed::netns {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kNodePort = 51821;
constexpr std::string_view kTun = "orvtun0";
constexpr int kTunMtu = 1420;
const std::string kOurTunnel = "10.201.100.1";
const std::string kNodeTunnel = "10.201.100.2";
const std::string kSecondTunnel = "10.201.100.3";
const std::string kNodeOther = "10.201.20.3";  // a second address of the node's veth

wg::PublicKey publicOf(const WgKey& k) { return *wg::publicKeyFromBytes(wg::bytesOf(k.public_key)); }

// `count` copies of `msg` in one sendmmsg on a connected socket; how many went.
size_t sendCopies(int fd, std::span<const uint8_t> msg, size_t count) {
  std::vector<iovec> iov(count, iovec{const_cast<uint8_t*>(msg.data()), msg.size()});
  std::vector<mmsghdr> hdrs(count);
  for (size_t i = 0; i < count; ++i) {
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = ::sendmmsg(fd, hdrs.data(), static_cast<unsigned>(count), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// How many of the echo requests 1..n got a reply, from ping's reply lines.
int answeredUpTo(const std::string& out, int n) {
  std::set<int> seqs;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + from, end - from);
    from = end + 1;
    auto at = line.find("icmp_seq=");
    if (line.find(" bytes from ") == std::string_view::npos || at == std::string_view::npos) continue;
    int seq = std::atoi(std::string(line.substr(at + 9)).c_str());
    if (seq >= 1 && seq <= n) seqs.insert(seq);
  }
  return static_cast<int>(seqs.size());
}

class TunnelNetnsTest : public ::testing::Test {
 protected:
  struct NodeNs {
    std::unique_ptr<Namespace> ns;
    Veth veth;
    WgKey key = WgKey::generate();
    std::string ifname;
    std::shared_ptr<Process> proc;

    std::string endpoint() const { return fmt::format("{}:{}", veth.b.ip4, kNodePort); }
    WgPeerShow peer() const {
      auto show = wgShow(*ns, ifname);
      if (!show || show->peers.size() != 1) return {};
      return show->peers[0];
    }
  };

  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root";
    auto c = Namespace::create();
    ASSERT_TRUE(c) << c.error().text();
    client_ = std::move(*c);
    startNode(node_, 20, kNodeTunnel);
  }

  void TearDown() override {
    if (tunnel_) tunnel_->close();
    if (HasFailure()) {
      std::lock_guard lk(mu_);
      for (const auto& l : lines_) std::fprintf(stderr, "tunnel log: %s\n", l.c_str());
      for (NodeNs* n : {&node_, &second_}) {
        if (n->proc) std::fprintf(stderr, "wireguard-go %s:\n%s\n", n->ifname.c_str(), n->proc->output().c_str());
      }
    }
  }

  // A namespace joined to the client's by a veth pair, running wireguard-go
  // that knows our key; its tunnel address sits in our TUN's subnet.
  void startNode(NodeNs& n, int subnet, const std::string& tunnel_ip) {
    auto ns = Namespace::create();
    ASSERT_TRUE(ns) << ns.error().text();
    n.ns = std::move(*ns);
    auto v = connect(*client_, *n.ns, subnet);
    ASSERT_TRUE(v) << v.error().text();
    n.veth = *v;
    WgGoConfig c;
    c.ifname = n.ifname = uniqueIfname();
    c.key = &n.key;
    c.listen_port = kNodePort;
    c.peer_public_b64 = our_key_.publicB64();
    c.allowed_ips = {kOurTunnel + "/32"};
    c.addresses = {tunnel_ip + "/24"};
    auto p = startWireguardGo(*n.ns, c);
    ASSERT_TRUE(p) << p.error().text();
    n.proc = *p;
  }

  // Our TUN in the client namespace and the tunnel on it, towards `node`.
  void upTunnel(const NodeNs& node, bool disable_roaming = true) {
    std::shared_ptr<platform::TunDevice> tun;
    ASSERT_TRUE(client_->within([&] {
      auto t = platform::TunDevice::open(std::string(kTun), kTunMtu);
      ASSERT_TRUE(t) << t.error().text();
      tun = std::move(*t);
    }));
    ASSERT_TRUE(tun);
    udp_segments_ = tun->udpSegments();
    tun_index_ = tun->index();
    ASSERT_TRUE(check(*client_, {"ip", "addr", "add", kOurTunnel + "/24", "dev", std::string(kTun)}));
    ASSERT_TRUE(check(*client_, {"ip", "link", "set", std::string(kTun), "up"}));

    wg::TunnelConfig cfg;
    cfg.private_key = *wg::privateKeyFromBytes(wg::bytesOf(our_key_.private_key.view()));
    cfg.peer_public_key = publicOf(node.key);
    cfg.endpoint = node.endpoint();
    cfg.keepalive = 25;
    cfg.disable_roaming = disable_roaming;
    base::WallTime start = clock_.now();
    // The sockets open, now and at every rebind, on threads of the client
    // namespace: this one, and the device's own, which it starts.
    ASSERT_TRUE(client_->within([&] {
      auto t = wg::Tunnel::up(tun, log_, std::move(cfg));
      ASSERT_TRUE(t) << t.error().text();
      tunnel_ = *t;
    }));
    ASSERT_TRUE(tunnel_);
    auto ctx = base::Context::withTimeout(base::Context::background(), clock_, 10s);
    ASSERT_TRUE(tunnel_->awaitHandshake(ctx, start, 1500ms));
  }

  wg::ProbeVerdict probe() {
    auto ctx = base::Context::withTimeout(base::Context::background(), clock_, 10s);
    return tunnel_->probe(ctx, *wg::IpAddr::parse(kOurTunnel), *wg::IpAddr::parse(kNodeTunnel), 4s);
  }

  // Our device's endpoint for the node, as it reads its configuration.
  std::string deviceEndpoint() const {
    auto text = tunnel_->device().readConfig();
    if (!text) return "";
    auto at = text->find("\nendpoint=");
    if (at == std::string::npos) return "";
    at += 10;
    return text->substr(at, text->find('\n', at) - at);
  }

  base::SystemClock clock_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  logx::Logger log_{[this](logx::Level level, std::string_view text) {
    std::lock_guard lk(mu_);
    lines_.push_back(fmt::format("{}: {}", logx::string(level), text));
  }};
  WgKey our_key_ = WgKey::generate();
  // Declared before the tunnel, so they go after it.
  std::unique_ptr<Namespace> client_;
  NodeNs node_, second_;
  std::shared_ptr<wg::Tunnel> tunnel_;
  bool udp_segments_ = false;  // our TUN takes UDP datagram trains as one packet
  int tun_index_ = 0;
};

TEST_F(TunnelNetnsTest, HandshakeAndPingThrough) {
  upTunnel(node_);
  EXPECT_GT(node_.peer().latest_handshake, 0);
  auto r = runPing(*client_, kNodeTunnel, 3);
  EXPECT_TRUE(r.ok()) << r.describe();
  wg::Stats st = tunnel_->stats();
  EXPECT_NE(st.last_handshake, base::WallTime{});
  EXPECT_GT(st.rx_bytes, 92u);
  EXPECT_GT(st.tx_bytes, 148u);
}

// A DNS answer: useful. Only the kernel's echo replies (port 53 closed):
// something, but no DNS. Everything dropped at the node: nothing.
TEST_F(TunnelNetnsTest, ProbeVerdicts) {
  upTunnel(node_);
  EXPECT_EQ(probe(), wg::ProbeVerdict::kNoDns);

  auto dns = startDns(*node_.ns, kNodeTunnel);
  ASSERT_TRUE(dns) << dns.error().text();
  EXPECT_EQ(probe(), wg::ProbeVerdict::kUseful);

  auto drop = nft(*node_.ns, "inet", "orv_drop", "chain in { type filter hook input priority 0; policy drop; }");
  ASSERT_TRUE(drop) << drop.error().text();
  EXPECT_EQ(probe(), wg::ProbeVerdict::kSilent);
}

TEST_F(TunnelNetnsTest, ReplacePeerCarriesTrafficToAnotherNode) {
  startNode(second_, 21, kSecondTunnel);
  upTunnel(node_);
  base::WallTime start = clock_.now();
  ASSERT_TRUE(tunnel_->replacePeer(second_.endpoint(), publicOf(second_.key)));
  auto ctx = base::Context::withTimeout(base::Context::background(), clock_, 10s);
  ASSERT_TRUE(tunnel_->awaitHandshake(ctx, start, 1500ms));
  EXPECT_EQ(tunnel_->endpoint(), second_.endpoint());

  uint64_t first_rx = node_.peer().rx;
  auto r = runPing(*client_, kSecondTunnel, 3);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_GT(second_.peer().latest_handshake, 0);
  EXPECT_GT(second_.peer().rx, 0u);
  EXPECT_EQ(node_.peer().rx, first_rx) << "the first node hears nothing more";
}

TEST_F(TunnelNetnsTest, KickChangesTheSourcePortTheNodeSees) {
  upTunnel(node_);
  std::string before = node_.peer().endpoint;
  ASSERT_EQ(before.rfind(node_.veth.a.ip4 + ":", 0), 0u) << before;

  base::Status kicked;
  ASSERT_TRUE(client_->within([&] { kicked = tunnel_->kick(); }));
  ASSERT_TRUE(kicked) << kicked.error().text();
  EXPECT_TRUE(waitFor([&] { return node_.peer().endpoint != before; }, Millis(5000))) << node_.peer().endpoint;
  EXPECT_EQ(node_.peer().endpoint.rfind(node_.veth.a.ip4 + ":", 0), 0u) << node_.peer().endpoint;
  auto r = runPing(*client_, kNodeTunnel, 2);
  EXPECT_TRUE(r.ok()) << r.describe();
}

// The node's packets start arriving from another of its addresses; with
// roaming off our endpoint stays the configured one.
TEST_F(TunnelNetnsTest, RoamingOffKeepsTheEndpoint) {
  ASSERT_TRUE(check(*node_.ns, {"ip", "addr", "add", kNodeOther + "/24", "dev", node_.veth.b.ifname}));
  upTunnel(node_, /*disable_roaming=*/true);
  auto table = nft(*node_.ns, "ip", "orv_roam",
                   fmt::format("chain out {{ type filter hook output priority 0; udp sport {} ip saddr set {}; }}",
                               kNodePort, kNodeOther));
  ASSERT_TRUE(table) << table.error().text();
  uint64_t rx = tunnel_->stats().rx_bytes;
  auto r = runPing(*node_.ns, kOurTunnel, 3);
  EXPECT_TRUE(r.ok()) << r.describe();
  ASSERT_GT(tunnel_->stats().rx_bytes, rx) << "the node's packets from its other address arrived";
  EXPECT_EQ(deviceEndpoint(), node_.endpoint());
  EXPECT_EQ(tunnel_->endpoint(), node_.endpoint());
}

// Datagrams sent as one reach our TUN as one packet where the kernel offers
// UDP segmentation offload; cut apart and sealed one by one, each must reach
// the node whole. The other way, the node's datagrams that come in one batch
// go to the system as one train, and each must reach our socket whole.
TEST_F(TunnelNetnsTest, LargeUdpSendsArriveWhole) {
  upTunnel(node_);
  // Linux 6.2 and later; before, the kernel cuts the trains itself.
  std::fprintf(stderr, "UDP segmentation offload on the TUN: %s\n", udp_segments_ ? "on" : "off");
  utsname u{};
  int major = 0, minor = 0;
  if (::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
      (major > 6 || (major == 6 && minor >= 2))) {
    EXPECT_TRUE(udp_segments_) << "Linux " << u.release << " offers it";
  }
  auto st = udpTrains(*node_.ns, kNodeTunnel, 5301, *client_, UdpTrain{.size = 1300, .per_send = 48, .sends = 10});
  EXPECT_TRUE(st) << st.error().text();
  // Shorter datagrams, more of them in one send.
  st = udpTrains(*node_.ns, kNodeTunnel, 5302, *client_, UdpTrain{.size = 200, .per_send = 60, .sends = 10});
  EXPECT_TRUE(st) << st.error().text();

  // A packet socket on our TUN sees what we write to it before the system
  // cuts it: a packet longer than the MTU is a train we joined.
  auto tap = client_->socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  ASSERT_TRUE(tap) << tap.error().text();
  int on = 1, big = 8 << 20;
  ASSERT_EQ(::setsockopt(tap->get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on), 0);
  (void)::setsockopt(tap->get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = tun_index_;
  ASSERT_EQ(::bind(tap->get(), reinterpret_cast<const sockaddr*>(&ll), sizeof ll), 0) << std::strerror(errno);
  st = udpTrains(*client_, kOurTunnel, 5303, *node_.ns, UdpTrain{.size = 1300, .per_send = 48, .sends = 10});
  EXPECT_TRUE(st) << st.error().text();
  st = udpTrains(*client_, kOurTunnel, 5304, *node_.ns, UdpTrain{.size = 200, .per_send = 60, .sends = 10});
  EXPECT_TRUE(st) << st.error().text();
  size_t trains = 0, packets = 0;
  uint8_t head[1];
  for (ssize_t n; (n = ::recv(tap->get(), head, sizeof head, MSG_DONTWAIT | MSG_TRUNC)) > 0; ++packets) {
    if (n > kTunMtu) ++trains;
  }
  std::fprintf(stderr, "written to our TUN: %zu packets, %zu of them trains\n", packets, trains);
  if (udp_segments_) {
    EXPECT_GT(trains, 0u) << "the node's datagrams were never joined";
  }
}

// A stranger who knows our public key floods our port with initiations that
// carry a valid cookie (as a responder under load hands out), 47k a second
// from one address, while ping runs through the tunnel. Handshake work must
// not starve the tunnel's packets.
TEST_F(TunnelNetnsTest, HandshakeFloodWithAValidCookieLeavesTheTunnelAlone) {
  constexpr int kPings = 200;
  constexpr size_t kPerMillisecond = 47;
  constexpr int kMaxFloodMillis = 8000;  // bounds the flood if ping hangs

  upTunnel(node_);
  auto a = Namespace::create();
  ASSERT_TRUE(a) << a.error().text();
  std::unique_ptr<Namespace> attacker = std::move(*a);
  auto v = connect(*client_, *attacker, 22);
  ASSERT_TRUE(v) << v.error().text();
  auto sock = attacker->socket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(sock) << sock.error().text();
  int fd = sock->get();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(tunnel_->device().port());
  ASSERT_EQ(::inet_pton(AF_INET, v->a.ip4.c_str(), &to.sin_addr), 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);

  wg::TimestampSource stamps;
  wg::Handshake stranger(wg::Identity::make(wg::generatePrivateKey()), publicOf(our_key_), wg::SymmetricKey(), &stamps);
  // Bursts of one initiation until the device, loaded by them, answers with
  // a cookie reply.
  auto plain = stranger.createInitiation(1, clock_.now(), clock_.mono());
  ASSERT_TRUE(plain);
  bool cookie = false;
  for (int burst = 0; burst < 50 && !cookie; ++burst) {
    (void)sendCopies(fd, *plain, 256);
    std::array<uint8_t, 256> buf;
    pollfd p{fd, POLLIN, 0};
    while (!cookie && ::poll(&p, 1, 50) > 0) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      auto reply = wg::CookieReply::parse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      cookie = reply && stranger.consumeCookieReply(*reply, clock_.mono()).ok();
    }
  }
  ASSERT_TRUE(cookie) << "no cookie reply came back";
  auto stamped = stranger.createInitiation(2, clock_.now(), clock_.mono());
  ASSERT_TRUE(stamped);

  std::atomic<bool> done{false};
  std::atomic<size_t> flooded{0};
  std::jthread flood([&] {
    auto start = std::chrono::steady_clock::now();
    for (int ms = 0; ms < kMaxFloodMillis && !done.load(); ++ms) {
      flooded += sendCopies(fd, *stamped, kPerMillisecond);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
    }
  });
  std::this_thread::sleep_for(300ms);  // the flood is in full swing first
  // With a deadline ping waits for late replies instead of counting them
  // lost (and goes on sending until it has kPings of them): a request
  // among the first kPings without a reply was lost.
  RunOptions opts;
  opts.timeout = Millis(30000);
  auto r = client_->run({"ping", "-4", "-c", std::to_string(kPings), "-i", "0.01", "-w", "20", kNodeTunnel}, opts);
  done = true;
  flood.join();
  int lost = kPings - answeredUpTo(r.out, kPings);
  auto summary = r.out.substr(std::min(r.out.find("--- "), r.out.size()));
  // Without the handshake queue most pings were lost (168 of 200). On two
  // cores the flooder itself takes one, and with any other work beside it
  // (even at idle priority) up to 8 % went: a quarter still tells them apart.
  EXPECT_LE(lost * 4, kPings) << lost << " of " << kPings << " lost\n" << summary << r.err;
  std::fprintf(stderr, "flood of %zu initiations beside ping: %d of %d lost\n%s", flooded.load(), lost, kPings,
               summary.c_str());
}

}  // namespace
}  // namespace orv::testbed::netns
