#pragma once

#include <QString>
#include <coroutine>
#include <optional>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/shared/data/backend/backend_clients.h"

namespace orv::ui {

// Whether requests to the backend's functions can carry an attestation
// token. This platform has no attestation service, so the outcome only ever
// becomes "unavailable" (set by the start-up sequence) and no request waits
// longer than the first three seconds for it. Lives as long as the program.
class AppCheckTokens {
 public:
  explicit AppCheckTokens(Clock& clock) : clock_(clock) {}

  // Sets the outcome to unavailable; only the first call counts.
  void unavailable();
  // None: there is no token here. Waits for the outcome at most 3 s.
  Task<std::optional<QString>> token();
  // The functions client's hook.
  AttestationSource source();

 private:
  struct OutcomeAwaiter {
    AppCheckTokens* self;
    bool await_ready() const noexcept { return self->outcome_.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { self->waiters_.push_back(h); }
    bool await_resume() const noexcept { return self->outcome_.value_or(false); }
  };
  Task<bool> outcome();

  Clock& clock_;
  std::optional<bool> outcome_;
  std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace orv::ui
