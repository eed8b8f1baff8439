/*
 * Runs the real page on a real holder with faked ports and checks the widgets the user would meet.
 * Tests change the holder or tap a widget, call settle() and then look the widgets up again,
 * because a new state replaces the page's body.
 */
#include "ui/features/settings/split_tunneling_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "ui/features/settings/settings_fakes.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::settings {
namespace {

// A replaced body stays a child of the page until its delayed deletion, and its rows would be
// found too; call settle() first.
QStringList shownIds(QWidget* page) {
  QStringList ids;
  for (auto* row : page->findChildren<AppToggleRow*>()) ids << row->appId();
  return ids;
}

TEST(SplitTunnelingPageTest, TheDesktopShowsTheEmptyViewAndTheNote) {
  DesktopInstalledApps apps;
  FakeSettingsStore store;
  FakeAnalytics analytics;
  SplitTunnelingHolder holder(apps, store, analytics, [](const QString&) {});
  const auto texts = l10n::englishAppLocalizations();
  SplitTunnelingPage page(holder, texts, [] {});
  page.resize(390, 700);
  page.show();
  // The page was built while the holder was still loading, so the empty view below can only come
  // through the listener.
  spawnDetached("init", holder.onInit());
  settle();
  EXPECT_EQ(page.findChildren<kit::EmptyState*>().size(), 1);
  EXPECT_TRUE(page.findChildren<AppToggleRow*>().isEmpty());
  EXPECT_NE(page.searchField(), nullptr);
}

TEST(SplitTunnelingPageTest, ASwitchedOnAppMovesUpAndTheHeaderCounts) {
  FakeInstalledApps apps;
  FakeSettingsStore store;
  FakeAnalytics analytics;
  store.stored.excluded_apps = {"gone.App"};
  apps.listed = {{"a", "Browser", std::nullopt}, {"b", "Mail", std::nullopt}};
  SplitTunnelingHolder holder(apps, store, analytics, [](const QString&) {});
  const auto texts = l10n::englishAppLocalizations();
  SplitTunnelingPage page(holder, texts, [] {});
  page.resize(390, 700);
  page.show();
  spawnDetached("init", holder.onInit());
  EXPECT_EQ(page.findChildren<kit::EmptyState*>().size(), 0) << "spinner while loading";
  apps.resolveApps();
  settle();
  EXPECT_EQ(shownIds(&page), (QStringList{"a", "b"}));
  auto* group = page.findChild<kit::ListGroup*>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->accessibleName(), texts.splitExcludedCount(1).toUpper()) << "an unlisted stored id counts";

  // The second row is Mail, id "b". The tap replaces the body, so `group` must not be used after
  // it, and the group is looked up again below.
  page.findChildren<AppToggleRow*>()[1]->tap();
  settle();
  EXPECT_EQ(shownIds(&page), (QStringList{"b", "a"}));
  EXPECT_EQ(page.findChild<kit::ListGroup*>()->accessibleName(), texts.splitExcludedCount(2).toUpper());
  // The save is sorted and keeps the unlisted id next to the new one.
  EXPECT_EQ(store.stored.excluded_apps, (QStringList{"b", "gone.App"}));

  // Real key events go through the field to queryChanged(). "zzz" is in neither name, so the empty
  // view appears although two applications are loaded.
  QTest::keyClicks(page.searchField()->lineEdit(), "zzz");
  settle();
  EXPECT_TRUE(shownIds(&page).isEmpty());
  EXPECT_EQ(page.findChildren<kit::EmptyState*>().size(), 1);
}

TEST(SplitTunnelingPageTest, AFailedListOffersRetry) {
  FakeInstalledApps apps;
  FakeSettingsStore store;
  FakeAnalytics analytics;
  SplitTunnelingHolder holder(apps, store, analytics, [](const QString&) {});
  const auto texts = l10n::englishAppLocalizations();
  SplitTunnelingPage page(holder, texts, [] {});
  page.resize(390, 700);
  page.show();
  spawnDetached("init", holder.onInit());
  apps.resolveApps(Err{Failure::platform("no list")});
  settle();
  kit::PrimaryButton* retry = page.findChild<kit::PrimaryButton*>();
  ASSERT_NE(retry, nullptr);
  // The tap replaces the body that holds this button, so the pointer is not used again.
  retry->tap();
  settle();
  // One request came from onInit() and one from the retry.
  EXPECT_EQ(apps.app_answers.size(), 2u);
  // Set after the retry has asked: the fake takes the list as it stands when resolveApps() is
  // called.
  apps.listed = {{"a", "Browser", std::nullopt}};
  apps.resolveApps();
  settle();
  EXPECT_EQ(shownIds(&page), QStringList{"a"});
}

}  // namespace
}  // namespace orv::ui::settings
