/*
 * Runs the page, the holder and a fake store together: a tapped removal takes its row away before
 * the store answers, and a refusal brings the row back and opens one popup.
 */
#include "ui/features/settings/trusted_networks_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "ui/features/settings/settings_fakes.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::settings {
namespace {

// Runs posted events, the old bodies' deferred deletion among them.
TEST(TrustedNetworksPageTest, RowsFollowTheListAndARefusalOpensOnePopup) {
  FakeAutoProtect store;
  FakeAnalytics analytics;
  store.stored = {true, {"home", "office"}};
  TrustedNetworksHolder holder(store, analytics, [](const QString&) {});
  const auto texts = l10n::englishAppLocalizations();
  // Declared after the holder and the texts, the window is destroyed before them, and the page it
  // owns goes with it while both references are still valid.
  QWidget window;
  window.resize(390, 700);
  auto* page = new TrustedNetworksPage(
      holder, texts, [] {}, &window);
  page->resize(window.size());
  window.show();
  spawnDetached("init", holder.onInit());
  settle();
  EXPECT_EQ(page->findChildren<kit::ListRow*>().size(), 2);

  kit::Pressable* remove_home = nullptr;
  for (auto* p : page->findChildren<kit::Pressable*>()) {
    if (p->accessibleName() == texts.trustedRemove("home")) remove_home = p;
  }
  ASSERT_NE(remove_home, nullptr);
  remove_home->tap();
  // Without this, rows of the replaced body could still be counted next to those of the new one.
  settle();
  EXPECT_EQ(store.saves.back(), QStringList{"office"});
  EXPECT_EQ(page->findChildren<kit::ListRow*>().size(), 1);

  store.answers.back()->resolve(Err{Failure::platform("refused")});
  settle();
  EXPECT_FALSE(holder.state().save_failed) << "the page took the request";
  EXPECT_EQ(window.findChildren<kit::PopupRoute*>().size(), 1);
  EXPECT_EQ(page->findChildren<kit::ListRow*>().size(), 2);
}

}  // namespace
}  // namespace orv::ui::settings
