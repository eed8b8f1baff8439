/*
 * Runs Attempts against a real recorder, buffer and state directory, with a fake clock and counted
 * line ids so that whole telemetry lines can be compared as text. The tests close attempts in the
 * different ways and then read back both the telemetry and the captured log. Lines pile up within
 * a test, so checks look at the last line or at the total so far. The file-based tests write a
 * leftover file first, then check that it is gone and what was reported from it.
 */
#include "core/attempt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/testing.h"

namespace orv::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::LogCapture;
using testkit::TempDir;
using testkit::writeAll;

class AttemptTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so `att_` already exists when the recorder gets its clock
  // and ids. That is fine because create() reads the clock directly and records nothing.
  AttemptTest() {
    rec_.app_version = "1.0.2+3";
    rec_.os = "linux 6.1";
    rec_.now = [this] { return clock_.now(); };
    rec_.line_ids = [this] { return "l-" + std::to_string(++line_ids_); };
  }

  // The telemetry lines written so far, as text.
  std::vector<std::string> lines() { return buf_->take(100000); }
  // Lines of one kind, parsed.
  std::vector<base::json::Value> ofKind(const std::string& kind) {
    // Lines that do not parse are skipped here, so a malformed one shows up as a wrong count in
    // the caller.
    std::vector<base::json::Value> out;
    for (const std::string& l : lines()) {
      auto v = base::json::parse(l);
      if (v.ok() && (*v)["kind"] == kind) out.push_back(*v);
    }
    return out;
  }
  // An attempt line with the given closing members, as the recorder writes it.
  std::string closedLine(const std::string& head, const std::string& tail) {
    // Uses the latest line id and the current `att_`, so call it after finish() and before
    // anything else is recorded or `att_` is replaced. `head` holds the members before
    // "network_type", `tail` those between "os" and "kill_switch".
    return R"({"kind":"attempt","line_id":"l-)" + std::to_string(line_ids_.load()) + R"(","attempt_id":")" + att_->id +
           R"(","ts":1700000000.25,)" + head + R"("network_type":"wifi","app_version":"1.0.2+3","os":"linux 6.1",)" +
           tail + R"("kill_switch":true,"stealth":false})";
  }

  // Members are initialised in the order they are declared, and later ones use earlier ones: the
  // buffer needs the directory and the log, the recorder needs the buffer, and `att_` needs
  // `attempts_`. Keep that order when adding one.
  TempDir tmp_;
  LogCapture log_;
  // The 250 ms show that fractions of a second survive: this time is written as 1700000000.25.
  base::FakeClock clock_{base::WallTime(1'700'000'000'250ms)};
  std::shared_ptr<telemetry::Buffer> buf_ = std::make_shared<telemetry::Buffer>(tmp_.path(), log_.logger());
  telemetry::Recorder rec_{buf_, log_.logger()};
  std::atomic<int> line_ids_{0};
  Attempts attempts_{rec_, clock_, log_.logger()};
  StateFiles files_{tmp_.path(), log_.logger()};
  std::shared_ptr<Attempt> att_ = attempts_.create("wifi", true);
};

