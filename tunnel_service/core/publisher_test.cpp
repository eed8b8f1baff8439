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

using testkit::readAll;
using testkit::TempDir;
using testkit::writeAll;

class PublisherTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  StateFiles files_{tmp_.path(), {}};
  base::FakeClock clock_{base::WallTime(std::chrono::seconds(1700000000))};
};

TEST_F(PublisherTest, NothingIsWrittenBeforeTheFirstChange) {
  // The previous run's last state stays readable, with its old time.
  writeAll(files_.path(kStateFile), R"({"phase":"connected","country":"DE","updated_at":1600000000})");
  Publisher pub(files_, clock_);
  EXPECT_EQ(encode(pub.current()), R"({"phase":"idle","updated_at":0})");
  ASSERT_TRUE(files_.holderState());
  EXPECT_EQ(files_.holderState()->updated_at, 1600000000);

  clock_.advance(std::chrono::milliseconds(2500));
  pub.set(mutate::connectStarted("de", "a1"));
  EXPECT_EQ(readAll(files_.path(kStateFile)),
            R"({"phase":"catalog","country":"de","attempt_id":"a1","updated_at":1700000002})");
  EXPECT_EQ(pub.current(), files_.holderState());
}

// Listeners run in the order added, outside the lock (so they may read the
// publisher and the file), after the file was written; one added during a
// publication gets only the later ones.
TEST_F(PublisherTest, ListenersRunInOrderAndMayCallBack) {
  Publisher pub(files_, clock_);
  std::vector<std::string> calls;
  pub.onState([&](const State& s) {
    calls.push_back("first:" + s.phase);
    EXPECT_EQ(pub.current(), s);
    EXPECT_EQ(files_.holderState(), s);
  });
  bool added = false;
  pub.onState([&](const State& s) {
    calls.push_back("second:" + s.phase);
    if (!added) {
      added = true;
      pub.onState([&](const State& s2) { calls.push_back("late:" + s2.phase); });
    }
  });
  pub.set(mutate::connectStarted("de", "a1"));
  pub.set(mutate::catalogReady());
  EXPECT_EQ(calls, (std::vector<std::string>{"first:catalog", "second:catalog", "first:access", "second:access",
                                             "late:access"}));
}

// A listener that publishes (a stop requested from a state change) must not
// deadlock; its state follows the current one, to every listener in order.
TEST_F(PublisherTest, AListenerMayPublish) {
  Publisher pub(files_, clock_);
  std::vector<std::string> calls;
  pub.onState([&](const State& s) {
    calls.push_back("a:" + s.phase);
    if (s.phase == phase::kFailed) pub.set(mutate::stopped());
    EXPECT_EQ(files_.holderState()->phase, s.phase);
  });
  pub.onState([&](const State& s) { calls.push_back("b:" + s.phase); });
  pub.set(mutate::failed(Failure{"X_UNKNOWN", "node", "", "boom", ""}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a:failed", "b:failed", "a:idle", "b:idle"}));
  EXPECT_EQ(files_.holderState()->phase, "idle");
  EXPECT_EQ(pub.delivered(), 2u);
}

// Many tasks publishing at once: every listener sees every state exactly
// once in stamp order, and the file ends with the last one. Port counts the
// changes under the state lock, so it is the stamp.
TEST_F(PublisherTest, ConcurrentPublicationsStayInOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  Publisher pub(files_, clock_);

  std::vector<int> seen_a, seen_b;
  pub.onState([&](const State& s) {
    seen_a.push_back(s.port);
    (void)pub.current();
    (void)files_.holderState();
  });
  pub.onState([&](const State& s) { seen_b.push_back(s.port); });

  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        pub.set([t](State& s) {
          s.port += 1;
          s.node_id = "t" + std::to_string(t);
        });
        if (i % 50 == 0) (void)pub.current();
      }
    });
  }
  go = true;
  threads.clear();  // joins

  const int total = kThreads * kEach;
  ASSERT_EQ(seen_a.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(seen_a[i], i + 1) << "at " << i;
  EXPECT_EQ(seen_b, seen_a);
  EXPECT_EQ(pub.delivered(), static_cast<uint64_t>(total));
  EXPECT_EQ(files_.holderState(), pub.current());
  EXPECT_EQ(pub.current().port, total);
}

}  // namespace
}  // namespace orv::core
