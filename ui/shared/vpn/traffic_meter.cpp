#include "ui/shared/vpn/traffic_meter.h"

#include <utility>

namespace orv::ui {

namespace {

// Half-way from the old rate to the raw one, so a single burst does not jump the reading.
std::optional<double> smooth(std::optional<double> old, double raw) {
  if (!old) return raw;
  return *old + (raw - *old) / 2;
}

}  // namespace

TrafficStats TrafficMeter::add(const vantle::Vpn2Traffic& reading) {
  const std::optional<vantle::Vpn2Traffic> previous = std::exchange(last_, reading);
  const int64_t total = reading.rx_bytes + reading.tx_bytes;
  const bool same_session = previous && previous->session_id == reading.session_id &&
                            reading.rx_bytes >= previous->rx_bytes && reading.tx_bytes >= previous->tx_bytes;
  if (!same_session) {
    // A first reading or a restarted tunnel: nothing to compare with yet.
    current_ = TrafficStats{current_.download, current_.upload, total};
    return current_;
  }
  const double seconds = static_cast<double>(reading.at - previous->at) / 1000.0;
  if (seconds <= 0) return current_;
  const double raw_down = static_cast<double>(reading.rx_bytes - previous->rx_bytes) * 8 / seconds / 1'000'000;
  const double raw_up = static_cast<double>(reading.tx_bytes - previous->tx_bytes) * 8 / seconds / 1'000'000;
  current_ = TrafficStats{smooth(current_.download, raw_down), smooth(current_.upload, raw_up), total};
  return current_;
}

void TrafficMeter::reset() {
  last_.reset();
  current_ = TrafficStats{};
}

}  // namespace orv::ui
