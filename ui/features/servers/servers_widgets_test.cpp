#include "ui/features/servers/servers_widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "ui/l10n/lookup.h"

namespace orv::ui::servers {
namespace {

class ListSource final : public ServersSource {
 public:
  Task<QSet<QString>> favoriteIds() override { co_return QSet<QString>{}; }
  Task<Result<QList<VpnServer>>> fetchServers(bool) override {
    co_return Ok<QList<VpnServer>>{
        {{"de", "de", "Germany", "Berlin", 23}, {"xx", "ch", "<b>Bold</b> &amp;", "<i>City</i>", std::nullopt}}};
  }
  Task<QList<VpnServer>> measurePings(QList<VpnServer> list) override { co_return list; }
  Task<> setFavorite(QString id, bool on) override {
    written << id + (on ? "=true" : "=false");
    co_return;
  }
  QStringList written;
};

class NoAnalytics final : public ServersAnalytics {
 public:
  void serversLoadFailed(const FailurePtr&) override {}
  void serverFavorite(const QString&, bool) override {}
};

void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

TEST(ServersPageTest, RowsPickAndStarWithoutLosingTheirTap) {
  const auto texts = l10n::englishAppLocalizations();
  ListSource source;
  NoAnalytics analytics;
  ServersCubit cubit(source, analytics, [](const QString&) {});
  waitBounded(cubit.onInit());
  std::vector<std::optional<VpnServer>> picks;
  ServersPage page(cubit, texts, false, [&](const std::optional<VpnServer>& s) { picks.push_back(s); });
  page.resize(400, 760);
  page.show();
  settle();
  ASSERT_EQ(page.rows().size(), 2);

  // The star rebuilds the list from inside its own tap.
  QTest::mouseClick(page.rows()[0]->star(), Qt::LeftButton);
  settle();
  EXPECT_EQ(source.written, QStringList{"de=true"});
  QTest::mouseClick(page.rows()[0]->star(), Qt::LeftButton);
  settle();
  EXPECT_EQ(source.written, (QStringList{"de=true", "de=false"}));

  QTest::mouseClick(page.rows()[0], Qt::LeftButton, {}, QPoint(60, 30));
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0]->id, "de");
}

}  // namespace
}  // namespace orv::ui::servers
