/*
 * Runs the repository on the real tunnel service over a fake platform, with preferences in memory
 * and a fake clock. Tests change the platform's catalogue between calls to play a full answer,
 * latencies alone or an unreachable service. They then look at the returned list, the recorded
 * platform calls, the log lines and the stored preferences.
 */
#include "ui/shared/vpn/vpn2_servers_repository.h"

#include <gtest/gtest.h>

#include <map>

#include "ui/shared/vpn/fake_vantle_platform.h"

namespace orv::ui {
namespace {

using testing::FakePlatform;
using vantle::Vpn2Catalog;
using vantle::Vpn2Country;

// Preferences in memory; each read and write waits `delay` on the fake clock,
// so two calls made one after the other can interleave.
class MemoryPreferences final : public ServerPreferences {
 public:
  explicit MemoryPreferences(FakeClock& clock) : clock_(clock) {}
  std::map<QString, QStringList> lists;
  std::map<QString, QString> texts;
  std::chrono::milliseconds delay{0};

  // The wait comes before the lookup, so the answer is the list as it stands when the delay ends.
  Task<std::optional<QStringList>> stringList(QString key) override {
    co_await sleepFor(clock_, delay);
    auto it = lists.find(key);
    if (it == lists.end()) co_return std::nullopt;
    QStringList copy = it->second;  // co_return moves from an lvalue
    co_return copy;
  }
  Task<> setStringList(QString key, QStringList value) override {
    co_await sleepFor(clock_, delay);
    lists[key] = value;
  }
  // Answers without the delay that the list calls have.
  Task<std::optional<QString>> string(QString key) override {
    auto it = texts.find(key);
    if (it == texts.end()) co_return std::nullopt;
    QString copy = it->second;
    co_return copy;
  }
  Task<> setString(QString key, std::optional<QString> value) override {
    if (value) {
      texts[key] = *value;
    } else {
      texts.erase(key);
    }
    co_return;
  }

 private:
  FakeClock& clock_;
};

// Latencies are keyed by upper-case country code, the form in which measurePings looks them up.
Vpn2Catalog catalogOf(std::vector<Vpn2Country> countries, std::map<std::string, int64_t> latency = {}) {
  Vpn2Catalog c;
  c.version = 7;
  c.countries = std::move(countries);
  c.latency = std::move(latency);
  return c;
}

// The members are declared in the order they depend on each other: the service takes the registry
// and the clock, the repository takes the service, the preferences and the name tables.
// Destruction runs the other way, so nothing outlives what it refers to.
class ServersTest : public ::testing::Test {
 protected:
  ServersTest() {
    auto p = std::make_unique<FakePlatform>(clock_);
    // The registry takes ownership of the platform; the plain pointer stays behind so that tests
    // can set the catalogue and read the calls.
    platform_ = p.get();
    registry_.setInstance(std::move(p));
    // The expected country and city names, and with them the sort order, are those of German.
    language_.set(QStringLiteral("de"));
  }
  template <class T>
  T run(Task<T> task) {
    return waitBounded(std::move(task), std::chrono::seconds(5));
  }
  // Writes a server as name|city|ping, with "-" for no ping, so that a whole list compares in one
  // line.
  static QStringList names(const std::vector<VpnServer>& list) {
    QStringList out;
    for (const auto& s : list) out << s.name + u'|' + s.city + u'|' + (s.ping ? QString::number(*s.ping) : "-");
    return out;
  }

