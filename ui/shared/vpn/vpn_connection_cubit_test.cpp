/*
 * Runs the real cubit, repositories and tunnel service on a fake clock, over either a scripted
 * platform or the real platform client with a scripted transport. A test starts the cubit's
 * coroutines detached, then pushes service states or sets transport answers and advances the clock
 * to let polls, retries and time limits happen. It checks the resulting status, the recorded
 * analytics events, the calls sent down and the log lines. The fixtures build on one another: the
 * first sets up the stack, the second selects the transport, and the third adds a service that
 * dies, hangs and returns.
 */
#include "ui/shared/vpn/vpn_connection_cubit.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include "ui/shared/data/vpn2/fake_transport.h"
#include "ui/shared/data/vpn2/service_platform.h"
#include "ui/shared/vpn/fake_vantle_platform.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using vantle::Vpn2State;

// Flattens events into strings, so that one list comparison checks their order, their values and
// that nothing extra was sent. A connect that took 2 s reads "vpn_connected wireGuard 2 fr".
class Recorder final : public VpnConnectionEvents {
 public:
  QStringList events;
  void connectStart(const QString& protocol, const QString& server) override {
    events << QStringLiteral("vpn_connect_start %1 %2").arg(protocol, server);
  }
  void connected(const QString& protocol, int64_t seconds, const QString& server) override {
    events << QStringLiteral("vpn_connected %1 %2 %3").arg(protocol).arg(seconds).arg(server);
  }
  void connectFailed(const QString& protocol, const FailurePtr& failure) override {
    events << QStringLiteral("vpn_connect_failed %1 %2").arg(protocol, failure->toString());
  }
  void serverSelected(bool is_switch, const QString& server) override {
    events << QStringLiteral("server_selected %1 %2").arg(is_switch ? "switch" : "new", server);
  }
  void disconnected(int64_t seconds) override { events << QStringLiteral("vpn_disconnect %1").arg(seconds); }
};

// Keeps a single string in memory whatever the key. A test sets it to stand for an earlier choice,
// or reads it to see what was saved; lists read as absent and writes to them are dropped.
class NoPreferences final : public ServerPreferences {
 public:
  std::optional<QString> selected;
  Task<std::optional<QStringList>> stringList(QString) override { co_return std::nullopt; }
  Task<> setStringList(QString, QStringList) override { co_return; }
  Task<std::optional<QString>> string(QString) override {
    std::optional<QString> copy = selected;
    co_return copy;
  }
  Task<> setString(QString, std::optional<QString> value) override {
    selected = value;
    co_return;
  }
};

