#include "ui/shared/data/backend/app_check.h"

#include <chrono>
#include <utility>

namespace orv::ui {

void AppCheckTokens::unavailable() {
  if (outcome_) return;
  outcome_ = false;
  for (auto h : std::exchange(waiters_, {})) h.resume();
}

Task<bool> AppCheckTokens::outcome() {
  OutcomeAwaiter awaiter{this};
  co_return co_await awaiter;
}

Task<std::optional<QString>> AppCheckTokens::token() {
  // Past the limit the outcome counts as unavailable for this call. It is
  // never "activated" here, so there is no token to ask for either way.
  co_await withTimeout(clock_, std::chrono::seconds(3), outcome());
  co_return std::nullopt;
}

AttestationSource AppCheckTokens::source() {
  return [this] { return token(); };
}

}  // namespace orv::ui
