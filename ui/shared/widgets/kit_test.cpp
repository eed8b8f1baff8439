#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>

#include "ui/core/theme/motion.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::kit {
namespace {

QImage render(QWidget& w) {
  // Whole-widget pictures for comparisons; black shows translucent parts.
  QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  w.render(&image);
  return image;
}

QAccessible::State accessibleState(QWidget* w) { return QAccessible::queryAccessibleInterface(w)->state(); }

TEST(SweepGradient, RunsClockwiseFromThreeOClock) {
  // The knob's sweep: 0.25 of the way round clockwise (6 o'clock) is dark #7A7A7D,
  // 0.75 (12 o'clock) is the darker #6C6C70; a mirrored mapping swaps them.
  QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  {
    QPainter p(&image);
    p.fillRect(
        image.rect(),
        sweepGradient({50, 50}, 0,
                      {{0, 0xFFE9E9E9}, {0.25, 0xFF7A7A7D}, {0.5, 0xFFF2F2F2}, {0.75, 0xFF6C6C70}, {1, 0xFFE9E9E9}}));
  }
  EXPECT_NEAR(QColor(image.pixel(50, 95)).red(), 0x7A, 2);
  EXPECT_NEAR(QColor(image.pixel(50, 5)).red(), 0x6C, 2);
  EXPECT_NEAR(QColor(image.pixel(5, 50)).red(), 0xF2, 2);
}

TEST(SweepGradient, RotationTurnsClockwise) {
  // Turned by 90 degrees, the stop at 0 moves from 3 o'clock to 6 o'clock.
  QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
  {
    QPainter p(&image);
    p.fillRect(image.rect(), sweepGradient({50, 50}, M_PI / 2, {{0, 0xFFFF0000}, {0.5, 0xFF0000FF}, {1, 0xFFFF0000}}));
  }
  EXPECT_GT(QColor(image.pixel(50, 95)).red(), 200);
  EXPECT_GT(QColor(image.pixel(50, 5)).blue(), 200);
}

TEST(GaussianBlur, SpreadsAndKeepsTheTotal) {
  QImage image(41, 41, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  for (int y = 15; y < 26; ++y)
    for (int x = 15; x < 26; ++x) image.setPixel(x, y, 0xFFFFFFFF);
  auto total = [](const QImage& im) {
    long sum = 0;
    for (int y = 0; y < im.height(); ++y)
      for (int x = 0; x < im.width(); ++x) sum += qAlpha(im.pixel(x, y));
    return sum;
  };
  const long before = total(image);
  gaussianBlur(image, 3);
  EXPECT_GT(qAlpha(image.pixel(12, 20)), 0);
  EXPECT_LT(qAlpha(image.pixel(20, 20)), 255);
  EXPECT_NEAR(double(total(image)), double(before), before * 0.03);
  EXPECT_NEAR(blurSigma(40), 23.59, 0.01);
}

TEST(Pressable, PressShrinksCancelReturnsToOne) {
  PrimaryButton button("Go");
  int taps = 0;
  button.setOnPressed([&] { ++taps; });
  button.resize(200, 58);
  button.show();
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(100, 29));
  EXPECT_TRUE(button.pressed());
  EXPECT_DOUBLE_EQ(button.targetScale(), 0.98);
  EXPECT_EQ(button.scaleAnimation().duration(), 120);
  // The pointer leaves while held: the press is cancelled and the release does not tap.
  QMouseEvent leave(QEvent::MouseMove, QPointF(400, 29), QPointF(400, 29), Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(&button, &leave);
  EXPECT_FALSE(button.pressed());
  EXPECT_DOUBLE_EQ(button.targetScale(), 1.0);
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(400, 29));
  EXPECT_EQ(taps, 0);
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(100, 29));
  EXPECT_EQ(taps, 1);
  button.setFocus(Qt::TabFocusReason);
  QTest::keyClick(&button, Qt::Key_Space);
  EXPECT_EQ(taps, 2);
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
}

