// A running session in network namespaces, against wireguard-go nodes: a
// node whose UDP is dropped (the watchdog's soft recoveries, then a hard
// recovery onto the other node; it waits out the real stale threshold, about
// four minutes, and is built alone as the slow test), a node the catalogue
// drains, a new uplink, and a holder killed while connected.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/engine.h"
#include "core/session.h"
#include "fakehub/fakehub.h"
#include "hooks/test_hooks.h"
#include "hooks/world.h"
#include "identity/identity.h"
#include "netns/netns.h"
#include "support/engine_world.h"

namespace orv::core {
// Runs the catalogue check of the engine's session now, instead of at its
// fifth minute.
struct SessionTestPeer {
  static void checkCatalog(Engine& e) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(e.mu_);
      s = e.sess_;
    }
    if (s) s->checkCatalog(base::Context::background(), "periodic");
  }
};
}  // namespace orv::core

namespace orv::testbed::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

using testkit::textOf;

class SessionE2E : public testkit::EngineWorldTest {
 protected:
  SessionE2E() : EngineWorldTest({{"de1", "DE", 31}, {"de2", "DE", 32}}) {}

  void SetUp() override {
    EngineWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    useTestHooks();
    ASSERT_NO_FATAL_FAILURE(newEngine(true));
  }

  // Builds the engine in the client namespace; `log` off for a child process.
  void newEngine(bool log) {
    core::Config c = engineConfig("e2e");
    if (!log) c.log = {};
    core::Runtime rt = engineRuntime();
    // A leave moves at once instead of after a random delay of up to two minutes.
    rt.intn = [](int64_t) { return int64_t{0}; };
    auto e = createEngine(std::move(c), std::move(rt));
    ASSERT_TRUE(e.ok()) << e.error().text();
    engine_ = std::move(*e);
    if (!log) return;
    engine_->onState([this](const core::State& s) {
      std::lock_guard lock(mu_);
      if (phases_.empty() || phases_.back() != s.phase) phases_.push_back(s.phase);
    });
  }

