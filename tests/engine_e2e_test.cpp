// The engine end to end in network namespaces: a client namespace where the
// engine runs with the test hooks' TUN, a router namespace that forwards and
// serves the backend simulator, and wireguard-go nodes behind the router (one
// of them also behind the node bridge). Faults are real: the simulator's
// scripted answers, nftables drops at the nodes, a stopped resolver.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/engine.h"
#include "fakehub/fakehub.h"
#include "hooks/test_hooks.h"
#include "hooks/world.h"
#include "identity/identity.h"
#include "netns/netns.h"
#include "nodebridge/nodebridge.h"
#include "support/engine_world.h"

namespace orv::core {
struct EngineTestPeer {
  // Until the engine's own tasks (a stop's upload among them) have ended.
  static void settle(Engine& e) { e.tasks_->wait(); }
};
}  // namespace orv::core

namespace orv::testbed::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = base::json::Value;

constexpr uint16_t kWgPort = kWorldWgPort;
constexpr uint16_t kTlsPort = kWorldTlsPort;
constexpr uint16_t kTransferPort = 5201;
constexpr char kTun[] = "orvtun0";

int64_t unixNow() { return base::unixSeconds(std::chrono::system_clock::now()); }

// A thread that runs `fn` inside `ns`; the threads and sockets it makes stay there.
std::jthread inNamespace(const Namespace& ns, std::function<void()> fn) {
  int fd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
  return std::jthread([fd, fn = std::move(fn)] {
    const bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!in) {
      ADD_FAILURE() << "setns into the client namespace failed";
      return;
    }
    fn();
  });
}

std::vector<std::string> dirEntries(const char* dir, bool links) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (links) {
      std::error_code ec;
      name += " -> " + fs::read_symlink(e.path(), ec).string();
    } else {
      std::ifstream comm(e.path() / "comm");
      std::string c;
      std::getline(comm, c);
      name += " " + c;
    }
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x + "\n";
  return s;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using testkit::textOf;

class EngineE2E : public testkit::EngineWorldTest {
 protected:
  EngineE2E() : EngineWorldTest({{"de1", "DE", 21}, {"nl1", "NL", 22, true}}) {}

  void SetUp() override {
    EngineWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hub_ = &world_->hub();
    version_ = 7;
    TestHooks::Options ho;
    ho.tun_name = kTun;
    ho.on_open = [this](const core::TunSettings& s) {
      if (on_open_) on_open_(s);
    };
    useTestHooks(std::move(ho));
    state_dir_ = stateDir();
    ASSERT_NO_FATAL_FAILURE(newEngine());
  }

  WorldNode& node(const std::string& id) { return world_->node(id); }
  void dropAt(WorldNode& n, bool udp, bool tls) {
    auto st = world_->dropAt(n, udp, tls);
    ASSERT_TRUE(st.ok()) << textOf(st);
  }
  // A grant whose ready_deadline has passed: one round, the forced
  // catalogue refresh and one last round.
  void setPastDeadline() { world_->setGrant(fmt::format(R"("ready_deadline":{})", unixNow() - 1)); }

  void newEngine() {
    auto e = createEngine(engineConfig("e2e"), engineRuntime());
    ASSERT_TRUE(e) << e.error().text();
    engine_ = std::move(*e);
    engine_->onState([this](const core::State& s) {
      // The file is written before listeners run: it must already say the same.
      auto file = engine_->holderState();
      std::lock_guard lock(mu_);
      phases_.push_back(s.phase);
      file_phases_.push_back(file ? file->phase : "(none)");
    });
  }

  static core::Failure failureOf(const base::Status& st) {
    if (st.ok()) return {};
    const core::Failure* f = st.error().as<core::Failure>();
    return f ? *f : core::Failure{"(not a Failure)", "", "", st.error().text(), ""};
  }
  static core::Request req(std::string country) {
    core::Request r;
    r.country = std::move(country);
    return r;
  }
  std::vector<std::string> publishedPhases() {
    std::lock_guard lock(mu_);
    return phases_;
  }
  // The published phases with repeats folded (the grant and the adopted
  // node publish again without a new phase).
  std::vector<std::string> phaseRun() {
    std::vector<std::string> all = publishedPhases(), out;
    for (const auto& p : all) {
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> logs() { return engine_logs_.lines(); }
  bool logged(std::string_view prefix) {
    auto l = logs();
    return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.find(prefix) != std::string::npos; });
  }