TEST(Pressable, LongPressWithoutTapStillFires) {
  SecondaryButton button("Hold");
  int long_presses = 0;
  button.setOnLongPress([&] { ++long_presses; });
  button.setLongPressInterval(0);
  button.resize(200, 52);
  button.show();
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_FALSE(button.pressed());  // no tap action: no shrink
  QTRY_COMPARE(long_presses, 1);
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_NE(button.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(button.focusPolicy(), Qt::NoFocus);
}

TEST(PrimaryButton, StateTable) {
  struct Case {
    bool enabled, loading, subdued;
    bool has_loading_label;
    bool filled, tappable, sheen, announced_enabled;
    const char* label;
  };
  const Case cases[] = {
      {true, false, false, false, true, true, true, true, "Connect"},
      {false, false, false, false, false, false, false, false, "Connect"},
      {true, false, true, false, false, true, false, true, "Connect"},
      {false, true, false, false, true, false, false, false, "Connect"},   // busy keeps the label
      {true, true, false, true, true, false, false, false, "Connecting"},  // busy with its own label
      {true, true, true, false, true, false, false, false, "Connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << c.loading << c.subdued << c.has_loading_label);
    PrimaryButton button("Connect");
    int taps = 0;
    if (c.enabled) button.setOnPressed([&] { ++taps; });
    button.setSubdued(c.subdued);
    button.setLoading(c.loading, c.has_loading_label ? std::optional<QString>("Connecting") : std::nullopt);
    button.resize(300, 58);
    button.show();
    EXPECT_EQ(button.filled(), c.filled);
    EXPECT_DOUBLE_EQ(button.fill(), c.filled ? 1 : 0);
    EXPECT_EQ(button.sheen().running(), c.sheen);
    EXPECT_EQ(!accessibleState(&button).disabled, c.announced_enabled);
    EXPECT_EQ(button.shownLabel(), c.label);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(150, 29));
    EXPECT_EQ(taps, c.tappable ? 1 : 0);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&button)->role(), QAccessible::Button);
    EXPECT_EQ(button.height(), 58);
  }
  PrimaryButton compact("x");
  compact.setCompact(true);
  EXPECT_EQ(compact.height(), 52);
}

// The filled button's shadow spreads beyond the button without a hard edge at the
// widget's own rectangle (a shadow clipped to it showed as a dark plate).
TEST(PrimaryButton, ShadowSpreadsPastTheWidgetWithoutAPlate) {
  QWidget page;
  page.setAutoFillBackground(true);
  page.setPalette(QPalette(Qt::white));
  page.resize(400, 200);
  auto* button = new PrimaryButton(QStringLiteral("Continue"), &page);
  button->setOnPressed([] {});
  button->setGeometry(50, 60, 300, 58);
  page.show();
  QApplication::processEvents();
  ASSERT_EQ(button->fill(), 1.0);
  const QImage image = page.grab().toImage();
  const QRect b = button->geometry();
  // Under the button, beyond its rectangle: shaded.
  EXPECT_LT(qGray(image.pixel(b.center().x(), b.bottom() + 6)), 250);
  // Beside the pill's rounded end, inside and just outside the widget: no step.
  for (const int y : {b.top() + 2, b.center().y() + 20}) {
    const int inside = qGray(image.pixel(b.left() + 1, y));
    const int outside = qGray(image.pixel(b.left() - 2, y));
    EXPECT_LE(std::abs(inside - outside), 8) << y;
  }
}

// A picture for a page turn holds what the widget paints and nothing of the window's
// colour behind it, so the turn shows no dark rectangle.
TEST(PictureOf, OnlyWhatTheWidgetPaints) {
  QWidget page;
  page.setAutoFillBackground(true);
  page.setPalette(QPalette(Qt::black));
  page.resize(200, 100);
  auto* child = new QWidget(&page);
  child->setGeometry(10, 10, 120, 60);
  auto* dot = new QWidget(child);
  dot->setAutoFillBackground(true);
  dot->setPalette(QPalette(Qt::white));
  dot->setGeometry(40, 20, 10, 10);
  page.show();
  QApplication::processEvents();
  const QImage picture = pictureOf(child).toImage();
  ASSERT_EQ(picture.size(), child->size() * picture.devicePixelRatio());
  EXPECT_EQ(qAlpha(picture.pixel(2, 2)), 0) << "no window colour";
  EXPECT_EQ(picture.pixel(45, 25), qRgb(255, 255, 255)) << "the children are in it";
}

