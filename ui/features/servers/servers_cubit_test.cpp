/*
 * Drives the cubit on a fake clock: tests script replies and pings in FakeSource, start a call and
 * move the clock to the moment they want to look at. The fixture records emitted states, analytics
 * events and log lines, so a test can check what was never shown as well as the final state. The
 * fakes suspend only on the clock, which makes overlapping loads and writes finish in a known
 * order. One scripted reply serves one fetch, so a test queues as many replies as it starts loads.
 */
#include "ui/features/servers/servers_cubit.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <deque>
#include <map>
#include <vector>

#include "ui/core/clock.h"

namespace orv::ui::servers {
namespace {

using namespace std::chrono_literals;

// The id doubles as the country code; without a ping argument the server is unmeasured.
VpnServer server(const QString& id, const QString& name, const QString& city, std::optional<int> ping = {}) {
  return VpnServer{.id = id, .country_code = id, .name = name, .city = city, .ping = ping};
}

QStringList idsOf(const QList<VpnServer>& list) {
  QStringList ids;
  for (const auto& s : list) ids << s.id;
  return ids;
}

// Answers on the fake clock: each fetch takes the next scripted reply.
class FakeSource final : public ServersSource {
 public:
  struct Reply {
    std::chrono::milliseconds takes;
    Result<QList<VpnServer>> result;
  };
  explicit FakeSource(Clock& clock) : clock_(clock) {}

  Task<QSet<QString>> favoriteIds() override { co_return favorites; }
  Task<Result<QList<VpnServer>>> fetchServers(bool force_refresh) override {
    forced.push_back(force_refresh);
    // Taken before the wait, so overlapping fetches get replies in the order they started, not the
    // order they finish. The queue must not be empty here: front() on an empty deque is undefined.
    Reply reply = replies.front();
    replies.pop_front();
    co_await sleepFor(clock_, reply.takes);
    co_return reply.result;
  }
  Task<QList<VpnServer>> measurePings(QList<VpnServer> list) override {
    co_await sleepFor(clock_, ping_takes);
    for (auto& s : list) {
      // A server without a scripted ping stays as it came, which is how a test leaves one
      // unmeasured.
      if (auto it = pings.find(s.id); it != pings.end()) s.ping = it->second;
    }
    co_return list;
  }
  Task<> setFavorite(QString id, bool on) override {
    // Later writes are quicker: an unordered store would finish them first.
    co_await sleepFor(clock_, std::chrono::milliseconds(100 / (int(written.size()) + 1)));
    written << id + (on ? "=true" : "=false");
  }

  QSet<QString> favorites;
  std::deque<Reply> replies;
  std::map<QString, int> pings;
  std::chrono::milliseconds ping_takes{500};
  std::vector<bool> forced;
  QStringList written;

 private:
  Clock& clock_;
};

class FakeAnalytics final : public ServersAnalytics {
 public:
  void serversLoadFailed(const FailurePtr& failure) override { events << "failed:" + failure->toString(); }
  void serverFavorite(const QString& id, bool on) override { events << "fav:" + id + (on ? "=true" : "=false"); }
  QStringList events;
};

class ServersCubitTest : public ::testing::Test {
 protected:
  ServersCubitTest() {
    sub_ = cubit_.listen([this](const ServersState&, const ServersState& s) { states_.push_back(s); });
  }
  static Result<QList<VpnServer>> ok(QList<VpnServer> list) { return Ok<QList<VpnServer>>{std::move(list)}; }

  // Order matters: the cubit holds references to the source and analytics and its log writes to
  // log_, so those are declared first and destroyed after it. sub_ follows states_, which its
  // listener fills.
  FakeClock clock_;
  FakeSource source_{clock_};
  FakeAnalytics analytics_;
  QStringList log_;
  ServersCubit cubit_{source_, analytics_, [this](const QString& line) { log_ << line; }};
  std::vector<ServersState> states_;
  Subscription sub_;

