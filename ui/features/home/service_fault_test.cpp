// The service link and home's texts together, over a socket the test scripts:
// a service that stops answering, one that goes away under a tunnel, and
// what the window says at each step until it is back.
#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include "ui/core/formatters.h"
#include "ui/features/home/failure_popup.h"
#include "ui/features/home/home_model.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/data/vpn2/fake_transport.h"
#include "ui/shared/data/vpn2/service_platform.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"

namespace orv::ui::home {
namespace {

using namespace std::chrono_literals;
using Texts = l10n::AppLocalizations;
using TextOf = QString (Texts::*)() const;

class Events final : public VpnConnectionEvents {
 public:
  QStringList events;
  void connectStart(const QString&, const QString&) override {}
  void connected(const QString&, int64_t, const QString&) override {}
  void connectFailed(const QString&, const FailurePtr& f) override { events << "vpn_connect_failed " + f->toString(); }
  void serverSelected(bool, const QString&) override {}
  void disconnected(int64_t seconds) override { events << QStringLiteral("vpn_disconnect %1").arg(seconds); }
};

class NoPreferences final : public ServerPreferences {
 public:
  Task<std::optional<QStringList>> stringList(QString) override { co_return std::nullopt; }
  Task<> setStringList(QString, QStringList) override { co_return; }
  Task<std::optional<QString>> string(QString) override { co_return std::nullopt; }
  Task<> setString(QString, std::optional<QString>) override { co_return; }
};

std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }

class ServiceFaultTest : public ::testing::Test {
 protected:
  ServiceFaultTest() {
    registry_.setInstance(std::make_unique<ServiceVpnPlatform>(transport_, clock_, dir_.path().toStdString()));
    transport_.answers.emplace("state", ok(R"({"phase":"idle"})"));
    transport_.answers.emplace("traffic", ok("null"));
    transport_.answers.emplace("killSwitchStatus", ok("{}"));
    transport_.answers.emplace("killSwitch", ok("{}"));
    for (const char* cmd : {"connect", "disconnect", "flush"})
      transport_.answers.emplace(cmd, std::string(R"({"ok":true})"));
    cubit_.onInit();
    sub_ = cubit_.listen([this](const VpnConnectionState& before, const VpnConnectionState& now) {
      if (opensFailurePopup(*before.connection, *now.connection)) popups_.push_back(now.connection->failure);
    });
  }
  ~ServiceFaultTest() override {
    // Calls still out end at their deadlines.
    transport_.hung = false;
    clock_.advance(1h);
    cubit_.close();
  }

  void later(Task<> task) { spawnDetached(QStringLiteral("test"), std::move(task)); }
  int64_t nowS() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }
  void pushState(const std::string& data) { transport_.sink->line(R"({"event":"state","data":)" + data + "}"); }
  void pushUp() {
    pushState(R"({"phase":"connected","country":"DE","connected_at":)" + std::to_string(up_at_) + R"(,"updated_at":)" +
              std::to_string(nowS()) + "}");
  }
  // A dial the person starts, which the service brings up.
  void dialUp(bool kill_switch) {
    settings_.kill_switch = kill_switch;
    later(cubit_.toggle());
    up_at_ = nowS();
    pushUp();
    ASSERT_EQ(cubit_.state().status(), VpnStatus::kConnected);
  }
  HomeView shown() const { return deriveHome(*cubit_.state().connection, cubit_.state().selected_server, en_); }
  // The lines a person reads: title, pill, hint; and whether the timer runs.
  void expectShown(TextOf title, TextOf pill, TextOf hint, bool timer_runs) {
    const HomeView v = shown();
    EXPECT_EQ(v.title.toStdString(), (en_.*title)().toStdString());
    EXPECT_EQ(v.pill.toStdString(), (en_.*pill)().toStdString());
    EXPECT_EQ(v.hint.toStdString(), (en_.*hint)().toStdString());
    EXPECT_EQ(v.timer_start.has_value(), timer_runs);
  }
  int disconnectEvents() const { return static_cast<int>(events_.events.filter("vpn_disconnect").size()); }