TEST(PrimaryButton, HeightAnimatesOnceShown) {
  PrimaryButton button("Go");
  button.show();
  EXPECT_EQ(button.height(), 58);
  button.setCompact(true);
  EXPECT_EQ(button.height(), 58);  // on its way
  QTRY_COMPARE(button.height(), 52);
}

TEST(PrimaryButton, FillAnimatesOnceShown) {
  PrimaryButton button("Go");
  button.resize(200, 58);
  button.show();
  button.setOnPressed([] {});
  EXPECT_DOUBLE_EQ(button.fill(), 0);
  QTRY_COMPARE(button.fill(), 1.0);
}

// A form's request ends with its button ready: the look comes back filled,
// also when the state passes through "dimmed" on the way.
TEST(PrimaryButton, BusyThenReadyEndsFilled) {
  PrimaryButton button("Go");
  button.resize(200, 58);
  button.show();
  button.setOnPressed([] {});
  QTRY_COMPARE(button.fill(), 1.0);
  button.setLoading(true);
  button.setSubdued(true);
  button.setLoading(false);
  button.setSubdued(false);
  QTest::qWait(400);
  EXPECT_DOUBLE_EQ(button.fill(), 1.0);
}

TEST(Sheen, BandCrossesInTheFirstShareOnly) {
  const QSizeF size(300, 58);
  const double e = 1.6 * 58;
  auto at0 = sheenBand(0, size);
  ASSERT_TRUE(at0);
  EXPECT_DOUBLE_EQ(at0->right(), 0);  // fully off the left edge
  auto near_end = sheenBand(kSweepShare * 0.999999, size);
  ASSERT_TRUE(near_end);
  EXPECT_NEAR(near_end->left(), 300, 1e-3);  // fully off the right edge
  EXPECT_DOUBLE_EQ(at0->width(), 2 * e);
  for (double v : {0.2619047619047619, 0.3, 0.5, 0.99}) EXPECT_FALSE(sheenBand(v, size)) << v;
}

TEST(Sheen, ReducedMotionStopsItAndLiftingItStarts) {
  QWidget window;
  auto* settings = new MotionSettings(&window, true);
  auto* button = new PrimaryButton("Go", &window);
  button->setOnPressed([] {});
  window.show();
  EXPECT_FALSE(button->sheen().running());
  settings->setReduced(false);
  EXPECT_TRUE(button->sheen().running());
  EXPECT_EQ(button->sheen().animation().state(), QAbstractAnimation::Running);
  button->hide();
  EXPECT_NE(button->sheen().animation().state(), QAbstractAnimation::Running);
}

// The largest difference of one colour channel between two pictures of one size.
int largestChannelGap(const QImage& a, const QImage& b) {
  int most = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      most =
          std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    }
  }
  return most;
}

// The sweep repaints only the strip the band crosses: what the window shows is what a
// whole repaint draws, shadow and all, but for the last bit of the gradients' rounding.
TEST(Sheen, CrossingLeavesNoTrace) {
  QWidget window;
  new MotionSettings(&window, false);
  window.resize(420, 160);
  window.setAutoFillBackground(true);
  auto* button = new PrimaryButton("Accept and continue", &window);
  button->setOnPressed([] {});
  button->setGeometry(20, 50, 380, 58);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QVariantAnimation& sweep = button->sheen().animation();
  ASSERT_EQ(sweep.state(), QAbstractAnimation::Running);
  sweep.pause();
  const auto shown = [&window] {
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto drawn = [&window] { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); };
  sweep.setCurrentTime(0);
  shown();
  for (int ms = 16; ms < 1400; ms += 16) {
    sweep.setCurrentTime(ms);
    const QImage now = shown();
    if (ms == 560) {
      EXPECT_LE(largestChannelGap(now, drawn()), 2) << "the band half way across";
    }
  }
  EXPECT_LE(largestChannelGap(shown(), drawn()), 2) << "the band at rest";
}

TEST(Theme, DesktopPaletteChangeChangesNothing) {
  PrimaryButton button("Same");
  button.setOnPressed([] {});
  button.resize(200, 58);
  button.sheen().setActive(false);
  const QImage before = render(button);
  const QPalette old = QApplication::palette();
  QPalette light;
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::WindowText, Qt::black);
  light.setColor(QPalette::ButtonText, Qt::black);
  QApplication::setPalette(light);
  const QImage after = render(button);
  QApplication::setPalette(old);
  EXPECT_EQ(before, after);
}

