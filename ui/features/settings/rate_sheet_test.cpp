/*
 * Checks when the rating sheet calls on_close, on a FakeClock so that no real time has to pass.
 * One test goes through the taps up to the timed close; the other destroys the sheet while the
 * timer is still pending.
 */
#include "ui/features/settings/rate_sheet.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "ui/features/settings/settings_fakes.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"

namespace orv::ui::settings {
namespace {

using namespace std::chrono_literals;

// Has no review page, so a submitted rating ends in the thanks alone.
class NoListing final : public StoreListingPort {
 public:
  bool hasReviewPage() const override { return false; }
  Task<> openReview() override { co_return; }
};

// Finds a pressable by its accessible name, or gives null if none has it.
kit::Pressable* byName(QWidget* root, const QString& name) {
  for (auto* p : root->findChildren<kit::Pressable*>()) {
    if (p->accessibleName() == name) return p;
  }
  return nullptr;
}

TEST(RateAppSheetTest, ClosesOnceOneAndAHalfSecondsAfterARating) {
  FakeAnalytics analytics;
  NoListing listing;
  FakeClock clock;
  RateHolder holder(analytics, listing, [](const QString&) {});
  const auto texts = l10n::englishAppLocalizations();
  int closes = 0;
  auto sheet = std::make_unique<RateAppSheet>(holder, texts, clock, [&] { ++closes; });
  sheet->resize(440, 400);
  sheet->show();

  auto* submit = sheet->findChild<kit::PrimaryButton*>();
  ASSERT_NE(submit, nullptr);
  submit->tap();
  EXPECT_FALSE(holder.state().is_submitted) << "no star chosen yet";

  byName(sheet.get(), texts.rateStarLabel(3))->tap();
  settle();
  EXPECT_EQ(holder.state().stars, 3);
  // Looked up again, because choosing a star rebuilt the body and the earlier submit pointer may
  // dangle.
  sheet->findChild<kit::PrimaryButton*>()->tap();
  settle();
  EXPECT_TRUE(holder.state().is_submitted);
  EXPECT_EQ(sheet->findChild<kit::PrimaryButton*>(), nullptr) << "the thank-you view has no button";

  clock.advance(1499ms);
  EXPECT_EQ(closes, 0);
  // 1499 + 1 = 1500 ms, which is kCloseDelay.
  clock.advance(1ms);
  EXPECT_EQ(closes, 1);
  // The timer is good for one call, so more time must not close the sheet twice.
  clock.advance(10s);
  EXPECT_EQ(closes, 1);
}

TEST(RateAppSheetTest, ClosedEarlyTheTimerDoesNothing) {
  FakeAnalytics analytics;
  NoListing listing;
  FakeClock clock;
  RateHolder holder(analytics, listing, [](const QString&) {});
  const auto texts = l10n::englishAppLocalizations();
  int closes = 0;
  auto sheet = std::make_unique<RateAppSheet>(holder, texts, clock, [&] { ++closes; });
  holder.starsChanged(5);
  spawnDetached("submit", holder.submit());
  sheet.reset();
  clock.advance(2s);
  EXPECT_EQ(closes, 0);
  // The timer itself must be gone, not merely its callback without effect.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace orv::ui::settings