  // Every telemetry line: those uploaded and those still buffered.
  std::vector<Json> telemetry() {
    std::vector<Json> out;
    for (const std::string& line : hub_->telemetryLines()) {
      if (auto v = base::json::parse(line)) out.push_back(*v);
    }
    std::istringstream buffered(readText(state_dir_ / "telemetry.jsonl"));
    std::string line;
    while (std::getline(buffered, line)) {
      if (auto v = base::json::parse(line)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> logNames() {
    std::vector<std::string> out;
    for (const Json& l : telemetry()) {
      if (l.value("kind", "") == "log") out.push_back(l.value("name", ""));
      if (l.value("kind", "") == "lifecycle") out.push_back("lifecycle:" + l.value("event", ""));
    }
    return out;
  }
  std::vector<Json> attempts() {
    std::vector<Json> out;
    for (const Json& l : telemetry()) {
      if (l.value("kind", "") == "attempt") out.push_back(l);
    }
    return out;
  }
  std::optional<Json> attemptLine(const std::string& id) {
    for (const Json& a : attempts()) {
      if (a.value("attempt_id", "") == id) return a;
    }
    return std::nullopt;
  }

  int bootstraps() {
    int n = 0;
    for (const auto& r : hub_->requests()) n += r.path.rfind("/v1/bootstrap", 0) == 0 ? 1 : 0;
    return n;
  }

  // What must be gone once no session runs.
  void expectNothingLeft() {
    EXPECT_EQ(hooks_->live(), 0) << "a TUN device is still open";
    EXPECT_FALSE(hooks_->interfacePresent());
    EXPECT_FALSE(fs::exists(state_dir_ / "session.json"));
    auto routes = client_->run({"ip", "route", "show"});
    EXPECT_THAT(routes.out, Not(HasSubstr(kApiIP))) << "a bypass route stayed";
  }

  FakeHub* hub_ = nullptr;
  std::function<void(const core::TunSettings&)> on_open_;
  fs::path state_dir_;
  int64_t version_ = 0;
  std::mutex mu_;
  std::vector<std::string> phases_, file_phases_;
};

TEST_F(EngineE2E, ConnectsAndCarriesTrafficThroughTheTunnel) {
  base::Status connected = connectTo(req("DE"));
  ASSERT_TRUE(connected.ok()) << textOf(connected);

  EXPECT_THAT(phaseRun(), ElementsAre("catalog", "access", "knocking", "starting", "verifying", "connected"));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(file_phases_, phases_) << "state.json lags behind a publication";
  }
  core::State st = engine_->state();
  EXPECT_EQ(st.country, "DE");
  EXPECT_EQ(st.node_id, "de1");
  EXPECT_EQ(st.path, "wg");
  EXPECT_EQ(st.port, kWgPort);
  EXPECT_GT(st.connected_at, 0);
  EXPECT_EQ(st.tariff_class, 1);
  EXPECT_FALSE(st.failure);
  EXPECT_EQ(engine_->holderState(), st);

  // State files: 0600 in a 0700 folder.
  EXPECT_EQ(modeOf(state_dir_), 0700u);
  for (const char* name : {"state.json", "connect-request.json", "grant.json", "session.json"}) {
    EXPECT_TRUE(fs::exists(state_dir_ / name)) << name;
  }
  // The files that stay: a writer's temporary may vanish under the walk, in
  // its rename over the file it replaces.
  for (const auto& f : fs::directory_iterator(state_dir_)) {
    if (f.path().filename().string().find(".tmp") != std::string::npos) continue;
    EXPECT_EQ(modeOf(f.path()), 0600u) << f.path();
  }

  // The interface as the hooks made it.
  ASSERT_EQ(hooks_->opened().size(), 1u);
  EXPECT_EQ(hooks_->opened()[0], (core::TunSettings{std::string(kTunnelIP) + "/32", {kNodeInner}, 1280}));
  auto routes = client_->run({"ip", "route", "show"});
  EXPECT_THAT(routes.out, HasSubstr(std::string("0.0.0.0/1 dev ") + kTun));
  EXPECT_THAT(routes.out, HasSubstr(std::string("128.0.0.0/1 dev ") + kTun));

  // Traffic: ping and a TCP transfer to the node's inner address go through the TUN.
  auto via = client_->run({"ip", "-o", "route", "get", kNodeInner});
  EXPECT_THAT(via.out, HasSubstr(std::string("dev ") + kTun));
  auto ping = runPing(*client_, kNodeInner, 3);
  EXPECT_TRUE(ping.ok()) << ping.describe();
  base::Status sent = tcpTransfer(*node("de1").ns, kNodeInner, kTransferPort, *client_, 1 << 20);
  EXPECT_TRUE(sent.ok()) << textOf(sent);
  auto traffic = engine_->traffic();
  ASSERT_TRUE(traffic);
  EXPECT_GT(traffic->rx_bytes, 1u << 20);
  EXPECT_GT(traffic->tx_bytes, 1u << 20);
  auto peer = wgShow(*node("de1").ns, node("de1").ifname);
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->peers.size(), 1u);
  EXPECT_THAT(peer->peers[0].endpoint, StartsWith(std::string(kClientIP) + ":"));

  disconnect();
  EXPECT_EQ(engine_->state().phase, "idle");
  expectNothingLeft();

  // Telemetry of the connect, and its attempt closed by the stop.
  auto names = logNames();
  for (const char* want : {"lifecycle:tunnel-start", "wg_connect_start", "wg_catalog_ok", "wg_registered",
                           "wg_access_ok", "wg_ladder_start", "lifecycle:probe", "wg_probe", "lifecycle:tunnel-up",
                           "wg_connect_ok", "lifecycle:tunnel-stop"}) {
    EXPECT_THAT(names, Contains(want));
  }
  auto start = std::find(names.begin(), names.end(), "wg_connect_start");
  auto ok = std::find(names.begin(), names.end(), "wg_connect_ok");
  EXPECT_LT(start, ok);
  auto line = attemptLine(st.attempt_id);
  ASSERT_TRUE(line) << "no attempt line for " << st.attempt_id;
  const Json& a = *line;
  EXPECT_EQ(a.value("outcome", ""), "C_CANCELLED");
  EXPECT_EQ(a.value("stage", ""), "handshake");
  EXPECT_EQ(a.value("path", ""), "wg");
  EXPECT_EQ(a.value("path_choice_reason", ""), "probe_pick");
  EXPECT_EQ(a["endpoint"].value("node_id", ""), "de1");
  EXPECT_EQ(a["endpoint"].value("port", 0), kWgPort);
  EXPECT_EQ(a["endpoint"].value("transport", ""), "udp");
  EXPECT_EQ(a.value("catalog_version", 0), version_);
  EXPECT_TRUE(a["established_at"].is_number());
  EXPECT_EQ(a["alive_60s"], Json(false));
  ASSERT_TRUE(a["ladder_trace"].is_array());
  ASSERT_FALSE(a["ladder_trace"].empty());
  const Json& step = a["ladder_trace"].back();
  EXPECT_EQ(step.value("node_id", ""), "de1");
  EXPECT_EQ(step.value("path", ""), "wg");
  EXPECT_EQ(step.value("result", ""), "ok");
}

// A second connect while a session runs is refused at once, and leaves the
// running session alone: its marker stays and its attempt is closed once, by
// the stop.
TEST_F(EngineE2E, SecondConnectIsRefusedAndLeavesTheSessionAlone) {
  base::Status connected = connectTo(req("DE"));
  ASSERT_TRUE(connected.ok()) << textOf(connected);
  const std::string attempt = engine_->state().attempt_id;

  base::Status again = connectTo(req("NL"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(core::errSessionRunning()));
  EXPECT_EQ(again.error().text(), "core: a session is already running");
  EXPECT_EQ(engine_->state().phase, "connected");
  EXPECT_TRUE(fs::exists(state_dir_ / "session.json")) << "the live session's marker was taken for a lost one";
  EXPECT_FALSE(logged("ended without a stop"));

  disconnect();
  std::vector<std::string> outcomes;
  for (const Json& l : attempts()) {
    if (l.value("attempt_id", "") == attempt) outcomes.push_back(l.value("outcome", ""));
  }
  EXPECT_THAT(outcomes, ElementsAre("C_CANCELLED"));
}

// Every node's UDP dropped: the walk takes the TLS path through the bridge.
TEST_F(EngineE2E, UdpDroppedEverywhereTakesTheTlsPath) {
  for (auto& n : world_->nodes()) ASSERT_NO_FATAL_FAILURE(dropAt(*n, true, false));
  base::Status st = connectTo(req(""));
  ASSERT_TRUE(st.ok()) << textOf(st);
  core::State s = engine_->state();
  EXPECT_EQ(s.phase, "connected");
  EXPECT_EQ(s.node_id, "nl1");
  EXPECT_EQ(s.path, "tls");
  EXPECT_EQ(s.port, kTlsPort);
  auto conns = node("nl1").bridge->connections();
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(conns.back().authorized);
  EXPECT_EQ(conns.back().status, 101);
  auto ping = runPing(*client_, kNodeInner, 3);
  EXPECT_TRUE(ping.ok()) << ping.describe();
  base::Status sent = tcpTransfer(*node("nl1").ns, kNodeInner, kTransferPort, *client_, 256 << 10);
  EXPECT_TRUE(sent.ok()) << textOf(sent);
  disconnect();
  expectNothingLeft();
  EXPECT_EQ(node("nl1").bridge->live(), 0u) << "the bridge link outlived the session";
  auto a = attemptLine(s.attempt_id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value("path", ""), "tls");
  EXPECT_EQ((*a)["endpoint"].value("transport", ""), "tcp");
}

TEST_F(EngineE2E, BackendRefusingAccess) {
  hub_->pushFault("/v1/access", FakeHub::Fault{.status = 403, .code = "A_PLAN_ENDED", .detail = "the plan has ended"});
  core::Failure f = failureOf(connectTo(req("DE")));
  EXPECT_EQ(f.outcome, "A_ACCESS_DENIED");
  EXPECT_EQ(f.stage, "access");
  EXPECT_EQ(f.code, "A_PLAN_ENDED");
  EXPECT_EQ(f.text, "the plan has ended");
  EXPECT_EQ(engine_->state().phase, "failed");
  EXPECT_EQ(engine_->state().failure, f);
  EXPECT_TRUE(hooks_->opened().empty());
  expectNothingLeft();
}

// The backend unreachable: a stored grant with time left carries the
// connect; without one the connect fails at the grant.
TEST_F(EngineE2E, BackendDownWithAndWithoutACachedGrant) {
  ASSERT_TRUE(connectTo(req("DE")).ok());
  disconnect();
  hub_->setConnectionFault(FakeHub::ConnectionFault::kDrop);

  base::Status st = connectTo(req("DE"));
  EXPECT_TRUE(st.ok()) << textOf(st);
  EXPECT_TRUE(logged("Q4V-174: access unreachable (")) << "the cached grant was not what carried it";
  // A day's grant, a second or so old by now.
  EXPECT_TRUE(logged("→ using the cached grant (expires in 23h)") ||
              logged("→ using the cached grant (expires in 24h)"));
  EXPECT_EQ(engine_->state().phase, "connected");
  auto ping = runPing(*client_, kNodeInner, 2);
  EXPECT_TRUE(ping.ok()) << ping.describe();
  disconnect();

  fs::remove(state_dir_ / "grant.json");
  core::Failure f = failureOf(connectTo(req("DE")));
  EXPECT_EQ(f.outcome, "A_API_UNREACHABLE");
  EXPECT_EQ(f.stage, "access");
  EXPECT_EQ(f.text, "API unreachable by every base URL and address");
  expectNothingLeft();
}

// Every path dropped: one round, the forced catalogue refresh, one last
// round, then the exhausted outcome.
TEST_F(EngineE2E, EveryPathDroppedExhaustsAfterTheLastRound) {
  ASSERT_NO_FATAL_FAILURE(dropAt(node("nl1"), true, true));
  setPastDeadline();
  const int before = bootstraps();
  core::Failure f = failureOf(connectTo(req("NL")));
  EXPECT_EQ(f.outcome, "N_ALL_UDP_EXHAUSTED");
  EXPECT_EQ(f.stage, "handshake");
  EXPECT_FALSE(f.text.empty());
  EXPECT_EQ(bootstraps() - before, 2) << "the connect's refresh and the forced one";
  EXPECT_TRUE(logged("Q4V-174: ready_deadline reached with no answer → forcing a catalog refresh for one last round"));
  EXPECT_TRUE(logged("Q4V-174: ladder exhausted after 2 round(s): ["));
  auto phases = publishedPhases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "knocking"), 2);
  EXPECT_EQ(phases.back(), "failed");
  EXPECT_TRUE(hooks_->opened().empty());
  expectNothingLeft();
  auto a = attemptLine(f.attempt_id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value("outcome", ""), "N_ALL_UDP_EXHAUSTED");
  EXPECT_EQ((*a)["refreshed_catalog_and_retried"], Json(true));
  EXPECT_EQ((*a)["established_at"], Json(nullptr));
}

