/*
 * Exercises the clock from header text down to the bytes and mode of its file. The parser tests
 * are tables that pair a text with its Unix second, or with nothing when it must be refused. The
 * other tests share a fixture with a fresh directory, a fixed local time and a logger that
 * collects its lines, and they build headers from that time plus an offset. A clock reads its file
 * once, so a stored correction is written before the clock's first use, and looped cases construct
 * a new clock each time.
 */
#include "hub/server_clock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/testing.h"

namespace orv::hub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

base::WallTime unixTime(int64_t s) { return base::WallTime(std::chrono::seconds(s)); }

// An IMF-fixdate text of `t` (whole seconds).
std::string httpDate(base::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Names come from fixed tables rather than strftime, so the header does not depend on the
  // locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(ParseHTTPDate, ThreeFormsAndGarbage) {
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  // The first three rows are one moment in the three forms, and the 16 November row is ten days
  // later: 784111777 + 864000 = 784975777. From the "UTC" row on, each refused text is a valid
  // form with one detail off, such as a trailing space, a one-digit day or a short day name before
  // an RFC 850 date.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784975777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},     // 99 is 1999
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 1893456000},   // 30 is 2030
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},  // 69 is 1969
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Fri, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseHttpDate(c.text);
    if (!c.unix) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    // Fatal on purpose, since the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, unixTime(*c.unix)) << c.text;
  }
}

// Dates a nanosecond count since 1970 cannot hold are as unreadable as garbage.
TEST(ParseHTTPDate, OnlyYearsANanosecondCountHolds) {
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  // Signed 64-bit nanoseconds end 9223372036 s after 1970, on 11 April 2262. The parser cuts at
  // whole years, so the last accepted second, 9214646399, lies about 101 days before that end.
  const Case cases[] = {
      {"Sat, 01 Jan 1678 00:00:00 GMT", -9214560000},   // the first whole year
      {"Fri, 31 Dec 1677 23:59:59 GMT", std::nullopt},  // a second before it
      {"Tue, 31 Dec 2261 23:59:59 GMT", 9214646399},    // the last second of the last one
      {"Wed, 01 Jan 2262 00:00:00 GMT", std::nullopt},  // a second after it
      {"Fri, 11 Apr 2262 23:47:16 GMT", std::nullopt},  // still fits, but in a year that does not
      {"Sun, 06 Nov 8001 08:49:37 GMT", std::nullopt},  // would wrap around
      {"Mon, 01 Jan 0001 00:00:00 GMT", std::nullopt},  // the smallest four digits
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},  // the largest
      {"Sat Jan  1 00:00:00 1678", -9214560000},        // the asctime form too
      {"Sun Nov  6 08:49:37 8001", std::nullopt},       // and its wrap-around
  };
  for (const auto& c : cases) {
    auto got = parseHttpDate(c.text);
    if (!c.unix) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, unixTime(*c.unix)) << c.text;
  }
}

// Collects log lines in memory. The logger's callback keeps `this`, so the object must outlive
// every clock it was given to. The mutex covers appending; the tests read `lines` directly once
// the calls have returned.
struct Logged {
  std::mutex mu;
  std::vector<std::pair<logx::Level, std::string>> lines;
  logx::Logger logger() {
    return logx::Logger([this](logx::Level l, std::string_view t) {
      std::lock_guard lk(mu);
      lines.emplace_back(l, std::string(t));
    });
  }
};

class ClockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/hub-clock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the name is made here; until a test calls put() there is no file.
    path_ = (dir_ / "clock.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is on file before the
  // clock reads it. Earlier contents are truncated.
  void put(const std::string& text) { std::ofstream(path_) << text; }
  // A missing file reads as an empty string.
  std::string contents() {
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  std::string path_;
  Logged log_;
  // A whole second, because an HTTP date carries no fraction; offsets in whole seconds therefore
  // survive the trip through the header exactly.
  const base::WallTime local_ = unixTime(1'700'000'000);
};

TEST_F(ClockFile, StoredCorrectionAppliesAndIsLoggedOnce) {
  put(R"({"skew_sec": -120.5})");
  ServerClock clock(path_, log_.logger());
  EXPECT_EQ(clock.now(local_), local_ - 120500ms);
  put(R"({"skew_sec": 5})");  // read once per process
  EXPECT_EQ(clock.now(local_), local_ - 120500ms);
  // Two calls of now() but one line, since the message is written while loading.
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0].first, logx::Level::kInfo);
  // The fraction of -120.5 is cut for the log only; the times above show it applied in full.
  EXPECT_EQ(log_.lines[0].second, "clock correction in effect: -120s");
}