// Whole seconds since the epoch, the unit in which the tests fill the service's time fields.
int64_t nowS(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// The connection time is a parameter of its own, apart from the update time, so a state can report
// a tunnel that came up earlier than the moment it is pushed.
Vpn2State up(const Clock& clock, const std::string& country, int64_t connected_at) {
  Vpn2State s;
  s.system = "connected";
  s.phase = "connected";
  s.country = country;
  s.connected_at = connected_at;
  s.updated_at = nowS(clock);
  return s;
}
Vpn2State busy(const Clock& clock) {
  Vpn2State s;
  s.system = "connecting";
  s.phase = "starting";
  s.updated_at = nowS(clock);
  return s;
}

using testing::serverOf;

// The order of the members matters: the service, the repositories and the cubit hold references to
// those declared above them, and destruction runs in reverse, so the cubit goes before what it
// uses.
class CubitTest : public ::testing::Test {
 protected:
  CubitTest() : CubitTest(false) {}
  // `over_socket`: the platform client itself over a socket the test scripts,
  // instead of a scripted platform.
  explicit CubitTest(bool over_socket) {
    // Members are initialised before this body runs, so the whole stack already exists when the
    // platform is registered. onInit() comes last, with a platform in place.
    if (over_socket) {
      registry_.setInstance(std::make_unique<ServiceVpnPlatform>(transport_, clock_, dir_.path().toStdString()));
      // The standing answers describe a healthy idle service; tests replace, delay or erase them
      // to script a fault.
      transport_.answers.emplace("state", std::string(R"({"ok":true,"result":{"phase":"idle"}})"));
      for (const char* cmd : {"connect", "disconnect", "flush"})
        transport_.answers.emplace(cmd, std::string(R"({"ok":true})"));
    } else {
      auto p = std::make_unique<FakePlatform>(clock_);
      // The registry takes ownership on the next line, so a plain pointer is kept for scripting
      // the fake.
      platform_ = p.get();
      registry_.setInstance(std::move(p));
    }
    settings_.protocol = VpnProtocol::kWireGuard;
    cubit_.onInit();
  }
  ~CubitTest() override { cubit_.close(); }
  // Not waited for, since a dial ends on states that the test pushes afterwards; waiting here
  // would block the test before it could push them.
  void later(Task<> task) { spawnDetached(QStringLiteral("test"), std::move(task)); }
  VpnStatus status() const { return cubit_.state().status(); }

  FakeClock clock_;
  QTemporaryDir dir_;
  testing::FakeTransport transport_{clock_};
  VantleRegistry registry_;
  // Null over a socket; those tests script transport_ instead.
  FakePlatform* platform_ = nullptr;
  // Gathers the lines of the service, both repositories and the cubit, so a test can look for a
  // message from whichever layer wrote it.
  QStringList lines_;
  Vpn2TunnelService service_{registry_, clock_, [this](const QString& l) { lines_ << l; }};
  NoPreferences prefs_;
  AppLanguage language_;
  CountryNames countries_{language_};
  CityNames cities_{language_};
  Vpn2ServersRepository servers_{service_, prefs_, countries_, cities_, [this](const QString& l) { lines_ << l; }};
  Vpn2VpnRepository vpn_{service_,
                         [this](const QString& c, const QString& city) { return servers_.serverFor(c, city); },
                         []() -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; }, clock_,
                         [this](const QString& l) { lines_ << l; }};
  // The loader below copies this at each read, so a change made while a dial is out is seen at the
  // cubit's next read.
  VpnSettings settings_ = initialVpnSettings();
  Recorder recorder_;
  VpnConnectionCubit cubit_{recorder_,
                            servers_,
                            [this]() -> Task<VpnSettings> {
                              VpnSettings copy = settings_;
                              co_return copy;
                            },
                            vpn_,
                            clock_,
                            [this](const QString& l) { lines_ << l; }};
};

// With T as the first connection time, the first tunnel is seen at T+3, the switch comes at T+63
// and the new tunnel is up at T+65. The state must still show T, while the event reports 2, the
// length of the second dial alone.
TEST_F(CubitTest, SwitchWhileConnectedKeepsTheFirstConnectionTime) {
  later(cubit_.selectServer(serverOf("de")));
  const int64_t first_up = nowS(clock_);
  clock_.advance(3s);
  platform_->push(up(clock_, "DE", first_up));
  ASSERT_EQ(status(), VpnStatus::kConnected);
  clock_.advance(60s);

  // Drops the first connect's events, so the comparison below covers just the switch.
  recorder_.events.clear();
  later(cubit_.selectServer(serverOf("fr")));
  EXPECT_EQ(platform_->count("disconnect switch"), 1);
  EXPECT_EQ(platform_->count("connect FR"), 1);
  clock_.advance(2s);
  // The service reports a fresh connection time here; the cubit has to replace it with the first
  // one.
  platform_->push(up(clock_, "FR", nowS(clock_)));
  ASSERT_EQ(status(), VpnStatus::kConnected);
  EXPECT_EQ(cubit_.state().connection->server->id, "fr");
  EXPECT_EQ(cubit_.state().connection->connected_at, WallTime(std::chrono::seconds(first_up)));
  EXPECT_EQ(recorder_.events, (QStringList{"server_selected switch fr", "vpn_connect_start wireGuard fr",
                                           "vpn_connected wireGuard 2 fr"}));
  EXPECT_EQ(prefs_.selected, QStringLiteral("fr"));
}

