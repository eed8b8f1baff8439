// The server clock: a correction (server time minus local time) added to the
// local clock (the injectable base::Clock) wherever the backend's time is
// needed, learned from the Date headers of API answers and kept across
// restarts in "clock.json".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "logx/logx.h"

namespace orv::hub {

// An HTTP date in any of its three forms (IMF-fixdate, the obsolete RFC 850
// form with a two-digit year, asctime), always GMT; nothing for anything else.
std::optional<base::WallTime> parseHttpDate(std::string_view text);

class ServerClock {
 public:
  // `path` of "clock.json"; empty keeps the correction in memory only.
  ServerClock(std::string path, logx::Logger log);

  // The local time plus the correction; reads the file on first use.
  base::WallTime now(base::WallTime local);
  // Records the server's time against `local` when the header is readable.
  void measure(std::string_view date_header, base::WallTime local);
  // The last recorded server-minus-local offset; none until this process
  // read a Date (a correction loaded from the file is no measurement).
  std::optional<std::chrono::nanoseconds> measured() const;
  // Takes the server's time as the correction when it differs from the
  // corrected local time by more than 30 s: (correction in effect, changed).
  std::pair<std::chrono::nanoseconds, bool> adopt(std::string_view date_header, base::WallTime now);

 private:
  void load();  // under mu_

  const std::string path_;
  const logx::Logger log_;
  mutable std::mutex mu_;
  std::chrono::nanoseconds skew_{0};
  bool loaded_ = false;
  std::optional<std::chrono::nanoseconds> measured_;
};

std::shared_ptr<ServerClock> newClock(std::string path, logx::Logger log);

}  // namespace orv::hub
