#include "base/clock.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orv::base {

using std::chrono::nanoseconds;

namespace {

// Adds without overflowing past the end of time.
MonoTime later(MonoTime t, nanoseconds d) {
  if (d <= nanoseconds::zero()) return t;
  if (d >= MonoTime::max() - t) return MonoTime::max();
  return t + d;
}

struct Entry {
  enum class Phase { kPending, kRunning, kFinished };
  MonoTime due;
  uint64_t seq = 0;
  std::function<void()> fn;
  Phase phase = Phase::kPending;
  std::thread::id runner;
};

// Timers of one clock in due order (creation order among equal times). The
// handles share it, so a handle may outlive its clock.
struct TimerQueue {
  using Key = std::pair<MonoTime, uint64_t>;

  std::mutex mu;
  std::condition_variable_any changed;  // a timer was added or removed
  std::condition_variable finished;     // a callback returned
  std::map<Key, std::shared_ptr<Entry>> pending;
  uint64_t next_seq = 0;
  bool closed = false;

  // `now` is read under the lock, so that a fake clock cannot move between
  // reading the time and queueing the timer.
  template <class Now>
  std::shared_ptr<Entry> add(Now now, nanoseconds delay, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    {
      std::lock_guard lk(mu);
      if (closed) return e;  // never runs
      e->due = later(now(), delay);
      e->seq = next_seq++;
      pending.emplace(Key{e->due, e->seq}, e);
    }
    changed.notify_all();
    return e;
  }

  // The earliest timer due by `now`, marked as running; needs `mu` held.
  std::shared_ptr<Entry> takeDue(MonoTime now) {
    if (pending.empty() || pending.begin()->first.first > now) return nullptr;
    auto e = std::move(pending.begin()->second);
    pending.erase(pending.begin());
    e->phase = Entry::Phase::kRunning;
    e->runner = std::this_thread::get_id();
    return e;
  }

  // Runs a timer taken by take_due; called without `mu`.
  void run(Entry& e) {
    std::function<void()> fn = std::move(e.fn);
    fn();
    fn = nullptr;
    {
      std::lock_guard lk(mu);
      e.phase = Entry::Phase::kFinished;
    }
    finished.notify_all();
  }

  // Drops every timer not yet run; they never will.
  void close() {
    std::vector<std::function<void()>> drop;
    {
      std::lock_guard lk(mu);
      closed = true;
      for (auto& [key, e] : pending) {
        e->phase = Entry::Phase::kFinished;
        drop.push_back(std::move(e->fn));
      }
      pending.clear();
    }
    changed.notify_all();
  }
};

class TimerHandle final : public Clock::Timer {
 public:
  TimerHandle(std::shared_ptr<TimerQueue> q, std::shared_ptr<Entry> e) : q_(std::move(q)), e_(std::move(e)) {}

  ~TimerHandle() override {
    std::function<void()> fn;  // destroyed after the lock is released
    std::unique_lock lk(q_->mu);
    switch (e_->phase) {
      case Entry::Phase::kPending:
        q_->pending.erase(TimerQueue::Key{e_->due, e_->seq});
        e_->phase = Entry::Phase::kFinished;
        fn = std::move(e_->fn);
        lk.unlock();
        q_->changed.notify_all();
        break;
      case Entry::Phase::kRunning:
        // Inside the callback itself waiting would never end.
        if (e_->runner != std::this_thread::get_id()) {
          q_->finished.wait(lk, [&] { return e_->phase == Entry::Phase::kFinished; });
        }
        break;
      case Entry::Phase::kFinished:
        break;
    }
  }

 private:
  std::shared_ptr<TimerQueue> q_;
  std::shared_ptr<Entry> e_;
};

}  // namespace

Status Clock::sleep(const Context& ctx, nanoseconds d) {
  if (auto e = ctx.err()) return *e;
  if (d <= nanoseconds::zero()) return {};
  Context::withTimeout(ctx, *this, d).wait();
  if (auto e = ctx.err()) return *e;
  return {};
}

Ticker::Ticker(Clock& clock, nanoseconds period) : clock_(clock), period_(period), due_(later(clock.mono(), period)) {
  assert(period > nanoseconds::zero());
}