TEST_F(ClockFile, AdoptsOnlyBeyondThirtySeconds) {
  struct Case {
    std::optional<double> stored;  // skew_sec in the file before
    std::chrono::seconds server_ahead;
    std::chrono::seconds want_skew;
    bool want_changed;
  };
  // With 3600 s stored, a server 3620 s ahead is 20 s off the corrected time and is ignored, while
  // 3640 s is 40 s off and is adopted. The result is 3640 s, not 3600 + 3640. The 30 s row pins
  // the inclusive bound.
  const Case cases[] = {
      {std::nullopt, 25s, 0s, false},   {std::nullopt, 30s, 0s, false}, {std::nullopt, 31s, 31s, true},
      {std::nullopt, -31s, -31s, true}, {3600, 3620s, 3600s, false},    {3600, 3640s, 3640s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_ahead.count());
    // A file written by the previous case would otherwise be loaded as this one's stored
    // correction.
    fs::remove(path_);
    if (c.stored) put(fmt::format(R"({{"skew_sec": {}}})", *c.stored));
    ServerClock clock(path_, log_.logger());
    auto [skew, changed] = clock.adopt(httpDate(local_ + c.server_ahead), local_);
    EXPECT_EQ(skew, c.want_skew);
    EXPECT_EQ(changed, c.want_changed);
    EXPECT_EQ(clock.now(local_), local_ + c.want_skew);
    if (c.want_changed) {
      EXPECT_EQ(clock.measured(), c.want_skew);
      // A whole number of seconds is written without a fraction, so the integer count gives the
      // expected text.
      EXPECT_EQ(contents(), fmt::format(R"({{"skew_sec":{}}})", c.want_skew.count()));
      struct stat st {};
      ASSERT_EQ(::stat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else if (!c.stored) {
      // A difference within the threshold must not create the file.
      EXPECT_FALSE(fs::exists(path_));
    }
  }
}

TEST_F(ClockFile, BrokenFileCountsAsNoCorrectionAndIsOverwrittenInPlace) {
  put("{not json");
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ServerClock clock(path_, log_.logger());
  // This call does the one load, so adopt() below starts from a zero correction, as if there were
  // no file.
  EXPECT_EQ(clock.now(local_), local_);
  auto [skew, changed] = clock.adopt(httpDate(local_ + 600s), local_);
  EXPECT_TRUE(changed);
  EXPECT_EQ(skew, 600s);
  EXPECT_EQ(contents(), R"({"skew_sec":600})");
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // written in place, not replaced
}

TEST_F(ClockFile, UnwritableFileStillCorrectsThisProcess) {
  // The parent directory does not exist, so both reading and writing fail. Only the write is
  // logged, which is why a single line is expected.
  ServerClock clock((dir_ / "missing" / "clock.json").string(), log_.logger());
  auto [skew, changed] = clock.adopt(httpDate(local_ + 90s), local_);
  EXPECT_TRUE(changed);
  EXPECT_EQ(clock.now(local_), local_ + 90s);
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0].first, logx::Level::kWarn);
  // rfind with position 0 tests for a prefix; the rest of the message depends on the system.
  EXPECT_EQ(log_.lines[0].second.rfind("clock correction not persisted: open ", 0), 0u) << log_.lines[0].second;
}

