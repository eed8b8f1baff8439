// The app's service link end to end, without a window: the connection state
// holder and the repositories, taken from the service locator as the app
// takes them, drive the real service program on the namespace testbed
// (backend simulator, wireguard-go nodes, the bridged Dutch nodes) through its
// socket. One world serves the whole suite; each test starts with a fresh
// link and an idle service.
#include <gtest/gtest.h>
#include <signal.h>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "svcbed/svcbed.h"
#include "ui/core/app_log.h"
#include "ui/core/locator.h"
#include "ui/shared/data/vpn2/service_platform.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/vpn/vpn_module.h"
#include "vantle/transport.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
namespace netns = testbed::netns;
using testbed::ServiceBed;

constexpr char kOutsideIP[] = "10.201.1.2";  // the client link's far end: outside the tunnel
constexpr uint16_t kDownloadPort = 8081;
constexpr size_t kDownloadBytes = 8u << 20;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the event loop until `done` holds, at most `limit`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    QEventLoop loop;
    QTimer::singleShot(20ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

class Settings final : public VpnSettingsSource {
 public:
  Task<VpnSettings> load() override {
    VpnSettings s = initialVpnSettings();
    s.kill_switch = kill_switch;
    co_return s;
  }
  bool kill_switch = false;
};

class Prefs final : public ServerPreferences {
 public:
  Task<std::optional<QStringList>> stringList(QString key) override {
    auto it = lists_.find(key);
    co_return it == lists_.end() ? std::nullopt : std::optional<QStringList>(it->second);
  }
  Task<> setStringList(QString key, QStringList value) override {
    lists_[key] = std::move(value);
    co_return;
  }
  Task<std::optional<QString>> string(QString key) override {
    auto it = texts_.find(key);
    co_return it == texts_.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  Task<> setString(QString key, std::optional<QString> value) override {
    if (value) {
      texts_[key] = *value;
    } else {
      texts_.erase(key);
    }
    co_return;
  }

 private:
  std::map<QString, QStringList> lists_;
  std::map<QString, QString> texts_;
};

class Events final : public VpnConnectionEvents {
 public:
  void connectStart(const QString&, const QString& server) override { seen.push_back("vpn_connect_start " + server); }
  void connected(const QString&, int64_t, const QString& server) override { seen.push_back("vpn_connected " + server); }
  void connectFailed(const QString&, const FailurePtr& failure) override {
    seen.push_back("vpn_connect_failed " + failure->toString());
  }
  void serverSelected(bool is_switch, const QString& server) override {
    seen.push_back(QStringLiteral("server_selected %1 %2")
                       .arg(is_switch ? QStringLiteral("switch") : QStringLiteral("pick"), server));
  }
  void disconnected(int64_t) override { seen.push_back(QStringLiteral("vpn_disconnect")); }
  QStringList seen;
};

// The service's socket, counting the calls still out: the link's objects go
// only once none is left, since a call's end resumes the wrapper above it.
class CountingTransport final : public vantle::ServiceTransport {
 public:
  CountingTransport(Clock& clock, vantle::UnixSocketTransport::Options options) : inner_(clock, std::move(options)) {}
  Task<Outcome<std::string>> call(std::string line, std::chrono::milliseconds timeout) override {
    auto out = out_;
    ++*out;
    Task<Outcome<std::string>> inner = inner_.call(std::move(line), timeout);
    Outcome<std::string> got = co_await std::move(inner);
    --*out;
    co_return got;
  }
  std::unique_ptr<Subscription> subscribe(Sink sink) override { return inner_.subscribe(std::move(sink)); }
  std::string endpoint() const override { return inner_.endpoint(); }
  int out() const { return *out_; }

 private:
  vantle::UnixSocketTransport inner_;
  std::shared_ptr<int> out_ = std::make_shared<int>(0);
};

class LinkE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!netns::isRoot()) return;
    auto bed = ServiceBed::create({{"de1", "DE", 21}, {"nl1", "NL", 22, true}, {"nl2", "NL", 23, true}}, ORV_SVC);
    if (!bed) {
      setup_error = bed.error().text();
      return;
    }
    shared_bed = std::move(*bed);
    // The Dutch nodes are reachable only through their bridges: a lost node is left within seconds.
    for (const char* id : {"nl1", "nl2"}) {
      if (auto s = shared_bed->world().dropAt(shared_bed->world().node(id), true, false); !s)
        setup_error = s.error().text();
    }
    if (auto s = testbed::addUpstream(shared_bed->world()); !s) setup_error = s.error().text();
  }
  static void TearDownTestSuite() { shared_bed.reset(); }

  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(shared_bed && setup_error.empty()) << setup_error;
    if (!shared_bed->running()) {
      auto st = shared_bed->start();
      ASSERT_TRUE(st) << st.error().text();
    }
    // After a stop from a failed session the phase stays "failed".
    ASSERT_TRUE(phase() == "idle" || phase() == "failed") << phase();

    // The app's wiring, with the socket moved to the testbed's.
    locator_ = std::make_unique<ServiceLocator>();
    setupServiceLocator(*locator_);
    locator_->registerSingleton<VpnSettingsSource>(settings_);
    locator_->registerSingleton<ServerPreferences>(std::make_shared<Prefs>());
    locator_->registerSingleton<VpnConnectionEvents>(events_);
    vantle::UnixSocketTransport::Options options;
    options.path = shared_bed->socket().string();
    Clock& clock = locator_->get<Clock>();
    auto transport = std::make_unique<CountingTransport>(clock, options);
    transport_ = transport.get();
    locator_->get<VantleRegistry>().setInstance(
        std::make_unique<LinuxVpnPlatform>(std::move(transport), clock, logs_.path().toStdString()));

    cubit_ = &locator_->get<VpnConnectionCubit>();
    seen_ = cubit_->listen([this](const VpnConnectionState&, const VpnConnectionState& now) {
      statuses_.push_back(now.status());
      if (now.connection->traffic.download && *now.connection->traffic.download > 0) saw_rate_ = true;
    });
    waitBounded(repo().restore(), 10s);
    waitBounded(cubit_->onInit(), 10s);
    auto servers = waitBounded(locator_->get<Vpn2ServersRepository>().fetchServers(), 30s);
    ASSERT_TRUE(servers.ok()) << servers.err()->failure->toString().toStdString();
    for (const VpnServer& s : servers.ok()->value) servers_[s.id.toStdString()] = s;
    ASSERT_EQ(servers_.size(), 2u);
    ASSERT_EQ(servers_["de"].name, "Germany");
    ASSERT_EQ(servers_["nl"].name, "Netherlands");
  }

  void TearDown() override {
    if (!shared_bed) return;
    if (HasFailure()) {
      const std::string log = readAll(shared_bed->log());
      std::fprintf(stderr, "--- vpn2.log (last 6000 bytes)\n%s\n",
                   log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
      std::fprintf(stderr, "--- events\n%s\n", events_->seen.join('\n').toStdString().c_str());
    }
    if (cubit_) cubit_->close();
    seen_.reset();
    // The telemetry flushes the dials asked for, and any reading still out.
    if (transport_) {
      EXPECT_TRUE(spinUntil([&] { return transport_->out() == 0; }, 45s));
    }
    locator_.reset();
    DiagnosticLog::instance().settle();
    // The next test starts from an idle service with no hold.
    if (shared_bed->running()) (void)shared_bed->request(R"({"cmd":"disconnect","args":{"reason":"user"}})");
  }

  Vpn2VpnRepository& repo() { return locator_->get<Vpn2VpnRepository>(); }
  const VpnConnection& shown() const { return *cubit_->state().connection; }
  // Waits for the holder to show `status`.
  bool waitShown(VpnStatus status, std::chrono::milliseconds limit = 60s) {
    return spinUntil([&] { return shown().status == status; }, limit);
  }
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 120s) {
    return waitBounded(std::move(task), limit);
  }
  void run(Task<> task, std::chrono::milliseconds limit = 120s) { waitBounded(std::move(task), limit); }

  // The service as the testbed sees it.
  static base::json::Value state() { return shared_bed->serviceState(); }
  static std::string phase() { return state().value("phase", "(none)"); }
  static bool holding() {
    auto line = shared_bed->request(R"({"cmd":"killSwitchStatus"})");
    return line && line->find(R"("holding":true)") != std::string::npos;
  }
  static testbed::World& world() { return shared_bed->world(); }
  static bool outsidePasses() { return world().client().run({"ping", "-4", "-c", "1", "-W", "1", kOutsideIP}).ok(); }

  static inline std::unique_ptr<ServiceBed> shared_bed;
  static inline std::string setup_error;
  static inline int64_t catalog_version = 7;

  QTemporaryDir logs_;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::unique_ptr<ServiceLocator> locator_;
  CountingTransport* transport_ = nullptr;
  VpnConnectionCubit* cubit_ = nullptr;
  Subscription seen_;
  std::vector<VpnStatus> statuses_;
  bool saw_rate_ = false;
  std::map<std::string, VpnServer> servers_;
};