Status Ticker::next(const Context& ctx) {
  if (auto e = ctx.err()) return *e;
  MonoTime now = clock_.mono();
  if (now < due_) {
    if (Status s = clock_.sleep(ctx, due_ - now); !s.ok()) return s;
    now = due_;
  }
  // This call takes the tick at due_; the ones missed since are dropped, so
  // the next is the first one still ahead.
  due_ += ((now - due_) / period_ + 1) * period_;
  return {};
}

// ---- SystemClock ----

struct SystemClock::Impl {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  std::jthread thread;

  static void loop(TimerQueue& q, std::stop_token stop) {
    // Long waits are split up so that far-off times stay in range.
    constexpr auto kMaxWait = std::chrono::hours(1);
    std::unique_lock lk(q.mu);
    while (!stop.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      if (auto e = q.takeDue(now)) {
        lk.unlock();
        q.run(*e);
        e.reset();
        lk.lock();
        continue;
      }
      if (q.pending.empty()) {
        q.changed.wait(lk, stop, [&] { return !q.pending.empty(); });
      } else {
        MonoTime due = q.pending.begin()->first.first;
        MonoTime until = std::min(due, now + kMaxWait);
        q.changed.wait_until(lk, stop, until,
                             [&] { return q.pending.empty() || q.pending.begin()->first.first < due; });
      }
    }
  }
};

SystemClock::SystemClock() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::jthread([q = impl_->q](std::stop_token stop) { Impl::loop(*q, std::move(stop)); });
}

SystemClock::~SystemClock() {
  impl_->thread.request_stop();
  impl_->thread.join();
  impl_->q->close();
}

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

MonoTime SystemClock::mono() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<Clock::Timer> SystemClock::after(nanoseconds delay, std::function<void()> fn) {
  auto e = impl_->q->add([] { return std::chrono::steady_clock::now(); }, delay, std::move(fn));
  return std::make_unique<TimerHandle>(impl_->q, std::move(e));
}

// ---- FakeClock ----

struct FakeClock::Impl {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  // Guarded by q->mu; the two move together except for jump_wall.
  WallTime wall;
  MonoTime mono;

  void moveTo(MonoTime t) {
    if (t <= mono) return;
    wall += t - mono;
    mono = t;
  }
};

FakeClock::FakeClock(WallTime start) : impl_(std::make_unique<Impl>()) {
  impl_->wall = start;
  // Away from zero, so that a default time_point never passes for "now".
  impl_->mono = MonoTime(std::chrono::hours(1000));
}

FakeClock::~FakeClock() { impl_->q->close(); }

WallTime FakeClock::now() const {
  std::lock_guard lk(impl_->q->mu);
  return impl_->wall;
}

MonoTime FakeClock::mono() const {
  std::lock_guard lk(impl_->q->mu);
  return impl_->mono;
}

std::unique_ptr<Clock::Timer> FakeClock::after(nanoseconds delay, std::function<void()> fn) {
  auto e = impl_->q->add([this] { return impl_->mono; }, delay, std::move(fn));
  return std::make_unique<TimerHandle>(impl_->q, std::move(e));
}

void FakeClock::advance(nanoseconds d) {
  TimerQueue& q = *impl_->q;
  std::unique_lock lk(q.mu);
  MonoTime target = later(impl_->mono, d);
  // Timers added by callbacks are in the queue too, so those due within the
  // span fire in this same call.
  while (auto e = q.takeDue(target)) {
    impl_->moveTo(e->due);
    lk.unlock();
    q.run(*e);
    e.reset();
    lk.lock();
  }
  impl_->moveTo(target);
}

void FakeClock::jumpWall(nanoseconds d) {
  std::lock_guard lk(impl_->q->mu);
  impl_->wall += d;
}

size_t FakeClock::pending() const {
  std::lock_guard lk(impl_->q->mu);
  return impl_->q->pending.size();
}

void FakeClock::awaitPending(size_t n) const {
  std::unique_lock lk(impl_->q->mu);
  impl_->q->changed.wait(lk, [&] { return impl_->q->pending.size() >= n; });
}

SystemClock& machineClock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

int64_t unixSeconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

double secondsSince(const Clock& clock, WallTime since) {
  return std::chrono::duration<double>(clock.now() - since).count();
}

}  // namespace orv::base
