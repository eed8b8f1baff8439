/*
 * Keeps the star rating and lets it be submitted once. Both methods check the state first and then
 * emit a whole new one; submit also tracks and logs the rating, and opens the store's review page
 * for 4 or 5 stars if there is one.
 */
#include "ui/features/settings/rate_holder.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::settings {

RateHolder::RateHolder(SettingsAnalyticsPort& analytics, StoreListingPort& store, LogSink log)
    : StateHolder("RateAppCubit", RateAppState{}, EmitPolicy::kEveryEmission),
      analytics_(analytics),
      store_(store),
      log_(std::move(log)) {}

RateHolder::~RateHolder() { close(); }

void RateHolder::starsChanged(int stars) {
  if (isClosed() || stars < 1 || stars > 5 || state().is_submitted) return;
  emitState(RateAppState{stars, false});
}

Task<> RateHolder::submit() {
  if (isClosed() || state().stars < 1 || state().is_submitted) co_return;
  const int stars = state().stars;
  analytics_.track(QStringLiteral("rate_us_submit"), {{QStringLiteral("stars"), stars}});
  // Emitted before the await below, so a second submit arriving while the review page opens stops
  // at the guard above.
  emitState(RateAppState{stars, true});
  const bool review = stars >= 4 && store_.hasReviewPage();
  const QString line = QStringLiteral("ZDL-1451: rate us %1★ → ").arg(stars) +
                       (review ? QStringLiteral("store review") : QStringLiteral("thank you only"));
  if (log_) {
    log_(line);
  } else {
    appLog(line);
  }
  // The listing outlives the sheet, so the review page opens even if it closed.
  if (review) co_await store_.openReview();
}

}  // namespace orv::ui::settings
