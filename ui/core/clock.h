#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orv::ui {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Time as the UI sees it. Every timer of the UI goes through one Clock, so a
// test swaps in FakeClock and moves time by hand instead of waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime mono() const = 0;

  // A pending call; destroying it before it comes due cancels the call.
  class Timer {
   public:
    virtual ~Timer() = default;
  };
  // Calls `fn` once, `delay` from now. Safe to call from any thread; where `fn`
  // runs is the clock's to say (QtClock: its own thread's event loop).
  [[nodiscard]] virtual std::unique_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// The machine's clocks; timers run on the event loop of the thread that made
// the clock (the GUI thread).
class QtClock final : public Clock {
 public:
  QtClock();
  ~QtClock() override;
  WallTime now() const override;
  MonoTime mono() const override;
  std::unique_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  std::unique_ptr<QObject> anchor_;
};

// A clock that moves only when told. Due timers run on the thread that calls
// advance(), one by one in due order, with the clock showing their due time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;
  WallTime now() const override;
  MonoTime mono() const override;
  std::unique_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn) override;

  void advance(std::chrono::milliseconds d);
  // Timers not yet fired or cancelled.
  size_t pendingTimers() const;

 private:
  struct Entry;
  class Handle;
  void cancel(uint64_t seq);

  mutable std::mutex mu_;
  std::chrono::milliseconds elapsed_{0};
  WallTime wall_start_;
  uint64_t next_seq_ = 0;
  // Keyed by (due, creation order): equal due times fire in creation order.
  std::map<std::pair<std::chrono::milliseconds, uint64_t>, std::function<void()>> timers_;
  std::shared_ptr<FakeClock*> alive_;
};

}  // namespace orv::ui
