// How long and how much the user was protected in the last seven local days,
// and for how many days in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "ui/core/clock.h"

namespace orv::ui {

// One protected period.
struct ProtectionSession {
  WallTime start;
  WallTime last_seen;  // the last moment the tunnel was seen up in the period
  int64_t bytes = 0;

  // {"start": ms, "lastSeen": ms, "bytes": n}
  nlohmann::json toJson() const;
  // None unless an object with integer "start" and "lastSeen"; "bytes" below 1
  // or not an integer reads as 0.
  static std::optional<ProtectionSession> fromJson(const nlohmann::json& value);
  ProtectionSession copyWith(int64_t new_bytes, WallTime new_last_seen) const {
    return {start, new_last_seen, new_bytes};
  }
  bool operator==(const ProtectionSession&) const = default;
};

struct ProtectionStats {
  std::chrono::milliseconds week_time{0};
  int64_t week_bytes = 0;
  int streak_days = 0;

  // Days are the local time zone's calendar days, 23 or 25 hours long where
  // daylight saving time changes.
  static ProtectionStats compute(const std::vector<ProtectionSession>& sessions, WallTime now);
  bool operator==(const ProtectionStats&) const = default;
};

}  // namespace orv::ui
