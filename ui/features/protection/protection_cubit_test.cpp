/*
 * Drives ProtectionCubit through fake ports and a hand-moved clock, so the three-second check runs
 * without real waiting. A test fills the fakes, builds the cubit, starts onInit or runCheck, then
 * advances the clock or publishes new values and reads the state, the log lines and the analytics
 * events. The port fakes and the clock are shared by reference with the cubit, so what a test
 * publishes later still reaches it. The last two tests close or destroy the cubit while a task is
 * suspended and expect no further output.
 */
#include "ui/features/protection/protection_cubit.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "ui/features/protection/protection_fakes.h"

namespace orv::ui::protection {
namespace {

using namespace std::chrono_literals;

VpnConnection connection(VpnStatus status, int64_t bytes = 0) {
  VpnConnection c;
  c.status = status;
  c.traffic.bytes = bytes;
  return c;
}

// Owns all that the cubit refers to by reference, and the log callback captures this. A fixture
// must therefore stay in place and outlive its cubits, which is why each test declares it before
// calling make().
struct Fixture {
  FakeAnalytics analytics;
  FakeSettings settings;
  FakeStats stats;
  FakeVpn vpn;
  FakeClock clock;
  QStringList log;
  std::unique_ptr<ProtectionCubit> make() {
    return std::make_unique<ProtectionCubit>(analytics, settings, stats, vpn, clock,
                                             [this](const QString& line) { log << line; });
  }
};

TEST(ProtectionCubitTest, OnInitReadsTheSettingsAndFollowsConnectionAndStatistics) {
  Fixture f;
  // Published before the cubit exists: the first expectations below hold without onInit, so
  // construction itself takes over the current connection and statistics.
  f.vpn.publish(connection(VpnStatus::kConnected, 10));
  f.stats.current = ProtectionStats{.week_time = 90min, .week_bytes = 5, .streak_days = 2};
  f.settings.stored.kill_switch = true;
  f.settings.hold = true;
  auto cubit = f.make();
  EXPECT_EQ(cubit->state().connection->status, VpnStatus::kConnected);
  EXPECT_EQ(cubit->state().stats.streak_days, 2);

  spawnDetached("onInit", cubit->onInit());
  // The open event is counted before the settings answer, while is_loaded is still false.
  EXPECT_EQ(f.analytics.events, QStringList{"protection_open"});
  EXPECT_FALSE(cubit->state().is_loaded);
  // Published while the settings are read: shown at once.
  f.vpn.publish(connection(VpnStatus::kDisconnected));
  EXPECT_EQ(cubit->state().connection->status, VpnStatus::kDisconnected);
  f.stats.publish(ProtectionStats{.week_time = 1min, .week_bytes = 1, .streak_days = 3});
  EXPECT_EQ(cubit->state().stats.streak_days, 3);

  // Resolving the held load resumes onInit within this call, so the loaded state can be checked on
  // the next line.
  f.settings.held[0]->resolve(f.settings.stored);
  EXPECT_TRUE(cubit->state().is_loaded);
  EXPECT_TRUE(cubit->state().kill_switch);
  EXPECT_FALSE(cubit->state().system_kill_switch.has_value());
  EXPECT_FALSE(cubit->state().auto_protect.has_value());

  // Every visit is a new holder and counts again.
  f.settings.hold = false;
  auto second = f.make();
  waitBounded(second->onInit());
  EXPECT_EQ(f.analytics.events, (QStringList{"protection_open", "protection_open"}));
}

TEST(ProtectionCubitTest, CheckComparesTheByteTotalsAcrossThreeSeconds) {
  struct Case {
    const char* name;
    VpnConnection before;
    VpnConnection after;
    TrafficCheck verdict;
    QString result;
  };
  // The verdict needs a connection at both ends and a starting total above zero. From 1000 to 1500
  // is flowing and 1000 to 1000 is quiet, but 0 to 800 stays unknown because there was no counter
  // to compare with. The result word follows the connection after the wait, not the verdict.
  const std::vector<Case> cases = {
      {"grown", connection(VpnStatus::kConnected, 1000), connection(VpnStatus::kConnected, 1500),
       TrafficCheck::kFlowing, "protected"},
      {"still", connection(VpnStatus::kConnected, 1000), connection(VpnStatus::kConnected, 1000), TrafficCheck::kQuiet,
       "protected"},
      {"no counter yet", connection(VpnStatus::kConnected, 0), connection(VpnStatus::kConnected, 800),
       TrafficCheck::kUnknown, "protected"},
      {"dropped meanwhile", connection(VpnStatus::kConnected, 1000), connection(VpnStatus::kDisconnected),
       TrafficCheck::kUnknown, "not_protected"},
      {"disconnected", connection(VpnStatus::kDisconnected), connection(VpnStatus::kDisconnected),
       TrafficCheck::kUnknown, "not_protected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings.stored.kill_switch = true;
    f.vpn.publish(c.before);
    auto cubit = f.make();
    waitBounded(cubit->onInit());
    spawnDetached("check", cubit->runCheck());
    EXPECT_EQ(cubit->state().phase, ProtectionCheckPhase::kRunning);
    f.clock.advance(2999ms);
    // The new total arrives one millisecond before the end, so the verdicts show that the second
    // reading is taken after the wait. A wait cut short would already have logged by this point.
    f.vpn.publish(c.after);
    EXPECT_EQ(cubit->state().phase, ProtectionCheckPhase::kRunning);
    EXPECT_TRUE(f.log.isEmpty());
    f.clock.advance(1ms);
    const ProtectionState& s = cubit->state();
    EXPECT_EQ(s.phase, ProtectionCheckPhase::kDone);
    EXPECT_EQ(s.traffic, c.verdict);
    EXPECT_EQ(s.checked_at, f.clock.now());
    EXPECT_EQ(s.connection, f.vpn.current());
    EXPECT_EQ(f.log, QStringList{"ZDL-1555: protection check → " + c.result + " traffic=" + enumName(c.verdict) +
                                 " kill_switch=true"});
    // The fake appends each parameter to the line, so an exact match also shows that the result is
    // the sole parameter sent.
    EXPECT_EQ(f.analytics.events.last(), "protection_check result=" + c.result);
  }
  // Connected with a first reading but no second one: there is nothing to compare, so no verdict.
  EXPECT_EQ(trafficVerdict(true, 1, std::nullopt), TrafficCheck::kUnknown);
}

TEST(ProtectionCubitTest, ASecondTapWhileCheckingChangesNothing) {
  Fixture f;
  auto cubit = f.make();
  waitBounded(cubit->onInit());
  spawnDetached("check", cubit->runCheck());
  spawnDetached("again", cubit->runCheck());
  // A second check that really started would have made this 3.
  EXPECT_EQ(f.settings.loads, 2) << "one for onInit, one for the check";
  f.clock.advance(3s);
  EXPECT_EQ(f.log.size(), 1);
  EXPECT_EQ(f.clock.pendingTimers(), 0u);
  // Done, a new check may run.
  spawnDetached("third", cubit->runCheck());
  f.clock.advance(3s);
  EXPECT_EQ(f.log.size(), 2);
}

TEST(ProtectionCubitTest, LeavingDuringTheWaitEndsTheCheckSilently) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    Fixture f;
    auto cubit = f.make();
    waitBounded(cubit->onInit());
    int emissions = 0;
    // Listening starts after onInit, so the count covers the check alone: one emission for the
    // running phase, and a finished check would add another.
    Subscription sub = cubit->listen([&](const ProtectionState&, const ProtectionState&) { ++emissions; });
    spawnDetached("check", cubit->runCheck());
    EXPECT_EQ(emissions, 1);
    f.clock.advance(1s);
    if (destroy) {
      cubit.reset();
    } else {
      cubit->close();
      EXPECT_EQ(f.vpn.watchers(), 0u);
      EXPECT_FALSE(f.stats.watched());
      // Nobody watches any more, so this connection must not raise the emission count.
      f.vpn.publish(connection(VpnStatus::kConnected, 5));
    }
    f.clock.advance(5s);
    EXPECT_TRUE(f.log.isEmpty());
    EXPECT_EQ(f.analytics.events, QStringList{"protection_open"});
    EXPECT_EQ(emissions, 1);
  }
}

TEST(ProtectionCubitTest, ClosedBeforeTheSettingsArriveEmitsNothing) {
  Fixture f;
  f.settings.hold = true;
  auto cubit = f.make();
  spawnDetached("onInit", cubit->onInit());
  cubit->close();
  // The load completes after close(); the resumed onInit must leave the state as it was.
  f.settings.held[0]->resolve(f.settings.stored);
  EXPECT_FALSE(cubit->state().is_loaded);
}

}  // namespace
}  // namespace orv::ui::protection
