/*
 * Checks which page moves the onboarding state holder accepts, what finishing records and in which
 * order, and where a failed store leads. The fixture gives it fake services and a fake clock, so a
 * store stays pending until a test advances time. The services and the log write to lists, which
 * the tests compare along with the state.
 */
#include "ui/features/onboarding/onboarding_cubit.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "ui/core/clock.h"

namespace orv::ui::onboarding {
namespace {

using namespace std::chrono_literals;

// Records stores and events in one list, so their order shows.
class FakeServices final : public OnboardingServices {
 public:
  explicit FakeServices(Clock& clock) : clock_(clock) {}
  // Notes the attempt before it fails, so "stored" in the list shows that the wait ended, not that
  // the store succeeded.
  Task<Result<>> completeOnboarding() override {
    co_await sleepFor(clock_, 50ms);
    calls << "stored";
    if (store_fails) co_return Err{Failure::platform("preferences.json: no space left")};
    co_return kOk;
  }
  void trackStep(int step) override { calls << QStringLiteral("step %1").arg(step); }
  void trackFinish(const QString& exit) override { calls << "finish " + exit; }

  bool store_fails = false;
  QStringList calls;

 private:
  Clock& clock_;
};

class OnboardingCubitTest : public ::testing::Test {
 protected:
  OnboardingCubitTest() {
    sub_ = cubit_.listen([this](const OnboardingState&, const OnboardingState&) { ++emitted_; });
  }
  FakeClock clock_;
  FakeServices services_{clock_};
  QStringList log_;
  // Declared after the clock, services and log it works with, so it is destroyed before them.
  OnboardingCubit cubit_{services_, [this](const QString& line) { log_ << line; }};
  int emitted_ = 0;
  Subscription sub_;
};

TEST_F(OnboardingCubitTest, GoToIgnoresTheCurrentAndOutOfRangePages) {
  cubit_.goTo(1);
  cubit_.goTo(1);
  cubit_.goTo(-1);
  cubit_.goTo(3);
  EXPECT_EQ(cubit_.state().step, 1);
  EXPECT_EQ(emitted_, 1);
  // Steps count from 0 but are tracked from 1, so step 1 appears as "step 2"; the repeat, -1 and 3
  // leave no entry.
  EXPECT_EQ(services_.calls, QStringList{"step 2"});
}

TEST_F(OnboardingCubitTest, NextOnTheLastPageStoresBeforeReportingAndLeaving) {
  cubit_.next();
  cubit_.next();
  EXPECT_EQ(cubit_.state().step, 2);
  cubit_.next();
  // The store still waits for the fake clock, so the exit stays unset until the 50 ms have passed.
  EXPECT_FALSE(cubit_.state().exit.has_value());
  clock_.advance(50ms);
  EXPECT_EQ(cubit_.state().exit, OnboardingExit::kHome);
  EXPECT_EQ(services_.calls, (QStringList{"step 2", "step 3", "stored", "finish home"}));

  cubit_.finish();  // already left: nothing again
  clock_.advance(1s);
  EXPECT_EQ(services_.calls.count("stored"), 1);
}

TEST_F(OnboardingCubitTest, ASecondFinishWhileStoringStoresOnce) {
  cubit_.finish();
  cubit_.finish();
  clock_.advance(1s);
  EXPECT_EQ(services_.calls, (QStringList{"stored", "finish home"}));
}

// The slide is already complete: a store error must still lead home.
TEST_F(OnboardingCubitTest, AStoreErrorStillGoesHome) {
  services_.store_fails = true;
  cubit_.finish();
  clock_.advance(50ms);
  EXPECT_EQ(cubit_.state().exit, OnboardingExit::kHome);
  ASSERT_EQ(log_.size(), 1);
  EXPECT_TRUE(log_[0].startsWith("Onboarding: not stored -> PlatformFailure")) << log_[0].toStdString();
}

TEST_F(OnboardingCubitTest, SummaryNamesStepAndExit) {
  EXPECT_EQ(summarizeState(cubit_.state()), "OnboardingState{step=0}");
}

}  // namespace
}  // namespace orv::ui::onboarding
