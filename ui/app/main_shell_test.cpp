/*
 * Drives a full App on fake startup services and checks the frame around its tabs: the layout at
 * each width, the back action, popups for ended sessions, the connection block and the switching
 * of tabs. The tests change the router's branch, the sizes or an account state, send events
 * straight to widgets, and read geometry, paths, log lines and popups right after. One fixture
 * opens the app on Home; a second builds on it and hands the shell a fake account holder, whose
 * state changes open the popups. Popup animations are moved to their end by hand, so no check has
 * to wait. The last test needs no shell and builds its own app.
 */
#include "ui/app/main_shell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include "ui/app/app.h"
#include "ui/app/fake_services.h"
#include "ui/app/screens.h"
#include "ui/app/test_log.h"
#include "ui/core/theme/motion.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/nav_bars.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/pressable.h"

namespace orv::ui {
namespace {

// GoogleTest builds a new fixture for each test, so the branch, sizes and open popups of one test
// do not reach the next.
class MainShellTest : public ::testing::Test {
 protected:
  // The language is fixed to English because tests compare literal texts such as "Not connected".
  MainShellTest()
      : app_(App::Options{.preferred_languages = {QStringLiteral("en")}}, std::make_unique<FakeStartupServices>()) {
    app_.router().go(QStringLiteral("/home"));
    app_.window().show();
  }
  // Dereferences the cast unchecked, so call it while the router's shell is a MainShell; the
  // constructor's move to /home provides one.
  MainShell& shell() { return *dynamic_cast<MainShell*>(app_.router().shell()); }
  // The height stays 700; the right-to-left test relies on it for its exact rectangles.
  void resize(int width) {
    app_.window().resize(width, 700);
    // The window manager may keep its own size; the shell's own width is what counts.
    shell().resize(width, 700);
  }
  App app_;
};

TEST_F(MainShellTest, LayoutFollowsTheWidth) {
  struct Case {
    int width;
    bool wide;
    int sidebar;
    bool pane_on_home;
  };
  // The widths straddle each threshold. The sidebar appears at 720 and grows from 84 to 232 at
  // 1000. The pane needs 760 beside the sidebar: 843 - 84 = 759 is too little, 844 - 84 = 760 is
  // enough. At 1000 the wider sidebar still leaves 768, so the pane stays.
  const Case cases[] = {
      {719, false, 0, false}, {720, true, 84, false},  {843, true, 84, false},  {844, true, 84, true},
      {999, true, 84, true},  {1000, true, 232, true}, {1100, true, 232, true},
  };
  for (const Case& c : cases) {
    for (int tab : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << c.width << " px, tab " << tab);
      // From the second tab on, the shell already has this width, so the pane has to go because of
      // the switch itself, without help from a resize.
      app_.router().switchBranch(tab);
      resize(c.width);
      EXPECT_EQ(shell().wideLayout(), c.wide);
      // isVisibleTo asks about visibility relative to the shell, so the result does not depend on
      // the window really being on screen.
      EXPECT_EQ(shell().tabBar()->isVisibleTo(&shell()), !c.wide);
      EXPECT_EQ(shell().sidebar()->isVisibleTo(&shell()), c.wide);
      if (c.wide) {
        EXPECT_EQ(shell().sidebar()->width(), c.sidebar);
      }
      const bool pane = c.pane_on_home && tab == 0;
      EXPECT_EQ(shell().paneShown(), pane);
      // pane() starts out null, so a pane that was not built counts the same as a hidden one.
      EXPECT_EQ(shell().pane() && shell().pane()->isVisibleTo(&shell()), pane);
      // The container gets what the sidebar and pane leave: at 1100 that is 1100 - 232 - 360 = 508
      // on Home and 868 on the other tabs.
      const int content = c.width - (c.wide ? c.sidebar : 0) - (pane ? MainShell::kPaneWidth : 0);
      EXPECT_EQ(shell().container()->width(), content);
    }
  }
}

TEST_F(MainShellTest, RightToLeftMirrorsTheFrame) {
  shell().setLayoutDirection(Qt::RightToLeft);
  app_.router().switchBranch(0);
  resize(1100);
  // Mirrored, the sidebar takes x 868 to 1100, the pane sits at the left edge, and the content
  // fills the 508 pixels between them.
  EXPECT_EQ(shell().sidebar()->geometry(), QRect(1100 - 232, 0, 232, 700));
  EXPECT_EQ(shell().pane()->geometry(), QRect(0, 0, MainShell::kPaneWidth, 700));
  EXPECT_EQ(shell().container()->x(), MainShell::kPaneWidth);
  // The sidebar's block leads with its flag on the right as well.
  SidebarConnectionStatus* block = shell().connectionStatus();
  // QRect::right() is x + width - 1, hence the + 1; the badge keeps a 12 pixel inset from the
  // right edge.
  EXPECT_EQ(block->badge()->geometry().right() + 1, block->width() - 12);
  shell().setLayoutDirection(Qt::LeftToRight);
  // No resize happens here, so the block has to move its badge on the direction change alone.
  EXPECT_EQ(block->badge()->x(), 12);
}

TEST_F(MainShellTest, BackOffHomeLeadsHomeAndIsLogged) {
  test_support::LogTail tail;
  app_.router().switchBranch(2);
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Left, Qt::AltModifier);
  QCoreApplication::sendEvent(&shell(), &back);
  EXPECT_EQ(app_.router().currentBranch(), 0);
  EXPECT_FALSE(shell().handleBack()) << "on Home the back action is not taken";
  // Two back actions were made, but the one on Home was not taken and must leave no line, so
  // exactly one entry is expected.
  EXPECT_EQ(tail.matching(QStringLiteral("ZDL-1447")), (QStringList{"ZDL-1447: back on tab 2 → Home"}));
}