// The second dial begins at 0 s, the first one ends at 1 s and the tunnel is up at 4 s. Had the
// late end cleared the start time, there would be no connected event with 4 in it.
TEST_F(CubitTest, SwitchWhileConnectingSupersedesTheDialAndKeepsTheNewTiming) {
  later(cubit_.selectServer(serverOf("de")));
  platform_->push(busy(clock_));
  ASSERT_EQ(status(), VpnStatus::kConnecting);

  later(cubit_.selectServer(serverOf("fr")));
  EXPECT_EQ(platform_->count("connect FR"), 1);
  // The old dial learns of its end only now, after the new one began.
  clock_.advance(1s);
  platform_->push(busy(clock_));
  EXPECT_TRUE(lines_.contains("VPN2: dial #1 superseded → its outcome is not reported"));
  clock_.advance(3s);
  platform_->push(up(clock_, "FR", nowS(clock_)));
  ASSERT_EQ(status(), VpnStatus::kConnected);
  EXPECT_TRUE(recorder_.events.contains("vpn_connected wireGuard 4 fr")) << recorder_.events.join('\n').toStdString();
  // A dial given up for a newer one is not a failure of the connection, so it must not be counted
  // as one.
  for (const QString& e : recorder_.events) EXPECT_FALSE(e.startsWith("vpn_connect_failed")) << e.toStdString();
}

TEST_F(CubitTest, ARefusedSwitchConnectFailsAtOnce) {
  later(cubit_.selectServer(serverOf("de")));
  platform_->push(busy(clock_));
  later(cubit_.selectServer(serverOf("fr")));
  // The refusal has to reach the newer dial, which is the one the platform was asked for last.
  platform_->refuse(vantle::Vpn2Failure{"C_BUSY", "start", "core: a session is already running", ""});
  EXPECT_EQ(status(), VpnStatus::kFailed);
  EXPECT_TRUE(recorder_.events.contains(
      "vpn_connect_failed wireGuard TunnelFailure(start, C_BUSY, start: core: a session is already running)"));
  // The superseded first dial, whom the refusal was not for, ends at its next state.
  platform_->push(busy(clock_));
  EXPECT_EQ(status(), VpnStatus::kFailed);
  EXPECT_TRUE(lines_.contains("VPN2: dial #1 superseded → its outcome is not reported"));
}

// The second connect already finds the repository connecting, although no state was pushed: the
// first call got as far as the dial before it suspended.
TEST_F(CubitTest, AConnectWhileConnectingIsIgnoredAndAStopRecordsNoFailure) {
  later(cubit_.connect());
  later(cubit_.connect());
  EXPECT_TRUE(lines_.contains("ZDL-1449: connect ignored, tunnel connecting"));
  EXPECT_EQ(platform_->count("connect "), 1);

  later(cubit_.toggle());
  // The initial settings have the Kill Switch off, so a stop by the user also disarms the profile.
  EXPECT_EQ(platform_->count("disconnect user disarm"), 1);
  EXPECT_EQ(status(), VpnStatus::kDisconnected);
  Vpn2State idle;
  idle.system = "disconnected";
  idle.updated_at = nowS(clock_);
  // The stop has changed the status already, but the dial's coroutine is still waiting; this is
  // the state its next poll will read.
  platform_->polled = idle;
  clock_.advance(2s);  // the dial's next poll ends it
  // The tunnel was not up yet, so the stop reports 0 s, and the cancelled dial adds no failure
  // event.
  EXPECT_EQ(recorder_.events, (QStringList{"vpn_connect_start wireGuard fastest", "vpn_disconnect 0"}));
  EXPECT_TRUE(lines_.contains("ZDL-1453: connect cancelled by the user"));
}

