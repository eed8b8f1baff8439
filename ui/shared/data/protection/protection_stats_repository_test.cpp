/*
 * Drives the repository with a feed and clock under the test's control, while preferences go
 * through the real service in a temporary folder. A test builds a StatsRig, stores text if it
 * needs some, makes a repository and starts it, then publishes connections and checks the
 * sessions, the stored JSON, the log or the figures. Figures arrive through the Qt event loop, so
 * a test calls settle() before it counts them. A repository refers to its rig and must be
 * destroyed first.
 */
#include "ui/shared/data/protection/protection_stats_repository.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/shared/data/preferences.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// The stored times are milliseconds since the epoch, so expected values are brought to that unit.
int64_t ms(WallTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// The VPN repository's published connections, driven by the test.
class FakeFeed final : public ConnectionFeed {
 public:
  VpnConnectionPtr current() const override { return current_; }
  Subscription watch(std::function<void(const VpnConnectionPtr&)> listener) override {
    const int id = next_++;
    listeners_[id] = std::move(listener);
    return Subscription([this, id] { listeners_.erase(id); });
  }
  void publish(VpnStatus status, std::optional<WallTime> connected_at, int64_t bytes = 0) {
    auto c = std::make_shared<VpnConnection>();
    c->status = status;
    c->connected_at = connected_at;
    c->traffic.bytes = bytes;
    // Set before the listeners run, so current() already agrees with what they are given.
    current_ = c;
    // A copy, so that a listener may end its subscription during the call without upsetting the
    // loop.
    const auto listeners = listeners_;
    for (const auto& [id, l] : listeners) l(current_);
  }
  size_t listeners() const { return listeners_.size(); }

 private:
  VpnConnectionPtr current_ = initialConnection();
  std::map<int, std::function<void(const VpnConnectionPtr&)>> listeners_;
  int next_ = 0;
};

// Owns what the repositories refer to. Several may be made in turn on the same folder and feed,
// which is how a restart is played.
struct StatsRig {
  StatsRig() : prefs(dir.path()) {}
  std::unique_ptr<ProtectionStatsRepositoryImpl> make() {
    auto repo = std::make_unique<ProtectionStatsRepositoryImpl>(
        prefs, feed, clock, [this](const QString& m, const LogExtras&) { log.push_back(m); });
    // Each save recomputes and publishes the figures once.
    subs.push_back(repo->watch([this](const ProtectionStats&) { ++published; }));
    return repo;
  }
  void settle() { QCoreApplication::processEvents(); }
  // A null value stands for a missing key; its size() is 0.
  nlohmann::json stored() const {
    auto text = prefs.getString("protection_sessions");
    return text ? nlohmann::json::parse(text->toStdString()) : nlohmann::json();
  }
  void store(const std::string& text) { prefs.setString("protection_sessions", QString::fromStdString(text)); }

  // Declared before prefs, which is built from its path.
  QTemporaryDir dir;
  PreferencesService prefs;
  FakeFeed feed;
  FakeClock clock;
  std::vector<QString> log;
  std::vector<Subscription> subs;
  int published = 0;
};

TEST(ProtectionStatsRepository, TunnelDownAtStartWritesNothing) {
  StatsRig rig;
  const WallTime start = rig.clock.now() - 2h;
  // The odd spaces are the proof: a save would write compact JSON without them, so equal text
  // means no write took place.
  const std::string text = " [ {\"start\": " + std::to_string(ms(start)) +
                           ", \"lastSeen\": " + std::to_string(ms(start + 30min)) + ", \"bytes\": 5000} ] ";
  rig.store(text);
  auto repo = rig.make();
  waitBounded(repo->start());
  rig.feed.publish(VpnStatus::kDisconnected, std::nullopt);
  rig.settle();
  EXPECT_EQ(rig.prefs.getString("protection_sessions"), QString::fromStdString(text));  // untouched
  EXPECT_EQ(repo->currentStats().week_bytes, 5000);
  EXPECT_EQ(repo->currentStats().week_time, 30min);
  EXPECT_EQ(rig.log, (std::vector<QString>{"ZDL-1555: protection stats — 1 sessions kept"}));
}

TEST(ProtectionStatsRepository, TenMinutesUpSavesAtStartEveryMinuteAndAfterTheEnd) {
  StatsRig rig;
  auto repo = rig.make();
  waitBounded(repo->start());
  rig.settle();
  // Drops the delivery that start() caused, leaving the saves to be counted.
  rig.published = 0;
  const WallTime up = rig.clock.now();
  // 601 events, one second apart, from 0 to 600. The drop at 300 s falls on a save, and the stored
  // total must still climb to 600 * 1000 = 600000.
  for (int s = 0; s <= 600; ++s) {
    // The byte count drops once, as after a counter reset.
    rig.feed.publish(VpnStatus::kConnected, up, s == 300 ? 10 : int64_t{s} * 1000);
    rig.clock.advance(1s);
  }
  // The clock moves on after each event, so it stands at 601 s here, while the last connected
  // event came at 600 s.
  const WallTime last_up = rig.clock.now() - 1s;
  rig.feed.publish(VpnStatus::kDisconnecting, std::nullopt);
  rig.feed.publish(VpnStatus::kDisconnected, std::nullopt);
  rig.settle();
  // Once at the start, at 60, 120, ... 600 s, then at each event after the end.
  EXPECT_EQ(rig.published, 1 + 10 + 2);
  const nlohmann::json stored = rig.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["start"], ms(up));
  EXPECT_EQ(stored[0]["lastSeen"], ms(last_up));
  EXPECT_EQ(stored[0]["bytes"], 600000);
  EXPECT_EQ(repo->currentStats().week_time, 600s);
}

