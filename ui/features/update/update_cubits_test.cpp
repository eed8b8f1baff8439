/*
 * Checks both update cubits with fake services that answer after a set delay on a fake clock. Each
 * test starts a coroutine, looks at the state while it waits, advances the clock by exactly that
 * delay and then compares the state, the tracked events and the log.
 */
#include "ui/features/update/update_cubits.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "ui/core/clock.h"

namespace orv::ui::update {
namespace {

using namespace std::chrono_literals;

// The delays, 10ms for an offer and 100ms for the store, make each coroutine really suspend, so a
// test can act in between.
class FakeServices final : public UpdateServices {
 public:
  explicit FakeServices(Clock& clock) : clock_(clock) {}
  Task<std::optional<QString>> takeOffer() override {
    co_await sleepFor(clock_, 10ms);
    co_return offer;
  }
  Task<bool> openStorePage() override {
    ++opens;
    co_await sleepFor(clock_, 100ms);
    co_return false;  // no store page on this platform
  }
  // Joins both arguments into one string, such as "update_tap:optional", so order and content are
  // compared in one list.
  void track(const QString& event, const QString& kind) override { events << event + ":" + kind; }

  std::optional<QString> offer;
  int opens = 0;
  QStringList events;

 private:
  Clock& clock_;
};

TEST(UpdateOfferTest, AnOfferIsLoggedReportedAndClearedOnceShown) {
  FakeClock clock;
  FakeServices services{clock};
  services.offer = "2.4.0";
  QStringList log;
  UpdateOfferCubit cubit{services, [&log](const QString& l) { log << l; }};
  cubit.onInit();
  clock.advance(10ms);
  EXPECT_EQ(cubit.state().offer, QString("2.4.0"));
  // Clearing the state must not stop the later tap from being tracked and logged.
  cubit.offerShown();
  EXPECT_FALSE(cubit.state().offer);
  cubit.update();
  clock.advance(100ms);
  EXPECT_EQ(services.events, (QStringList{"update_prompt:optional", "update_tap:optional"}));
  EXPECT_EQ(
      log, (QStringList{"Q4Q-1704 update available: offering 2.4.0", "Q4Q-1704 update available: store opened=false"}));
}

TEST(UpdateOfferTest, NoOfferOrClosedMeansNothing) {
  for (const bool close_first : {false, true}) {
    FakeClock clock;
    FakeServices services{clock};
    // The first pass has no offer and an open cubit, the second an offer and a closed cubit, so
    // each reason to stay silent is tested alone.
    services.offer = close_first ? std::optional<QString>("2.4.0") : std::nullopt;
    UpdateOfferCubit cubit{services, [](const QString&) {}};
    cubit.onInit();
    // Closed while takeOffer() still waits, so the check after the await has to catch it.
    if (close_first) cubit.close();
    clock.advance(10ms);
    EXPECT_FALSE(cubit.state().offer);
    EXPECT_TRUE(services.events.isEmpty());
  }
}

TEST(UpdateRequiredTest, OneAttemptAtATimeAndThePageStays) {
  FakeClock clock;
  FakeServices services{clock};
  QStringList log;
  UpdateRequiredCubit cubit{services, [&log](const QString& l) { log << l; }};
  cubit.onInit();
  cubit.update();
  EXPECT_TRUE(cubit.state().is_opening);
  cubit.update();  // ignored while opening
  clock.advance(100ms);
  EXPECT_FALSE(cubit.state().is_opening);
  // Two calls were made, but the second returned before it reached the store or tracked a tap.
  EXPECT_EQ(services.opens, 1);
  cubit.update();  // and may be tried again
  clock.advance(100ms);
  EXPECT_EQ(services.opens, 2);
  EXPECT_EQ(services.events, (QStringList{"update_prompt:required", "update_tap:required", "update_tap:required"}));
  EXPECT_EQ(log.first(), "Q4Q-1704 update required: shown");
  EXPECT_EQ(log.last(), "Q4Q-1704 update required: store opened=false");
}

}  // namespace
}  // namespace orv::ui::update
