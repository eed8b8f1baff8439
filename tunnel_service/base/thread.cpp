/*
 * Builds the error for a failed thread start and lets a test cause such failures. startThread
 * calls checkThreadStart before it creates the thread, so a simulated refusal is thrown, caught
 * and reported on the same path as a real one. RefuseThreads has no members: its settings and
 * count live in one shared Refusal.
 */
#include "base/thread.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace orv::base {

namespace {

// The test seam's setting; nothing is refused outside a test.
struct Refusal {
  std::mutex mu;
  bool on = false;
  std::string prefix;
  int refused = 0;
};
std::atomic<bool> refusing{false};

Refusal& refusal() {
  static Refusal* r = new Refusal();  // lives until exit
  return *r;
}

}  // namespace

namespace detail {

void checkThreadStart(std::string_view what) {
  // Without a test's refusal this one atomic load is the whole cost.
  if (!refusing.load(std::memory_order_acquire)) return;
  Refusal& r = refusal();
  {
    std::lock_guard lock(r.mu);
    // Looks again under the lock, as the refusal may have ended since the flag was read.
    if (!r.on || !what.starts_with(r.prefix)) return;
    ++r.refused;
  }
  throw std::system_error(EAGAIN, std::generic_category());
}

Error threadStartFailed(std::string_view what, const std::exception& e) {
  return Error::typed(fmt::format("start {}: {}", what, e.what()), ThreadStartFailed{});
}

}  // namespace detail

namespace testing {

RefuseThreads::RefuseThreads(std::string prefix) {
  Refusal& r = refusal();
  std::lock_guard lock(r.mu);
  r.on = true;
  r.prefix = std::move(prefix);
  r.refused = 0;
  refusing.store(true, std::memory_order_release);
}

RefuseThreads::~RefuseThreads() {
  Refusal& r = refusal();
  std::lock_guard lock(r.mu);
  r.on = false;
  refusing.store(false, std::memory_order_release);
}

int RefuseThreads::refused() const {
  Refusal& r = refusal();
  std::lock_guard lock(r.mu);
  return r.refused;
}

}  // namespace testing

}  // namespace orv::base
