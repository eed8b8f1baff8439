/*
 * Drives the limiter with made-up times, so nothing sleeps: one test follows buckets through
 * spending, refilling and expiry, the other fills the table to its limit and lets it empty.
 */
#include "wg/ratelimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::wg {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, TokenBucketPerAddress) {
  struct Step {
    std::chrono::nanoseconds at;  // since the start
    std::string ip;
    bool allowed;
    const char* why;
  };
  // For the first address, the burst leaves 0 ms. At 49 ms the bucket holds 49 and refuses, at 50
  // it holds the 50 a message costs, and at 60 it holds 10. By 2 s it has been idle for more than
  // kIdle, so the sweep drops it and a new full one is made.
  const std::vector<Step> steps = {
      {0ms, "192.0.2.1", true, "1st of the burst"},
      {0ms, "192.0.2.1", true, "2nd"},
      {0ms, "192.0.2.1", true, "3rd"},
      {0ms, "192.0.2.1", true, "4th"},
      {0ms, "192.0.2.1", true, "5th"},
      {0ms, "192.0.2.1", false, "the burst is spent"},
      {0ms, "192.0.2.2", true, "another address has its own bucket"},
      {0ms, "2001:db8::1", true, "and so has an IPv6 one"},
      {49ms, "192.0.2.1", false, "a token takes 50 ms"},
      {50ms, "192.0.2.1", true, "one token back"},
      {60ms, "192.0.2.1", false, "and spent"},
      {2s, "192.0.2.1", true, "idle: a full burst again"},
      {2s, "192.0.2.1", true, ""},
      {2s, "192.0.2.1", true, ""},
      {2s, "192.0.2.1", true, ""},
      {2s, "192.0.2.1", true, ""},
      {2s, "192.0.2.1", false, "never more than five at once"},
  };
  RateLimiter limiter;
  base::MonoTime start(100s);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(limiter.allow(*IpAddr::parse(s.ip), start + s.at), s.allowed) << "step " << i << ": " << s.why;
  }
}

TEST(RateLimiter, IdleSourcesAreForgottenAndTheTableIsBounded) {
  RateLimiter limiter;
  base::MonoTime t(100s);
  // Two bytes carry the index, enough for 8192 distinct addresses.
  auto nth = [](size_t i) {
    IpAddr ip;
    ip.family = 6;
    ip.bytes[0] = 0x20;
    ip.bytes[14] = static_cast<uint8_t>(i >> 8);
    ip.bytes[15] = static_cast<uint8_t>(i);
    return ip;
  };
  for (size_t i = 0; i < RateLimiter::kMaxSources; ++i) ASSERT_TRUE(limiter.allow(nth(i), t));
  EXPECT_FALSE(limiter.allow(*IpAddr::parse("192.0.2.1"), t)) << "a new source when the table is full";
  EXPECT_TRUE(limiter.allow(nth(0), t)) << "a known one is still served";
  EXPECT_EQ(limiter.sources(), RateLimiter::kMaxSources);

  // Exactly kIdle later is enough, as both sweep comparisons include equality.
  t += RateLimiter::kIdle;
  EXPECT_TRUE(limiter.allow(*IpAddr::parse("192.0.2.1"), t));
  EXPECT_EQ(limiter.sources(), 1u);
}

}  // namespace
}  // namespace orv::wg
