#include "wg/tai64n.h"

#include <gtest/gtest.h>

namespace orv::wg {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Tai64n, Encoding) {
  // 2^62 + 10 + 1 s = 0x400000000000000b, then 5 ns big-endian.
  Tai64n t = tai64n_from(base::WallTime(seconds(1)) + nanoseconds(5));
  Tai64n want = {0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0, 0, 0, 5};
  EXPECT_EQ(t, want);
  Tai64n big = tai64n_from(base::WallTime(seconds(0x01020304)) + nanoseconds(999'999'999));
  Tai64n want_big = {0x40, 0, 0, 0, 0x01, 0x02, 0x03, 0x0e, 0x3b, 0x9a, 0xc9, 0xff};
  EXPECT_EQ(big, want_big);
}

TEST(Tai64n, AfterComparesAsTime) {
  base::WallTime t(seconds(1'700'000'000));
  EXPECT_TRUE(tai64n_after(tai64n_from(t + nanoseconds(1)), tai64n_from(t)));
  EXPECT_TRUE(tai64n_after(tai64n_from(t + seconds(1)), tai64n_from(t + nanoseconds(999'999'999))));
  EXPECT_FALSE(tai64n_after(tai64n_from(t), tai64n_from(t)));
  EXPECT_FALSE(tai64n_after(tai64n_from(t), tai64n_from(t + nanoseconds(1))));
}

TEST(Tai64n, SourceIsStrictlyIncreasingPerKey) {
  TimestampSource source;
  PublicKey a{}, b{};
  b[0] = 1;
  base::WallTime t(seconds(1'700'000'000));
  Tai64n a1 = source.next(a, t);
  Tai64n a2 = source.next(a, t);
  Tai64n a3 = source.next(a, t - seconds(5));  // the wall clock went back
  EXPECT_EQ(a1, tai64n_from(t));
  EXPECT_TRUE(tai64n_after(a2, a1));
  EXPECT_TRUE(tai64n_after(a3, a2));
  EXPECT_EQ(source.next(b, t), tai64n_from(t)) << "another key has its own sequence";
  EXPECT_EQ(source.next(a, t + seconds(1)), tai64n_from(t + seconds(1))) << "real time wins once it is ahead";
}

}  // namespace
}  // namespace orv::wg