TEST(Icons, EveryNamedIconHasAGlyph) {
  ASSERT_TRUE(loadIconFont());
  for (Icon icon : {Icon::kBack, Icon::kSearch, Icon::kBolt, Icon::kPower, Icon::kEye, Icon::kEyeOff,
                    Icon::kChevronRight, Icon::kHome, Icon::kLockClock, Icon::kPersonSearch, Icon::kManageAccounts})
    EXPECT_TRUE(hasGlyph(icon)) << int(icon);
}

TEST(Icons, ArrowsFollowTheReadingDirection) {
  ASSERT_TRUE(loadIconFont());
  const auto paint = [](Icon icon, Qt::LayoutDirection direction) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setLayoutDirection(direction);
    paintIcon(p, icon, QRectF(0, 0, 40, 40), 24, qRgb(255, 255, 255));
    return image;
  };
  // How far two pictures differ, as a share of the first one's ink; antialiasing of a
  // mirrored glyph differs from a mirrored image by a little, a wrong direction by a lot.
  const auto distance = [](const QImage& a, const QImage& b) {
    double ink = 0;
    double diff = 0;
    for (int y = 0; y < a.height(); ++y) {
      for (int x = 0; x < a.width(); ++x) {
        ink += qAlpha(a.pixel(x, y));
        diff += std::abs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y)));
      }
    }
    return diff / ink;
  };
  for (Icon icon : {Icon::kBack, Icon::kChevronRight, Icon::kArrowForward}) {
    const QImage ltr = paint(icon, Qt::LeftToRight);
    const QImage rtl = paint(icon, Qt::RightToLeft);
    EXPECT_LT(distance(rtl, ltr.mirrored(true, false)), 0.1) << int(icon);
    EXPECT_GT(distance(rtl, ltr), 0.3) << int(icon);
  }
  // Pictures without a direction stay as they are.
  EXPECT_EQ(paint(Icon::kSearch, Qt::RightToLeft), paint(Icon::kSearch, Qt::LeftToRight));
}

TEST(RoundIconButton, AnnouncedWithItsLabel) {
  RoundIconButton button(Icon::kBack, "Back");
  EXPECT_EQ(button.size(), QSize(40, 40));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&button)->text(QAccessible::Name), "Back");
}

// A column of text paragraphs and fixed blocks, 40 px apart.
QWidget* paragraphs(int count, QList<QWidget*>* parts = nullptr) {
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(40);
  for (int i = 0; i < count; ++i) {
    QWidget* part = i % 2 == 0 ? static_cast<QWidget*>(new WrappedText(
                                     QStringLiteral("A paragraph long enough to wrap onto a few lines in a narrow "
                                                    "column, so that an edge can fall through one of them."),
                                     {16, 400, 1.35, 0xFFFFFFFF}))
                               : new QWidget;
    if (i % 2 == 1) part->setFixedHeight(70);
    column->addWidget(part);
    if (parts) parts->push_back(part);
  }
  return body;
}

// The body fades only at the edges where it goes on; the actions are never in it.
TEST(ScrollColumn, FadesOnlyWhereTheBodyContinues) {
  auto* actions = new QWidget;
  actions->setFixedHeight(60);
  ScrollColumn column(paragraphs(8), actions, 12, ScrollColumn::Place::kTop);
  column.setAttribute(Qt::WA_DontShowOnScreen);
  column.resize(200, 400);
  column.show();
  QApplication::processEvents();
  QScrollBar* bar = column.area()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(actions->geometry(), QRect(0, 340, 200, 60))
      << column.width() << "x" << column.height() << " area " << column.area()->height();
  EXPECT_FALSE(column.area()->isAncestorOf(actions));
  struct Case {
    int value;
    bool top, bottom;
  };
  for (const Case c : {Case{0, false, true}, Case{bar->maximum() / 2, true, true}, Case{bar->maximum(), true, false}}) {
    bar->setValue(c.value);
    EXPECT_EQ(column.fadesTop(), c.top) << c.value;
    EXPECT_EQ(column.fadesBottom(), c.bottom) << c.value;
  }
  // Tall enough for all of it: nothing scrolls, nothing fades.
  column.resize(200, 3000);
  QApplication::processEvents();
  EXPECT_EQ(bar->maximum(), 0);
  EXPECT_FALSE(column.fadesTop());
  EXPECT_FALSE(column.fadesBottom());
}