TEST_F(CubitTest, AKillSwitchChangeDuringTheDialIsAppliedAfterIt) {
  later(cubit_.connect());
  // By now the dial has started with the switch off. Once the pushed state ends it, the cubit
  // reads the settings again, finds the difference and applies it.
  settings_.kill_switch = true;
  platform_->push(up(clock_, "DE", nowS(clock_)));
  EXPECT_TRUE(lines_.contains("Q4Q-1758: Kill Switch changed during the connect → applying true"));
  EXPECT_EQ(vpn_.current()->kill_switch, true);
}

// The status is failed, for which a tap would normally dial. The block decides otherwise: the tap
// has to release or stop what is held.
TEST_F(CubitTest, ToggleOnAHoldStops) {
  Vpn2State held;
  held.system = "disconnected";
  held.phase = "failed";
  held.blocking = true;
  held.updated_at = nowS(clock_);
  platform_->push(held);
  ASSERT_TRUE(cubit_.state().connection->blocking);
  ASSERT_EQ(status(), VpnStatus::kFailed);
  settings_.kill_switch = true;
  later(cubit_.toggle());
  EXPECT_EQ(platform_->count("disconnect user"), 1) << "kill switch on: the stop keeps the profile armed";
  EXPECT_EQ(platform_->count("connect "), 0);
}

// The catalogue has DE alone, so the saved "de" finds its server while "xx" finds none and the
// selection stays empty. In both cases the stored id must survive.
TEST_F(CubitTest, SavedSelectionIsRestoredOnlyWhenInTheCatalogue) {
  vantle::Vpn2Catalog catalog;
  catalog.countries = {{"DE", true, {}}};
  platform_->catalog = catalog;
  struct Case {
    const char* saved;
    std::optional<QString> selected;
  };
  for (const Case& c : {Case{"xx", std::nullopt}, Case{"de", QStringLiteral("de")}}) {
    SCOPED_TRACE(c.saved);
    prefs_.selected = QString::fromUtf8(c.saved);
    // The fixture's own cubit was initialised before the preference was set, so each case needs a
    // new one to read it.
    VpnConnectionCubit cubit{recorder_,
                             servers_,
                             [this]() -> Task<VpnSettings> {
                               VpnSettings copy = settings_;
                               co_return copy;
                             },
                             vpn_,
                             clock_,
                             [](const QString&) {}};
    waitBounded(cubit.onInit());
    EXPECT_EQ(cubit.state().selected_server ? std::optional(cubit.state().selected_server->id) : std::nullopt,
              c.selected);
    EXPECT_EQ(prefs_.selected, QString::fromUtf8(c.saved)) << "the saved choice stays";
    cubit.close();
  }
}

