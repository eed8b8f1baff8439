#include "host/exit_watchdog.h"

#include <cstdlib>

namespace orv::host {

ExitWatchdog::~ExitWatchdog() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExitWatchdog::arm() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, after_, [&] { return done_; })) return;
    log_.errorf("Q4V-188: the stop did not finish in 12 s → exiting");
    if (last_) last_();
    std::_Exit(0);
  });
}

}  // namespace orv::host
