// The running session against the backend simulator, with the tunnel, the
// ladder round and the knock scripted: its endings, hard recoveries, wake,
// network change, catalogue check and leaving a drained node. The session
// loop is not started; each test drives the step it shows.
#include "core/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

#include "core/engine.h"
#include "core/engine_test_support.h"
#include "fakehub/fakehub.h"
#include "support/testing.h"
#include "wg/memory_device.h"

namespace orv::core {

struct SessionTestPeer {
  // The connect sequence without the session loop.
  static std::shared_ptr<Session> connect(Engine& e, Request r) {
    auto s = std::make_shared<Session>(e, std::move(r));
    {
      std::lock_guard lock(e.mu_);
      e.sess_ = s;
    }
    if (auto f = s->connect()) {
      s->abandon(*f);
      return nullptr;
    }
    return s;
  }
  static void settle(Engine& e) { e.tasks_->wait(); }
  static void remember(Engine& e, int64_t port) { e.memory_->rememberUdp(std::get<0>(e.network()), port); }
  static int64_t remembered(Engine& e) { return e.memory_->get(std::get<0>(e.network())).port; }
  static void setNode(Session& s, const catalog::Node& n) {
    std::lock_guard lock(s.mu_);
    s.node_ = n;
  }
  static void publish(Engine& e, const Mutator& m) { e.setState(m); }
  static void editWatch(Session& s, const std::function<void(Watch&)>& f) {
    std::lock_guard lock(s.mu_);
    f(s.w_);
  }
  // Tasks cannot be started (no thread to be had) while `refuse` holds.
  static void refuseTasks(Engine& e, bool refuse) {
    if (refuse) {
      e.spawn_ = [](std::function<void()>) { return false; };
    } else {
      e.spawn_ = [&e](std::function<void()> fn) { return e.tasks_->go(std::move(fn)); };
    }
  }
  // Tasks are kept in `into` instead of being started.
  static void deferTasks(Engine& e, std::vector<std::function<void()>>& into) {
    e.spawn_ = [&into](std::function<void()> fn) {
      into.push_back(std::move(fn));
      return true;
    };
  }
  static bool forgotten(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.sess_ == nullptr;
  }
};

namespace {

using namespace std::chrono_literals;
using testbed::FakeHub;
using testing::ClockDriver;
using ::testing::HasSubstr;
using testing::Plan;
using testing::Scripted;
using testkit::LogCapture;
using testkit::readAll;
using testkit::TempDir;

using testing::key32;
using testing::unixNow;

struct NodeSpec {
  std::string id;
  std::string country = "DE";
  std::string key = key32();
  bool leave = false;
  int second_port = 0;  // a second UDP entry point on the same address
};

// Node i has its UDP entry on 10.9.0.<i+1>:51820 and its TLS entry on :443.
std::string catalogJson(int64_t version, const std::vector<NodeSpec>& nodes) {
  std::string list;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeSpec& n = nodes[i];
    const std::string addr = fmt::format("10.9.0.{}", i + 1);
    std::string entries = fmt::format(R"({{"address":"{}","port":51820}})", addr);
    if (n.second_port != 0) entries += fmt::format(R"(,{{"address":"{}","port":{}}})", addr, n.second_port);
    if (i > 0) list += ",";
    list += fmt::format(R"({{"id":"{}","country_iso":"{}","city":"c{}","public_key":"{}","tags":[{}],)"
                        R"("entry_points":[{}],"tls":{{"address":"{}","port":443,"sha256":"ab"}}}})",
                        n.id, n.country, i, n.key, n.leave ? R"("leave")" : "", entries, addr);
  }
  return fmt::format(R"({{"fmt":"catalog/1","network_id":"orvane","version":{},"expires_at":{},)"
                     R"("api":{{"base_urls":[],"addresses":[]}},"persistent_keepalive_sec":25,)"
                     R"("path_policy":{{}},"nodes":[{}]}})",
                     version, unixNow() + 86400, list);
}

// Every value of `member` in the JSON lines, in order.
std::vector<std::string> values(const std::string& lines, const std::string& member) {
  std::vector<std::string> out;
  const std::string needle = "\"" + member + "\":\"";
  for (size_t at = lines.find(needle); at != std::string::npos; at = lines.find(needle, at + 1)) {
    size_t start = at + needle.size();
    out.push_back(lines.substr(start, lines.find('"', start) - start));
  }
  return out;
}

class SessionTest : public ::testing::Test {
 public:
  void SetUp() override {
    tmp = std::make_unique<TempDir>();
    script = std::make_unique<Scripted>();
    logs.clear();
    nodes = {{"de1"}, {"de2"}, {"fr1", "FR"}};
    knocked.clear();
    phases.clear();
    knock_answers = true;
    clock = std::make_unique<base::FakeClock>(std::chrono::system_clock::now());
    tenant = base::crypto::ed25519Generate();
    auto started = testing::startHub(tenant);
    ASSERT_TRUE(started.ok()) << started.error().text();
    hub = std::move(*started);
    publish(5);
    secrets = std::make_shared<identity::MemoryStore>();
  }

  void TearDown() override {
    if (engine) SessionTestPeer::settle(*engine);
    sess.reset();
    engine.reset();
    driver.reset();
  }

  void publish(int64_t version) { hub->setCatalog(catalogJson(version, nodes)); }

