/*
 * Checks the formatters and the e-mail check with tables of inputs and expected results, most of
 * them placed at the edges where rounding, unit or validity changes.
 */
#include "ui/core/formatters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv::ui {
namespace {

using std::chrono::milliseconds;

TEST(DurationFormatterTest, Clock) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // 59'900 ms shows that part seconds are cut off, not rounded up to a minute; 100 hours shows
  // that the hours field may grow past two digits.
  const Case cases[] = {
      {3'725'000, "01:02:05"}, {360'000'000, "100:00:00"}, {-5'000, "00:00:00"}, {59'900, "00:00:59"},
      {0, "00:00:00"},         {86'399'000, "23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationFormatter::clock(milliseconds(c.ms)), QString::fromLatin1(c.text));
}

TEST(SpeedFormatterTest, Readings) {
  struct Case {
    double mbps;
    const char* text;
    SpeedUnit unit;
  };
  // 0.9994 and 0.9995 lie on either side of the change of unit. 99.96 is still below 100 and so
  // keeps its decimal after rounding up to "100.0", while 100 itself has none.
  const Case cases[] = {
      {0.0004, "0", SpeedUnit::kKbps},   {0.5, "500", SpeedUnit::kKbps},     {0.9994, "999", SpeedUnit::kKbps},
      {0.9995, "1.0", SpeedUnit::kMbps}, {99.96, "100.0", SpeedUnit::kMbps}, {100, "100", SpeedUnit::kMbps},
      {0.0005, "1", SpeedUnit::kKbps},   // a tie, away from zero
      {1.25, "1.3", SpeedUnit::kMbps},   // printf would give 1.2
      {100.5, "101", SpeedUnit::kMbps},  // printf would give 100
      {12.34, "12.3", SpeedUnit::kMbps}, {0, "0", SpeedUnit::kKbps},
  };
  for (const auto& c : cases) {
    // The input is printed on failure, since the loop's line number doesn't tell which case
    // failed.
    EXPECT_EQ(SpeedFormatter::reading(c.mbps), (SpeedReading{QString::fromLatin1(c.text), c.unit})) << c.mbps;
  }
  EXPECT_EQ(SpeedFormatter::reading(std::nullopt), std::nullopt);
  EXPECT_EQ(SpeedFormatter::reading(-0.1), std::nullopt);
  EXPECT_EQ(SpeedFormatter::reading(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

TEST(DataSizeFormatterTest, Readings) {
  struct Case {
    int64_t bytes;
    const char* text;
    DataSizeUnit unit;
  };
  // The unit follows the unrounded byte count, which is why 999'999 and 999'999'999 both read
  // "1000" in the smaller unit. 99'950'000 is the lowest count that shows as "100.0" in kMb.
  const Case cases[] = {
      {499, "0", DataSizeUnit::kKb},
      {500, "1", DataSizeUnit::kKb},
      {999'999, "1000", DataSizeUnit::kKb},
      {1'000'000, "1.0", DataSizeUnit::kMb},
      {1'500'000, "1.5", DataSizeUnit::kMb},
      {1'250'000, "1.3", DataSizeUnit::kMb},  // a tie, away from zero
      {99'950'000, "100.0", DataSizeUnit::kMb},
      {100'500'000, "101", DataSizeUnit::kMb},
      {999'999'999, "1000", DataSizeUnit::kMb},
      {1'000'000'000, "1.0", DataSizeUnit::kGb},
      {250'000'000'000, "250", DataSizeUnit::kGb},
      {-7, "0", DataSizeUnit::kKb},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataSizeFormatter::reading(c.bytes), (DataSizeReading{QString::fromLatin1(c.text), c.unit})) << c.bytes;
  }
}

TEST(EmailValidatorTest, Addresses) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"a@b.c", false},
      {"a@b.co", true},
      {"  jane.doe@mail.example.org \t", true},
      {"jane doe@mail.org", false},
      {"a@b@c.org", false},
      {"@b.org", false},
      {"a@.org", false},
      {"a@b.org\n", true},
      {"a@b.org\nx", false},
      {"a@b.o\u00A0g", false},
      {"", false},
      {"ä@ü.de", true},
  };
  // Read as UTF-8, unlike the Latin-1 texts above, because some cases hold characters beyond
  // ASCII.
  for (const auto& c : cases) EXPECT_EQ(EmailValidator::isValid(QString::fromUtf8(c.text)), c.valid) << c.text;
}

}  // namespace
}  // namespace orv::ui