  const Texts en_ = l10n::englishAppLocalizations();
  FakeClock clock_;
  QTemporaryDir dir_;
  testing::FakeTransport transport_{clock_};
  VantleRegistry registry_;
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
  VpnSettings settings_ = initialVpnSettings();
  Events events_;
  VpnConnectionCubit cubit_{events_,
                            servers_,
                            [this]() -> Task<VpnSettings> {
                              VpnSettings copy = settings_;
                              co_return copy;
                            },
                            vpn_,
                            clock_,
                            [this](const QString& l) { lines_ << l; }};
  Subscription sub_;
  std::vector<FailurePtr> popups_;
  int64_t up_at_ = 0;
};

TEST_F(ServiceFaultTest, AServiceThatStopsAnsweringIsSaidWithOrWithoutATapUntilItSaysConnectedAgain) {
  dialUp(false);
  expectShown(&Texts::homeStatusOnTitle, &Texts::homeStatusOnPill, &Texts::homeHintOn, true);

  // Stopped: every call from now on is taken and never answered.
  transport_.hung = true;
  clock_.advance(2s);
  expectShown(&Texts::homeStatusOnTitle, &Texts::homeStatusOnPill, &Texts::homeHintOn, true);
  // The traffic read out since the first second runs into its deadline: no tap needed.
  clock_.advance(3s);
  expectShown(&Texts::homeStatusOnTitle, &Texts::homeStatusOnPill, &Texts::vpnErrorServiceNotAnswering, false);
  EXPECT_EQ(shown().dot, kDotAmber);
  EXPECT_FALSE(cubit_.state().connection->serviceAway()) << "there, only not answering";

  // The person's disconnect: never answered, so it did not happen and is counted nowhere.
  later(cubit_.toggle());
  ASSERT_EQ(transport_.count("disconnect"), 1);
  clock_.advance(5s);
  expectShown(&Texts::homeStatusOnTitle, &Texts::homeStatusOnPill, &Texts::vpnErrorServiceNotAnswering, false);
  clock_.advance(1min);
  expectShown(&Texts::homeStatusOnTitle, &Texts::homeStatusOnPill, &Texts::vpnErrorServiceNotAnswering, false);
  EXPECT_EQ(disconnectEvents(), 0) << events_.events.join(u'\n').toStdString();
  EXPECT_TRUE(lines_.filter("VPN: the disconnect did not happen").size() == 1) << lines_.join(u'\n').toStdString();

  // A kill-switch change is refused at once, not after its request's limit.
  const Result<> applied = waitBounded(vpn_.applyKillSwitch(true));
  ASSERT_TRUE(applied.err());
  EXPECT_EQ(applied.err()->failure->toString(),
            "PlatformFailure(kill switch arm: the Orvane VPN tunnel service is not answering)");
  EXPECT_EQ(transport_.count("killSwitch"), 0);

  // Going on: its next state says it is still connected, and so does the window.
  transport_.hung = false;
  pushUp();
  expectShown(&Texts::homeStatusOnTitle, &Texts::homeStatusOnPill, &Texts::homeHintOn, true);
  EXPECT_EQ(shown().timer_start, WallTime(std::chrono::seconds(up_at_)));
  EXPECT_TRUE(popups_.empty());

  // The tap tries again, and now the service stops the tunnel: that one counts.
  later(cubit_.toggle());
  clock_.advance(1s);
  expectShown(&Texts::homeStatusOffTitle, &Texts::homeStatusOffPill, &Texts::homeHintOff, false);
  EXPECT_EQ(disconnectEvents(), 1);
}

