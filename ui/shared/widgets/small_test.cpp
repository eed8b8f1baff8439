/*
 * Builds the small widgets and navigation bars directly and checks them through their public
 * state: sizes, accessible names, icons, tooltips and, for flags and banners, actual pixels. Time
 * is handled in two ways. The staggered entrance has its timer signal and animation clock driven
 * by hand, so exact progress can be compared, while other animations run in real time and are
 * awaited with the QTRY macros. Checks without a wait therefore also state that a change has taken
 * effect before the call returns.
 */
#include "ui/shared/widgets/small.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/nav_bars.h"

namespace orv::ui::kit {
namespace {

// Upper, lower and mixed case must reach the same mapped code: "UK" becomes "gb" and so finds an
// image. Unknown codes and the empty one keep their lower-case form and have no image, which
// selects the grey fallback circle.
TEST(Flag, CodeMappingAndFallback) {
  struct Case {
    const char* code;
    const char* shown;
    bool image;
  };
  const Case cases[] = {{"UK", "gb", true}, {"uk", "gb", true},  {"Uk", "gb", true},  {"el", "gr", true},
                        {"DE", "de", true}, {"xx", "xx", false}, {"zz", "zz", false}, {"", "", false}};
  for (const Case& c : cases) {
    Flag flag(c.code, 32);
    EXPECT_EQ(flag.code(), c.shown) << c.code;
    EXPECT_EQ(flag.hasImage(), c.image) << c.code;
    // The spoken name follows the mapped code rather than the caller's, so a flag made from "UK"
    // is announced as "GB".
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&flag)->text(QAccessible::Name), QString(c.shown).toUpper());
  }
}

// Loads the images through flagPath alone, so the codes must already be normalised: gb and gr
// stand here, not uk and el. In a 96 px square the corner pixel lies about 67 px from the centre,
// well outside the 48 px radius, so it must be fully transparent.
TEST(Flag, EveryIsoCountryHasARoundImage) {
  const char* codes[] = {"ad", "ae", "br", "ca", "ch", "cn", "de", "fr", "gb", "gr",
                         "in", "jp", "nl", "np", "se", "sg", "us", "za", "zw"};
  for (const char* c : codes) {
    QImage image(flagPath(c));
    ASSERT_FALSE(image.isNull()) << c;
    EXPECT_EQ(image.size(), QSize(96, 96));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << c;      // outside the circle
    EXPECT_EQ(qAlpha(image.pixel(48, 48)), 255) << c;  // inside
  }
}

// The rows of light ink a widget paints, against black.
std::pair<int, int> inkRows(QWidget& widget, int threshold = 90) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  // DrawChildren without DrawWindowBackground keeps the widget's own background out, so the black
  // fill stays the backdrop and only painted content can pass the threshold.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  int top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qGray(image.pixel(x, y)) > threshold) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  // With no ink at all the result is {height, -1}, so a caller has to check that bottom is not
  // negative before trusting either row.
  return {top, bottom};
}

