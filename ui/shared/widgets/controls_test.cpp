/*
 * Exercises rows, a switch, the segmented control, the search and text fields and a scroll area
 * the way a user or a screen reader meets them. The tests build real widgets, send them pointer
 * and key events, and compare geometry, callbacks and accessible state with worked-out numbers.
 * Where a parent would own a value, the test plays that part and hands the value back through a
 * setter. Animated values are awaited with the QTRY macros or moved to a chosen time, and such
 * widgets are shown first, since the segmented control and the text field skip their animations
 * while hidden.
 */
#include "ui/shared/widgets/controls.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::kit {
namespace {

TEST(ListGroup, HairlinesOnlyBetweenRows) {
  for (int n : {1, 3}) {
    ListGroup group("GENERAL");
    QList<ListRow*> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back(new ListRow(QString("Row %1").arg(i)));
      group.addRow(rows.back());
    }
    group.resize(360, group.heightForWidth(360));
    EXPECT_EQ(group.dividerCount(), n - 1);
    // Rows sit inside the 1 px border, one hairline apart.
    EXPECT_EQ(rows.front()->geometry().top(), int(group.cardRect().top()) + 1);
    // QRect::bottom is the last pixel inside, so a row ending at 71 leaves 72 for the hairline and
    // the next row starts at 73. Below, the last row keeps the same step to the group's height,
    // because the border takes the final pixel.
    for (int i = 1; i < n; ++i) EXPECT_EQ(rows[i]->geometry().top(), rows[i - 1]->geometry().bottom() + 2);
    EXPECT_EQ(rows.back()->geometry().bottom() + 2, group.height());
  }
}

TEST(ListRow, LayoutTable) {
  struct Case {
    double inner, leading, value, trailing;
    bool chevron;
    RowParts want;
  };
  // The expected values are title x, title width, value width, trailing x and chevron x, with -1
  // for no chevron. In the last case the switch starts at 300 - 51 = 249, and the title gets 249 -
  // 12 - 50 - 8 = 179, the 8 px being the space before a value.
  const Case cases[] = {
      // title only
      {300, 0, 0, 0, false, {0, 300, 0, 0, -1}},
      // leading 32 + 12, chevron 4 + 20
      {300, 32, 0, 0, true, {44, 232, 0, 0, 280}},
      // a long value stops at 40 % of the inner width
      {300, 0, 500, 0, false, {0, 172, 120, 0, -1}},
      // a short value keeps its width; a trailing switch of 51 after 12 px
      {300, 0, 50, 51, false, {0, 179, 50, 249, -1}},
  };
  for (const Case& c : cases) {
    const RowParts p = layoutRow(c.inner, c.leading, c.value, c.trailing, c.chevron);
    EXPECT_DOUBLE_EQ(p.title_x, c.want.title_x);
    EXPECT_DOUBLE_EQ(p.title_width, c.want.title_width);
    EXPECT_DOUBLE_EQ(p.value_width, c.want.value_width);
    EXPECT_DOUBLE_EQ(p.trailing_x, c.want.trailing_x);
    EXPECT_DOUBLE_EQ(p.chevron_x, c.want.chevron_x);
  }
}

TEST(ListRow, RightToLeftPutsLeadingAndTrailingAtTheOtherEnds) {
  ListRow row("Row");
  auto* leading = new QWidget;
  leading->setFixedSize(24, 24);
  auto* trailing = new QWidget;
  trailing->setFixedSize(40, 24);
  row.setLeading(leading);
  row.setTrailing(trailing);
  row.resize(320, 62);
  row.show();
  const QRect ltr_leading = leading->geometry();
  const QRect ltr_trailing = trailing->geometry();
  row.setLayoutDirection(Qt::RightToLeft);
  // QRect::right is the last pixel inside, hence the extra 1: a box from 16 to 39 in the 320 px
  // row moves to 320 - 39 - 1 = 280.
  const auto mirrored = [](const QRect& r) { return QRect(320 - r.right() - 1, r.top(), r.width(), r.height()); };
  EXPECT_EQ(leading->geometry(), mirrored(ltr_leading));
  EXPECT_EQ(trailing->geometry(), mirrored(ltr_trailing));
  EXPECT_GT(leading->geometry().left(), 250);
}

TEST(ListRow, LongValueIsCutAndTitleWrapsToTwoLines) {
  ListRow row("A rather long title that certainly needs more than two lines in the little room it gets here");
  row.setValue("a-very-long-value-that-never-fits-in-forty-percent@example.com");
  row.setOnRowTap([] {});
  row.setShowChevron(true);
  row.resize(332, 80);
  EXPECT_TRUE(row.shownValue().endsWith(QChar(0x2026)));
  // The 332 px row has 300 px inside its insets, and the value may take 40 % of that, 120 px.
  EXPECT_DOUBLE_EQ(row.parts().value_width, 0.4 * 300);
  EXPECT_EQ(row.titleLines().size(), 2);
  EXPECT_TRUE(row.titleLines().back().endsWith(QChar(0x2026)));
  EXPECT_GE(row.heightForWidth(332), 62);
}

