/*
 * Turns the Date header of an HTTP answer into a time and derives from it how far the server runs
 * ahead of the local clock. A header goes through three strict parsers in turn, each moving a
 * cursor over the text and filling broken-down fields that one shared function checks and
 * converts. The offset is then either only recorded, by measure, or compared with the current
 * correction and possibly put into effect and written to the file, by adopt. Correction, last
 * measurement and loaded flag share one mutex; headers are parsed before it is taken.
 */
#include "hub/server_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <type_traits>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace orv::hub {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The bound itself still counts as close enough: a server 30 s off changes nothing, one 31 s off
// is adopted.
constexpr auto kAdoptThreshold = seconds(30);

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A small cursor over the header text; every step fails on a mismatch.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  bool lit(std::string_view want) {
    // substr clamps to what is left, so a text shorter than `want` compares unequal instead of
    // being read past its end. Case matters here, unlike in name().
    if (s_.substr(0, want.size()) != want) return false;
    s_.remove_prefix(want.size());
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // The cursor moves and `out` is set only after all digits passed, so a failed call leaves both
    // as they were.
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // Matches one of the names without regard to ASCII case. The index counts from 0, so "Nov"
  // yields 10, which is the form tm_mon takes; day names are matched without asking for it.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() && base::equalFoldAscii(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time(int& h, int& m, int& s) { return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, s); }
  bool end() const { return s_.empty(); }
  bool peek(char c) const { return !s_.empty() && s_[0] == c; }

 private:
  std::string_view s_;
};

// The month counts from 0 and the year is the full one (1994, not 94).
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
};

