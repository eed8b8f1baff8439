/*
 * Drives the holder through fakes and checks its states, its log lines and what reaches the store.
 * The list and icon requests stay open until a test resolves them, which lets it look at the
 * holder between two steps or close it there. The store fake answers without waiting, so tests
 * read store_.stored right after setExcluded().
 */
#include "ui/features/settings/split_tunneling_holder.h"

#include <gtest/gtest.h>

#include "ui/features/settings/settings_fakes.h"

namespace orv::ui::settings {
namespace {

QStringList names(const QList<InstalledApp>& apps) {
  QStringList out;
  for (const InstalledApp& app : apps) out << app.name;
  return out;
}

// The holder refers to these fakes and its log sink writes to logs_, so a holder must be gone
// before the fixture; the tests keep theirs in a local variable.
class SplitTunnelingHolderTest : public ::testing::Test {
 protected:
  // Returns with onInit() already waiting for the list. A test fills apps_.listed before it calls
  // resolveApps().
  std::unique_ptr<SplitTunnelingHolder> make() {
    auto holder =
        std::make_unique<SplitTunnelingHolder>(apps_, store_, analytics_, [this](const QString& l) { logs_ << l; });
    spawnDetached("init", holder->onInit());
    return holder;
  }
  static QList<InstalledApp> threeApps() {
    return {{"org.a.Browser", "Browser", std::nullopt},
            {"org.b.Mail", "Mail", std::nullopt},
            {"org.c.Chat", "Chat", std::nullopt}};
  }

