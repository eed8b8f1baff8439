#include "ui/features/settings/settings_holder.h"

#include <gtest/gtest.h>

#include "ui/features/settings/settings_fakes.h"

namespace orv::ui::settings {
namespace {

class SettingsHolderTest : public ::testing::Test {
 protected:
  std::unique_ptr<SettingsHolder> make() {
    auto holder =
        std::make_unique<SettingsHolder>(store, vpn, permission, analytics, [this](const QString& l) { logs << l; });
    spawnDetached("init", holder->onInit());
    return holder;
  }
  void toggle(SettingsHolder& holder, bool on) { spawnDetached("toggle", holder.setKillSwitch(on)); }

  FakeSettingsStore store;
  FakeKillSwitch vpn;
  FakePermission permission;
  FakeAnalytics analytics;
  QStringList logs;
};

TEST_F(SettingsHolderTest, QuickTogglesQueueAndApplyTheNewestValue) {
  auto holder = make();
  toggle(*holder, true);
  toggle(*holder, false);
  toggle(*holder, true);
  EXPECT_EQ(vpn.applied, std::vector<bool>{true}) << "one application at a time";
  EXPECT_TRUE(holder->state().settings.kill_switch);
  EXPECT_EQ(store.saves.size(), 3u) << "every toggle is stored at once";

  vpn.answers[0]->resolve(kOk);
  vpn.answers[1]->resolve(kOk);
  vpn.answers[2]->resolve(kOk);
  EXPECT_EQ(vpn.applied, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(store.stored.kill_switch);
  EXPECT_EQ(logs.filter("Q4Q-1758: Kill Switch true applied").size(), 3);
  EXPECT_EQ(analytics.events.filter("setting_changed").size(), 3);
}

TEST_F(SettingsHolderTest, RefusalRollsBack) {
  const struct {
    const char* name;
    bool stored_before;
    std::vector<bool> toggles;
    std::vector<bool> answers_ok;  // one per application, in order
    bool shown_after;
  } cases[] = {
      // First toggle of an instance: back to what was stored before it.
      {"first refused, was off", false, {true}, {false}, false},
      {"first refused, was on", true, {false}, {false}, true},
      // Later: back to what the service last accepted.
      {"accepted then refused", false, {true, false}, {true, false}, true},
      {"refused twice", false, {true, false}, {false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = FakeSettingsStore{};
    store.stored.kill_switch = c.stored_before;
    vpn = FakeKillSwitch{};
    auto holder = make();
    for (size_t i = 0; i < c.toggles.size(); ++i) {
      toggle(*holder, c.toggles[i]);
      vpn.answers[i]->resolve(c.answers_ok[i] ? Result<>(kOk) : Result<>(Err{Failure::platform("denied")}));
    }
    EXPECT_EQ(holder->state().settings.kill_switch, c.shown_after);
    EXPECT_EQ(store.stored.kill_switch, c.shown_after);
    EXPECT_EQ(holder->state().kill_switch_failed, !c.answers_ok.back());
  }
  EXPECT_TRUE(logs.contains("ZDL-1453: kill switch true not applied: PlatformFailure(denied) → back to false"))
      << logs.join("\n").toStdString();
}

TEST_F(SettingsHolderTest, RefusalWhileClosingStillSavesButEmitsNothing) {
  auto holder = make();
  toggle(*holder, true);
  int emissions = 0;
  auto sub = holder->listen([&](const SettingsState&, const SettingsState&) { ++emissions; });
  holder->close();
  vpn.answers[0]->resolve(Err{Failure::platform("denied")});
  EXPECT_FALSE(store.stored.kill_switch);
  EXPECT_EQ(emissions, 0);
}

TEST_F(SettingsHolderTest, DestroyedWithQueuedTogglesEndsCleanly) {
  auto holder = make();
  toggle(*holder, true);
  toggle(*holder, false);
  holder.reset();
  vpn.answers[0]->resolve(kOk);
  EXPECT_EQ(vpn.applied.size(), 1u);
}

TEST_F(SettingsHolderTest, NotificationsFollowTheSystem) {
  store.stored.notifications = true;
  permission.allowed = false;
  auto holder = make();
  EXPECT_FALSE(holder->state().settings.notifications);
  EXPECT_FALSE(store.stored.notifications);

  spawnDetached("on", holder->setNotifications(true));
  EXPECT_TRUE(holder->state().notifications_blocked);
  EXPECT_FALSE(holder->state().settings.notifications);
  EXPECT_EQ(store.saves.size(), 1u) << "a refused request stores nothing";
  EXPECT_EQ(logs.back(), "ZDL-1451: notifications refused by the system → stays off");
}

}  // namespace
}  // namespace orv::ui::settings
