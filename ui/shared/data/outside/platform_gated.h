#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"

namespace orv::ui {

// Push-message tokens: a feature of other platforms.
class PushTokenSource {
 public:
  virtual ~PushTokenSource() = default;
  virtual Task<> start() = 0;
  virtual Task<std::optional<QString>> token() = 0;
  // Each later new token; `on_error` for a failure of the source, after
  // which it goes on.
  [[nodiscard]] virtual Subscription tokenRefreshes(std::function<void(const QString& token)> on_token,
                                                    std::function<void(const QString& error)> on_error) = 0;
};

// This platform's source: never a token, so installs register without one
// and never re-register on a refresh.
class NoPushTokenSource final : public PushTokenSource {
 public:
  Task<> start() override { co_return; }
  Task<std::optional<QString>> token() override { co_return std::nullopt; }
  Subscription tokenRefreshes(std::function<void(const QString&)>, std::function<void(const QString&)>) override {
    return {};
  }
};

// The system's tracking-permission prompt, which this platform lacks: the
// callers still ask, and nothing happens.
class AppTrackingService {
 public:
  void scheduleRequest() {}
};

}  // namespace orv::ui
