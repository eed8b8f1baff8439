/*
 * Checks the clocks and the coroutine helpers built on them. On the fake clock a coroutine runs up
 * to its sleep as soon as it is called, and clock.advance() then resumes it on the test's own
 * thread, so results can be read right after the call. Cases with a real clock need the event
 * loop, which waitBounded() runs for them. Each case moves time far enough for its coroutines to
 * end, because they refer to its local variables.
 */
#include "ui/core/async.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>
#include <stdexcept>
#include <vector>

#include "ui/core/clock.h"

namespace orv::ui {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(FakeClockTest, FiresDueTimersInOrderAtTheirTime) {
  FakeClock clock;
  const auto start = clock.mono();
  std::vector<std::pair<int, milliseconds>> fired;
  auto at = [&](int id) {
    // The id is copied because it is a parameter of the outer lambda and is gone by the time the
    // timer fires.
    return [&, id] { fired.emplace_back(id, std::chrono::duration_cast<milliseconds>(clock.mono() - start)); };
  };
  auto t170 = clock.after(170'000ms, at(170));
  auto t2 = clock.after(2'000ms, at(2));
  auto t8 = clock.after(8'000ms, at(8));
  // Due at the same moment as t2 but set later, so it must fire second: timers that are due
  // together keep the order in which they were set.
  auto t2b = clock.after(2'000ms, at(3));
  auto cancelled = clock.after(15'000ms, at(15));
  cancelled.reset();

  clock.advance(1'999ms);
  EXPECT_TRUE(fired.empty());
  clock.advance(200'000ms - 1'999ms);
  const std::vector<std::pair<int, milliseconds>> want = {{2, 2'000ms}, {3, 2'000ms}, {8, 8'000ms}, {170, 170'000ms}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.mono() - start, 200'000ms);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClockTest, ATimerSetFromACallbackFiresInTheSameAdvance) {
  FakeClock clock;
  int fired = 0;
  std::unique_ptr<Clock::Timer> second;
  // The inner timer is set at 800 ms and due at 1'600, exactly the end of the advance, which must
  // still count. Its handle is kept outside the callback, since destroying a handle cancels the
  // timer.
  auto first = clock.after(800ms, [&] { second = clock.after(800ms, [&] { ++fired; }); });
  clock.advance(1'600ms);
  EXPECT_EQ(fired, 1);
}

TEST(QtClockTest, FiresOnTheLoopAndNotAfterCancel) {
  QtClock clock;
  bool fired = false;
  bool cancelled_fired = false;
  auto keep = clock.after(1ms, [&] { fired = true; });
  auto drop = clock.after(1ms, [&] { cancelled_fired = true; });
  drop.reset();
  // The lambda is named so that its captures stay alive while the coroutine sleeps. 20 ms leaves
  // room for both 1 ms timers to come due.
  auto wait = [&]() -> Task<> { co_await sleepFor(clock, 20ms); };
  waitBounded(wait());
  EXPECT_TRUE(fired);
  EXPECT_FALSE(cancelled_fired);
}

Task<int> after(Clock& clock, milliseconds d, int value) {
  co_await sleepFor(clock, d);
  co_return value;
}

Task<> sleepOn(Clock& clock, milliseconds d) { co_await sleepFor(clock, d); }

Task<int> throwAfter(Clock& clock, milliseconds d) {
  co_await sleepFor(clock, d);
  throw std::runtime_error("late failure");
}

TEST(WithTimeoutTest, ValueTimeOutOrException) {
  struct Case {
    milliseconds work;
    bool throws;
    std::optional<int> want;
    bool want_throw;
  };
  const Case cases[] = {
      {1'000ms, false, 7, false},
      {2'000ms, false, 7, false},  // due together: the work was set first
      {3'000ms, false, std::nullopt, false},
      {1'000ms, true, std::nullopt, true},
      {3'000ms, true, std::nullopt, false},  // late failure: reported, not thrown
  };
  for (const auto& c : cases) {
    FakeClock clock;
    // A task starts when it is called, so its sleep is set here, before withTimeout() sets the
    // limit. This decides the case where both are due at 2'000 ms.
    Task<int> work = c.throws ? throwAfter(clock, c.work) : after(clock, c.work, 7);
    bool done = false;
    std::optional<int> got;
    bool threw = false;
    auto run = [&](Task<int> w) -> Task<> {
      try {
        got = co_await withTimeout(clock, 2'000ms, std::move(w));
      } catch (const std::runtime_error&) {
        threw = true;
      }
      done = true;
    };
    run(std::move(work));
    // Passes the limit and the longest work, so even the operations that ran out of time finish
    // while their clock still exists.
    clock.advance(10'000ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(got, c.want) << c.work.count();
    EXPECT_EQ(threw, c.want_throw) << c.work.count();
  }
}

TEST(WithTimeoutTest, TaskWithoutValue) {
  FakeClock clock;
  std::optional<bool> quick;
  std::optional<bool> slow;
  auto run = [&](milliseconds d, std::optional<bool>& out) -> Task<> {
    out = co_await withTimeout(clock, 120'000ms, sleepOn(clock, d));
  };
  // 8 s is within the limit of 120 s, and 170 s is not.
  run(8'000ms, quick);
  run(170'000ms, slow);
  clock.advance(200'000ms);
  EXPECT_EQ(quick, true);
  EXPECT_EQ(slow, false);
}

TEST(WaitBoundedTest, ReturnsRethrowsAndGivesUp) {
  EXPECT_EQ(waitBounded([]() -> Task<int> { co_return 5; }()), 5);
  QtClock clock;
  EXPECT_THROW(waitBounded(throwAfter(clock, 1ms)), std::runtime_error);
  FakeClock never;
  // The fake clock stands still, so only the 20 ms of real time can end this wait.
  EXPECT_THROW(waitBounded(after(never, 1ms, 1), 20ms), std::runtime_error);
  never.advance(1ms);  // lets the abandoned task finish
}

// An object whose coroutine waits on the clock; the object may be deleted
// meanwhile, and the coroutine must not touch it after resuming.
class Waiter : public QObject {
 public:
  Waiter(Clock& clock, int& resumed) : clock_(clock), resumed_(resumed) {}
  Task<> run() {
    // Lives in the coroutine frame, not in the object, and turns null when the object is deleted.
    // Members may be used after the wait only once it has been checked.
    QPointer<Waiter> self(this);
    Clock& clock = clock_;
    co_await sleepFor(clock, 2'000ms);
    if (!self) co_return;
    ++self->count_;
    ++resumed_;
  }

 private:
  Clock& clock_;
  int& resumed_;
  int count_ = 0;
};

TEST(CoroutineLifetimeTest, OwnerDeletedWhileWaiting) {
  FakeClock clock;
  int resumed = 0;
  auto kept = std::make_unique<Waiter>(clock, resumed);
  auto gone = std::make_unique<Waiter>(clock, resumed);
  spawnDetached(QStringLiteral("kept"), kept->run());
  spawnDetached(QStringLiteral("gone"), gone->run());
  // Both coroutines are already asleep here. Both resume at 2'000 ms, but only the one whose owner
  // still exists adds to the count.
  gone.reset();
  clock.advance(2'000ms);
  EXPECT_EQ(resumed, 1);
}

}  // namespace
}  // namespace orv::ui