  FakeInstalledApps apps_;
  FakeSettingsStore store_;
  FakeAnalytics analytics_;
  QStringList logs_;
};

TEST_F(SplitTunnelingHolderTest, TheDesktopListIsEmptyAndShowsTheEmptyView) {
  DesktopInstalledApps desktop;
  store_.stored.excluded_apps = {"gone.App"};
  SplitTunnelingHolder holder(desktop, store_, analytics_, [](const QString&) {});
  // The desktop port answers without suspending, so the state is ready when this line returns and
  // no resolve step is needed.
  spawnDetached("init", holder.onInit());
  EXPECT_EQ(holder.state().status, SplitTunnelingStatus::kReady);
  EXPECT_TRUE(holder.state().visible().isEmpty());
  EXPECT_EQ(holder.state().excluded.size(), 1) << "stored ids count even when no app lists them";
}

TEST_F(SplitTunnelingHolderTest, ExcludedAppsComeFirstAndGoBackToTheirPlace) {
  apps_.listed = threeApps();
  auto holder = make();
  apps_.resolveApps();
  EXPECT_EQ(names(holder->state().visible()), (QStringList{"Browser", "Mail", "Chat"}));
  spawnDetached("on", holder->setExcluded("org.c.Chat", true));
  EXPECT_EQ(names(holder->state().visible()), (QStringList{"Chat", "Browser", "Mail"}));
  // Chat was excluded before Mail, yet Mail now stands first: the place follows the list, not the
  // order of the toggles.
  spawnDetached("on", holder->setExcluded("org.b.Mail", true));
  EXPECT_EQ(names(holder->state().visible()), (QStringList{"Mail", "Chat", "Browser"})) << "list order inside a part";
  spawnDetached("off", holder->setExcluded("org.c.Chat", false));
  EXPECT_EQ(names(holder->state().visible()), (QStringList{"Mail", "Browser", "Chat"}));
  // The number is the size of the set after the toggle, so the two additions and one removal give
  // 1, 2 and 1. The filter leaves out unrelated log lines.
  EXPECT_EQ(logs_.filter("ZDL-1555: split tunneling").join("|"),
            "ZDL-1555: split tunneling +1 → 1 apps|ZDL-1555: split tunneling +1 → 2 apps|"
            "ZDL-1555: split tunneling -1 → 1 apps");
}

TEST_F(SplitTunnelingHolderTest, QueryFiltersByNameIgnoringCaseAndSpaces) {
  apps_.listed = threeApps();
  auto holder = make();
  apps_.resolveApps();
  // Spaces alone trim to an empty text and show the full list. "a" is found inside Mail and Chat
  // but not in Browser, so a match may stand anywhere in the name.
  const struct {
    const char* query;
    QStringList shown;
  } cases[] = {
      {"", {"Browser", "Mail", "Chat"}},
      {"   ", {"Browser", "Mail", "Chat"}},
      {" MA ", {"Mail"}},
      {"a", {"Mail", "Chat"}},
      {"zz", {}},
  };
  for (const auto& c : cases) {
    holder->queryChanged(c.query);
    EXPECT_EQ(holder->state().query, c.query) << "kept as typed";
    EXPECT_EQ(names(holder->state().visible()), c.shown) << "query '" << c.query << "'";
  }
}

TEST_F(SplitTunnelingHolderTest, SavesSortedKeepingUnknownIdsAndOtherSettings) {
  apps_.listed = threeApps();
  store_.stored.excluded_apps = {"zz.Gone"};
  store_.stored.kill_switch = true;
  store_.stored.protocol = VpnProtocol::kIkev2;
  auto holder = make();
  apps_.resolveApps();
  // "Z.Upper" is in no list: setExcluded() takes an id without checking it against the
  // applications. In the sorted result 'Z' (0x5A) comes before 'o' (0x6F), and 'z' (0x7A) comes
  // last.
  for (const char* id : {"org.c.Chat", "org.a.Browser", "Z.Upper"}) spawnDetached("on", holder->setExcluded(id, true));
  EXPECT_EQ(store_.stored.excluded_apps, (QStringList{"Z.Upper", "org.a.Browser", "org.c.Chat", "zz.Gone"}))
      << "code-unit order: upper case before lower";
  EXPECT_TRUE(store_.stored.kill_switch);
  EXPECT_EQ(store_.stored.protocol, VpnProtocol::kIkev2);
  // Taking out the three added ids leads back to the value stored at the start, so toggling other
  // applications doesn't drop the unlisted id.
  spawnDetached("off", holder->setExcluded("org.a.Browser", false));
  spawnDetached("off", holder->setExcluded("org.c.Chat", false));
  spawnDetached("off", holder->setExcluded("Z.Upper", false));
  EXPECT_EQ(store_.stored.excluded_apps, QStringList{"zz.Gone"});
  EXPECT_EQ(analytics_.events.last(), "setting_changed is_on=true setting=split_tunneling")
      << "an unlisted stored id still counts as on";
}

TEST_F(SplitTunnelingHolderTest, FailedListKeepsTheStoredExclusionsAndRetryLoadsAgain) {
  store_.stored.excluded_apps = {"org.b.Mail"};
  auto holder = make();
  // The settings read succeeds while the list fails, which is why the exclusion below is present
  // in a failed state.
  apps_.resolveApps(Err{Failure::platform("no list")});
  EXPECT_EQ(holder->state().status, SplitTunnelingStatus::kFailed);
  EXPECT_TRUE(holder->state().excluded.contains("org.b.Mail"));
  EXPECT_EQ(logs_.filter("ZDL-1555: split tunneling list failed: ").size(), 1);

  apps_.listed = threeApps();
  spawnDetached("retry", holder->retry());
  // retry() emits the loading state before it asks again, and the second request is still open
  // here.
  EXPECT_EQ(holder->state().status, SplitTunnelingStatus::kLoading);
  apps_.resolveApps();
  EXPECT_EQ(holder->state().status, SplitTunnelingStatus::kReady);
  // Mail leads because the retry read the stored exclusion again along with the list.
  EXPECT_EQ(names(holder->state().visible()).join(","), "Mail,Browser,Chat")
      << holder->state().excluded.values().join(",").toStdString();
}

TEST_F(SplitTunnelingHolderTest, IconsArriveAfterTheList) {
  apps_.listed = threeApps();
  auto holder = make();
  apps_.resolveApps();
  ASSERT_EQ(apps_.icon_requests.size(), 1u);
  EXPECT_EQ(apps_.icon_requests[0], (QStringList{"org.a.Browser", "org.b.Mail", "org.c.Chat"}));
  // Answers for one of the three requested ids; the others must end up without an icon, not with a
  // wrong one.
  apps_.icon_answers[0]->resolve({{"org.b.Mail", QByteArray("png")}});
  const auto& apps = holder->state().apps;
  EXPECT_FALSE(apps[0].icon.has_value());
  EXPECT_EQ(apps[1].icon, QByteArray("png"));
}

// Covers both places where onInit() can be waiting: for the list in the first pass and for the
// icons in the second.
TEST_F(SplitTunnelingHolderTest, ClosingWhileLoadingEmitsNothing) {
  for (const bool during_icons : {false, true}) {
    // A new fake for each pass, so that the icon requests are counted from zero.
    FakeInstalledApps apps;
    apps.listed = threeApps();
    SplitTunnelingHolder holder(apps, store_, analytics_, [](const QString&) {});
    spawnDetached("init", holder.onInit());
    int emissions = 0;
    auto sub = holder.listen([&](const auto&, const auto&) { ++emissions; });
    if (during_icons) apps.resolveApps();
    // Taken after the list has been resolved in the icon pass, so the ready state emitted there is
    // not counted against the closed holder.
    const int before = emissions;
    holder.close();
    if (during_icons) {
      apps.icon_answers[0]->resolve({{"org.b.Mail", QByteArray("png")}});
    } else {
      apps.resolveApps();
    }
    EXPECT_EQ(emissions, before) << (during_icons ? "icons" : "list");
    // A holder closed before the list arrives must not go on to ask for icons.
    EXPECT_EQ(apps.icon_requests.size(), during_icons ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orv::ui::settings
