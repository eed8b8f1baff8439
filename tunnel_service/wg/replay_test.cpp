/*
 * Tests the replay window at its edges with hand-picked counters, then with a long pseudo-random
 * sequence compared against a set of all accepted counters.
 */
#include "wg/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "wg/messages.h"

namespace orv::wg {
namespace {

constexpr uint64_t kW = ReplayWindow::kWindowSize;

TEST(ReplayWindow, WindowIsAtLeast2048) { EXPECT_GE(kW, 2048u); }

TEST(ReplayWindow, DuplicatesAndReordering) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(5));
  EXPECT_TRUE(w.accept(3));  // late but inside the window
  EXPECT_FALSE(w.accept(3));
  EXPECT_TRUE(w.check(4));
  EXPECT_TRUE(w.check(4)) << "check does not mark";
  EXPECT_FALSE(w.check(5));
}

TEST(ReplayWindow, EdgesOfTheWindow) {
  ReplayWindow w;
  uint64_t top = 10'000;
  // With a window of 2048, 7952 is exactly 2048 behind and refused, while 7953 is the oldest still
  // accepted.
  ASSERT_TRUE(w.accept(top));
  EXPECT_FALSE(w.check(top - kW)) << "too old";
  EXPECT_TRUE(w.accept(top - kW + 1)) << "oldest still tracked";
  EXPECT_FALSE(w.accept(top - kW + 1));
  EXPECT_TRUE(w.accept(top + 1'000'000)) << "far ahead";
  EXPECT_FALSE(w.check(top)) << "left behind by the jump";
}

TEST(ReplayWindow, SlidingAcross2048ClearsReusedSlots) {
  ReplayWindow w;
  for (uint64_t c = 0; c < kW; ++c) ASSERT_TRUE(w.accept(c)) << c;
  ASSERT_TRUE(w.accept(kW));
  EXPECT_FALSE(w.check(0));
  EXPECT_FALSE(w.check(1)) << "seen and still inside";
  ASSERT_TRUE(w.accept(kW + 100));

  // A counter whose bitmap slot was used by one long gone must be accepted.
  ReplayWindow v;
  ASSERT_TRUE(v.accept(100));
  // The ring holds 33 * 64 = 2112 counters, so 100 and 2212 share block 1, bit 36. Accepting 2222
  // first slides the window and must clear that bit, or 2212 would look like a duplicate.
  uint64_t ring = ReplayWindow::kBlocks * ReplayWindow::kBlockBits;
  ASSERT_TRUE(v.accept(100 + ring + 10));
  EXPECT_TRUE(v.accept(100 + ring));
  EXPECT_FALSE(v.accept(100 + ring));
}

TEST(ReplayWindow, MessageLimit) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(kRejectAfterMessages - 1));
  EXPECT_FALSE(w.accept(kRejectAfterMessages));
  EXPECT_FALSE(w.accept(UINT64_MAX));
}

// Against a plain model: accepted when never seen and newer than
// greatest - window. Fixed seed, bursts of reordering and jumps.
TEST(ReplayWindow, AgreesWithModel) {
  std::mt19937_64 rng(42);
  ReplayWindow w;
  std::set<uint64_t> seen;
  uint64_t greatest = 0;
  uint64_t base = 0;
  for (int i = 0; i < 200'000; ++i) {
    uint64_t r = rng() % 100;
    if (r < 2) base += rng() % (3 * kW);  // a jump
    uint64_t c = base + rng() % (kW + 200);
    base += 1;
    // Shifting back by 150 produces late counters; the condition keeps small values from wrapping
    // below zero.
    c = c > 150 ? c - 150 : c;
    // Worked out before accept() changes the window. The subtraction is reached only when `c` is
    // not above `greatest`, so it cannot wrap.
    bool want = !seen.count(c) && (seen.empty() || c > greatest || greatest - c < kW);
    ASSERT_EQ(w.accept(c), want) << "step " << i << " counter " << c << " greatest " << greatest;
    if (want) {
      seen.insert(c);
      greatest = std::max(greatest, c);
    }
  }
}

}  // namespace
}  // namespace orv::wg
