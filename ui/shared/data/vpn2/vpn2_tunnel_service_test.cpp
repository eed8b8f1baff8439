/*
 * Checks the wrapper's return values, the calls that reach the platform and the exact log lines,
 * using a scripted platform and a fake clock. The fixture registers the platform through the
 * registry, keeps a bare pointer to it for scripting, and collects the log in lines_. Tests set
 * delays, errors or values, run an operation through runFor and compare the results. The last test
 * leaves the registry unfilled, so the request ends at its placeholder.
 */
#include "ui/shared/data/vpn2/vpn2_tunnel_service.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <map>

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using vantle::Vpn2Catalog;
using vantle::Vpn2State;

// A platform whose every operation waits its scripted time on the fake clock
// and then gives its scripted outcome.
class FakePlatform final : public VantlePlatform {
 public:
  explicit FakePlatform(FakeClock& clock) : clock_(clock) {}

  // Keyed by the first word of a call's name, as is errors, so one "catalog" entry covers both
  // "catalog 1" and "catalog 6".
  std::map<std::string, std::chrono::milliseconds> delays;
  std::map<std::string, Error> errors;
  // Holds the full names with their arguments, in the order of the calls.
  std::vector<std::string> calls;
  Vpn2Catalog catalog;
  std::optional<std::string> kill_switch_text;
  bool kill_switch_available = true;

  // Only the country is recorded; the kill switch flag and the watch are dropped, so tests see the
  // flag only in the wrapper's log line.
  Task<Outcome<Done>> vpn2Connect(std::string country, bool, ConnectWatch) override {
    return done("connect " + country);
  }
  Task<Outcome<Done>> vpn2Disconnect(bool disarm, std::string reason) override {
    return done("disconnect " + reason + (disarm ? " disarm" : ""));
  }
  Task<Outcome<Vpn2State>> vpn2State() override { return value("state", Vpn2State{}); }
  // An empty handle: the listener is never called and the subscription is not recorded.
  std::unique_ptr<Listening> vpn2States(StateListener) override { return std::make_unique<Listening>(); }
  Task<Outcome<Vpn2Catalog>> vpn2Catalog(int flags) override {
    // The catalog is copied into the call, so a change to the member after this point does not
    // alter an answer already under way.
    return value("catalog " + std::to_string(flags), catalog);
  }
  Task<Outcome<std::optional<vantle::Vpn2Traffic>>> vpn2Traffic() override {
    return value("traffic", std::optional<vantle::Vpn2Traffic>(vantle::Vpn2Traffic{1, 2, "s", 3}));
  }
  Task<Outcome<int64_t>> vpn2Flush() override { return value("flush", int64_t{4}); }
  Task<Outcome<std::string>> vpn2LogPath() override { return value("logPath", std::string("/run/user/1/orvane/x")); }
  Task<Outcome<std::string>> vpn2ExtensionStatus() override {
    return value("extensionStatus", std::string("notNeeded"));
  }
  Task<Outcome<Done>> vpn2Release() override { return done("release"); }
  Task<Outcome<bool>> killSwitchAvailable() override { return value("available", kill_switch_available); }
  Task<Outcome<std::optional<std::string>>> killSwitchArmCurrent() override { return value("arm", kill_switch_text); }
  Task<Outcome<std::optional<std::string>>> killSwitchDisarm() override { return value("disarm", kill_switch_text); }

 private:
  // Shared path of the scripted operations: record the call, wait its delay, then give the
  // scripted error or else the value.
  template <class T>
  Task<Outcome<T>> value(std::string name, T v) {
    // Recorded before the wait, so a call that later runs into its limit still counts as made.
    calls.push_back(name);
    // For "connect de" the key is "connect". A name without a space finds npos, and substr then
    // gives the whole name.
    const std::string key = name.substr(0, name.find(' '));
    if (auto d = delays.find(key); d != delays.end()) co_await sleepFor(clock_, d->second);
    // Looked up after the wait, so an operation can be both slow and failing. The entry stays in
    // the map and applies to later calls until a test erases it.
    if (auto e = errors.find(key); e != errors.end()) {
      Error copy = e->second;  // QCoro's co_return moves from any lvalue it is given
      co_return copy;
    }
    co_return v;
  }
  Task<Outcome<Done>> done(std::string name) { return value(std::move(name), Done{}); }

