/*
 * Drives the settings holder through fake ports and checks its state, what it stores, what it
 * sends to the tunnel service, and what it logs and reports. Coroutines are started detached and
 * run until a fake leaves them waiting; the test then resolves the pending answer and looks at the
 * result straight away, with no event loop in between. Tests of the one-shot actions build their
 * own holder, with just the port they exercise filled in.
 */
#include "ui/features/settings/settings_holder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/features/settings/settings_fakes.h"

namespace orv::ui::settings {
namespace {

class SettingsHolderTest : public ::testing::Test {
 protected:
  // Runs onInit right away, so a test must set up store_ and permission_ first. The holder keeps
  // references to the fixture's fakes and must be gone before they are.
  std::unique_ptr<SettingsHolder> make() {
    auto holder = std::make_unique<SettingsHolder>(store_, vpn_, permission_, analytics_,
                                                   [this](const QString& l) { logs_ << l; });
    spawnDetached("init", holder->onInit());
    return holder;
  }
  void toggle(SettingsHolder& holder, bool on) { spawnDetached("toggle", holder.setKillSwitch(on)); }

  FakeSettingsStore store_;
  FakeKillSwitch vpn_;
  FakePermission permission_;
  FakeAnalytics analytics_;
  QStringList logs_;
};

// Toggles on, off, on: the first is sent and the other two wait. A turn sends the setting as it
// stands when the turn comes, so the queued off goes out as true and the service sees true, true,
// true.
TEST_F(SettingsHolderTest, QuickTogglesQueueAndApplyTheNewestValue) {
  auto holder = make();
  toggle(*holder, true);
  toggle(*holder, false);
  toggle(*holder, true);
  EXPECT_EQ(vpn_.applied, std::vector<bool>{true}) << "one application at a time";
  EXPECT_TRUE(holder->state().settings.kill_switch);
  EXPECT_EQ(store_.saves.size(), 3u) << "every toggle is stored at once";
  EXPECT_TRUE(holder->state().kill_switch_pending);

  // An answer resumes the waiting change inside resolve and lets the next one out, so the answers
  // have to be given in order.
  vpn_.answers[0]->resolve(kOk);
  vpn_.answers[1]->resolve(kOk);
  EXPECT_TRUE(holder->state().kill_switch_pending) << "one still out";
  vpn_.answers[2]->resolve(kOk);
  EXPECT_FALSE(holder->state().kill_switch_pending);
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(vpn_.applied, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(store_.stored.kill_switch);
  EXPECT_EQ(logs_.filter("Q4Q-1758: Kill Switch true applied").size(), 3);
  EXPECT_EQ(analytics_.events.filter("setting_changed").size(), 3);
}

// Plays each case's toggles with their answers, then compares the shown and the stored value. With
// off stored, on accepted and off refused, the fallback is on, the last value the service took;
// with both refused it is the stored off.
TEST_F(SettingsHolderTest, RefusalRollsBack) {
  const struct {
    const char* name;
    bool stored_before;
    std::vector<bool> toggles;
    std::vector<bool> answers_ok;  // one per application, in order
    bool shown_after;
    std::optional<bool> in_effect = std::nullopt;  // what the service says it has afterwards
  } cases[] = {
      // First toggle of an instance: back to what was stored before it.
      {"first refused, was off", false, {true}, {false}, false},
      {"first refused, was on", true, {false}, {false}, true},
      // Later: back to what the service last accepted.
      {"accepted then refused", false, {true, false}, {true, false}, true},
      {"refused twice", false, {true, false}, {false, false}, false},
      // The service says it has the change after all: shown as it has it.
      {"refused, carried out after all", false, {true}, {false}, true, true},
      {"refused, the service agrees", true, {false}, {false}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are replaced in place because the holder binds to the fixture's members by
    // reference; the previous case's holder was destroyed at the end of its pass.
    store_ = FakeSettingsStore{};
    store_.stored.kill_switch = c.stored_before;
    vpn_ = FakeKillSwitch{};
    vpn_.in_effect = c.in_effect;
    auto holder = make();
    for (size_t i = 0; i < c.toggles.size(); ++i) {
      toggle(*holder, c.toggles[i]);
      vpn_.answers[i]->resolve(c.answers_ok[i] ? Result<>(kOk) : Result<>(Err{Failure::platform("denied")}));
    }
    EXPECT_EQ(holder->state().settings.kill_switch, c.shown_after);
    EXPECT_EQ(store_.stored.kill_switch, c.shown_after);
    EXPECT_EQ(holder->state().kill_switch_failed, !c.answers_ok.back());
    EXPECT_FALSE(holder->state().kill_switch_pending);
    // A refusal makes the holder ask the service once what it has: "refused twice" expects two
    // reads, and an accepted change adds none.
    EXPECT_EQ(vpn_.reads, static_cast<int>(std::count(c.answers_ok.begin(), c.answers_ok.end(), false)));
  }
  EXPECT_TRUE(logs_.contains("ZDL-1453: kill switch true not applied: PlatformFailure(denied) → back to false"))
      << logs_.join("\n").toStdString();
}

// The refusal arrives after close. The rollback must still reach the store, or the next start
// would show a value the service never took, while listeners hear nothing more.
TEST_F(SettingsHolderTest, RefusalWhileClosingStillSavesButEmitsNothing) {
  auto holder = make();
  toggle(*holder, true);
  int emissions = 0;
  auto sub = holder->listen([&](const SettingsState&, const SettingsState&) { ++emissions; });
  holder->close();
  vpn_.answers[0]->resolve(Err{Failure::platform("denied")});
  EXPECT_FALSE(store_.stored.kill_switch);
  EXPECT_EQ(emissions, 0);
}

// One application is unanswered and another waits for its turn when the holder goes. The late
// answer must not let the queued change out, so the count stays at one.
TEST_F(SettingsHolderTest, DestroyedWithQueuedTogglesEndsCleanly) {
  auto holder = make();
  toggle(*holder, true);
  toggle(*holder, false);
  holder.reset();
  vpn_.answers[0]->resolve(kOk);
  EXPECT_EQ(vpn_.applied.size(), 1u);
}

// Stored on but denied by the system: init corrects both the state and the store. That correction
// is the single save counted below, so the refused request after it must add none.
TEST_F(SettingsHolderTest, NotificationsFollowTheSystem) {
  store_.stored.notifications = true;
  permission_.allowed = false;
  auto holder = make();
  EXPECT_FALSE(holder->state().settings.notifications);
  EXPECT_FALSE(store_.stored.notifications);

  spawnDetached("on", holder->setNotifications(true));
  EXPECT_TRUE(holder->state().notifications_blocked);
  EXPECT_FALSE(holder->state().settings.notifications);
  EXPECT_EQ(store_.saves.size(), 1u) << "a refused request stores nothing";
  EXPECT_EQ(logs_.back(), "ZDL-1451: notifications refused by the system → stays off");
}

// Keeps shareLogs waiting until the test resolves answer, which is what makes a second tap during
// the work possible.
class FakeDiagnostics final : public DiagnosticsPort {
 public:
  Task<Result<QString>> shareLogs() override {
    ++calls;
    return testing::pending(answer);
  }
  QString failureReason(const Failure& failure) const override { return failure.message(); }
  int calls = 0;
  std::shared_ptr<Pending<Result<QString>>> answer = newPending<Result<QString>>();
};

// Taps twice while the first share is pending, then settles it. Not-found and platform failures
// raise the same flag, and the event carries the failure's reason.
TEST_F(SettingsHolderTest, ShareLogsRefusesReentryAndFlagsEveryFailure) {
  const struct {
    const char* name;
    Result<QString> answer;
    bool failed;
    const char* event;
  } cases[] = {
      {"shared", Ok<QString>{"shared"}, false, "share_logs result=shared"},
      {"no log file", Err{Failure::notFound("No log file")}, true, "share_logs result=No log file"},
      {"platform", Err{Failure::platform("no share sheet")}, true, "share_logs result=no share sheet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, because its answer is settled once; declared before the holder, so
    // the holder pointing to it is destroyed first.
    FakeDiagnostics diagnostics;
    analytics_.events.clear();
    SettingsHolder holder(store_, vpn_, permission_, analytics_, [this](const QString& l) { logs_ << l; },
                          {.diagnostics = &diagnostics});
    spawnDetached("share", holder.shareLogs());
    spawnDetached("share again", holder.shareLogs());
    EXPECT_EQ(diagnostics.calls, 1);
    EXPECT_EQ(logs_.back(), "Settings: share logs tapped again while preparing, ignored");
    EXPECT_TRUE(holder.state().is_sharing_logs);
    diagnostics.answer->resolve(c.answer);
    EXPECT_FALSE(holder.state().is_sharing_logs);
    EXPECT_EQ(holder.state().share_logs_failed, c.failed);
    EXPECT_EQ(analytics_.events, QStringList{c.event});
  }
}

class FakeSupport final : public SupportContactPort {
 public:
  Task<bool> compose() override { co_return opened; }
  bool opened = false;
};

// A mail window that did not open raises the flag on which the page copies the address, and the
// event says copied instead of mail.
TEST_F(SettingsHolderTest, SupportWithoutMailAppAsksForTheCopyFallback) {
  for (const bool opened : {true, false}) {
    FakeSupport support;
    support.opened = opened;
    SettingsHolder holder(store_, vpn_, permission_, analytics_, [this](const QString& l) { logs_ << l; },
                          {.support = &support});
    spawnDetached("support", holder.contactSupport());
    EXPECT_EQ(holder.state().support_mail_unavailable, !opened);
    EXPECT_EQ(analytics_.events.back(), opened ? "support_contact result=mail" : "support_contact result=copied");
  }
}

class CountingVersion final : public AppInfoPort {
 public:
  Task<QString> version() override {
    ++reads;
    QString copy = text;
    co_return copy;
  }
  QString text = "1.4.0 (88)";
  int reads = 0;
};

// The text changes between two inits; the first value and a count of one show that the second init
// did not ask again.
TEST_F(SettingsHolderTest, VersionIsReadOnceAndKept) {
  CountingVersion version;
  SettingsHolder holder(store_, vpn_, permission_, analytics_, [](const QString&) {}, {.app_info = &version});
  spawnDetached("init", holder.onInit());
  EXPECT_EQ(holder.state().app_version, "1.4.0 (88)");
  version.text = "2.0.0 (1)";
  spawnDetached("init again", holder.onInit());
  EXPECT_EQ(holder.state().app_version, "1.4.0 (88)");
  EXPECT_EQ(version.reads, 1);
}

class FakeAccountPage final : public AccountPagePort {
 public:
  Task<std::optional<QString>> webLoginToken() override {
    ++token_requests;
    return testing::pending(token);
  }
  std::optional<QUrl> manageAccountUri(const QString& language, const std::optional<QString>& t) const override {
    if (!site) return std::nullopt;
    QUrl url("https://example.org/" + language + "/account");
    // The token travels in the query, so logging the address would log the token too.
    if (t) url.setQuery("loginToken=" + *t);
    return url;
  }
  Task<bool> open(QUrl url) override {
    opened << url.toString();
    co_return true;
  }
  bool site = true;
  int token_requests = 0;
  QStringList opened;
  std::shared_ptr<Pending<std::optional<QString>>> token = newPending<std::optional<QString>>();
};

// The second call comes while the token request is out and is dropped, which the single request
// and the exact log lines show. A missing token is reported as signed_in=no; without a site
// nothing is opened.
TEST_F(SettingsHolderTest, ManageAccountOpensOnceAndNeverLogsTheToken) {
  const struct {
    const char* name;
    std::optional<QString> token;
    bool site;
    const char* event;
    QStringList lines;
  } cases[] = {
      {"token and site",
       QString("secret-token"),
       true,
       "manage_account_open signed_in=yes",
       {"Q4Q-1704 manage account: token=minted, site=true", "Q4Q-1704 manage account: browser opened=true"}},
      {"no site",
       std::nullopt,
       false,
       "manage_account_open signed_in=no",
       {"Q4Q-1704 manage account: token=none, site=false",
        "Q4Q-1704 manage account: WEBSITE_URL not set → nothing to open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccountPage page;
    page.site = c.site;
    QStringList lines;
    analytics_.events.clear();
    SettingsHolder holder(store_, vpn_, permission_, analytics_, [&](const QString& l) { lines << l; },
                          {.account_page = &page});
    spawnDetached("open", holder.openManageAccount("de"));
    spawnDetached("open again", holder.openManageAccount("de"));
    EXPECT_TRUE(holder.state().is_opening_account);
    EXPECT_EQ(page.token_requests, 1);
    page.token->resolve(c.token);
    EXPECT_FALSE(holder.state().is_opening_account);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(analytics_.events, QStringList{c.event});
    EXPECT_EQ(page.opened.size(), c.site ? 1 : 0);
    for (const QString& l : lines) EXPECT_FALSE(l.contains("secret-token"));
  }
}

}  // namespace
}  // namespace orv::ui::settings