// A node that completes the handshake but whose tunnel gives nothing back,
// or gives answers but no DNS: the probe's verdicts.
TEST_F(EngineE2E, HandshakeWithoutUsefulTraffic) {
  struct Case {
    std::string name;
    std::function<void(WorldNode&)> fault;
    core::Failure want;
    std::string last_step;
  };
  const std::vector<Case> cases = {
      {"silent",
       [](WorldNode& n) {
         auto t = nft(*n.ns, "inet", "orvsilent",
                      fmt::format("chain in {{ type filter hook input priority 0; iifname \"{}\" drop; }}", n.ifname));
         ASSERT_TRUE(t) << t.error().text();
         n.drops.push_back(std::move(*t));
       },
       {"K_NO_DATA_AFTER_HANDSHAKE", "handshake", "", "handshake done, no answer through the tunnel", ""},
       "no_data"},
      {"no resolver",
       [](WorldNode& n) { n.dns->stop(); },
       {"K_DNS_INSIDE_TUNNEL_FAILED", "dns", "", "the tunnel is up, its resolver does not answer", ""},
       "dns_failed"},
  };
  setPastDeadline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldNode& de1 = node("de1");
    ASSERT_NO_FATAL_FAILURE(c.fault(de1));
    core::Failure f = failureOf(connectTo(req("DE")));
    EXPECT_EQ(f.outcome, c.want.outcome);
    EXPECT_EQ(f.stage, c.want.stage);
    EXPECT_EQ(f.code, "");
    EXPECT_EQ(f.text, c.want.text);
    auto show = wgShow(*de1.ns, de1.ifname);
    ASSERT_TRUE(show && show->peers.size() == 1);
    EXPECT_GT(show->peers[0].latest_handshake, 0) << "no handshake: not the case meant";
    expectNothingLeft();
    auto a = attemptLine(f.attempt_id);
    ASSERT_TRUE(a);
    ASSERT_FALSE((*a)["ladder_trace"].empty());
    EXPECT_EQ((*a)["ladder_trace"].back().value("result", ""), c.last_step);
    // Undo the fault for the next case.
    de1.drops.clear();
    if (!de1.dns->running()) {
      auto d = startDns(*de1.ns, kNodeInner);
      ASSERT_TRUE(d) << d.error().text();
      de1.dns = *d;
    }
  }
}

