/*
 * Keeps a ring of 64-bit blocks in which a counter's bit marks it as received; check() reads it,
 * and accept() slides and marks it.
 */
#include "wg/replay.h"

#include "wg/messages.h"

namespace orv::wg {

bool ReplayWindow::check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > greatest_) return true;
  if (greatest_ - counter >= kWindowSize) return false;
  uint64_t block = (counter / kBlockBits) % kBlocks;
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  return (bits_[block] & bit) == 0;
}

bool ReplayWindow::accept(uint64_t counter) {
  if (!check(counter)) return false;
  if (counter > greatest_) {
    // Clear the blocks the window slides over.
    uint64_t from = greatest_ / kBlockBits;
    uint64_t to = counter / kBlockBits;
    uint64_t n = to - from;
    // A jump past the whole ring clears each block once. The 33rd block is spare, so clearing
    // whole blocks spares counters still inside the 2048 window.
    if (n > kBlocks) n = kBlocks;
    for (uint64_t i = 1; i <= n; ++i) bits_[(from + i) % kBlocks] = 0;
    greatest_ = counter;
  }
  bits_[(counter / kBlockBits) % kBlocks] |= uint64_t{1} << (counter % kBlockBits);
  return true;
}

void ReplayWindow::reset() {
  greatest_ = 0;
  bits_.fill(0);
}

}  // namespace orv::wg