// A banner is as tall as its laid-out texts plus its 16 px padding, in a script drawn
// from a taller fallback font too.
TEST(ErrorBanner, TallEnoughForItsPaintedText) {
  // Fonts are loaded before any banner exists, because the heights below depend on measured text.
  loadFonts();
  struct Case {
    const char* title;
    const char* message;
  };
  const Case cases[] = {
      {"Incorrect password", "Check your password and try again, or reset it."},
      {"\u0643\u0644\u0645\u0629 \u0627\u0644\u0645\u0631\u0648\u0631 \u063a\u064a\u0631 "
       "\u0635\u062d\u064a\u062d\u0629",
       "\u062a\u062d\u0642\u0642 \u0645\u0646 \u0643\u0644\u0645\u0629 \u0627\u0644\u0645\u0631\u0648\u0631 "
       "\u0648\u062d\u0627\u0648\u0644 \u0645\u062c\u062f\u062f\u064b\u0627\u060c \u0623\u0648 \u0623\u0639\u062f "
       "\u062a\u0639\u064a\u064a\u0646\u0647\u0627."},
  };
  for (const Case& c : cases) {
    for (const int width : {352, 300, 240}) {
      // In a column, as the forms and home hold it, given the height it asks for.
      QWidget column;
      auto* layout = new QVBoxLayout(&column);
      layout->setContentsMargins(0, 0, 0, 0);
      auto* banner = new ErrorBanner(Icon::kLock, QString::fromUtf8(c.title), QString::fromUtf8(c.message));
      layout->addWidget(banner);
      column.resize(width, banner->heightForWidth(width));
      column.show();
      QApplication::processEvents();
      // The width is asserted first: the height was requested for exactly this width, so comparing
      // heights would mean nothing if the layout had given the banner another one.
      ASSERT_EQ(banner->width(), width);
      EXPECT_EQ(banner->height(), banner->heightForWidth(width)) << c.title << " " << width;
      // Only the texts: the title is white, the message grey; the tile and card are dim.
      const auto [top, bottom] = inkRows(*banner, 110);
      ASSERT_GE(bottom, 0) << c.title << " " << width;
      // Two pixels of slack on each side allow for glyph edges that reach slightly past their line
      // box, so ink may start at row 14 but not above it.
      EXPECT_GE(top, 16 - 2) << c.title << " " << width;
      EXPECT_LE(bottom, banner->height() - 16 + 2) << c.title << " " << width;
    }
  }
}

TEST(LegalLinksRow, OnlyTheLinksAskedFor) {
  int privacy = 0, terms = 0;
  LegalLinksRow none(std::nullopt, std::nullopt);
  // A row without links takes no space at all, not even the gap.
  EXPECT_EQ(none.sizeHint(), QSize(0, 0));
  LegalLinksRow only_terms(std::nullopt, LegalLinksRow::Link{"Terms of Use", [&] { ++terms; }});
  ASSERT_EQ(only_terms.links().size(), 1);
  EXPECT_EQ(only_terms.sizeHint().width(), only_terms.links()[0]->sizeHint().width());  // no gap
  LegalLinksRow both(LegalLinksRow::Link{"Privacy Policy", [&] { ++privacy; }},
                     LegalLinksRow::Link{"Terms of Use", [&] { ++terms; }});
  // The 16 px gap is counted only between two links, and the privacy link comes first, which the
  // taps by index below rely on.
  EXPECT_EQ(both.sizeHint().width(), both.links()[0]->sizeHint().width() + 16 + both.links()[1]->sizeHint().width());
  both.links()[0]->tap();
  both.links()[1]->tap();
  EXPECT_EQ(privacy, 1);
  EXPECT_EQ(terms, 1);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(both.links()[0])->role(), QAccessible::Link);
}

// The delay is 45 ms times the index until it reaches the cap: index 10 gives exactly 450, and
// index 25 would give 1125 but is held at 450.
TEST(StaggeredEntrance, DelaysByIndex) {
  struct Case {
    int index, delay;
  };
  for (const Case c : {Case{0, 0}, Case{1, 45}, Case{10, 450}, Case{25, 450}}) {
    EXPECT_EQ(StaggeredEntrance::delayFor(c.index), c.delay);
  }
  StaggeredEntrance item(25, new QLabel("x"));
  EXPECT_EQ(item.delay().interval(), 450);
  // Construction sets the interval but does not start the timer; showing the item does.
  EXPECT_FALSE(item.delay().isActive());
  item.show();
  EXPECT_TRUE(item.delay().isActive());
  EXPECT_DOUBLE_EQ(item.progress(), 0);
  // The timer fires: the item fades and rises over 600 ms.
  QMetaObject::invokeMethod(&item.delay(), "timeout", Qt::DirectConnection);
  // The signal was delivered directly, so its slots have already run and the animation has started
  // without waiting out the 450 ms.
  ASSERT_EQ(item.animation().state(), QAbstractAnimation::Running);
  item.animation().setCurrentTime(300);
  // Halfway through the 600 ms, an ease-out cubic curve gives 1 - (1 - 0.5)^3 = 0.875.
  EXPECT_NEAR(item.progress(), 0.875, 1e-9);
  item.animation().setCurrentTime(600);
  EXPECT_DOUBLE_EQ(item.progress(), 1);
}

