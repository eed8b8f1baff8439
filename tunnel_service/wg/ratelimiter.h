// How many handshake messages one source address may have handled while the
// device is under load: a token bucket per IP address, 20 a second in bursts
// of at most 5. Only messages with a valid mac2 reach it, so every source in
// it has proved it receives at its address; the port is not part of the key,
// so a host cannot earn more by using more ports.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>

#include "base/clock.h"
#include "wg/socket_binding.h"

namespace orv::wg {

// Not thread safe: the device's handshake thread owns it.
class RateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  // A bucket unused this long is full again, so it is forgotten.
  static constexpr std::chrono::seconds kIdle{1};
  // Sources tracked at most; a new one beyond that is refused.
  static constexpr size_t kMaxSources = 8192;

  // True when a message from `ip` may be handled now; it takes a token.
  bool allow(const IpAddr& ip, base::MonoTime now);
  size_t sources() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::chrono::nanoseconds tokens;
    base::MonoTime last;
  };
  using Key = std::array<uint8_t, 17>;  // family, then the address bytes

  void sweep(base::MonoTime now);

  std::map<Key, Bucket> buckets_;
  base::MonoTime last_sweep_{};
};

}  // namespace orv::wg
