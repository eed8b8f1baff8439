/*
 * Exercises popups, sheets, the page stack, layout helpers and the scroll bar, largely through
 * real widgets. Animations are moved with setCurrentTime instead of waiting, after which geometry,
 * opacity or painted pixels are read. Popup results arrive through a callback handed to show(), so
 * those tests poll with the QTRY macros until it has run. The layout functions are checked against
 * tables of inputs and expected numbers, with thresholds probed from both sides, such as 719.9 and
 * 720. Painting tests render into an image cleared to a known colour, so pixels a widget should
 * leave alone can be counted too.
 */
#include "ui/shared/widgets/popups.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cmath>
#include <limits>

#include "ui/core/theme/motion.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/page_stack.h"

namespace orv::ui::kit {
namespace {

// The gap between actions is 12 px, so two share (276 - 12) / 2 = 132 each and three share (276 -
// 24) / 3 = 84. A single label one pixel over the limit moves all of them into a column, which is
// 52 + 12 + 52 = 116 high.
TEST(PopupActions, RowOrColumnTable) {
  struct Case {
    std::vector<double> widths;
    double width;
    bool row;
    std::vector<QRectF> rects;
    double height;
  };
  // Inner width 276: two actions share 132 each; a label of up to 100 fits its share.
  const Case cases[] = {
      {{100, 100}, 276, true, {{0, 0, 132, 52}, {144, 0, 132, 52}}, 52},
      {{100, 101}, 276, false, {{0, 0, 276, 52}, {0, 64, 276, 52}}, 116},
      {{300}, 276, false, {{0, 0, 276, 52}}, 52},  // one action: full width either way
      {{40}, 276, true, {{0, 0, 276, 52}}, 52},
      {{}, 276, true, {}, 0},
      {{40, 40, 40}, 276, true, {{0, 0, 84, 52}, {96, 0, 84, 52}, {192, 0, 84, 52}}, 52},
  };
  for (const Case& c : cases) {
    // Each action gets the same 52 px height, so the total height alone tells a row (52) from a
    // column of two (116).
    const ActionsLayout l = layoutPopupActions(c.widths, std::vector<double>(c.widths.size(), 52), c.width);
    EXPECT_EQ(l.row, c.row);
    EXPECT_EQ(l.rects, c.rects);
    EXPECT_DOUBLE_EQ(l.height, c.height);
  }
}

// Comparing two popups that differ only in their actions cancels out the title and padding, so the
// test does not depend on font metrics.
TEST(AppPopup, GapsOnlyForWhatIsGiven) {
  AppPopup bare({.title = "Title"});
  AppPopup with_actions({.title = "Title", .actions = {new SecondaryButton("Cancel")}});
  // No actions: no 24 px gap and no action area; with one, the gap and a 52 px button.
  EXPECT_EQ(with_actions.heightForWidth(316) - bare.heightForWidth(316), 24 + 52);
  EXPECT_EQ(bare.actions(), nullptr);
  EXPECT_EQ(bare.cardWidth(), 316);
}

// Three ways out are tried in turn on one window: a button that closes with a value, a click on
// the route outside the card, and Escape. The last two must report nullopt, which callers can tell
// apart from a value.
TEST(AppPopup, ButtonClosesWithResultOutsideClickWithNone) {
  QWidget window;
  window.resize(800, 600);
  window.show();
  // The callbacks capture this vector by reference and append, so its size counts closings and
  // also shows that none reports twice before the next check.
  std::vector<std::optional<QVariant>> results;
  auto* ok = new PrimaryButton("OK");
  auto* popup = new AppPopup({.title = "Delete?", .message = "It cannot be undone.", .actions = {ok}});
  // The button does not close the popup by itself: its handler passes the value that later arrives
  // in the callback.
  ok->setOnPressed([popup] { popup->close(QVariant(1)); });
  PopupRoute* route = AppPopup::show(&window, popup, [&](std::optional<QVariant> r) { results.push_back(r); });
  // Jumps the opening animation to 300 ms so the popup is in place before the click is sent.
  route->animation().setCurrentTime(300);
  EXPECT_TRUE(popup->isVisible());
  QTest::mouseClick(ok, Qt::LeftButton);
  // The callback may run after the click returns, so the size is polled while events are
  // processed. Reading results[0] before this would risk an empty vector.
  QTRY_COMPARE(results.size(), size_t(1));
  EXPECT_EQ(results[0], QVariant(1));

  auto* second = new AppPopup({.title = "Again"});
  PopupRoute* r2 = AppPopup::show(&window, second, [&](std::optional<QVariant> r) { results.push_back(r); });
  r2->animation().setCurrentTime(300);
  // The click goes to the route, not to the popup, at a point near the window's corner and well
  // away from the 316 px card.
  QTest::mouseClick(r2, Qt::LeftButton, {}, QPoint(5, 5));
  QTRY_COMPARE(results.size(), size_t(2));
  EXPECT_FALSE(results[1].has_value());

  auto* third = new AppPopup({.title = "Escape"});
  PopupRoute* r3 = AppPopup::show(&window, third, [&](std::optional<QVariant> r) { results.push_back(r); });
  r3->animation().setCurrentTime(300);
  QTest::keyClick(r3, Qt::Key_Escape);
  QTRY_COMPARE(results.size(), size_t(3));
  EXPECT_FALSE(results[2].has_value());
}

TEST(AppBottomSheet, CardOnWideWindowsSheetOnNarrow) {
  // The two widths sit on either side of the switch: 719 must give a sheet and 720 a card.
  for (int width : {719, 720}) {
    QWidget window;
    window.resize(width, 700);
    window.show();
    auto* sheet = new AppBottomSheet(new SecondaryButton("Pause 5 minutes"));
    PopupRoute* route = AppBottomSheet::show(&window, sheet);
    EXPECT_EQ(sheet->cardMode(), width >= 720);
    if (sheet->cardMode()) {
      EXPECT_EQ(sheet->sizeHint().width(), 440);
    } else {
      // QRect::bottom() is top + height - 1, so a sheet flush with the lower edge of a 700 px
      // window ends at 699.
      EXPECT_EQ(sheet->geometry().bottom(), window.height() - 1);
    }
    route->close(std::nullopt);
  }
}

// The transition is sampled halfway and at its end in both directions. A push takes 300 ms and
// leaves the lower page at 0.35 opacity and hidden; a pop takes 420 ms and restores it to full
// opacity and visible.
TEST(PageStack, PushDimsTheLowerPagePopBringsItBack) {
  QWidget window;
  window.resize(400, 600);
  auto* stack = new PageStack(&window);
  stack->resize(400, 600);
  window.show();
  auto* first = new QWidget;
  // The first page has nothing to cover, so it appears without a transition.
  stack->push(first);
  EXPECT_FALSE(stack->transitioning());
  stack->push(new QWidget);
  ASSERT_TRUE(stack->transitioning());
  EXPECT_EQ(stack->transition().duration(), 300);
  stack->transition().setCurrentTime(150);
  // Halfway through, an ease-out cubic gives 1 - 0.5³ = 0.875.
  EXPECT_NEAR(stack->upperFrame().opacity, 0.875, 1e-9);
  // Reaching the full duration ends the animation, which is why transitioning() is false right
  // after it.
  stack->transition().setCurrentTime(300);
  EXPECT_FALSE(stack->transitioning());
  EXPECT_NEAR(stack->lowerFrame().opacity, 0.35, 1e-9);
  EXPECT_FALSE(first->isVisible());

  ASSERT_TRUE(stack->pop());
  EXPECT_EQ(stack->transition().duration(), 420);
  stack->transition().setCurrentTime(210);
  // Half of the time is left, and 0.5³ = 0.125.
  EXPECT_NEAR(stack->upperFrame().opacity, 0.125, 1e-9);  // ease-in cubic on the way out
  stack->transition().setCurrentTime(420);
  EXPECT_NEAR(stack->lowerFrame().opacity, 1, 1e-9);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(stack->depth(), 1);
  // The last page cannot be popped, so a stack that has shown a page does not become empty this
  // way.
  EXPECT_FALSE(stack->pop());
}

// Reduced motion is set on the window before the first push. The second push would otherwise start
// a transition, so it is the one that proves the setting is honoured.
TEST(PageStack, ReducedMotionChangesPagesAtOnce) {
  QWidget window;
  new MotionSettings(&window, true);
  auto* stack = new PageStack(&window);
  window.show();
  stack->push(new QWidget);
  stack->push(new QWidget);
  EXPECT_FALSE(stack->transitioning());
  EXPECT_TRUE(stack->top()->isVisible());
}

TEST(Layout, WidthThresholdAndStrips) {
  EXPECT_FALSE(isWide(719.9));
  EXPECT_TRUE(isWide(720));
  // A comparison with NaN is false, so an unknown width counts as narrow.
  EXPECT_FALSE(isWide(std::nan("")));
  struct Case {
    double left, right;
    std::optional<SideStrip> want;
  };
  // A strip needs at least 44 px on one side and exactly 0 on the other. The flag is true for the
  // right side: 0/44 gives {true, 44} and 50/0 gives {false, 50}, while 1/44 has something on both
  // sides and 43 is too small.
  const Case cases[] = {{0, 44, SideStrip{true, 44}},
                        {1, 44, std::nullopt},
                        {0, 43, std::nullopt},
                        {50, 0, SideStrip{false, 50}},
                        {0, 0, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(sideStrip(c.left, c.right), c.want) << c.left << "/" << c.right;
}

// Uses an 800 px square with a 10 px fold across its middle, first upright and then level. The
// folded flag matters: the same fold gives no popup area until it is set.
TEST(Layout, DisplayRegionsEqualityAndFolds) {
  DisplayRegions none;
  EXPECT_EQ(none, DisplayRegions{});
  DisplayRegions a{QRectF(395, 0, 10, 800), false, {QRectF(0, 0, 5, 5), QRectF(10, 0, 5, 5)}};
  DisplayRegions b = a;
  EXPECT_EQ(a, b);
  // The same cameras in another order make the regions unequal, so order is part of equality.
  b.cameras = {a.cameras[1], a.cameras[0]};
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.popupArea({800, 800}));  // not folded
  a.folded = true;
  // The popup gets the part after the fold: it starts at 395 + 10 = 405 and is 800 - 405 = 395
  // wide. For the level fold below, the same numbers apply to the lower part.
  EXPECT_EQ(a.popupArea({800, 800}), QRectF(405, 0, 395, 800));
  DisplayRegions flat{QRectF(0, 395, 800, 10), true, {}};
  EXPECT_EQ(flat.popupArea({800, 800}), QRectF(0, 405, 800, 395));
  // The seam is the fold's middle, 395 + 10 / 2 = 400. That is also the middle of the 800 px
  // width, so centring needs no shift, and the 10 px fold fits in the 24 px gap without widening
  // it.
  EXPECT_EQ(foldSeam(a), 400.0);
  EXPECT_DOUBLE_EQ(columnGap(a, 24), 24);
  EXPECT_DOUBLE_EQ(foldCentering(a, 800, 0, 0), 0);
  // The seam wins over the requested 460: the trailing part takes 800 - 400 = 400, and its inset
  // of 5 keeps content off the half of the fold that lies on its side.
  EXPECT_DOUBLE_EQ(trailingPart(a, 800, 460, std::nullopt).width, 400);
  EXPECT_DOUBLE_EQ(trailingPart(a, 800, 460, std::nullopt).left_inset, 5);
  EXPECT_EQ(none.toString(), "DisplayRegions(fold: null, folded: false, cameras: [])");
}

// Default regions have no fold, so each helper must hand back its plain input: the gap as asked,
// no shift, no popup area and the requested width.
TEST(Layout, DesktopTakesEveryNoFoldAnswer) {
  const DisplayRegions desktop;
  EXPECT_FALSE(foldSeam(desktop));
  EXPECT_DOUBLE_EQ(columnGap(desktop, 24), 24);
  EXPECT_DOUBLE_EQ(foldCentering(desktop, 1200, 0, 0), 0);
  EXPECT_FALSE(desktop.popupArea({1200, 800}));
  for (double w : {460.0, 360.0}) {
    const TrailingPart part = trailingPart(desktop, 1200, w, std::nullopt);
    EXPECT_DOUBLE_EQ(part.width, w);
    EXPECT_DOUBLE_EQ(part.left_inset, 0);
  }
  // A strip on the right is added to the requested width, 360 + 44 = 404, so the content keeps its
  // 360.
  EXPECT_DOUBLE_EQ(trailingPart(desktop, 1200, 360, SideStrip{true, 44}).width, 404);
}

// The fraction is the fade's extent over the height, capped at one half so that the two ends
// cannot overlap: 20 / 30 gives 0.5 and 20 / 400 gives 0.05. Zero and infinite heights give 0.
TEST(Layout, EdgeFadeAndShortScreens) {
  EXPECT_DOUBLE_EQ(edgeFadeFraction(20, std::numeric_limits<double>::infinity()), 0);
  EXPECT_DOUBLE_EQ(edgeFadeFraction(20, 30), 0.5);
  EXPECT_DOUBLE_EQ(edgeFadeFraction(20, 400), 0.05);
  EXPECT_DOUBLE_EQ(edgeFadeFraction(20, 0), 0);
  EXPECT_TRUE(shortScreenScrolls(559, 0));
  // The keyboard's height is added back before comparing with 560: 400 + 200 = 600, so opening a
  // keyboard does not turn scrolling on.
  EXPECT_FALSE(shortScreenScrolls(400, 200));
  EXPECT_FALSE(shortScreenScrolls(560, 0));
}

}  // namespace
}  // namespace orv::ui::kit

#include "ui/shared/widgets/layout_widgets.h"

namespace orv::ui::kit {
namespace {

TEST(LayoutWidgets, ShortScreenScrollSwitchesAt560) {
  struct Case {
    int offered, keyboard;
    bool scrolls;
    int child_height;
  };
  // When the view scrolls, its child gets a fixed 640 px height. Otherwise the child takes the
  // offered height, even the 400 px left above a keyboard.
  const Case cases[] = {{559, 0, true, 640}, {400, 200, false, 400}, {700, 0, false, 700}};
  for (const Case& c : cases) {
    ShortScreenScroll scroll(new QWidget);
    scroll.setKeyboardHeight(c.keyboard);
    scroll.resize(400, c.offered);
    scroll.show();
    EXPECT_EQ(scroll.scrolling(), c.scrolls) << c.offered;
    EXPECT_EQ(scroll.widget()->height(), c.child_height) << c.offered;
    // The page behind shows through the scrolled child.
    EXPECT_FALSE(scroll.widget()->autoFillBackground()) << c.offered;
  }
}

TEST(LayoutWidgets, ReadableWidthAndSplitPanes) {
  auto* child = new QWidget;
  ReadableWidth readable(child, 460);
  readable.show();
  readable.resize(1000, 300);
  // The spare width is split evenly, (1000 - 460) / 2 = 270. Below 460 the child simply fills the
  // width.
  EXPECT_EQ(child->geometry(), QRect(270, 0, 460, 300));
  readable.resize(300, 300);
  EXPECT_EQ(child->geometry(), QRect(0, 0, 300, 300));

  auto* content = new QWidget;
  SplitLayout split(new QWidget, content);
  split.show();
  split.resize(1200, 800);
  // The content pane is the last 460 px, from 1200 - 460 = 740. Its child is inset by 40 px on
  // each side and 20 px above and below, which leaves 380 by 760.
  EXPECT_EQ(split.contentPane(), QRect(740, 0, 460, 800));
  EXPECT_EQ(content->geometry(), QRect(740 + 32 + 8, 20, 380, 760));
}

// Art larger than its pane is scaled down to the pane, inside the 32 px margins,
// and nothing of it is painted beyond: at 720, 760 and 1100 px wide windows.
TEST(LayoutWidgets, SplitArtIsScaledAndClippedToItsPane) {
  for (const int width : {720, 760, 1100}) {
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
      auto* art = new QWidget;
      art->setAutoFillBackground(true);
      art->setPalette(QPalette(Qt::white));
      art->setFixedSize(440, 560);
      // A grey mark in the art's middle, to find where the art is drawn.
      auto* mark = new QWidget(art);
      mark->setAutoFillBackground(true);
      mark->setPalette(QPalette(QColor(128, 128, 128)));
      // The mark's middle is (220, 280), exactly the middle of the 440 by 560 art, so the place
      // where it is painted shows where the art is centred.
      mark->setGeometry(200, 260, 40, 40);
      SplitLayout split(art, new QWidget);
      split.setLayoutDirection(direction);
      split.resize(width, 720);
      split.show();
      QApplication::processEvents();
      const QRect pane = QRect(direction == Qt::RightToLeft ? 460 : 0, 0, width - 460, 720).adjusted(32, 32, -32, -32);
      const QRectF painted = split.artRect();
      EXPECT_TRUE(QRectF(pane).adjusted(-0.5, -0.5, 0.5, 0.5).contains(painted))
          << width << " " << painted.x() << "," << painted.y() << " " << painted.width() << "x" << painted.height();
      EXPECT_NEAR(painted.width() / painted.height(), 440.0 / 560, 0.01) << width;
      const double scale = std::min({1.0, pane.width() / 440.0, pane.height() / 560.0});
      EXPECT_NEAR(painted.width(), 440 * scale, 1) << width;
      QImage image(split.size(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::black);
      // DrawChildren alone leaves out the split's own background, so black pixels are ones that no
      // child painted.
      split.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      int outside = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          // One pixel of slack on each side allows for antialiased edges.
          if (qGray(image.pixel(x, y)) > 200 && !pane.adjusted(-1, -1, 1, 1).contains(x, y)) ++outside;
        }
      }
      EXPECT_EQ(outside, 0) << width;
      double mx = 0, my = 0;
      int marked = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          if (std::abs(qGray(image.pixel(x, y)) - 128) < 20) {
            mx += x;
            my += y;
            ++marked;
          }
        }
      }
      ASSERT_GT(marked, 0) << width;
      // The average position of the grey pixels is the mark's centre. It must match the pane's
      // centre, which a wrong offset or scaling about a corner would break.
      EXPECT_NEAR(mx / marked, QRectF(pane).center().x(), 2) << width;
      EXPECT_NEAR(my / marked, QRectF(pane).center().y(), 2) << width;
    }
  }
}

