#pragma once

#include <QString>
#include <functional>

#include "ui/core/app_log.h"

namespace orv::ui {

// Where a service's log lines go: appLog, or a recorder in tests that check
// the exact lines.
using LogSink = std::function<void(const QString& message, const LogExtras& extras)>;

inline LogSink defaultLogSink() {
  return [](const QString& message, const LogExtras& extras) { appLog(message, extras); };
}

}  // namespace orv::ui