  void start() {
    Config c = testing::hubConfig(*hub, tenant, tmp->path() / "state", secrets);
    c.log = logs.logger();
    c.hooks.release_memory = [this] { ++released; };
    Runtime rt = testing::hubRuntime(*hub, *clock, *script);
    rt.knock = [this](const base::Context&, const ladder::KnockParams& p) {
      std::lock_guard lock(mu);
      knocked.push_back(p.endpoint);
      return ladder::KnockResult{30ms, knock_answers, std::nullopt};
    };
    auto e = Engine::create(std::move(c), std::move(rt));
    ASSERT_TRUE(e.ok()) << e.error().text();
    engine = std::move(*e);
    engine->onState([this](const State& s) {
      std::lock_guard lock(mu);
      phases.push_back(s.phase);
    });
    driver = std::make_unique<ClockDriver>(*clock);
  }

  // Starts the engine and connects to a DE node; the other DE node is `other_`.
  void connected(Request req = {}) {
    start();
    if (req.country.empty()) req.country = "DE";
    sess = SessionTestPeer::connect(*engine, req);
    ASSERT_TRUE(sess);
    on = sess->current().node.id;
    other = on == "de1" ? "de2" : "de1";
    clearPhases();
  }

  std::vector<std::string> publishedPhases() {
    std::lock_guard lock(mu);
    return phases;
  }
  void clearPhases() {
    std::lock_guard lock(mu);
    phases.clear();
  }
  std::vector<std::string> knockedNodes() {
    std::lock_guard lock(mu);
    return knocked;
  }

