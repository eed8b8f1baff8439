#include "ui/shared/vpn/protection_stats.h"

#include <time.h>

#include <algorithm>
#include <map>

namespace orv::ui {

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr milliseconds kProtectedDay = 60s;
constexpr int kWeekDays = 7;

int64_t toMs(WallTime t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }
WallTime fromMs(int64_t ms) { return WallTime(milliseconds(ms)); }

struct Date {
  int year;
  int month;  // 0-11
  int day;
};

Date dateOf(int64_t ms) {
  // Floor, so a time just before 1970 stays on its own day.
  time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  tm local{};
  localtime_r(&secs, &local);
  return {local.tm_year, local.tm_mon, local.tm_mday};
}

// The first moment of a local date, in ms. Where the clocks skip midnight the
// day begins when they land; mktime normalises the day of month.
int64_t dayStart(Date d) {
  for (int hour = 0; hour < 3; ++hour) {
    tm local{};
    local.tm_year = d.year;
    local.tm_mon = d.month;
    local.tm_mday = d.day;
    local.tm_hour = hour;
    local.tm_isdst = -1;
    const time_t t = mktime(&local);
    const Date got = dateOf(int64_t{t} * 1000);
    tm wanted{};
    wanted.tm_year = d.year;
    wanted.tm_mon = d.month;
    wanted.tm_mday = d.day;
    wanted.tm_hour = 12;
    wanted.tm_isdst = -1;
    const time_t noon = mktime(&wanted);
    const Date want = dateOf(int64_t{noon} * 1000);
    if (got.year == want.year && got.month == want.month && got.day == want.day) return int64_t{t} * 1000;
  }
  tm local{};
  local.tm_year = d.year;
  local.tm_mon = d.month;
  local.tm_mday = d.day;
  local.tm_isdst = -1;
  return int64_t{mktime(&local)} * 1000;
}

int64_t midnightOf(int64_t ms) { return dayStart(dateOf(ms)); }
int64_t nextDay(int64_t day_start) {
  Date d = dateOf(day_start);
  ++d.day;
  return dayStart(d);
}
int64_t previousDay(int64_t day_start) {
  Date d = dateOf(day_start);
  --d.day;
  return dayStart(d);
}

// Days since 1 January 1970 of a calendar date (proleptic Gregorian).
int64_t civilDay(Date d) {
  int64_t y = int64_t{d.year} + 1900;
  const int64_t m = d.month + 1;
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Local calendar days from the day that starts at `from` to the one at `to`.
int64_t daysBetween(int64_t from, int64_t to) { return civilDay(dateOf(to)) - civilDay(dateOf(from)); }

}  // namespace

nlohmann::json ProtectionSession::toJson() const {
  return nlohmann::json{{"start", toMs(start)}, {"lastSeen", toMs(last_seen)}, {"bytes", bytes}};
}

std::optional<ProtectionSession> ProtectionSession::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto start = value.find("start");
  auto last_seen = value.find("lastSeen");
  if (start == value.end() || !start->is_number_integer()) return std::nullopt;
  if (last_seen == value.end() || !last_seen->is_number_integer()) return std::nullopt;
  int64_t bytes = 0;
  if (auto b = value.find("bytes"); b != value.end() && b->is_number_integer() && b->get<int64_t>() >= 1) {
    bytes = b->get<int64_t>();
  }
  return ProtectionSession{fromMs(start->get<int64_t>()), fromMs(last_seen->get<int64_t>()), bytes};
}

ProtectionStats ProtectionStats::compute(const std::vector<ProtectionSession>& sessions, WallTime now) {
  const int64_t now_ms = toMs(now);
  // Each span is cut at midnights into its first and last day's pieces and,
  // between them, a run of whole days kept as one range: a session years
  // long costs as little as one of an hour.
  std::map<int64_t, int64_t> edge;                 // local day start → protected ms on it
  std::vector<std::pair<int64_t, int64_t>> whole;  // first and last whole day's start
  for (const auto& s : sessions) {
    const int64_t from = toMs(s.start);
    const int64_t end = std::min(toMs(s.last_seen), now_ms);
    if (from >= end) continue;
    const int64_t first_day = midnightOf(from);
    const int64_t second_day = std::max(nextDay(first_day), from + 1);
    if (end <= second_day) {
      edge[first_day] += end - from;
      continue;
    }
    edge[first_day] += second_day - from;
    const int64_t last_day = midnightOf(end - 1);
    edge[last_day] += end - last_day;
    if (last_day > second_day) whole.emplace_back(second_day, previousDay(last_day));
  }
  auto time_on = [&](int64_t day) {
    auto it = edge.find(day);
    int64_t ms = it == edge.end() ? 0 : it->second;
    for (const auto& [first, last] : whole) {
      if (first <= day && day <= last) ms += nextDay(day) - day;
    }
    return milliseconds(ms);
  };

  ProtectionStats stats;
  const int64_t today = midnightOf(now_ms);
  int64_t first = today;
  for (int i = 0; i < kWeekDays; ++i) {
    if (i > 0) first = previousDay(first);
    stats.week_time += time_on(first);
  }
  for (const auto& s : sessions) {
    if (toMs(s.last_seen) >= first) stats.week_bytes += s.bytes;
  }
  int64_t day = time_on(today) >= kProtectedDay ? today : previousDay(today);
  for (;;) {
    // A whole day is always protected: take the longest run of them at once.
    int64_t run_from = day;
    for (const auto& [first_whole, last_whole] : whole) {
      if (first_whole <= day && day <= last_whole) run_from = std::min(run_from, first_whole);
    }
    if (run_from < day) {
      stats.streak_days += static_cast<int>(daysBetween(run_from, day));
      day = run_from;
    }
    if (time_on(day) < kProtectedDay) break;
    ++stats.streak_days;
    day = previousDay(day);
  }
  return stats;
}

}  // namespace orv::ui
