// The engine against the backend simulator over real HTTPS on loopback, with
// the tunnel and the ladder round scripted per node.
#include "core/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "base/text.h"
#include "core/engine_test_support.h"
#include "fakehub/fakehub.h"
#include "support/testing.h"
#include "wg/memory_device.h"

namespace orv::core {

struct EngineTestPeer {
  static Engine::CatalogPtr adopt(Engine& e, catalog::Catalog c, const std::string& etag) {
    return e.adoptCatalog(std::make_shared<const catalog::Catalog>(std::move(c)), etag);
  }
  static hub::EndpointLists endpoints(const Engine& e) { return e.apiEndpoints(); }
};

namespace {

using namespace std::chrono_literals;
using testbed::FakeHub;
using testing::ClockDriver;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Plan;
using testing::Scripted;
using testkit::LogCapture;
using testkit::modeOf;
using testkit::readAll;
using testkit::TempDir;

using testing::key32;
using testing::unixNow;

struct NodeSpec {
  std::string id;
  std::string country = "DE";
  std::string key = key32();
  bool tls = true;
};

// Node i has its UDP entry on 10.9.0.<i+1>:51820 and its TLS entry on :443.
std::string catalogJson(int64_t version, const std::vector<NodeSpec>& nodes, const std::string& policy = "{}",
                        int64_t expires_in = 86400) {
  std::string list;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeSpec& n = nodes[i];
    const std::string addr = fmt::format("10.9.0.{}", i + 1);
    if (i > 0) list += ",";
    list += fmt::format(R"({{"id":"{}","country_iso":"{}","city":"c{}","public_key":"{}",)"
                        R"("entry_points":[{{"address":"{}","port":51820}}])",
                        n.id, n.country, i, n.key, addr);
    if (n.tls) list += fmt::format(R"(,"tls":{{"address":"{}","port":443,"sha256":"ab"}})", addr);
    list += "}";
  }
  return fmt::format(R"({{"fmt":"catalog/1","network_id":"orvane","version":{},"expires_at":{},)"
                     R"("api":{{"base_urls":[],"addresses":[]}},"persistent_keepalive_sec":25,)"
                     R"("path_policy":{},"nodes":[{}]}})",
                     version, unixNow() + expires_in, policy, list);
}

Request req(std::string country, std::string entry = "", bool only_tls = false) {
  Request r;
  r.country = std::move(country);
  r.entry_country = std::move(entry);
  r.only_tls = only_tls;
  return r;
}

class EngineTest : public ::testing::Test {
 public:
  // Also run again by the tables, one fresh fixture per case.
  void SetUp() override {
    onRequest(nullptr);
    {
      std::lock_guard lock(mu);
      phases.clear();
    }
    tun_settings.clear();
    tun_error.reset();
    logs.clear();
    tmp = std::make_unique<TempDir>();
    script = std::make_unique<Scripted>();
    clock = std::make_unique<base::FakeClock>(std::chrono::system_clock::now());
    tenant = base::crypto::ed25519Generate();
    FakeHub::Options o;
    o.on_request = [this](const FakeHub::Seen& seen) {
      std::function<void(const FakeHub::Seen&)> hook;
      {
        std::lock_guard lock(mu);
        hook = on_request;
      }
      if (hook) hook(seen);
    };
    auto started = testing::startHub(tenant, std::move(o));
    ASSERT_TRUE(started.ok()) << started.error().text();
    hub = std::move(*started);
    hub->setCatalog(catalogJson(5, {{"de1"}, {"de2"}, {"fr1", "FR"}}));
    secrets = std::make_shared<identity::MemoryStore>();
  }

  void TearDown() override {
    engine.reset();
    driver.reset();
  }

  Config config() {
    Config c = testing::hubConfig(*hub, tenant, tmp->path() / "state", secrets);
    c.app_version = "1.0.2+3";
    c.os_version = "Debian 12";
    c.build = "b-42";
    c.hooks.open_tun = [this](const TunSettings& s) -> base::Result<std::shared_ptr<wg::PacketDevice>> {
      tun_settings.push_back(s);
      if (tun_error) return *tun_error;
      return std::shared_ptr<wg::PacketDevice>(std::make_shared<wg::MemoryDevice>());
    };
    c.log = logs.logger();
    return c;
  }

  Runtime runtime() { return testing::hubRuntime(*hub, *clock, *script); }

  // Without `drive`, the fake clock moves only by hand.
  void start(bool drive = true) {
    auto e = Engine::create(config(), runtime());
    ASSERT_TRUE(e.ok()) << e.error().text();
    engine = std::move(*e);
    engine->onState([this](const State& s) {
      std::lock_guard lock(mu);
      if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
    });
    if (drive) driver = std::make_unique<ClockDriver>(*clock);
  }

  // Runs on the hub's thread after each request, before its answer goes out.
  void onRequest(std::function<void(const FakeHub::Seen&)> hook) {
    std::lock_guard lock(mu);
    on_request = std::move(hook);
  }

  std::vector<std::string> publishedPhases() {
    std::lock_guard lock(mu);
    return phases;
  }

  std::filesystem::path file(std::string_view name) { return tmp->path() / "state" / std::string(name); }

  // Every telemetry line made, uploaded or still buffered.
  std::string telemetry() { return testing::telemetryOnce(hub->telemetryLines(), readAll(file("telemetry.jsonl"))); }

  int bootstraps() {
    int n = 0;
    for (const auto& r : hub->requests()) n += r.path == "/v1/bootstrap";
    return n;
  }

  bool logged(logx::Level level, const std::string& part) {
    auto texts = logs.texts(level);
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  }

  // Connects and returns the failure, or none when connected.
  std::optional<Failure> connectTo(Request req, const base::Context& ctx = base::Context::background()) {
    base::Status s = engine->connect(ctx, std::move(req));
    if (s.ok()) return std::nullopt;
    const Failure* f = s.error().as<Failure>();
    EXPECT_NE(f, nullptr) << s.error().text();
    return f ? *f : Failure{};
  }

