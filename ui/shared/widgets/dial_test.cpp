#include "ui/shared/widgets/dial.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTest>

#include "ui/core/theme/motion.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::kit {
namespace {

TEST(VaultDial, TickGeometry) {
  // A 100 px ring: R = 50 around (50, 50); tick i at i * 15 degrees clockwise from 12.
  const auto ticks = tickLines(QRectF(0, 0, 100, 100), 7);
  struct Case {
    int i;
    QPointF from, to;
  };
  const Case cases[] = {
      {0, {50, 0}, {50, 7}}, {6, {100, 50}, {93, 50}}, {12, {50, 100}, {50, 93}}, {18, {0, 50}, {7, 50}}};
  for (const Case& c : cases) {
    EXPECT_NEAR(ticks[size_t(c.i)].from.x(), c.from.x(), 1e-9) << c.i;
    EXPECT_NEAR(ticks[size_t(c.i)].from.y(), c.from.y(), 1e-9) << c.i;
    EXPECT_NEAR(ticks[size_t(c.i)].to.x(), c.to.x(), 1e-9) << c.i;
    EXPECT_NEAR(ticks[size_t(c.i)].to.y(), c.to.y(), 1e-9) << c.i;
  }
  // Tick 1 leans right of 12 o'clock: clockwise.
  EXPECT_GT(ticks[1].from.x(), 50);
}

TEST(VaultDial, MotionTable) {
  VaultDial dial(150, VaultDialMotion::kSpin);
  dial.show();
  EXPECT_EQ(dial.driver().duration(), 3000);
  dial.driver().setCurrentTime(1500);
  EXPECT_NEAR(dial.turns(), 0.5, 1e-9);
  // Spin to still: stops at once and stands at 0, not where the spin was.
  dial.setMotion(VaultDialMotion::kStill);
  EXPECT_DOUBLE_EQ(dial.turns(), 0);
  EXPECT_EQ(dial.driver().state(), QAbstractAnimation::Stopped);

  dial.setMotion(VaultDialMotion::kTurn);
  dial.driver().setCurrentTime(1750);  // half-way there: ease-in-out cubic at 0.5
  EXPECT_NEAR(dial.turns(), 0.125, 1e-9);
  dial.driver().setCurrentTime(3500);  // the full quarter turn
  EXPECT_NEAR(dial.turns(), 0.25, 1e-9);
  dial.driver().setCurrentTime(5250);  // on the way back
  EXPECT_NEAR(dial.turns(), 0.125, 1e-9);
  // Turn to spin restarts from the driver's value (the swing's phase 0.5) on a 3 s period.
  dial.setMotion(VaultDialMotion::kSpin);
  EXPECT_EQ(dial.driver().duration(), 3000);
  EXPECT_NEAR(dial.driverValue(), 0.5, 1e-3);
  EXPECT_EQ(toString(VaultDialMotion::kTurn), "VaultDialMotion.turn");
}

TEST(VaultDial, PausesWhileHidden) {
  VaultDial dial(150, VaultDialMotion::kSpin);
  EXPECT_NE(dial.driver().state(), QAbstractAnimation::Running);
  dial.show();
  EXPECT_EQ(dial.driver().state(), QAbstractAnimation::Running);
  dial.hide();
  EXPECT_EQ(dial.driver().state(), QAbstractAnimation::Paused);
  EXPECT_EQ(dial.sizeHint(), QSize(150 + 2 * 57, 150 + 2 * 57));
}

TEST(VaultDial, TurningChangesNothingOutsideTheRepaintedSquare) {
  // Each frame repaints only turningRect(): any turn must leave every pixel outside it alone.
  for (int size : {150, 220}) {
    VaultDial dial(size, VaultDialMotion::kStill);
    const QRectF box(dial.dialRect());
    auto picture = [&](double turns) {
      QImage image(dial.sizeHint(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::black);
      QPainter p(&image);
      paintVaultDial(p, box, turns);
      return image;
    };
    const QImage rest = picture(0);
    const QRect inside = dial.turningRect();
    for (double turns : {0.125, 0.25, 0.5, 0.8}) {
      const QImage turned = picture(turns);
      int changed_outside = 0;
      for (int y = 0; y < rest.height(); ++y)
        for (int x = 0; x < rest.width(); ++x)
          if (!inside.contains(x, y) && rest.pixel(x, y) != turned.pixel(x, y)) ++changed_outside;
      EXPECT_EQ(changed_outside, 0) << size << " at " << turns;
    }
  }
}

TEST(DialFace, TinyBoxesPaintNothing) {
  for (int side : {3, 2}) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintDialFace(p, QRectF(0, 0, side, side));
    p.end();
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) EXPECT_EQ(qAlpha(image.pixel(x, y)), 0);
  }
  QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  paintDialFace(p, QRectF(0, 0, 40, 40));
  p.end();
  EXPECT_EQ(qAlpha(image.pixel(20, 20)), 255);  // the disc
  EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);      // transparent outside it
}