  std::string telemetry() {
    return testing::telemetryOnce(hub->telemetryLines(), readAll(tmp->path() / "state" / "telemetry.jsonl"));
  }
  // The reasons of the telemetry lifecycle lines of one event.
  std::vector<std::string> lifecycle(const std::string& event) {
    std::vector<std::string> out;
    std::string all = telemetry();
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::parse(line);
      if (!v.ok() || !v->is_object() || v->value("event", "") != event) continue;
      const auto& r = (*v)["reason"];
      out.push_back(r.is_string() ? r.get<std::string>() : "");
    }
    return out;
  }
  bool logged(const std::string& part) {
    for (const auto& l : allLogs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int count(const std::string& part) {
    int n = 0;
    for (const auto& l : allLogs()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> allLogs() {
    std::vector<std::string> out;
    for (auto level : {logx::Level::kDebug, logx::Level::kInfo, logx::Level::kWarn, logx::Level::kError}) {
      for (auto& t : logs.texts(level)) out.push_back(std::move(t));
    }
    return out;
  }
  bool markerExists() { return std::filesystem::exists(tmp->path() / "state" / "session.json"); }
  void settle() { SessionTestPeer::settle(*engine); }

  std::vector<NodeSpec> nodes;
  std::unique_ptr<TempDir> tmp;
  std::unique_ptr<base::FakeClock> clock;
  base::crypto::Ed25519Keys tenant;
  std::unique_ptr<FakeHub> hub;
  std::shared_ptr<identity::MemoryStore> secrets;
  LogCapture logs;
  std::unique_ptr<Scripted> script;
  std::mutex mu;
  std::vector<std::string> phases;
  std::vector<std::string> knocked;
  bool knock_answers = true;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<ClockDriver> driver;
  std::shared_ptr<Session> sess;
  std::string on;
  std::string other;
  std::atomic<int> released{0};
};

// The three endings over one teardown: attempt lines, "tunnel-stop" lines,
// published phases and the marker.
TEST_F(SessionTest, Endings) {
  struct Case {
    std::string name;
    bool connect_fails;
    std::function<void(SessionTest&)> act;
    std::vector<std::string> outcomes;  // attempt lines, in order
    std::vector<std::string> stops;     // "tunnel-stop" reasons
    std::vector<std::string> phases;    // published after the connect
  };
  const std::vector<Case> cases = {
      {"stop before the alive mark",
       false,
       [](SessionTest& t) { t.sess->stop("user"); },
       {"C_CANCELLED"},
       {"user"},
       {"idle"}},
      {"stop after the alive mark",
       false,
       [](SessionTest& t) {
         t.clock->advance(61s);
         t.sess->confirmAlive();
         t.sess->stop("service-stop");
       },
       {"OK"},
       {"service-stop"},
       {"idle"}},
      {"a death before the alive mark",
       false,
       [](SessionTest& t) { t.sess->fail(interfaceLost("gone"), "interface lost: gone"); },
       {"S_DIED_WITHIN_60S"},
       {"dead: interface lost: gone"},
       {"failed"}},
      {"a failed connect",
       true,
       [](SessionTest&) {},
       {"N_ALL_UDP_EXHAUSTED"},
       {"connect_failed:N_ALL_UDP_EXHAUSTED"},
       {}},
      {"two stops",
       false,
       [](SessionTest& t) {
         t.sess->stop("user");
         t.sess->stop("again");
       },
       {"C_CANCELLED"},
       {"user"},
       {"idle", "idle"}},
      {"a death after a stop",
       false,
       [](SessionTest& t) {
         t.sess->stop("user");
         t.sess->fail(rekeyFailed("late"), "late");
       },
       {"C_CANCELLED"},
       {"user"},
       {"idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.connect_fails) {
      script->fallback = Plan{.udp = false};
      start();
      Request req;
      req.country = "DE";
      auto s = SessionTestPeer::connect(*engine, req);
      ASSERT_FALSE(s);
      EXPECT_EQ(engine->state().phase, "failed");
    } else {
      connected();
      c.act(*this);
      EXPECT_EQ(publishedPhases(), c.phases);
    }
    settle();
    EXPECT_EQ(values(telemetry(), "outcome"), c.outcomes);
    EXPECT_EQ(lifecycle("tunnel-stop"), c.stops);
    EXPECT_FALSE(markerExists());
  }
}

// What a session used is handed back once per ending, after its teardown.
TEST_F(SessionTest, EachEndingGivesItsMemoryBackOnce) {
  connected();
  sess->stop("user");
  EXPECT_EQ(released, 1);
  sess->stop("again");
  sess->fail(rekeyFailed("late"), "late");
  EXPECT_EQ(released, 1);
  Request again;
  again.country = "DE";
  sess = SessionTestPeer::connect(*engine, again);
  ASSERT_TRUE(sess);
  sess->fail(interfaceLost("gone"), "interface lost: gone");
  EXPECT_EQ(released, 2);
}

TEST_F(SessionTest, DeathBeforeTheAliveMarkNamesItsCause) {
  connected();
  sess->fail(interfaceLost("gone"), "interface lost: gone");
  EXPECT_THAT(telemetry(), HasSubstr("tunnel stopped before 60 s: dead: interface lost: gone"));
  EXPECT_EQ(engine->state().failure->outcome, "S_EXTENSION_KILLED");
  EXPECT_EQ(sess->stopReason(), "dead");
}

// A death racing with a stop never publishes "failed" after "idle", and
// the stop's reason is never overridden.
TEST_F(SessionTest, DeathRacingAStop) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    TearDown();
    SetUp();
    connected();
    std::thread death([this] { sess->fail(rekeyFailed("no recovery in 301s"), "no recovery in 301s"); });
    sess->stop("user");
    death.join();
    std::vector<std::string> p = publishedPhases();
    auto idle = std::find(p.begin(), p.end(), "idle");
    ASSERT_NE(idle, p.end());
    EXPECT_EQ(std::find(idle, p.end(), "failed"), p.end());
    EXPECT_EQ(engine->state().phase, "idle");
    EXPECT_EQ(lifecycle("tunnel-stop").size(), 1u);
  }
}

// The stop's upload kept by the hub while its answer never came back (lost,
// or past the upload limit while a loaded machine slows the request): the
// line stays buffered to be sent again, yet the tunnel stopped once.
TEST_F(SessionTest, StopWhoseUploadAnswerIsLost) {
  connected();
  hub->loseAnswers("/v1/telemetry");
  sess->stop("user");
  settle();  // the stop's upload runs after it
  EXPECT_TRUE(logged("telemetry upload failed"));
  // The one line is both received and still buffered.
  const auto received = hub->telemetryLines();
  EXPECT_TRUE(std::any_of(received.begin(), received.end(),
                          [](const std::string& l) { return l.find(R"("tunnel-stop")") != std::string::npos; }));
  EXPECT_THAT(readAll(tmp->path() / "state" / "telemetry.jsonl"), HasSubstr(R"("tunnel-stop")"));
  EXPECT_EQ(script->tunnels_closed, 1);
  EXPECT_EQ(lifecycle("tunnel-stop"), std::vector<std::string>{"user"});
}

// Someone's upload hangs on a backend that never answers: a person's stop
// neither waits for it nor for a bound of its own. The clock stands still,
// so any wait on the network would never end; the stop returns with the
// tunnel closed and "idle" published, and its own upload waits in the
// background.
TEST_F(SessionTest, AStopNeverWaitsForAHangingUpload) {
  connected();
  driver.reset();
  hub->setConnectionFault(FakeHub::ConnectionFault::kHang);
  auto hanging = std::async(std::launch::async, [this] { return engine->flushTelemetry(base::Context::background()); });
  auto uploads = [this] {
    auto seen = hub->requests();
    return std::count_if(seen.begin(), seen.end(), [](const FakeHub::Seen& r) { return r.path == "/v1/telemetry"; });
  };
  while (uploads() == 0) std::this_thread::sleep_for(1ms);
  auto stopped = std::async(std::launch::async, [this] { engine->disconnect("user"); });
  // Lets the hung upload go however this test ends, before the futures wait.
  struct LetGo {
    SessionTest& t;
    ~LetGo() {
      t.hub->setConnectionFault(FakeHub::ConnectionFault::kNone);
      if (!t.driver) t.driver = std::make_unique<ClockDriver>(*t.clock);
    }
  } let_go{*this};
  // A hang here is the fault: the limit only reports it.
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout) << "the stop waited for the hung upload";
  EXPECT_EQ(engine->state().phase, "idle");
  EXPECT_EQ(publishedPhases(), std::vector<std::string>{"idle"});
  EXPECT_EQ(script->tunnels_closed, 1);
  EXPECT_EQ(lifecycle("tunnel-stop"), std::vector<std::string>{"user"});
  EXPECT_EQ(uploads(), 1);
}

// A session that died and was forgotten while its stop upload still hangs:
// a connect made meanwhile owns the published state, and the old ending
// never shows over it.
TEST_F(SessionTest, AnEndingNeverOverwritesTheNextConnect) {
  connected();
  // The clock stands still, so the hung upload ends only when the hub lets go.
  driver.reset();
  hub->setConnectionFault(FakeHub::ConnectionFault::kHang);
  std::thread death([this] { sess->fail(rekeyFailed("no recovery in 301s"), "no recovery in 301s"); });
  while (!SessionTestPeer::forgotten(*engine)) std::this_thread::sleep_for(1ms);

  std::shared_ptr<Session> next;
  std::thread reconnect([this, &next] {
    Request r;
    r.country = "DE";
    next = SessionTestPeer::connect(*engine, r);
  });
  auto started = [this] {
    auto p = publishedPhases();
    return std::find(p.begin(), p.end(), "catalog") != p.end();
  };
  while (!started()) std::this_thread::sleep_for(1ms);
  hub->setConnectionFault(FakeHub::ConnectionFault::kNone);
  driver = std::make_unique<ClockDriver>(*clock);
  death.join();
  reconnect.join();

  ASSERT_TRUE(next);
  std::vector<std::string> p = publishedPhases();
  auto first = std::find(p.begin(), p.end(), "catalog");
  EXPECT_EQ(std::find(first, p.end(), "failed"), p.end()) << ::testing::PrintToString(p);
  EXPECT_EQ(engine->state().phase, "connected");
  EXPECT_EQ(lifecycle("tunnel-stop"), std::vector<std::string>{"dead: no recovery in 301s"});
}

// A connect that comes while the previous session only finishes its
// teardown waits for it and then runs: the tunnel's close (where the hold is
// published) still running, or the tunnel lost and the task that ends the
// session not run yet. A teardown that outlasts a stop's limit still
// refuses the connect.
TEST_F(SessionTest, AConnectWaitsForTheEndingSessionsTeardown) {
  struct Case {
    const char* name;
    bool lost_before_its_task;
    bool outlasts_the_limit;
  };
  const Case cases[] = {
      {"the tunnel's close still runs", false, false},
      {"the tunnel lost, its task not run yet", true, false},
      {"a teardown past the stop's limit", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool closing = false;
    bool open = c.lost_before_its_task;
    script->closing = [&] {
      std::unique_lock lock(gate_mu);
      closing = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return open; });
    };
    connected();
    auto open_gate = [&] {
      std::lock_guard lock(gate_mu);
      open = true;
      gate_cv.notify_all();
    };

    std::vector<std::function<void()>> deferred;
    std::thread death;
    if (c.lost_before_its_task) {
      SessionTestPeer::deferTasks(*engine, deferred);
      engine->tunnelLost("the interface closed");
      SessionTestPeer::refuseTasks(*engine, false);
      ASSERT_EQ(deferred.size(), 1u);
    } else {
      death = std::thread([this] { sess->fail(rekeyFailed("no recovery in 301s"), "no recovery in 301s"); });
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return closing; });
    }