  std::unique_ptr<TempDir> tmp;
  std::unique_ptr<base::FakeClock> clock;
  base::crypto::Ed25519Keys tenant;
  std::unique_ptr<FakeHub> hub;
  std::shared_ptr<identity::MemoryStore> secrets;
  LogCapture logs;
  std::unique_ptr<Scripted> script;
  std::vector<TunSettings> tun_settings;
  std::optional<base::Error> tun_error;
  std::mutex mu;
  std::vector<std::string> phases;
  std::function<void(const FakeHub::Seen&)> on_request;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<ClockDriver> driver;
};

TEST(EngineNew, ChecksTheConfigurationInOrder) {
  TempDir tmp;
  auto base = [&] {
    Config c;
    c.state_dir = tmp.path().string();
    c.network_id = "orvane";
    c.api_base = "https://127.0.0.1:1";
    c.trust_roots = {key32()};
    c.secrets = std::make_shared<identity::MemoryStore>();
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no state dir", [](Config& c) { c.state_dir.clear(); }, "core: StateDir, NetworkID and APIBase are required"},
      {"no network", [](Config& c) { c.network_id.clear(); }, "core: StateDir, NetworkID and APIBase are required"},
      {"no api base", [](Config& c) { c.api_base.clear(); }, "core: StateDir, NetworkID and APIBase are required"},
      {"required fields before the store",
       [](Config& c) {
         c.api_base.clear();
         c.secrets.reset();
       },
       "core: StateDir, NetworkID and APIBase are required"},
      {"no secret store", [](Config& c) { c.secrets.reset(); }, "core: no secret store"},
      {"short root", [](Config& c) { c.trust_roots = {"AAAA"}; }, R"(core: trust root "AAAA" is not an Ed25519 key)"},
      {"long root quoted by its start",
       [](Config& c) {
         c.trust_roots = {key32(), "QUJDREVGR0hJSktMTU5PUA=="};
       },
       "core: trust root \"QUJDREVGR0…\" is not an Ed25519 key"},
      {"not base64", [](Config& c) { c.trust_roots = {"not base64!"}; },
       "core: trust root \"not base64…\" is not an Ed25519 key"},
      {"no roots", [](Config& c) { c.trust_roots.clear(); }, "core: no trust roots"},
      {"store checked before the roots",
       [](Config& c) {
         c.trust_roots.clear();
         c.secrets.reset();
       },
       "core: no secret store"},
  };
  for (const Case& k : cases) {
    Config c = base();
    k.change(c);
    auto e = Engine::create(std::move(c));
    ASSERT_FALSE(e.ok()) << k.name;
    EXPECT_EQ(e.error().text(), k.error) << k.name;
  }
  EXPECT_TRUE(Engine::create(base()).ok());
}

// The engine believes what it finds in its folder, so no one else may be able
// to change it.
TEST(EngineNew, OnlyWeCanChangeTheStateFolder) {
  namespace fs = std::filesystem;
  TempDir tmp;
  const fs::path dir = tmp.path() / "state";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  auto config = [&] {
    Config c;
    c.state_dir = dir.string();
    c.network_id = "orvane";
    c.api_base = "https://127.0.0.1:1";
    c.trust_roots = {key32()};
    c.secrets = std::make_shared<identity::MemoryStore>();
    return c;
  };
  auto folder = [&](const fs::path& p, mode_t mode, uid_t uid) {
    ASSERT_TRUE(fs::create_directory(p));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0);
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;        // "" when the engine is made
    unsigned mode_after;      // of the folder, or of the link's target
    bool needs_root = false;  // to give the folder away
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, "", 0700},
      {"open to all", [&] { folder(dir, 0777, ::geteuid()); }, "", 0755},
      {"link to a folder open to all",
       [&] {
         folder(elsewhere, 0777, ::geteuid());
         fs::create_symlink(elsewhere, dir);
       },
       "core: state folder " + base::quote(dir.string()) + " is a symbolic link", 0777},
      {"another user's", [&] { folder(dir, 0700, 65534); },
       "core: state folder " + base::quote(dir.string()) + " is owned by uid 65534, not by root", 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(dir);
    fs::remove_all(elsewhere);
    c.make();
    auto e = Engine::create(config());
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << e.error().text();
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().text(), c.error);
    }
    EXPECT_EQ(modeOf(dir), c.mode_after);
  }
}

// A FIFO in place of each state file neither hangs the engine's construction
// nor its first reads and writes; the FIFOs are left as they are.
TEST_F(EngineTest, FIFOsInPlaceOfTheStateFilesHangNothing) {
  const std::filesystem::path dir = tmp->path() / "state";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  std::vector<std::filesystem::path> fifos;
  for (std::string_view name :
       {kStateFile, kRequestFile, kGrantFile, kMarkerFile, kOpenAttemptFile, std::string_view("catalog.sealed.json"),
        std::string_view("catalog.meta.json"), ladder::kMemoryFile, std::string_view("clock.json"),
        std::string_view(telemetry::kBufferFile)}) {
    fifos.push_back(dir / std::string(name));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << name;
  }
  ASSERT_TRUE(testkit::finishesWithin(20s, fifos, [&] {
    start();
    if (!engine) return;
    EXPECT_FALSE(engine->holderState());
    EXPECT_FALSE(engine->lastRequest());
    EXPECT_FALSE(engine->catalog());  // reads the clock's file
    engine->note("wg_probe");         // appends to the telemetry file
  }));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(logged(logx::Level::kInfo, "engine: no cached catalog"));
  for (const auto& p : fifos) EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(p))) << p;
}

