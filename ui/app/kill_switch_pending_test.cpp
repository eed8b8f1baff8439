// The settings' kill switch over the service link, on a socket the test
// scripts: a change shows as pending until the service answers, and one it
// never answered shows what the service has once it answers again.
#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include "ui/app/page_adapters.h"
#include "ui/features/settings/settings_fakes.h"
#include "ui/features/settings/settings_holder.h"
#include "ui/shared/data/vpn2/fake_transport.h"
#include "ui/shared/data/vpn2/service_platform.h"
#include "ui/shared/vpn/vpn2_servers_repository.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// Takes a value that is already JSON: ok("null") gives {"ok":true,"result":null}.
std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }
// Only `blocking` differs between the status replies used here; the other two fields stay fixed.
std::string status(bool blocking) {
  return ok(std::string(R"({"blocking":)") + (blocking ? "true" : "false") + R"(,"holding":false,"tunnel":true})");
}

// Reads find nothing stored and writes are dropped, so no saved choice can influence the servers
// repository.
class NoPreferences final : public ServerPreferences {
 public:
  Task<std::optional<QStringList>> stringList(QString) override { co_return std::nullopt; }
  Task<> setStringList(QString, QStringList) override { co_return; }
  Task<std::optional<QString>> string(QString) override { co_return std::nullopt; }
  Task<> setString(QString, std::optional<QString>) override { co_return; }
};

// Connects the scripted transport, through the tunnel service and the VPN repository, to the
// settings holder. The members are declared in order of dependency: each refers to ones above it,
// and destruction runs the other way round.
class KillSwitchPendingTest : public ::testing::Test {
 protected:
  KillSwitchPendingTest() {
    registry_.setInstance(std::make_unique<ServiceVpnPlatform>(transport_, clock_, dir_.path().toStdString()));
    const std::string up = R"({"phase":"connected","country":"DE","connected_at":1,"updated_at":1})";
    // Scripted before restore() and onInit() are started, so that a request made by either finds
    // its answer.
    transport_.answers.emplace("state", ok(up));
    transport_.answers.emplace("traffic", ok("null"));
    transport_.answers.emplace("killSwitchStatus", status(true));
    transport_.answers.emplace("killSwitch", status(false));
    spawnDetached(QStringLiteral("restore"), vpn_.restore());
    // Set before onInit(), so the stored setting starts out equal to the status(true) the service
    // reports.
    store_.stored.kill_switch = true;
    spawnDetached(QStringLiteral("init"), holder_.onInit());
  }
  ~KillSwitchPendingTest() override {
    // Lets the transport answer again and runs an hour of fake time while every member still
    // exists, so timed work still waiting can end before the holder is closed.
    transport_.hung = false;
    clock_.advance(1h);
    holder_.close();
  }

  const settings::SettingsState& shown() const { return holder_.state(); }

  FakeClock clock_;
  QTemporaryDir dir_;
  testing::FakeTransport transport_{clock_};
  VantleRegistry registry_;
  // Declared above the objects whose log callbacks append to it, so that it outlives them.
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
  settings::FakeSettingsStore store_;
  ServiceKillSwitch kill_switch_{vpn_};
  settings::FakePermission permission_;
  settings::FakeAnalytics analytics_;
  settings::SettingsHolder holder_{store_, kill_switch_, permission_, analytics_,
                                   [this](const QString& l) { lines_ << l; }};
};

TEST_F(KillSwitchPendingTest, AChangeIsPendingUntilAnsweredAndAnUnansweredOneShowsWhatTheServiceHas) {
  ASSERT_EQ(vpn_.current()->status, VpnStatus::kConnected);
  ASSERT_TRUE(shown().settings.kill_switch);

  // Answered after two seconds: pending until then, applied after.
  transport_.delays["killSwitch"] = 2s;
  spawnDetached(QStringLiteral("off"), holder_.setKillSwitch(false));
  EXPECT_TRUE(shown().kill_switch_pending);
  // Half of the two-second delay: the request is still open, so the change must still show as
  // pending.
  clock_.advance(1s);
  EXPECT_TRUE(shown().kill_switch_pending) << "nothing applied it yet";
  clock_.advance(1s);
  EXPECT_FALSE(shown().kill_switch_pending);
  EXPECT_FALSE(shown().settings.kill_switch);
  EXPECT_FALSE(shown().kill_switch_failed);
  // The scripted status does not follow the scripted change by itself; without this, a later
  // status read would still report blocking.
  transport_.answers.insert_or_assign("killSwitchStatus", status(false));

  // Refused: the old value back with the failure, which the service confirms.
  transport_.once["killSwitch"].push_back({std::string(R"({"ok":false,"error":"nft: busy"})"), 2s});
  spawnDetached(QStringLiteral("refused"), holder_.setKillSwitch(true));
  EXPECT_TRUE(shown().kill_switch_pending);
  clock_.advance(2s);
  EXPECT_FALSE(shown().kill_switch_pending);
  EXPECT_FALSE(shown().settings.kill_switch);
  EXPECT_TRUE(shown().kill_switch_failed);
  // Acknowledges this failure, so that the next failure expected below belongs to the next change.
  holder_.killSwitchFailureShown();

  // Stopped with the change taken: pending until the request's deadline, then
  // the old value with the failure; nothing asked while it answers nothing.
  transport_.once["killSwitch"].push_back({vantle::Error::unreachable(vantle::kNoAnswer), 30s});
  // Sent before the transport is hung, so the request is already under way when the answers stop.
  spawnDetached(QStringLiteral("unanswered"), holder_.setKillSwitch(true));
  transport_.hung = true;
  // The count to compare with after the extra minute below: an equal number then shows that no
  // status was read during the silence.
  const int reads = transport_.count("killSwitchStatus");
  // One second short of the scripted 30: the change is still pending, though the repository
  // already counts the service as silent.
  clock_.advance(29s);
  EXPECT_TRUE(shown().kill_switch_pending);
  EXPECT_TRUE(vpn_.current()->serviceSilent());
  clock_.advance(1s);
  EXPECT_FALSE(shown().kill_switch_pending);
  EXPECT_FALSE(shown().settings.kill_switch);
  EXPECT_TRUE(shown().kill_switch_failed);
  clock_.advance(1min);
  EXPECT_EQ(transport_.count("killSwitchStatus"), reads);

  // Going on, it carried the change out after all: the window says so.
  transport_.hung = false;
  // The service now reports the switch on although the change was shown as failed, so the window
  // can learn of it only by reading the status again.
  transport_.answers.insert_or_assign("killSwitchStatus", status(true));
  // One probe interval of the repository must be enough to end the silence and bring in the new
  // status.
  clock_.advance(Vpn2VpnRepository::kQuietProbe);
  ASSERT_FALSE(vpn_.current()->serviceSilent());
  EXPECT_TRUE(shown().settings.kill_switch);
  EXPECT_FALSE(shown().kill_switch_pending);
  // The stored setting has to follow as well, not just the shown one.
  EXPECT_TRUE(store_.stored.kill_switch);
  EXPECT_EQ(vpn_.current()->kill_switch, std::optional<bool>(true));
}

}  // namespace
}  // namespace orv::ui
