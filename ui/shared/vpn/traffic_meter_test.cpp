/*
 * Feeds short sequences of counter readings to a meter and checks the figures after the last one.
 * A reading lists received bytes, sent bytes, session id and time in milliseconds. Because the
 * meter compares a reading with the one before it and smooths against its own earlier rates, the
 * order within a sequence matters.
 */
#include "ui/shared/vpn/traffic_meter.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orv::ui {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The figures wanted after the last reading; an empty rate means that no two readings could be
// compared yet.
struct Expect {
  std::optional<double> down;
  std::optional<double> up;
  int64_t bytes;
};

TEST(TrafficMeterTest, ReadingSequencesGiveSmoothedRatesAndTotals) {
  struct Case {
    const char* name;
    std::vector<vantle::Vpn2Traffic> readings;
    Expect last;
  };
  // 125,000 bytes in one second are 1,000,000 bits, so 1.0 Mbit/s. The next second brings 250,000
  // bytes, a raw 2.0, and half-way from 1.0 gives 1.5; upload stands still and halves from 0.1 to
  // 0.05.
  const Case cases[] = {
      {"first reading has a total only", {{1'000'000, 200'000, "s1", 1000}}, {std::nullopt, std::nullopt, 1'200'000}},
      {"second reading gives raw rates",
       {{1'000'000, 200'000, "s1", 1000}, {1'125'000, 212'500, "s1", 2000}},
       {1.0, 0.1, 1'337'500}},
      {"third reading is smoothed half-way",
       {{1'000'000, 200'000, "s1", 1000}, {1'125'000, 212'500, "s1", 2000}, {1'375'000, 212'500, "s1", 3000}},
       {1.5, 0.05, 1'587'500}},
      {"same time keeps figures and total",
       {{1'000'000, 200'000, "s1", 1000}, {1'125'000, 212'500, "s1", 2000}, {2'000'000, 300'000, "s1", 2000}},
       {1.0, 0.1, 1'337'500}},
      {"new session keeps rates, takes the total",
       {{1'000'000, 200'000, "s1", 1000}, {1'125'000, 212'500, "s1", 2000}, {10, 20, "s2", 3000}},
       {1.0, 0.1, 30}},
      {"rates after a new session come from its readings only",
       {{1'000'000, 200'000, "s1", 1000},
        {1'125'000, 212'500, "s1", 2000},
        {0, 0, "s2", 3000},
        {125'000, 12'500, "s2", 4000}},
       {1.0, 0.1, 137'500}},
      {"a counter going down is a new session",
       {{1'000'000, 200'000, "s1", 1000}, {1'125'000, 212'500, "s1", 2000}, {5, 212'600, "s1", 3000}},
       {1.0, 0.1, 212'605}},
      {"absurd counters: the total stops at the largest",
       {{kMax - 1000, 1000, "s1", 1000}, {kMax, 2000, "s1", 2000}},
       {0.008, 0.008, kMax}},
      {"absurd counters below zero: the total stops at the smallest",
       {{kMin, -1, "s1", 1000}},
       {std::nullopt, std::nullopt, kMin}},
      {"a growth beyond the counter's range",
       {{-10, 0, "s1", 1000}, {kMax, 0, "s1", 2000}},
       {static_cast<double>(kMax) * 8 / 1e6, 0.0, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new meter for each case, or the rates of the case before would enter the smoothing.
    TrafficMeter meter;
    TrafficStats got;
    for (const auto& r : c.readings) got = meter.add(r);
    EXPECT_EQ(got, meter.current());
    ASSERT_EQ(got.download.has_value(), c.last.down.has_value());
    ASSERT_EQ(got.upload.has_value(), c.last.up.has_value());
    if (c.last.down) {
      // The rates come from floating-point divisions, and values such as 0.1 have no exact binary
      // form, hence the tolerance.
      EXPECT_NEAR(*got.download, *c.last.down, 1e-9);
    }
    if (c.last.up) {
      EXPECT_NEAR(*got.upload, *c.last.up, 1e-9);
    }
    EXPECT_EQ(got.bytes, c.last.bytes);
  }
}

TEST(TrafficMeterTest, ResetForgetsTheLastReading) {
  TrafficMeter meter;
  meter.add({1000, 0, "s", 1000});
  meter.add({126'000, 0, "s", 2000});
  meter.reset();
  // The second reading had set a rate of 1 Mbit/s; the reset clears it together with the total.
  EXPECT_EQ(meter.current(), TrafficStats{});
  // Same session, later reading: still a first reading after the reset.
  EXPECT_EQ(meter.add({251'000, 0, "s", 3000}), (TrafficStats{std::nullopt, std::nullopt, 251'000}));
}

}  // namespace
}  // namespace orv::ui
