// The receive-side sliding window over transport counters (RFC 6479 style):
// counters up to 2048 behind the greatest seen are checked against a bitmap,
// older ones are rejected, newer ones slide the window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orv::wg {

class ReplayWindow {
 public:
  static constexpr size_t kBlockBits = 64;
  static constexpr size_t kBlocks = 2048 / kBlockBits + 1;
  // Counters in (greatest - kWindowSize, greatest] are tracked one by one.
  static constexpr uint64_t kWindowSize = (kBlocks - 1) * kBlockBits;

  // Whether `counter` would be accepted now (not seen, not too old, below the
  // message limit). Does not change the window.
  bool check(uint64_t counter) const;
  // Marks `counter` as received; false (and no change) when check() fails.
  // Call only after the message authenticated.
  bool accept(uint64_t counter);
  void reset();

  uint64_t greatest() const { return greatest_; }

 private:
  uint64_t greatest_ = 0;
  std::array<uint64_t, kBlocks> bits_{};
};

}  // namespace orv::wg
