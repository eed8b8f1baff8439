/*
 * Drives a SettingsPage on top of a SettingsHolder whose store, tunnel, account and clock are
 * fakes, and reads the outcome from accessible names, shown values, popups and the toast. A test
 * sets the fakes, calls open(), taps a row or button, calls settle(), and checks what reached the
 * fakes and what the page shows. Answers of the kill switch and of the account deletion stay
 * pending until the test resolves them, so the state in between can be checked too. The fakes live
 * as long as the fixture while open() replaces the window and the holder, so in table tests each
 * case starts from what the case before left in the fakes.
 */
#include "ui/features/settings/settings_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "ui/features/settings/settings_fakes.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::settings {
namespace {

using namespace std::chrono_literals;

// Stands in for the mail app. With opens left false, compose() reports that no mail could be
// started, which leads the page to copy the address instead; the call is counted in both cases.
class FakeSupport final : public SupportContactPort {
 public:
  Task<bool> compose() override {
    ++composed;
    co_return opens;
  }
  bool opens = false;
  int composed = 0;
};

class FakeDiagnostics final : public DiagnosticsPort {
 public:
  // Sharing fails on each call, so a tap on the share row leads straight to the failure popup.
  Task<Result<QString>> shareLogs() override { co_return Err{Failure::notFound("No log file")}; }
  QString failureReason(const Failure&) const override { return "not_found"; }
};

// The version text is set before open(); an empty one means the version is unknown and the page
// leaves its row out.
class FakeAppInfo final : public AppInfoPort {
 public:
  Task<QString> version() override {
    QString copy = version_text;
    co_return copy;
  }
  QString version_text;
};

// Holds the fakes, the settings holder and the window for one test. GoogleTest makes a new fixture
// per test, so nothing carries over between tests, only between the cases inside one.
class SettingsPageTest : public ::testing::Test {
 protected:
  SettingsPage* open(QSize window_size = {390, 800}, std::optional<int> page_width = std::nullopt) {
    // The window goes first because it owns the page, and the page still uses the holder while it
    // is being destroyed. The old holder goes before the new one is made, so two holders never
    // work on the same fakes.
    window_.reset();
    holder_.reset();
    holder_ = std::make_unique<SettingsHolder>(
        store_, vpn_, permission_, analytics_, [](const QString&) {},
        SettingsActions{.diagnostics = &diagnostics_,
                        .support = &support_,
                        .app_info = &app_info_,
                        .share = nullptr,
                        .account_page = nullptr});
    // The page gets its window as parent instead of being a window itself, so that its width can
    // differ from the window's.
    window_ = std::make_unique<QWidget>();
    window_->resize(window_size);
    // The window deletes the page through Qt's parent ownership. The push function records the
    // location and calls on_closed at once, as if the pushed page had been popped immediately. No
    // test here taps the rating row, so its holder factory stays empty; calling an empty
    // std::function would throw.
    auto* page = new SettingsPage(
        {.holder = *holder_,
         .account = account_,
         .account_actions = actions_,
         .texts = texts_,
         .clock = clock_,
         .push =
             [this](const QString& location, std::function<void()> on_closed) {
               pushed_ << location;
               if (on_closed) on_closed();
             },
         .new_protocol_holder = [this] { return std::make_unique<ProtocolHolder>(store_, analytics_); },
         .new_rate_holder = nullptr},
        window_.get());
    // Sized before the window is shown, so the first layout already has the final width. Without
    // page_width the page is as wide as its window.
    page->resize(page_width.value_or(window_size.width()), window_size.height());
    window_->show();
    settle();
    return page;
  }
  // Takes the page or a single group as root. Visibility is judged relative to that root, so rows
  // hidden inside it are left out whatever the state of the window. The titles keep the order of
  // findChildren, which the account group test compares.
  QStringList rowTitles(QWidget* page) const {
    QStringList out;
    for (auto* row : page->findChildren<kit::ListRow*>()) {
      if (row->isVisibleTo(page)) out << row->accessibleName();
    }
    return out;
  }
  // Returns the first row with this title, hidden ones included, or null when there is none. Tests
  // that use the result directly need the row to exist.
  kit::ListRow* row(QWidget* page, const QString& title) const {
    for (auto* r : page->findChildren<kit::ListRow*>()) {
      if (r->accessibleName() == title) return r;
    }
    return nullptr;
  }
  // Searches the whole window, since a popup need not be a child of the page. Routes already
  // closing are skipped, so a popup just answered no longer counts while its animation runs.
  QList<kit::PopupRoute*> openPopups() const {
    QList<kit::PopupRoute*> out;
    for (auto* r : window_->findChildren<kit::PopupRoute*>()) {
      if (!r->closing()) out << r;
    }
    return out;
  }
  // Presses the button of the newest popup and lets it close.
  void answer(const QString& label) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. The animation is set
    // to its full duration by hand before and after the tap, so no real time has to pass. If
    // several pressables carry the label, the last one found is tapped.
    auto routes = openPopups();
    ASSERT_FALSE(routes.isEmpty());
    kit::PopupRoute* route = routes.last();
    route->animation().setCurrentTime(route->animation().duration());
    kit::Pressable* button = nullptr;
    for (auto* p : route->findChildren<kit::Pressable*>()) {
      if (p->accessibleName() == label) button = p;
    }
    ASSERT_NE(button, nullptr) << label.toStdString();
    button->tap();
    route->animation().setCurrentTime(route->animation().duration());
    settle();
  }
  static Account someone() { return {"uid-1", "ann@example.org", 5, 2}; }