// Something planted in place of "clock.json" is neither believed nor written
// through, and does not hold the clock up.
TEST_F(ClockFile, LinkOrFIFOInPlaceOfTheFileIsLeftAlone) {
  const fs::path other = dir_ / "other.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // An ASSERT inside a lambda leaves only the lambda. If planting the FIFO fails, the lstat check
  // after the call ends the test.
  const Case cases[] = {
      {"link", [&] { fs::create_symlink(other, path_); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    // The link's target holds a plausible 500 s correction, so following the link would show up in
    // now().
    std::ofstream(other) << R"({"skew_sec": 500})";
    fs::permissions(other, fs::perms(0644));
    c.plant();
    struct stat before {};
    // lstat describes the link itself, where stat would describe its target.
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    // The log belongs to the fixture and still holds the previous case's line.
    log_.lines.clear();

    ServerClock clock(path_, log_.logger());
    std::pair<std::chrono::nanoseconds, bool> adopted;
    // Opening a FIFO can block until its other end is opened, so the calls run under a time limit
    // and a hang becomes a failure.
    ASSERT_TRUE(testkit::finishesWithin(20s, {path_}, [&] {
      EXPECT_EQ(clock.now(local_), local_);
      adopted = clock.adopt(httpDate(local_ + 90s), local_);
    }));
    EXPECT_EQ(adopted, std::make_pair(std::chrono::nanoseconds(90s), true));
    EXPECT_EQ(clock.now(local_), local_ + 90s);
    // The refused read is silent, and only the refused write leaves a line.
    EXPECT_EQ(log_.lines.size(), 1u);
    if (!log_.lines.empty()) {
      EXPECT_EQ(log_.lines[0].second.rfind("clock correction not persisted: ", 0), 0u) << log_.lines[0].second;
    }

    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    // The same inode and mode show that the planted entry was neither replaced nor given new
    // permissions. The checks after this do the same for the link's target.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::ifstream in(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"skew_sec": 500})");
    EXPECT_EQ(fs::status(other).permissions(), fs::perms(0644));
  }
}

TEST_F(ClockFile, MeasureFollowsReadableHeadersOnly) {
  ServerClock clock(path_, log_.logger());
  EXPECT_EQ(clock.measured(), std::nullopt);
  // 42 s is past the adoption threshold, so the unchanged now() below shows that measuring alone
  // does not correct, however large the offset.
  clock.measure(httpDate(local_ - 42s), local_);
  EXPECT_EQ(clock.measured(), -42s);
  clock.measure("not a date", local_);
  EXPECT_EQ(clock.measured(), -42s);
  EXPECT_EQ(clock.now(local_), local_);  // measuring never corrects
  EXPECT_FALSE(fs::exists(path_));
  auto [skew, changed] = clock.adopt("garbage", local_);
  EXPECT_EQ(skew, 0s);
  EXPECT_FALSE(changed);
}

// A date whose distance from the local clock does not fit a duration is
// never measured nor adopted, and nothing reaches the file.
TEST_F(ClockFile, DatesTooFarFromTheLocalClockChangeNothing) {
  // The two dates fail at different stages: the first is refused by the parser, while the second
  // parses but lies about 323 years from the local time, more than the duration can hold.
  const char* dates[] = {
      "Sun, 06 Nov 8001 08:49:37 GMT",  // beyond what a time holds
      "Fri, 01 Jan 1700 00:00:00 GMT",  // a time, but centuries before the local one
  };
  for (const char* date : dates) {
    SCOPED_TRACE(date);
    fs::remove(path_);
    ServerClock clock(path_, log_.logger());
    // A known measurement comes first, so the check below can tell "left alone" from "cleared".
    clock.measure(httpDate(local_ + 40s), local_);
    clock.measure(date, local_);
    EXPECT_EQ(clock.measured(), 40s);
    auto [skew, changed] = clock.adopt(date, local_);
    EXPECT_EQ(skew, 0s);
    EXPECT_FALSE(changed);
    EXPECT_EQ(clock.now(local_), local_);
    EXPECT_FALSE(fs::exists(path_));
  }

  // Across a stored correction centuries the other way, the difference is
  // too large to hold and simply beyond the threshold.
  put(R"({"skew_sec": 7000000000})");
  ServerClock clock(path_, log_.logger());
  const auto far_back = parseHttpDate("Sat, 01 Jan 1750 00:00:00 GMT");
  ASSERT_TRUE(far_back.has_value());
  // 1750 is about 274 years before the local time, so the offset itself fits. Against the stored
  // correction of about 222 years ahead, the gap is some 496 years, which overflows and must still
  // count as a change.
  auto [skew, changed] = clock.adopt("Sat, 01 Jan 1750 00:00:00 GMT", local_);
  EXPECT_TRUE(changed);
  EXPECT_EQ(skew, *far_back - local_);
}

TEST_F(ClockFile, ClockWithoutPathNeverTouchesDisk) {
  auto cwd = fs::current_path();
  // With the working directory inside the fixture's directory, a file created under a relative
  // name would show in the emptiness check below.
  fs::current_path(dir_);
  ::chmod(dir_.c_str(), 0500);
  ServerClock clock("", log_.logger());
  auto [skew, changed] = clock.adopt(httpDate(local_ + 600s), local_);
  EXPECT_TRUE(changed);
  EXPECT_EQ(clock.now(local_), local_ + 600s);
  // Moved back before TearDown removes the directory.
  fs::current_path(cwd);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_TRUE(fs::is_empty(dir_));
  // With an empty path no write is attempted, so there is no failure to warn about.
  EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
}  // namespace orv::hub