TEST_F(MainShellTest, EveryBackInputLeadsHomeFromAnotherTab) {
  // Returns a std::function so that the key inputs and the mouse lambda fit the same table field;
  // k and m are captured by value because they are gone when the result is called.
  const auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    return std::function<void(QWidget*)>([k, m](QWidget* to) {
      QKeyEvent press(QEvent::KeyPress, k, m);
      QCoreApplication::sendEvent(to, &press);
    });
  };
  const struct {
    const char* name;
    std::function<void(QWidget*)> send;
  } inputs[] = {
      {"Escape", key(Qt::Key_Escape)},
      {"Alt+Left", key(Qt::Key_Left, Qt::AltModifier)},
      {"Back key", key(Qt::Key_Back)},
      {"mouse back button",
       [](QWidget* to) {
         QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), to->mapToGlobal(QPointF(5, 5)), Qt::BackButton,
                           Qt::BackButton, Qt::NoModifier);
         QCoreApplication::sendEvent(to, &press);
       }},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    // Each input ends on Home, so the tab is set again; otherwise the next input would pass
    // without doing anything.
    app_.router().switchBranch(1);
    input.send(&shell());
    EXPECT_EQ(app_.router().currentBranch(), 0);
  }
  // Left alone, or with another modifier, is no back action.
  app_.router().switchBranch(1);
  key(Qt::Key_Left)(&shell());
  key(Qt::Key_Left, Qt::ControlModifier)(&shell());
  EXPECT_EQ(app_.router().currentBranch(), 1);
}

TEST_F(MainShellTest, AFocusedTextInputTakesTheBackKeysFirst) {
  app_.router().switchBranch(1);
  QStringList searched;
  auto* search = new kit::SearchField(QStringLiteral("Search"), QStringLiteral("Clear"),
                                      [&searched](const QString& text) { searched << text; });
  search->setParent(app_.router().top());
  search->show();
  search->setFocus();
  QLineEdit* edit = search->lineEdit();
  // focusWidget() reports the window's focus child even when the window is not active. The rest of
  // the test means nothing without this focus, so it stops here if it is missing.
  ASSERT_EQ(app_.window().focusWidget(), edit);
  QTest::keyClicks(edit, QStringLiteral("Germ"));
  // Keys go to the edit itself; one that it ignores climbs through its parents, which is how it
  // can reach the shell.
  const auto press = [edit](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, k, m);
    QCoreApplication::sendEvent(edit, &event);
  };
  // The search field clears itself; the tab stays.
  press(Qt::Key_Escape);
  EXPECT_EQ(search->text(), "");
  EXPECT_EQ(searched.last(), "");
  EXPECT_EQ(app_.router().currentBranch(), 1);
  // The field is empty by now, yet Escape still must not leave the tab while the input has focus.
  press(Qt::Key_Escape);
  press(Qt::Key_Left, Qt::AltModifier);
  QMouseEvent back_button(QEvent::MouseButtonPress, QPointF(5, 5), shell().mapToGlobal(QPointF(5, 5)), Qt::BackButton,
                          Qt::BackButton, Qt::NoModifier);
  // This press goes to the shell directly, past the edit, so the tab stays because of the shell's
  // own look at the focus and not because the edit took the event.
  QCoreApplication::sendEvent(&shell(), &back_button);
  EXPECT_EQ(app_.router().currentBranch(), 1);
  // The Back key stays Back.
  press(Qt::Key_Back);
  EXPECT_EQ(app_.router().currentBranch(), 0);
}