TEST_F(LinkE2E, ConnectsInTheAskedCountryMetersItsTrafficAndStops) {
  run(cubit_->selectServer(servers_["de"]));
  ASSERT_EQ(shown().status, VpnStatus::kConnected) << events_->seen.join('\n').toStdString();
  ASSERT_TRUE(shown().server);
  EXPECT_EQ(shown().server->id, "de");
  EXPECT_TRUE(shown().connected_at.has_value());
  const auto connecting = std::find(statuses_.begin(), statuses_.end(), VpnStatus::kConnecting);
  EXPECT_LT(connecting - statuses_.begin(),
            std::find(statuses_.begin(), statuses_.end(), VpnStatus::kConnected) - statuses_.begin());
  EXPECT_EQ(state().value("node_id", ""), "de1");
  EXPECT_TRUE(events_->seen.contains("vpn_connected de")) << events_->seen.join('\n').toStdString();

  // A first reading before the download, so that some reading interval holds it.
  ASSERT_TRUE(spinUntil([&] { return shown().traffic.bytes > 0; }, 10s));
  const int64_t before = shown().traffic.bytes;
  auto got = testbed::download(world().router(), world().client(), kDownloadPort, kDownloadBytes);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->seen_from, world().node("de1").ip()) << "not through the tunnel";
  EXPECT_TRUE(spinUntil(
      [&] { return saw_rate_ && shown().traffic.bytes >= before + static_cast<int64_t>(kDownloadBytes); }, 10s))
      << "bytes " << shown().traffic.bytes;
  EXPECT_TRUE(shown().traffic.upload.has_value());

  run(cubit_->toggle());
  EXPECT_EQ(shown().status, VpnStatus::kDisconnected);
  EXPECT_EQ(repo().current()->status, VpnStatus::kDisconnected);
  EXPECT_EQ(phase(), "idle");
  EXPECT_EQ(events_->seen.back(), "vpn_disconnect");
}

