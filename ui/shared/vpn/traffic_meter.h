// Turns successive traffic counter readings of the service into the figures
// the screens show: smoothed rates in Mbit/s and the session's byte total.
#pragma once

#include <optional>

#include "ui/shared/domain/vpn/vpn_records.h"
#include "vantle/records.h"

namespace orv::ui {

class TrafficMeter {
 public:
  // The new figures, kept as current.
  TrafficStats add(const vantle::Vpn2Traffic& reading);
  void reset();
  const TrafficStats& current() const { return current_; }

 private:
  std::optional<vantle::Vpn2Traffic> last_;
  TrafficStats current_;
};

}  // namespace orv::ui
