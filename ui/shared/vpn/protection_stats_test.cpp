/*
 * Checks the week figures, the streaks and the JSON form of sessions. The zone tests pick a time
 * zone first and then build their sessions from local wall-clock times, because both the helper
 * that builds them and the code under test read the process-wide TZ setting. A table of cases goes
 * through compute, and its three figures are compared one by one. The fixture saves TZ before a
 * test and restores it afterwards, so a zone does not leak into later tests.
 */
#include "ui/shared/vpn/protection_stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// Runs in a fixed zone and puts the machine's zone back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  // The value is copied into a string because the pointer from getenv may stop being valid once
  // setenv changes TZ.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An empty TZ is not the same as an absent one, so a variable that was unset before the test
      // is removed.
      unsetenv("TZ");
    }
    tzset();
  }
  static void zone(const char* name) {
    setenv("TZ", name, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect for
    // it.
    tzset();
  }
  // A local wall-clock time of the zone set.
  static WallTime at(int y, int mon, int d, int h, int mi = 0, int s = 0) {
    tm local{};
    local.tm_year = y - 1900;
    local.tm_mon = mon - 1;
    local.tm_mday = d;
    local.tm_hour = h;
    local.tm_min = mi;
    local.tm_sec = s;
    // -1 lets mktime work out whether daylight saving time applies on that date, so callers give
    // plain clock times in summer and winter alike.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&local));
  }

 private:
  // None when TZ was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, WeekFiguresAndStreaks) {
  struct Case {
    const char* name;
    std::vector<ProtectionSession> sessions;
    WallTime now;
    ProtectionStats want;
  };
  // Has to come before the first at(), which converts by the zone in force at that moment.
  zone("Europe/Berlin");
  const WallTime noon = at(2026, 6, 10, 12);
  auto s = [](WallTime a, WallTime b, int64_t bytes = 0) { return ProtectionSession{a, b, bytes}; };
  // The week of 10 June runs from 4 June 00:00, so a session last seen on 3 June at 23:59 adds
  // neither time nor bytes. In the 59 s case today is under the 60 s limit and the streak starts
  // at yesterday: 9 June with 2 h and 8 June with exactly 60 s count, 7 June has nothing, which
  // gives 2. The 59 s still go into the week's time.
  const Case berlin[] = {
      {"none", {}, noon, {}},
      {"across midnight counts on both days",

       {s(at(2026, 6, 9, 23, 30), at(2026, 6, 10, 0, 30), 5)},
       noon,
       {60min, 5, 2}},
      {"last seen in the future counts up to now", {s(at(2026, 6, 10, 10), at(2026, 6, 10, 14))}, noon, {2h, 0, 1}},
      {"59 s today, then 2 h, 60 s, nothing",

       {s(at(2026, 6, 10, 8), at(2026, 6, 10, 8, 0, 59)), s(at(2026, 6, 9, 8), at(2026, 6, 9, 10)),
        s(at(2026, 6, 8, 8), at(2026, 6, 8, 8, 1))},
       noon,
       {59s + 2h + 60s, 0, 2}},
      {"5 min today and nothing yesterday", {s(at(2026, 6, 10, 8), at(2026, 6, 10, 8, 5))}, noon, {5min, 0, 1}},
      {"eight days ago to yesterday: all bytes, a week's time",

       {s(at(2026, 6, 2, 12), at(2026, 6, 9, 12), 1000)},
       noon,
       // Time from 4 June 00:00 to 9 June 12:00; the streak runs back to 2 June.
       {5 * 24h + 12h, 1000, 8}},
      {"last seen before the week: no bytes", {s(at(2026, 6, 1, 12), at(2026, 6, 3, 23, 59), 7)}, noon, {}},
      {"spring day has 23 hours",

       {s(at(2026, 3, 29, 0), at(2026, 3, 30, 0))},
       at(2026, 3, 30, 12),
       {23h, 0, 1}},
      {"autumn day has 25 hours",

       {s(at(2026, 10, 25, 0), at(2026, 10, 26, 0))},
       at(2026, 10, 26, 12),
       {25h, 0, 1}},
  };
  for (const Case& c : berlin) {
    SCOPED_TRACE(c.name);
    const ProtectionStats got = ProtectionStats::compute(c.sessions, c.now);
    EXPECT_EQ(got.week_time, c.want.week_time);
    EXPECT_EQ(got.week_bytes, c.want.week_bytes);
    EXPECT_EQ(got.streak_days, c.want.streak_days);
  }
}