// The motion settings are attached to the window before it is shown. Index 3 would normally wait
// 135 ms, but here the item is complete as soon as show() returns and its timer stays idle.
TEST(StaggeredEntrance, ReducedMotionShowsAtOnce) {
  QWidget window;
  new MotionSettings(&window, true);
  auto* item = new StaggeredEntrance(3, new QLabel("x"), &window);
  window.show();
  EXPECT_DOUBLE_EQ(item->progress(), 1);
  EXPECT_FALSE(item->delay().isActive());
}

TEST(KeySafeSwitcher, FadesOnlyOnANewKey) {
  KeySafeSwitcher switcher(250);
  switcher.resize(100, 40);
  switcher.show();
  switcher.setChild("a", new QLabel("A"));
  // The first child counts as a generation but does not fade, as there is nothing to fade from.
  EXPECT_EQ(switcher.generation(), 1);
  EXPECT_FALSE(switcher.fading());
  switcher.setChild("a", new QLabel("A again"));
  EXPECT_EQ(switcher.generation(), 1);
  EXPECT_FALSE(switcher.fading());
  // A, B, A in quick succession: two fades, and the returning A is a new child.
  switcher.setChild("b", new QLabel("B"));
  EXPECT_TRUE(switcher.fading());
  auto* second_a = new QLabel("A");
  switcher.setChild("a", second_a);
  EXPECT_EQ(switcher.generation(), 3);
  EXPECT_EQ(switcher.current(), second_a);
  QTRY_VERIFY(!switcher.fading());
  // Four labels were handed over, and once the last fade ends only the current one may remain in
  // the tree.
  EXPECT_EQ(switcher.findChildren<QLabel*>().size(), 1);
}

TEST(WrappedText, ItsColumnGrowsAsItNarrows) {
  QWidget column;
  auto* layout = new QVBoxLayout(&column);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* text = new WrappedText(QString("word ").repeated(40).trimmed(), {15, 400, 1.4, colors::kPrimaryText});
  layout->addWidget(text);
  EXPECT_GT(text->heightForWidth(160), text->heightForWidth(640));
  // The layout has no margins, so the column must report exactly the text's own height; this holds
  // only if the text tells the layout that its height depends on its width.
  EXPECT_EQ(column.heightForWidth(160), text->heightForWidth(160));
}

TEST(EmptyState, TileAndTitleOnly) {
  EmptyState bare(Icon::kSearchOff, "Nothing found");
  EmptyState full(Icon::kSearchOff, "Nothing found", "Try another name", new PrimaryButton("Retry"));
  // 48 padding, 56 tile, 16 gap, one 17 px title line (23), 48 padding.
  EXPECT_EQ(bare.heightForWidth(360), 48 + 56 + 16 + 23 + 48);
  // The message and the button add 101 px to the bare 191, giving 292.
  EXPECT_EQ(full.heightForWidth(360), bare.heightForWidth(360) + 4 + 19 + 20 + 58);
}

TEST(StatusPill, DotColourAnimatesAndTheChangeIsAnnounced) {
  StatusPill pill("Protected", 0xFF34C759);
  pill.show();
  pill.setStatus("Connecting", 0xFFFFCC4D);
  // The accessible name changes within setStatus, while the dot colour takes time to arrive and
  // has to be awaited.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&pill)->text(QAccessible::Name), "Connecting");
  QTRY_COMPARE(pill.dotColor(), QColor::fromRgba(0xFFFFCC4D));
}

