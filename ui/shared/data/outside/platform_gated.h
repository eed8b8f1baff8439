#pragma once

#include <QString>
#include <optional>

#include "ui/core/async.h"

namespace orv::ui {

// Push-message tokens: a feature of other platforms.
class PushTokenSource {
 public:
  virtual ~PushTokenSource() = default;
  virtual Task<> start() = 0;
  virtual Task<std::optional<QString>> token() = 0;
};

// This platform's source: never a token, so installs register without one
// and never re-register on a refresh.
class NoPushTokenSource final : public PushTokenSource {
 public:
  Task<> start() override { co_return; }
  Task<std::optional<QString>> token() override { co_return std::nullopt; }
};

// The system's tracking-permission prompt, which this platform lacks: the
// callers still ask, and nothing happens.
class AppTrackingService {
 public:
  void scheduleRequest() {}
};

}  // namespace orv::ui
