/*
 * Runs the protocol list on a real holder over a fake store and checks both directions: stored
 * value to marks, and row click to stored value.
 */
#include "ui/features/settings/protocol_view.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "ui/features/settings/settings_fakes.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::settings {
namespace {

// A tap on a row stores that protocol, and the marks follow the holder.
TEST(ProtocolOptionsTest, TapSelectsAndMarksFollow) {
  FakeSettingsStore store;
  FakeAnalytics analytics;
  // Set before onInit runs, so the marks must move to the third row, index 2 below.
  store.stored.protocol = VpnProtocol::kIkev2;
  ProtocolHolder holder(store, analytics);
  const auto texts = l10n::englishAppLocalizations();
  ProtocolOptions options(holder, texts);
  options.resize(400, 400);
  options.show();
  spawnDetached("init", holder.onInit());

  const auto rows = options.findChildren<kit::ListRow*>();
  const auto marks = options.findChildren<kit::SelectionMark*>();
  ASSERT_EQ(rows.size(), 4);
  ASSERT_EQ(marks.size(), 4);
  // Collects all lit indexes, so an old mark that stayed on beside the new one fails the
  // comparison.
  auto selected = [&] {
    QList<int> on;
    for (int i = 0; i < marks.size(); ++i) {
      if (marks[i]->selected()) on << i;
    }
    return on;
  };
  EXPECT_EQ(selected(), QList<int>{2});

  QTest::mouseClick(rows[3], Qt::LeftButton);
  EXPECT_EQ(selected(), QList<int>{3});
  EXPECT_EQ(store.stored.protocol, VpnProtocol::kOpenVpn);
}

}  // namespace
}  // namespace orv::ui::settings
