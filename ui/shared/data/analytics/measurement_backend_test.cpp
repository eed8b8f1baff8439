/*
 * Runs the back end against a fake HTTPS server and checks the posted bytes, the batching, the
 * client id and the log. The flush delay follows a fake clock that tests advance by hand, while
 * requests need the real Qt event loop, which spinUntil() turns. Each test has its own temporary
 * preferences directory, so a client id carries over only between rigs built on the same one.
 */
#include "ui/shared/data/analytics/measurement_backend.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include "ui/shared/data/preferences.h"
#include "ui/shared/data/testing/fake_https_server.h"

namespace orv::ui {
namespace {

using testing::FakeHttpsServer;
using testing::TestPki;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "sEcReT0123456789abcdEF";  // 22 characters

// Made once and shared, because the server's certificate and the authority given to the client
// must come from the same set.
const TestPki& pki() {
  static const TestPki kPki = TestPki::make();
  return kPki;
}

// Gives up after 10 seconds of real time. A failed ASSERT leaves only this helper, so the calling
// test still runs on.
void spinUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(done());
}

// The back end keeps a reference to `clock`, and its sink writes to `log`. Both are declared
// before it so that they are built earlier and destroyed later.
struct MeasurementRig {
  explicit MeasurementRig(FakeHttpsServer& server, PreferencesService& prefs)
      : backend(
            {server.root(), "G-TEST", kSecret, {10s, 15s, 15s}, {pki().ca}}, prefs, clock,
            [this](const QString& m, const LogExtras& e) { log.push_back(m + (e.error ? " | " + *e.error : "")); }) {}
  // Lets every post end before the backend goes.
  ~MeasurementRig() {
    spinUntil([this] { return backend.inFlight() == 0; });
  }
  FakeClock clock;
  std::vector<QString> log;
  MeasurementProtocolBackend backend;
};

Json body(const FakeHttpsServer::Request& r) { return Json::parse(r.body.toStdString()); }

TEST(MeasurementProtocol, BatchBodyMatchesGoldenBytes) {
  FakeHttpsServer server(&pki());
  server.on("/mp/collect", {204, ""});
  QTemporaryDir dir;
  PreferencesService prefs(dir.path());
  // A preset id avoids the random one, which could not match a golden file.
  prefs.setString("analytics_client_id", "123456789.1690000000");
  MeasurementRig rig(server, prefs);
  rig.backend.send("connect_tap", Json{{"server", "de-fra"}, {"attempt", 2}, {"auto", false}});
  // Set after the first event but still part of its batch, because properties are read when the
  // flush builds the body.
  rig.backend.setUserProperty("flavor", "prod");
  rig.backend.setUserProperty("app_platform", "linux");
  rig.backend.screen("/settings");
  waitBounded(rig.backend.flush());

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& r = server.requests()[0];
  EXPECT_EQ(r.target, QByteArray("/mp/collect?measurement_id=G-TEST&api_secret=") + kSecret);
  QFile golden(QStringLiteral(ORV_ANALYTICS_TESTDATA "/batch.json"));
  ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
  // trimmed() drops a final newline that the golden file may have and the body has not.
  EXPECT_EQ(r.body.toStdString(), golden.readAll().trimmed().toStdString());
  EXPECT_EQ(rig.clock.pendingTimers(), 0u);  // the flush cancelled the 5 s timer
  EXPECT_TRUE(rig.log.empty());
}

TEST(MeasurementProtocol, FortyFiveEventsGoAsTwentyTwentyFiveWithOneClientId) {
  FakeHttpsServer server(&pki());
  server.on("/mp/collect", {200, ""});
  QTemporaryDir dir;
  PreferencesService prefs(dir.path());
  {
    MeasurementRig rig(server, prefs);
    // The 20th and the 40th event each start a post. The last five sit behind a timer that this
    // test never fires; the first post to end finds them queued and sends them.
    for (int i = 0; i < 45; ++i) rig.backend.send("e", Json{{"i", i}});
    spinUntil([&] { return server.requests().size() == 3 && rig.backend.inFlight() == 0; });
    std::vector<size_t> sizes;
    std::vector<int> order;
    for (const auto& r : server.requests()) {
      const Json b = body(r);
      sizes.push_back(b["events"].size());
      EXPECT_FALSE(b.contains("user_properties"));
      EXPECT_EQ(b["client_id"], prefs.getString("analytics_client_id")->toStdString());
      for (const auto& e : b["events"]) {
        order.push_back(e["params"]["i"].get<int>());
        EXPECT_EQ(std::prev(e["params"].end()).key(), "engagement_time_msec");
        EXPECT_EQ(e["params"]["engagement_time_msec"], 100);
      }
    }
    // Sorted because posts that overlap may arrive in either order.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{5, 20, 20}));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order.size(), 45u);
    // unique() returns end() only when there are no duplicates; with 45 entries counted above, no
    // event was lost either.
    EXPECT_EQ(std::unique(order.begin(), order.end()), order.end());  // none sent twice
  }
  const auto id = prefs.getString("analytics_client_id");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(QRegularExpression("^[0-9]+\\.[0-9]+$").match(*id).hasMatch()) << id->toStdString();

  // A later launch keeps the id.
  MeasurementRig again(server, prefs);
  again.backend.send("e", Json::object());
  // One event is far below a full batch, so only the timer can send it.
  again.clock.advance(5s);
  spinUntil([&] { return server.requests().size() == 4 && again.backend.inFlight() == 0; });
  EXPECT_EQ(body(server.requests()[3])["client_id"], id->toStdString());
}

TEST(MeasurementProtocol, TheTwentiethEventPostsAtOnceAndALoneOneWaitsFiveSeconds) {
  FakeHttpsServer server(&pki());
  server.on("/mp/collect", {200, ""});
  QTemporaryDir dir;
  PreferencesService prefs(dir.path());
  MeasurementRig rig(server, prefs);
  for (int i = 0; i < 19; ++i) rig.backend.send("e", Json::object());
  EXPECT_EQ(rig.clock.pendingTimers(), 1u);
  rig.backend.send("e", Json::object());
  // The flush cancels the timer before it first suspends, so it is already gone when send()
  // returns.
  EXPECT_EQ(rig.clock.pendingTimers(), 0u);
  spinUntil([&] { return server.requests().size() == 1 && rig.backend.inFlight() == 0; });
  rig.backend.send("late", Json::object());
  // One millisecond short of the delay. Events are then processed once, to give a post started too
  // early the chance to show.
  rig.clock.advance(4999ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(server.requests().size(), 1u);
  rig.clock.advance(1ms);
  spinUntil([&] { return server.requests().size() == 2 && rig.backend.inFlight() == 0; });
  EXPECT_EQ(body(server.requests()[1])["events"].size(), 1u);
}

TEST(MeasurementProtocol, AFailedBatchIsDroppedAndLoggedWithoutTheSecret) {
  FakeHttpsServer server(&pki());
  server.on("/mp/collect", {500, "no"});
  // A second answer for the same path: the first post gets 500, the next one 200.
  server.on("/mp/collect", {200, ""});
  QTemporaryDir dir;
  PreferencesService prefs(dir.path());
  MeasurementRig rig(server, prefs);
  rig.backend.send("a", Json::object());
  rig.backend.send("b", Json::object());
  waitBounded(rig.backend.flush());
  rig.backend.send("c", Json::object());
  waitBounded(rig.backend.flush());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(body(server.requests()[1])["events"].size(), 1u);  // no retry of a and b
  EXPECT_EQ(rig.log, std::vector<QString>{"Analytics: measurement protocol send failed (2 events) | 500"});
  for (const QString& line : rig.log) EXPECT_FALSE(line.contains(kSecret));
}

}  // namespace
}  // namespace orv::ui
