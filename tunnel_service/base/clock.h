// Time as the service sees it: wall time for protocol times, monotonic time
// for time-outs, and timers. Tests swap in FakeClock and move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"

namespace orv::base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime mono() const = 0;

  // Calls `fn` once, `delay` from now, on a thread of the clock's (never under
  // the caller's locks). Destroying the handle before then cancels the call.
  class Timer {
   public:
    virtual ~Timer() = default;
  };
  [[nodiscard]] virtual std::unique_ptr<Timer> after(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;

  // Waits `d`; returns the context's error when it ends first.
  Status sleep(const Context& ctx, std::chrono::nanoseconds d);
};

// Ticks every `period` after its start; a tick missed while the owner was busy
// is dropped, not delivered late in a burst.
class Ticker {
 public:
  Ticker(Clock& clock, std::chrono::nanoseconds period);
  // Waits for the next tick; the context's error when it ends first.
  Status next(const Context& ctx);

 private:
  Clock& clock_;
  std::chrono::nanoseconds period_;
  MonoTime due_;
};

// The machine's clocks. Timers run on one thread owned by the clock.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  WallTime now() const override;
  MonoTime mono() const override;
  std::unique_ptr<Timer> after(std::chrono::nanoseconds delay, std::function<void()> fn) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The machine's clock for every part that is not given one of its own. It
// lives until exit, since timers may still be pending while statics go away.
SystemClock& machineClock();

// A clock that only moves when told. Timers that come due run on the thread
// that calls advance(), in due order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;
  WallTime now() const override;
  MonoTime mono() const override;
  std::unique_ptr<Timer> after(std::chrono::nanoseconds delay, std::function<void()> fn) override;

  // Moves both clocks forward, firing due timers one by one at their time.
  void advance(std::chrono::nanoseconds d);
  // Moves only the wall clock (a user or NTP setting the time).
  void jumpWall(std::chrono::nanoseconds d);
  // Number of timers not yet fired or cancelled.
  size_t pending() const;
  // Blocks (in real time) until at least `n` timers are pending: lets a test
  // advance only once a task has started its wait.
  void awaitPending(size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whole seconds since the Unix epoch, rounded down.
int64_t unixSeconds(WallTime t);

// Seconds, with their fraction, from `since` to the clock's now.
double secondsSince(const Clock& clock, WallTime since);

// Whole seconds of a span, rounded toward zero: the unit of log lines and files.
inline int64_t wholeSeconds(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace orv::base