// The session leaves a lost node while the holder shows it being built again;
// when the tunnel goes without a person, the hold is shown until the person
// stops, and the next connect works.
TEST_F(LinkE2E, KillSwitchHoldIsShownAndTheLinkRecovers) {
  settings_->kill_switch = true;
  run(cubit_->selectServer(servers_["nl"]));
  ASSERT_EQ(shown().status, VpnStatus::kConnected);
  EXPECT_EQ(shown().kill_switch, true);
  EXPECT_EQ(state().value("path", ""), "tls");
  const std::string first = state().value("node_id", "");
  ASSERT_FALSE(first.empty());
  const std::optional<WallTime> since = shown().connected_at;
  ASSERT_EQ(repo().current()->connected_at, since);

  statuses_.clear();
  testbed::killNode(world().node(first));
  ASSERT_TRUE(spinUntil(
      [&] {
        const base::json::Value s = state();
        return s.value("phase", "") == "connected" && s.value("node_id", first) != first;
      },
      90s))
      << "no recovery: " << state().dump();
  // The recovered tunnel's own time reaches the repository; the holder keeps the period's.
  ASSERT_TRUE(spinUntil(
      [&] {
        const VpnConnection& now = *repo().current();
        return now.status == VpnStatus::kConnected && now.connected_at && now.connected_at != since;
      },
      10s));
  // The move shows as the tunnel being built again, never as a stop or a failure.
  for (VpnStatus st : statuses_) {
    EXPECT_TRUE(st == VpnStatus::kConnected || st == VpnStatus::kConnecting) << enumName(st).toStdString();
  }
  EXPECT_EQ(shown().status, VpnStatus::kConnected);
  EXPECT_EQ(shown().server->id, "nl");
  EXPECT_EQ(shown().connected_at, since) << "the protected period restarted";

  // The tunnel goes under the service: the block holds without it.
  ASSERT_TRUE(world().client().run({"ip", "link", "del", "orvane0"}).ok());
  ASSERT_TRUE(spinUntil([&] { return shown().blocking; }, 30s)) << state().dump();
  EXPECT_EQ(shown().status, VpnStatus::kFailed);
  EXPECT_TRUE(holding());
  EXPECT_FALSE(outsidePasses());

  // The dial on a holding connection stops it, and the hold ends.
  const int64_t failed_at = state().value("updated_at", int64_t{0});
  run(cubit_->toggle());
  EXPECT_EQ(shown().status, VpnStatus::kDisconnected);
  EXPECT_FALSE(shown().blocking);
  EXPECT_FALSE(holding());
  EXPECT_TRUE(outsidePasses());

  // A dial takes a failed state as its own while it is at most 2 s older than
  // the dial: the hold's end repeats the old one, so the next dial waits that out.
  spinUntil([&] { return std::time(nullptr) > failed_at + 2; }, 5s);
  run(cubit_->toggle());
  EXPECT_EQ(shown().status, VpnStatus::kConnected) << state().dump();
  EXPECT_EQ(shown().server->id, "nl");
  run(cubit_->toggle());
  EXPECT_EQ(shown().status, VpnStatus::kDisconnected);

  auto revived = testbed::reviveNode(world(), world().node(first), shared_bed->deviceTunnelKey(), ++catalog_version);
  ASSERT_TRUE(revived) << revived.error().text();
}

