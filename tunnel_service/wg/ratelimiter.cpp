/*
 * Decides per address whether a message may be handled, by keeping unspent time in a bucket that
 * refills as the clock runs. Each call first drops idle buckets, then charges or refuses.
 */
#include "wg/ratelimiter.h"

#include <algorithm>

namespace orv::wg {

namespace {

// Tokens are kept as time: one message costs 1/kPerSecond of a second.
constexpr std::chrono::nanoseconds kCost = std::chrono::nanoseconds(std::chrono::seconds(1)) / RateLimiter::kPerSecond;
// 50 ms a message, so a full bucket holds 250 ms.
constexpr std::chrono::nanoseconds kFull = kCost * RateLimiter::kBurst;

}  // namespace

void RateLimiter::sweep(base::MonoTime now) {
  if (now - last_sweep_ < kIdle) return;
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last >= kIdle; });
}

bool RateLimiter::allow(const IpAddr& ip, base::MonoTime now) {
  sweep(now);
  Key key{};
  key[0] = ip.family;
  std::copy(ip.bytes.begin(), ip.bytes.end(), key.begin() + 1);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) return false;
    buckets_.emplace(key, Bucket{kFull - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  // Refusals also store the time gained: 49 ms now and 1 ms later make one message.
  b.tokens = std::min(kFull, b.tokens + (now - b.last));
  b.last = now;
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

}  // namespace orv::wg
