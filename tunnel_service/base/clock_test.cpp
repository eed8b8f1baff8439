/*
 * Checks the fake clock, the sleep and ticker built on a clock, and the real system clock. The
 * fake clock's monotonic time stands still until a test calls advance, so tests that block start a
 * helper thread, wait until its timer is pending, and then advance or cancel. What a helper writes
 * is a plain variable where it is read after join, and an atomic where it may still be running.
 * The system clock tests use latches to fix the order between threads.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FakeClock, AdvanceFiresDueTimersInOrderAtTheirOwnTime) {
  FakeClock clock;
  const MonoTime start = clock.mono();
  const WallTime wall = clock.now();
  std::vector<std::pair<std::string, nanoseconds>> fired;
  auto record = [&](std::string name) { return [&, name] { fired.emplace_back(name, clock.mono() - start); }; };
  std::vector<std::unique_ptr<Clock::Timer>> timers;
  timers.push_back(clock.after(3s, record("c")));
  timers.push_back(clock.after(1s, record("a")));
  timers.push_back(clock.after(2s, record("b1")));
  timers.push_back(clock.after(2s, record("b2")));
  timers.push_back(clock.after(10s, record("late")));
  EXPECT_EQ(clock.pending(), 5u);

  clock.advance(3s);
  using F = std::pair<std::string, nanoseconds>;
  // b1 and b2 are both due at 2 s and fire in the order they were created. Each entry holds the
  // time its callback read, so a sees 1 s although one advance covered the whole span. c is due
  // exactly at the end and still fires.
  EXPECT_EQ(fired, (std::vector<F>{{"a", 1s}, {"b1", 2s}, {"b2", 2s}, {"c", 3s}}));
  EXPECT_EQ(clock.pending(), 1u);
  EXPECT_EQ(clock.mono(), start + 3s);
  EXPECT_EQ(clock.now(), wall + 3s);
}

TEST(FakeClock, TimersAddedByCallbacksFireWhenDueWithinTheSameAdvance) {
  FakeClock clock;
  const MonoTime start = clock.mono();
  std::vector<nanoseconds> fired;
  std::vector<std::unique_ptr<Clock::Timer>> timers;
  auto note = [&] { fired.push_back(clock.mono() - start); };
  // The new handles are stored because dropping one would cancel its timer. Growing the vector
  // here moves the handle of the timer now running, but not the timer object behind it.
  timers.push_back(clock.after(1s, [&] {
    note();
    timers.push_back(clock.after(0s, note));   // now
    timers.push_back(clock.after(2s, note));   // at 3 s, inside the span
    timers.push_back(clock.after(10s, note));  // at 11 s, outside
  }));
  timers.push_back(clock.after(4s, note));

  clock.advance(5s);
  EXPECT_EQ(fired, (std::vector<nanoseconds>{1s, 1s, 3s, 4s}));
  EXPECT_EQ(clock.pending(), 1u);
}

TEST(FakeClock, DestroyedTimerNeverFires) {
  FakeClock clock;
  bool fired = false;
  auto timer = clock.after(1s, [&] { fired = true; });
  timer.reset();
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(2s);
  EXPECT_FALSE(fired);
}

TEST(FakeClock, TimerMayDestroyItsOwnHandle) {
  FakeClock clock;
  std::unique_ptr<Clock::Timer> timer;
  bool fired = false;
  timer = clock.after(1s, [&] {
    fired = true;
    timer.reset();
  });
  clock.advance(1s);
  EXPECT_TRUE(fired);
}

TEST(FakeClock, JumpWallMovesOnlyTheWallClock) {
  FakeClock clock(WallTime(std::chrono::seconds(1000)));
  const MonoTime mono = clock.mono();
  bool fired = false;
  auto timer = clock.after(1s, [&] { fired = true; });
  clock.jumpWall(-1h);
  // 1000 s less 3600 s gives -2600 s; the later advance by 1 s brings it to -2599 s, so the jump
  // persists.
  EXPECT_EQ(clock.now(), WallTime(std::chrono::seconds(1000) - 1h));
  EXPECT_EQ(clock.mono(), mono);
  EXPECT_FALSE(fired);
  clock.advance(1s);
  EXPECT_EQ(clock.now(), WallTime(std::chrono::seconds(1001) - 1h));
  EXPECT_TRUE(fired);
}

TEST(ClockSleep, ReturnsWhenTheTimeHasPassed) {
  FakeClock clock;
  const MonoTime start = clock.mono();
  std::optional<Status> result;
  std::jthread sleeper([&] { result = clock.sleep(Context::background(), 2s); });
  // Without this wait the advance could come before the sleep starts; the sleep would then be due
  // 2 s after the new time, and nothing would move the clock again.
  clock.awaitPending(1);
  clock.advance(2s);
  sleeper.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(clock.mono(), start + 2s);
}

TEST(ClockSleep, EndsWithTheContext) {
  FakeClock clock;
  Context ctx = Context::withCancel(Context::background());
  std::optional<Status> result;
  std::jthread sleeper([&] { result = clock.sleep(ctx, 1h); });
  clock.awaitPending(1);
  ctx.cancel(Error("stop"));
  sleeper.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  // The sleep reports the context's err, which is canceled() whatever reason was given; "stop"
  // would show in cause().
  EXPECT_TRUE(result->error().is(canceled()));
  EXPECT_EQ(clock.pending(), 0u);

  // already ended: no wait at all
  EXPECT_TRUE(clock.sleep(ctx, 1h).error().is(canceled()));
  // Even a zero sleep reports the ended context rather than success.
  EXPECT_TRUE(clock.sleep(ctx, 0s).error().is(canceled()));
}

TEST(ClockSleep, ParentDeadlineCutsItShort) {
  FakeClock clock;
  Context ctx = Context::withTimeout(Context::background(), clock, 1s);
  std::optional<Status> result;
  std::jthread sleeper([&] { result = clock.sleep(ctx, 1h); });
  clock.awaitPending(1);
  clock.advance(1s);
  sleeper.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().is(deadlineExceeded()));
}

TEST(Ticker, TicksOnItsGridAndDropsMissedTicks) {
  FakeClock clock;
  const MonoTime start = clock.mono();
  Ticker ticker(clock, 1s);
  Context ctx = Context::background();

  // Busy for three and a half periods: one tick is waiting, the other two
  // are gone.
  clock.advance(3500ms);
  // Ticks fell due at 1 s, 2 s and 3 s; this call takes the one that was kept, without waiting.
  EXPECT_TRUE(ticker.next(ctx).ok());

  std::atomic<bool> ticked{false};
  std::jthread owner([&] {
    EXPECT_TRUE(ticker.next(ctx).ok());
    ticked = true;
  });
  // A ticker that delivers missed ticks late would return without waiting.
  while (clock.pending() == 0 && !ticked) std::this_thread::yield();
  EXPECT_FALSE(ticked);
  // The next grid point is 4 s, 500 ms after the current 3.5 s. A ticker counting a full period
  // from the last call would not tick until 4.5 s.
  clock.advance(499ms);
  EXPECT_FALSE(ticked);
  clock.advance(1ms);
  owner.join();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(clock.mono(), start + 4s);
}

TEST(Ticker, NextEndsWithTheContext) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  Context ctx = Context::withCancel(Context::background());
  std::optional<Status> result;
  std::jthread owner([&] { result = ticker.next(ctx); });
  clock.awaitPending(1);
  ctx.cancel();
  owner.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error().is(canceled()));
}

TEST(SystemClock, RunsTimersOnItsThreadAndCancelsDroppedOnes) {
  SystemClock clock;
  // The clock's one thread is held inside a first timer, so the timer
  // dropped meanwhile is due but cannot have run before its handle goes.
  std::latch busy(1), release(1), fired(1);
  std::atomic<bool> dropped_fired{false};
  std::thread::id ran_on;
  auto holder = clock.after(0s, [&] {
    ran_on = std::this_thread::get_id();
    busy.count_down();
    release.wait();
  });
  // Once this returns, the callback has written ran_on, so the plain variable can be read here
  // without a race.
  busy.wait();
  auto dropped = clock.after(0s, [&] { dropped_fired = true; });
  dropped.reset();
  auto timer = clock.after(0s, [&] { fired.count_down(); });
  release.count_down();
  // Timers run in due order: the dropped one would have run before this one.
  fired.wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(dropped_fired);

  // A timeout on the real clock ends a context too.
  Context::withTimeout(Context::background(), clock, 1ms).wait();
}

TEST(SystemClock, DestroyingAHandleWaitsForItsRunningCallback) {
  SystemClock clock;
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  auto timer = clock.after(0s, [&] {
    entered.count_down();
    release.wait();
    finished = true;
  });
  // Makes sure the callback is running, not just due, before the handle is destroyed; a pending
  // one would be cancelled without waiting.
  entered.wait();
  std::atomic<bool> finished_when_destroyed{false};
  std::jthread destroyer([&] {
    timer.reset();
    finished_when_destroyed = finished.load();
  });
  // Give the destroyer time to reach the wait; a fault shows as it returning early.
  std::this_thread::sleep_for(20ms);
  release.count_down();
  destroyer.join();
  EXPECT_TRUE(finished_when_destroyed);
}

TEST(SystemClock, TimerMayDestroyItsOwnHandleAndPendingOnesDieWithTheClock) {
  std::unique_ptr<Clock::Timer> far;
  {
    SystemClock clock;
    std::latch done(1);
    std::unique_ptr<Clock::Timer> self;
    std::mutex mu;
    {
      // The timer is due at once and may run before after() returns. Holding the mutex over the
      // assignment makes the callback wait until self is set.
      std::lock_guard lk(mu);
      self = clock.after(0s, [&] {
        std::lock_guard lk(mu);
        // The callback still uses its captures after this reset, so the running function has to
        // survive its own handle.
        self.reset();
        done.count_down();
      });
    }
    done.wait();
    far = clock.after(24h, [] { FAIL() << "ran after its clock was gone"; });
  }
  far.reset();  // outliving the clock is harmless
}

TEST(UnixSeconds, RoundsDown) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds since_epoch;
    int64_t want;
  };
  // At -1 ms, division that truncates would give 0; rounding down gives -1, the second that
  // contains it. -1000 ms is exactly -1 and must not drop to -2.
  for (const Case& c : std::vector<Case>{{milliseconds(0), 0},
                                         {milliseconds(1'700'000'000'999), 1'700'000'000},
                                         {milliseconds(-1), -1},
                                         {milliseconds(-1000), -1}}) {
    EXPECT_EQ(unixSeconds(WallTime(c.since_epoch)), c.want) << c.since_epoch.count() << " ms";
  }
}

}  // namespace
}  // namespace orv::base