  void connect() {
    core::Request req;
    req.country = "DE";
    base::Status st = connectTo(std::move(req));
    ASSERT_TRUE(st.ok()) << textOf(st);
  }
  int logCount(std::string_view part) {
    const std::vector<std::string> logs = engine_logs_.lines();
    return static_cast<int>(std::count_if(logs.begin(), logs.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::vector<base::json::Value> telemetry() {
    std::vector<base::json::Value> out;
    std::string all;
    for (const std::string& line : world_->hub().telemetryLines()) all += line + "\n";
    std::ifstream buffered(fs::path(client_->dir()) / "state" / "telemetry.jsonl");
    all += std::string(std::istreambuf_iterator<char>(buffered), {});
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      if (auto v = base::json::parse(line); v.ok() && v->is_object()) out.push_back(*v);
    }
    return out;
  }
  // The reasons of the lifecycle lines of one event.
  std::vector<std::string> lifecycle(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& l : telemetry()) {
      if (l.value("kind", "") == "lifecycle" && l.value("event", "") == event && l["reason"].is_string()) {
        out.push_back(l["reason"].get<std::string>());
      }
    }
    return out;
  }

  std::vector<std::string> publishedPhases() {
    std::lock_guard lock(mu_);
    return phases_;
  }
  void clearPhases() {
    std::lock_guard lock(mu_);
    phases_.clear();
  }
  // The position of the first log line containing `part`, or -1.
  int logAt(std::string_view part) {
    const std::vector<std::string> logs = engine_logs_.lines();
    for (size_t i = 0; i < logs.size(); ++i) {
      if (logs[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  std::mutex mu_;
  std::vector<std::string> phases_;
};

// Waits out the real stale threshold (about four minutes): CTest runs it
// under the label "slow" of its own.
class SessionE2ESlow : public SessionE2E {};

TEST_F(SessionE2ESlow, DroppedUDPGoesThroughSoftRecoveriesToAnotherNode) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string first = engine_->state().node_id;
  const std::string second = first == "de1" ? "de2" : "de1";
  clearPhases();

  // Steady traffic into the tunnel, so that the watchdog sees tx grow.
  auto pinger = client_->spawn({"ping", "-i", "0.5", "-W", "1", kNodeInner});
  ASSERT_TRUE(pinger.ok()) << pinger.error().text();
  auto dropped = world_->dropAt(world_->node(first), true, false);
  ASSERT_TRUE(dropped.ok()) << textOf(dropped);

  const auto limit = std::chrono::steady_clock::now() + 420s;
  while (std::chrono::steady_clock::now() < limit) {
    if (engine_->state().phase == "connected" && engine_->state().node_id == second) break;
    std::this_thread::sleep_for(1s);
  }
  (*pinger)->stop();
  core::State now = engine_->state();
  EXPECT_EQ(now.phase, "connected");
  EXPECT_EQ(now.node_id, second);
  std::vector<std::string> phases = publishedPhases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "recovering");
  EXPECT_EQ(phases.back(), "connected");

  const int soft1 = logAt(fmt::format("watchdog: stale on {} [wg]", first));
  const int soft2 = logAt("→ soft recovery 2/2");
  const int hard = logAt(fmt::format("Q4V-174: watchdog: hard-recover after 2 soft on {}", first));
  const int recovered = logAt(fmt::format("watchdog: recovered on {}:{} [wg]", second, kWorldWgPort));
  EXPECT_GE(soft1, 0);
  EXPECT_GT(soft2, soft1);
  EXPECT_GT(hard, soft2);
  EXPECT_GT(recovered, hard);

  auto ping = runPing(*client_, kNodeInner, 3);
  EXPECT_TRUE(ping.ok()) << ping.describe();
  inClient([&] { engine_->disconnect(); });
  EXPECT_EQ(engine_->state().phase, "idle");
}

// The catalogue drains the node in use: the session moves to the other node
// in the same tunnel (one interface, no new connect) and carries traffic
// there. A TCP connection to the first node's own address cannot outlive
// the move (the second node does not have it); transfers run before and
// after it.
TEST_F(SessionE2E, LeavesADrainedNodeWithoutReconnecting) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string first = engine_->state().node_id;
  const std::string second = first == "de1" ? "de2" : "de1";
  base::Status before = tcpTransfer(*world_->node(first).ns, kNodeInner, 5201, *client_, 256 << 10);
  ASSERT_TRUE(before.ok()) << textOf(before);

  auto cat = base::json::parse(world_->catalogJson(8));
  ASSERT_TRUE(cat.ok());
  for (auto& n : (*cat)["nodes"]) {
    if (n["id"] == first) n["tags"] = base::json::Value::array({"leave"});
  }
  world_->hub().setCatalog(cat->dump());
  inClient([&] { core::SessionTestPeer::checkCatalog(*engine_); });

  core::State st = engine_->state();
  EXPECT_EQ(st.node_id, second);
  EXPECT_EQ(st.phase, "connected");
  ASSERT_EQ(lifecycle("node-switch").size(), 1u);
  EXPECT_THAT(lifecycle("node-switch")[0],
              ::testing::StartsWith(fmt::format("leave from={} to={} result=ok gap_ms=", first, second)));
  EXPECT_EQ(hooks_->opened().size(), 1u) << "the move must not reopen the interface";
  EXPECT_EQ(logCount("════ connect:"), 1);
  base::Status after = tcpTransfer(*world_->node(second).ns, kNodeInner, 5201, *client_, 256 << 10);
  EXPECT_TRUE(after.ok()) << textOf(after);
  auto ping = runPing(*client_, kNodeInner, 3);
  EXPECT_TRUE(ping.ok()) << ping.describe();
}

// The default route moves to a second uplink and the first goes down: one
// network change, and the tunnel carries traffic over the new uplink.
TEST_F(SessionE2E, NewUplinkKeepsTheTunnelPassing) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto uplink = netns::connect(*client_, world_->router(), 90);
  ASSERT_TRUE(uplink.ok()) << uplink.error().text();
  const std::string gw = uplink->b.ip4;
  // What the host's pinned sockets would do: the API and the nodes go out
  // through the new uplink as well.
  std::vector<Argv> moves = {{"ip", "route", "replace", "default", "via", gw, "dev", uplink->a.ifname}};
  for (const auto& addr : world_->bypass()) {
    if (addr.find(':') == std::string::npos) {
      moves.push_back({"ip", "route", "replace", addr + "/32", "via", gw, "dev", uplink->a.ifname});
    }
  }
  moves.push_back({"ip", "link", "set", "v1", "down"});
  for (const Argv& m : moves) {
    auto done = check(*client_, m);
    ASSERT_TRUE(done.ok()) << textOf(done);
  }
  inClient([&] { engine_->networkChanged("uplink-b", "ethernet", true); });
  auto ping = runPing(*client_, kNodeInner, 5);
  EXPECT_TRUE(ping.ok()) << ping.describe();
  EXPECT_EQ(logCount("network change → ethernet: tunnel on "), 1);
  EXPECT_EQ(lifecycle("network-change"), std::vector<std::string>{"ethernet"});
  EXPECT_EQ(engine_->state().phase, "connected");
  // The node now sees the client at its new address.
  const std::string node = engine_->state().node_id;
  auto peer = wgShow(*world_->node(node).ns, world_->node(node).ifname);
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->peers.size(), 1u);
  EXPECT_THAT(peer->peers[0].endpoint, ::testing::StartsWith(uplink->a.ip4 + ":"));
}

// The process holding the engine is killed while connected: the next
// connect reports the lost session once, with its open attempt.
TEST_F(SessionE2E, HolderKilledWhileConnectedIsReportedAtTheNextConnect) {
  engine_.reset();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    newEngine(false);
    base::Status st;
    core::Request req;
    req.country = "DE";
    if (engine_) inClient([&] { st = engine_->connect(base::Context::background(), req); });
    const char ok = engine_ && st.ok() ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool read_one = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  std::this_thread::sleep_for(2s);  // the loop's first minute report rewrites the marker
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(read_one && got == '1') << "the child did not connect";
  ASSERT_TRUE(fs::exists(fs::path(client_->dir()) / "state" / "session.json"));

  ASSERT_NO_FATAL_FAILURE(newEngine(true));
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(logCount("Q4V-174: previous session s-"), 1);
  EXPECT_EQ(logCount(") → the holder was killed"), 1);
  auto lost = lifecycle("session-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_THAT(lost[0], ::testing::MatchesRegex("extension_killed last_uptime=[0-9]+s"));
  int killed = 0;
  for (const auto& l : telemetry()) {
    if (l.value("kind", "") != "attempt" || l.value("outcome", "") != "S_EXTENSION_KILLED") continue;
    ++killed;
    EXPECT_EQ(l.value("stage", ""), "handshake");
    EXPECT_EQ(l.value("error_text", ""), "holder killed without a stop record");
  }
  EXPECT_EQ(killed, 1);

  inClient([&] { engine_->disconnect(); });
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(logCount("Q4V-174: previous session s-"), 1) << "reported twice";
  inClient([&] { engine_->disconnect(); });
}

}  // namespace
}  // namespace orv::testbed::netns
