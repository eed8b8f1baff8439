// TAI64N timestamps for handshake initiations. A responder rejects an
// initiation whose timestamp is not newer than the last one it accepted from
// the same static key, and several devices in this process may share a key,
// so timestamps are made strictly increasing per key here. They go out
// rounded down to 2^24 ns (about 17 ms): a replay check needs no more, and
// finer time would tell an observer about our clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "wg/crypto.h"

namespace orv::wg {

// 8 bytes big-endian 2^62 + 10 + seconds, 4 bytes big-endian nanoseconds.
using Tai64n = std::array<uint8_t, 12>;

Tai64n tai64nFrom(base::WallTime t);
// True when `a` is strictly later than `b` (the encoding compares as bytes).
bool tai64nAfter(const Tai64n& a, const Tai64n& b);

// The nanoseconds of `t` rounded down to a multiple of 2^24.
base::WallTime tai64nWhiten(base::WallTime t);

// Hands out timestamps strictly increasing per key: the wall time whitened,
// or one nanosecond past the last one handed out for that key when that is
// not later (the clock did not move on far enough, or went back). Keyed by
// the static public key (derived from the private key, so no secret is
// kept). Thread safe.
class TimestampSource {
 public:
  Tai64n next(const PublicKey& key, base::WallTime now);

  // The one source of the process, shared by every device.
  static TimestampSource& shared();

 private:
  std::mutex mu_;
  std::map<PublicKey, base::WallTime> last_;
};

}  // namespace orv::wg