TEST_F(AttemptTest, ANewAttemptStartsAsAProbePickOnWireGuard) {
  EXPECT_THAT(att_->id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(attempts_.create("wifi", true)->id, att_->id);
  EXPECT_EQ(att_->started, clock_.now());
  EXPECT_EQ(att_->path, "wg");
  EXPECT_EQ(att_->reason, "probe_pick");
  EXPECT_FALSE(att_->established());
  EXPECT_FALSE(att_->done);
}

// The closing members by outcome: OK is alive; a failure is alive false once
// the tunnel was up, null before; a missing code is null, an empty text is not.
TEST_F(AttemptTest, FinishWritesTheClosingMembers) {
  // The members of an attempt that never adopted a node or came up, with "%s" standing in for the
  // outcome, which sits in the middle of them.
  const std::string plain_head =
      R"("path":"wg","path_choice_reason":"probe_pick","endpoint":null,"outcome":"%s","ladder_trace":[],)"
      R"("catalog_version":0,"refreshed_catalog_and_retried":false,"handshake_retries":0,"established_at":null,)";
  auto head = [&](const std::string& outcome) {
    std::string h = plain_head;
    return h.replace(h.find("%s"), 2, outcome);
  };

  attempts_.finish(att_.get(), "N_HANDSHAKE_TIMEOUT", "handshake", "", "");
  EXPECT_EQ(lines().back(), closedLine(head("N_HANDSHAKE_TIMEOUT") + R"("alive_60s":null,)",
                                       R"("stage":"handshake","error_code":null,"error_text":"",)"));

  // A fresh attempt is needed for each closing, since finish() does nothing on one that is already
  // closed.
  att_ = attempts_.create("wifi", true);
  attempts_.finish(att_.get(), "A_HTTP_ERROR", "access", "HTTP_500", "HTTP 500 down");
  EXPECT_EQ(lines().back(), closedLine(head("A_HTTP_ERROR") + R"("alive_60s":null,)",
                                       R"("stage":"access","error_code":"HTTP_500","error_text":"HTTP 500 down",)"));

  // A tunnel that came up, with a trace and an endpoint.
  att_ = attempts_.create("wifi", true);
  att_->path = "tls";
  att_->reason = "tls_after_udp";
  att_->endpoint = telemetry::Endpoint{"de-1", 443, "tcp", "tls"};
  // The first step has no transport and the second has "tcp"; the expected text below leaves the
  // member out for the first instead of writing an empty string.
  att_->trace = {{"de-1", 51820, "wg", "", "timeout"}, {"de-1", 443, "tls", "tcp", "ok"}};
  att_->catalog_version = 12;
  att_->refreshed = true;
  att_->retries = 1;
  // Later than the fake clock, which does no harm: finish() only asks whether this time is set and
  // never measures 60 seconds. The outcome alone makes alive_60s false below and then true for
  // "OK".
  att_->established_at = base::WallTime(1'700'000'100'999ms);
  const std::string up_head =
      R"("path":"tls","path_choice_reason":"tls_after_udp","endpoint":{"node_id":"de-1","port":443,"transport":"tcp","path":"tls"},)"
      R"("outcome":"%s","ladder_trace":[{"node_id":"de-1","port":51820,"path":"wg","result":"timeout"},)"
      R"({"node_id":"de-1","port":443,"path":"tls","transport":"tcp","result":"ok"}],"catalog_version":12,)"
      R"("refreshed_catalog_and_retried":true,"handshake_retries":1,"established_at":1700000100.999,)";
  auto up = [&](const std::string& outcome) {
    std::string h = up_head;
    return h.replace(h.find("%s"), 2, outcome);
  };
  attempts_.finish(att_.get(), "S_DIED_WITHIN_60S", "handshake", "", "tunnel stopped before 60 s: dead");
  EXPECT_EQ(lines().back(),
            closedLine(up("S_DIED_WITHIN_60S") + R"("alive_60s":false,)",
                       R"("stage":"handshake","error_code":null,"error_text":"tunnel stopped before 60 s: dead",)"));

  att_->done = false;  // the same record, closed as a success instead
  // A success drops stage, code and text even when they are given, so none of these words may show
  // up in the line.
  attempts_.finish(att_.get(), "OK", "ignored", "ignored", "ignored");
  EXPECT_EQ(lines().back(),
            closedLine(up("OK") + R"("alive_60s":true,)", R"("stage":null,"error_code":null,"error_text":null,)"));

  // Neither call below may add a line: the first attempt is already closed, the second is null.
  size_t count = lines().size();
  attempts_.finish(att_.get(), "OK", "", "", "");
  attempts_.finish(nullptr, "OK", "", "", "");
  EXPECT_EQ(lines().size(), count);
}

// Two tasks closing one attempt at the same moment write one line.
TEST_F(AttemptTest, FinishFromTwoTasksWritesOneLine) {
  // Whether the two closers really overlap is up to the scheduler, so one round would prove
  // little.
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    std::shared_ptr<Attempt> a = attempts_.create("wifi", false);
    // A meeting point: each closer counts itself in and waits for the other, so both reach
    // finish() as close together as possible.
    std::atomic<int> ready{0};
    auto closer = [&](const char* outcome) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      attempts_.finish(a.get(), outcome, "handshake", "", "");
    };
    // Both threads are joined when the loop body ends, before `ready` and `a` go away, and before
    // the next round starts.
    std::jthread t1(closer, "OK");
    std::jthread t2(closer, "C_CANCELLED");
  }
  // One line per round: a double closing would push the count above 200, a lost one would leave it
  // below.
  EXPECT_EQ(ofKind("attempt").size(), static_cast<size_t>(kRounds));
}