TEST(ListRow, WithoutTapNoTintNoChevronNoShrink) {
  ListRow row("Plain");
  row.setShowChevron(true);
  row.resize(300, 62);
  row.show();
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&row, &enter);
  EXPECT_TRUE(row.hovered());
  // Gives a tint time to appear; checked at once, the fill could still be 0 although a fade had
  // begun.
  QTest::qWait(200);
  EXPECT_DOUBLE_EQ(row.hoverFill(), 0);
  EXPECT_FALSE(row.chevronShown());
  QTest::mousePress(&row, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_FALSE(row.pressed());
  QTest::mouseRelease(&row, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(row.heightForWidth(300), 62);
  row.setSubtitle("with a subtitle");
  EXPECT_EQ(row.heightForWidth(300), 70);
}

TEST(ListRow, HoverTintsATappableRow) {
  ListRow row("Tap me");
  row.setOnRowTap([] {});
  row.resize(300, 62);
  row.show();
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&row, &enter);
  QTRY_COMPARE(row.hoverFill(), 1.0);
  EXPECT_TRUE(row.chevronShown() == false);  // chevron only when asked for
}

TEST(SwitchRow, OneToggleWhereverTapped) {
  bool value = false;
  int calls = 0;
  SwitchRow row("Kill switch", value, [&](bool v) {
    value = v;
    ++calls;
  });
  row.resize(360, 62);
  row.show();
  // Lands on the row's label, away from the switch.
  QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(20, 31));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(value);
  row.setValue(value);
  AppSwitch* sw = row.appSwitch();
  // Clicks the switch itself. The count goes from 1 to 2, so the row and the switch do not both
  // report one tap.
  QTest::mouseClick(sw, Qt::LeftButton, {}, QPoint(25, 15));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(value);
  row.setValue(value);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(sw)->state().checked);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(sw)->role(), QAccessible::CheckBox);
}

TEST(AppSwitch, ThumbSlidesOnTheEaseOutCubic) {
  AppSwitch sw(false, [](bool) {});
  sw.show();
  sw.setValue(true);
  // The accessible state holds the new value at once, while the thumb is still on its way.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(&sw)->state().checked);
  QTRY_COMPARE(sw.thumbPosition(), 1.0);
}

TEST(SegmentedControl, GeometryInThreeHundredPixels) {
  const SegmentGeometry g = segmentGeometry(300, 2);
  EXPECT_DOUBLE_EQ(g.inner_width, 292);
  EXPECT_DOUBLE_EQ(g.segment_width, 146);
  EXPECT_DOUBLE_EQ(g.highlightStart(1), 146);
  EXPECT_DOUBLE_EQ(segmentGeometry(300, 3).segment_width, 292.0 / 3);
}

TEST(SegmentedControl, EveryTapReportsAndTheHighlightSlides) {
  QList<int> taps;
  SegmentedControl control({"All", "Favourites"}, 0, [&](int i) { taps.push_back(i); });
  control.resize(300, 40);
  control.show();
  EXPECT_EQ(control.segment(1)->geometry().left(), 4 + 146);
  // Segment 0 is already selected, yet its tap is reported. Neither tap moves the highlight, which
  // waits for setSelectedIndex.
  QTest::mouseClick(control.segment(0), Qt::LeftButton);
  QTest::mouseClick(control.segment(1), Qt::LeftButton);
  EXPECT_EQ(taps, (QList<int>{0, 1}));
  control.setSelectedIndex(1);
  EXPECT_EQ(control.highlightAnimation().duration(), 250);
  // Jumping to the middle of the 250 ms makes the check independent of real time: 1 - (1 - 0.5)^3
  // = 0.875 on the way from 0 to 1.
  control.highlightAnimation().setCurrentTime(125);
  EXPECT_NEAR(control.highlightPosition(), 0.875, 1e-6);  // ease-out cubic at half time
  QTRY_COMPARE(control.highlightPosition(), 1.0);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(control.segment(1))->state().selected);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(control.segment(0))->state().selected);
}

TEST(SearchField, ClearButtonFollowsTheText) {
  QStringList seen;
  SearchField field("Search", "Clear", [&](const QString& t) { seen.push_back(t); });
  field.resize(320, 44);
  field.show();
  QTest::keyClicks(field.lineEdit(), "d");
  EXPECT_TRUE(field.clearButton()->isVisible());
  QTest::mouseClick(field.clearButton(), Qt::LeftButton);
  EXPECT_FALSE(field.clearButton()->isVisible());
  // One key gives one entry, and the press on the clear button adds exactly one empty text.
  EXPECT_EQ(seen, (QStringList{"d", ""}));
  EXPECT_EQ(field.text(), "");
  field.setText("de");  // the parent's text wins
  EXPECT_EQ(field.text(), "de");
  EXPECT_TRUE(field.clearButton()->isVisible());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(field.clearButton())->text(QAccessible::Name), "Clear");
}

