#include "wg/timers.h"

#include <gtest/gtest.h>

namespace orv::wg {
namespace {

using namespace std::chrono_literals;

struct TimerTest : ::testing::Test {
  base::FakeClock clock;
  int fired = 0;
  Timer timer{clock, [this] { ++fired; }};
  void SetUp() override { timer.start(); }
};

TEST_F(TimerTest, FiresOnceAtItsTime) {
  timer.mod(5s);
  EXPECT_TRUE(timer.pending());
  clock.advance(5s - 1ns);
  EXPECT_EQ(fired, 0);
  clock.advance(1ns);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.pending());
  clock.advance(1h);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, MovingLaterAndSoonerFollowsTheLastMod) {
  timer.mod(5s);
  clock.advance(3s);
  timer.mod(5s);  // now due at 8s
  clock.advance(4s);
  EXPECT_EQ(fired, 0);
  clock.advance(1s);
  EXPECT_EQ(fired, 1);

  timer.mod(10s);
  timer.mod(2s);  // sooner wins
  clock.advance(2s);
  EXPECT_EQ(fired, 2);
  clock.advance(20s);
  EXPECT_EQ(fired, 2);  // the replaced 10 s timer does not fire
}

TEST_F(TimerTest, DelCancelsAndStopIgnoresMods) {
  timer.mod(1s);
  timer.del();
  EXPECT_FALSE(timer.pending());
  clock.advance(2s);
  EXPECT_EQ(fired, 0);

  timer.stop();
  timer.mod(1s);
  EXPECT_FALSE(timer.pending());
  clock.advance(2s);
  EXPECT_EQ(fired, 0);

  timer.start();
  timer.mod(1s);
  clock.advance(1s);
  EXPECT_EQ(fired, 1);
}

TEST(TimerActions, AnActionMayModItsOwnTimer) {
  base::FakeClock clock;
  int fired = 0;
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(clock, [&] {
    if (++fired < 3) timer->mod(1s);
  });
  timer->start();
  timer->mod(1s);
  clock.advance(10s);
  EXPECT_EQ(fired, 3);
}

}  // namespace
}  // namespace orv::wg
