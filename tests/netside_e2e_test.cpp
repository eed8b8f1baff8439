// The engine end to end with the service's own network side in place of the
// test hooks: the TUN, its routes and DNS come from rtnetlink, and the
// engine's sockets reach the API and the nodes because they are pinned to
// the client's physical link (no bypass routes).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/engine.h"
#include "fakehub/fakehub.h"
#include "hooks/world.h"
#include "identity/identity.h"
#include "netns/netns.h"
#include "nodebridge/nodebridge.h"
#include "platform/linux/network_side.h"
#include "support/engine_world.h"
#include "support/testing.h"

namespace orv::testbed::netns {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test connects the engine from a client namespace to fake nodes, pushes traffic through the
// tunnel, disconnects and checks that the namespace is as it was. SetUp builds the network side
// first, lets it fill the engine's hooks, creates the engine and only then starts the watch. From
// then on network changes flow back into the engine through a callback, with a mutex guarding the
// shared engine pointer. TearDown closes the network side, destroys the engine and releases the
// network side last.
constexpr uint16_t kTransferPort = 5201;
constexpr char kOriginal[] = "nameserver 10.201.1.2\n";

using testkit::textOf;

class NetSideE2E : public testkit::EngineWorldTest {
 protected:
  // Only nl1 has the fourth field set, and it is the node the test with dropped UDP expects to
  // reach over "tls".
  NetSideE2E() : EngineWorldTest({{"de1", "DE", 21}, {"nl1", "NL", 22, true}}) {}

  void SetUp() override {
    EngineWorldTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so without this
    // check the code below would run on a half-built world.
    if (IsSkipped() || HasFatalFailure()) return;
    // `ip netns exec` bind-mounts the files of this folder over /etc, so what the network side
    // writes here is what nsResolvConf() reads back.
    etc_ = fs::path("/etc/netns") / client_->name();
    fs::create_directories(etc_);
    testkit::writeAll(etc_ / "resolv.conf", kOriginal);
    const fs::path svc = fs::path(client_->dir()) / "svc";
    fs::create_directories(svc);
    fs::permissions(svc, fs::perms::owner_all);

    platform::NetworkSide::Options o;
    o.state_dir = svc.string();
    o.resolv_conf = (etc_ / "resolv.conf").string();
    o.log = net_logs_.logger();
    o.network_changed = [this](const std::string& key, const std::string& type, bool online) {
      std::lock_guard lock(mu_);
      // Changes reported before the engine is stored, or after it is reset, are dropped. Holding
      // the lock through the call keeps TearDown from destroying the engine in the middle of it.
      if (engine_) engine_->networkChanged(key, type, online);
    };
    inClient([&] {
      auto s = platform::NetworkSide::create(std::move(o));
      // A failed create leaves side_ null for the assertion outside, since a fatal assertion
      // inside the lambda would only leave the lambda.
      if (s) side_ = *s;
    });
    ASSERT_TRUE(side_);

    core::Config c = engineConfig("e2e");
    side_->fillHooks(c.hooks);
    auto e = createEngine(std::move(c), engineRuntime());
    ASSERT_TRUE(e) << e.error().text();
    {
      std::lock_guard lock(mu_);
      engine_ = std::move(*e);
    }
    inClient([&] { side_->watch(); });
  }

  void TearDown() override {
    if (side_) side_->close();
    if (engine_) {
      inClient([&] {
        std::lock_guard lock(mu_);
        // Reset under the lock that the callback takes, and before side_ goes, because the engine
        // was built with hooks that side_ filled.
        engine_.reset();
      });
    }
    side_.reset();
    EngineWorldTest::TearDown();
    if (HasFailure()) {
      for (const auto& l : net_logs_.take()) std::fprintf(stderr, "net: %s\n", l.c_str());
    }
    std::error_code ec;
    if (!etc_.empty()) fs::remove_all(etc_, ec);
  }