TEST_F(EngineTest, ConnectPublishesEveryPhaseThenDisconnectLeavesNothing) {
  start();
  ASSERT_FALSE(engine->catalog());
  EXPECT_EQ(connectTo([] {
              Request r = req("de");
              r.kill_switch = true;
              return r;
            }()),
            std::nullopt);

  EXPECT_THAT(publishedPhases(), ElementsAre("catalog", "access", "knocking", "starting", "verifying", "connected"));
  State st = engine->state();
  EXPECT_EQ(st.phase, "connected");
  EXPECT_EQ(st.country, "DE");
  EXPECT_EQ(st.path, "wg");
  EXPECT_EQ(st.port, 51820);
  EXPECT_EQ(st.tariff_class, 1);
  EXPECT_GT(st.connected_at, 0);
  EXPECT_EQ(engine->holderState(), st);
  ASSERT_TRUE(engine->catalog());
  EXPECT_EQ(engine->catalog()->version, 5);

  for (auto name : {kStateFile, kRequestFile, kGrantFile, kMarkerFile}) {
    EXPECT_EQ(modeOf(file(name)), 0600u) << name;
  }
  EXPECT_EQ(modeOf(tmp->path() / "state"), 0700u);
  EXPECT_EQ(engine->lastRequest()->started_by, "app");

  // The tunnel interface and the tunnel as the grant and catalogue say.
  ASSERT_EQ(tun_settings.size(), 1u);
  EXPECT_EQ(tun_settings[0], (TunSettings{"10.66.0.2/32", {"10.66.0.1"}, 1280}));
  EXPECT_EQ(encode(tun_settings[0]), R"({"address":"10.66.0.2/32","dns":["10.66.0.1"],"mtu":1280})");
  ASSERT_EQ(script->configs.size(), 1u);
  EXPECT_TRUE(script->configs[0].disable_roaming);
  EXPECT_EQ(script->configs[0].keepalive, 25);
  EXPECT_EQ(script->configs[0].private_key.size(), 32u);
  EXPECT_EQ(script->configs[0].endpoint.substr(0, 7), "10.9.0.");

  auto traffic = engine->traffic();
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->rx_bytes, 1000u);
  EXPECT_THAT(traffic->session_id, ::testing::StartsWith("s-"));

  // A second connect while the session runs.
  base::Status again = engine->connect(base::Context::background(), req("FR"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(errSessionRunning()));
  EXPECT_EQ(again.error().text(), "core: a session is already running");
  // The refusal leaves the live session's marker alone: it is not a lost one.
  EXPECT_TRUE(std::filesystem::exists(file("session.json")));
  EXPECT_FALSE(logged(logx::Level::kError, "ended without a stop"));

  EXPECT_TRUE(logged(logx::Level::kInfo, "════ CONNECTED via wg on de"));
  std::string lines = telemetry();
  for (auto part : {R"("name":"wg_connect_start")", R"("name":"wg_registered")", R"("name":"wg_access_ok")",
                    R"("name":"wg_ladder_start")", R"("name":"wg_probe")", R"("name":"wg_connect_ok")",
                    R"("event":"tunnel-up")", R"("platform":"linux")"}) {
    EXPECT_THAT(lines, HasSubstr(part));
  }

  engine->disconnect();
  EXPECT_EQ(engine->state().phase, "idle");
  EXPECT_EQ(engine->state().tariff_class, 1);
  EXPECT_EQ(script->tunnels_closed.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(file(kMarkerFile)));
  EXPECT_FALSE(engine->traffic());
  // Stopped before its 60 s mark: the attempt closes as cancelled by the user.
  EXPECT_THAT(telemetry(), HasSubstr(R"("outcome":"C_CANCELLED")"));
  // And a new connect may start.
  EXPECT_EQ(connectTo(req("FR")), std::nullopt);
  EXPECT_EQ(engine->state().country, "FR");
}

TEST_F(EngineTest, EveryNodeUDPDroppedTakesTheTLSPath) {
  script->fallback = Plan{.udp = false, .tls = true};
  start();
  ASSERT_EQ(connectTo(req("DE")), std::nullopt);
  State st = engine->state();
  EXPECT_EQ(st.path, "tls");
  EXPECT_EQ(st.port, 443);
  ASSERT_EQ(script->links().size(), 1u);
  EXPECT_EQ(script->links()[0]->closes.load(), 0) << "the adopted link stays open";
  EXPECT_EQ(script->configs[0].endpoint, script->links()[0]->localAddr());
  EXPECT_THAT(script->inputs()[0].token, ::testing::StartsWith("tok-"));
  EXPECT_TRUE(logged(logx::Level::kInfo, "(tls_after_udp)"));
  engine->disconnect();
  EXPECT_EQ(script->links()[0]->closes.load(), 1);
}