    // The clock stands still: the connect's wait is the only timer added.
    driver.reset();
    const size_t before = clock->pending();
    std::atomic<bool> returned{false};
    base::Status result;
    std::thread next([&] {
      Request r;
      r.country = "DE";
      result = engine->connect(base::Context::background(), r);
      returned = true;
    });
    while (!returned && clock->pending() <= before) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(returned) << (result.ok() ? "connected" : result.error().text());

    if (c.outlasts_the_limit) {
      clock->advance(12s);
      next.join();
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().is(errSessionRunning()));
      open_gate();
      death.join();
      continue;
    }
    if (c.lost_before_its_task) {
      death = std::thread(deferred.front());
    } else {
      open_gate();
    }
    driver = std::make_unique<ClockDriver>(*clock);
    next.join();
    death.join();
    EXPECT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(engine->state().phase, "connected");
    EXPECT_EQ(lifecycle("tunnel-stop").size(), 1u);
    engine->disconnect();
  }
}

TEST(CleanReason, EscapesControlsAndBoundsTheLength) {
  EXPECT_EQ(cleanReason("user"), "user");
  EXPECT_EQ(cleanReason("a\nQ4V-188: forged\r\t\x01\\"), "a\\nQ4V-188: forged\\r\\t\\x01\\\\");
  EXPECT_EQ(cleanReason(std::string(300, 'x')).size(), 256u);
  // Cut before a split character, never inside it.
  std::string s = std::string(255, 'x') + "é";
  EXPECT_EQ(cleanReason(s), std::string(255, 'x'));
}

TEST_F(SessionTest, DisconnectCleansAClientsReason) {
  connected();
  engine->disconnect("bye\nQ4V-188: service stopping");
  EXPECT_THAT(lifecycle("tunnel-stop"), ::testing::ElementsAre("bye\\nQ4V-188: service stopping"));
}

TEST_F(SessionTest, TunnelLostEndsOnlyAnEstablishedSession) {
  connected();
  engine->tunnelLost("the interface closed");
  settle();
  EXPECT_EQ(engine->state().phase, "failed");
  EXPECT_EQ(lifecycle("tunnel-stop"), std::vector<std::string>{"dead: interface lost: the interface closed"});
  EXPECT_TRUE(logged("Q4V-194: the tunnel interface is gone (the interface closed) → the session ends as failed"));
}

