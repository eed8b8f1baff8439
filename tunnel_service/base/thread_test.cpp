/*
 * Checks that a refused start comes back as an error with its function dropped, both from
 * startThread and through TaskGroup. RefuseThreads simulates the refusal for as long as it is in
 * scope.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/task_group.h"

namespace orv::base {
namespace {

TEST(StartThreadTest, RunsOrGivesTheRefusalAsAnError) {
  std::atomic<int> ran{0};
  {
    auto t = startThread("pump", [&] { ++ran; });
    ASSERT_TRUE(t.ok()) << t.error().text();
    t->join();
  }
  EXPECT_EQ(ran, 1);

  testing::RefuseThreads refuse("wg ");
  auto kept = std::make_shared<int>(0);
  auto refused = startThread<std::thread>("wg receive", [&ran, kept] { ++ran; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "start wg receive: Resource temporarily unavailable");
  // The lambda's copy had raised the count to 2; back at 1, nothing still holds the function.
  EXPECT_EQ(kept.use_count(), 1) << "the refused function is dropped";
  // Only the names given are refused.
  auto other = startThread("tls bridge", [&] { ++ran; });
  ASSERT_TRUE(other.ok());
  other->join();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(refuse.refused(), 1);
}

TEST(StartThreadTest, ATaskGroupWithoutThreadsRunsNothing) {
  TaskGroup g;
  std::atomic<int> ran{0};
  {
    // The empty prefix also matches "task", the name go() passes on. The inner scope ends the
    // refusal before the next go().
    testing::RefuseThreads refuse;
    EXPECT_FALSE(g.go([&] { ++ran; }));
  }
  EXPECT_TRUE(g.go([&] { ++ran; }));
  g.wait();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(g.running(), 0u);
}

}  // namespace
}  // namespace orv::base