TEST(LayoutWidgets, EdgeFadeFractionFollowsHeight) {
  EdgeFade fade(new QWidget, 20, false);
  fade.resize(300, 30);
  EXPECT_DOUBLE_EQ(fade.fraction(), 0.5);
  fade.resize(300, 400);
  EXPECT_DOUBLE_EQ(fade.fraction(), 0.05);
}

TEST(LayoutWidgets, EdgeFadeLeavesTheMiddleAtFullStrength) {
  auto* child = new QWidget;
  child->setAutoFillBackground(true);
  QPalette white;
  white.setColor(QPalette::Window, Qt::white);
  child->setPalette(white);
  EdgeFade fade(child, 20, true);
  fade.resize(100, 400);
  // White over black turns opacity into brightness: a pixel at 255 is at full strength, and a dark
  // one has faded away.
  QImage image(fade.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  fade.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(image.pixel(50, 200), qRgb(255, 255, 255));
  EXPECT_LT(qRed(image.pixel(50, 399)), 64);  // the bottom edge fades out
}

TEST(ScrollBar, ThumbFollowsTheViewAndPaintsNothingElse) {
  ScrollBar bar;
  bar.setRange(0, 1000);
  bar.setPageStep(500);
  bar.resize(ScrollBar::kThickness, 302);
  // A third of the content shows: a thumb a third of the 298 px track, at its ends.
  const double length = 298.0 / 3;
  struct Case {
    int value;
    double top;
  };
  for (const Case& c : {Case{0, 2}, Case{500, 2 + (298 - length) / 2}, Case{1000, 2 + 298 - length}}) {
    bar.setValue(c.value);
    EXPECT_NEAR(bar.thumbRect().top(), c.top, 0.01) << c.value;
    EXPECT_NEAR(bar.thumbRect().height(), length, 0.01) << c.value;
  }
  EXPECT_EQ(bar.shown(), 1.0) << "shown while it scrolls";
  // A clear track, no arrow buttons: only the thumb is painted.
  bar.setValue(0);
  QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // Rounded outwards, so thumb edge pixels that are only partly covered still count as inside.
  const QRect thumb = bar.thumbRect().toAlignedRect();
  int inked_outside = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) > 0 && !thumb.contains(x, y)) ++inked_outside;
    }
  }
  EXPECT_EQ(inked_outside, 0);
  EXPECT_GT(qAlpha(image.pixel(thumb.center())), 0);
  // Nothing to scroll: nothing drawn.
  bar.setRange(0, 0);
  EXPECT_TRUE(bar.thumbRect().isEmpty());
}