  const QList<VpnServer> list_a_ = {server("de", "Germany", "Berlin, Frankfurt"), server("jp", "Japan", "Tokyo"),
                                    server("us", "United States", "New York")};
};

TEST_F(ServersCubitTest, InitReadsFavouritesThenLoadsThenSortsByMeasuredPing) {
  source_.favorites = {"jp"};
  source_.replies.push_back({100ms, ok(list_a_)});
  source_.pings = {{"jp", 40}, {"us", 12}};
  // The clock has not moved yet: favoriteIds answers without waiting, so the call runs through to
  // the fetch, which then sleeps for 100 ms.
  cubit_.onInit();
  EXPECT_EQ(cubit_.state().favorite_ids, QSet<QString>{"jp"});
  EXPECT_EQ(cubit_.state().status, ServersStatus::kLoading);
  EXPECT_EQ(source_.forced, std::vector<bool>{false});

  clock_.advance(100ms);
  EXPECT_EQ(cubit_.state().status, ServersStatus::kReady);
  // Before the pings all compare equal: the repository's order stays.
  EXPECT_EQ(idsOf(cubit_.state().visible()), (QStringList{"de", "jp", "us"}));

  clock_.advance(500ms);
  // us with 12 comes before jp with 40, and de without a ping goes last.
  EXPECT_EQ(idsOf(cubit_.state().visible()), (QStringList{"us", "jp", "de"}));
  EXPECT_EQ(log_, QStringList{"Servers: 3 loaded"});
}

TEST_F(ServersCubitTest, AFailureWithAListShownKeepsItAndTracksOnce) {
  source_.replies.push_back({10ms, ok(list_a_)});
  source_.replies.push_back({10ms, Err{Failure::platform("catalogue unavailable")}});
  cubit_.load();
  // One second covers the 10 ms fetch and the 500 ms of pings, so no later emission of the first
  // load can disturb the count.
  clock_.advance(1s);
  const size_t before = states_.size();

  cubit_.load(true);
  clock_.advance(1s);
  // The failed refresh emits nothing at all, not even a loading state, because a list is on
  // screen.
  EXPECT_EQ(states_.size(), before);
  EXPECT_EQ(cubit_.state().status, ServersStatus::kReady);
  EXPECT_EQ(cubit_.state().servers.size(), 3);
  EXPECT_EQ(analytics_.events.size(), 1);
  ASSERT_EQ(log_.size(), 2);
  EXPECT_TRUE(log_[1].startsWith("Servers: load failed -> ")) << log_[1].toStdString();
  EXPECT_TRUE(log_[1].endsWith(", keeping 3")) << log_[1].toStdString();
}

TEST_F(ServersCubitTest, ErrorsTellTheirKindAndARetryShowsTheSpinnerAgain) {
  struct Case {
    FailurePtr failure;
    bool no_internet;
    std::optional<TunnelFailureKind> setup_issue;
  };
  const std::vector<Case> cases = {
      {Failure::network("offline"), true, std::nullopt},
      {Failure::platform("catalogue unavailable"), false, std::nullopt},
      {Failure::tunnel(TunnelFailureKind::kUnknown, "X", "setup"), false, TunnelFailureKind::kUnknown},
  };
  for (const auto& c : cases) {
    // Fresh objects for each kind, so no reply or state carries over from the case before.
    FakeClock clock;
    FakeSource source{clock};
    FakeAnalytics analytics;
    ServersCubit cubit{source, analytics, [](const QString&) {}};
    source.replies.push_back({10ms, Err{c.failure}});
    source.replies.push_back({10ms, ok(list_a_)});
    cubit.load();
    clock.advance(10ms);
    EXPECT_EQ(cubit.state().status, ServersStatus::kError);
    EXPECT_EQ(cubit.state().is_no_internet, c.no_internet);
    EXPECT_EQ(cubit.state().setup_issue, c.setup_issue);

    cubit.load(true);
    // Loading is emitted before load first waits, so it shows without moving the clock.
    EXPECT_EQ(cubit.state().status, ServersStatus::kLoading);
    clock.advance(10ms);
    EXPECT_EQ(cubit.state().status, ServersStatus::kReady);
    EXPECT_EQ(cubit.state().setup_issue, std::nullopt);
    clock.advance(1s);  // lets the ping measurement end
  }
}

// A slow first load that completes after a newer, forced one must not put
// its older list (or its pings) back on screen.
TEST_F(ServersCubitTest, AStaleLoadNeverOverwritesANewerOne) {
  const QList<VpnServer> list_b = {server("fr", "France", "Paris"), server("it", "Italy", "Rome")};
  source_.replies.push_back({3000ms, ok(list_a_)});
  source_.replies.push_back({100ms, ok(list_b)});
  // de gets the lowest ping, so it would head the list if the old result slipped in.
  source_.pings = {{"fr", 30}, {"it", 20}, {"de", 1}};
  cubit_.load();
  cubit_.load(true);

  clock_.advance(100ms);
  // At 100 ms the second load is back while the first still has 2900 ms to go.
  EXPECT_EQ(idsOf(cubit_.state().servers), (QStringList{"fr", "it"}));
  clock_.advance(3000ms);  // the first load and the newer one's pings are in
  EXPECT_EQ(idsOf(cubit_.state().visible()), (QStringList{"it", "fr"}));
  clock_.advance(1000ms);  // the first load's pings
  EXPECT_EQ(idsOf(cubit_.state().visible()), (QStringList{"it", "fr"}));
  // Looks at every emitted state, as a stale list shown only briefly would be missing from the
  // last one.
  for (const auto& s : states_) {
    EXPECT_FALSE(idsOf(s.servers).contains("de")) << "the stale list was shown";
  }
}

TEST_F(ServersCubitTest, PingsOfAnOlderListDoNotReplaceANewerList) {
  const QList<VpnServer> list_b = {server("fr", "France", "Paris")};
  // The first load ends at 100 ms and its pings at 1100; the second starts at 50, ends at 250 and
  // its pings at 1250. The checks fall at 200, 300, 1150 and 2150.
  source_.replies.push_back({100ms, ok(list_a_)});
  source_.replies.push_back({200ms, ok(list_b)});
  source_.ping_takes = 1000ms;
  cubit_.load();
  clock_.advance(50ms);
  cubit_.load(true);
  clock_.advance(150ms);  // first list shown, second load not back yet
  EXPECT_EQ(cubit_.state().servers.size(), 3);
  clock_.advance(100ms);  // second list shown
  EXPECT_EQ(idsOf(cubit_.state().servers), QStringList{"fr"});
  clock_.advance(850ms);  // the first list's pings are in
  EXPECT_EQ(idsOf(cubit_.state().servers), QStringList{"fr"});
  clock_.advance(1000ms);  // and the second's
  EXPECT_EQ(idsOf(cubit_.state().servers), QStringList{"fr"});
}

TEST_F(ServersCubitTest, DerivedViewsFollowTabAndQuery) {
  struct Case {
    ServersTab tab;
    QString query;
    QStringList visible;
    bool search_empty;
    bool favorites_empty;
    bool fastest_row;
  };
  // The last row searches the favourites for a server outside them: that is an empty search, not
  // an empty favourites tab.
  const std::vector<Case> cases = {
      {ServersTab::kAll, "   ", {"de", "jp", "us"}, false, false, true},
      {ServersTab::kAll, "FRANK", {"de"}, false, false, false},  // a city, typed in capitals
      {ServersTab::kAll, " japan ", {"jp"}, false, false, false},
      {ServersTab::kAll, "zz", {}, true, false, false},
      {ServersTab::kFavorites, "", {"jp"}, false, false, false},
      {ServersTab::kFavorites, "germany", {}, true, false, false},
  };
  for (const auto& c : cases) {
    // A bare state is enough, since the views depend on its fields alone.
    ServersState s;
    s.servers = list_a_;
    s.favorite_ids = {"jp"};
    s.tab = c.tab;
    s.query = c.query;
    SCOPED_TRACE(c.query.toStdString());
    EXPECT_EQ(idsOf(s.visible()), c.visible);
    EXPECT_EQ(s.isSearchEmpty(), c.search_empty);
    EXPECT_EQ(s.isFavoritesEmpty(), c.favorites_empty);
    EXPECT_EQ(s.showsFastestRow(), c.fastest_row);
  }
  ServersState none;
  none.servers = list_a_;
  none.tab = ServersTab::kFavorites;
  EXPECT_TRUE(none.isFavoritesEmpty());

  cubit_.queryChanged("  de ");
  EXPECT_EQ(cubit_.state().query, "  de ");  // kept as typed
}

TEST_F(ServersCubitTest, FavouritesUpdateAtOnceAndAreWrittenInToggleOrder) {
  source_.replies.push_back({0ms, ok(list_a_)});
  cubit_.load();
  clock_.advance(1s);
  cubit_.tabChanged(ServersTab::kFavorites);

  cubit_.toggleFavorite("jp");
  // The clock has not moved, so this shows the state changing before the write is done.
  EXPECT_EQ(idsOf(cubit_.state().visible()), QStringList{"jp"});
  cubit_.toggleFavorite("jp");
  EXPECT_TRUE(cubit_.state().visible().isEmpty());
  cubit_.toggleFavorite("us");
  // The queued writes take 100, 50 and 33 ms one after another, 183 ms in all.
  clock_.advance(1s);
  EXPECT_EQ(source_.written, (QStringList{"jp=true", "jp=false", "us=true"}));
  EXPECT_EQ(analytics_.events, (QStringList{"fav:jp=true", "fav:jp=false", "fav:us=true"}));
  EXPECT_EQ(cubit_.state().favorite_ids, QSet<QString>{"us"});
}

TEST_F(ServersCubitTest, SummaryNamesTheObservedFields) {
  // Before any load the state holds its defaults; the lists and the favourites are summarised by
  // their counts.
  EXPECT_EQ(summarizeState(cubit_.state()),
            "ServersState{status=loading, tab=all, servers=#0, visible=#0, favoriteIds=#0}");
}

}  // namespace
}  // namespace orv::ui::servers
