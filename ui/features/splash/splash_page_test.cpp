/*
 * Runs the page against a fake clock and records both the navigations and the log lines. The tests
 * move time by hand, so they can check the state just before and just after the wait ends, and
 * what still happens once the page is destroyed.
 */
#include "ui/features/splash/splash_page.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "ui/l10n/lookup.h"

namespace orv::ui::splash {
namespace {

using namespace std::chrono_literals;

class SplashPageTest : public ::testing::Test {
 protected:
  std::shared_ptr<SplashCubit> makeCubit() {
    return std::make_shared<SplashCubit>(
        clock_,
        [this]() -> Task<SplashSnapshot> {
          // Shorter than the 1500ms minimum passed below, so the minimum decides when the page
          // navigates.
          co_await sleepFor(clock_, 200ms);  // a quick start-up
          co_return SplashSnapshot{.consent = true};
        },
        1500ms, []() -> Task<bool> { co_return false; }, [this](const QString& line) { log_ << line; });
  }
  FakeClock clock_;
  QStringList log_;
  std::vector<SplashDestination> went_;
  const l10n::AppLocalizations texts_ = l10n::englishAppLocalizations();
};

TEST_F(SplashPageTest, NavigatesOnceAfterTheMinimumWait) {
  SplashPage page(makeCubit(), texts_, [this](SplashDestination d) { went_.push_back(d); });
  page.resize(400, 800);
  // One millisecond short of the minimum: the start-up finished at 200ms, yet nothing may navigate
  // before 1500ms.
  clock_.advance(1499ms);
  EXPECT_TRUE(went_.empty());
  clock_.advance(1ms);
  EXPECT_EQ(went_, std::vector<SplashDestination>{SplashDestination::kWelcome});
  EXPECT_EQ(log_, QStringList{"ZDL-1555: splash → SplashDestination.welcome"});
}

// The holder outlives the page to the end of the start-up: the decision is logged,
// but nothing navigates from a page that is gone.
TEST_F(SplashPageTest, APageRemovedDuringTheStartUpStillLogsButDoesNotNavigate) {
  // A weak reference watches the cubit's lifetime without extending it.
  std::weak_ptr<SplashCubit> holder;
  {
    auto cubit = makeCubit();
    holder = cubit;
    SplashPage page(std::move(cubit), texts_, [this](SplashDestination d) { went_.push_back(d); });
    clock_.advance(100ms);
  }
  // The page and its pointer are gone here, so the running start-up holds the remaining reference;
  // it is released when that task ends.
  EXPECT_FALSE(holder.expired());
  EXPECT_TRUE(holder.lock()->isClosed());
  clock_.advance(2s);
  EXPECT_TRUE(went_.empty());
  EXPECT_EQ(log_, QStringList{"ZDL-1555: splash → SplashDestination.welcome"});
  EXPECT_TRUE(holder.expired());
}

}  // namespace
}  // namespace orv::ui::splash
