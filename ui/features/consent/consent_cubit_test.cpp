/*
 * Checks the acceptance flow against a fake service and a fake clock. Each call to accept() runs
 * until the fake store sleeps, which lets a test look at the busy state, tap again or close the
 * cubit before it advances the clock. The results are then read from the state, the log lines and
 * the recorded calls.
 */
#include "ui/features/consent/consent_cubit.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <vector>

#include "ui/core/clock.h"

namespace orv::ui::consent {
namespace {

using namespace std::chrono_literals;

class FakeServices final : public ConsentServices {
 public:
  explicit FakeServices(Clock& clock) : clock_(clock) {}
  Task<Result<>> acceptConsent() override {
    // Counted before the wait, so the number covers attempts that have not finished or will fail.
    ++stores;
    // The coroutine stays suspended here until the test moves the clock by 50 ms.
    co_await sleepFor(clock_, 50ms);
    if (store_fails) co_return Err{Failure::platform("preferences.json: read-only file system")};
    co_return kOk;
  }
  void trackConsentAccepted() override { calls << "consent_accepted"; }
  void scheduleTrackingRequest() override { calls << "tracking"; }
  bool hasPendingLogIn() const override { return pending; }
  bool accountsEnabled() const override { return accounts; }
  void openTermsOfUse() override { calls << "terms"; }
  void openPrivacyPolicy() override { calls << "privacy"; }

  bool store_fails = false;
  bool pending = false;
  bool accounts = true;
  int stores = 0;
  QStringList calls;

 private:
  Clock& clock_;
};

TEST(ConsentCubitTest, ExitAndLogFollowTheWaitingLinkAndAccounts) {
  struct Case {
    bool pending;
    bool accounts;
    ConsentExit exit;
    QString line;
  };
  // The rows cover all four combinations of the two flags; only a waiting link with accounts on
  // leads home.
  const std::vector<Case> cases = {
      {true, true, ConsentExit::kHome, "Q4Q-1704 consent: accepted → Home (Log In pending)"},
      {false, true, ConsentExit::kWelcome, "Q4Q-1704 consent: accepted → Welcome"},
      {true, false, ConsentExit::kWelcome, "Q4Q-1704 consent: accepted → Welcome (link ignored: accounts off)"},
      {false, false, ConsentExit::kWelcome, "Q4Q-1704 consent: accepted → Welcome"},
  };
  for (const auto& c : cases) {
    // A new clock, fake and log for each row keep calls from one case out of the next.
    FakeClock clock;
    FakeServices services{clock};
    services.pending = c.pending;
    services.accounts = c.accounts;
    QStringList log;
    ConsentCubit cubit{false, services, [&log](const QString& line) { log << line; }};
    cubit.accept();
    // The busy state is emitted before the first wait, so it is visible without moving the clock.
    EXPECT_TRUE(cubit.state().is_accepting);
    clock.advance(50ms);
    EXPECT_FALSE(cubit.state().is_accepting);
    EXPECT_EQ(cubit.state().exit, c.exit);
    EXPECT_EQ(log, QStringList{c.line});
    // Comparing whole lists checks the order too: the acceptance is tracked before the tracking
    // request is scheduled.
    EXPECT_EQ(services.calls, (QStringList{"consent_accepted", "tracking"}));
  }
}

TEST(ConsentCubitTest, TwoQuickTapsStoreOnce) {
  FakeClock clock;
  FakeServices services{clock};
  ConsentCubit cubit{false, services, [](const QString&) {}};
  cubit.accept();
  // The first call is still waiting for the store, so this one finds is_accepting set and returns.
  cubit.accept();
  clock.advance(1s);
  EXPECT_EQ(services.stores, 1);
  EXPECT_EQ(services.calls.count("consent_accepted"), 1);
}

// The store error must not leave the button spinning with no way on.
TEST(ConsentCubitTest, AStoreErrorStillLeadsOn) {
  FakeClock clock;
  FakeServices services{clock};
  services.store_fails = true;
  QStringList log;
  ConsentCubit cubit{false, services, [&log](const QString& line) { log << line; }};
  cubit.accept();
  clock.advance(50ms);
  EXPECT_FALSE(cubit.state().is_accepting);
  // No link is pending in this fake, so the failed store ends at the same exit as a successful one
  // would.
  EXPECT_EQ(cubit.state().exit, ConsentExit::kWelcome);
  // The store failure is logged first and the usual acceptance line follows.
  ASSERT_EQ(log.size(), 2);
  EXPECT_TRUE(log[0].startsWith("Q4Q-1704 consent: not stored -> PlatformFailure")) << log[0].toStdString();
}

TEST(ConsentCubitTest, ClosedWhileStoringStillStoresAndLogsButEmitsNothing) {
  FakeClock clock;
  FakeServices services{clock};
  QStringList log;
  ConsentCubit cubit{false, services, [&log](const QString& line) { log << line; }};
  int emitted = 0;
  auto sub = cubit.listen([&emitted](const ConsentState&, const ConsentState&) { ++emitted; });
  cubit.accept();
  // Closed after the busy state but before the store answers. The cubit still exists, so accept()
  // goes on to track and log, then stops ahead of the last emission.
  cubit.close();
  clock.advance(1s);
  EXPECT_EQ(emitted, 1);  // only the accepting state
  EXPECT_EQ(services.stores, 1);
  EXPECT_EQ(log.size(), 1);
}

TEST(ConsentCubitTest, LinksForwardAndTheSummaryNamesTwoFields) {
  FakeClock clock;
  FakeServices services{clock};
  ConsentCubit cubit{true, services, [](const QString&) {}};
  EXPECT_TRUE(cubit.state().read_only);
  cubit.openPrivacyPolicy();
  cubit.openTermsOfUse();
  EXPECT_EQ(services.calls, (QStringList{"privacy", "terms"}));
  // describe() adds two fields, but an exit that is not set is left out of the summary.
  EXPECT_EQ(summarizeState(cubit.state()), "ConsentState{isAccepting=false}");
}

}  // namespace
}  // namespace orv::ui::consent