TEST(AuthBackground, GridLines) {
  const GridLines g = gridLines({100, 64});
  EXPECT_EQ(g.xs, (std::vector<double>{2, 34, 66, 98}));
  EXPECT_EQ(g.ys, (std::vector<double>{0, 32, 64}));
}

TEST(AuthBackground, SpotsAtPhaseZeroUnderReducedMotion) {
  QWidget window;
  new MotionSettings(&window, true);
  auto* bg = new AuthBackground(&window);
  bg->resize(400, 300);
  window.show();
  EXPECT_FALSE(bg->drifting());
  const auto spots = driftSpots({400, 300}, bg->driftValue());
  EXPECT_NEAR(spots[0].centre.x(), 0.30 * 400, 1e-9);
  EXPECT_NEAR(spots[0].centre.y(), 0.28 * 300, 1e-9);
  EXPECT_NEAR(spots[1].centre.x(), 0.88 * 400, 1e-9);
  EXPECT_NEAR(spots[1].centre.y(), (0.70 + 0.12 * std::sin(M_PI / 3)) * 300, 1e-9);
  EXPECT_NEAR(spots[1].centre.y() / 300, 0.804, 1e-3);
  EXPECT_DOUBLE_EQ(spots[1].radius, 0.44 * 300);
}

TEST(AuthBackground, DriftFollowsMotionAndVisibility) {
  QWidget window;
  auto* settings = new MotionSettings(&window, false);
  auto* bg = new AuthBackground(&window);
  window.show();
  EXPECT_TRUE(bg->drifting());
  EXPECT_EQ(bg->drift().duration(), 22000);
  bg->drift().setCurrentTime(5500);
  settings->setReduced(true);  // stops where it stands
  EXPECT_FALSE(bg->drifting());
  EXPECT_NEAR(bg->driftValue(), 0.25, 1e-9);
  settings->setReduced(false);
  EXPECT_TRUE(bg->drifting());
  bg->hide();
  EXPECT_FALSE(bg->drifting());
}

// Counts the paint events of the widgets it watches.
class PaintCount final : public QObject {
 public:
  int count = 0;
  void watch(QWidget* w) { w->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

// The largest difference of one colour channel between two pictures of one size.
int largestDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  int most = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      most =
          std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    }
  }
  return most;
}

// A page as the screens build it: the backdrop, and above it a column of texts and a
// primary button whose sheen moves on its own. Under reduced motion the drift stands, so
// that the steps a test makes are the only ones.
struct Page {
  QWidget window;
  AuthBackground* bg;
  QWidget* column;
  WrappedText* title;
  WrappedText* body;
  PrimaryButton* button;
  PaintCount texts;
  PaintCount buttons;
  bool exposed = false;

