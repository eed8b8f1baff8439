#include "core/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace orv::core {
namespace {

using testkit::ReadAll;
using testkit::TempDir;
using testkit::WriteAll;

class PublisherTest : public ::testing::Test {
 protected:
  TempDir tmp;
  StateFiles files{tmp.path(), {}};
  base::FakeClock clock{base::WallTime(std::chrono::seconds(1700000000))};
};

TEST_F(PublisherTest, NothingIsWrittenBeforeTheFirstChange) {
  // The previous run's last state stays readable, with its old time.
  WriteAll(files.path(kStateFile), R"({"phase":"connected","country":"DE","updated_at":1600000000})");
  Publisher pub(files, clock);
  EXPECT_EQ(encode(pub.Current()), R"({"phase":"idle","updated_at":0})");
  ASSERT_TRUE(files.HolderState());
  EXPECT_EQ(files.HolderState()->UpdatedAt, 1600000000);

  clock.advance(std::chrono::milliseconds(2500));
  pub.Set(mutate::ConnectStarted("de", "a1"));
  EXPECT_EQ(ReadAll(files.path(kStateFile)),
            R"({"phase":"catalog","country":"de","attempt_id":"a1","updated_at":1700000002})");
  EXPECT_EQ(pub.Current(), files.HolderState());
}

// Listeners run in the order added, outside the lock (so they may read the
// publisher and the file), after the file was written; one added during a
// publication gets only the later ones.
TEST_F(PublisherTest, ListenersRunInOrderAndMayCallBack) {
  Publisher pub(files, clock);
  std::vector<std::string> calls;
  pub.OnState([&](const State& s) {
    calls.push_back("first:" + s.Phase);
    EXPECT_EQ(pub.Current(), s);
    EXPECT_EQ(files.HolderState(), s);
  });
  bool added = false;
  pub.OnState([&](const State& s) {
    calls.push_back("second:" + s.Phase);
    if (!added) {
      added = true;
      pub.OnState([&](const State& s2) { calls.push_back("late:" + s2.Phase); });
    }
  });
  pub.Set(mutate::ConnectStarted("de", "a1"));
  pub.Set(mutate::CatalogReady());
  EXPECT_EQ(calls, (std::vector<std::string>{"first:catalog", "second:catalog", "first:access", "second:access",
                                             "late:access"}));
}

// A listener that publishes (a stop requested from a state change) must not
// deadlock; its state follows the current one, to every listener in order.
TEST_F(PublisherTest, AListenerMayPublish) {
  Publisher pub(files, clock);
  std::vector<std::string> calls;
  pub.OnState([&](const State& s) {
    calls.push_back("a:" + s.Phase);
    if (s.Phase == phase::kFailed) pub.Set(mutate::Stopped());
    EXPECT_EQ(files.HolderState()->Phase, s.Phase);
  });
  pub.OnState([&](const State& s) { calls.push_back("b:" + s.Phase); });
  pub.Set(mutate::Failed(Failure{"X_UNKNOWN", "node", "", "boom", ""}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a:failed", "b:failed", "a:idle", "b:idle"}));
  EXPECT_EQ(files.HolderState()->Phase, "idle");
  EXPECT_EQ(pub.Delivered(), 2u);
}

// Many tasks publishing at once: every listener sees every state exactly
// once in stamp order, and the file ends with the last one. Port counts the
// changes under the state lock, so it is the stamp.
TEST_F(PublisherTest, ConcurrentPublicationsStayInOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  Publisher pub(files, clock);

  std::vector<int> seen_a, seen_b;
  pub.OnState([&](const State& s) {
    seen_a.push_back(s.Port);
    (void)pub.Current();
    (void)files.HolderState();
  });
  pub.OnState([&](const State& s) { seen_b.push_back(s.Port); });

  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        pub.Set([t](State& s) {
          s.Port += 1;
          s.NodeID = "t" + std::to_string(t);
        });
        if (i % 50 == 0) (void)pub.Current();
      }
    });
  }
  go = true;
  threads.clear();  // joins

  const int total = kThreads * kEach;
  ASSERT_EQ(seen_a.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(seen_a[i], i + 1) << "at " << i;
  EXPECT_EQ(seen_b, seen_a);
  EXPECT_EQ(pub.Delivered(), static_cast<uint64_t>(total));
  EXPECT_EQ(files.HolderState(), pub.Current());
  EXPECT_EQ(pub.Current().Port, total);
}

}  // namespace
}  // namespace orv::core
