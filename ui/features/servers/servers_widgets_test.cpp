#include "ui/features/servers/servers_widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QTest>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/pressable.h"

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

TEST(ServersPageTest, AnErrorSaysWhenTheServiceIsAway) {
  const l10n::AppLocalizations en = l10n::englishAppLocalizations();
  struct Case {
    const char* name;
    std::optional<TunnelFailureKind> issue;
    QString message;
  };
  const Case cases[] = {
      {"service away", TunnelFailureKind::kServiceUnavailable, en.vpnErrorServiceUnavailable()},
      {"another tunnel failure", TunnelFailureKind::kCatalog, en.serversErrorMessage()},
      {"no tunnel failure", std::nullopt, en.serversErrorMessage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServersState state;
    state.status = ServersStatus::kError;
    state.setup_issue = c.issue;
    EXPECT_EQ(errorMessage(state, en), c.message);
  }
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

// A list that changes between loads: pings move, servers come and go, names change.
class ChangingSource final : public ServersSource {
 public:
  Task<QSet<QString>> favoriteIds() override { co_return QSet<QString>{}; }
  Task<Result<QList<VpnServer>>> fetchServers(bool) override { co_return Ok<QList<VpnServer>>{list}; }
  Task<QList<VpnServer>> measurePings(QList<VpnServer> servers) override { co_return servers; }
  Task<> setFavorite(QString, bool) override { co_return; }
  QList<VpnServer> list;
};

// What a page shows: its rows, their marks and labels, and the picture; and the
// order in which Tab and a screen reader (the body's children) reach the rows.
struct Shown {
  QStringList ids;
  QStringList marks;
  QImage image;
  QStringList tab_order;
  QStringList child_order;
};

Shown shownBy(ServersPage& page) {
  Shown out;
  QWidget* body = page.findChild<QScrollArea*>()->widget();
  for (QObject* child : body->children()) {
    auto* row = qobject_cast<ServerRow*>(child);
    if (row != nullptr && row->isVisibleTo(body)) out.child_order << row->server().id;
  }
  if (!page.rows().isEmpty()) {
    QWidget* first = page.rows().front();
    QWidget* w = first;
    do {
      auto* row = qobject_cast<ServerRow*>(w);
      if (row != nullptr && row->isVisibleTo(body)) out.tab_order << row->server().id;
      w = w->nextInFocusChain();
    } while (w != first);
  }
  for (ServerRow* row : page.rows()) {
    out.ids << row->server().id;
    out.marks << QStringLiteral("%1 %2 %3 %4")
                     .arg(row->accessibleName(), row->star()->accessibleName())
                     .arg(row->accessibleSelected().value_or(false))
                     .arg(row->geometry().topLeft().x() * 10000 + row->geometry().topLeft().y());
  }
  // The list alone: the tabs above it may still be sliding.
  out.image = page.findChild<QScrollArea*>()->grab().toImage();
  return out;
}

// Rows kept across filters, reloads, selection and resizes show exactly what rows made anew show.
// Wide, the title leads and search and tabs take the far end: mirrored right to left, never over the title.
// The rows of light ink that widget paints between x0 and x1 (its texts, badge and
// mark; the card itself is only faintly lit).
std::pair<int, int> inkRows(QWidget* widget, int x0, int x1) {
  QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  int top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width(), x1); ++x) {
      if (qGray(image.pixel(x, y)) > 90) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  return {top, bottom};
}

// The fastest row is at least 68 px high and grows with its text: in the 360 px pane
// beside Home the subtitle takes two lines and stays inside the row's 12 px padding.
TEST(ServersPageTest, FastestRowGrowsWithItsText) {
  kit::loadFonts();
  for (const char* lang : {"en", "ar", "ja"}) {
    const auto texts = std::get<l10n::AppLocalizations>(l10n::lookupAppLocalizations(l10n::Locale::parse(lang)));
    ListSource source;
    NoAnalytics analytics;
    ServersCubit cubit(source, analytics, [](const QString&) {});
    waitBounded(cubit.onInit());
    for (const int width : {360, 400, 1100}) {
      ServersPage page(cubit, texts, width == 360, [](const std::optional<VpnServer>&) {});
      page.resize(width, 720);
      page.show();
      settle();
      kit::Pressable* fastest = nullptr;
      for (auto* p : page.findChildren<kit::Pressable*>()) {
        if (p->accessibleName() == texts.homeFastestLocation()) fastest = p;
      }
      ASSERT_NE(fastest, nullptr) << lang << " " << width;
      EXPECT_GE(fastest->height(), 68) << lang << " " << width;
      const auto [top, bottom] = inkRows(fastest, 0, fastest->width());
      ASSERT_GE(bottom, 0) << lang << " " << width;
      EXPECT_GE(top, 12 - 3) << lang << " " << width;
      EXPECT_LE(bottom, fastest->height() - 12 + 3) << lang << " " << width;
    }
  }
}

// The wide page's tabs are 240 px, or as wide as their labels need in the language.
TEST(ServersPageTest, WideTabsAreAtLeastAsWideAsTheirLabels) {
  kit::loadFonts();
  for (const char* lang : {"en", "ar", "ja", "de"}) {
    const auto texts = std::get<l10n::AppLocalizations>(l10n::lookupAppLocalizations(l10n::Locale::parse(lang)));
    ListSource source;
    NoAnalytics analytics;
    ServersCubit cubit(source, analytics, [](const QString&) {});
    ServersPage page(cubit, texts, false, [](const std::optional<VpnServer>&) {});
    page.resize(1100, 720);
    page.show();
    settle();
    const kit::SegmentedControl* tabs = page.tabs();
    EXPECT_GE(tabs->width(), 240) << lang;
    // Each label, with its segment's 4 px insets, within its half of the inner width.
    const double segment = (tabs->width() - 8) / 2.0 - 8;
    for (const QString& label : {texts.serversTabAll(), texts.serversTabFavorites()}) {
      EXPECT_LE(kit::TextBlock(label, {14, 600, 1.35}).naturalWidth(), segment) << lang;
    }
  }
}

TEST(ServersPageTest, WideHeaderMirrorsRightToLeft) {
  const auto texts = l10n::englishAppLocalizations();
  ListSource source;
  NoAnalytics analytics;
  ServersCubit cubit(source, analytics, [](const QString&) {});
  waitBounded(cubit.onInit());
  ServersPage page(cubit, texts, false, [](const std::optional<VpnServer>&) {});
  page.resize(1100, 720);
  page.show();
  settle();
  const QRect ltr_search = page.search()->geometry();
  EXPECT_GT(ltr_search.left(), page.width() / 2);
  page.setLayoutDirection(Qt::RightToLeft);
  settle();
  const QRect rtl_search = page.search()->geometry();
  EXPECT_LT(rtl_search.right(), page.width() / 2);
  EXPECT_EQ(rtl_search.left(), page.width() - ltr_search.right() - 1);
}

TEST(ServersPageTest, KeptRowsShowWhatNewRowsShow) {
  const auto texts = l10n::englishAppLocalizations();
  ChangingSource source;
  source.list = {{"de", "de", "Germany", "Berlin", 23},
                 {"fr", "fr", "France", "Paris", 40},
                 {"us", "us", "United States", "New York, Dallas", 90},
                 {"jp", "jp", "Japan", "Tokyo", std::nullopt},
                 {"es", "es", "Spain", "Madrid", 55}};
  NoAnalytics analytics;
  ServersCubit cubit(source, analytics, [](const QString&) {});
  waitBounded(cubit.onInit());
  std::optional<QString> selected = QStringLiteral("fr");
  ServersPage page(cubit, texts, false, {});
  page.setSelectedId(selected);
  QSize size(1100, 720);
  page.resize(size);
  page.show();
  settle();

  const auto compare = [&](const char* step) {
    settle();
    ServersPage fresh(cubit, texts, false, {});
    fresh.setSelectedId(selected);
    fresh.resize(size);
    fresh.show();
    settle();
    const Shown kept = shownBy(page);
    const Shown made = shownBy(fresh);
    EXPECT_EQ(kept.ids, made.ids) << step;
    EXPECT_EQ(kept.marks, made.marks) << step;
    EXPECT_TRUE(kept.image == made.image) << step;
    EXPECT_EQ(kept.child_order, made.ids) << step;
    EXPECT_EQ(made.child_order, made.ids) << step;
    // Tab from the first row on passes every row in the order on screen.
    EXPECT_EQ(kept.tab_order, made.ids) << step;
  };
  compare("first");
  cubit.queryChanged("an");
  compare("filtered");
  cubit.queryChanged("");
  compare("cleared");
  waitBounded(cubit.toggleFavorite("us"));
  compare("favourite");
  cubit.tabChanged(ServersTab::kFavorites);
  compare("favourites tab");
  cubit.tabChanged(ServersTab::kAll);
  source.list = {{"de", "de", "Germany", "Berlin", 120},
                 {"br", "br", "Brazil", "Sao Paulo", 15},
                 {"us", "us", "United States", "Dallas", 30},
                 {"jp", "jp", "Japan (East)", "Tokyo, Osaka", 70},
                 {"es", "pt", "Spain", "Madrid", std::nullopt}};
  waitBounded(cubit.load(true));
  compare("reloaded");
  selected = QStringLiteral("de");
  page.setSelectedId(selected);
  compare("selected");
  size = QSize(1000, 720);
  page.resize(size);
  compare("same columns");
  size = QSize(400, 760);
  page.resize(size);
  compare("one column");
  cubit.queryChanged("zzz");
  compare("nothing found");
  cubit.queryChanged("");
  compare("back");
}

}  // namespace
}  // namespace orv::ui::servers