// Hard recoveries with the ladder scripted.
TEST_F(SessionTest, HardRecoveryMovesToAnotherNode) {
  connected();
  script->plans[on] = Plan{.udp = false};
  sess->hardRecover("hard-recover after 2 soft");
  EXPECT_EQ(sess->current().node.id, other);
  EXPECT_TRUE(sess->isEstablished());
  EXPECT_EQ(publishedPhases().front(), "recovering");
  EXPECT_EQ(publishedPhases().back(), "connected");
  EXPECT_TRUE(logged(fmt::format("watchdog: recovered on {}:51820 [wg]", other)));
  EXPECT_EQ(values(telemetry(), "outcome"), std::vector<std::string>{"S_DIED_WITHIN_60S"});
  EXPECT_EQ(lifecycle("session-lost"), std::vector<std::string>{"hard-recover after 2 soft"});
  EXPECT_FALSE(sess->watch().hard_running);
}

TEST_F(SessionTest, HardRecoveryWithNoNodeLeft) {
  connected();
  nodes = {{"fr1", "FR"}};
  publish(6);
  sess->hardRecover("node de1 left the catalog");
  sess->stop("user");
  EXPECT_THAT(telemetry(), HasSubstr(R"("outcome":"C_CONFIG_INVALID")"));
  EXPECT_THAT(telemetry(), HasSubstr("no node of this country is left in the catalog"));
}

// After a hard recovery that found nothing, the tunnel goes back to the node
// the session names; when it heals by itself the session is established
// and "connected" again.
TEST_F(SessionTest, FailedHardRecoveryThenTheTunnelHeals) {
  connected();
  const std::string before = sess->tunnel()->endpoint();
  script->fallback = Plan{.udp = false};
  script->plans[on] = Plan{.udp = false};
  script->plans[other] = Plan{.udp = true, .handshake = false};
  sess->hardRecover("hard-recover after 2 soft");
  EXPECT_FALSE(sess->isEstablished());
  EXPECT_TRUE(logged("Q4V-174: hard recovery found nothing: "));
  EXPECT_EQ(sess->tunnel()->endpoint(), before);
  EXPECT_EQ(sess->current().node.id, on);

  script->stats = [this] { return wg::Stats{clock->now() - 5s, 500, 600}; };
  sess->watchTick();
  settle();
  EXPECT_TRUE(sess->isEstablished());
  EXPECT_EQ(engine->state().phase, "connected");
}

// A healthy verdict while a hard recovery runs publishes nothing: the
// recovery publishes its own outcome.
// A hard recovery whose task could not start is not waited for: the next
// request starts one.
TEST_F(SessionTest, AHardRecoveryWhoseTaskCannotStartIsNotWaitedFor) {
  connected();
  SessionTestPeer::editWatch(*sess, [](Watch& w) { w.grace_until = {}; });
  SessionTestPeer::refuseTasks(*engine, true);
  sess->forceHard("node de1 left the catalog");
  sess->watchTick();
  EXPECT_FALSE(sess->watch().hardBusy());
  SessionTestPeer::refuseTasks(*engine, false);
  sess->forceHard("node de1 changed in the catalog");
  sess->watchTick();
  settle();
  EXPECT_TRUE(logged("Q4V-174: watchdog: node de1 changed in the catalog on "));
}

TEST_F(SessionTest, HealthyVerdictDuringAHardRecovery) {
  connected();
  script->stats = [this] { return wg::Stats{clock->now() - 5s, 500, 600}; };
  SessionTestPeer::publish(*engine, mutate::recovering());
  SessionTestPeer::editWatch(*sess, [this](Watch& w) {
    w.hard_running = true;
    w.stale_since = clock->now() - 30s;
  });
  sess->watchTick();
  EXPECT_EQ(engine->state().phase, "recovering");
  SessionTestPeer::editWatch(*sess, [this](Watch& w) {
    w.hard_running = false;
    w.stale_since = clock->now() - 30s;
  });
  clock->advance(5s);
  sess->watchTick();
  EXPECT_EQ(engine->state().phase, "connected");
}

TEST_F(SessionTest, WakeForcesAHandshakeOnlyFrom180s) {
  struct Case {
    std::optional<int> age;
    int rehandshakes;
  };
  for (const Case& c : std::vector<Case>{{179, 0}, {180, 1}, {std::nullopt, 0}}) {
    SCOPED_TRACE(c.age.value_or(-1));
    TearDown();
    SetUp();
    connected();
    const base::WallTime hs = c.age ? clock->now() - std::chrono::seconds(*c.age) : base::WallTime{};
    script->stats = [hs] { return wg::Stats{hs, 10, 20}; };
    sess->onWake("platform");
    EXPECT_EQ(script->rehandshakes.load(), c.rehandshakes);
    EXPECT_EQ(lifecycle("sleep-wake"), std::vector<std::string>{"platform"});
    EXPECT_TRUE(logged(fmt::format("handshake {}s old → forcing a fresh handshake", c.age.value_or(0))));
    EXPECT_EQ(count("wake: handshake after sleep: true"), c.rehandshakes);
    Watch w = sess->watch();
    EXPECT_EQ(w.grace_until, w.woke_at + kGrace);
  }
}