TEST_F(EngineTest, FailuresGiveTheirOutcomeCodes) {
  struct Case {
    std::string name;
    std::function<void(EngineTest&)> setup;
    Request req;
    Failure want;  // attempt id not compared
  };
  auto dead_grant = [](EngineTest& t) { t.hub->setGrant(R"({"ready_deadline":0})"); };
  const std::vector<Case> cases = {
      {"access refused",
       [](EngineTest& t) { t.hub->pushFault("/v1/access", {.status = 403, .code = "A_NO_PLAN", .detail = "no plan"}); },
       req("DE"),
       {"A_ACCESS_DENIED", "access", "A_NO_PLAN", "no plan", ""}},
      {"backend error",
       [](EngineTest& t) { t.hub->pushFault("/v1/access", {.status = 500, .code = "E_DB", .detail = "db down"}); },
       req("DE"),
       {"A_HTTP_ERROR", "access", "E_DB", "HTTP 500 db down", ""}},
      {"catalogue unreachable, none cached",
       [](EngineTest& t) { t.hub->setConnectionFault(FakeHub::ConnectionFault::kDrop); },
       req("DE"),
       {"A_API_UNREACHABLE", "catalog", "", "API unreachable by every base URL and address", ""}},
      {"no node in the country",
       {},
       req("ZZ"),
       {"C_CONFIG_INVALID", "node", "NO_NODE", "the catalog has no node for this country", ""}},
      {"every path dropped",
       [&](EngineTest& t) {
         dead_grant(t);
         t.script->fallback = Plan{.udp = false, .tls = false};
       },
       req("DE"),
       {"N_ALL_UDP_EXHAUSTED", "handshake", "", "no entry point answered by ready_deadline", ""}},
      {"the bridge's error text",
       [&](EngineTest& t) {
         dead_grant(t);
         t.script->fallback = Plan{.udp = false, .tls = false, .error_text = "tls: upgrade 401"};
       },
       req("DE"),
       {"N_ALL_UDP_EXHAUSTED", "handshake", "", "tls: upgrade 401", ""}},
      {"no handshake",
       [&](EngineTest& t) {
         dead_grant(t);
         t.script->fallback = Plan{.handshake = false};
       },
       req("DE"),
       {"N_HANDSHAKE_TIMEOUT", "handshake", "", "the point answered a knock, the tunnel got no handshake on it", ""}},
      {"nothing through the tunnel",
       [&](EngineTest& t) {
         dead_grant(t);
         t.script->fallback = Plan{.probe = wg::ProbeVerdict::kSilent};
       },
       req("DE"),
       {"K_NO_DATA_AFTER_HANDSHAKE", "handshake", "", "handshake done, no answer through the tunnel", ""}},
      {"resolver silent",
       [&](EngineTest& t) {
         dead_grant(t);
         t.script->fallback = Plan{.probe = wg::ProbeVerdict::kNoDns};
       },
       req("DE"),
       {"K_DNS_INSIDE_TUNNEL_FAILED", "dns", "", "the tunnel is up, its resolver does not answer", ""}},
      {"no tunnel interface",
       [](EngineTest& t) { t.tun_error = base::Error("tun: permission denied"); },
       req("DE"),
       {"C_EXTENSION_START_FAILED", "start", "TUN", "tun: permission denied", ""}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    tun_error.reset();
    if (k.setup) k.setup(*this);
    start();
    std::optional<Failure> f = connectTo(k.req);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->attempt_id.size(), 32u);
    f->attempt_id.clear();
    EXPECT_EQ(*f, k.want);
    State st = engine->state();
    EXPECT_EQ(st.phase, "failed");
    ASSERT_TRUE(st.failure);
    EXPECT_EQ(st.failure->outcome, k.want.outcome);
    // Nothing stays behind: no session, every tunnel and unadopted link closed.
    EXPECT_EQ(script->tunnels_made.load(), script->tunnels_closed.load());
    for (const auto& l : script->links()) EXPECT_EQ(l->closes.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(file(kMarkerFile)));
    EXPECT_THAT(telemetry(), HasSubstr(fmt::format(R"("outcome":"{}")", k.want.outcome)));
    EXPECT_TRUE(connectTo(req("ZZ")).has_value()) << "a new connect is accepted";
  }
}