// The service goes away under a connected link and comes back: the link shows
// the tunnel ended with it and the service away, then follows a tunnel it did
// not ask for.
TEST_F(LinkE2E, AServiceRestartIsFollowed) {
  run(cubit_->selectServer(servers_["de"]));
  ASSERT_EQ(shown().status, VpnStatus::kConnected);

  ASSERT_TRUE(shared_bed->stop(SIGTERM));
  EXPECT_TRUE(waitShown(VpnStatus::kFailed, 15s));
  EXPECT_TRUE(shown().serviceAway());
  ASSERT_NE(shown().failure, nullptr);
  EXPECT_EQ(shown().failure->code(), QStringLiteral("C_SERVICE_STOPPED"));
  EXPECT_FALSE(shown().blocking) << "a stop lifts the block";

  auto st = shared_bed->start();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(phase(), "idle");
  ASSERT_EQ(shared_bed->request(R"({"cmd":"connect","args":{"country":"DE","kill_switch":false}})").value_or("(none)"),
            R"({"ok":true,"result":{"ok":true}})");
  ASSERT_TRUE(waitShown(VpnStatus::kConnected, 15s));
  EXPECT_EQ(shown().server->id, "de");
  EXPECT_FALSE(shown().serviceAway());

  run(cubit_->toggle());
  EXPECT_EQ(shown().status, VpnStatus::kDisconnected);
  EXPECT_EQ(phase(), "idle");
}

// A stopped service (SIGSTOP) takes requests and answers none: the link says
// so without a tap and keeps the last known state, until it goes on.
TEST_F(LinkE2E, AStoppedServiceIsToldAsNotAnsweringUntilItGoesOn) {
  run(cubit_->selectServer(servers_["de"]));
  ASSERT_EQ(shown().status, VpnStatus::kConnected);

  ASSERT_EQ(::kill(shared_bed->pid(), SIGSTOP), 0);
  const bool told = spinUntil([&] { return shown().serviceSilent(); }, 20s);
  ::kill(shared_bed->pid(), SIGCONT);
  ASSERT_TRUE(told);
  EXPECT_EQ(shown().status, VpnStatus::kConnected) << "what was known last stays";
  EXPECT_FALSE(shown().serviceAway());

  ASSERT_TRUE(spinUntil([&] { return !shown().serviceSilent(); }, 20s));
  EXPECT_EQ(shown().status, VpnStatus::kConnected);
  run(cubit_->toggle());
  EXPECT_EQ(shown().status, VpnStatus::kDisconnected);
  EXPECT_EQ(phase(), "idle");
}

// A pick while a dial still runs stops it for a switch; the new dial ends up
// where it was asked to, and the superseded one records no failure.
TEST_F(LinkE2E, SwitchingWhileConnectingEndsInTheNewCountry) {
  // The Dutch nodes cannot be reached at all: that dial stays in its ladder.
  for (const char* id : {"nl1", "nl2"}) ASSERT_TRUE(world().dropAt(world().node(id), false, true));
  struct Undrop {
    ~Undrop() {
      for (const char* id : {"nl1", "nl2"}) world().node(id).drops.pop_back();
    }
  } undrop;

  Task<> first = cubit_->selectServer(servers_["nl"]);
  ASSERT_TRUE(spinUntil(
      [&] {
        const std::string p = phase();
        return shown().status == VpnStatus::kConnecting && p != "idle" && p != "failed" && p != "(none)";
      },
      30s))
      << phase();
  ASSERT_NE(phase(), "connected");

  run(cubit_->selectServer(servers_["de"]));
  run(std::move(first), 30s);
  EXPECT_EQ(shown().status, VpnStatus::kConnected) << state().dump();
  ASSERT_TRUE(shown().server);
  EXPECT_EQ(shown().server->id, "de");
  EXPECT_EQ(state().value("country", ""), "DE");
  EXPECT_EQ(cubit_->state().selected_server->id, "de");
  EXPECT_TRUE(events_->seen.contains("server_selected switch de"));
  EXPECT_EQ(events_->seen.filter("vpn_connect_failed").size(), 0) << events_->seen.join('\n').toStdString();

  run(cubit_->toggle());
  EXPECT_EQ(shown().status, VpnStatus::kDisconnected);
}

}  // namespace
}  // namespace orv::ui