// On the TLS path a network change knocks UDP and leaves the bridge when it answers.
TEST_F(SessionTest, NetworkChangeOnTheTLSPath) {
  struct Case {
    std::string name;
    int64_t remembered;  // 0: none
    bool answers;
    std::string knock;  // the port knocked
    std::string path;   // afterwards
  };
  const std::vector<Case> cases = {
      {"remembered port offered", 4500, true, "4500", "wg"},
      {"remembered port not offered", 9999, true, "51820", "wg"},
      {"nothing remembered", 0, true, "51820", "wg"},
      {"knock unanswered", 4500, false, "4500", "tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    nodes = {{"de1", "DE", key32(), false, 4500}, {"de2", "DE", key32(), false, 4500}};
    publish(5);
    script->fallback = Plan{.udp = false, .tls = true};
    knock_answers = c.answers;
    connected();
    ASSERT_EQ(sess->current().path, "tls");
    if (c.remembered != 0) SessionTestPeer::remember(*engine, c.remembered);
    auto link = script->links().back();
    sess->onNetworkChange("wifi");
    ASSERT_EQ(knockedNodes().size(), 1u);
    EXPECT_THAT(knockedNodes()[0], ::testing::EndsWith(":" + c.knock));
    Session::Current cur = sess->current();
    EXPECT_EQ(cur.path, c.path);
    EXPECT_EQ(lifecycle("network-change"), std::vector<std::string>{"wifi"});
    if (c.answers) {
      EXPECT_EQ(std::to_string(cur.port), c.knock);
      EXPECT_EQ(cur.link, nullptr);
      EXPECT_EQ(link->closes.load(), 1);
      EXPECT_EQ(SessionTestPeer::remembered(*engine), cur.port);
      EXPECT_EQ(lifecycle("path-switch"), std::vector<std::string>{"tls->udp"});
      EXPECT_THAT(sess->tunnel()->endpoint(), ::testing::EndsWith(":" + c.knock));
    } else {
      EXPECT_EQ(link->reconnects.load(), 1);
      EXPECT_TRUE(logged("network change: tls link reopened"));
    }
  }
}

TEST_F(SessionTest, NetworkChangeOnUDPReappliesTheEndpointAndKicks) {
  connected();
  sess->onNetworkChange("ethernet");
  sess->onNetworkChange("wifi");
  EXPECT_EQ(script->endpoints_set.load(), 2);
  EXPECT_EQ(script->kicks.load(), 2);
  EXPECT_EQ(lifecycle("network-change"), (std::vector<std::string>{"ethernet", "wifi"}));
  EXPECT_TRUE(knockedNodes().empty());
}

TEST_F(SessionTest, EngineEntryPointsHandOffToTasks) {
  connected();
  engine->networkChanged("k1", "wifi", false);
  settle();
  EXPECT_TRUE(lifecycle("network-change").empty());
  engine->networkChanged("k1", "wifi", true);
  settle();
  EXPECT_EQ(lifecycle("network-change"), std::vector<std::string>{"wifi"});
  engine->wake();
  settle();
  EXPECT_EQ(lifecycle("sleep-wake"), std::vector<std::string>{"platform"});
}

TEST(SameEntries, OnlyAddressPortAndOrderCount) {
  auto node = [](std::vector<catalog::EntryPoint> eps) {
    catalog::Node n;
    n.entry_points = std::move(eps);
    return n;
  };
  const catalog::EntryPoint a{"10.0.0.1", 51820, "", "udp"};
  const catalog::EntryPoint b{"10.0.0.1", 4500, "wg", "udp"};
  const catalog::EntryPoint tls{"10.0.0.1", 443, "tls", "tcp"};
  struct Case {
    std::string name;
    std::vector<catalog::EntryPoint> other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"identical", {a, b}, true},
      {"transport only", {{"10.0.0.1", 51820, "", "tcp"}, b}, true},
      {"a TLS entry point added", {a, b, tls}, true},
      {"port changed", {{"10.0.0.1", 51821, "", "udp"}, b}, false},
      {"address changed", {{"10.0.0.2", 51820, "", "udp"}, b}, false},
      {"order changed", {b, a}, false},
      {"one added", {a, b, {"10.0.0.3", 1, "", ""}}, false},
      {"one removed", {a}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameEntries(node({a, b}), node(c.other)), c.same) << c.name;
  }
}

TEST_F(SessionTest, CatalogCheckVerdicts) {
  struct Case {
    std::string name;
    std::function<void(std::vector<NodeSpec>&, const std::string& on)> change;
    std::string forced;  // the pending forced reason, "" none; "%s" is the node
  };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&, const auto&) {}, ""},
      {"gone", [](auto& ns, const auto& on) { std::erase_if(ns, [&](auto& n) { return n.id == on; }); },
       "node %s left the catalog"},
      {"key changed",
       [](auto& ns, const auto& on) {
         for (auto& n : ns) {
           if (n.id == on) n.key = key32();
         }
       },
       "node %s changed in the catalog"},
      {"tagged leave and changed",
       [](auto& ns, const auto& on) {
         for (auto& n : ns) {
           if (n.id == on) n.leave = true, n.second_port = 4500;
         }
       },
       "node %s changed in the catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    connected();
    c.change(nodes, on);
    publish(6);
    sess->checkCatalog(base::Context::background(), "periodic");
    std::string want = c.forced;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, on);
    EXPECT_EQ(sess->watch().force_hard, want);
    EXPECT_TRUE(lifecycle("node-switch").empty());
  }
}