TEST_F(EngineTest, AnExhaustedWalkForcesOneCatalogRefreshForALastRound) {
  hub->setGrant(R"({"ready_deadline":0})");
  hub->setCatalog(catalogJson(5, {{"de1"}}));
  script->fallback = Plan{.udp = false, .tls = false};
  start();
  std::optional<Failure> f = connectTo(req("DE"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->outcome, "N_ALL_UDP_EXHAUSTED");
  EXPECT_THAT(script->rounds(), ElementsAre("de1", "de1"));
  EXPECT_EQ(bootstraps(), 2);
  auto reqs = hub->requests();
  std::vector<std::string> etags;
  for (const auto& r : reqs) {
    if (r.path == "/v1/bootstrap") etags.push_back(r.headers.count("if-none-match") ? "etag" : "none");
  }
  EXPECT_THAT(etags, ElementsAre("none", "none")) << "the forced refresh sends no ETag";
  EXPECT_TRUE(logged(logx::Level::kWarn,
                     "Q4V-174: ready_deadline reached with no answer → forcing a catalog refresh for one last round"));
  EXPECT_TRUE(logged(logx::Level::kWarn, "Q4V-174: ladder exhausted after 2 round(s): [wg:51820=timeout "));
  EXPECT_THAT(telemetry(), HasSubstr(R"("refreshed_catalog_and_retried":true)"));
}

TEST_F(EngineTest, WithoutTheTerminalRefreshTheWalkEndsAfterOneRound) {
  hub->setGrant(R"({"ready_deadline":0})");
  hub->setCatalog(catalogJson(5, {{"de1"}}, R"({"ladder":{"refresh_catalog_before_terminal":false}})"));
  script->fallback = Plan{.udp = false, .tls = false};
  start();
  ASSERT_EQ(connectTo(req("DE"))->outcome, "N_ALL_UDP_EXHAUSTED");
  EXPECT_THAT(script->rounds(), ElementsAre("de1"));
  EXPECT_EQ(bootstraps(), 1);
}

TEST_F(EngineTest, BackendDownUsesAUsableCachedGrantOnly) {
  struct Case {
    std::string name;
    std::optional<int64_t> expires_in;  // of the stored grant; none: no grant stored
    std::string outcome;                // empty: connects
  };
  const std::vector<Case> cases = {
      {"usable cached grant", 9000, ""},
      {"cached grant about to expire", 60, "A_API_UNREACHABLE"},
      {"no cached grant", std::nullopt, "A_API_UNREACHABLE"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    start();
    // A catalogue in hand from before the backend went away.
    ASSERT_TRUE(engine->refreshCatalog(base::Context::background(), false).ok());
    if (k.expires_in) {
      hub::Access g;
      g.tunnel_ip = "10.66.0.9/32";
      g.dns = {"10.66.0.1"};
      g.expires_at = unixNow() + *k.expires_in;
      StateFiles(tmp->path() / "state", {}).saveGrant(g);
    }
    hub->setConnectionFault(FakeHub::ConnectionFault::kDrop);
    std::optional<Failure> f = connectTo(req("DE"));
    if (k.outcome.empty()) {
      EXPECT_EQ(f, std::nullopt);
      EXPECT_EQ(tun_settings.at(0).address, "10.66.0.9/32");
      EXPECT_TRUE(logged(logx::Level::kWarn, "→ using the cached grant (expires in 2h)"));
      EXPECT_TRUE(logged(logx::Level::kWarn, "catalog refresh failed ("));
    } else {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->outcome, k.outcome);
      EXPECT_EQ(f->stage, "access");
    }
  }
}

TEST_F(EngineTest, ARefusalNeverFallsBackToTheCachedGrant) {
  start();
  hub::Access g;
  g.tunnel_ip = "10.66.0.9/32";
  g.expires_at = unixNow() + 86400;
  StateFiles(tmp->path() / "state", {}).saveGrant(g);
  hub->pushFault("/v1/access", {.status = 403, .code = "A_BANNED", .detail = "banned"});
  EXPECT_EQ(connectTo(req("DE"))->outcome, "A_ACCESS_DENIED");
  EXPECT_TRUE(tun_settings.empty());
}

TEST_F(EngineTest, AStopDuringTheConnectCancelsItAndLeavesNothing) {
  struct Case {
    std::string name;
    Plan plan;
    bool by_caller;  // the caller's context ends instead of a disconnect()
    std::string text;
    int tunnels;
    bool in_pause = false;       // the stop lands in the pause before the bring-up (clock moved by hand)
    std::string grant{};         // the access answer's fields
    std::string never_logged{};  // a warning that a stop must not cause
    std::string never_sent{};    // telemetry that a stop must not cause
    bool refresh_hangs = false;  // the stop lands in the walk's forced catalogue refresh
  };
  const std::string past_deadline = R"({"ready_deadline":0})";
  const std::vector<Case> cases = {
      {"disconnect while knocking", Plan{.block_round = true}, false, "user", 0},
      {"caller gives up while knocking", Plan{.block_round = true}, true, "cancelled", 0},
      {"disconnect while awaiting the handshake", Plan{.block_handshake = true}, false, "user", 1, false, "",
       "answered the knock but the tunnel got no handshake"},
      {"disconnect on the TLS path", Plan{.udp = false, .tls = true, .block_handshake = true}, false, "user", 1},
      {"disconnect in the pause before the bring-up", Plan{}, false, "user", 0, true},
      {"disconnect in a round that answers as it ends",
       Plan{.udp = false, .tls = true, .block_round = true, .answer_late = true}, false, "user", 0},
      {"disconnect in the round after the deadline", Plan{.udp = false, .block_round = true}, false, "user", 0, false,
       past_deadline, "forcing a catalog refresh"},
      {"disconnect in the last round", Plan{.udp = false, .block_round = true, .pass_rounds = 1}, false, "user", 0,
       false, past_deadline, "ladder exhausted"},
      {"disconnect in the forced catalogue refresh", Plan{.udp = false}, false, "user", 0, false, past_deadline, "",
       R"("refreshed_catalog_and_retried":true)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    script->fallback = k.plan;
    if (!k.grant.empty()) hub->setGrant(k.grant);
    // A handshake wait that outlasts the test even while the clock is driven.
    hub->setCatalog(catalogJson(5, {{"de1"}, {"de2"}}, R"({"probe":{"window_sec":100000}})"));
    if (k.refresh_hangs) {
      // Everything after the grant goes unanswered, the walk's refresh first.
      onRequest([this](const FakeHub::Seen& seen) {
        if (seen.path == "/v1/access") hub->setConnectionFault(FakeHub::ConnectionFault::kHang);
      });
    }
    start(!k.in_pause);
    base::Context caller = base::Context::withCancel(base::Context::background());
    auto connecting = std::async(std::launch::async, [&] { return connectTo(req("DE"), caller); });
    if (k.in_pause) {
      // The round has answered; the pause is the one wait left before the bring-up.
      ASSERT_TRUE(testkit::waitFor([&] { return !script->rounds().empty(); }));
      clock->awaitPending(1);
    } else if (k.refresh_hangs) {
      ASSERT_TRUE(testkit::waitFor([&] { return bootstraps() == 2; }));
    } else {
      ASSERT_TRUE(testkit::waitFor([&] { return script->blocked.load(); }));
    }

    base::Status second = engine->connect(base::Context::background(), req("FR"));
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is(errSessionRunning()));

    if (k.by_caller) {
      caller.cancel();
    } else {
      engine->disconnect();
    }
    std::optional<Failure> f = connecting.get();
    onRequest(nullptr);
    hub->setConnectionFault(FakeHub::ConnectionFault::kNone);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->outcome, "C_CANCELLED");
    EXPECT_EQ(f->stage, "handshake");
    EXPECT_EQ(f->text, k.text);
    EXPECT_EQ(tun_settings.size(), static_cast<size_t>(k.tunnels));
    EXPECT_EQ(script->tunnels_made.load(), k.tunnels);
    EXPECT_EQ(script->tunnels_closed.load(), k.tunnels);
    for (const auto& l : script->links()) EXPECT_EQ(l->closes.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(file(kMarkerFile)));
    EXPECT_FALSE(engine->traffic());
    EXPECT_THAT(telemetry(), HasSubstr(R"("outcome":"C_CANCELLED","ladder_trace")"));
    if (!k.never_logged.empty()) {
      EXPECT_FALSE(logged(logx::Level::kWarn, k.never_logged));
    }
    if (!k.never_sent.empty()) {
      EXPECT_THAT(telemetry(), ::testing::Not(HasSubstr(k.never_sent)));
    }
    // Nothing of the walk is published once the stop went through.
    std::vector<std::string> ph = publishedPhases();
    auto idle = std::find(ph.begin(), ph.end(), "idle");
    if (!k.by_caller) {
      ASSERT_NE(idle, ph.end());
      for (auto it = idle; it != ph.end(); ++it) {
        EXPECT_THAT(*it, ::testing::Not(::testing::AnyOf("knocking", "starting", "verifying", "connected")));
      }
    }
    // The session is gone: a new connect is accepted.
    EXPECT_EQ(connectTo(req("ZZ"))->outcome, "C_CONFIG_INVALID");
  }
}