// Only the first item has a separate selected icon, so one list covers both the swap and the
// fallback to the ordinary icon.
QList<AppTabItem> items() {
  return {{Icon::kHome, Icon::kSettings, "Home"},
          {Icon::kGlobe, std::nullopt, "Servers"},
          {Icon::kSettings, std::nullopt, "Settings"}};
}

TEST(NavBars, IconsSelectionAndRetap) {
  QList<int> selected;
  AppTabBar bar(items(), 0, [&](int i) { selected.push_back(i); });
  bar.resize(390, 64);
  bar.show();
  EXPECT_EQ(bar.button(0)->shownIcon(), Icon::kSettings);  // the selected icon when given
  EXPECT_EQ(bar.button(1)->shownIcon(), Icon::kGlobe);
  bar.setSelectedIndex(1);
  EXPECT_EQ(bar.button(1)->shownIcon(), Icon::kGlobe);  // none given: the same icon
  EXPECT_EQ(bar.button(0)->shownIcon(), Icon::kHome);
  QTest::mouseClick(bar.button(1), Qt::LeftButton);
  QTest::mouseClick(bar.button(2), Qt::LeftButton);
  // Tapping the tab that is already selected is still reported, while setSelectedIndex reports
  // nothing. The bar also leaves the selection to its caller: after the click on tab 2, tab 1 is
  // still the selected one.
  EXPECT_EQ(selected, (QList<int>{1, 2}));
  // Three tabs share the 390 px equally.
  EXPECT_EQ(bar.button(1)->width(), 130);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(bar.button(1))->state().selected);
}

TEST(NavBars, SidebarHighlightTooltipsAndHover) {
  QWidget window;
  auto* sidebar = new AppSidebar(
      "Orvane VPN", items(), 0, [](int) {}, true, nullptr, &window);
  sidebar->resize(232, 600);
  window.show();
  sidebar->setSelectedIndex(2);
  EXPECT_EQ(sidebar->highlightAnimation().duration(), 300);
  // The highlight moves 48 px per item, so index 2 puts its top at 96.
  QTRY_COMPARE(sidebar->highlightTop(), 96.0);
  EXPECT_TRUE(sidebar->button(0)->toolTip().isEmpty());
  sidebar->setExtended(false);
  EXPECT_EQ(sidebar->width(), 84);
  EXPECT_EQ(sidebar->button(0)->toolTip(), "Home");
  // Hovering the selected button keeps it clear; an unselected one gets the tint.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // The selected button gets the event first. By the time the other one is fully tinted, a tint
  // wrongly started here would have become visible too.
  QApplication::sendEvent(sidebar->button(2), &enter);
  QApplication::sendEvent(sidebar->button(1), &enter);
  QTRY_COMPARE(sidebar->button(1)->hoverFill(), 1.0);
  EXPECT_DOUBLE_EQ(sidebar->button(2)->hoverFill(), 0);
}

TEST(NavBars, SidebarMovesAtOnceUnderReducedMotion) {
  QWidget window;
  new MotionSettings(&window, true);
  auto* sidebar = new AppSidebar(
      "Orvane VPN", items(), 0, [](int) {}, true, nullptr, &window);
  window.show();
  sidebar->setSelectedIndex(1);
  // Read without waiting, unlike the animated case: one 48 px step must be complete when
  // setSelectedIndex returns.
  EXPECT_DOUBLE_EQ(sidebar->highlightTop(), 48);
}

TEST(NavBars, SideRailShowsTooltips) {
  AppSideTabBar rail(items(), 0, [](int) {});
  // The rail sizes itself on construction, three square 56 px buttons high.
  EXPECT_EQ(rail.size(), QSize(56, 168));
  EXPECT_EQ(rail.button(2)->toolTip(), "Settings");
}

}  // namespace
}  // namespace orv::ui::kit