TEST_F(AttemptTest, FailConnectRewritesOfflineLogsAndCloses) {
  base::WallTime t0 = clock_.now();
  clock_.advance(12340ms);
  // Neither step has the result "ok", so nothing contradicts the platform's word that there is no
  // network, and the failure may be rewritten.
  att_->trace = {{"de-1", 51820, "wg", "", "timeout"}, {"de-1", 443, "tls", "tcp", "error"}};
  // walkFailure() gives N_ALL_UDP_EXHAUSTED here, which the warning below names as the replaced
  // outcome. The original text is kept behind the new explanation.
  Failure f = attempts_.failConnect(*att_, t0, true, walkFailure(std::nullopt, "timeout", "wg: knock timed out"));
  EXPECT_EQ(f, (Failure{"C_DEVICE_OFFLINE", "handshake", "",
                        "the platform reports no network and nothing answered: wg: knock timed out", att_->id}));
  EXPECT_THAT(log_.warnings(),
              ElementsAre("Q4V-174: N_ALL_UDP_EXHAUSTED while the platform reports no network → C_DEVICE_OFFLINE"));
  // The log shortens the attempt id to 10 characters and an ellipsis, while the returned Failure
  // carries it whole. The empty code leaves just a space after "code=".
  EXPECT_THAT(log_.texts(logx::Level::kError),
              ElementsAre("Q4V-174: ════ CONNECT FAILED outcome=C_DEVICE_OFFLINE stage=handshake code= "
                          "text=\"the platform reports no network and nothing answered: wg: knock timed out\" "
                          "after 12.3s attempt=" +
                          att_->id.substr(0, 10) + "… trace=[wg:51820=timeout tls:443=error]"));
  auto logs = ofKind("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["name"], "wg_connect_fail");
  // The dump sorts the keys, so the order differs from the one failConnect() passes them in. The
  // elapsed time is a string, not a number.
  EXPECT_EQ(base::json::dump(logs[0]["params"]),
            R"({"detail":"the platform reports no network and nothing answered: wg: knock timed out",)"
            R"("elapsed_s":"12.3","stage":"handshake"})");
  auto closed = ofKind("attempt");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["outcome"], "C_DEVICE_OFFLINE");
  // The closing line must carry the rewritten text, which holds only if the rewrite comes before
  // finish().
  EXPECT_EQ(closed[0]["error_text"], f.text);
  EXPECT_TRUE(att_->done);

  // Online, or with an answered step, nothing is rewritten.
  log_.clear();
  att_ = attempts_.create("wifi", true);
  // With `offline` false the rewrite is not even tried, although the trace is empty.
  Failure online =
      attempts_.failConnect(*att_, t0, false, classify(hub::newTransportError(base::Error("x"))).at("access"));
  EXPECT_EQ(online.outcome, "A_API_UNREACHABLE");
  att_ = attempts_.create("wifi", true);
  // One answered step shows that the network was there, so the outcome stays as it was even though
  // the platform claims to be offline.
  att_->trace = {{"de-1", 51820, "wg", "", "ok"}};
  Failure answered = attempts_.failConnect(*att_, t0, true, walkFailure(std::nullopt, "timeout", ""));
  EXPECT_EQ(answered.outcome, "N_ALL_UDP_EXHAUSTED");
  EXPECT_THAT(log_.warnings(), IsEmpty());
}

