/*
 * Checks the byte layout of the timestamps, their order, and the sequence a TimestampSource hands
 * out. Expected values are either bytes written out by hand or tai64nFrom applied to the time that
 * should have been sent. Sources are built locally instead of taking the shared one, so calls in
 * other tests cannot influence a sequence.
 */
#include "wg/tai64n.h"

#include <gtest/gtest.h>

namespace orv::wg {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Tai64n, Encoding) {
  // 2^62 + 10 + 1 s = 0x400000000000000b, then 5 ns big-endian.
  Tai64n t = tai64nFrom(base::WallTime(seconds(1)) + nanoseconds(5));
  Tai64n want = {0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0, 0, 0, 5};
  EXPECT_EQ(t, want);
  Tai64n big = tai64nFrom(base::WallTime(seconds(0x01020304)) + nanoseconds(999'999'999));
  // 0x01020304 + 10 ends in 0x0e, and 999'999'999 is 0x3b9ac9ff.
  Tai64n want_big = {0x40, 0, 0, 0, 0x01, 0x02, 0x03, 0x0e, 0x3b, 0x9a, 0xc9, 0xff};
  EXPECT_EQ(big, want_big);
}

TEST(Tai64n, AfterComparesAsTime) {
  base::WallTime t(seconds(1'700'000'000));
  EXPECT_TRUE(tai64nAfter(tai64nFrom(t + nanoseconds(1)), tai64nFrom(t)));
  // The seconds come first in the encoding, so a new second beats the largest nanosecond count of
  // the old one.
  EXPECT_TRUE(tai64nAfter(tai64nFrom(t + seconds(1)), tai64nFrom(t + nanoseconds(999'999'999))));
  EXPECT_FALSE(tai64nAfter(tai64nFrom(t), tai64nFrom(t)));
  EXPECT_FALSE(tai64nAfter(tai64nFrom(t), tai64nFrom(t + nanoseconds(1))));
}

TEST(Tai64n, SourceIsStrictlyIncreasingPerKey) {
  TimestampSource source;
  PublicKey a{}, b{};
  b[0] = 1;
  base::WallTime t(seconds(1'700'000'000));
  Tai64n a1 = source.next(a, t);
  Tai64n a2 = source.next(a, t);
  // Yields t + 2 ns: the step counts from the last time sent, not from the clock.
  Tai64n a3 = source.next(a, t - seconds(5));  // the wall clock went back
  EXPECT_EQ(a1, tai64nFrom(t));
  EXPECT_TRUE(tai64nAfter(a2, a1));
  EXPECT_TRUE(tai64nAfter(a3, a2));
  EXPECT_EQ(source.next(b, t), tai64nFrom(t)) << "another key has its own sequence";
  EXPECT_EQ(source.next(a, t + seconds(1)), tai64nFrom(t + seconds(1))) << "real time wins once it is ahead";
}

// What goes on the wire keeps nothing finer than 2^24 ns of the clock, while
// staying strictly increasing per key.
TEST(Tai64n, SourceSendsWhitenedTimes) {
  constexpr int64_t kGrain = int64_t{1} << 24;  // 16'777'216 ns
  struct Case {
    int64_t nanos;  // within the second
    int64_t sent;   // the nanoseconds the timestamp carries
  };
  base::WallTime second(seconds(1'700'000'000));
  // A second holds 59 whole grains, since 60 would be 1'006'632'960 ns.
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{kGrain - 1, 0}, Case{kGrain, kGrain}, Case{kGrain + 12'345, kGrain},
                 Case{999'999'999, 59 * kGrain}}) {
    SCOPED_TRACE(c.nanos);
    // A fresh source per case: a common one would answer the second case with 1 ns instead of 0.
    TimestampSource source;
    EXPECT_EQ(source.next(PublicKey{}, second + nanoseconds(c.nanos)), tai64nFrom(second + nanoseconds(c.sent)));
  }
  // Negative times round towards the past as well.
  EXPECT_EQ(tai64nWhiten(base::WallTime(nanoseconds(-1))), base::WallTime(seconds(-1)) + nanoseconds(59 * kGrain));

  TimestampSource source;
  Tai64n first = source.next(PublicKey{}, second + nanoseconds(100));
  // Whitens to 0 ns, which was already sent, so 1 ns goes out.
  Tai64n same_grain = source.next(PublicKey{}, second + nanoseconds(kGrain - 1));
  EXPECT_EQ(same_grain, tai64nFrom(second + nanoseconds(1))) << "one past the last, not the clock";
  EXPECT_TRUE(tai64nAfter(same_grain, first));
  EXPECT_EQ(source.next(PublicKey{}, second + nanoseconds(kGrain + 5)), tai64nFrom(second + nanoseconds(kGrain)));
}

}  // namespace
}  // namespace orv::wg
