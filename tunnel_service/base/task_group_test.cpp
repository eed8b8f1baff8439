#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orv::base {
namespace {

TEST(TaskGroupTest, WaitJoinsEveryTaskIncludingLateOnes) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    g.Go([&] {
      ++ran;
      g.Go([&] { ++ran; });
    });
  }
  g.Wait();
  EXPECT_EQ(ran, 40);
  EXPECT_EQ(g.Running(), 0u);
}

}  // namespace
}  // namespace orv::base
