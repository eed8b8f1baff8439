// Knocks and ladder rounds against wireguard-go in a node namespace, with
// the node's TLS bridge beside it and nftables dropping UDP on demand. The
// knocks and rounds run in the client namespace.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ladder/knock.h"
#include "ladder/memory.h"
#include "ladder/round.h"
#include "netns/netns.h"
#include "nodebridge/nodebridge.h"
#include "support/testing.h"

namespace orv::testbed::netns {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kSubnet = 32;
constexpr uint16_t kNodeWgPort = 51820;
constexpr uint16_t kTlsPort = 8443;
// The bridge is started with this value and both the round and the direct bridge knock present the
// same one, so the TLS path is tried with matching credentials on both ends.
constexpr char kToken[] = "netns-ladder-token";
constexpr char kNet[] = "netns-wired";

// Each test gets its own pair of namespaces joined by a veth link: wireguard-go and the TLS bridge
// run in the node's, the prober's work is run in the client's. Every knock or round has to go
// through within() on client_, otherwise it would start from the test process's own network
// instead of the link under test.
class LadderNetns : public ::testing::Test {
 protected:
  // The order matters: the bridge listens on the address of the node's veth end, so the link must
  // exist before it starts.
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root";
    auto c = Namespace::create();
    ASSERT_TRUE(c) << c.error().text();
    auto n = Namespace::create();
    ASSERT_TRUE(n) << n.error().text();
    client_ = std::move(*c);
    node_ = std::move(*n);
    auto veth = connect(*client_, *node_, kSubnet);
    ASSERT_TRUE(veth) << veth.error().text();
    veth_ = *veth;

    WgGoConfig nc;
    nc.ifname = uniqueIfname();
    nc.key = &node_key_;
    nc.listen_port = kNodeWgPort;
    nc.peer_public_b64 = client_key_.publicB64();
    nc.allowed_ips = {"10.201.132.1/32"};
    nc.addresses = {"10.201.132.2/24"};
    auto wg = startWireguardGo(*node_, nc);
    ASSERT_TRUE(wg) << wg.error().text();
    node_wg_ = *wg;
    node_ifname_ = nc.ifname;

    // The bridge's own failure is carried out of the lambda, since the result of within() does not
    // report it. Exactly one of node_bridge_ and start_error is set once the lambda has run.
    std::optional<base::Error> start_error;
    ASSERT_TRUE(node_->within([&] {
      NodeBridge::Options o;
      o.listen_address = veth_.b.ip4;
      o.listen_port = kTlsPort;
      // The bridge forwards to loopback inside the node namespace, so its packets to port 51820
      // arrive on another interface than the one dropUdp() matches.
      o.target = fmt::format("127.0.0.1:{}", kNodeWgPort);
      o.token = kToken;
      auto started = NodeBridge::start(o);
      if (started)
        node_bridge_ = std::move(*started);
      else
        start_error = started.error();
    }));
    ASSERT_TRUE(node_bridge_) << start_error->text();