TEST_F(EngineTest, NodesWithUnusableKeysArePacedNotSpun) {
  hub->setCatalog(catalogJson(5, {{"de1", "DE", "AAAA"}, {"de2", "DE", "bm90IGEga2V5"}}));
  hub->setGrant(fmt::format(R"({{"ready_deadline":{}}})", unixNow() + 600));
  auto e = Engine::create(config(), runtime());
  ASSERT_TRUE(e.ok());
  engine = std::move(*e);  // no clock driver: time moves only by hand here

  auto skips = [&] {
    auto errs = logs.texts(logx::Level::kError);
    return std::count_if(errs.begin(), errs.end(),
                         [](const std::string& t) { return t.find("unusable public_key") != std::string::npos; });
  };
  auto connecting = std::async(std::launch::async, [&] { return connectTo(req("DE")); });
  ASSERT_TRUE(testkit::waitFor([&] { return skips() >= 2; }));
  clock->awaitPending(1);
  // One pass over both nodes, then a wait for the round's spacing.
  EXPECT_EQ(skips(), 2);
  clock->advance(3s);
  ASSERT_TRUE(testkit::waitFor([&] { return skips() >= 4; }));
  clock->awaitPending(1);
  EXPECT_EQ(skips(), 4);
  EXPECT_THAT(logs.texts(logx::Level::kError),
              Contains("Q4V-174: node de1 has an unusable public_key in the catalog → skipping it"));
  engine->disconnect();
  EXPECT_EQ(connecting.get()->outcome, "C_CANCELLED");
  EXPECT_TRUE(script->rounds().empty());
}

TEST_F(EngineTest, NodesWithUnusableKeysPastTheDeadlineFailAtOnce) {
  hub->setCatalog(catalogJson(5, {{"de1", "DE", "AAAA"}, {"de2", "DE", "bm90IGEga2V5"}}));
  hub->setGrant(R"({"ready_deadline":0})");
  start();
  std::optional<Failure> f = connectTo(req("DE"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->outcome, "N_ALL_UDP_EXHAUSTED");
  EXPECT_EQ(f->text, "catalog node keys unusable");
}

TEST_F(EngineTest, AChainWithOnlyTLSRunsWithoutIt) {
  hub->setCatalog(R"({"fmt":"catalog/1","network_id":"orvane","version":3,"expires_at":)" +
                  std::to_string(unixNow() + 3600) + R"(,"nodes":[)" +
                  R"({"id":"de1","country_iso":"DE","public_key":")" + key32() +
                  R"(","entry_points":[{"address":"10.9.0.1","port":51820}]},)" +
                  R"({"id":"fr1","country_iso":"FR","public_key":")" + key32() +
                  R"(","entry_points":[{"address":"10.9.0.2","port":51820}]}],)" +
                  R"("multihop_pairs":[{"entry_node":"de1","exit_node":"fr1","entry_port":6000}]})");
  start();
  ASSERT_EQ(connectTo(req("FR", "DE", true)), std::nullopt);
  auto warns = logs.warnings();
  EXPECT_EQ(std::count(warns.begin(), warns.end(),
                       "Q4V-174: only_tls ignored for a Multi Hop chain — pairs have no TLS path"),
            1);
  ASSERT_EQ(script->inputs().size(), 1u);
  EXPECT_FALSE(script->inputs()[0].only_tls);
  EXPECT_EQ(script->inputs()[0].memory, nullptr) << "chain nodes keep no path memory";
  EXPECT_EQ(engine->state().via, "de1");
  EXPECT_TRUE(logged(logx::Level::kInfo, "multihop: 1 pair(s) DE → FR: [fr1]"));
}

TEST_F(EngineTest, RefreshStaysOnTheCachedCatalogWhileTheHubIsDown) {
  start();
  auto first = engine->refreshCatalog(base::Context::background(), false);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->version, 5);
  hub->setConnectionFault(FakeHub::ConnectionFault::kDrop);
  for (bool force : {false, true}) {
    auto again = engine->refreshCatalog(base::Context::background(), force);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }
  EXPECT_TRUE(logged(logx::Level::kWarn, "→ staying on cached v5"));

  // A later run loads it from the store and keeps using it.
  engine.reset();
  start();
  ASSERT_TRUE(engine->catalog());
  EXPECT_TRUE(logged(logx::Level::kInfo, "engine: cached catalog v5 (3 nodes, expired=false)"));
  EXPECT_TRUE(engine->refreshCatalog(base::Context::background(), true).ok());
}

