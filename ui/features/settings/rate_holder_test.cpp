/*
 * Runs RateHolder through a table of ratings, with a new holder and new fakes for each row, and
 * compares the final state, log lines, tracked events and opened review pages.
 */
#include "ui/features/settings/rate_holder.h"

#include <gtest/gtest.h>

#include "ui/features/settings/settings_fakes.h"

namespace orv::ui::settings {
namespace {

// Counts the openings of the review page; openReview ends without suspending.
class FakeListing final : public StoreListingPort {
 public:
  bool hasReviewPage() const override { return has_review; }
  Task<> openReview() override {
    ++reviews;
    co_return;
  }
  bool has_review = false;
  int reviews = 0;
};

TEST(RateHolderTest, RatingFlow) {
  const struct {
    const char* name;
    std::vector<int> choices;
    bool has_review;
    int want_stars;
    bool want_submitted;
    // Null means that nothing may be logged.
    const char* want_log;
    int want_reviews;
  } cases[] = {
      {"nothing chosen", {}, false, 0, false, nullptr, 0},
      {"out of range ignored", {0, 6, -1}, false, 0, false, nullptr, 0},
      {"three stars", {3}, false, 3, true, "ZDL-1451: rate us 3★ → thank you only", 0},
      {"five here: no review page", {5}, false, 5, true, "ZDL-1451: rate us 5★ → thank you only", 0},
      {"four with a review page", {2, 4}, true, 4, true, "ZDL-1451: rate us 4★ → store review", 1},
      {"three with a review page", {3}, true, 3, true, "ZDL-1451: rate us 3★ → thank you only", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnalytics analytics;
    FakeListing listing;
    listing.has_review = c.has_review;
    QStringList logs;
    RateHolder holder(analytics, listing, [&](const QString& l) { logs << l; });
    // Applied in order: {2, 4} ends at 4 and earns the review page, while {0, 6, -1} leaves the
    // stars at 0.
    for (int n : c.choices) holder.starsChanged(n);
    spawnDetached("submit", holder.submit());
    // The first submit has set is_submitted, so this one must add no second log line, event or
    // review.
    spawnDetached("again", holder.submit());
    if (c.want_submitted) holder.starsChanged(1);  // ignored once submitted
    EXPECT_EQ(holder.state().stars, c.want_stars);
    EXPECT_EQ(holder.state().is_submitted, c.want_submitted);
    EXPECT_EQ(logs, c.want_log ? QStringList{c.want_log} : QStringList{});
    EXPECT_EQ(analytics.events.size(), c.want_submitted ? 1 : 0) << "submitted once";
    EXPECT_EQ(listing.reviews, c.want_reviews);
  }
}

}  // namespace
}  // namespace orv::ui::settings