TEST_F(MainShellTest, AnOpenPopupTakesEscapeBeforeTheShell) {
  app_.router().switchBranch(2);
  auto* popup = new kit::AppPopup({.title = QStringLiteral("Open")});
  std::vector<std::optional<QVariant>> results;
  kit::PopupRoute* route =
      kit::AppPopup::show(&shell(), popup, [&results](std::optional<QVariant> r) { results.push_back(r); });
  // Ends the opening animation, so that Escape meets a fully open popup.
  route->animation().setCurrentTime(route->animation().duration());
  // Keys go where the window's focus is: the popup took it from the shell.
  QWidget* focus = app_.window().focusWidget();
  ASSERT_TRUE(focus == route || route->isAncestorOf(focus)) << (focus ? focus->metaObject()->className() : "none");
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(focus, &escape);
  route->animation().setCurrentTime(route->animation().duration());
  EXPECT_EQ(results.size(), 1U);
  EXPECT_EQ(app_.router().currentBranch(), 2) << "the popup closed; the tab stayed";
}

// The account holder as the shell reads it.
class FakeAccount final : public StateHolder<AccountState> {
 public:
  FakeAccount() : StateHolder("AccountCubit", AccountState{}) {}
  // Copies the state and sets one field, so the rest is kept. The shell answers during this call:
  // handled() runs inside it, and the reason is already cleared when it returns.
  void end(SessionEndReason reason) {
    AccountState next = state();
    next.session_ended = reason;
    emitState(std::move(next));
  }
  // Clearing the reason makes a later end() with the same reason a change again, which is what
  // lets a second popup be expected.
  void handled() {
    ++handled_count;
    AccountState next = state();
    next.session_ended.reset();
    emitState(std::move(next));
  }
  void setDeleting(bool deleting) {
    AccountState next = state();
    next.is_deleting_account = deleting;
    emitState(std::move(next));
  }
  int handled_count = 0;
};

class ShellAccountTest : public MainShellTest {
 protected:
  ShellAccountTest() {
    // The shell keeps a reference to account_ and callbacks that capture this fixture. Members are
    // initialised before the constructor body runs, so account_ is ready to be followed here.
    shell().followAccount({.state = account_,
                           .session_end_handled = [this] { account_.handled(); },
                           .contact_support = [this]() -> Task<bool> {
                             ++contacts_;
                             // Read when the coroutine body runs, so a test can change the answer
                             // between popups without calling followAccount again.
                             const bool opens = mail_opens_;
                             co_return opens;
                           },
                           .support_email = QStringLiteral("help@example.org")});
  }
  // The popups still open, each brought fully in.
  QList<kit::PopupRoute*> open() {
    QList<kit::PopupRoute*> routes;
    for (auto* r : app_.window().findChildren<kit::PopupRoute*>()) {
      // A closing route may still be a child of the window; counting it would spoil checks for no
      // open popup made straight after a press.
      if (r->closing()) continue;
      r->animation().setCurrentTime(r->animation().duration());
      routes << r;
    }
    return routes;
  }
  static kit::AppPopup* card(kit::PopupRoute* route) { return qobject_cast<kit::AppPopup*>(route->card()); }
  // Finds the button by its accessible name; the last match wins. The ASSERT leaves just this
  // helper, so the test itself goes on after a missing button.
  static void press(kit::PopupRoute* route, const QString& label) {
    kit::Pressable* button = nullptr;
    for (auto* p : route->card()->findChildren<kit::Pressable*>()) {
      if (p->accessibleName() == label) button = p;
    }
    ASSERT_NE(button, nullptr) << label.toStdString();
    button->tap();
    // Takes the closing animation to its end, so that follow-ups waiting for it have run before
    // the caller's checks.
    route->animation().setCurrentTime(route->animation().duration());
  }
  FakeAccount account_;
  bool mail_opens_ = false;
  int contacts_ = 0;
  const l10n::AppLocalizations en_ = l10n::englishAppLocalizations();
};