    prober_ = std::make_shared<ladder::WGProber>();
    prober_->private_key = *wg::privateKeyFromBytes(wg::bytesOf(client_key_.private_key.view()));
    prober_->node_public_key = *wg::publicKeyFromBytes(wg::bytesOf(node_key_.public_key));
    prober_->tasks = &tasks_;

    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // temporary.
    std::string tmpl = (fs::temp_directory_path() / "ladder-netns-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The clock handed to the memory is fixed, so remembered results do not age between two rounds
    // of one test.
    memory_ = std::make_unique<ladder::Memory>(dir_ / ladder::kMemoryFile, [] { return int64_t{1'700'000'000}; });
  }

  // Runs after a skipped or failed SetUp too, hence the check for an empty directory. Waiting
  // first lets the prober's background tasks finish before anything they might use goes away.
  void TearDown() override {
    tasks_.wait();
    node_bridge_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // UDP from outside to the node's WireGuard port is dropped; the node
  // bridge still reaches it over the node's loopback.
  void dropUdp() {
    // A drop sends nothing back, so the client sees silence and not a refused port. The rule lasts
    // until drop_ is removed.
    auto t = nft(*node_, "inet", "orvdrop",
                 fmt::format("chain in {{ type filter hook input priority 0; iifname \"{}\" udp dport {} drop; }}",
                             veth_.b.ifname, kNodeWgPort));
    ASSERT_TRUE(t) << t.error().text();
    drop_ = std::move(*t);
  }

  std::string udpEndpoint() const { return fmt::format("{}:{}", veth_.b.ip4, kNodeWgPort); }

  // EXPECT is used because ASSERT cannot return from a function with a result. If the lambda does
  // not run, the default result comes back beside the recorded failure.
  ladder::KnockResult knockIn(const std::string& endpoint) {
    ladder::KnockResult r;
    EXPECT_TRUE(client_->within([&] { r = prober_->knock(base::Context::background(), endpoint); }));
    return r;
  }

  // The round borrows memory_ and its logger captures the fixture, so it must not outlive the
  // test. Both paths share one address and differ only in port and transport: 51820 over UDP, 8443
  // over TLS.
  ladder::Round makeRound() {
    ladder::Round r;
    r.node.id = "de-netns-1";
    r.node.entry_points = {{veth_.b.ip4, kNodeWgPort, "wg", "udp"}};
    r.node.tls = catalog::TLSEntry{veth_.b.ip4, kTlsPort, node_bridge_->pin()};
    r.token = kToken;
    r.memory = memory_.get();
    r.network_key = kNet;
    r.prober = prober_;
    r.log = logx::Logger([this](logx::Level l, std::string_view text) {
      std::lock_guard lk(log_mu_);
      log_ += std::string(logx::string(l)) + ": " + std::string(text) + "\n";
    });
    return r;
  }

  ladder::Outcome runIn(const ladder::Round& r) {
    ladder::Outcome o;
    EXPECT_TRUE(client_->within([&] { o = ladder::run(base::Context::background(), r); }));
    return o;
  }

  // Reads the file from disk, so a test can tell what was persisted from what memory_ merely
  // holds. A missing file reads as an empty string.
  std::string memoryFile() const {
    std::ifstream in(dir_ / ladder::kMemoryFile);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  WgKey client_key_ = WgKey::generate(), node_key_ = WgKey::generate();
  std::unique_ptr<Namespace> client_, node_;
  Veth veth_;
  std::shared_ptr<Process> node_wg_;
  std::string node_ifname_;
  std::unique_ptr<NodeBridge> node_bridge_;
  std::unique_ptr<NftTable> drop_;
  // Declared before prober_, which keeps a pointer to it: members are destroyed in reverse order,
  // so the group goes after the fixture's hold on the prober.
  base::TaskGroup tasks_;
  std::shared_ptr<ladder::WGProber> prober_;
  fs::path dir_;
  std::unique_ptr<ladder::Memory> memory_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(LadderNetns, KnockAnswersWithinTheWindow) {
  ladder::KnockResult r = knockIn(udpEndpoint());
  EXPECT_TRUE(r.answered);
  EXPECT_GT(r.took, std::chrono::nanoseconds::zero());
  EXPECT_LT(r.took, ladder::kKnockWindow);
  // The node took our initiation: it counts the bytes at once, while the time of the
  // handshake it notes only once the session is confirmed, which a knock may never do.
  auto show = wgShow(*node_, node_ifname_);
  ASSERT_TRUE(show) << show.error().text();
  ASSERT_EQ(show->peers.size(), 1u);
  EXPECT_GT(show->peers[0].rx, 0u);
}

TEST_F(LadderNetns, DroppedPortIsSilentForTheWholeWindow) {
  dropUdp();
  // Wall time is measured here because an unanswered knock reports a duration of zero. The lower
  // bound catches a knock that gives up early, the extra 500 ms leaves room for scheduling.
  auto start = std::chrono::steady_clock::now();
  ladder::KnockResult r = knockIn(udpEndpoint());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.took, std::chrono::nanoseconds::zero());
  EXPECT_GE(took, ladder::kKnockWindow);
  EXPECT_LT(took, ladder::kKnockWindow + milliseconds(500));
}

TEST_F(LadderNetns, KnockThroughTheBridgeAnswers) {
  dropUdp();
  std::shared_ptr<ladder::Link> link;
  std::optional<base::Error> open_error;
  ladder::KnockResult r;
  ASSERT_TRUE(client_->within([&] {
    ladder::BridgeConfig cfg;
    cfg.address = node_bridge_->address();
    cfg.pin_sh_a256 = node_bridge_->pin();
    cfg.token = kToken;
    auto opened = prober_->openBridge(base::Context::background(), cfg);
    if (!opened) {
      open_error = opened.error();
      return;
    }
    link = *opened;
    // The knock is aimed at the link's local end. With direct UDP dropped, an answer can only have
    // come through the bridge.
    r = prober_->knock(base::Context::background(), link->localAddr());
  }));
  ASSERT_TRUE(link) << open_error->text();
  auto* bridge = dynamic_cast<ladder::Bridge*>(link.get());
  ASSERT_NE(bridge, nullptr);
  EXPECT_TRUE(r.answered) << bridge->stats();
  EXPECT_LT(r.took, ladder::kKnockWindow);
  EXPECT_EQ(bridge->counters().foreign, 0u);
  link->close();
}

// UDP dropped: the round takes the TLS path and the memory says so; UDP back:
// the next round checks the port first and returns to it.
TEST_F(LadderNetns, RoundFallsBackToTLSAndReturnsToUDP) {
  dropUdp();
  ladder::Round round = makeRound();
  ladder::Outcome o = runIn(round);
  EXPECT_TRUE(o.ok) << log_;
  EXPECT_EQ(o.path, "tls");
  EXPECT_EQ(o.reason, "tls_after_udp");
  EXPECT_EQ(o.transport, "tcp");
  EXPECT_EQ(o.port, kTlsPort);
  ASSERT_NE(o.link, nullptr);
  EXPECT_EQ(o.endpoint, o.link->localAddr());
  // The miss shows that the UDP port was tried and failed before TLS was taken.
  EXPECT_EQ(o.misses, std::vector<std::string>{"51820"});
  EXPECT_TRUE(memory_->get(kNet).tls);
  EXPECT_NE(memoryFile().find("\"tls\":true"), std::string::npos) << memoryFile();
  o.link->close();

  ASSERT_TRUE(drop_->remove());
  // Cleared so that the search for tls_worked_last below sees only the second round's lines. That
  // round reuses the same memory, where the first one left tls set.
  log_.clear();
  o = runIn(round);
  EXPECT_TRUE(o.ok) << log_;
  EXPECT_EQ(o.path, "wg");
  EXPECT_EQ(o.reason, "probe_pick");
  EXPECT_EQ(o.transport, "udp");
  EXPECT_EQ(o.endpoint, udpEndpoint());
  EXPECT_EQ(o.link, nullptr);
  EXPECT_NE(log_.find("tls_worked_last=true"), std::string::npos) << log_;
  ladder::Remembered m = memory_->get(kNet);
  EXPECT_EQ(m.port, kNodeWgPort);
  EXPECT_FALSE(m.tls);
}

TEST_F(LadderNetns, KnocksLeaveNoThreadOrDescriptor) {
  // Once, so that process-wide clocks and caches exist before counting.
  ASSERT_TRUE(knockIn(udpEndpoint()).answered);
  // Work left from the warm-up knock must end before the baseline is taken, or its threads and
  // descriptors would be counted in it.
  tasks_.wait();
  size_t fds = testkit::openFdCount(), threads = testkit::threadCount();

  int answered = 0;
  ASSERT_TRUE(client_->within([&] {
    for (int i = 0; i < 200; ++i) {
      answered += prober_->knock(base::Context::background(), udpEndpoint()).answered ? 1 : 0;
      // The node takes at most 50 initiations a second from one peer.
      std::this_thread::sleep_for(milliseconds(25));
    }
  }));
  EXPECT_EQ(answered, 200);
  tasks_.wait();
  EXPECT_EQ(testkit::openFdCount(), fds);
  EXPECT_EQ(testkit::threadCount(), threads);
}

}  // namespace
}  // namespace orv::testbed::netns