// The dials add up to two: the one started by hand to make the tunnel busy, and the one
// auto-connect starts in the last case.
TEST_F(CubitTest, AutoConnectSaysWhyItSkips) {
  struct Case {
    bool on;
    bool busy;
    const char* line;
  };
  const Case cases[] = {
      {false, false, "ZDL-1451: auto-connect → skipped (off)"},
      {true, true, "ZDL-1451: auto-connect → skipped (tunnel connecting)"},
      {true, false, "ZDL-1451: auto-connect → connecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    settings_.auto_connect = c.on;
    if (c.busy) later(cubit_.connect());
    later(cubit_.autoConnect());
    EXPECT_TRUE(lines_.contains(QString::fromUtf8(c.line)));
    // Ends whatever the case started and lets its timers run out, so the next case begins with a
    // tunnel at rest.
    waitBounded(vpn_.disconnect());
    clock_.advance(1h);
  }
  EXPECT_EQ(platform_->count("connect "), 2);
}

class CubitOverSocketTest : public CubitTest {
 protected:
  CubitOverSocketTest() : CubitTest(true) {}
  // Reads the countries out of the requests actually sent, in order, so a dial that was given up
  // but still reached the service would show here.
  std::vector<std::string> connectCountries() const {
    std::vector<std::string> out;
    for (const std::string& line : transport_.lines()) {
      auto request = vantle::Json::parse(line);
      if (request["cmd"] == "connect") out.push_back(request["args"]["country"].get<std::string>());
    }
    return out;
  }
};

TEST_F(CubitOverSocketTest, ASwitchWhileTheFirstProbeIsOutDialsOnlyTheNewCountry) {
  // The first dial's probe answers only after 3 s.
  transport_.once["state"].push_back({std::string(R"({"ok":true,"result":{"phase":"idle"}})"), 3s});
  later(cubit_.selectServer(serverOf("de")));
  ASSERT_EQ(status(), VpnStatus::kConnecting);
  clock_.advance(1s);

  later(cubit_.selectServer(serverOf("fr")));
  EXPECT_EQ(transport_.count("disconnect"), 1);
  EXPECT_EQ(connectCountries(), std::vector<std::string>{"FR"});
  // The clock is now at 4 s, past the first probe's answer at 3 s. The old dial has resumed and
  // must have noticed that it was replaced.
  clock_.advance(3s);
  EXPECT_EQ(connectCountries(), std::vector<std::string>{"FR"}) << "the superseded dial sent nothing";
  EXPECT_EQ(status(), VpnStatus::kConnecting);
  EXPECT_EQ(cubit_.state().selected_server->id, QStringLiteral("fr"));
  EXPECT_TRUE(lines_.contains(QStringLiteral("ZDL-1453: connect cancelled by the user")));
  // Long enough for a timer left by the old dial to fire, if there were one.
  clock_.advance(1h);
  EXPECT_EQ(connectCountries(), std::vector<std::string>{"FR"});
}

TEST_F(CubitOverSocketTest, ABusyRefusalIsAVerdictOnlyWhenNoRunningConnectWasSeen) {
  // Two levels of result: the outer ok says the service handled the request, the inner one that
  // the connect itself was refused.
  transport_.answers.insert_or_assign(
      "connect", std::string(R"({"ok":true,"result":{"ok":false,"failure":{"outcome":"X_UNKNOWN","stage":"start",)"
                             R"("text":"core: a session is already running"}}})"));
  struct Case {
    const char* name;
    const char* phase;  // what the service answers to "state"
    VpnStatus status;
  };
  const Case cases[] = {
      {"nothing running seen: the refusal is the verdict", "idle", VpnStatus::kFailed},
      {"an earlier connect still running: its states decide", "starting", VpnStatus::kConnecting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The phase is spliced into the answer; "starting" makes the service look busy with a connect
    // that was there before this one.
    transport_.answers.insert_or_assign("state", std::string(R"({"ok":true,"result":{"phase":")") + c.phase + "\"}}");
    recorder_.events.clear();
    later(cubit_.connect());
    clock_.advance(5s);
    EXPECT_EQ(status(), c.status);
    const bool failed = recorder_.events.contains(
        "vpn_connect_failed wireGuard TunnelFailure(start, X_UNKNOWN, start: core: a session is already running)");
    EXPECT_EQ(failed, c.status == VpnStatus::kFailed);

    // A tap on the dial stops what runs instead of dialling again.
    const int connects = transport_.count("connect");
    const int stops = transport_.count("disconnect");
    later(cubit_.toggle());
    // A connecting tunnel adds one stop and no connect; a failed one adds one connect and no stop.
    EXPECT_EQ(transport_.count("disconnect"), stops + (c.status == VpnStatus::kConnecting ? 1 : 0));
    EXPECT_EQ(transport_.count("connect"), connects + (c.status == VpnStatus::kFailed ? 1 : 0));
    clock_.advance(1h);
    // In the failed case the tap above dialled again, so a stop may be needed before the next
    // case.
    if (status() != VpnStatus::kDisconnected) later(cubit_.disconnect());
    clock_.advance(1h);
  }
}

TEST_F(CubitOverSocketTest, AServiceThatCannotBeReachedIsToldBeforeAnyTap) {
  // A command without an answer counts as unreachable, so restore() starts with a service that is
  // not there.
  transport_.answers.erase("state");
  later(vpn_.restore());
  ASSERT_TRUE(transport_.sink.has_value());
  const auto service_away = [this] {
    // The failure is null when there is nothing to tell, so it is tested before its kind is read.
    const FailurePtr& f = cubit_.state().connection->failure;
    return f && f->kind() == FailureKind::kTunnel && f->tunnelKind() == TunnelFailureKind::kServiceUnavailable;
  };
  struct Case {
    const char* name;
    std::optional<vantle::Error> error;  // the subscription's failure, if any, before its end
    bool away;
  };
  // The expected values alternate, so from the second case on each has to undo what the one before
  // left. An unreachable socket means away; a refusal or a plain end of the subscription comes
  // from a service that is there.
  const Case cases[] = {
      {"no socket", vantle::Error::unreachable("connect: No such file or directory"), true},
      {"the service ends the subscription", std::nullopt, false},
      {"refused", vantle::Error::unreachable("connect: Connection refused"), true},
      {"another failure", vantle::Error::refusal("service: busy"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error precedes the end, and a case without one is a subscription that simply closes.
    if (c.error) transport_.sink->error(*c.error);
    transport_.sink->end();
    EXPECT_EQ(status(), VpnStatus::kDisconnected);
    EXPECT_EQ(service_away(), c.away);
    clock_.advance(2s);  // the subscription is made again
  }

  // The service comes back: its first state clears the text.
  transport_.sink->error(vantle::Error::unreachable("connect: No such file or directory"));
  transport_.sink->end();
  ASSERT_TRUE(service_away());
  clock_.advance(2s);
  transport_.sink->line(R"({"event":"state","data":{"phase":"idle"}})");
  EXPECT_FALSE(service_away());
  EXPECT_EQ(status(), VpnStatus::kDisconnected);
  // Losing and regaining the service is not something the user did, so it leaves no analytics.
  EXPECT_TRUE(recorder_.events.isEmpty()) << recorder_.events.join(u'\n').toStdString();
}

// Two different faults: away means the service cannot be reached, silent means it takes requests
// but does not answer.
bool isAway(const VpnConnectionPtr& c) { return c->serviceAway(); }
bool isSilent(const VpnConnectionPtr& c) { return c->serviceSilent(); }

// The service's socket as a killed or stopped service leaves it, and as it comes back.
class ServiceFaultTest : public CubitOverSocketTest {
 protected:
  ServiceFaultTest() {
    sub_ = vpn_.watch([this](const VpnConnectionPtr& c) { heard_.push_back(c); });
  }
  void pushState(const std::string& data) { transport_.sink->line(R"({"event":"state","data":)" + data + "}"); }
  void bringUp() {
    const int64_t now = nowS(clock_);
    pushState(R"({"phase":"connected","country":"DE","connected_at":)" + std::to_string(now) + R"(,"updated_at":)" +
              std::to_string(now) + "}");
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(status(), VpnStatus::kConnected);
  }
  // Every command unanswered, and the subscription fails as a killed service's does.
  void kill() {
    // Erasing makes the commands fail as unreachable at once, unlike a delay, which leaves them
    // pending.
    for (const char* cmd : {"state", "connect", "disconnect", "flush"}) transport_.answers.erase(cmd);
    subscriptionFails();
  }
  void subscriptionFails() {
    transport_.sink->error(vantle::Error::unreachable("connect: Connection refused"));
    transport_.sink->end();
  }
  // Restores the answers but not the subscription: that returns with the next retry, so callers
  // advance the clock by 2 s before pushing a state. emplace does not overwrite, so this relies on
  // kill() having erased the entries.
  void restart() {
    transport_.answers.emplace("state", std::string(R"({"ok":true,"result":{"phase":"idle"}})"));
    for (const char* cmd : {"connect", "disconnect", "flush"})
      transport_.answers.emplace(cmd, std::string(R"({"ok":true})"));
  }
  // Looks for the combination that would raise the failure popup: a failed status together with a
  // tunnel failure.
  bool heardFailedWithTunnelFailure() const {
    for (const auto& c : heard_) {
      if (c->status == VpnStatus::kFailed && c->failure && c->failure->kind() == FailureKind::kTunnel) return true;
    }
    return false;
  }

  Subscription sub_;
  std::vector<VpnConnectionPtr> heard_;
};

TEST_F(ServiceFaultTest, AServiceBackHoldingTheBlockShowsTheHoldWithoutTheFailureKeptWhileItWasAway) {
  // One absence ends after a few retries and the other lasts much longer. Stepping by 2 s, 2500 ms
  // gives two rounds and 35000 ms gives eighteen.
  for (const auto away : {2500ms, 35000ms}) {
    SCOPED_TRACE(away.count());
    settings_.kill_switch = true;
    // Dialled here, so the switch is known to be on.
    later(cubit_.connect());
    bringUp();
    kill();
    // The subscription is made again every 2 s and fails each time.
    for (auto waited = 0ms; waited < away; waited += 2s) {
      clock_.advance(2s);
      subscriptionFails();
    }
    // What was known last: the tunnel ended with the service, and the block may hold.
    EXPECT_EQ(status(), VpnStatus::kFailed);
    EXPECT_TRUE(cubit_.state().connection->blocking);
    EXPECT_TRUE(isAway(cubit_.state().connection));

    // What was heard while the service was away did carry the failure; the check below is about
    // the time after its return.
    heard_.clear();
    restart();
    clock_.advance(2s);
    // Idle but still holding the block: shown as failed and blocking, with no failure text, since
    // nothing went wrong in this state.
    pushState(R"({"phase":"idle","ks_holding":true})");
    const VpnConnectionPtr& held = cubit_.state().connection;
    EXPECT_EQ(held->status, VpnStatus::kFailed);
    EXPECT_TRUE(held->blocking);
    // The streamed text is evaluated only when the check fails, and then the pointer is not null.
    EXPECT_EQ(held->failure, nullptr) << held->failure->toString().toStdString();
    EXPECT_FALSE(heardFailedWithTunnelFailure()) << "nothing for the failure popup";

    // Releases the block and settles the stack, so the second round starts without a hold.
    waitBounded(vpn_.disconnect(true));
    pushState(R"({"phase":"idle"})");
    clock_.advance(1h);
  }
}

TEST_F(ServiceFaultTest, AStopAHungServiceDoesNotAnswerKeepsTheLastKnownStateAndSaysSo) {
  settings_.kill_switch = true;
  bringUp();
  // Stopped: the socket takes requests and never answers.
  for (const char* cmd : {"state", "disconnect", "traffic", "flush"}) transport_.delays[cmd] = 10min;
  heard_.clear();
  later(cubit_.toggle());
  // Told within the state query's limit, not when the stop's own runs out.
  clock_.advance(5s);
  EXPECT_EQ(status(), VpnStatus::kConnected);
  EXPECT_TRUE(isSilent(cubit_.state().connection)) << "not answering, which is not away";
  EXPECT_FALSE(isAway(cubit_.state().connection));
  clock_.advance(2min);
  ASSERT_EQ(transport_.count("disconnect"), 1);
  EXPECT_EQ(status(), VpnStatus::kConnected) << "a stop without an answer is no disconnect";
  EXPECT_TRUE(isSilent(cubit_.state().connection));
  // disconnect() returns on the failed stop before it records the event, so no session length is
  // reported for a tunnel that may still be up.
  EXPECT_TRUE(recorder_.events.filter(QStringLiteral("vpn_disconnect")).isEmpty())
      << recorder_.events.join(u'\n').toStdString();
  // Checks each update heard since the tap, so even a short-lived disconnected state would be
  // caught.
  for (const auto& c : heard_) EXPECT_NE(c->status, VpnStatus::kDisconnected);
  EXPECT_TRUE(
      lines_.contains(QStringLiteral("Q4Q-1758: the stop and the state went unanswered → the last known state stays")));

  // Going on: its next state is what it knows.
  transport_.delays.clear();
  bringUp();
  EXPECT_FALSE(isAway(cubit_.state().connection));
  EXPECT_FALSE(isSilent(cubit_.state().connection));
  pushState(R"({"phase":"idle"})");
  clock_.advance(1h);
  EXPECT_EQ(status(), VpnStatus::kDisconnected);
  EXPECT_FALSE(isAway(cubit_.state().connection));
}

TEST_F(ServiceFaultTest, AServiceStoppedForGoodIsSaidUntilItIsBackAndTakesNoKillSwitchChange) {
  kill();
  ASSERT_TRUE(isAway(cubit_.state().connection));
  // Nothing is running or blocking, so this tap dials; the dial is what turns the status into
  // failed.
  later(cubit_.toggle());
  clock_.advance(10s);
  ASSERT_EQ(status(), VpnStatus::kFailed);
  EXPECT_TRUE(isAway(cubit_.state().connection)) << "the tap found the service away";
  clock_.advance(2s);
  subscriptionFails();
  EXPECT_TRUE(isAway(cubit_.state().connection)) << "still away";

  struct Case {
    bool on;
    const char* result;
  };
  const Case cases[] = {
      {true, "PlatformFailure(kill switch arm: the Orvane VPN tunnel service is not running)"},
      {false, "PlatformFailure(kill switch disarm: the Orvane VPN tunnel service is not running)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    // Both directions have to fail: with no service to carry it out, turning the switch off must
    // not look done either.
    const Result<> r = waitBounded(vpn_.applyKillSwitch(c.on));
    // Success is written as "ok", so a mismatch prints the actual outcome instead of reading a
    // missing error.
    EXPECT_EQ(r.ok() ? std::string("ok") : r.err()->failure->toString().toStdString(), c.result);
    // The settings page says the service is not running by this code.
    if (!r.ok()) {
      EXPECT_EQ(r.err()->failure->code(), std::optional(QStringLiteral("serviceUnavailable")));
    }
  }

  // Back: its first state clears the failure found while it was away.
  restart();
  // Lets the subscription be made again, which the pushed state needs in order to arrive.
  clock_.advance(2s);
  pushState(R"({"phase":"idle"})");
  EXPECT_EQ(status(), VpnStatus::kDisconnected);
  EXPECT_FALSE(isAway(cubit_.state().connection));
}

// Separates a service that cannot be reached from one that answers without a catalogue. An error
// inside the result and a refused request are different answers, but both must give the catalogue
// code.
TEST_F(CubitOverSocketTest, ServersFailWithTheNotReadyFailureOnlyWhenTheServiceCannotBeReached) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: unreachable
    bool away;
  };
  const Case cases[] = {
      {"unreachable", std::nullopt, true},
      {"no catalogue", std::string(R"({"ok":true,"result":{"error":"no catalog"}})"), false},
      {"refused", std::string(R"({"ok":false,"error":"busy"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      transport_.answers.insert_or_assign("catalog", *c.answer);
    } else {
      // The answer set by an earlier case would otherwise remain, so the unreachable case removes
      // it.
      transport_.answers.erase("catalog");
    }
    auto got = waitBounded(servers_.fetchServers(true), std::chrono::seconds(5));
    ASSERT_TRUE(got.err());
    const FailurePtr& f = got.err()->failure;
    EXPECT_EQ(f->kind() == FailureKind::kTunnel && f->tunnelKind() == TunnelFailureKind::kServiceUnavailable, c.away);
    if (!c.away) {
      EXPECT_EQ(f->code(), QStringLiteral("A_CATALOG"));
    }
  }
}

}  // namespace
}  // namespace orv::ui
