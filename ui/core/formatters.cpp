/*
 * Turns durations, speeds and byte counts into short display texts, and checks the form of an
 * e-mail address. Speeds and sizes come back as text plus unit, so the caller words the unit
 * itself.
 */
#include "ui/core/formatters.h"

#include <cmath>

#include "ui/core/ecma_regex.h"

namespace orv::ui {
namespace {

QString twoDigits(int64_t n) { return n < 10 ? u'0' + QString::number(n) : QString::number(n); }

// A count of tenths as "12.3".
QString tenths(int64_t t) { return QString::number(t / 10) + u'.' + QString::number(t % 10); }

// Whole units of `unit` bytes: one decimal below 100 units, else none.
QString scaled(int64_t bytes, int64_t unit) {
  const int64_t tenth = unit / 10;
  // Adding half a tenth before the integer division rounds to the nearest: 1'250'000 bytes in
  // units of 1'000'000 gives 1'300'000 / 100'000 = 13, shown as "1.3".
  if (bytes < 100 * unit) return tenths((bytes + tenth / 2) / tenth);
  return QString::number((bytes + unit / 2) / unit);
}

}  // namespace

QString DurationFormatter::clock(std::chrono::milliseconds d) {
  const int64_t s = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return twoDigits(s / 3600) + u':' + twoDigits(s / 60 % 60) + u':' + twoDigits(s % 60);
}

std::optional<SpeedReading> SpeedFormatter::reading(std::optional<double> mbps) {
  if (!mbps || std::isnan(*mbps) || *mbps < 0) return std::nullopt;
  const double rate = *mbps;
  // The unit is chosen after rounding, so 0.9995 becomes 1000 and shows as "1.0" in kMbps, not as
  // "1000" in kKbps.
  const int64_t k = std::llround(rate * 1000);
  if (k > 999) {
    const QString text = rate < 100 ? tenths(std::llround(rate * 10)) : QString::number(std::llround(rate));
    return SpeedReading{text, SpeedUnit::kMbps};
  }
  return SpeedReading{QString::number(k), SpeedUnit::kKbps};
}

DataSizeReading DataSizeFormatter::reading(int64_t bytes) {
  bytes = std::max<int64_t>(0, bytes);
  // Here the unit is chosen before rounding: 999'999 bytes stay in kKb and show as "1000".
  if (bytes < 1'000'000) return {QString::number((bytes + 500) / 1000), DataSizeUnit::kKb};
  if (bytes >= 1'000'000'000) return {scaled(bytes, 1'000'000'000), DataSizeUnit::kGb};
  return {scaled(bytes, 1'000'000), DataSizeUnit::kMb};
}

bool EmailValidator::isValid(const QString& text) {
  static const QRegularExpression kEmail = [] {
    QRegularExpression re = ecmaRegex(QStringLiteral(R"([^\s@]+@[^\s@]+\.[^\s@]{2,})"));
    // Anchoring makes the whole text match; otherwise an address inside a longer text would pass.
    re.setPattern(QRegularExpression::anchoredPattern(re.pattern()));
    return re;
  }();
  return kEmail.match(text.trimmed()).hasMatch();
}

}  // namespace orv::ui