TEST(ProtectionStatsRepository, ARestartContinuesThePeriodOfTheSameTunnel) {
  StatsRig rig;
  const WallTime up = rig.clock.now();
  {
    auto repo = rig.make();
    waitBounded(repo->start());
    // Saved at once as a new session; the feed keeps this connection as its current one after the
    // repository is gone.
    rig.feed.publish(VpnStatus::kConnected, up, 700);
  }
  rig.clock.advance(5min);
  auto again = rig.make();
  waitBounded(again->start());  // the tunnel is still up: its current connection counts
  ASSERT_EQ(again->sessions().size(), 1u);
  EXPECT_EQ(again->sessions()[0].last_seen, rig.clock.now());
  EXPECT_EQ(again->sessions()[0].bytes, 700);
  rig.feed.publish(VpnStatus::kConnected, up + 1s, 10);  // a new tunnel: a new period
  EXPECT_EQ(rig.stored().size(), 2u);
}

TEST(ProtectionStatsRepository, SavesDropPeriodsOlderThanSixtyDays) {
  StatsRig rig;
  const WallTime now = rig.clock.now();
  nlohmann::json list = nlohmann::json::array();
  // One second past the limit and one day inside it.
  for (auto age : {std::chrono::seconds(60 * 86400 + 1), std::chrono::seconds(59 * 86400)}) {
    list.push_back({{"start", ms(now - age - 1h)}, {"lastSeen", ms(now - age)}, {"bytes", 1}});
  }
  rig.store(list.dump());
  auto repo = rig.make();
  waitBounded(repo->start());
  EXPECT_EQ(repo->sessions().size(), 2u);  // only a save prunes
  // The new session forces a save: three sessions in memory, of which the oldest is dropped.
  rig.feed.publish(VpnStatus::kConnected, now, 1);
  const nlohmann::json stored = rig.stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["lastSeen"], ms(now - std::chrono::seconds(59 * 86400)));
  EXPECT_EQ(stored[1]["start"], ms(now));
}

TEST(ProtectionStatsRepository, StoredTextIsReadLeniently) {
  struct Case {
    const char* name;
    std::string text;
    size_t sessions;
    bool unreadable_line;
  };
  const std::string good = R"({"start": 1699990000000, "lastSeen": 1699990060000, "bytes": 9})";
  // An item that cannot be used is dropped alone and the good one beside it stays; text that
  // parses but is no array gives no log line about being unreadable.
  const std::vector<Case> cases{
      {"empty", "", 0, false},
      {"valid JSON, not an array", R"({"start": 1})", 0, false},
      {"a number and one session", "[3, " + good + "]", 1, false},
      {"a time no clock holds", R"([{"start": 9223372036854775807, "lastSeen": 1}, )" + good + "]", 1, false},
      {"not JSON", "[{", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsRig rig;
    rig.store(c.text);
    auto repo = rig.make();
    waitBounded(repo->start());
    EXPECT_EQ(repo->sessions().size(), c.sessions);
    std::vector<QString> want;
    if (c.unreadable_line) want.push_back("ZDL-1555: protection stats unreadable → starting afresh");
    want.push_back(QStringLiteral("ZDL-1555: protection stats — %1 sessions kept").arg(c.sessions));
    EXPECT_EQ(rig.log, want);
  }
}

TEST(ProtectionStatsRepository, StartsOnceAndAFailingReadFollowsNothing) {
  StatsRig rig;
  auto repo = rig.make();
  waitBounded(repo->start());
  waitBounded(repo->start());
  EXPECT_EQ(rig.feed.listeners(), 1u);
  EXPECT_EQ(rig.log.size(), 1u);

  StatsRig broken;
  ASSERT_TRUE(QDir().mkpath(broken.prefs.filePath()));  // a folder in the file's place: the store's read fails
  auto failing = broken.make();
  EXPECT_THROW(waitBounded(failing->start()), PreferencesError);
  // A second read would throw again, so the plain return shows that none was tried.
  waitBounded(failing->start());  // already started: nothing again
  EXPECT_EQ(broken.feed.listeners(), 0u);
  EXPECT_EQ(failing->currentStats(), ProtectionStats{});
}

TEST(ProtectionStatsRepository, FiguresReachOnlyLaterListenersAfterTheStep) {
  StatsRig rig;
  auto repo = rig.make();
  waitBounded(repo->start());
  EXPECT_EQ(rig.published, 0);  // not yet: delivered after the step
  rig.settle();
  EXPECT_EQ(rig.published, 1);
  std::vector<ProtectionStats> late;
  Subscription sub = repo->watch([&](const ProtectionStats& s) { late.push_back(s); });
  rig.settle();
  EXPECT_TRUE(late.empty());
  // First event of a new session, so it is saved and its figures queued without waiting for the
  // minute.
  rig.feed.publish(VpnStatus::kConnected, rig.clock.now(), 42);
  rig.settle();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].week_bytes, 42);
}

}  // namespace
}  // namespace orv::ui
