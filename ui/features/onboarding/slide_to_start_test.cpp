/*
 * Checks the slide's rules first on SlideModel alone, with exact distances, and then on a shown
 * widget driven by synthetic mouse and key events. The model tests read the feedback each step
 * returns. The widget tests count calls of the completion callback and compare the model's dx,
 * which jumps at once, with the drawn position, which follows by animation; finishMotion() ends
 * that animation without waiting. The last test finds the arrow's direction from the pixels of a
 * grabbed page.
 */
#include "ui/features/onboarding/slide_to_start.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

namespace orv::ui::onboarding {
namespace {

// A model with a 100 px travel, dragged by whole pixels as a pointer would.
SlideModel dragged(double distance) {
  SlideModel m;
  m.setTravel(100);
  m.dragStart();
  const double step = distance < 0 ? -1 : 1;
  // Steps of 1 add up exactly in a double, so 85 of them land on 85 and rounding cannot blur the
  // limit. A distance of 0 makes no move at all.
  for (double moved = 0; std::abs(moved) < std::abs(distance); moved += step) m.dragUpdate(step);
  // Handed over in mid-drag, so the caller can go on dragging or let go.
  return m;
}

TEST(SlideModelTest, ReleaseCompletesFromEightyFivePercentAndSpringsBackBelow) {
  struct Case {
    double distance;
    bool completes;
    HapticEvent feedback;
  };
  // 84 and 85 lie on either side of the limit; 0 is a press let go without a move.
  for (const Case c : {Case{84, false, HapticEvent::kSoft}, Case{85, true, HapticEvent::kSuccess},
                       Case{100, true, HapticEvent::kSuccess}, Case{0, false, HapticEvent::kSoft}}) {
    SlideModel m = dragged(c.distance);
    EXPECT_EQ(m.dragEnd(), c.feedback) << c.distance;
    EXPECT_EQ(m.done(), c.completes) << c.distance;
    EXPECT_EQ(m.dx(), c.completes ? 100 : 0) << c.distance;
    EXPECT_FALSE(m.dragging());
    if (!c.completes) {
      EXPECT_EQ(m.lastTick(), 0);
    }
  }
}

TEST(SlideModelTest, TheKnobStaysOnTheTrack) {
  SlideModel m = dragged(-30);
  EXPECT_EQ(m.dx(), 0);
  // The 30 px pulled the wrong way leave no debt: the next delta counts from 0.
  m.dragUpdate(500);
  EXPECT_EQ(m.dx(), 100);
  EXPECT_EQ(m.progress(), 1);
}

TEST(SlideModelTest, TicksOncePerFifthCrossedEitherWay) {
  SlideModel m;
  m.setTravel(100);
  EXPECT_EQ(m.dragStart(), HapticEvent::kTap);
  std::vector<int> ticks;
  for (int i = 0; i < 100; ++i) {
    if (m.dragUpdate(1) == HapticEvent::kTick) ticks.push_back(m.lastTick());
  }
  // With a travel of 100 the fifths begin at 20, 40, 60 and 80, and 5 comes only at 100 itself.
  EXPECT_EQ(ticks, (std::vector<int>{1, 2, 3, 4, 5}));
  ticks.clear();
  for (int i = 0; i < 100; ++i) {
    if (m.dragUpdate(-1) == HapticEvent::kTick) ticks.push_back(m.lastTick());
  }
  // The first step back, to 99, already leaves 5; the others tick at 79, 59, 39 and 19.
  EXPECT_EQ(ticks, (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(SlideModelTest, DoneIsFinalAndWithoutTravelNothingMoves) {
  SlideModel m;
  m.setTravel(100);
  EXPECT_EQ(m.complete(), HapticEvent::kSuccess);
  EXPECT_EQ(m.complete(), std::nullopt);
  EXPECT_EQ(m.dragStart(), std::nullopt);
  EXPECT_EQ(m.dx(), 100);

  SlideModel narrow;
  // A track 58 px wide would give this travel. A drag on it can start and end, but it neither
  // ticks nor completes.
  narrow.setTravel(-10);
  narrow.dragStart();
  EXPECT_EQ(narrow.dragUpdate(50), std::nullopt);
  EXPECT_EQ(narrow.progress(), 0);
  EXPECT_EQ(narrow.dragEnd(), HapticEvent::kSoft);
}

class SlideToStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slide_.resize(368, 68);  // a travel of 300
    // Qt holds the resize event of a hidden widget back until it is shown, and that event sets the
    // travel.
    slide_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&slide_));
  }
  // Drags the knob by dx pixels in small moves and lets go.
  void drag(double dx) {
    const QPoint start = slide_.knobRect().center().toPoint();
    QTest::mousePress(&slide_, Qt::LeftButton, Qt::NoModifier, start);
    for (int i = 1; i <= 10; ++i) {
      // The widget reads only the local position, so the global one can stay at the start. The
      // tenth move lands exactly on dx.
      QMouseEvent move(QEvent::MouseMove, QPointF(start) + QPointF(dx * i / 10, 0), slide_.mapToGlobal(QPointF(start)),
                       Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&slide_, &move);
    }
    QTest::mouseRelease(&slide_, Qt::LeftButton, Qt::NoModifier, start + QPoint(int(dx), 0));
  }
  void finishMotion() { slide_.motion().setCurrentTime(slide_.motion().duration()); }