TEST_F(ServiceFaultTest, AHoldOrANewConnectFindsAServiceThatDoesNotAnswer) {
  // A hold, which reads no traffic: its silence is asked about.
  later(vpn_.restore());
  pushState(R"({"phase":"failed","ks_holding":true})");
  expectShown(&Texts::homeStatusFailedTitle, &Texts::homeStatusFailedPill, &Texts::homeHintBlocked, false);
  transport_.hung = true;
  clock_.advance(Vpn2VpnRepository::kQuietProbe + Vpn2TunnelService::kStateLimit);
  expectShown(&Texts::homeStatusFailedTitle, &Texts::homeStatusFailedPill, &Texts::vpnErrorServiceNotAnswering, false);

  // Back: what it says now is what stands.
  transport_.hung = false;
  pushState(R"({"phase":"idle"})");
  clock_.advance(10s);
  expectShown(&Texts::homeStatusOffTitle, &Texts::homeStatusOffPill, &Texts::homeHintOff, false);

  // A connect it never answers fails as that, with the dial to try again.
  transport_.hung = true;
  later(cubit_.toggle());
  clock_.advance(6s);
  expectShown(&Texts::homeStatusFailedTitle, &Texts::homeStatusFailedPill, &Texts::vpnErrorServiceNotAnswering, false);
  ASSERT_EQ(popups_.size(), 1u);
  EXPECT_EQ(failurePopupContent(en_, *popups_.back()).message, en_.vpnErrorServiceNotAnswering());
  EXPECT_EQ(transport_.count("connect"), 0);

  transport_.hung = false;
  later(cubit_.toggle());
  up_at_ = nowS();
  pushUp();
  expectShown(&Texts::homeStatusOnTitle, &Texts::homeStatusOnPill, &Texts::homeHintOn, true);
}

TEST_F(ServiceFaultTest, ATunnelThatEndsWithTheServiceSaysSoAndWhatItMayLeaveBlocked) {
  struct Case {
    const char* name;
    bool kill_switch;
    bool clean;                       // stopped by its manager: its last state first, then a refused command
    TextOf away;                      // the hint while it is away
    std::optional<std::string> back;  // the state it comes back with
    TextOf back_hint;
  };
  const Case cases[] = {
      {"killed, switch on, back holding", true, false, &Texts::homeHintBlocked, R"({"phase":"idle","ks_holding":true})",
       &Texts::homeHintBlocked},
      {"killed, switch on, back without a hold", true, false, &Texts::homeHintBlocked, R"({"phase":"idle"})",
       &Texts::homeHintFailed},
      {"killed, switch off", false, false, &Texts::vpnErrorServiceUnavailable, R"({"phase":"idle"})",
       &Texts::homeHintFailed},
      {"restarted, switch on", true, true, &Texts::vpnErrorServiceUnavailable, R"({"phase":"idle"})",
       &Texts::homeHintFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    popups_.clear();
    dialUp(c.kill_switch);
    if (c.clean) {
      transport_.answers.insert_or_assign("state", std::string(R"({"ok":false,"error":"the service is stopping"})"));
      pushState(R"({"phase":"idle"})");
      clock_.advance(100ms);
    }
    // The subscription ends with the process; the next one is refused.
    transport_.answers.erase("state");
    transport_.sink->end();
    clock_.advance(2s);
    transport_.sink->error(vantle::Error::unreachable("pipe error 111"));
    transport_.sink->end();
    expectShown(&Texts::homeStatusFailedTitle, &Texts::homeStatusFailedPill, c.away, false);
    ASSERT_EQ(popups_.size(), 1u) << "the drop is told once";
    const FailurePopupContent told = failurePopupContent(en_, *popups_.front());
    EXPECT_EQ(told.title, en_.vpnErrorLostTitle());
    EXPECT_EQ(told.message, en_.vpnErrorLost() + "\n\n" + en_.vpnErrorServiceUnavailable());

    // Back: never "Not connected / Tap dial to connect" as if nothing had happened.
    transport_.answers.insert_or_assign("state", ok(*c.back));
    clock_.advance(2s);
    pushState(*c.back);
    expectShown(&Texts::homeStatusFailedTitle, &Texts::homeStatusFailedPill, c.back_hint, false);
    EXPECT_EQ(popups_.size(), 1u);

    // A stop lifts a hold, or clears the failure, for the next case.
    later(cubit_.disconnect());
    pushState(R"({"phase":"idle"})");
    clock_.advance(1h);
    expectShown(&Texts::homeStatusOffTitle, &Texts::homeStatusOffPill, &Texts::homeHintOff, false);
  }
}

}  // namespace
}  // namespace orv::ui::home
