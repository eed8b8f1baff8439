#include "ui/shared/vpn/traffic_meter.h"

#include <limits>
#include <utility>

namespace orv::ui {

namespace {

// Half-way from the old rate to the raw one, so a single burst does not jump the reading.
std::optional<double> smooth(std::optional<double> old, double raw) {
  if (!old) return raw;
  return *old + (raw - *old) / 2;
}

// The counters come from the service as they are: a sum that leaves the range stops at its end.
int64_t saturatingSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A counter's growth; one beyond the integers' range is taken in real numbers.
double growth(int64_t now, int64_t before) {
  int64_t diff = 0;
  if (!__builtin_sub_overflow(now, before, &diff)) return static_cast<double>(diff);
  return static_cast<double>(now) - static_cast<double>(before);
}

}  // namespace

TrafficStats TrafficMeter::add(const vantle::Vpn2Traffic& reading) {
  const std::optional<vantle::Vpn2Traffic> previous = std::exchange(last_, reading);
  const int64_t total = saturatingSum(reading.rx_bytes, reading.tx_bytes);
  const bool same_session = previous && previous->session_id == reading.session_id &&
                            reading.rx_bytes >= previous->rx_bytes && reading.tx_bytes >= previous->tx_bytes;
  if (!same_session) {
    // A first reading or a restarted tunnel: nothing to compare with yet.
    current_ = TrafficStats{current_.download, current_.upload, total};
    return current_;
  }
  const double seconds = static_cast<double>(reading.at - previous->at) / 1000.0;
  if (seconds <= 0) return current_;
  const double raw_down = growth(reading.rx_bytes, previous->rx_bytes) * 8 / seconds / 1'000'000;
  const double raw_up = growth(reading.tx_bytes, previous->tx_bytes) * 8 / seconds / 1'000'000;
  current_ = TrafficStats{smooth(current_.download, raw_down), smooth(current_.upload, raw_up), total};
  return current_;
}

void TrafficMeter::reset() {
  last_.reset();
  current_ = TrafficStats{};
}

}  // namespace orv::ui