TEST_F(EngineTest, RefreshTakesTheBestCatalogFromEachKindOfAnswer) {
  using Arrange = std::function<void(EngineTest&)>;
  // Expiries are set from the machine's clock while the engine's fake clock
  // stands where set-up put it: margins of an hour hold however slowly a
  // loaded machine gets from one to the other (ten seconds did not).
  static constexpr auto kPastExpiry = 1h;
  auto catalog = [](int64_t version, int64_t expires_in = 86400) {
    return catalogJson(version, {{"de1"}}, "{}", expires_in);
  };
  // The engine holds this catalogue, fetched from the hub; what came before is forgotten.
  auto hold = [](EngineTest& t, const std::string& json) {
    t.hub->setCatalog(json);
    ASSERT_TRUE(t.engine->refreshCatalog(base::Context::background(), false).ok());
    t.hub->clearRequests();
    t.logs.clear();
  };
  // The first request that names an ETag finds the held catalogue expiring
  // while it runs, and then the hub holding `next` (none: unchanged).
  auto expires_in_flight = [](EngineTest& t, std::optional<std::string> next) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    t.onRequest([&t, once, next](const FakeHub::Seen& seen) {
      if (seen.headers.count("if-none-match") == 0 || once->exchange(true)) return;
      t.clock->advance(kPastExpiry);
      if (next) t.hub->setCatalog(*next);
    });
  };
  const FakeHub::Fault not_modified{.status = 304};
  struct Case {
    std::string name;
    Arrange arrange;
    bool force;
    std::vector<std::string> asked;  // per bootstrap request: whether it named an ETag
    int64_t version;                 // of the catalogue returned; 0: an error
    std::string error;               // the start of the error's text
    std::string logged;              // part of a line, as "<level> <text>"
  };
  const std::vector<Case> cases = {
      {"304 while the catalogue is valid", [&](EngineTest& t) { hold(t, catalog(5)); }, false, {"etag"}, 5, "", ""},
      {"304 after the catalogue expired in flight, the hub renewed it",
       [&](EngineTest& t) {
         hold(t, catalog(5, 100));
         expires_in_flight(t, catalog(6));
       },
       false,
       {"etag", "none"},
       6,
       "",
       "info catalog: catalog v6 applied"},
      {"304 after the catalogue expired in flight, nothing newer",
       [&](EngineTest& t) {
         hold(t, catalog(5, 100));
         expires_in_flight(t, std::nullopt);
       },
       false,
       {"etag", "none"},
       0,
       "catalog expired",
       "error catalog: Q4V-174: catalog rejected: catalog expired"},
      {"304 to a request without an ETag, nothing cached",
       [&](EngineTest& t) {
         t.hub->setCatalog(catalog(5));
         t.hub->pushFault("/v1/bootstrap", not_modified);
       },
       false,
       {"none", "none"},
       5,
       "",
       ""},
      {"304 to the retry as well",
       [&](EngineTest& t) {
         t.hub->setCatalog(catalog(5));
         FakeHub::Fault twice = not_modified;
         twice.times = 2;
         t.hub->pushFault("/v1/bootstrap", twice);
       },
       false,
       {"none", "none"},
       0,
       "catalog: the hub answered 304 to a request without an ETag",
       "error Q4V-174: catalog refresh failed and nothing usable is cached: catalog: the hub answered 304"},
      {"a newer catalogue",
       [&](EngineTest& t) {
         hold(t, catalog(5));
         t.hub->setCatalog(catalog(6));
       },
       false,
       {"etag"},
       6,
       "",
       "info catalog: catalog v6 applied"},
      {"forced: the same version again, asked without an ETag",
       [&](EngineTest& t) { hold(t, catalog(5)); },
       true,
       {"none"},
       5,
       "",
       "info catalog: catalog v5 applied"},
      {"older than the valid catalogue",
       [&](EngineTest& t) {
         hold(t, catalog(7));
         t.hub->setCatalog(catalog(5));
       },
       false,
       {"etag"},
       7,
       "",
       "info catalog: response not applied: catalog rollback"},
      {"older than the expired catalogue",
       [&](EngineTest& t) {
         hold(t, catalog(7, 100));
         t.hub->setCatalog(catalog(5));
         t.clock->advance(kPastExpiry);
       },
       false,
       {"none"},
       0,
       "catalog expired: the hub serves nothing newer than an expired catalog",
       "info catalog: response not applied: catalog rollback"},
      {"refused while the catalogue is valid",
       [&](EngineTest& t) {
         hold(t, catalog(5));
         std::string other = catalog(6);
         other.replace(other.find("\"orvane\""), 8, "\"other\"");
         t.hub->setCatalog(other);
       },
       false,
       {"etag"},
       5,
       "",
       "error Q4V-174: fresh catalog rejected (catalog "},
      {"refused, nothing cached",
       [&](EngineTest& t) { t.hub->setCatalog(catalog(5, -3600)); },
       false,
       {"none"},
       0,
       "catalog expired",
       "error catalog: Q4V-174: catalog rejected: catalog expired"},
      {"unreachable while the catalogue is valid",
       [&](EngineTest& t) {
         hold(t, catalog(5));
         t.hub->setConnectionFault(FakeHub::ConnectionFault::kDrop);
       },
       false,
       {"etag"},
       5,
       "",
       "warn catalog refresh failed (hub: unreachable: "},
      {"unreachable, nothing cached",
       [](EngineTest& t) { t.hub->setConnectionFault(FakeHub::ConnectionFault::kDrop); },
       false,
       {"none"},
       0,
       "hub: unreachable: ",
       "error Q4V-174: catalog refresh failed and nothing usable is cached: hub: unreachable: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    start(false);  // the clock moves only where a case moves it
    k.arrange(*this);
    if (HasFatalFailure()) return;

    auto got = engine->refreshCatalog(base::Context::background(), k.force);
    std::vector<std::string> asked;
    for (const auto& r : hub->requests()) {
      if (r.path == "/v1/bootstrap") asked.push_back(r.headers.count("if-none-match") ? "etag" : "none");
    }
    EXPECT_EQ(asked, k.asked);
    Engine::CatalogPtr current = engine->catalog();
    if (k.version != 0) {
      EXPECT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.ok() ? (*got)->version : 0, k.version);
      EXPECT_EQ(current ? current->version : 0, k.version);
    } else {
      EXPECT_FALSE(got.ok());
      EXPECT_THAT(got.ok() ? "" : got.error().text(), ::testing::StartsWith(k.error));
      EXPECT_FALSE(current);
    }
    if (!k.logged.empty()) {
      EXPECT_THAT(logs.take(), Contains(HasSubstr(k.logged)));
    }
  }
}