  base::Status connectTo(std::string country) {
    core::Request r;
    r.country = std::move(country);
    // The qualified name is needed: this overload hides the base's, which takes a Request.
    return EngineWorldTest::connectTo(std::move(r));
  }
  std::string nsResolvConf() {
    return runHere({"ip", "netns", "exec", client_->name(), "cat", "/etc/resolv.conf"}).out;
  }
  // Call it after disconnect(), while side_ still exists. The socket count alone is polled, for up
  // to 5 s; the rest must already hold on the first look.
  void expectNothingLeft() {
    EXPECT_FALSE(client_->run({"ip", "link", "show", "dev", platform::kTunName}).ok()) << "the TUN is still there";
    EXPECT_THAT(client_->run({"ip", "route", "show"}).out, Not(HasSubstr(platform::kTunName)));
    EXPECT_EQ(nsResolvConf(), kOriginal);
    EXPECT_EQ(side_->tunIndex(), 0u);
    EXPECT_TRUE(waitFor([&] { return side_->bindCount() == 0; }, Millis(5000))) << "a socket set is still open";
  }

  fs::path etc_;
  testkit::LogCapture net_logs_;
  std::shared_ptr<platform::NetworkSide> side_;
  std::mutex mu_;
};

TEST_F(NetSideE2E, ConnectsOverPinnedSocketsAndCarriesTraffic) {
  EXPECT_EQ(side_->physical().key, fmt::format("{:x}/10.201.1.2", side_->physical().index4));
  base::Status connected = connectTo("DE");
  ASSERT_TRUE(connected.ok()) << textOf(connected);
  core::State st = engine_->state();
  EXPECT_EQ(st.phase, "connected");
  EXPECT_EQ(st.node_id, "de1");
  EXPECT_EQ(st.path, "wg");

  auto routes = client_->run({"ip", "route", "show"}).out;
  EXPECT_THAT(routes, HasSubstr(std::string("0.0.0.0/1 dev ") + platform::kTunName));
  EXPECT_THAT(routes, HasSubstr(std::string("128.0.0.0/1 dev ") + platform::kTunName));
  EXPECT_THAT(routes, Not(HasSubstr(kApiIP))) << "no bypass route: the sockets are pinned";
  EXPECT_EQ(nsResolvConf(), fmt::format("# Written by orvanesvc while the tunnel is up.\nnameserver {}\n", kNodeInner));

  auto via = client_->run({"ip", "-o", "route", "get", kNodeInner});
  EXPECT_THAT(via.out, HasSubstr(std::string("dev ") + platform::kTunName));
  auto ping = runPing(*client_, kNodeInner, 3);
  EXPECT_TRUE(ping.ok()) << ping.describe();
  base::Status sent = tcpTransfer(*world_->node("de1").ns, kNodeInner, kTransferPort, *client_, 1 << 20);
  EXPECT_TRUE(sent.ok()) << textOf(sent);
  auto peer = wgShow(*world_->node("de1").ns, world_->node("de1").ifname);
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->peers.size(), 1u);
  // The node must see WireGuard packets coming from the client's outer address. The colon ends the
  // match, so a longer address with the same leading digits does not pass.
  EXPECT_THAT(peer->peers[0].endpoint, StartsWith(std::string(kClientIP) + ":"));

  disconnect();
  EXPECT_EQ(engine_->state().phase, "idle");
  expectNothingLeft();
}

// The TLS path: the dial to the bridge is pinned, and WireGuard reaches the
// bridge's local end through the socket set's loopback socket.
TEST_F(NetSideE2E, UdpDroppedEverywhereTakesTheTlsPath) {
  for (auto& n : world_->nodes()) ASSERT_TRUE(world_->dropAt(*n, true, false).ok());
  // No country is requested, so the choice of nl1 is the engine's own.
  base::Status connected = connectTo("");
  ASSERT_TRUE(connected.ok()) << textOf(connected);
  core::State s = engine_->state();
  EXPECT_EQ(s.node_id, "nl1");
  EXPECT_EQ(s.path, "tls");
  for (const auto& l : engine_logs_.warnings()) {
    EXPECT_THAT(l, Not(HasSubstr("got no handshake"))) << "the bridge dialled before the tunnel lost its way";
  }
  auto ping = runPing(*client_, kNodeInner, 3);
  EXPECT_TRUE(ping.ok()) << ping.describe();
  base::Status sent = tcpTransfer(*world_->node("nl1").ns, kNodeInner, kTransferPort, *client_, 256 << 10);
  EXPECT_TRUE(sent.ok()) << textOf(sent);
  disconnect();
  expectNothingLeft();
}

}  // namespace
}  // namespace orv::testbed::netns
