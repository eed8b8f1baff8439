// API dialing and latency measurement on loopback.
#include "core/dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/json.h"
#include "core/engine.h"
#include "core/engine_test_support.h"
#include "support/listener.h"
#include "support/testing.h"

namespace orv::core {
namespace {

using namespace std::chrono_literals;
using testkit::Listener;
using testkit::TempDir;

// The cases sit on both sides of the 2 ms step and check that a fraction is cut, not rounded:
// 1999999 µs stays 1999.
TEST(LatencyMillis, WholeMillisecondsAtLeastOne) {
  const std::vector<std::pair<std::chrono::nanoseconds, int64_t>> cases = {
      {0ns, 1}, {400us, 1}, {1900us, 1}, {2ms, 2}, {2700us, 2}, {35ms, 35}, {1999999us, 1999},
  };
  for (auto [in, want] : cases) EXPECT_EQ(latencyMillis(in), want) << in.count();
}

// The last case is a valid address without a port, which must be refused because the input has to
// be "host:port".
TEST(LiteralHost, OnlyIPAddresses) {
  EXPECT_TRUE(literalHost("192.0.2.1:443"));
  EXPECT_TRUE(literalHost("[2001:db8::1]:443"));
  EXPECT_FALSE(literalHost("api.example:443"));
  EXPECT_FALSE(literalHost("192.0.2.1"));
}

// The repeated API address must appear twice, the IPv6 entry must gain its brackets, and node b,
// having no TLS entry, adds a single item.
TEST(CatalogHostPorts, APIAddressesThenEveryNodeEntryInOrder) {
  auto cat = catalog::parse(R"({"api":{"addresses":["192.0.2.1:443","192.0.2.1:443"]},"nodes":[
    {"id":"a","entry_points":[{"address":"198.51.100.1","port":51820},{"address":"2001:db8::1","port":53}],
     "tls":{"address":"198.51.100.1","port":443}},
    {"id":"b","entry_points":[{"address":"198.51.100.2","port":51820}]}]})");
  ASSERT_TRUE(cat.ok());
  EXPECT_THAT(catalogHostPorts(*cat),
              ::testing::ElementsAre("192.0.2.1:443", "192.0.2.1:443", "198.51.100.1:51820", "[2001:db8::1]:53",
                                     "198.51.100.1:443", "198.51.100.2:51820"));
}

// Runs real loopback connects against a fake clock. Time stands still unless a test advances it,
// so a successful dial measures 0 ns and is reported as 1 ms.
class LatencyTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> makeEngine(ControlHook control, std::function<std::string(const std::string&)> resolve = {}) {
    Config c;
    c.state_dir = tmp_.path().string();
    c.network_id = "orvane";
    c.api_base = "https://127.0.0.1:1";
    // create() insists on at least one root that decodes to 32 bytes; the content does not matter
    // to these tests.
    c.trust_roots = {base::json::b64encode(std::string(32, 'r'))};
    c.secrets = std::make_shared<identity::MemoryStore>();
    c.hooks.control = std::move(control);
    c.hooks.resolve = std::move(resolve);
    Runtime rt;
    rt.clock = &clock_;
    auto e = Engine::create(std::move(c), rt);
    EXPECT_TRUE(e.ok());
    return std::move(*e);
  }

  // Doubled braces are fmt's escape for literal ones in the JSON.
  static std::string node(const std::string& id, const std::string& country, uint16_t tls_port) {
    return fmt::format(R"({{"id":"{}","country_iso":"{}","tls":{{"address":"127.0.0.1","port":{}}}}})", id, country,
                       tls_port);
  }

  // Fixture members outlive the engine, which is a local of each test: it keeps a raw pointer to
  // the clock and works in this folder.
  TempDir tmp_;
  base::FakeClock clock_;
};

TEST_F(LatencyTest, ManyHangingTargetsTakeSixteenSlotsAndEndWithTheTimeLimit) {
  Listener live, full(true);
  std::atomic<int> dials{0};
  // The control hook runs for each dial before it connects, which makes it the place to count the
  // dials that were started.
  auto engine = makeEngine([&](const std::string&, const std::string&, int) {
    dials++;
    return base::Status();
  });
  // Two live nodes of one country first (in two spellings), then 40 that hang;
  // plus nodes that are not measured at all.
  std::string nodes = node("de1", "de", live.port()) + "," + node("de2", "DE", live.port());
  for (int i = 0; i < 40; ++i) nodes += "," + node("fr" + std::to_string(i), "FR", full.port());
  // One node lacks a country and the other a TLS entry. Both are dropped before dialling, so they
  // must not show up in the count.
  nodes += R"(,{"id":"x","country_iso":"","tls":{"address":"127.0.0.1","port":1}},{"id":"y","country_iso":"NL"})";
  auto cat = catalog::parse(R"({"nodes":[)" + nodes + "]}");
  ASSERT_TRUE(cat.ok()) << cat.error().text();

  // latency() blocks until the fake clock moves, so it has to run beside the test's own thread.
  auto measuring = std::async(std::launch::async, [&] { return engine->latency(base::Context::background(), *cat); });
  // The live dials end at once; sixteen hanging ones then hold every slot.
  ASSERT_TRUE(testkit::waitFor([&] { return dials.load() >= 18; }));
  // 18 dials with 16 slots mean that two earlier jobs have finished. Those can only be the live
  // ones, so their figures are already stored when time jumps and both stay at 1 ms.
  clock_.advance(kLatencyLimit);
  std::map<std::string, int64_t> got = measuring.get();
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"DE", 1}}));
  // 42 targets were queued, so 24 of them must remain undialled.
  EXPECT_EQ(dials.load(), 18) << "no dial starts once the time is up";
}

// The catalogue names port 9, but the hook sends the dial to the live listener: a figure for AT
// shows that the replaced target was used.
TEST_F(LatencyTest, TargetsGoThroughResolveAndTheCallersContextEndsIt) {
  Listener live;
  std::vector<std::string> resolved;
  std::mutex mu;
  auto engine = makeEngine({}, [&](const std::string& hp) {
    std::lock_guard lock(mu);
    resolved.push_back(hp);
    return "127.0.0.1:" + std::to_string(live.port());
  });
  auto cat = catalog::parse(R"({"nodes":[)" + node("at1", "at", 9) + "]}");
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(engine->latency(base::Context::background(), *cat), (std::map<std::string, int64_t>{{"AT", 1}}));
  // Checked before the second measurement, which passes its target through the hook again and
  // would add another entry.
  EXPECT_THAT(resolved, ::testing::ElementsAre("127.0.0.1:9"));

  // The parent is cancelled beforehand, so workers leave before taking a dial and the map stays
  // empty.
  base::Context done = base::Context::withCancel(base::Context::background());
  done.cancel();
  EXPECT_TRUE(engine->latency(done, *cat).empty());
}

}  // namespace
}  // namespace orv::core