// Disconnect while the connect waits for a handshake that cannot come: the
// connect ends cancelled and leaves no TUN, thread or socket behind. A second
// connect meanwhile is refused.
TEST_F(EngineE2E, DisconnectDuringConnectLeavesNothingBehind) {
  // One whole connect first, so that what lives for the whole process (the
  // timer threads of the tunnel, knock and bridge clocks, made on first use)
  // is in the baseline.
  base::Status warm = connectTo(req("DE"));
  ASSERT_TRUE(warm.ok()) << textOf(warm);
  disconnect();
  // The stop's upload runs in a task of its own after it: the baseline is
  // taken once that has ended, not while its thread and file are open.
  core::EngineTestPeer::settle(*engine_);
  const auto tasks = dirEntries("/proc/self/task", false);
  const auto fds = dirEntries("/proc/self/fd", true);

  std::promise<void> opened;
  std::atomic<int> opens{0};
  on_open_ = [&](const core::TunSettings&) {
    // The knock got through; the tunnel's own handshake will not.
    if (opens++ > 0) return;
    dropAt(node("de1"), true, false);
    opened.set_value();
  };
  base::Status result;
  {
    std::jthread connect =
        inNamespace(*client_, [&] { result = engine_->connect(base::Context::background(), req("DE")); });
    ASSERT_EQ(opened.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(hooks_->interfacePresent());

    base::Status again = connectTo(req("DE"));
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(core::errSessionRunning()));
    disconnect();
  }
  core::Failure f = failureOf(result);
  EXPECT_EQ(f.outcome, "C_CANCELLED");
  EXPECT_EQ(f.stage, "handshake");
  EXPECT_EQ(f.text, "user");
  // The attempt line names the stage the connect was in (the tunnel opening or
  // its handshake, depending on how far it got before the cancel on a busy
  // machine); the Failure says "handshake" whatever it was.
  std::vector<std::string> stages;
  for (const Json& l : attempts()) {
    if (l.value("attempt_id", "") == f.attempt_id && l.value("outcome", "") == "C_CANCELLED") {
      stages.push_back(l.value("stage", ""));
    }
  }
  EXPECT_THAT(stages, ElementsAre(AnyOf("start", "handshake")));
  on_open_ = nullptr;
  expectNothingLeft();

  bool settled = waitFor(
      [&] {
        return dirEntries("/proc/self/task", false).size() == tasks.size() &&
               dirEntries("/proc/self/fd", true).size() == fds.size();
      },
      10000ms, 50ms);
  EXPECT_TRUE(settled) << "threads before:\n"
                       << joined(tasks) << "threads after:\n"
                       << joined(dirEntries("/proc/self/task", false)) << "fds before:\n"
                       << joined(fds) << "fds after:\n"
                       << joined(dirEntries("/proc/self/fd", true));
}