TEST(ScrollBar, DraggingTheThumbScrollsAndAPressBesideItJumps) {
  ScrollBar bar;
  bar.setRange(0, 1000);
  bar.setPageStep(500);
  bar.resize(ScrollBar::kThickness, 302);
  bar.show();
  // The thumb can move 298 - 99.33 = 198.67 px for the whole range. Dragging it by half of that,
  // rounded to 99 px, gives a value near 498, hence the tolerance of 5.
  const double travel = 298 - bar.thumbRect().height();
  // Gripping the thumb itself must not make it jump, so the drag starts from value 0.
  const QPoint grip = bar.thumbRect().center().toPoint();
  QTest::mousePress(&bar, Qt::LeftButton, {}, grip);
  QTest::mouseMove(&bar, grip + QPoint(0, int(std::lround(travel / 2))));
  EXPECT_NEAR(bar.value(), 500, 5);
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, grip + QPoint(0, int(std::lround(travel / 2))));
  // A press near the bottom brings the thumb's middle there, as far as it goes.
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(bar.width() / 2, 300));
  EXPECT_EQ(bar.value(), 1000);
}

// The child is 2000 px high in a 400 px area, so only the vertical bar has a reason to show.
TEST(ScrollBar, EveryKitScrollAreaUsesIt) {
  auto* tall = new QWidget;
  tall->setMinimumHeight(2000);
  QScrollArea* area = clearScrollArea(tall);
  area->resize(300, 400);
  area->show();
  EXPECT_NE(qobject_cast<ScrollBar*>(area->verticalScrollBar()), nullptr);
  EXPECT_TRUE(area->verticalScrollBar()->isVisible());
  EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
  ShortScreenScroll short_screen(new QWidget);
  EXPECT_NE(qobject_cast<ScrollBar*>(short_screen.verticalScrollBar()), nullptr);
  delete area;
}

}  // namespace
}  // namespace orv::ui::kit