// The attempt line names the step that was cancelled; the Failure the UI
// gets always says "handshake".
TEST_F(AttemptTest, CancelledClosesWithThePhaseStage) {
  base::WallTime t0 = clock_.now();
  clock_.advance(1500ms);
  // The empty stop reason becomes "user", both in the Failure and as the error text of the attempt
  // line.
  Failure f = attempts_.cancelled(*att_, t0, "", phase::kAccess);
  EXPECT_EQ(f, (Failure{"C_CANCELLED", "handshake", "", "user", att_->id}));
  EXPECT_THAT(log_.infos(), ::testing::Contains("connect cancelled (user) after 1.5s attempt=" + att_->id));
  auto closed = ofKind("attempt");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["stage"], "access");
  EXPECT_EQ(closed[0]["error_text"], "user");
  // cancelled() passes an empty code, which finish() leaves unset.
  EXPECT_TRUE(closed[0]["error_code"].is_null());

  att_ = attempts_.create("wifi", true);
  // A reason that is given passes through unchanged. Knocking has no stage of its own and is
  // reported as "handshake".
  EXPECT_EQ(attempts_.cancelled(*att_, t0, "cancelled", phase::kKnocking).text, "cancelled");
  EXPECT_EQ(ofKind("attempt").back()["stage"], "handshake");
}

TEST_F(AttemptTest, AppAttemptIsClosedAtOnce) {
  attempts_.appAttempt("C_EXTENSION_START_FAILED", "start", "", "no permission", false, "ethernet", 41);
  // Without a catalog version the attempt keeps its default, so the line says 0 and not null.
  attempts_.appAttempt("X_UNKNOWN", "start", "", "x", true, "wifi", std::nullopt);
  auto closed = ofKind("attempt");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0]["outcome"], "C_EXTENSION_START_FAILED");
  EXPECT_EQ(closed[0]["network_type"], "ethernet");
  EXPECT_EQ(closed[0]["catalog_version"], 41);
  EXPECT_EQ(closed[0]["kill_switch"], false);
  // The client does not report a path, so the default from create() stands.
  EXPECT_EQ(closed[0]["path"], "wg");
  EXPECT_EQ(closed[1]["catalog_version"], 0);
  EXPECT_NE(closed[0]["attempt_id"], closed[1]["attempt_id"]);
}

TEST_F(AttemptTest, SweepClosesAParkedAttemptAsAppKilled) {
  attempts_.sweepOpenAttempt(files_);  // nothing parked
  EXPECT_THAT(lines(), IsEmpty());

  // Written by hand to look like an older record: it has its own line id and time, a path that
  // must be replaced, and an unknown member that must not stop the decoding.
  writeAll(files_.path(kOpenAttemptFile),
           R"({"kind":"attempt","line_id":"l-old","attempt_id":"feed","ts":1600000000.5,"path":"ikev2",)"
           R"("path_choice_reason":"ikev2_fallback","outcome":"","catalog_version":7,"network_type":"cell",)"
           R"("established_at":1600000001,"error_code":"E","future_member":[1]})");
  attempts_.sweepOpenAttempt(files_);
  EXPECT_FALSE(std::filesystem::exists(files_.path(kOpenAttemptFile)));
  EXPECT_THAT(log_.warnings(), ElementsAre("Q4V-174: an attempt parked by an older build for its IKEv2 fallback → "
                                           "closing it as C_APP_KILLED"));
  auto closed = ofKind("attempt");
  ASSERT_EQ(closed.size(), 1u);
  const auto& l = closed[0];
  // The first id the recorder hands out in this test: the sweep without a file recorded nothing,
  // and the parked id and time must not be reused.
  EXPECT_EQ(l["line_id"], "l-1");
  EXPECT_EQ(l["ts"], 1700000000.25);
  EXPECT_EQ(l["attempt_id"], "feed");
  EXPECT_EQ(l["path"], "wg");
  EXPECT_EQ(l["path_choice_reason"], "probe_pick");
  EXPECT_EQ(l["outcome"], "C_APP_KILLED");
  EXPECT_EQ(l["stage"], "handshake");
  EXPECT_EQ(l["error_text"], "the app was updated before the attempt was closed");
  // The sweep does not touch the code, so the parked one is kept, as are the attempt id, catalog
  // version and network type.
  EXPECT_EQ(l["error_code"], "E");
  EXPECT_EQ(l["catalog_version"], 7);
  EXPECT_EQ(l["network_type"], "cell");
  EXPECT_EQ(l["app_version"], "1.0.2+3");

  // Garbage is deleted and nothing is said.
  log_.clear();
  // Covers an empty file, cut-off JSON, an array in place of an object, a number given as a
  // string, and bytes that are not JSON.
  for (const char* garbage : {"", "{", "[]", R"({"catalog_version":"7"})", "\x01\x02"}) {
    writeAll(files_.path(kOpenAttemptFile), garbage);
    attempts_.sweepOpenAttempt(files_);
    EXPECT_FALSE(std::filesystem::exists(files_.path(kOpenAttemptFile))) << garbage;
  }
  // Still the single line from the valid file above; the garbage added none.
  EXPECT_EQ(ofKind("attempt").size(), 1u);
  EXPECT_THAT(log_.warnings(), IsEmpty());
}

