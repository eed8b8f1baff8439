/*
 * Checks that wait() covers tasks that start others or throw, using an atomic counter and
 * running() afterwards.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace orv::base {
namespace {

TEST(TaskGroupTest, WaitJoinsEveryTaskIncludingLateOnes) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    g.go([&] {
      ++ran;
      // Started from inside a task, perhaps while wait() already blocks; 20 outer and 20 inner
      // runs make 40.
      g.go([&] { ++ran; });
    });
  }
  g.wait();
  EXPECT_EQ(ran, 40);
  EXPECT_EQ(g.running(), 0u);
}

TEST(TaskGroupTest, ATaskThatThrowsEndsAloneAndIsWaitedFor) {
  TaskGroup g;
  std::atomic<int> ran{0};
  g.go([] { throw std::runtime_error("epoll: Too many open files"); });
  g.go([] { throw 5; });
  g.go([&] { ++ran; });
  g.wait();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(g.running(), 0u);
}

}  // namespace
}  // namespace orv::base