  FakeSettingsStore store_;
  FakeKillSwitch vpn_;
  FakePermission permission_;
  FakeAnalytics analytics_;
  FakeSupport support_;
  FakeDiagnostics diagnostics_;
  FakeAppInfo app_info_;
  FakeAccount account_;
  FakeAccountActions actions_;
  FakeClock clock_;
  const l10n::AppLocalizations texts_ = l10n::englishAppLocalizations();
  QStringList pushed_;
  std::unique_ptr<SettingsHolder> holder_;
  // Declared after the holder and the fakes because members are destroyed in reverse order: the
  // window and its page go first, then the holder, then what the holder refers to.
  std::unique_ptr<QWidget> window_;
};

TEST_F(SettingsPageTest, RowsFollowTheAccountAndTheVersion) {
  const auto& t = texts_;
  const struct {
    const char* name;
    bool signed_in;
    // The signed-out case has to come first: the loop only ever signs in, and account_ keeps its
    // value from one case to the next.
    QString version;
  } cases[] = {{"signed out, no version", false, ""}, {"signed in, version known", true, "1.4.0 (88)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_info_.version_text = c.version;
    if (c.signed_in) account_.set({someone(), std::nullopt, false});
    SettingsPage* page = open();
    const QStringList titles = rowTitles(page);
    EXPECT_EQ(titles.contains(t.settingsPremiumNoAccount()), !c.signed_in);
    EXPECT_EQ(titles.contains("ann@example.org"), c.signed_in);
    EXPECT_EQ(titles.contains(t.settingsManageAccount()), c.signed_in);
    EXPECT_EQ(titles.contains(t.settingsVersion()), !c.version.isEmpty());
    if (!c.version.isEmpty()) {
      // The version is wrapped in U+2066 and U+2069, the Unicode marks that isolate left-to-right
      // text, so its digits and brackets keep their order inside right-to-left text. "1.4.0 (88)"
      // is therefore shown with one invisible character on each side.
      EXPECT_EQ(row(page, t.settingsVersion())->shownValue(), QChar(0x2066) + c.version + QChar(0x2069));
    }
    for (const QString& never :
         {t.settingsAlwaysOn(), t.settingsAutoProtect(), t.settingsTrustedNetworks(), t.settingsSplitTunneling()}) {
      EXPECT_FALSE(titles.contains(never)) << never.toStdString();
    }
    for (const QString& always :
         {t.settingsKillSwitch(), t.settingsAutoConnect(), t.settingsProtocol(), t.settingsProtection(),
          t.settingsNotifications(), t.settingsRateUs(), t.settingsShareApp(), t.settingsUserAgreement(),
          t.settingsShareLogs(), t.settingsContactSupport()}) {
      EXPECT_TRUE(titles.contains(always)) << always.toStdString();
    }
    // The log out button is not a ListRow, so rowTitles() cannot report it and it is searched for
    // separately.
    bool log_out = false;
    for (auto* b : page->findChildren<kit::SecondaryButton*>()) log_out |= b->accessibleName() == t.settingsLogOut();
    EXPECT_EQ(log_out, c.signed_in);
    if (c.signed_in) {
      auto* who = row(page, "ann@example.org");
      EXPECT_FALSE(who->chevronShown()) << "the account row has no action";
    }
  }
}

TEST_F(SettingsPageTest, TheAccountGroupByAccountKind) {
  const auto& t = texts_;
  const struct {
    const char* name;
    bool accounts_enabled;
    std::optional<Account> account;
    QStringList rows;  // the account group's rows, in order
  } cases[] = {
      {"accounts off", false, std::nullopt, {}},
      // No registered account (anonymous, or no session at all): the invitation to sign up.
      {"no account", true, std::nullopt, {t.settingsPremiumNoAccount()}},
      {"registered", true, someone(), {"ann@example.org", t.settingsManageAccount()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actions_.accounts_enabled = c.accounts_enabled;
    account_.set({c.account, std::nullopt, false});
    pushed_.clear();
    SettingsPage* page = open();
    kit::ListGroup* group = nullptr;
    for (auto* g : page->findChildren<kit::ListGroup*>()) {
      if (g->isVisibleTo(page) && g->accessibleName() == t.settingsSectionAccount().toUpper()) group = g;
    }
    // The group must be missing exactly when the case lists no rows. With accounts off there is no
    // account either, yet the invitation to sign up must not appear, which the branch below
    // checks.
    ASSERT_EQ(group != nullptr, !c.rows.isEmpty());
    if (!group) {
      EXPECT_FALSE(rowTitles(page).contains(t.settingsPremiumNoAccount()));
      continue;
    }
    EXPECT_EQ(rowTitles(group), c.rows);
    kit::ListRow* first = row(group, c.rows.first());
    EXPECT_FALSE(first->chevronShown());
    // A missing account is what turns the first row into the invitation: it carries the pill, and
    // a tap on the row itself pushes the registration page. The registered account's row has no
    // pill.
    const bool sign_up = !c.account;
    auto* pill = first->findChild<kit::SilverPill*>();
    EXPECT_EQ(pill != nullptr, sign_up);
    if (sign_up) {
      EXPECT_EQ(pill->accessibleName(), t.settingsSignUp());
      first->tap();
      EXPECT_EQ(pushed_, QStringList{"/register?from=purchase"});
    }
  }
}

TEST_F(SettingsPageTest, SwitchesShowTheStoredValuesAndMoveWithTheHolder) {
  store_.stored.kill_switch = true;
  store_.stored.protocol = VpnProtocol::kIkev2;
  SettingsPage* page = open();
  auto* kill = qobject_cast<kit::SwitchRow*>(row(page, texts_.settingsKillSwitch()));
  ASSERT_NE(kill, nullptr);
  EXPECT_TRUE(kill->appSwitch()->value());
  EXPECT_EQ(row(page, texts_.settingsProtocol())->shownValue(), texts_.protocolIkev2());
  // The stored value is true, so the tap asks the tunnel for false. The switch moves at once and
  // stays busy until the answer below arrives; success then ends the busy state and keeps the new
  // value.
  kill->tap();
  settle();
  EXPECT_EQ(vpn_.applied, std::vector<bool>{false});
  EXPECT_FALSE(kill->appSwitch()->value());
  EXPECT_TRUE(kill->appSwitch()->busy()) << "asked, not yet carried out";
  EXPECT_EQ(row(page, texts_.settingsKillSwitch()), kill) << "a switch change does not rebuild the page";
  vpn_.answers[0]->resolve(kOk);
  EXPECT_FALSE(kill->appSwitch()->busy());
  EXPECT_FALSE(kill->appSwitch()->value());
}

TEST_F(SettingsPageTest, BackInTheForegroundTheStoredSettingsAreReadAgain) {
  SettingsPage* page = open();
  // Written to the store after the page has read it, so the page can only learn of it by reading
  // again.
  store_.stored.auto_connect = true;  // changed while the program was in the background
  auto* auto_connect = qobject_cast<kit::SwitchRow*>(row(page, texts_.settingsAutoConnect()));
  // The page starts out as active, so a second "active" is no change and triggers no read. Only
  // the step from inactive to active below does.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  settle();
  EXPECT_FALSE(auto_connect->appSwitch()->value()) << "still active: nothing to read";
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  settle();
  EXPECT_TRUE(auto_connect->appSwitch()->value());
}

// The popup says why: a service that refused, or one that is not running at all
// (then there is nothing to disconnect or restart for).
TEST_F(SettingsPageTest, KillSwitchRefusalOpensOnePopupAndShowsTheOldValue) {
  // Both failures are platform failures with similar text. Only the second carries the code
  // serviceUnavailable, and that selects the other message.
  struct Case {
    FailurePtr failure;
    QString message;
  };
  const Case cases[] = {
      {Failure::platform("kill switch arm: refused"), texts_.settingsKillSwitchFailedMessage()},
      {Failure::platform("kill switch arm: the Orvane VPN tunnel service is not running",
                         QStringLiteral("serviceUnavailable")),
       texts_.vpnErrorServiceUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure->toString().toStdString());
    // vpn_ outlives the cases, so old answers are dropped to make answers[0] the one this case's
    // tap creates.
    vpn_.answers.clear();
    SettingsPage* page = open();  // a new window: the last case's popup goes with the old
    row(page, texts_.settingsKillSwitch())->tap();
    settle();
    ASSERT_EQ(vpn_.answers.size(), 1u);
    vpn_.answers[0]->resolve(Err{c.failure});
    settle();
    // The flag is a one-time request from the holder to the page. Were it still set after the
    // popup opened, the next state change, such as the one onInit() causes below, would open a
    // second popup.
    EXPECT_FALSE(holder_->state().kill_switch_failed) << "the page took the request before opening the popup";
    ASSERT_EQ(openPopups().size(), 1);
    EXPECT_EQ(openPopups()[0]->card()->findChild<kit::PrimaryButton*>()->accessibleName(), texts_.commonClose());
    EXPECT_EQ(openPopups()[0]->card()->accessibleName(), texts_.settingsKillSwitchFailedTitle());
    EXPECT_EQ(openPopups()[0]->card()->accessibleDescription(), c.message);
    auto* kill = qobject_cast<kit::SwitchRow*>(row(page, texts_.settingsKillSwitch()));
    // The tap asked for true; the refusal brings the switch back to false.
    EXPECT_FALSE(kill->appSwitch()->value());
    spawnDetached("init", holder_->onInit());  // a later state must not open it again
    settle();
    EXPECT_EQ(openPopups().size(), 1);
  }
}

TEST_F(SettingsPageTest, NoMailAppCopiesTheAddressAndExplains) {
  SettingsPage* page = open();
  // Emptied first, so text left by an earlier test cannot satisfy the check below.
  QGuiApplication::clipboard()->clear();
  row(page, texts_.settingsContactSupport())->tap();
  settle();
  EXPECT_EQ(support_.composed, 1);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "help@example.org");
  ASSERT_EQ(openPopups().size(), 1);
}

TEST_F(SettingsPageTest, FailedLogShareOffersToContactSupport) {
  // With a mail app that opens, the contact button in the popup ends in compose() and not in the
  // copied address.
  support_.opens = true;
  SettingsPage* page = open();
  row(page, texts_.settingsShareLogs())->tap();
  settle();
  ASSERT_EQ(openPopups().size(), 1);
  answer(texts_.settingsContactSupport());
  EXPECT_EQ(support_.composed, 1);
}

TEST_F(SettingsPageTest, LogOutAsksFirstAndToastsAfter) {
  account_.set({someone(), std::nullopt, false});
  SettingsPage* page = open();
  // The button is looked up again on each press, so no pointer is kept from before a popup or a
  // rebuild of the page.
  auto press_log_out = [&] {
    for (auto* b : page->findChildren<kit::SecondaryButton*>()) {
      if (b->accessibleName() == texts_.settingsLogOut()) b->tap();
    }
    settle();
  };
  press_log_out();
  answer(texts_.commonCancel());
  EXPECT_EQ(actions_.sign_outs, 0);
  EXPECT_FALSE(page->toast()->text());

  press_log_out();
  auto routes = openPopups();
  ASSERT_EQ(routes.size(), 1);
  // Closing without a result must count as a refusal, just like the cancel button: the sign-out
  // count stays at 0.
  routes[0]->close(std::nullopt);  // dismissed
  routes[0]->animation().setCurrentTime(routes[0]->animation().duration());
  settle();
  EXPECT_EQ(actions_.sign_outs, 0);

  press_log_out();
  answer(texts_.settingsLogOut());
  EXPECT_EQ(actions_.sign_outs, 1);
  EXPECT_EQ(page->toast()->text(), texts_.settingsLoggedOutToast());
}

TEST_F(SettingsPageTest, FailedDeletionShowsItsPopupAndABusyLinkDoesNothing) {
  account_.set({someone(), std::nullopt, false});
  SettingsPage* page = open();
  // Looked up anew on each call, because a change of the account state may replace the widget.
  // Gives null when no visible link is found.
  auto link = [&]() -> kit::Pressable* {
    for (auto* p : page->findChildren<kit::Pressable*>()) {
      if (p->accessibleName() == texts_.settingsDeleteAccount() && p->isVisibleTo(page)) return p;
    }
    return nullptr;
  };
  link()->tap();
  settle();
  answer(texts_.settingsDeleteAccountConfirm());
  ASSERT_EQ(actions_.deletions, 1);
  // The test sets the busy state itself while the deletion's answer is still pending. In this
  // state a tap must not open a second confirmation.
  account_.set({someone(), std::nullopt, true});
  settle();
  EXPECT_FALSE(link()->tappable()) << "busy while the deletion runs";
  link()->tap();
  settle();
  EXPECT_TRUE(openPopups().isEmpty());
  // The answer false means the deletion failed. The page then opens a popup for it and shows no
  // toast.
  actions_.delete_answers[0]->resolve(false);
  settle();
  ASSERT_EQ(openPopups().size(), 1);
  EXPECT_FALSE(page->toast()->text());
}

TEST_F(SettingsPageTest, ASecondToastReplacesTheFirstAndRestartsItsTime) {
  SettingsPage* page = open();
  page->showToast("first");
  // The first toast would end at 3 s. The second replaces it at 2 s and so runs until 5 s: at 4 s
  // it is still shown, and at 5 s it is gone. A timer that was not restarted would already have
  // cleared the text at 4 s.
  clock_.advance(2s);
  page->showToast("second");
  clock_.advance(2s);
  EXPECT_EQ(page->toast()->text(), "second");
  clock_.advance(1s);
  EXPECT_FALSE(page->toast()->text());
}

TEST_F(SettingsPageTest, LayoutAndProtocolChoiceFollowTheWidth) {
  const struct {
    const char* name;
    QSize window;
    int page_width;
    bool wide;
    // Two widths decide separately: the page's own width sets the layout, the window's width
    // decides between popup and pushed page. Hence 540 inside 1100 gives the narrow layout but
    // still a popup, while 719 counts as narrow for both.
    bool popup;
  } cases[] = {
      {"phone", {390, 800}, 390, false, false},
      {"wide window", {1100, 800}, 1100, true, true},
      {"wide window, narrow content", {1100, 800}, 540, false, true},
      {"just under wide", {719, 800}, 719, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pushed_.clear();
    SettingsPage* page = open(c.window, c.page_width);
    EXPECT_EQ(page->wideLayout(), c.wide);
    row(page, texts_.settingsProtocol())->tap();
    settle();
    EXPECT_EQ(openPopups().size(), c.popup ? 1 : 0);
    // Exactly one of the two ways may be taken: either the popup opens or the location is pushed.
    EXPECT_EQ(pushed_.contains("/settings/protocol"), !c.popup);
    if (c.popup) {
      answer(texts_.commonDone());
      EXPECT_TRUE(openPopups().isEmpty());
    }
  }
}

TEST_F(SettingsPageTest, AfterTheProtocolPopupTheRowShowsTheNewChoice) {
  SettingsPage* page = open({1100, 800});
  row(page, texts_.settingsProtocol())->tap();
  settle();
  auto routes = openPopups();
  ASSERT_EQ(routes.size(), 1);
  // Finishes the opening animation before the rows inside the popup are tapped.
  routes[0]->animation().setCurrentTime(routes[0]->animation().duration());
  for (auto* r : routes[0]->findChildren<kit::ListRow*>()) {
    if (r->accessibleName() == texts_.protocolOpenVpn()) r->tap();
  }
  settle();
  answer(texts_.commonDone());
  // The popup's own ProtocolHolder writes the choice to the store, which it shares with the page's
  // SettingsHolder. The row check after this shows that the page has picked the new value up once
  // the popup closed.
  EXPECT_EQ(store_.stored.protocol, VpnProtocol::kOpenVpn);
  EXPECT_EQ(row(page, texts_.settingsProtocol())->shownValue(), texts_.protocolOpenVpn());
}

}  // namespace
}  // namespace orv::ui::settings