#include <QScrollArea>
#include <QScrollBar>

namespace orv::ui::kit {
namespace {

// A 900 px body in a 400 px window forces the route to scroll. The scroll area's holder then
// covers the space beside the card, so it has to pass clicks there on as a dismissal.
TEST(AppPopup, TallPopupScrollsAndAClickBesideItDismisses) {
  QWidget window;
  window.resize(800, 400);
  window.show();
  auto* body = new QWidget;
  body->setFixedSize(276, 900);
  // The outer optional tells whether the callback ran, the inner one whether it carried a value. A
  // dismissal is a set outer with an empty inner.
  std::optional<std::optional<QVariant>> result;
  auto* popup = new AppPopup({.title = "Long", .body = body});
  PopupRoute* route = AppPopup::show(&window, popup, [&](std::optional<QVariant> r) { result = r; });
  route->animation().setCurrentTime(300);
  ASSERT_NE(route->scrollArea(), nullptr);
  EXPECT_GT(route->scrollArea()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(popup->geometry().top(), 16);
  QWidget* holder = route->scrollArea()->widget();
  // The point is 10 px from the holder's left edge, beside the card and not on it.
  QTest::mouseClick(holder, Qt::LeftButton, {}, QPoint(10, 100));
  QTRY_VERIFY(result.has_value());
  EXPECT_FALSE(result->has_value());
}

}  // namespace
}  // namespace orv::ui::kit