  FakeClock clock_;
  VantleRegistry registry_;
  FakePlatform* platform_ = nullptr;
  QStringList lines_;
  Vpn2TunnelService service_{registry_, clock_, [](const QString&) {}};
  MemoryPreferences prefs_{clock_};
  AppLanguage language_;
  CountryNames countries_{language_};
  CityNames cities_{language_};
  Vpn2ServersRepository repo_{service_, prefs_, countries_, cities_, [this](const QString& l) { lines_ << l; }};
};

TEST_F(ServersTest, FetchBuildsASortedListAndFallsBackOnTheCache) {
  // Unreachable before anything was cached.
  auto first = run(repo_.fetchServers());
  ASSERT_TRUE(first.err());
  EXPECT_EQ(first.err()->failure->message(), "no VPN2 catalog: ServiceUnreachable(pipe error 2)");
  EXPECT_EQ(first.err()->failure->code(), QStringLiteral("A_CATALOG"));

  // "fra" and "FRA" give the same city name and must show up once. XQ has no country name, so its
  // code takes the place of one.
  platform_->catalog = catalogOf({{"AT", true, {"vie"}},
                                  {"DE", true, {"fra", "FRA", "ber"}},
                                  {"CZ", true, {}},
                                  {"XQ", true, {}},
                                  {"US", true, {}}});
  auto got = run(repo_.fetchServers());
  ASSERT_TRUE(got.ok());
  // German names: Österreich and Tschechien; Österreich sorts after every A-Z name.
  EXPECT_EQ(names(got.ok()->value), (QStringList{"Deutschland|Frankfurt am Main, Berlin|-", "Tschechien||-",
                                                 "Vereinigte Staaten||-", "XQ||-", "Österreich|Wien|-"}));
  EXPECT_EQ(got.ok()->value[0].id, "de");

  // Cached: the service is not asked again unless forced.
  platform_->calls.clear();
  run(repo_.fetchServers());
  EXPECT_TRUE(platform_->calls.empty());

  // Without a catalogue the platform is unreachable again, as at the start, but now there are five
  // cached servers to fall back on.
  platform_->catalog.reset();
  auto forced = run(repo_.fetchServers(true));
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced.ok()->value.size(), 5u);
  EXPECT_EQ(platform_->calls, std::vector<std::string>{"catalog 2"});
  EXPECT_TRUE(lines_.contains("VPN2: no catalog (ServiceUnreachable(pipe error 2)), keeping 5"));
}

TEST_F(ServersTest, PingsFillInAndKeepEarlierFigures) {
  platform_->catalog = catalogOf({{"DE", true, {}}, {"FR", true, {}}});
  auto list = run(repo_.fetchServers()).ok()->value;
  // No countries here, only latencies: measurePings reads nothing else, and the list of servers
  // stays as it was fetched.
  platform_->catalog = catalogOf({}, {{"DE", 41}, {"FR", 60}});
  list = run(repo_.measurePings(list));
  // FR is missing from this measurement and must keep its 60, while DE goes from 41 to 30.
  platform_->catalog = catalogOf({}, {{"DE", 30}});
  list = run(repo_.measurePings(list));
  EXPECT_EQ(list[0].ping, 30);
  EXPECT_EQ(list[1].ping, 60);
  EXPECT_EQ(platform_->calls.back(), "catalog 4");
  // The cache took the figures too.
  EXPECT_EQ(repo_.serverFor("FR", "par")->ping, 60);
  // No figures at all: unchanged.
  platform_->catalog = catalogOf({});
  // An answer without latencies hands the list back as it came.
  EXPECT_EQ(run(repo_.measurePings(list)), list);
}

TEST_F(ServersTest, ServerForPrefersTheCacheWhateverTheCity) {
  EXPECT_EQ(repo_.serverFor("", "fra"), std::nullopt);
  // Nothing is cached yet, so the entry is made from the two codes.
  auto fresh = repo_.serverFor("DE", "fra");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, "de");
  EXPECT_EQ(fresh->city, "Frankfurt am Main");
  platform_->catalog = catalogOf({{"DE", true, {"ber"}}});
  run(repo_.fetchServers());
  // The cached German entry wins, so the city is Berlin although "fra" was asked for.
  EXPECT_EQ(repo_.serverFor("DE", "fra")->city, "Berlin");
}

TEST_F(ServersTest, QuickFavouriteTapsAreAllKept) {
  // With a delay on both read and write, the updates below are all started before the first has
  // stored anything.
  prefs_.delay = std::chrono::milliseconds(100);
  // Two un-awaited calls: without serialising, the second write drops the first.
  spawnDetached("fav", repo_.setFavorite("de", true));
  spawnDetached("fav", repo_.setFavorite("fr", true));
  spawnDetached("fav", repo_.setFavorite("de", false));
  spawnDetached("fav", repo_.setFavorite("at", true));
  spawnDetached("fav", repo_.setFavorite("at", true));
  spawnDetached("fav", repo_.setFavorite("nl", false));
  // Four updates read and write, 200 ms each, and two only read, 100 ms each: one second in a row,
  // well within the five.
  clock_.advance(std::chrono::seconds(5));
  // "de" is added and taken out again, "fr" and "at" stay in the order of the taps. The second
  // "at" and the removal of "nl" change nothing.
  EXPECT_EQ(prefs_.lists[QStringLiteral("favorite_servers")], (QStringList{"fr", "at"}));

  run(repo_.setSelectedServerId(QStringLiteral("fr")));
  EXPECT_EQ(run(repo_.selectedServerId()), QStringLiteral("fr"));
  // Choosing none removes the key, so reading it back gives none rather than an empty id.
  run(repo_.setSelectedServerId(std::nullopt));
  EXPECT_EQ(run(repo_.selectedServerId()), std::nullopt);
}

}  // namespace
}  // namespace orv::ui