// Leaving a drained node.
TEST_F(SessionTest, Leave) {
  struct Case {
    std::string name;
    uint64_t bytes_per_second = 0;
    std::function<void(SessionTest&)> before;  // after the connect
    int checks = 1;                            // catalogue checks under one version
    std::vector<std::string> switches;         // "node-switch" reasons, "%o" the old node, "%n" the other
    std::string node_after = "%n";
    int failures = 0;
    std::string log = "";
  };
  const std::vector<Case> cases = {
      {"moves to the other node", 0, nullptr, 1, {"leave from=%o to=%n result=ok gap_ms=0"}},
      {"quiet at 2,000 bytes a second", 2000, nullptr, 1, {"leave from=%o to=%n result=ok gap_ms=0"}},
      {"busy at 3,000 bytes a second: moves after 10 minutes anyway",
       3000,
       nullptr,
       1,
       {"leave from=%o to=%n result=ok gap_ms=0"},
       "%n",
       0,
       "leave: no quiet second in 10m0s → moving anyway"},
      {"no candidate: reported once per version",
       0,
       [](SessionTest& t) {
         t.nodes = {{t.on, "DE", t.nodes[t.on == "de1" ? 0 : 1].key, true}, {"fr1", "FR"}};
       },
       2,
       {"leave from=%o to=- result=no-candidate gap_ms=0"},
       "%o"},
      {"no handshake after the swap: rolled back",
       0,
       [](SessionTest& t) { t.script->plans[t.other] = Plan{.block_handshake = true}; },
       1,
       {"leave from=%o to=%n result=rollback gap_ms=5000"},
       "%o",
       1},
      {"three rollbacks, then not again under this version",
       0,
       [](SessionTest& t) { t.script->plans[t.other] = Plan{.udp = false}; },
       4,
       {"leave from=%o to=%n result=rollback gap_ms=0", "leave from=%o to=%n result=rollback gap_ms=0",
        "leave from=%o to=%n result=rollback gap_ms=0"},
       "%o",
       3,
       "leave: 3 failed moves on catalog v6 → not trying again until the catalog changes"},
      {"rollback refused: the watchdog takes over",
       0,
       [](SessionTest& t) {
         t.script->plans[t.other] = Plan{.block_handshake = true};
         t.script->refuse_endpoint = t.sess->tunnel()->endpoint();
       },
       1,
       {"leave from=%o to=%n result=rollback gap_ms=5000"},
       "%o",
       1,
       "Q4V-174: leave: rollback to %o failed: peer refused → the watchdog takes over"},
      {"a recovery moved the session during the wait",
       0,
       [](SessionTest& t) {
         // The first look at the counters stands for a recovery meanwhile.
         auto moved = std::make_shared<std::atomic<bool>>(false);
         t.script->stats = [&t, moved] {
           if (!moved->exchange(true)) {
             catalog::Node n;
             n.id = "elsewhere";
             SessionTestPeer::setNode(*t.sess, n);
           }
           return wg::Stats{};
         };
       },
       1,
       {},
       "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    connected();
    if (c.bytes_per_second > 0) {
      const base::MonoTime t0 = clock->mono();
      script->stats = [this, t0, rate = c.bytes_per_second] {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(clock->mono() - t0).count();
        return wg::Stats{clock->now(), rate * static_cast<uint64_t>(s) / 2, rate * static_cast<uint64_t>(s) / 2};
      };
    }
    auto subst = [&](std::string s) {
      for (auto [k, v] : {std::pair{std::string("%o"), on}, std::pair{std::string("%n"), other}}) {
        for (auto at = s.find(k); at != std::string::npos; at = s.find(k)) s.replace(at, 2, v);
      }
      return s;
    };
    const std::string old_node = on;
    for (auto& n : nodes) n.leave = n.id == on;
    if (c.before) c.before(*this);
    publish(6);
    auto cat = engine->refreshCatalog(base::Context::background(), false);
    ASSERT_TRUE(cat.ok());
    const catalog::Node* fresh = (*cat)->node(on);
    ASSERT_NE(fresh, nullptr);
    driver->setStep(200ms);
    for (int i = 0; i < c.checks; ++i) sess->leave(**cat, *fresh);
    driver->setStep(2ms);
    std::vector<std::string> want;
    for (const auto& w : c.switches) want.push_back(subst(w));
    std::vector<std::string> got = lifecycle("node-switch");
    // Gaps are measured on the driven clock: only their order of size counts.
    for (auto& g : got) {
      const size_t at = g.find("gap_ms=");
      const int64_t ms = std::stoll(g.substr(at + 7));
      g = g.substr(0, at) + (ms < 1000 ? "gap_ms=0" : ms >= 5000 && ms < 6000 ? "gap_ms=5000" : g.substr(at));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(sess->current().node.id, subst(c.node_after));
    EXPECT_EQ(sess->leaveState().failures, c.failures);
    EXPECT_FALSE(sess->leaveState().running);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(subst(c.log))) << subst(c.log);
    }
    if (c.node_after == "%o" && c.failures > 0 && c.name.find("refused") == std::string::npos) {
      // Rolled back: the tunnel points at the old node again.
      EXPECT_THAT(sess->tunnel()->endpoint(), ::testing::StartsWith(old_node == "de1" ? "10.9.0.1" : "10.9.0.2"));
    }
    if (c.name.find("refused") != std::string::npos) {
      EXPECT_EQ(sess->watch().force_hard, "leave rollback failed");
    }
  }
}

TEST_F(SessionTest, LeaveTriesAgainUnderANewCatalogVersion) {
  connected();
  script->plans[other] = Plan{.udp = false};
  for (auto& n : nodes) n.leave = n.id == on;
  publish(6);
  auto cat = engine->refreshCatalog(base::Context::background(), false);
  ASSERT_TRUE(cat.ok());
  driver->setStep(200ms);
  for (int i = 0; i < 3; ++i) sess->leave(**cat, *(*cat)->node(on));
  driver->setStep(2ms);
  EXPECT_EQ(sess->leaveState().failures, 3);
  script->plans.erase(other);
  publish(7);
  sess->checkCatalog(base::Context::background(), "periodic");
  EXPECT_EQ(sess->current().node.id, other);
  EXPECT_EQ(sess->leaveState().failures, 0);
}

