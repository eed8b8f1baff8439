// A running session in network namespaces, against wireguard-go nodes: when
// the node's UDP is dropped, the watchdog goes through its two soft
// recoveries and a hard recovery onto the other node, and traffic flows
// again. Waits out the real stale threshold (about four minutes).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/engine.h"
#include "fakehub/fakehub.h"
#include "hooks/test_hooks.h"
#include "hooks/world.h"
#include "identity/identity.h"
#include "netns/netns.h"

namespace orv::testbed::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::string TextOf(const base::Status& st) { return st.ok() ? "ok" : st.error().text(); }

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root";
    identity::Identity id = identity::Generate();
    secrets_ = std::make_shared<identity::MemoryStore>();
    ASSERT_TRUE(secrets_->Save(identity::Encode(id)));
    auto w = World::Create({{"de1", "DE", 31}, {"de2", "DE", 32}}, id.TunnelPublicKeyBase64());
    ASSERT_TRUE(w) << w.error().text();
    world_ = std::move(*w);
    client_ = &world_->client();
    world_->hub().SetCatalog(world_->CatalogJSON(7));

    TestHooks::Options ho;
    ho.tun_name = "orvtun0";
    ho.bypass = world_->Bypass();
    hooks_ = std::make_unique<TestHooks>(*client_, ho);

    core::Config c;
    c.StateDir = (fs::path(client_->dir()) / "state").string();
    c.NetworkID = "orvane";
    c.APIBase = world_->hub().base_url();
    c.TrustRoots = {world_->hub().TrustRootBase64()};
    c.Platform = std::string(core::kPlatform);
    c.TenantKey = world_->tenant().private_key;
    c.Secrets = secrets_;
    c.Hooks = hooks_->Hooks();
    c.Log = logx::Logger([this](logx::Level level, std::string_view text) {
      std::lock_guard lock(mu_);
      logs_.push_back(fmt::format("{}: {}", logx::String(level), text));
    });
    core::Runtime rt;
    rt.ExtraCAPem = world_->hub().pki().ca_pem;
    InClient([&] {
      auto e = core::Engine::New(std::move(c), std::move(rt));
      ASSERT_TRUE(e.ok()) << e.error().text();
      engine_ = std::move(*e);
    });
    ASSERT_TRUE(engine_);
    engine_->OnState([this](const core::State& s) {
      std::lock_guard lock(mu_);
      if (phases_.empty() || phases_.back() != s.Phase) phases_.push_back(s.Phase);
    });
  }

  void TearDown() override {
    if (engine_) InClient([&] { engine_.reset(); });
    if (HasFailure()) {
      std::lock_guard lock(mu_);
      for (const auto& l : logs_) std::fprintf(stderr, "engine: %s\n", l.c_str());
    }
  }

  void InClient(const std::function<void()>& fn) { ASSERT_TRUE(client_->Within(fn).ok()); }

  std::vector<std::string> Phases() {
    std::lock_guard lock(mu_);
    return phases_;
  }
  void ClearPhases() {
    std::lock_guard lock(mu_);
    phases_.clear();
  }
  // The position of the first log line containing `part`, or -1.
  int LogAt(std::string_view part) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < logs_.size(); ++i) {
      if (logs_[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  std::unique_ptr<World> world_;
  Namespace* client_ = nullptr;
  std::unique_ptr<TestHooks> hooks_;
  std::shared_ptr<identity::MemoryStore> secrets_;
  std::mutex mu_;
  std::vector<std::string> logs_, phases_;
  std::unique_ptr<core::Engine> engine_;
};

TEST_F(SessionE2E, DroppedUDPGoesThroughSoftRecoveriesToAnotherNode) {
  base::Status st;
  core::Request req;
  req.Country = "DE";
  InClient([&] { st = engine_->Connect(base::Context::background(), req); });
  ASSERT_TRUE(st.ok()) << TextOf(st);
  const std::string first = engine_->State().NodeID;
  const std::string second = first == "de1" ? "de2" : "de1";
  ClearPhases();

  // Steady traffic into the tunnel, so that the watchdog sees tx grow.
  auto pinger = client_->Spawn({"ping", "-i", "0.5", "-W", "1", kNodeInner});
  ASSERT_TRUE(pinger.ok()) << pinger.error().text();
  auto dropped = world_->DropAt(world_->node(first), true, false);
  ASSERT_TRUE(dropped.ok()) << TextOf(dropped);

  const auto limit = std::chrono::steady_clock::now() + 420s;
  while (std::chrono::steady_clock::now() < limit) {
    if (engine_->State().Phase == "connected" && engine_->State().NodeID == second) break;
    std::this_thread::sleep_for(1s);
  }
  (*pinger)->Stop();
  core::State now = engine_->State();
  EXPECT_EQ(now.Phase, "connected");
  EXPECT_EQ(now.NodeID, second);
  std::vector<std::string> phases = Phases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "recovering");
  EXPECT_EQ(phases.back(), "connected");

  const int soft1 = LogAt(fmt::format("watchdog: stale on {} [wg]", first));
  const int soft2 = LogAt("→ soft recovery 2/2");
  const int hard = LogAt(fmt::format("Q4V-174: watchdog: hard-recover after 2 soft on {}", first));
  const int recovered = LogAt(fmt::format("watchdog: recovered on {}:{} [wg]", second, kWorldWgPort));
  EXPECT_GE(soft1, 0);
  EXPECT_GT(soft2, soft1);
  EXPECT_GT(hard, soft2);
  EXPECT_GT(recovered, hard);

  auto ping = Ping(*client_, kNodeInner, 3);
  EXPECT_TRUE(ping.ok()) << ping.Describe();
  InClient([&] { engine_->Disconnect(); });
  EXPECT_EQ(engine_->State().Phase, "idle");
}

}  // namespace
}  // namespace orv::testbed::netns
