/*
 * Drives the home page's pause sheet, its lockdown popup and the dial's long press with real
 * widgets, and checks what each one reports back. A popup is opened over a shown window, its
 * animation is jumped to the end with finish(), a button is tapped or Escape pressed, and finish()
 * is called again to complete the way out. Results gather in locals captured by reference, so the
 * counts also show that a callback ran exactly once. Closed routes are deleted before the next
 * lookup wherever a test searches the window for a new one.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <vector>

#include "ui/core/app_language.h"
#include "ui/features/home/failure_popup.h"
#include "ui/features/home/home_widgets.h"
#include "ui/features/home/pause_sheet.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::home {
namespace {

using namespace std::chrono_literals;
using Minutes = std::optional<std::chrono::minutes>;

// Looks only at descendants of root, not at root itself, and gives null when no name matches, so
// callers assert before tapping.
kit::Pressable* byName(QWidget* root, const QString& name) {
  for (auto* p : root->findChildren<kit::Pressable*>()) {
    if (p->accessibleName() == name) return p;
  }
  return nullptr;
}

// Brings a route in, or finishes its way out, without waiting for the animation.
void finish(kit::PopupRoute* route) { route->animation().setCurrentTime(route->animation().duration()); }

// Checks the sheet without opening a route: row titles first, then the message and rows for both
// kill switch settings.
TEST(PauseSheetTest, OffersFiveAndFifteenMinutesAndAnHour) {
  const auto en = l10n::englishAppLocalizations();
  EXPECT_EQ(pauseRowTitle(en, 5min), en.homePauseMinutes(5));
  EXPECT_EQ(pauseRowTitle(en, 15min), en.homePauseMinutes(15));
  EXPECT_EQ(pauseRowTitle(en, 60min), en.homePauseHours(1));
  // The literal pins the wording as well: sixty minutes must read as one hour and not as a count
  // of minutes.
  EXPECT_EQ(pauseRowTitle(en, 60min), "1 hour");

  for (bool kill_switch : {false, true}) {
    PauseSheet sheet(en, kill_switch, {});
    const QString message = kill_switch ? en.homePauseKillSwitch() : en.homePauseMessage();
    // The sheet holds its message after OrphanGuard has worked on it, so the expected text takes
    // the same way.
    EXPECT_EQ(sheet.message(), OrphanGuard::withoutOrphan(message));
    const auto rows = sheet.findChildren<kit::ListRow*>();
    ASSERT_EQ(rows.size(), 3);
    sheet.resize(392, sheet.heightForWidth(392));
    for (auto* row : rows) EXPECT_TRUE(row->chevronShown());
  }
}

// Covers the ways out of the sheet at both widths: each of the three rows, the cancel button and
// the Escape key.
TEST(PauseSheetTest, CompletesWithTheTappedDurationOrNoneWhenCancelledOrDismissed) {
  const auto en = l10n::englishAppLocalizations();
  for (int width : {400, 800}) {  // a sheet on narrow windows, a card on wide ones
    SCOPED_TRACE(width);
    QWidget window;
    window.resize(width, 800);
    window.show();
    std::vector<Minutes> results;
    const auto record = [&](Minutes m) { results.push_back(m); };

    // Results are kept across rounds, so a size of i + 1 proves that each sheet reported once and
    // none reported twice.
    for (int i = 0; i < 3; ++i) {
      kit::PopupRoute* route = showPauseSheet(&window, en, false, record);
      finish(route);
      const auto rows = route->card()->findChildren<kit::ListRow*>();
      ASSERT_EQ(rows.size(), 3);
      // Relies on the rows being found in the order of kPauseChoices.
      rows[i]->tap();
      finish(route);
      ASSERT_EQ(results.size(), size_t(i + 1));
      EXPECT_EQ(results.back(), Minutes(kPauseChoices[i]));
    }

    kit::PopupRoute* cancelled = showPauseSheet(&window, en, true, record);
    finish(cancelled);
    kit::Pressable* cancel = byName(cancelled->card(), en.commonCancel());
    ASSERT_NE(cancel, nullptr);
    cancel->tap();
    finish(cancelled);
    ASSERT_EQ(results.size(), size_t(4));
    // Cancelling still calls back, with an empty duration, so a caller always learns that the
    // sheet is over.
    EXPECT_EQ(results.back(), std::nullopt);

    kit::PopupRoute* escaped = showPauseSheet(&window, en, true, record);
    finish(escaped);
    QTest::keyClick(escaped, Qt::Key_Escape);
    finish(escaped);
    ASSERT_EQ(results.size(), size_t(5));
    EXPECT_EQ(results.back(), std::nullopt);
    // No event loop runs between rounds, so pending deleteLater calls are carried out here while
    // the window still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST(PauseSheetTest, HomeAsksForAPauseOnlyWithAChosenDuration) {
  const auto en = l10n::englishAppLocalizations();
  QWidget window;
  window.resize(400, 800);
  window.show();
  std::vector<std::chrono::minutes> paused;
  int reads = 0;
  // A coroutine lambda reads its captures through the closure, not from its own frame, so the
  // closure must outlive the task.
  PauseHooks hooks{.kill_switch_on = [&]() -> Task<bool> {
                     ++reads;
                     co_return true;
                   },
                   .pause = [&](std::chrono::minutes m) -> Task<> {
                     paused.push_back(m);
                     co_return;
                   }};
  waitBounded(pauseFromHome(&window, en, hooks));
  auto* route = window.findChild<kit::PopupRoute*>();
  ASSERT_NE(route, nullptr);
  finish(route);
  EXPECT_EQ(route->card()->findChild<PauseSheet*>()->message(), OrphanGuard::withoutOrphan(en.homePauseKillSwitch()));
  QTest::keyClick(route, Qt::Key_Escape);
  finish(route);
  EXPECT_TRUE(paused.empty());
  // The closed route has to be gone before the next findChild, which could otherwise return it
  // instead of the new one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  waitBounded(pauseFromHome(&window, en, hooks));
  route = window.findChild<kit::PopupRoute*>();
  ASSERT_NE(route, nullptr);
  finish(route);
  // Index 1 is the middle choice, hence the 15 minutes expected below.
  route->card()->findChildren<kit::ListRow*>()[1]->tap();
  finish(route);
  EXPECT_EQ(paused, std::vector<std::chrono::minutes>{15min});
  // The kill switch is read afresh for each opening, so two openings make two reads.
  EXPECT_EQ(reads, 2);

  // A page gone while the setting was read opens nothing.
  QPointer<QWidget> gone;
  waitBounded(pauseFromHome(gone, en, hooks));
  EXPECT_EQ(paused.size(), 1u);
}

// Of the three cases only a connected page with a pause action counts a long press; taking away
// either condition leaves the count at 0.
TEST(HomePageTest, DialLongPressesOnlyWhenConnectedAndPausingIsOffered) {
  FakeClock clock;
  const auto texts = l10n::englishAppLocalizations();
  int pauses = 0;
  struct Case {
    VpnStatus status;
    bool offered;
    int expected;
  };
  for (const Case c : {Case{VpnStatus::kConnected, true, 1}, Case{VpnStatus::kConnected, false, 0},
                       Case{VpnStatus::kDisconnected, true, 0}}) {
    pauses = 0;
    HomePage::Actions actions{.toggle = {}, .open_protection = {}, .open_servers = {}, .pause = {}};
    if (c.offered) actions.pause = [&] { ++pauses; };
    HomePage page(clock, texts, actions);
    page.resize(400, 760);
    VpnConnection connection;
    connection.status = c.status;
    page.show(deriveHome(connection, std::nullopt, texts), false);
    // HomePage::show(view, banner) hides the inherited show(), so the widget's own has to be
    // named.
    page.QWidget::show();
    // With no interval the long press is due at once, and a single processEvents() delivers it
    // before the button is released.
    page.dial()->setLongPressInterval(0);
    QTest::mousePress(page.dial(), Qt::LeftButton, {}, page.dial()->rect().center());
    QCoreApplication::processEvents();
    QTest::mouseRelease(page.dial(), Qt::LeftButton, {}, page.dial()->rect().center());
    EXPECT_EQ(pauses, c.expected) << enumName(c.status).toStdString();
  }
}

TEST(LockdownPopupTest, OpensSettingsAfterClosingOrJustCloses) {
  const auto en = l10n::englishAppLocalizations();
  QWidget window;
  window.resize(800, 700);
  window.show();
  int opened = 0;
  kit::AppPopup* popup = showLockdownPopup(&window, en, [&] { ++opened; });
  auto* route = window.findChild<kit::PopupRoute*>();
  finish(route);
  auto* settings = popup->findChild<kit::PrimaryButton*>();
  auto* close = popup->findChild<kit::SecondaryButton*>();
  ASSERT_NE(settings, nullptr);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(settings->shownLabel(), en.homeLockdownAction());
  // Open settings first, then close, in this order.
  const auto buttons = popup->actions()->findChildren<kit::Pressable*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0], settings);
  settings->tap();
  // The route is already closing and the callback has already run when tap() returns; neither
  // waits for the animation.
  EXPECT_TRUE(route->closing());
  EXPECT_EQ(opened, 1);
  finish(route);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  kit::AppPopup* again = showLockdownPopup(&window, en, [&] { ++opened; });
  route = window.findChild<kit::PopupRoute*>();
  finish(route);
  again->findChild<kit::SecondaryButton*>()->tap();
  EXPECT_TRUE(route->closing());
  // Still 1 from the first popup: the close button leaves the settings callback alone.
  EXPECT_EQ(opened, 1);
  finish(route);
}

}  // namespace
}  // namespace orv::ui::home