TEST_F(ShellAccountTest, TheDeviceLimitPopupShowsOncePerArrivalAndLogInGoesOverTheShell) {
  account_.end(SessionEndReason::kDeviceLimit);
  auto routes = open();
  ASSERT_EQ(routes.size(), 1);
  EXPECT_EQ(account_.handled_count, 1);
  EXPECT_FALSE(account_.state().session_ended) << "handled at once";
  EXPECT_EQ(card(routes[0])->accessibleName(), en_.deviceLimitTitle());
  EXPECT_EQ(card(routes[0])->accessibleDescription(), en_.deviceLimitMessage());
  EXPECT_EQ(card(routes[0])->cardWidth(), 316);
  // Other changes of the account open nothing.
  account_.setDeleting(true);
  // Still one popup: a state change that carries no ended session must not open another.
  EXPECT_EQ(open().size(), 1);

  press(routes[0], en_.deviceLimitAction());
  EXPECT_EQ(open().size(), 0);
  EXPECT_EQ(app_.router().currentPath(), "/login");
  EXPECT_TRUE(app_.router().canPop()) << "the shell stays underneath";
  app_.router().pop();
  EXPECT_EQ(app_.router().currentPath(), "/home");

  // The same reason again, once handled, is a new arrival.
  account_.end(SessionEndReason::kDeviceLimit);
  EXPECT_EQ(open().size(), 1);
  EXPECT_EQ(account_.handled_count, 2);
}

TEST_F(ShellAccountTest, AnExpiredSessionShowsNothing) {
  account_.end(SessionEndReason::kExpired);
  EXPECT_EQ(open().size(), 0);
  // The reason is acknowledged even though no popup is shown for it.
  EXPECT_EQ(account_.handled_count, 1);
}

TEST_F(ShellAccountTest, AFollowUpIsSkippedOnceTheShellIsGone) {
  account_.end(SessionEndReason::kDeviceLimit);
  auto routes = open();
  ASSERT_EQ(routes.size(), 1);
  // The popup stays open after its shell is left, so its answer arrives with no shell to put the
  // login page over; the path must remain /welcome.
  app_.router().go(QStringLiteral("/welcome"));
  press(routes[0], en_.deviceLimitAction());
  EXPECT_EQ(app_.router().currentPath(), "/welcome");
}

TEST_F(ShellAccountTest, TheAccessBlockedPopupLogsItsAnswerAndFallsBackToTheClipboard) {
  const QString email = QStringLiteral("help@example.org");
  const struct {
    const char* name;
    bool contact;  // contact support, else close
    bool mail_opens;
    int contacts;
    bool copied;
  } cases[] = {
      {"closed", false, true, 0, false},
      {"mail app opened", true, true, 1, false},
      {"no mail app", true, false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogTail tail;
    // A known text makes an untouched clipboard distinguishable from one that received the
    // address.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    mail_opens_ = c.mail_opens;
    contacts_ = 0;
    account_.end(SessionEndReason::kBlocked);
    auto routes = open();
    ASSERT_EQ(routes.size(), 1);
    EXPECT_EQ(card(routes[0])->accessibleName(), en_.accessBlockedTitle());
    EXPECT_EQ(card(routes[0])->accessibleDescription(), en_.accessBlockedMessage(email));
    EXPECT_EQ(card(routes[0])->cardWidth(), 316);
    press(routes[0], c.contact ? en_.settingsContactSupport() : en_.commonClose());
    EXPECT_EQ(
        tail.matching(QStringLiteral("Q4Q-2025 access blocked pop-up closed")),
        (QStringList{
            QStringLiteral("Q4Q-2025 access blocked pop-up closed, contact=%1").arg(c.contact ? "true" : "false")}));
    EXPECT_EQ(contacts_, c.contacts);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied ? email : QStringLiteral("before"));
    routes = open();
    ASSERT_EQ(routes.size(), c.copied ? 1 : 0);
    if (c.copied) {
      EXPECT_EQ(card(routes[0])->accessibleName(), en_.settingsSupportCopiedTitle());
      EXPECT_EQ(card(routes[0])->accessibleDescription(), en_.settingsSupportCopiedMessage(email));
      press(routes[0], en_.commonClose());
      EXPECT_EQ(open().size(), 0);
    }
  }
}

