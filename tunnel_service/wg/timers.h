// One restartable protocol timer on base::Clock. Moving a timer later (the
// common case: every packet pushes the keepalive out) only records the new
// time; the clock timer already set re-arms itself when it fires early.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace orv::wg {

// Jitter added to the initiation retransmit and the new-handshake timer, up
// to a third of a second.
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{334};
// Initiations retransmitted before giving up: REKEY_ATTEMPT_TIME / REKEY_TIMEOUT.
inline constexpr int kMaxHandshakeAttempts = 18;

class Timer {
 public:
  Timer(base::Clock& clock, std::function<void()> action);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)sets the timer to fire `delay` from now. Ignored while stopped.
  void mod(std::chrono::nanoseconds delay);
  // Cancels a pending firing.
  void del();
  bool pending() const;

  // A stopped timer ignores mod(). Timers start stopped.
  void start();
  // Cancels and waits for an action that is running on another thread, so
  // call it without holding locks the action takes.
  void stop();

 private:
  void fire(uint64_t arm_id);
  void arm(base::MonoTime at, std::vector<std::unique_ptr<base::Clock::Timer>>& drop);

  base::Clock& clock_;
  std::function<void()> action_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::optional<base::MonoTime> due_;       // when the action should run
  std::optional<base::MonoTime> armed_at_;  // when the clock timer fires
  uint64_t arm_id_ = 0;
  std::unique_ptr<base::Clock::Timer> handle_;
  // Replaced clock timers; dropped outside the lock, where cancelling one
  // cannot wait on an action that needs a lock we hold.
  std::vector<std::unique_ptr<base::Clock::Timer>> stale_;
};

}  // namespace orv::wg