// The loop: a "mem" line at the start and every fifth minute, the minute
// report every minute, the periodic catalogue check every fifth minute only,
// and the alive mark after 60 s.
TEST_F(SessionTest, LoopMinutes) {
  connected();
  script->stats = [this] { return wg::Stats{clock->now() - 10s, 100, 200}; };
  driver->setStep(20ms);
  sess->go([](Session& s) { s.run(); });
  auto ticks = [this] {
    int n = 0;
    for (const auto& l : logs.infos()) n += l.rfind("tick: uptime=", 0) == 0;
    return n;
  };
  ASSERT_TRUE(testkit::waitFor([&] { return ticks() >= 11; }, 60s));
  driver->setStep(2ms);
  sess->stop("user");
  settle();
  int checks = 0;
  for (const auto& l : allLogs()) checks += l.rfind("catalog check (periodic)", 0) == 0;
  EXPECT_EQ(checks, 2);
  int mem = 0;
  const std::string all = telemetry();
  for (size_t at = all.find(R"("kind":"mem")"); at != std::string::npos; at = all.find(R"("kind":"mem")", at + 1))
    ++mem;
  EXPECT_EQ(mem, 3);
  EXPECT_EQ(values(all, "outcome"), std::vector<std::string>{"OK"});
  EXPECT_TRUE(lifecycle("session-lost").empty());
}

TEST_F(SessionTest, LinkRepair) {
  struct Case {
    std::string name;
    int ok_on;  // the try that works; 0: none
    std::vector<std::string> results;
  };
  const std::vector<Case> cases = {
      {"back on the second try", 2, {"tls", "ok"}},
      {"three failures hand over to the watchdog", 0, {"tls", "tls", "tls"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    script->fallback = Plan{.udp = false, .tls = true};
    connected();
    auto link = script->links().back();
    link->reconnect_result = [ok_on = c.ok_on](int n) -> base::Status {
      if (n == ok_on) return {};
      return ladder::makeStageError("tls", "handshake failed");
    };
    link->breakOff(ladder::makeStageError("tcp", "connection reset"));
    sess->onLinkBroken(link);
    std::vector<std::string> results;
    std::string all = telemetry();
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      if (line.find("wg_tls_reconnect") != std::string::npos) results.push_back(values(line, "result").at(0));
    }
    EXPECT_EQ(results, c.results);
    if (c.ok_on != 0) {
      EXPECT_TRUE(logged(fmt::format("tls link to {} reopened on try {}", on, c.ok_on)));
      EXPECT_NE(sess->linkBroken(), nullptr);
      EXPECT_EQ(sess->watch().force_hard, "");
      // A late signal of the break that was repaired: the link works, nothing to do.
      sess->onLinkBroken(link);
      EXPECT_EQ(link->reconnects, c.ok_on);
    } else {
      EXPECT_TRUE(logged(fmt::format("Q4V-174: tls link to {} did not come back after 3 tries", on)));
      EXPECT_EQ(sess->linkBroken(), nullptr);  // a second break is not watched
      EXPECT_EQ(sess->watch().force_hard, "tls link lost after 3 reconnects");
      // A network change that reopens the link watches it again.
      knock_answers = false;
      link->reconnect_result = nullptr;
      sess->onNetworkChange("wifi");
      EXPECT_NE(sess->linkBroken(), nullptr);
    }
  }
}

// The loop repairs the link it watches, and only once that link broke: a
// move to another link closes the old one, which is no break of the new.
TEST_F(SessionTest, TheLoopRepairsOnlyTheLinkItWatchedWhenItBroke) {
  script->fallback = Plan{.udp = false, .tls = true};
  connected();
  script->stats = [this] { return wg::Stats{clock->now() - 10s, 100, 200}; };
  driver->setStep(20ms);
  sess->go([](Session& s) { s.run(); });
  // Waits until the loop made a watchdog decision after this moment: every
  // link event that came before it has been handled by then.
  auto loop_passed = [this] {
    const base::WallTime now = clock->now();
    ASSERT_TRUE(testkit::waitFor([&] { return sess->watch().last_tick > now; }, 60s));
  };
  loop_passed();

  auto first = script->links().back();
  sess->hardRecover("tls link moved");
  ASSERT_EQ(script->links().size(), 2u);
  auto second = script->links().back();
  EXPECT_EQ(first->closes, 1);
  loop_passed();
  EXPECT_FALSE(logged("broke ("));
  EXPECT_EQ(second->reconnects, 0);

  second->breakOff(ladder::makeStageError("tcp", "connection reset"));
  ASSERT_TRUE(testkit::waitFor([&] { return logged(fmt::format("tls link to {} reopened on try 1", on)); }, 60s));
  loop_passed();
  EXPECT_TRUE(logged(fmt::format("tls link to {} broke (tls path: tcp: connection reset)", on)));
  EXPECT_EQ(second->reconnects, 1);
  driver->setStep(2ms);
  sess->stop("user");
  settle();
  EXPECT_EQ(count("broke ("), 1);
}

}  // namespace
}  // namespace orv::core
