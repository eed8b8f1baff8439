/*
 * Checks the destination rules on their own and then the timing of onInit on a fake clock. The
 * fixture builds a cubit whose start-up takes a chosen time, with a minimum wait of 1500 ms, and
 * collects emitted states, log lines and the number of late checks. Each timed test moves the
 * clock by hand, so the waits take no real time.
 */
#include "ui/features/splash/splash_cubit.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <vector>

namespace orv::ui::splash {
namespace {

using namespace std::chrono_literals;

TEST(SplashDecisionTest, FirstRuleThatHoldsWins) {
  struct Case {
    SplashSnapshot snapshot;
    SplashDestination expected;
  };
  // Fields left out keep their false default, so the first case also lacks consent and still leads
  // to the update, because that rule comes first.
  const std::vector<Case> cases = {
      {{.update_required = true}, SplashDestination::kUpdateRequired},
      {{.consent = true, .onboarding = true, .signed_in = true, .update_required = true},
       SplashDestination::kUpdateRequired},
      {{.consent = false, .signed_in = true}, SplashDestination::kConsent},
      {{.consent = false, .pending_login = true}, SplashDestination::kConsent},
      {{.consent = true, .onboarding = false, .signed_in = true}, SplashDestination::kHome},
      {{.consent = true, .onboarding = true}, SplashDestination::kHome},
      {{.consent = true, .pending_login = true}, SplashDestination::kHome},
      {{.consent = true}, SplashDestination::kWelcome},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.snapshot), c.expected) << enumName(c.expected).toStdString();
  }
  EXPECT_EQ(routeOf(SplashDestination::kUpdateRequired), "/update-required");
  EXPECT_EQ(enumText(SplashDestination::kHome), "SplashDestination.home");
}

// A start-up on the fake clock that takes `takes` and counts the late checks.
class SplashFixture : public ::testing::Test {
 protected:
  std::unique_ptr<SplashCubit> make(SplashSnapshot snapshot, std::chrono::milliseconds takes, bool late_link) {
    // A coroutine lambda reads its captures from the closure object, so the closure must outlive
    // the task. onInit keeps a copy of it in its own frame for that.
    auto initialize = [this, snapshot, takes]() -> Task<SplashSnapshot> {
      co_await sleepFor(clock_, takes);
      co_return snapshot;
    };
    auto recheck = [this, late_link]() -> Task<bool> {
      ++rechecks_;
      co_return late_link;
    };
    auto cubit = std::make_unique<SplashCubit>(clock_, initialize, 1500ms, recheck,
                                               [this](const QString& line) { log_ << line; });
    subscription_ = cubit->listen([this](const SplashState&, const SplashState& s) { emitted_.push_back(s); });
    return cubit;
  }

  FakeClock clock_;
  int rechecks_ = 0;
  QStringList log_;
  std::vector<SplashState> emitted_;
  Subscription subscription_;
};

TEST_F(SplashFixture, AFastStartStillWaitsTheMinimumAndASlowOneIsWaitedFor) {
  auto fast = make({.consent = true}, 200ms, false);
  fast->onInit();
  // The start-up is done at 200 ms, so only the minimum wait holds the state back, up to the last
  // millisecond.
  clock_.advance(1499ms);
  EXPECT_TRUE(emitted_.empty());
  clock_.advance(1ms);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].destination, SplashDestination::kWelcome);
  EXPECT_EQ(log_, QStringList{"ZDL-1555: splash → SplashDestination.welcome"});

  emitted_.clear();
  auto slow = make({.consent = true, .signed_in = true}, 4000ms, false);
  slow->onInit();
  // Here the minimum wait is over after 1500 ms, and the start-up itself holds the state back
  // until 4000 ms.
  clock_.advance(3999ms);
  EXPECT_TRUE(emitted_.empty());
  clock_.advance(1ms);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].destination, SplashDestination::kHome);
}

TEST_F(SplashFixture, ALateLinkAcceptsTheAgreementAndGoesHome) {
  // Without the late link, the missing consent would lead to the consent screen.
  auto cubit = make({.consent = false}, 10ms, true);
  cubit->onInit();
  clock_.advance(1500ms);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].destination, SplashDestination::kHome);
  EXPECT_EQ(rechecks_, 1);
  EXPECT_EQ(log_, (QStringList{"Q4Q-1704 splash: Log In requested during Splash",
                               "ZDL-1555: splash → SplashDestination.home"}));
}

TEST_F(SplashFixture, ALateLinkDropsARequiredUpdateFromTheSnapshot) {
  // The router's redirect still sends it to the update screen; the splash itself goes home.
  auto cubit = make({.consent = true, .update_required = true}, 10ms, true);
  cubit->onInit();
  clock_.advance(1500ms);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].destination, SplashDestination::kHome);
}

TEST_F(SplashFixture, APendingLinkSkipsTheLateCheck) {
  // The late check would answer true, so a count of 0 shows that it was not called; pending_login
  // in the snapshot is enough to go home.
  auto cubit = make({.consent = true, .pending_login = true}, 10ms, true);
  cubit->onInit();
  clock_.advance(1500ms);
  EXPECT_EQ(rechecks_, 0);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].destination, SplashDestination::kHome);
}

TEST_F(SplashFixture, ClosedDuringTheStartLogsButEmitsNothing) {
  auto cubit = make({.consent = true}, 3000ms, false);
  cubit->onInit();
  clock_.advance(1000ms);
  // Closing comes at 1000 ms and the start-up ends at 3000 ms. The coroutine still runs on, skips
  // the late check and logs its decision.
  cubit->close();
  clock_.advance(5000ms);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_EQ(rechecks_, 0);
  EXPECT_EQ(log_, QStringList{"ZDL-1555: splash → SplashDestination.welcome"});
}

TEST_F(SplashFixture, DestroyedDuringTheStartEndsQuietly) {
  auto cubit = make({.consent = true}, 3000ms, false);
  cubit->onInit();
  clock_.advance(1000ms);
  // Unlike close, destruction clears the alive flag, so when the clock resumes the coroutine it
  // returns before the late check and the log line.
  cubit.reset();
  clock_.advance(5000ms);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(log_.isEmpty());
}

}  // namespace
}  // namespace orv::ui::splash