  Page() {
    new MotionSettings(&window, true);
    window.resize(400, 300);
    bg = new AuthBackground(&window);
    bg->setGeometry(0, 0, 400, 300);
    column = new QWidget(&window);
    column->setGeometry(20, 20, 360, 260);
    title = new WrappedText(QStringLiteral("Your privacy comes first"), {28, 700, 1.25, 0xFFFFFFFF}, Qt::AlignHCenter,
                            column);
    title->setGeometry(0, 0, 360, 80);
    body = new WrappedText(QStringLiteral("We never keep a log of what you do online."), {15, 400, 1.4, 0xFFAEAEB2},
                           Qt::AlignHCenter, column);
    body->setGeometry(0, 90, 360, 60);
    button = new PrimaryButton(QStringLiteral("Accept and continue"), column);
    button->setOnPressed([] {});
    button->setGeometry(0, 190, 360, 58);
    texts.watch(title);
    texts.watch(body);
    buttons.watch(button);
    window.show();
    exposed = QTest::qWaitForWindowExposed(&window);
  }
  // One step of the drift, painted at once.
  void step() {
    bg->step();
    window.repaint();
  }
};

TEST(AuthBackground, StepsCopyTheTextsAboveInsteadOfPaintingThem) {
  Page page;
  ASSERT_TRUE(page.exposed);
  page.step();  // the first step takes the pictures
  const int texts = page.texts.count;
  const int buttons = page.buttons.count;
  for (int i = 0; i < 20; ++i) page.step();
  EXPECT_EQ(page.texts.count, texts);
  // What moves on its own paints itself at each step; its neighbours are held instead.
  EXPECT_EQ(page.buttons.count, buttons + 20);
  EXPECT_FALSE(heldStill(page.column));
  EXPECT_TRUE(heldStill(page.title));
  EXPECT_TRUE(heldStill(page.body));
  EXPECT_FALSE(heldStill(page.button));
}

TEST(AuthBackground, HeldElementsShowWhatChangedAndLookAsDrawnStraight) {
  Page page;
  ASSERT_TRUE(page.exposed);
  page.step();
  const QImage before = page.window.grab().toImage();
  // The text gives way to another, as the screens do when what they say changes.
  page.body->hide();
  auto* other = new WrappedText(QStringLiteral("Nothing you do online is ever written down."),
                                {15, 400, 1.4, 0xFFFFFFFF}, Qt::AlignHCenter, page.column);
  other->setGeometry(0, 90, 360, 60);
  other->show();
  page.step();
  page.step();
  const QImage held = page.window.grab().toImage();
  EXPECT_GT(largestDifference(held, before), 100);
  for (QWidget* w : page.column->findChildren<QWidget*>()) {
    if (heldStill(w)) w->setGraphicsEffect(nullptr);
  }
  const QImage straight = page.window.grab().toImage();
  // Only the edges of the letters differ, by how they were blended: a held picture that
  // missed the change would show other words.
  EXPECT_LT(largestDifference(held, straight), 64);
}

TEST(AuthBackground, NothingTicksWhileTheWindowIsMinimized) {
  QWidget window;
  new MotionSettings(&window, false);
  window.resize(400, 300);
  auto* bg = new AuthBackground(&window);
  bg->setGeometry(0, 0, 400, 300);
  auto* button = new PrimaryButton(QStringLiteral("Accept and continue"), &window);
  button->setOnPressed([] {});
  button->setGeometry(20, 200, 360, 58);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(bg->drifting());
  ASSERT_EQ(button->sheen().animation().state(), QAbstractAnimation::Running);
  // Qt keeps a minimized window's widgets visible and only sends them a spontaneous hide.
  window.showMinimized();
  EXPECT_TRUE(bg->isVisible());
  EXPECT_FALSE(bg->drifting());
  EXPECT_NE(button->sheen().animation().state(), QAbstractAnimation::Running);
  window.showNormal();
  EXPECT_TRUE(bg->drifting());
  EXPECT_EQ(button->sheen().animation().state(), QAbstractAnimation::Running);
}

}  // namespace
}  // namespace orv::ui::kit
