#include "ui/features/protection/protection_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScrollArea>
#include <QTest>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/features/protection/protection_fakes.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"

namespace orv::ui::protection {
namespace {

using namespace std::chrono_literals;

kit::Pressable* byName(QWidget* root, const QString& name) {
  for (auto* p : root->findChildren<kit::Pressable*>()) {
    if (p->accessibleName() == name) return p;
  }
  return nullptr;
}

QRect inPage(QWidget* page, QWidget* w) { return QRect(w->mapTo(page, QPoint(0, 0)), w->size()); }

struct Fixture {
  FakeAnalytics analytics;
  FakeSettings settings;
  FakeStats stats;
  FakeVpn vpn;
  FakeClock clock;
  AppLanguage language;
  const l10n::AppLocalizations texts = l10n::englishAppLocalizations();
  ProtectionCubit cubit{analytics, settings, stats, vpn, clock, [](const QString&) {}};
};

TEST(ProtectionPageTest, CheckButtonBusyWhileCheckingThenTheTimeShows) {
  Fixture f;
  int backs = 0;
  ProtectionPage page(f.cubit, f.texts, f.language, [&] { ++backs; });
  page.resize(400, 800);
  page.show();
  EXPECT_FALSE(page.hint()->isVisibleTo(&page)) << "not before the settings are read";
  waitBounded(f.cubit.onInit());
  EXPECT_TRUE(page.hint()->isVisibleTo(&page));
  EXPECT_FALSE(page.checkedAt()->isVisibleTo(&page));

  page.checkButton()->tap();
  EXPECT_EQ(page.checkButton()->shownLabel(), f.texts.protectionChecking());
  page.checkButton()->tap();  // ignored while busy
  f.clock.advance(3s);
  EXPECT_EQ(f.analytics.events.count("protection_check result=not_protected"), 1);
  EXPECT_EQ(page.checkButton()->shownLabel(), f.texts.protectionRunCheck());
  EXPECT_TRUE(page.checkedAt()->isVisibleTo(&page));
  EXPECT_TRUE(page.checkedAt()->text().startsWith("Checked at "));
  EXPECT_GT(page.checkedAt()->height(), 0);

  byName(&page, f.texts.commonBack())->tap();
  EXPECT_EQ(backs, 1);

  VpnConnection up;
  up.status = VpnStatus::kConnected;
  f.vpn.publish(up);
  EXPECT_FALSE(page.hint()->isVisibleTo(&page));
  EXPECT_EQ(page.facts()->values()[0]->value().text, f.texts.protectionOn());
}

TEST(ProtectionPageTest, NarrowStacksWideSetsTheStatisticsBesideTheFacts) {
  Fixture f;
  f.stats.current = ProtectionStats{.week_time = 61min, .week_bytes = 1'000'000, .streak_days = 0};
  ProtectionPage page(f.cubit, f.texts, f.language, {});
  waitBounded(f.cubit.onInit());
  page.resize(400, 800);
  page.show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(page.wide());
  EXPECT_EQ(page.stats()->tile(0)->value(), "1 h 1 min");
  EXPECT_EQ(page.stats()->tile(1)->value(), "1.0 MB");
  EXPECT_EQ(page.stats()->tile(2)->value(), "0 days");
  {
    const QRect facts = inPage(&page, page.facts());
    const QRect button = inPage(&page, page.checkButton());
    const QRect stats = inPage(&page, page.stats());
    EXPECT_LT(facts.bottom(), button.top());
    EXPECT_LT(button.bottom(), stats.top());
    // Taller than the window: the page scrolls, and the scroll bar takes its room.
    EXPECT_GT(page.scrollArea()->widget()->height(), 800);
    EXPECT_EQ(facts.left(), 16);
    EXPECT_EQ(facts.width(), page.scrollArea()->viewport()->width() - 32);
  }

  page.resize(1100, 800);
  QCoreApplication::processEvents();
  EXPECT_TRUE(page.wide());
  EXPECT_EQ(page.stats()->tile(0)->value(), "1 h 1 min");
  const QRect facts = inPage(&page, page.facts());
  const QRect stats = inPage(&page, page.stats());
  const QRect button = inPage(&page, page.checkButton());
  EXPECT_EQ(facts.top(), stats.top());
  EXPECT_EQ(facts.width(), (920 - 24) / 2);
  EXPECT_EQ(facts.left(), (1100 - 920) / 2);
  EXPECT_EQ(stats.left(), facts.right() + 1 + 24);
  EXPECT_LT(stats.bottom(), button.top());
  // The three tiles share one height.
  EXPECT_EQ(page.stats()->tile(0)->height(), page.stats()->tile(2)->height());
}

// The tile's value shrinks until the painted text, shaped with its fallback fonts,
// fits whole: no value is cut with an ellipsis.
// A value that wraps onto two lines is as wide as its wider line, so the dot stands
// beside the text rather than across the empty end of the 130 px box.
TEST(FactValueViewTest, TwoLineValueKeepsTheDotBesideIt) {
  kit::applyDarkTheme();
  for (const char* text : {"Connected through the tunnel", "Inside the tunnel only"}) {
    const FactValueView view(FactValue{QString::fromUtf8(text), FactTone::kGood});
    const kit::TextBlock block(QString::fromUtf8(text), {14, 400, 1.35, kit::colors::kSecondaryText}, {.max_lines = 2});
    ASSERT_EQ(block.lines(130).size(), 2) << text;
    EXPECT_LE(view.sizeHint().width(), 8 + 8 + block.widestLine(130) + 2) << text;
  }
}

// A value takes the direction of its own letters: place names in Latin letters read
// the same under an Arabic interface, never with the comma carried to the line's start.
TEST(FactValueViewTest, LatinPlaceNamesReadTheSameInARightToLeftInterface) {
  kit::applyDarkTheme();
  // How tall the ink of the first line's leftmost column stands against the line's:
  // a capital's stem stands full height, a comma does not.
  const auto leftmost = [](const QString& text, Qt::LayoutDirection direction) {
    // As an Arabic interface sets it: for the whole program.
    QGuiApplication::setLayoutDirection(direction);
    FactValueView view(FactValue{text, FactTone::kGood});
    view.resize(view.sizeHint());
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    view.render(&image);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    // The dot left out.
    const QRect text_area = direction == Qt::RightToLeft ? QRect(0, 0, view.width() - 16, view.height())
                                                         : QRect(16, 0, view.width() - 16, view.height());
    QRect bounds;
    for (int y = text_area.top(); y <= text_area.bottom(); ++y) {
      for (int x = text_area.left(); x <= text_area.right(); ++x) {
        if (qGray(image.pixel(x, y)) > 60) bounds |= QRect(x, y, 1, 1);
      }
    }
    const auto inked = [&](int x, int y) { return qGray(image.pixel(x, y)) > 60; };
    // The first line: down to the first row without ink.
    QRect line;
    for (int y = bounds.top(); y <= bounds.bottom(); ++y) {
      QRect row;
      for (int x = text_area.left(); x <= text_area.right(); ++x) {
        if (inked(x, y)) row |= QRect(x, y, 1, 1);
      }
      if (row.isEmpty()) break;
      line |= row;
    }
    int column = 0;
    for (int y = line.top(); y <= line.bottom(); ++y) column += inked(line.left() + 1, y);
    return double(column) / line.height();
  };
  // Two lines at the value's width, the first ending with a comma.
  for (const char* name : {"Berlin, Frankfurt, Amsterdam", "Frankfurt, Berlin, Amsterdam"}) {
    const QString text = QString::fromUtf8(name);
    EXPECT_GT(leftmost(text, Qt::LeftToRight), 0.6) << name;
    EXPECT_GT(leftmost(text, Qt::RightToLeft), 0.6) << name << " starts with a comma";
  }
}

TEST(StatTileTest, ValueShrinksUntilItFitsWhole) {
  kit::loadFonts();
  const char* values[] = {"1,234.5 GB", "3\u65e5 12\u6642\u9593",
                          "\u0663 \u0623\u064a\u0627\u0645 12 \u0633\u0627\u0639\u0629", "12 h 34 min", "999"};
  for (const char* v : values) {
    const QString value = QString::fromUtf8(v);
    StatTile tile(value, QStringLiteral("Protected"));
    for (int inner = 40; inner <= 200; inner += 3) {
      const kit::TextStyle style{tile.valueSize(inner), 600, 1.2, kit::colors::kPrimaryText};
      EXPECT_EQ(kit::TextBlock(value, style, {.max_lines = 1}).lines(inner), QStringList{value})
          << v << " in " << inner;
    }
  }
}

TEST(ProtectionScreenTest, StartsItsHolderAndClosesItWhenTheScreenGoes) {
  FakeAnalytics analytics;
  FakeSettings settings;
  FakeStats stats;
  FakeVpn vpn;
  FakeClock clock;
  AppLanguage language;
  const auto texts = l10n::englishAppLocalizations();
  auto screen = std::make_unique<ProtectionScreen>(
      std::make_unique<ProtectionCubit>(analytics, settings, stats, vpn, clock, [](const QString&) {}), texts, language,
      std::function<void()>{});
  screen->resize(400, 800);
  screen->show();
  EXPECT_EQ(analytics.events, QStringList{"protection_open"});
  EXPECT_TRUE(screen->holder().state().is_loaded);
  EXPECT_EQ(screen->page()->size(), QSize(400, 800));
  screen->page()->checkButton()->tap();
  EXPECT_EQ(vpn.watchers(), 1u);
  screen.reset();
  EXPECT_EQ(vpn.watchers(), 0u);
  EXPECT_FALSE(stats.watched());
  clock.advance(3s);  // the check that was waiting ends silently
  EXPECT_EQ(analytics.events, QStringList{"protection_open"});
}

}  // namespace
}  // namespace orv::ui::protection
