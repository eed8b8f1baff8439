/*
 * Checks the event catalogue, the failure reasons and the service's buffering, using a back end
 * that records calls as texts. Rig joins a service, its captured log and that back end but leaves
 * attaching to the test, so calls can be made before and after it. The catalogue is compared byte
 * for byte with a golden file, so a renamed key or a changed order of parameters fails there.
 */
#include "ui/shared/data/analytics/analytics.h"

#include <gtest/gtest.h>

#include <QFile>
#include <stdexcept>
#include <vector>

namespace orv::ui {
namespace {

// Records every call as one text; throws on the event named "boom".
struct RecordingBackend final : AnalyticsBackend {
  std::vector<QString> calls;
  void send(const QString& name, const AnalyticsEvent::Params& params) override {
    // Thrown before anything is recorded, so a failed call is missing from `calls`.
    if (name == "boom") throw std::runtime_error("backend down");
    calls.push_back(name + ' ' + QString::fromStdString(params.dump()));
  }
  void screen(const QString& route) override { calls.push_back("screen " + route); }
  void setUserProperty(const QString& name, const QString& value) override {
    calls.push_back("property " + name + '=' + value);
  }
};

// The sink writes into this object's `log` through `this`, so a Rig must stay where it was made. A
// line with an error reads "message | error".
struct Rig {
  std::vector<QString> log;
  AnalyticsService service{
      [this](const QString& m, const LogExtras& e) { log.push_back(m + (e.error ? " | " + *e.error : "")); }};
  RecordingBackend backend;
};

TEST(AnalyticsService, EarlyCallsAreReplayedInOrderAtAttach) {
  Rig rig;
  rig.service.track(AnalyticsEvent::constant("app_open"));
  rig.service.screen("/home");
  rig.service.track(AnalyticsEvent::serverSelected("de-fra", true));
  // Two lines for three calls, since screen() logs nothing. That puts the replay message at index
  // 2 below.
  EXPECT_EQ(rig.log, (std::vector<QString>{"Analytics: app_open ",
                                           "Analytics: server_selected {server: de-fra, is_switch: true}"}));
  EXPECT_TRUE(rig.backend.calls.empty());

  rig.service.attach(rig.backend);
  rig.service.setUserProperty("flavor", "prod");
  EXPECT_EQ(rig.backend.calls,
            (std::vector<QString>{"app_open {}", "screen /home",
                                  R"(server_selected {"server":"de-fra","is_switch":true})", "property flavor=prod"}));
  EXPECT_EQ(rig.log[2], "Analytics: 3 early calls replayed");
  EXPECT_EQ(rig.log[3], "Analytics: user property flavor=prod");
}

TEST(AnalyticsService, AtMostTwoHundredEarlyCallsAndAFailingOneStopsNoOther) {
  Rig rig;
  rig.service.track(AnalyticsEvent::constant("boom"));
  // Together with "boom" that makes 205 calls. The buffer takes "boom" and the screens 1 to 199,
  // and 200 to 204 are dropped.
  for (int i = 1; i < 205; ++i) rig.service.screen(QString::number(i));
  rig.log.clear();
  rig.service.attach(rig.backend);
  // 200 replayed calls less the one that threw.
  ASSERT_EQ(rig.backend.calls.size(), 199u);
  EXPECT_EQ(rig.backend.calls.back(), "screen 199");
  EXPECT_EQ(rig.log,
            (std::vector<QString>{"Analytics: 200 early calls replayed", "Analytics: backend failed | backend down"}));
  // Attached: straight through, still guarded.
  rig.service.track(AnalyticsEvent::constant("boom"));
  rig.service.screen("/after");
  EXPECT_EQ(rig.backend.calls.back(), "screen /after");

  Rig empty;
  // With nothing held, attach() skips the replay message altogether.
  empty.service.attach(empty.backend);
  EXPECT_TRUE(empty.log.empty());
}

// A new event has to be added here and to the golden file at the same position, because the whole
// list is compared as one text.
TEST(AnalyticsEvent, CatalogueMatchesGolden) {
  const AnalyticsEvent events[] = {
      AnalyticsEvent::vpnConnectStart("fastest", "wireguard"),
      AnalyticsEvent::vpnConnectFailed("network", "wireguard"),
      AnalyticsEvent::vpnConnected("de-fra", "wireguard", 3),
      AnalyticsEvent::vpnDisconnect(0),
      AnalyticsEvent::vpnPause(15),
      AnalyticsEvent::serverSelected("fastest", false),
      AnalyticsEvent::serverFavorite("de-fra", true),
      AnalyticsEvent::serversLoadFailed("server_503"),
      AnalyticsEvent::protocolChanged("auto"),
      AnalyticsEvent::settingChanged("kill_switch", true),
      AnalyticsEvent::onboardingStep(2),
      AnalyticsEvent::onboardingFinish(),
      AnalyticsEvent::login("password"),
      AnalyticsEvent::loginFailed("auto", "timeout"),
      AnalyticsEvent::registered(),
      AnalyticsEvent::registerFailed("email_taken"),
      AnalyticsEvent::magicLinkFailed("no_token"),
      AnalyticsEvent::passwordResetFailed("network"),
      AnalyticsEvent::sessionEnded("revoked"),
      AnalyticsEvent::accountDeleteFailed("unauthorized"),
      AnalyticsEvent::manageAccountOpen(false),
      AnalyticsEvent::supportContact(true),
      AnalyticsEvent::legalOpen("terms"),
      AnalyticsEvent::rateUsOpen("custom"),
      AnalyticsEvent::rateUsSubmit(5),
      AnalyticsEvent::shareLogs("not_found"),
      AnalyticsEvent::updatePrompt("optional"),
      AnalyticsEvent::updateTap("required"),
      AnalyticsEvent::appError("uncaught", QString(120, u'x')),
      AnalyticsEvent::protectionCheck(false),
      AnalyticsEvent::constant("app_open"),
  };
  // Each event becomes one line: name, space, JSON. The ordered object keeps keys as inserted,
  // which makes the bytes repeatable. The appError entry passes 120 characters, of which cut()
  // leaves 100.
  QByteArray text;
  for (const auto& e : events) text += e.name.toUtf8() + ' ' + QByteArray::fromStdString(e.params.dump()) + '\n';
  QFile golden(QStringLiteral(ORV_ANALYTICS_TESTDATA "/catalogue.txt"));
  ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
  EXPECT_EQ(text.toStdString(), golden.readAll().toStdString());
}

// 100 is the longest text that passes whole, 101 the shortest that is cut.
TEST(AnalyticsEvent, CutKeepsAtMostHundredCharacters) {
  EXPECT_EQ(AnalyticsEvent::cut(QString(100, u'a')).size(), 100);
  EXPECT_EQ(AnalyticsEvent::cut(QString(101, u'a')), QString(100, u'a'));
  EXPECT_EQ(AnalyticsEvent::cut("short"), "short");
}

TEST(FailureReason, OneTextPerKind) {
  struct Case {
    FailurePtr failure;
    QString reason;
  };
  // Kinds with an optional code or status appear twice, with and without it, to take both
  // branches. For a tunnel failure an empty code counts as none.
  const Case cases[] = {
      {Failure::tunnel(TunnelFailureKind::kDns, "", "m"), "tunnel_dns"},
      {Failure::tunnel(TunnelFailureKind::kDns, "X_DNS", "m"), "tunnel_X_DNS"},
      {Failure::unknown("m"), "unknown"},
      {Failure::server("m", std::nullopt), "server"},
      {Failure::server("m", 503), "server_503"},
      {Failure::platform("m"), "platform"},
      {Failure::platform("m", "E42"), "platform_E42"},
      {Failure::notFound("m"), "not_found"},
      {Failure::cancelled("m"), "cancelled"},
      {Failure::accessBlocked("m"), "access_blocked"},
      {Failure::deviceLimit("m"), "device_limit"},
      {Failure::weakPassword("m"), "weak_password"},
      {Failure::emailTaken("m"), "email_taken"},
      {Failure::accountNotFound("m"), "account_not_found"},
      {Failure::unauthorized("m"), "unauthorized"},
      {Failure::network("m"), "network"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureReason(*c.failure), c.reason);
}

}  // namespace
}  // namespace orv::ui
