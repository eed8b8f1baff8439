/*
 * Runs delayed calls that can be cancelled, on Qt's event loop or on time moved by hand. after()
 * returns a handle whose destruction cancels the call, so the caller must keep it while the call
 * is wanted. In QtClock handle and queued call share a flag; in FakeClock the handle removes its
 * map entry by sequence number.
 */
#include "ui/core/clock.h"

#include <QThread>
#include <QTimer>
#include <atomic>

namespace orv::ui {
namespace {

// Cancelled by its handle from any thread; the Qt timer itself lives on the
// clock's thread and fires into a no-op once cancelled.
struct QtTimerState {
  std::atomic<bool> cancelled{false};
  std::function<void()> fn;
};

class QtTimerHandle final : public Clock::Timer {
 public:
  explicit QtTimerHandle(std::shared_ptr<QtTimerState> state) : state_(std::move(state)) {}
  ~QtTimerHandle() override { state_->cancelled = true; }

 private:
  std::shared_ptr<QtTimerState> state_;
};

}  // namespace

QtClock::QtClock() : anchor_(std::make_unique<QObject>()) {}
QtClock::~QtClock() = default;

WallTime QtClock::now() const { return std::chrono::system_clock::now(); }
MonoTime QtClock::mono() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<Clock::Timer> QtClock::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto state = std::make_shared<QtTimerState>();
  state->fn = std::move(fn);
  QObject* anchor = anchor_.get();
  auto start = [anchor, delay, state] {
    QTimer::singleShot(delay, anchor, [state] {
      // The exchange lets one side win: if the timer comes first, fn runs; if the handle was
      // destroyed first, the flag is already true and fn is skipped.
      if (!state->cancelled.exchange(true)) state->fn();
    });
  };
  if (QThread::currentThread() == anchor->thread()) {
    start();
  } else {
    // From another thread the delay counts from when the anchor's event loop gets to start, not
    // from the call to after().
    QMetaObject::invokeMethod(anchor, start, Qt::QueuedConnection);
  }
  return std::make_unique<QtTimerHandle>(std::move(state));
}

class FakeClock::Handle final : public Clock::Timer {
 public:
  Handle(std::weak_ptr<FakeClock*> clock, uint64_t seq) : clock_(std::move(clock)), seq_(seq) {}
  ~Handle() override {
    // alive_ expires with the clock, so a handle that outlives it does nothing here.
    if (auto clock = clock_.lock()) (*clock)->cancel(seq_);
  }

 private:
  std::weak_ptr<FakeClock*> clock_;
  uint64_t seq_;
};

FakeClock::FakeClock(WallTime start) : wall_start_(start), alive_(std::make_shared<FakeClock*>(this)) {}
FakeClock::~FakeClock() = default;

WallTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + elapsed_;
}

MonoTime FakeClock::mono() const {
  std::lock_guard lock(mu_);
  return MonoTime(elapsed_);
}

std::unique_ptr<Clock::Timer> FakeClock::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const uint64_t seq = next_seq_++;
  // A negative delay counts as zero; such a timer still waits for the next advance(), even
  // advance(0).
  timers_.emplace(std::pair(elapsed_ + std::max(delay, std::chrono::milliseconds(0)), seq), std::move(fn));
  return std::make_unique<Handle>(alive_, seq);
}

void FakeClock::cancel(uint64_t seq) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == seq) {
      timers_.erase(it);
      return;
    }
  }
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  const auto target = elapsed_ + d;
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto node = timers_.extract(timers_.begin());
    elapsed_ = node.key().first;
    // fn runs unlocked so that it can call now() or after(), or drop a handle, without deadlock.
    // Timers it adds fire in this same pass if due by target: a call rearming itself at 100 ms
    // fires at 100 and 200 during advance(250) from 0.
    lock.unlock();
    node.mapped()();
    lock.lock();
  }
  elapsed_ = target;
}

size_t FakeClock::pendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace orv::ui