TEST(AppTextField, ErrorBorderWinsOverFocus) {
  QWidget window;
  auto* field = new AppTextField("Email", {.hint = "you@example.com"}, &window);
  field->resize(320, 120);
  window.show();
  // Keyboard focus needs an active window, and activation may come later, so the focus is awaited
  // below.
  window.activateWindow();
  EXPECT_EQ(field->borderColor(), 0x1AFFFFFFu);
  field->lineEdit()->setFocus();
  QTRY_VERIFY(field->lineEdit()->hasFocus());
  EXPECT_EQ(field->borderColor(), 0x33FFFFFFu);
  field->setErrorText("Enter a valid e-mail");
  EXPECT_EQ(field->borderColor(), 0xB3FF6961u);
  // More than 8 means that the error has opened past its gap and into its text.
  QTRY_VERIFY(field->errorHeight() > 8);
  field->setErrorText(std::nullopt);
  QTRY_COMPARE(field->errorHeight(), 0.0);
}

TEST(AppTextField, PasswordEyeTogglesUnlessDisabled) {
  AppTextField field("Password", {.text = "secret",
                                  .obscure = true,
                                  .show_password_label = "Show password",
                                  .hide_password_label = "Hide password"});
  field.resize(320, 100);
  field.show();
  EXPECT_EQ(field.lineEdit()->echoMode(), QLineEdit::Password);
  // Asked without an option or a widget, as the bullet answer depends on neither.
  EXPECT_EQ(field.lineEdit()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter), 0x2022);
  EXPECT_EQ(field.lineEdit()->text(), "secret");
  auto* eye = field.eyeButton();
  EXPECT_EQ(QAccessible::queryAccessibleInterface(eye)->text(QAccessible::Name), "Show password");
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_TRUE(field.textShown());
  EXPECT_EQ(field.lineEdit()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(eye)->text(QAccessible::Name), "Hide password");
  // The text is shown at this point, so an eye that still worked would hide it; the click must
  // leave it shown.
  field.setEnabledInput(false);
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_TRUE(field.textShown());
}

TEST(AppTextField, ParentOwnedVisibility) {
  int toggles = 0;
  AppTextField field("Password", {.obscure = true});
  field.setOnToggleVisibility([&] { ++toggles; });
  field.show();
  QTest::mouseClick(field.eyeButton(), Qt::LeftButton);
  EXPECT_EQ(toggles, 1);
  EXPECT_FALSE(field.textShown());  // until the parent says so
  field.setVisibleText(true);
  EXPECT_TRUE(field.textShown());
}

}  // namespace
}  // namespace orv::ui::kit

namespace orv::ui::kit {
namespace {

TEST(AppTextField, ErrorSetBeforeShowingTakesItsRoom) {
  AppTextField plain("Email", {});
  AppTextField field("Email", {});
  field.setErrorText("Enter a valid e-mail address");
  field.resize(320, field.heightForWidth(320));
  field.show();
  QApplication::processEvents();
  // The gap above an error is 8 px by itself, so only a larger difference from the plain field
  // proves that the message's own height is counted.
  EXPECT_GT(field.height(), plain.heightForWidth(320) + 8);
}

}  // namespace
}  // namespace orv::ui::kit

namespace orv::ui::kit {
namespace {

// A screen reader asks for a child by an index it learnt earlier; when the scroll bar
// has gone since, the index lies past the end and must find nothing, not stray memory.
TEST(KitScrollArea, AChildAskedForPastTheEndIsNone) {
  QWidget window;
  window.resize(300, 200);
  auto* area = new QScrollArea(&window);
  useKitScrollBar(area);
  area->resize(300, 200);
  auto* content = new QWidget;
  content->setMinimumHeight(1000);
  area->setWidget(content);
  area->setWidgetResizable(true);
  window.show();
  // Runs the pending layout now, without an event loop, so that the bar is settled before the
  // children are counted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(area);
  ASSERT_NE(iface, nullptr);
  const int with_bar = iface->childCount();
  EXPECT_EQ(with_bar, 2) << "the view and the scroll bar";
  content->setMinimumHeight(10);  // the bar goes
  // Hidden by hand, so the count does not depend on when the area next lays itself out.
  area->verticalScrollBar()->hide();
  EXPECT_EQ(iface->childCount(), 1);
  // These are one index below the range, the bar's old index, the old count and one far beyond.
  for (int index : {-1, 1, with_bar, 1000}) {
    EXPECT_EQ(iface->child(index), nullptr) << index;
  }
  ASSERT_NE(iface->child(0), nullptr);
  EXPECT_EQ(iface->child(0)->object(), area->viewport());
  EXPECT_EQ(iface->indexOfChild(iface->child(0)), 0);
}

}  // namespace
}  // namespace orv::ui::kit