// Centred, body and actions stand together in the middle while they fit; when they do
// not, the actions go to the bottom and the body scrolls above them.
TEST(ScrollColumn, CentredWhileItFitsPinnedWhenNot) {
  auto* actions = new QWidget;
  actions->setFixedHeight(60);
  auto* body = new QWidget;
  body->setFixedHeight(200);
  ScrollColumn column(body, actions, 32, ScrollColumn::Place::kCentred);
  column.setAttribute(Qt::WA_DontShowOnScreen);
  column.resize(300, 592);
  column.show();
  QApplication::processEvents();
  EXPECT_EQ(column.area()->geometry(), QRect(0, 150, 300, 200));
  EXPECT_EQ(actions->geometry(), QRect(0, 382, 300, 60));
  column.resize(300, 250);
  QApplication::processEvents();
  EXPECT_EQ(actions->geometry(), QRect(0, 190, 300, 60));
  EXPECT_EQ(column.area()->geometry(), QRect(0, 0, 300, 158));
  // A gap under the kit's least keeps the faded edge off the actions.
  auto* bar = new QWidget;
  bar->setFixedHeight(40);
  ScrollColumn tight(new QWidget, bar, 0, ScrollColumn::Place::kTop);
  tight.setAttribute(Qt::WA_DontShowOnScreen);
  tight.resize(300, 250);
  tight.show();
  QApplication::processEvents();
  EXPECT_EQ(tight.area()->height(), 250 - ScrollColumn::kPinnedGap - 40);
  EXPECT_EQ(bar->y(), 210);
  EXPECT_TRUE(column.fadesBottom());
}