// Long sessions reach the streak count as ranges of whole days, which it crosses in one step by
// calendar arithmetic. The cases check where such a range meets a partly protected day.
TEST_F(ZoneTest, SessionsYearsLongCountEveryDay) {
  struct Case {
    const char* name;
    std::vector<ProtectionSession> sessions;
    ProtectionStats want;
  };
  // On 2 January 2000 the joined runs leave 30 s after midnight and 60 s before the next, 90 s in
  // all, so the streak goes on to 1970. With the 30 s alone the day falls short, and the streak
  // begins on 3 January.
  zone("Europe/Berlin");
  const WallTime noon = at(2026, 6, 10, 12);
  const WallTime epoch{};  // 01:00 on 1 January 1970 here
  auto s = [](WallTime a, WallTime b, int64_t bytes = 0) { return ProtectionSession{a, b, bytes}; };
  // 1 January 1970 to 10 June 2026 are 20615 days; 3 January 2000 to it, 9656.
  const Case cases[] = {
      {"from the epoch", {s(epoch, noon, 9)}, {6 * 24h + 12h, 9, 20615}},
      {"two runs joined by a day of 90 s",
       {s(epoch, at(2000, 1, 2, 0, 0, 30)), s(at(2000, 1, 2, 23, 59), noon)},
       {6 * 24h + 12h, 0, 20615}},
      {"two runs parted by a day of 30 s",
       {s(epoch, at(2000, 1, 2, 0, 0, 30)), s(at(2000, 1, 3, 0), noon)},
       {6 * 24h + 12h, 0, 9656}},
      {"overlapping runs: time twice, days once",
       {s(at(2026, 6, 1, 0), noon), s(at(2026, 6, 5, 0), noon)},
       {6 * 24h + 12h + 5 * 24h + 12h, 0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProtectionStats got = ProtectionStats::compute(c.sessions, noon);
    EXPECT_EQ(got.week_time, c.want.week_time);
    EXPECT_EQ(got.week_bytes, c.want.week_bytes);
    EXPECT_EQ(got.streak_days, c.want.streak_days);
  }
}

TEST_F(ZoneTest, ADayWhoseMidnightIsSkipped) {
  // Santiago moves from 00:00 straight to 01:00 on 6 September 2026.
  zone("America/Santiago");
  // 23:59:30 on the 5th to 01:00:30 on the 6th is one real minute: 30 s on each day.
  const ProtectionStats split =
      ProtectionStats::compute({{at(2026, 9, 5, 23, 59, 30), at(2026, 9, 6, 1, 0, 30), 0}}, at(2026, 9, 6, 12));
  // The time of both days adds up to the minute, but neither day reaches 60 s by itself, so no
  // streak starts.
  EXPECT_EQ(split.week_time, 60s);
  EXPECT_EQ(split.streak_days, 0);
  // The 6th begins at 01:00: an hour from then is one day of protection.
  const ProtectionStats sixth =
      ProtectionStats::compute({{at(2026, 9, 6, 1), at(2026, 9, 6, 2), 0}}, at(2026, 9, 6, 12));
  EXPECT_EQ(sixth.week_time, 1h);
  EXPECT_EQ(sixth.streak_days, 1);
}

TEST(ProtectionSessionTest, JsonRoundTripAndLenientBytes) {
  const ProtectionSession s{WallTime(1'700'000'000'123ms), WallTime(1'700'000'360'456ms), 42};
  EXPECT_EQ(s.toJson(), nlohmann::json::parse(R"({"start":1700000000123,"lastSeen":1700000360456,"bytes":42})"));
  EXPECT_EQ(ProtectionSession::fromJson(s.toJson()), s);

  struct Case {
    const char* json;
    std::optional<int64_t> bytes;  // none: no session
  };
  // A bad byte count costs just the bytes, while a missing or non-integer time rejects the
  // session. 2.0 is rejected too, since the JSON library stores it as a floating-point number.
  const Case cases[] = {
      {R"({"start":1,"lastSeen":2,"bytes":-5})", 0},
      {R"({"start":1,"lastSeen":2})", 0},
      {R"({"start":1,"lastSeen":2,"bytes":1.5})", 0},
      {R"({"start":"1","lastSeen":2})", std::nullopt},
      {R"({"start":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"start":1,"lastSeen":2.0})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ProtectionSession::fromJson(nlohmann::json::parse(c.json));
    // ASSERT leaves the test on a mismatch, so *c.bytes below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (got) {
      EXPECT_EQ(got->bytes, *c.bytes);
    }
  }
}

}  // namespace
}  // namespace orv::ui