// The whole years a nanosecond count since 1970 holds (it ends in April 2262).
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<base::WallTime> toTime(const Fields& f) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Beyond these years the time would wrap around; such a date is unreadable.
  if (f.year < kFirstYear || f.year > kLastYear) return std::nullopt;
  int days = kMonthDays[f.month] + (f.month == 1 && leap(f.year) ? 1 : 0);
  // timegm would quietly normalize bad fields, making 31 April into 1 May, so they are refused
  // first. A leap second (:60) is refused too.
  if (f.day < 1 || f.day > days || f.hour > 23 || f.min > 59 || f.sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.min;
  tm.tm_sec = f.sec;
  // Reads the fields as UTC whatever the local time zone. A result of -1 is a real time here, the
  // last second of 1969, so it is not treated as an error.
  time_t t = ::timegm(&tm);
  return base::WallTime(seconds(t));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::WallTime> imfFixdate(std::string_view text) {
  Scan s(text);
  Fields f;
  if (!(s.name(kDays) && s.lit(", ") && s.digits(2, f.day) && s.lit(" ") && s.name(kMonths, &f.month) && s.lit(" ") &&
        s.digits(4, f.year) && s.lit(" ") && s.time(f.hour, f.min, f.sec) && s.lit(" GMT") && s.end())) {
    return std::nullopt;
  }
  return toTime(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<base::WallTime> rfc850(std::string_view text) {
  Scan s(text);
  Fields f;
  int yy = 0;
  if (!(s.name(kLongDays) && s.lit(", ") && s.digits(2, f.day) && s.lit("-") && s.name(kMonths, &f.month) &&
        s.lit("-") && s.digits(2, yy) && s.lit(" ") && s.time(f.hour, f.min, f.sec) && s.lit(" GMT") && s.end())) {
    return std::nullopt;
  }
  // Two digits pivot at 69: 94 becomes 1994, 69 becomes 1969 and 30 becomes 2030.
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return toTime(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<base::WallTime> asctime(std::string_view text) {
  Scan s(text);
  Fields f;
  if (!(s.name(kDays) && s.lit(" ") && s.name(kMonths, &f.month) && s.lit(" "))) return std::nullopt;
  // This form pads a one-digit day with a second space. "Nov  6" takes the first branch and "Nov
  // 16" the second, while "Nov 6" fails because digits(2) meets the space after the 6.
  bool day_ok = s.peek(' ') ? (s.lit(" ") && s.digits(1, f.day)) : s.digits(2, f.day);
  if (!(day_ok && s.lit(" ") && s.time(f.hour, f.min, f.sec) && s.lit(" ") && s.digits(4, f.year) && s.end())) {
    return std::nullopt;
  }
  return toTime(f);
}

// Server time minus local time, or nothing when the difference does not fit
// (a server date centuries away from the local clock is no offset to use).
std::optional<nanoseconds> offsetOf(base::WallTime server, base::WallTime local) {
  static_assert(std::is_same_v<base::WallTime::duration, nanoseconds>);
  int64_t out = 0;
  // Signed overflow is undefined, hence the checked subtraction. A server date in 1700 against a
  // local one in 2023 is about 323 years apart, while 64-bit nanoseconds reach about 292.
  if (__builtin_sub_overflow(server.time_since_epoch().count(), local.time_since_epoch().count(), &out)) {
    return std::nullopt;
  }
  return nanoseconds(out);
}

}  // namespace

std::optional<base::WallTime> parseHttpDate(std::string_view text) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime(text);
}

ServerClock::ServerClock(std::string path, logx::Logger log) : path_(std::move(path)), log_(std::move(log)) {}

std::shared_ptr<ServerClock> newClock(std::string path, logx::Logger log) {
  return std::make_shared<ServerClock>(std::move(path), std::move(log));
}

void ServerClock::load() {
  if (loaded_ || path_.empty()) return;
  // Set before reading, so a missing or broken file is tried once and then leaves the correction
  // at zero. Reading again later could also replace a correction that adopt has since put in
  // effect.
  loaded_ = true;
  auto bytes = base::readFile(path_, 1 << 20);
  if (!bytes) return;
  auto doc = base::json::parse(*bytes);
  if (!doc) return;
  double sec = 0;
  if (!base::json::Reader(*doc).field("skew_sec", sec).status().ok()) return;
  // Beyond this range the value cannot be a clock offset; treat it as unreadable.
  if (!std::isfinite(sec) || std::fabs(sec) > 9e9) return;
  // The range check keeps this cast defined: 9e9 s is 9e18 ns, just under the int64 limit of about
  // 9.22e18. Fractions survive, so -120.5 becomes -120500000000 ns.
  skew_ = nanoseconds(static_cast<int64_t>(sec * 1e9));
  if (skew_ != nanoseconds::zero()) {
    // The cast drops the fraction toward zero, so -120.5 s is logged as -120s although the full
    // value is applied.
    log_.infof("clock correction in effect: {}s", std::chrono::duration_cast<seconds>(skew_).count());
  }
}

base::WallTime ServerClock::now(base::WallTime local) {
  std::lock_guard lk(mu_);
  load();
  return local + std::chrono::duration_cast<base::WallTime::duration>(skew_);
}

// Touches neither the correction nor the file. An unreadable header, or an offset that does not
// fit, leaves the previous measurement standing.
void ServerClock::measure(std::string_view date_header, base::WallTime local) {
  auto server = parseHttpDate(date_header);
  if (!server) return;
  auto offset = offsetOf(*server, local);
  if (!offset) return;
  std::lock_guard lk(mu_);
  measured_ = *offset;
}

std::optional<std::chrono::nanoseconds> ServerClock::measured() const {
  std::lock_guard lk(mu_);
  return measured_;
}

std::pair<std::chrono::nanoseconds, bool> ServerClock::adopt(std::string_view date_header, base::WallTime now) {
  auto server = parseHttpDate(date_header);
  if (!server) return {nanoseconds::zero(), false};
  auto measured = offsetOf(*server, now);
  if (!measured) return {nanoseconds::zero(), false};
  const nanoseconds offset = *measured;

  std::lock_guard lk(mu_);
  // The stored correction must be in place before comparing: with 3600 s stored and a server 3620
  // s ahead, the difference is 20 s and nothing changes.
  load();
  // A difference too large to hold is far beyond the threshold.
  int64_t diff = 0;
  // Offset minus correction equals the server time minus the corrected local time, so this
  // measures the error that remains after correcting.
  const bool huge = __builtin_sub_overflow(offset.count(), skew_.count(), &diff);
  if (!huge && diff >= -nanoseconds(kAdoptThreshold).count() && diff <= nanoseconds(kAdoptThreshold).count()) {
    return {skew_, false};
  }
  // The new offset replaces the old correction and is not added to it. Memory is updated before
  // the file, so a failed write costs only the persistence and is logged as a warning.
  skew_ = offset;
  measured_ = offset;
  if (!path_.empty()) {
    base::json::Ordered doc = base::json::Ordered::object();
    doc["skew_sec"] = std::chrono::duration<double>(offset).count();
    if (base::Status s = base::writeFileInPlace(path_, base::json::dump(doc), 0600); !s.ok()) {
      log_.warnf("clock correction not persisted: {}", s.error());
    }
  }
  return {offset, true};
}

}  // namespace orv::hub
