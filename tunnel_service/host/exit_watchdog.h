// Ends the process when a stop runs past its time: whatever hangs, the
// service manager sees the process go within its own stop timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "logx/logx.h"

namespace orv::host {

inline constexpr std::chrono::seconds kExitWatchdog{12};
// The most the last step may add to it.
inline constexpr std::chrono::seconds kExitLastStep{2};

class ExitWatchdog {
 public:
  // `last` runs just before the process ends, for at most `last_limit`: what
  // a stop that never ended must not leave behind (the machine's resolver
  // file).
  explicit ExitWatchdog(logx::Logger log, std::chrono::milliseconds after = kExitWatchdog,
                        std::function<void()> last = {}, std::chrono::milliseconds last_limit = kExitLastStep)
      : log_(std::move(log)), after_(after), last_(std::move(last)), last_limit_(last_limit) {}
  // Disarms and waits for the watch to end.
  ~ExitWatchdog();
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;

  // From now on, the process ends with exit code 0 after the time given,
  // unless the watchdog is destroyed first.
  void arm();

 private:
  logx::Logger log_;
  std::chrono::milliseconds after_;
  std::function<void()> last_;
  std::chrono::milliseconds last_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace orv::host