  FakeClock& clock_;
};

class WrapperTest : public ::testing::Test {
 protected:
  // service_ already exists when this body runs, before the fake is registered. That works because
  // the wrapper asks the registry for its platform on each call and does not keep one.
  WrapperTest() {
    auto p = std::make_unique<FakePlatform>(clock_);
    // Taken before the move; it stays valid as long as the registry keeps this platform.
    platform_ = p.get();
    registry_.setInstance(std::move(p));
  }

  // Starts the task, moves the fake clock by `after`, and takes its value.
  template <class T>
  T runFor(Task<T> task, std::chrono::milliseconds after = 0ms) {
    // The argument was evaluated before this body, so the operation is already waiting on the
    // clock when the time moves. Advancing first and starting afterwards would leave its delay
    // untouched.
    clock_.advance(after);
    return waitBounded(std::move(task), 5s);
  }

  // The order of these members matters: the platform refers to the clock, and the service to the
  // registry, the clock and lines_. Being declared last, the service is destroyed first.
  FakeClock clock_;
  VantleRegistry registry_;
  FakePlatform* platform_ = nullptr;
  QStringList lines_;
  Vpn2TunnelService service_{registry_, clock_, [this](const QString& l) { lines_ << l; }};
};

// Runs each operation with a limit twice, once answering just in time and once just too late, and
// checks the value each time and the log line of the late run.
TEST_F(WrapperTest, OuterLimitsTurnSlowAnswersIntoTheirValues) {
  struct Case {
    // Also the key into the platform's delays, so it must equal the first word of the fake's call
    // name.
    const char* op;
    std::chrono::milliseconds limit;
    std::function<std::string()> run;  // starts the operation; gives what it returned, as text
    const char* on_time;
    const char* late;
    // Null where a late answer leaves no line, as with traffic.
    const char* late_line;
  };
  auto text = [](const std::optional<std::string>& s) { return s.value_or("none"); };
  const Case cases[] = {
      {"state", 3s, [&] { return runFor(service_.state(), 3s).has_value() ? "state" : "none"; }, "state", "none",
       "VPN2: state query failed: TimeoutException after 3 s"},
      {"traffic", 3s, [&] { return runFor(service_.traffic(), 3s).has_value() ? "traffic" : "none"; }, "traffic",
       "none", nullptr},
      {"disconnect", 40s,
       [&] {
         auto r = runFor(service_.disconnect(true, "user"), 40s);
         return r.value() ? "answered" : "not answered";
       },
       "answered", "not answered", "VPN2: disconnect did not answer cleanly: TimeoutException after 40 s"},
      {"flush", 25s,
       [&] {
         runFor(service_.flush(), 25s);
         // flush gives no value, so both runs return the same empty text and only the log line
         // shows the time-out; release is the same.
         return "";
       },
       "", "", "VPN2: telemetry flush failed: TimeoutException after 25 s"},
      {"release", 8s,
       [&] {
         runFor(service_.release(), 8s);
         return "";
       },
       "", "", "VPN2: release did not answer (TimeoutException after 8 s) → left to expire"},
      {"catalog", 25s, [&] { return runFor(service_.catalog(), 25s).error.value_or("no error"); }, "no error",
       "TimeoutException after 25 s", "VPN2: catalog call failed: TimeoutException after 25 s"},
      {"logPath", 20s, [&] { return text(runFor(service_.logPath(), 20s)); }, "/run/user/1/orvane/x", "none",
       "VPN2: holder log unavailable: TimeoutException after 20 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // One millisecond inside the limit, the answer wins; at the limit, the limit does.
    platform_->delays[c.op] = c.limit - 1ms;
    EXPECT_EQ(c.run(), c.on_time);
    // The clock moves by exactly the limit, so for state the answer is due at 3001 ms and is still
    // 1 ms away when the 3 s limit passes.
    platform_->delays[c.op] = c.limit + 1ms;
    // Cleared between the two runs, because an answer in time may log as well, as flush does, and
    // only the late run's lines are compared.
    lines_.clear();
    EXPECT_EQ(c.run(), c.late);
    // disconnect writes this line before it waits, whatever the outcome; taking it out leaves the
    // outcome's line alone to compare.
    lines_.removeIf([](const QString& l) { return l.startsWith(QStringLiteral("VPN2: disconnect reason=")); });
    if (c.late_line) {
      EXPECT_EQ(lines_, QStringList{QString::fromUtf8(c.late_line)});
    } else {
      EXPECT_TRUE(lines_.isEmpty()) << lines_.join(u'\n').toStdString();
    }
    // The late answer is 1 ms short of its end; without this step its coroutine would still be
    // asleep when the next case starts.
    clock_.advance(1s);  // lets the late answers end
  }
}

TEST_F(WrapperTest, CatalogFlagsAndItsLogLine) {
  platform_->catalog.version = 7;
  platform_->catalog.countries = {{"DE", true, {}}, {"FR", false, {}}};
  // Set for all the cases, which shows that the line leaves latencies out unless the request asked
  // for them.
  platform_->catalog.latency = {{"DE", 41}, {"FR", 60}};
  struct Case {
    Vpn2TunnelService::CatalogAsk ask;
    const char* call;
    const char* line;
  };
  // The flag is the number in the expected call. The first case gives 1 because refresh is on by
  // default, and force alone gives 2 although refresh is still on.
  const Case cases[] = {
      {{}, "catalog 1", "VPN2: catalog v7 countries=DE,FR"},
      {{.force = true, .latency = true}, "catalog 6", "VPN2: catalog v7 countries=DE,FR latency={DE: 41, FR: 60}"},
      {{.refresh = false}, "catalog 0", "VPN2: catalog v7 countries=DE,FR"},
      {{.latency = true, .refresh = false}, "catalog 4", "VPN2: catalog v7 countries=DE,FR latency={DE: 41, FR: 60}"},
      {{.force = true}, "catalog 2", "VPN2: catalog v7 countries=DE,FR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    platform_->calls.clear();
    lines_.clear();
    auto got = runFor(service_.catalog(c.ask));
    EXPECT_EQ(got.version, 7);
    EXPECT_EQ(platform_->calls, std::vector<std::string>{c.call});
    EXPECT_EQ(lines_, QStringList{QString::fromUtf8(c.line)});
  }
  // Here the call succeeds and the catalog itself carries the error, so the normal line appears,
  // with version 0, no countries and the error at its end.
  platform_->catalog = {};
  platform_->catalog.error = "no catalog";
  lines_.clear();
  runFor(service_.catalog());
  EXPECT_EQ(lines_, QStringList{QStringLiteral("VPN2: catalog v0 countries= error=no catalog")});
}

// Covers direct switching, a refusal given as text, a platform that cannot switch, and a failure
// of the availability question itself.
TEST_F(WrapperTest, KillSwitchPaths) {
  struct Case {
    const char* name;
    bool on;
    bool available;
    std::optional<std::string> answer;
    // Scripts the question that comes before arming or disarming, so neither of those is reached
    // when it is set.
    std::optional<Error> fails;  // of killSwitchAvailable
    KillSwitchResult want;
    const char* line;  // nullptr: none
  };
  // A refusal given as text is logged after "now ->", while a failed call is logged after
  // "failed:"; in both cases the text lands in the result's error. The "unavailable, off" case
  // ends in "unchanged" because the fake leaves vpn2DisarmProfile at its default.
  const Case cases[] = {
      {"arm now", true, true, std::nullopt, std::nullopt, {std::nullopt, true}, "ZDL-1453: kill switch arm now -> ok"},
      {"disarm now",
       false,
       true,
       std::nullopt,
       std::nullopt,
       {std::nullopt, true},
       "ZDL-1453: kill switch disarm now -> ok"},
      {"firewall refuses",
       true,
       true,
       "Bad state: service: nft failed",
       std::nullopt,
       {"Bad state: service: nft failed", false},
       "ZDL-1453: kill switch arm now -> Bad state: service: nft failed"},
      {"service gone while arming",
       true,
       true,
       "the Orvane VPN tunnel service is not running",
       std::nullopt,
       {"the Orvane VPN tunnel service is not running", false},
       "ZDL-1453: kill switch arm now -> the Orvane VPN tunnel service is not running"},
      {"unavailable, on", true, false, std::nullopt, std::nullopt, {std::nullopt, false}, nullptr},
      {"unavailable, off",
       false,
       false,
       std::nullopt,
       std::nullopt,
       {std::nullopt, false},
       "Q4Q-1758: kill switch off → profile unchanged"},
      {"status refused",
       false,
       true,
       std::nullopt,
       Error::refusal("service: busy"),
       {"Bad state: service: busy", false},
       "ZDL-1453: kill switch disarm failed: Bad state: service: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->kill_switch_available = c.available;
    platform_->kill_switch_text = c.answer;
    // emplace does not replace an existing entry, and one left from an earlier case would make
    // this one fail, so the key is erased first.
    platform_->errors.erase("available");
    if (c.fails) platform_->errors.emplace("available", *c.fails);
    lines_.clear();
    EXPECT_EQ(runFor(service_.applyKillSwitch(c.on)), c.want);
    EXPECT_EQ(lines_, c.line ? QStringList{QString::fromUtf8(c.line)} : QStringList{});
  }
}

TEST_F(WrapperTest, LinesAndValuesOfTheOtherOperations) {
  // The empty country reaches the platform as it is, hence the call "connect " with a trailing
  // space, while the log says "any".
  EXPECT_TRUE(runFor(service_.connect("", true, {"a", "b"})).ok());
  EXPECT_TRUE(runFor(service_.connect("de", false, {})).ok());
  EXPECT_EQ(platform_->calls, (std::vector<std::string>{"connect ", "connect de"}));
  runFor(service_.flush());
  runFor(service_.release());
  // The fake does not override vpn2Pause, so this text comes from the base class.
  EXPECT_EQ(runFor(service_.pause(15)), "UnimplementedError: vpn2Pause() is Android only");
  EXPECT_EQ(runFor(service_.extensionStatus()), "notNeeded");
  runFor(service_.activateExtension());
  runFor(service_.openExtensionSettings());
  // Added only after the successful call above, so the same operation is seen both ways in one
  // test.
  platform_->errors.emplace("extensionStatus", Error::refusal("service: x"));
  EXPECT_EQ(runFor(service_.extensionStatus()), "unknown");
  platform_->errors.emplace("disconnect", Error{Error::Kind::kProfileStuck, ""});
  auto stuck = runFor(service_.disconnect(false, "switch"));
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().kind, Error::Kind::kProfileStuck);
  platform_->errors.emplace("release", Error::unreachable("pipe error 2"));
  runFor(service_.release());

  // Compared as a whole, order included. The first extensionStatus and openExtensionSettings
  // succeed and log nothing, so they have no entry here.
  const QStringList want = {
      "VPN2: connect country=any premium=true killSwitch=true excludedApps=2",
      "VPN2: connect country=de premium=true killSwitch=false excludedApps=0",
      "VPN2: telemetry flush sent=4",
      "VPN2: access released on the server",
      "ZDL-1555: pause 15 min",
      "ZDL-1555: pause failed: UnimplementedError: vpn2Pause() is Android only",
      "VPN2: system extension activation → notNeeded",
      "VPN2: system extension status unavailable: Bad state: service: x",
      "VPN2: disconnect reason=switch disarm=false",
      "VPN2: the stop was refused — the profile did not obey",
      "VPN2: release did not answer (ServiceUnreachable(pipe error 2)) → left to expire",
  };
  EXPECT_EQ(lines_, want);
}

// No platform is set, so the placeholder answers. It fails without waiting, which is why the clock
// never has to move.
TEST(WrapperUnregisteredTest, AStoppedOrMissingServiceGivesNoneWithOneLine) {
  FakeClock clock;
  VantleRegistry registry;
  QStringList lines;
  Vpn2TunnelService service(registry, clock, [&](const QString& l) { lines << l; });
  EXPECT_EQ(waitBounded(service.state()), std::nullopt);
  EXPECT_EQ(lines, QStringList{"VPN2: state query failed: ServiceUnreachable(platform not registered)"});
}

}  // namespace
}  // namespace orv::ui
