/*
 * Turns wall times into TAI64N labels and hands out strictly increasing ones per key. Rounding and
 * encoding both start from split, so they agree on which second a time belongs to, even before
 * 1970. TimestampSource::next whitens the clock, settles the value against the key's last one
 * under the lock and encodes what it stored.
 */
#include "wg/tai64n.h"

#include <algorithm>

namespace orv::wg {

namespace {

struct SecondsAndNanos {
  int64_t secs;
  int64_t nanos;  // 0 .. 999'999'999
};

SecondsAndNanos split(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // Division truncates towards zero: -1 ns gives 0 s and -1 ns, which becomes -1 s and 999'999'999
  // ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  return {secs, nanos};
}

constexpr int64_t kWhitenMask = (int64_t{1} << 24) - 1;

}  // namespace

base::WallTime tai64nWhiten(base::WallTime t) {
  auto [secs, nanos] = split(t);
  // Rounds within the second: 20'000'000 ns becomes 16'777'216.
  return base::WallTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos & ~kWhitenMask));
}

Tai64n tai64nFrom(base::WallTime t) {
  auto [secs, nanos] = split(t);
  // The label of TAI64 (2^62) plus the TAI-UTC offset of 1970 (10 s).
  uint64_t label = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(secs);
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  auto n = static_cast<uint32_t>(nanos);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return out;
}

bool tai64nAfter(const Tai64n& a, const Tai64n& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

Tai64n TimestampSource::next(const PublicKey& key, base::WallTime now) {
  base::WallTime whitened = tai64nWhiten(now);
  std::lock_guard lock(mu_);
  auto [it, inserted] = last_.try_emplace(key, whitened);
  if (!inserted) {
    // The step starts from the stored time, so repeated calls within one grain send 0, 1, 2 ns
    // past its start.
    it->second = std::max(whitened, it->second + std::chrono::nanoseconds(1));
  }
  return tai64nFrom(it->second);
}

TimestampSource& TimestampSource::shared() {
  static TimestampSource* source = new TimestampSource();  // never destroyed: used until exit
  return *source;
}

}  // namespace orv::wg
