/*
 * Ends a process whose stop hangs. arm starts a thread that waits on cv_; destroying the watchdog
 * in time sets done_, wakes the thread and joins it. Otherwise the thread logs, runs the last step
 * for a bounded time and exits.
 */
#include "host/exit_watchdog.h"

#include <cstdlib>
#include <memory>

#include "base/thread.h"

namespace orv::host {

namespace {

// Runs `last`, for at most `limit`: whatever hangs the stop may hang it too.
void runBounded(const std::function<void()>& last, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the thread, which may outlive this call when `last` hangs past the limit.
  auto d = std::make_shared<Done>();
  auto t = base::startThread<std::thread>("exit watchdog last step", [d, last] {
    last();
    std::lock_guard lock(d->mu);
    d->done = true;
    d->cv.notify_all();
  });
  if (!t.ok()) {
    last();
    return;
  }
  {
    std::unique_lock lock(d->mu);
    d->cv.wait_for(lock, limit, [&] { return d->done; });
  }
  t->detach();  // the process ends next, with it or without it
}

}  // namespace

ExitWatchdog::~ExitWatchdog() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExitWatchdog::arm() {
  auto t = base::startThread<std::thread>("exit watchdog", [this] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, after_, [&] { return done_; })) return;
    log_.errorf("Q4V-188: the stop did not finish in 12 s → exiting");
    if (last_) runBounded(last_, last_limit_);
    // _Exit skips destructors and exit handlers, which could hang like the stop.
    std::_Exit(0);
  });
  if (!t.ok()) {
    log_.errorf("Q4V-188: the stop runs without its 12 s limit: {}", t.error());
    return;
  }
  thread_ = std::move(*t);
}

}  // namespace orv::host
