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
  std::map<int64_t, int64_t> per_day;  // local day start → protected ms
  for (const auto& s : sessions) {
    const int64_t end = std::min(toMs(s.last_seen), now_ms);
    int64_t from = toMs(s.start);
    while (from < end) {
      const int64_t next = nextDay(midnightOf(from));
      const int64_t upto = std::min(end, std::max(next, from + 1));
      per_day[midnightOf(from)] += upto - from;
      from = upto;
    }
  }
  auto time_on = [&](int64_t day) {
    auto it = per_day.find(day);
    return milliseconds(it == per_day.end() ? 0 : it->second);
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
  while (time_on(day) >= kProtectedDay) {
    ++stats.streak_days;
    day = previousDay(day);
  }
  return stats;
}

}  // namespace orv::ui