// Pinned over its actions, a body that scrolls ends between two lines at rest, as a
// reveal comes to rest: the faded edge never slices a line. It gives up no more than
// the line it would have cut.
TEST(ScrollColumn, PinnedBodyEndsBetweenLines) {
  auto* actions = new QWidget;
  actions->setFixedHeight(60);
  ScrollColumn column(paragraphs(9), actions, 12, ScrollColumn::Place::kTop);
  column.setAttribute(Qt::WA_DontShowOnScreen);
  column.show();
  int checked = 0;
  for (int height = 200; height <= 600; height += 5) {
    column.resize(180, height);
    QApplication::processEvents();
    const int full = height - 12 - 60;
    const int view = column.area()->viewport()->height();
    if (column.area()->verticalScrollBar()->maximum() == 0) continue;
    EXPECT_EQ(actions->geometry().bottom(), height - 1) << height;
    EXPECT_LE(view, full) << height;
    for (QWidget* widget : column.body()->findChildren<QWidget*>()) {
      const auto* text = dynamic_cast<const LineBoxes*>(widget);
      if (!text) continue;
      const QPoint at = widget->mapTo(column.body(), QPoint(0, 0));
      for (const QRect& line : text->lineBoxes()) {
        const QRect in_body = line.translated(at);
        EXPECT_FALSE(in_body.top() < view && view <= in_body.bottom())
            << "edge at " << view << " cuts " << in_body.top() << "+" << in_body.height() << " (" << height << ")";
        if (in_body.top() < full && full <= in_body.bottom()) {
          EXPECT_EQ(view, in_body.top()) << height;
        }
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

// A page as Home is: opaque (its own backdrop), with light bars down all its height,
// at least 600 px tall.
class BarredPage final : public QWidget {
 public:
  BarredPage() {
    setMinimumHeight(600);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(20, 20, 20));
    for (int y = 4; y < height(); y += 12) p.fillRect(QRect(10, y, width() - 20, 6), QColor(230, 230, 230));
  }
};

// A window of one faded scroll area over a barred page, as Home's, above a tab bar's room.
struct FadedWindow {
  FadedWindow() {
    setBeneath(QColor(40, 60, 200));
    area = new QScrollArea(&window);
    area->setFrameShape(QFrame::NoFrame);
    useKitScrollBar(area);
    area->setWidgetResizable(true);
    area->viewport()->setAutoFillBackground(false);
    area->setWidget(new BarredPage);
    new EdgeFader(area);
  }
  // The colour of what lies under the scroll area.
  void setBeneath(QColor colour) {
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, colour);
    window.setPalette(palette);
    window.update();
  }
  void resize(QSize size) {
    window.resize(size);
    area->setGeometry(0, 0, size.width(), size.height() - 56);
    QApplication::processEvents();
  }
  // What the window's own store holds, as the screen shows it.
  QImage shown() {
    QApplication::processEvents();
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  }
  // The area's bottom edge: its 20 faded rows and as many above, the scroll bar left out.
  QImage bottomBand() { return shown().copy(0, area->height() - 40, area->width() - ScrollBar::kThickness, 40); }
  QWidget window;
  QScrollArea* area;
};

// Close to colour, channel by channel.
bool near(QRgb pixel, QColor colour) {
  return std::abs(qRed(pixel) - colour.red()) <= 12 && std::abs(qGreen(pixel) - colour.green()) <= 12 &&
         std::abs(qBlue(pixel) - colour.blue()) <= 12;
}

// The faded edge shows the page going over into what lies under it now, never into
// what the window held before: after a change beneath, after a step down and back up,
// and when brought to 400 x 600 through other sizes, as when opened at that size.
TEST(EdgeFader, TheFadedEdgeShowsWhatLiesBeneathNow) {
  FadedWindow direct;
  direct.resize({400, 600});
  direct.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&direct.window));
  QImage band = direct.bottomBand();
  // The bars show above the fade; its last row is what lies beneath.
  EXPECT_TRUE(near(band.pixel(100, 0), QColor(230, 230, 230)) || near(band.pixel(100, 6), QColor(230, 230, 230)));
  EXPECT_TRUE(near(band.pixel(100, 39), QColor(40, 60, 200))) << Qt::hex << band.pixel(100, 39);
  direct.setBeneath(QColor(200, 40, 40));
  const QImage rest = direct.bottomBand();
  EXPECT_TRUE(near(rest.pixel(100, 39), QColor(200, 40, 40)))
      << "after a change beneath: " << Qt::hex << rest.pixel(100, 39);
  QScrollBar* bar = direct.area->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 20);
  bar->setValue(20);
  direct.shown();
  bar->setValue(0);
  EXPECT_EQ(direct.bottomBand(), rest) << "after a step down and up";

  FadedWindow resized;
  resized.setBeneath(QColor(200, 40, 40));
  resized.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&resized.window));
  for (const QSize size : {QSize(1100, 720), QSize(760, 760), QSize(400, 720), QSize(400, 600)}) {
    resized.resize(size);
    resized.shown();
  }
  EXPECT_EQ(resized.bottomBand(), rest) << "after 1100, 760 and 400 px";
}

// Bringing a block into view leaves the top edge between two lines, never through one.
TEST(ScrollColumn, RevealComesToRestBetweenLines) {
  QList<QWidget*> parts;
  ScrollColumn column(paragraphs(9, &parts), nullptr, 0, ScrollColumn::Place::kTop);
  column.setAttribute(Qt::WA_DontShowOnScreen);
  column.show();
  QScrollBar* bar = column.area()->verticalScrollBar();
  int checked = 0;
  for (int height = 150; height <= 400; height += 7) {
    column.resize(180, height);
    QApplication::processEvents();
    for (int target : {3, 5, 7}) {
      bar->setValue(0);
      column.revealNow({parts[target]});
      const int top = bar->value();
      const QRect shown(parts[target]->mapTo(column.body(), QPoint(0, 0)), parts[target]->size());
      EXPECT_GE(shown.top(), top) << height << " " << target;
      EXPECT_LE(shown.bottom(), top + column.area()->viewport()->height()) << height << " " << target;
      for (const QRect& line : column.restingUnits()) {
        EXPECT_FALSE(line.top() < top && top <= line.bottom())
            << "edge at " << top << " cuts " << line.top() << "+" << line.height() << " (" << height << " target "
            << target << " at " << shown.top() << "+" << shown.height() << ")";
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace orv::ui::kit
