#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

namespace orv::ui {

// Texts of the connection timer, speeds and data sizes. Every rounding is to
// the nearest with halves away from zero (1.25 shows as 1.3), not as printf
// rounds binary ties.
class DurationFormatter {
 public:
  // "01:02:05"; hours not capped; below zero counts as zero.
  static QString clock(std::chrono::milliseconds d);
};

enum class SpeedUnit { kKbps, kMbps };
struct SpeedReading {
  QString text;
  SpeedUnit unit;
  bool operator==(const SpeedReading&) const = default;
};

class SpeedFormatter {
 public:
  // From megabits per second; none for none, not a number or below zero.
  static std::optional<SpeedReading> reading(std::optional<double> mbps);
};

enum class DataSizeUnit { kKb, kMb, kGb };
struct DataSizeReading {
  QString text;
  DataSizeUnit unit;
  bool operator==(const DataSizeReading&) const = default;
};

class DataSizeFormatter {
 public:
  // Decimal units: 1 kB is 1000 bytes.
  static DataSizeReading reading(int64_t bytes);
};

class EmailValidator {
 public:
  static bool isValid(const QString& text);
};

}  // namespace orv::ui
