// The watchdog's 5 s decision as a pure function of its record, the tunnel's
// counters and the time: it only updates the record and lists what the
// session must do, so every threshold is tested without a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/seams.h"
#include "logx/logx.h"

namespace orv::core {

inline constexpr std::chrono::seconds kWatchTick{5};
inline constexpr std::chrono::seconds kMinuteTick{60};
inline constexpr std::chrono::seconds kLateTick{20};
inline constexpr std::chrono::seconds kGrace{12};
inline constexpr std::chrono::seconds kHealthyAge{150};
inline constexpr std::chrono::seconds kSuspicionSpacing{120};
inline constexpr std::chrono::seconds kSuspicionBudget{60};
inline constexpr std::chrono::seconds kStaleAge{180};
inline constexpr std::chrono::seconds kSoftSpacing{20};
inline constexpr int kSoftBeforeHard = 2;
inline constexpr std::chrono::seconds kMissingAge{300};
inline constexpr std::chrono::seconds kHardSpacing{60};
inline constexpr std::chrono::seconds kDeathSpell{300};
inline constexpr std::chrono::seconds kHardDeadline{45};
inline constexpr std::chrono::seconds kHardBudget{75};

// The watchdog's record, kept in the session under its field lock. Times are
// wall-clock times so that time spent asleep counts.
struct Watch {
  base::WallTime last_tick{};
  uint64_t last_rx = 0;
  uint64_t last_tx = 0;
  base::WallTime grace_until{};
  base::WallTime stale_since{};
  int soft = 0;
  base::WallTime last_recover{};
  base::WallTime last_catalog{};
  bool hard_running = false;
  // A hard recovery was asked for and its task has not begun yet (it may be
  // waiting for the operation lock): no second one is asked for meanwhile.
  bool hard_queued = false;
  base::WallTime last_hard{};
  std::string force_hard;
  base::WallTime hs_seen{};
  uint64_t tx_mark = 0;
  base::WallTime woke_at{};
  bool idle_noted = false;

  bool hardBusy() const { return hard_running || hard_queued; }
};

struct WatchInput {
  wg::Stats stats;
  base::WallTime now{};
  bool offline = false;
  bool established = true;  // the session counts its tunnel as proven
  std::string node;         // for the texts
  std::string path;
};

// What the session does after a decision, in the order listed. `log` is
// written first (when not empty), then the step runs.
struct WatchAction {
  enum class Kind {
    kAsleep,      // start the wake handling with `reason`
    kHard,        // start a hard recovery with `reason`
    kHealthy,     // publish "connected" when recovering; adopt the tunnel when not established
    kSuspicion,   // start a catalogue check "suspicion"
    kRecovering,  // publish phase "recovering"
    kSoft,        // lifecycle "soft-recover" with `reason`, then soft recovery `soft`
    kIdle,        // the log only
    kDeath,       // the session dies with `reason`
  };
  Kind kind;
  std::string reason;
  int soft = 0;
  logx::Level level = logx::Level::kInfo;
  std::string log;

  bool operator==(const WatchAction&) const = default;
};

// Restarts the clocks and marks after a sleep or a wake; the text is for the log.
std::string rebase(Watch& w, base::WallTime handshake, uint64_t rx, uint64_t tx, base::WallTime now);

// One decision. Marks `hardQueued` for every hard recovery it asks for.
std::vector<WatchAction> decide(Watch& w, const WatchInput& in);

}  // namespace orv::core