TEST_F(MainShellTest, TheSidebarBlockShowsTheStatusInItsColour) {
  const struct {
    ConnectionStatus status;
    QRgb color;
    const char* text;
  } cases[] = {
      {ConnectionStatus::kDisconnected, 0xFF8E8E93, "Not connected"},
      {ConnectionStatus::kDisconnecting, 0xFF8E8E93, "Not connected"},
      {ConnectionStatus::kConnecting, 0xFFFFCC4D, nullptr},
      {ConnectionStatus::kConnected, 0xFF34C759, nullptr},
      {ConnectionStatus::kFailed, 0xFFFF453A, nullptr},
  };
  SidebarConnectionStatus* block = shell().connectionStatus();
  QStringList texts;
  for (const auto& c : cases) {
    EXPECT_EQ(statusColor(c.status), c.color);
    block->setConnection({c.status, std::nullopt, {}});
    // Statuses without a text here are checked through the count of distinct texts below.
    if (c.text) {
      EXPECT_EQ(block->statusText(), c.text);
    }
    EXPECT_EQ(block->accessibleName(), block->statusText());
    texts << block->statusText();
  }
  texts.removeDuplicates();
  // Five statuses give four texts, since disconnecting reads like disconnected; the other three
  // must differ from that and from each other.
  EXPECT_EQ(texts.size(), 4);
}

TEST_F(MainShellTest, UnderReducedMotionTabsSwitchAtOnceAndHiddenTabsKeepTheirPages) {
  // Set before the first switch, so that the 420 ms fade is skipped and visibility can be checked
  // at once.
  kit::motionSettingsFor(&app_.window())->setReduced(true);
  QWidget* home = app_.router().branch(0);
  app_.router().switchBranch(1);
  EXPECT_FALSE(home->isVisible());
  EXPECT_TRUE(app_.router().branch(1)->isVisible());
  EXPECT_TRUE(app_.router().branch(1)->testAttribute(Qt::WA_TransparentForMouseEvents) == false);
  EXPECT_TRUE(home->testAttribute(Qt::WA_TransparentForMouseEvents));
  app_.router().switchBranch(0);
  // The same pointer as before shows that the tab's navigator was kept, not rebuilt.
  EXPECT_EQ(app_.router().branch(0), home);
  EXPECT_TRUE(home->isVisible());
  EXPECT_FALSE(app_.router().branch(1)->isVisible());
}

TEST(BrokenWidgetViewTest, EnglishAndTextsOnlyWhenThereIsRoom) {
  // The app runs in German, so the English name below cannot come from the app's language.
  App app(App::Options{.preferred_languages = {QStringLiteral("de")}}, std::make_unique<FakeStartupServices>());
  ASSERT_EQ(app.language(), "de");
  int home = 0;
  BrokenWidgetView view([&home] { ++home; });
  EXPECT_EQ(view.accessibleName(), "Something went wrong");
  EXPECT_EQ(view.layoutDirection(), Qt::LeftToRight);
  // Width stays the same, so height alone decides; the limit itself already counts as enough room.
  view.resize(300, BrokenWidgetView::kTextsFrom - 1);
  EXPECT_FALSE(view.showsTexts());
  view.resize(300, BrokenWidgetView::kTextsFrom);
  EXPECT_TRUE(view.showsTexts());
}

}  // namespace
}  // namespace orv::ui
