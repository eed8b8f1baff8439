#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orv::base {
namespace {

TEST(TaskGroupTest, WaitJoinsEveryTaskIncludingLateOnes) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    g.go([&] {
      ++ran;
      g.go([&] { ++ran; });
    });
  }
  g.wait();
  EXPECT_EQ(ran, 40);
  EXPECT_EQ(g.running(), 0u);
}

}  // namespace
}  // namespace orv::base