// Latency over a catalogue of many nodes whose TLS addresses never answer
// returns within the measurement's bound; the one reachable node is measured.
TEST_F(EngineE2E, LatencyOverManyUnreachableNodesIsBounded) {
  auto drop = nft(world_->router(), "inet", "orvblackhole",
                  "chain blackhole { type filter hook forward priority 0; ip daddr 10.201.250.0/24 drop; }");
  ASSERT_TRUE(drop) << drop.error().text();
  std::string extra;
  const char* countries[] = {"US", "GB", "FR", "SE"};
  for (int i = 1; i <= 40; ++i) {
    extra += fmt::format(
        R"(,{{"id":"x{}","country_iso":"{}","public_key":"{}","tls":{{"address":"10.201.250.{}","port":443,"sha256":"ab"}}}})",
        i, countries[i % 4], WgKey::generate().publicB64(), i);
  }
  hub_->setCatalog(world_->catalogJson(++version_, extra));
  std::map<std::string, int64_t> got;
  std::chrono::steady_clock::duration took{};
  inClient([&] {
    auto cat = engine_->refreshCatalog(base::Context::background(), true);
    ASSERT_TRUE(cat.ok()) << cat.error().text();
    ASSERT_EQ((*cat)->nodes.size(), 42u);
    auto t0 = std::chrono::steady_clock::now();
    got = engine_->latency(base::Context::background(), **cat);
    took = std::chrono::steady_clock::now() - t0;
  });
  // 2 s for the whole measurement, plus the time to start the tasks.
  EXPECT_LT(took, 3500ms);
  ASSERT_EQ(got.size(), 1u) << "only the bridged node can answer";
  EXPECT_EQ(got.begin()->first, "NL");
  EXPECT_GE(got.begin()->second, 1);
}

}  // namespace
}  // namespace orv::testbed::netns