TEST_F(EngineTest, AnOlderCatalogNeverReplacesANewerOne) {
  start();
  auto make = [](int64_t version) {
    catalog::Catalog c;
    c.version = version;
    c.expires_at = unixNow() + 3600;
    c.api.base_urls = {"https://v" + std::to_string(version) + ".example"};
    return c;
  };
  // Two refreshes finishing in the other order than they applied.
  EXPECT_EQ(EngineTestPeer::adopt(*engine, make(11), "e11")->version, 11);
  EXPECT_EQ(EngineTestPeer::adopt(*engine, make(10), "e10")->version, 11);
  EXPECT_EQ(engine->catalog()->version, 11);
  EXPECT_EQ(EngineTestPeer::adopt(*engine, make(11), "e11b")->version, 11);

  // Expired: no longer the catalogue, still the API's addresses.
  catalog::Catalog old = make(12);
  old.expires_at = unixNow() - 10;
  EngineTestPeer::adopt(*engine, old, "e12");
  EXPECT_FALSE(engine->catalog());
  EXPECT_THAT(EngineTestPeer::endpoints(*engine).base_urls, ElementsAre("https://v12.example"));
}

// The registration names the system as "<platform>/<version>".
TEST_F(EngineTest, RegistrationSendsTheOSAsPlatformAndRelease) {
  Config c = config();
  c.os_version = osVersionText();
  auto e = Engine::create(std::move(c), runtime());
  ASSERT_TRUE(e.ok()) << e.error().text();
  engine = std::move(*e);
  driver = std::make_unique<ClockDriver>(*clock);
  ASSERT_EQ(connectTo(req("DE")), std::nullopt);
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  int registers = 0;
  for (const auto& r : hub->requests()) {
    if (r.path != "/v1/register") continue;
    ++registers;
    auto body = base::json::parse(r.body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["device"]["os_version"], std::string("linux/") + u.release);
    EXPECT_EQ((*body)["device"]["platform"], "linux");
  }
  EXPECT_EQ(registers, 1);
}

TEST_F(EngineTest, NotesAttemptsAndFlushReachTheBackendOnceRegistered) {
  start();
  engine->note("ui_open", {{"screen", "home"}});
  engine->appAttempt("C_VPN_PERMISSION_DENIED", "profile", "", "denied", true);
  // Not registered yet: nothing is sent and nothing fails.
  telemetry::FlushResult none = engine->flushTelemetry(base::Context::background());
  EXPECT_EQ(none.uploaded, 0);
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(hub->telemetryLines().empty());

  ASSERT_EQ(connectTo(req("DE")), std::nullopt);
  engine->disconnect();  // the stop uploads
  std::string lines = telemetry();
  EXPECT_THAT(lines, HasSubstr(R"("name":"ui_open","params":{"screen":"home"})"));
  EXPECT_THAT(lines, HasSubstr(R"("outcome":"C_VPN_PERMISSION_DENIED")"));
  engine->release(base::Context::background());
  EXPECT_EQ(hub->requests().back().path, "/v1/access/release");
}

}  // namespace
}  // namespace orv::core

namespace orv::core {
namespace {

TEST_F(EngineTest, NetworkFactsAreLoggedOnlyWhenTheyChange) {
  start();
  auto lines = [&] {
    auto infos = logs.infos();
    return std::count_if(infos.begin(), infos.end(), [](const std::string& t) { return t.rfind("network: ", 0) == 0; });
  };
  engine->networkChanged("wifi-0123456789abcdef", "wifi", true);
  engine->networkChanged("wifi-0123456789abcdef", "wifi", true);
  EXPECT_EQ(lines(), 1);
  EXPECT_THAT(logs.infos(), Contains("network: type=wifi online=true key=wifi-01234…"));
  engine->networkChanged("wifi-0123456789abcdef", "wifi", false);
  EXPECT_EQ(lines(), 2);
  // The attempt of an offline connect carries the network and is rewritten
  // to the offline code when nothing answered.
  hub->setConnectionFault(FakeHub::ConnectionFault::kDrop);
  std::optional<Failure> f = connectTo(req("DE"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->outcome, "C_DEVICE_OFFLINE");
  EXPECT_THAT(f->text, ::testing::StartsWith("the platform reports no network and nothing answered: "));
  EXPECT_TRUE(logged(logx::Level::kWarn, "the platform reports no network → connecting anyway"));
  EXPECT_THAT(telemetry(), HasSubstr(R"("network_type":"wifi")"));
}

TEST(EngineSettings, TheTenantKeyComesFromItsFile) {
  TempDir tmp;
  LogCapture logs;
  kit::Settings s;
  s.network_id = "orvane";
  s.api_base = "https://api.example";
  s.trust_roots = {key32()};
  s.tenant_key_file = (tmp.path() / "tenant.key").string();

  Config missing;
  applySettings(missing, s, logs.logger());
  EXPECT_TRUE(missing.tenant_key.empty());
  EXPECT_EQ(missing.api_base, "https://api.example");
  ASSERT_EQ(logs.warnings().size(), 1u);

  const std::string a = base::json::b64encode(std::string(32, '\x11'));
  const std::string b = base::json::b64encode(std::string(32, '\x22'));
  {
    std::ofstream out(s.tenant_key_file);
    out << a << "\n" << b << "\n";
  }
  std::filesystem::permissions(s.tenant_key_file,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Config c;
  applySettings(c, s, logs.logger());
  EXPECT_EQ(c.tenant_key.size(), 64u);
  EXPECT_EQ(c.trust_roots, s.trust_roots);
}

}  // namespace
}  // namespace orv::core
