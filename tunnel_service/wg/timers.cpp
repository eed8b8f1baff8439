#include "wg/timers.h"

namespace orv::wg {

Timer::Timer(base::Clock& clock, std::function<void()> action) : clock_(clock), action_(std::move(action)) {}

Timer::~Timer() { stop(); }

void Timer::arm(base::MonoTime at, std::vector<std::unique_ptr<base::Clock::Timer>>& drop) {
  if (handle_) drop.push_back(std::move(handle_));
  uint64_t id = ++arm_id_;
  base::MonoTime now = clock_.mono();
  handle_ = clock_.after(at > now ? at - now : std::chrono::nanoseconds::zero(), [this, id] { fire(id); });
  armed_at_ = at;
}

void Timer::mod(std::chrono::nanoseconds delay) {
  std::vector<std::unique_ptr<base::Clock::Timer>> drop;
  std::lock_guard lk(mu_);
  if (!enabled_) return;
  base::MonoTime at = clock_.mono() + delay;
  due_ = at;
  if (armed_at_ && *armed_at_ <= at) return;
  // Sooner than the clock timer set: a new one; the old one is kept until a
  // later firing or stop() drops it.
  if (handle_) stale_.push_back(std::move(handle_));
  arm(at, drop);
}

void Timer::del() {
  std::lock_guard lk(mu_);
  due_.reset();
}

bool Timer::pending() const {
  std::lock_guard lk(mu_);
  return due_.has_value();
}

void Timer::start() {
  std::lock_guard lk(mu_);
  enabled_ = true;
}

void Timer::stop() {
  std::vector<std::unique_ptr<base::Clock::Timer>> drop;
  {
    std::lock_guard lk(mu_);
    enabled_ = false;
    due_.reset();
    armed_at_.reset();
    ++arm_id_;
    drop = std::move(stale_);
    stale_.clear();
    if (handle_) drop.push_back(std::move(handle_));
  }
  drop.clear();
}

void Timer::fire(uint64_t arm_id) {
  std::vector<std::unique_ptr<base::Clock::Timer>> drop;
  bool run = false;
  {
    std::lock_guard lk(mu_);
    // Every clock timer is single-threaded with this one, so the replaced
    // ones are either pending (cancelled at once) or this very call.
    drop = std::move(stale_);
    stale_.clear();
    if (arm_id != arm_id_) {
      // A replaced or cancelled timer. Its handle, when still held, goes
      // with the others.
    } else {
      if (handle_) drop.push_back(std::move(handle_));
      armed_at_.reset();
      if (enabled_ && due_) {
        if (clock_.mono() < *due_) {
          arm(*due_, drop);
        } else {
          due_.reset();
          run = true;
        }
      }
    }
  }
  drop.clear();
  if (run) action_();
}

}  // namespace orv::wg