TEST_F(AttemptTest, ALeftBehindMarkerIsReportedOnce) {
  // Set before line() is called below, because the marker holds a snapshot; the value must come
  // back in the closed attempt at the end.
  att_->catalog_version = 9;
  Marker m;
  m.session_id = "s-0a1b2c3d";
  m.started_at = 1699999000;
  // 100 seconds before the fake clock's 1700000000, which gives the "100s ago" in the log. The
  // uptime is taken from the marker as stored, not worked out from these times.
  m.last_seen_at = 1699999900;
  m.uptime_sec = 900;
  m.include_all_networks = true;
  m.attempt = att_->line();
  files_.saveMarker(m);

  attempts_.reportLostSession(files_);
  EXPECT_FALSE(std::filesystem::exists(files_.path(kMarkerFile)));
  EXPECT_THAT(log_.texts(logx::Level::kError),
              ElementsAre("Q4V-174: previous session s-0a1b2c3d ended without a stop (last seen 100s ago, uptime "
                          "900s) → the holder was killed"));
  auto life = ofKind("lifecycle");
  ASSERT_EQ(life.size(), 1u);
  EXPECT_EQ(life[0]["event"], "session-lost");
  EXPECT_EQ(life[0]["started_by"], "extension");
  EXPECT_EQ(life[0]["reason"], "extension_killed last_uptime=900s");
  EXPECT_EQ(life[0]["session_uptime_sec"], 900);
  EXPECT_EQ(life[0]["session_id"], "s-0a1b2c3d");
  EXPECT_EQ(life[0]["include_all_networks"], true);
  auto closed = ofKind("attempt");
  ASSERT_EQ(closed.size(), 1u);
  // `att_` itself is never closed here; the line is rebuilt from the marker alone and still has
  // the same attempt id.
  EXPECT_EQ(closed[0]["attempt_id"], att_->id);
  EXPECT_EQ(closed[0]["outcome"], "S_EXTENSION_KILLED");
  EXPECT_EQ(closed[0]["stage"], "handshake");
  EXPECT_EQ(closed[0]["error_text"], "holder killed without a stop record");
  EXPECT_EQ(closed[0]["catalog_version"], 9);

  // Again: nothing left to report.
  attempts_.reportLostSession(files_);
  // The first call removed the marker, so the second one returns before logging.
  EXPECT_EQ(log_.texts(logx::Level::kError).size(), 1u);

  // Undecodable or anonymous markers are removed without a report; a hostile
  // time does not overflow.
  log_.clear();
  // The first and last fail to decode; the middle one decodes but has an empty session id, and a
  // report could not say which session was lost.
  for (const char* text : {"{", R"({"session_id":""})", R"({"session_id":7})"}) {
    writeAll(files_.path(kMarkerFile), text);
    attempts_.reportLostSession(files_);
    EXPECT_FALSE(std::filesystem::exists(files_.path(kMarkerFile))) << text;
  }
  EXPECT_THAT(log_.texts(logx::Level::kError), IsEmpty());
  // 1700000000 minus the smallest int64 does not fit, so the age is held at the largest int64. The
  // uptime is not in the file and reads as 0.
  writeAll(files_.path(kMarkerFile), R"({"session_id":"s-1","last_seen_at":-9223372036854775808})");
  attempts_.reportLostSession(files_);
  EXPECT_THAT(log_.texts(logx::Level::kError),
              ElementsAre("Q4V-174: previous session s-1 ended without a stop (last seen 9223372036854775807s ago, "
                          "uptime 0s) → the holder was killed"));
}

}  // namespace
}  // namespace orv::core