  int completed_ = 0;
  // Declared after completed_, which its callback writes to, so the counter outlives the slide.
  SlideToStart slide_{QStringLiteral("Slide to get started"), [this] { ++completed_; }};
};

TEST_F(SlideToStartTest, AShortDragSpringsBackAndALongOneCompletesOnce) {
  EXPECT_EQ(slide_.model().travel(), 300);
  drag(150);
  EXPECT_EQ(completed_, 0);
  EXPECT_EQ(slide_.model().dx(), 0);
  EXPECT_GT(slide_.shownDx(), 100);  // the knob springs back from where it was let go
  finishMotion();
  EXPECT_EQ(slide_.shownDx(), 0);

  // 260 is past the limit of 255, which is 85 % of 300.
  drag(260);
  EXPECT_EQ(completed_, 1);
  finishMotion();
  EXPECT_EQ(slide_.shownDx(), 300);
  EXPECT_EQ(slide_.focusPolicy(), Qt::NoFocus);

  drag(-260);  // done is final: the knob stays at the end
  slide_.activate();
  EXPECT_EQ(completed_, 1);
  EXPECT_EQ(slide_.model().dx(), 300);
}

TEST_F(SlideToStartTest, EnterOrSpaceCompletesOnce) {
  slide_.setFocus();
  QTest::keyClick(&slide_, Qt::Key_Return);
  // The first key has completed the slide and cleared its focus; sent straight to the widget, this
  // one still arrives and must change nothing.
  QTest::keyClick(&slide_, Qt::Key_Space);
  EXPECT_EQ(completed_, 1);
  EXPECT_TRUE(slide_.model().done());
}

TEST_F(SlideToStartTest, RightToLeftSlidesTowardsTheLeft) {
  slide_.setLayoutDirection(Qt::RightToLeft);
  EXPECT_EQ(slide_.knobRect().right(), 368 - 4);
  drag(+200);  // the wrong way: nothing moves
  EXPECT_EQ(completed_, 0);
  drag(-280);
  EXPECT_EQ(completed_, 1);
  finishMotion();
  // At the end of the travel the left edge is 368 - (4 + 300) - 60 = 4.
  EXPECT_EQ(slide_.knobRect().left(), 4);
}

// The knob's arrow points the way the knob slides: its head holds most of its ink, so
// the ink's middle lies on the side the knob goes to.
TEST_F(SlideToStartTest, TheArrowPointsTheWayTheKnobSlides) {
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    // As in the program: the whole interface turns, painters included.
    QGuiApplication::setLayoutDirection(direction);
    QWidget page;
    page.setAutoFillBackground(true);
    // The track and the knob's shadow are translucent, so a white page behind them keeps them
    // light.
    page.setPalette(QPalette(Qt::white));
    page.resize(400, 100);
    SlideToStart slide(
        QStringLiteral("Slide to get started"), [] {}, &page);
    slide.setGeometry(16, 16, 368, 68);
    page.show();
    QApplication::processEvents();
    // Pictured as the review programs and page turns picture a page.
    const QImage image = page.grab().toImage().copy(slide.geometry());
    const QRectF knob = slide.knobRect();
    double sum = 0;
    int dark = 0;
    for (int y = int(knob.top()); y < int(knob.bottom()); ++y) {
      for (int x = int(knob.left()); x < int(knob.right()); ++x) {
        // The arrow's grey is 0x11, or 17, and the darkest grey of the knob is about 108, so 60
        // parts the two.
        if (qGray(image.pixel(x, y)) < 60) {
          sum += x + 0.5;
          ++dark;
        }
      }
    }
    ASSERT_GT(dark, 0);
    const double middle = sum / dark;
    if (direction == Qt::LeftToRight) {
      EXPECT_GT(middle, knob.center().x() + 0.5) << "points right";
    } else {
      EXPECT_LT(middle, knob.center().x() - 0.5) << "points left";
    }
  }
  // The direction belongs to the whole application, so it is put back for the tests that follow.
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}
}  // namespace
}  // namespace orv::ui::onboarding
