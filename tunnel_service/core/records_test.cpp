/*
 * Pins the JSON forms of the records, the lookup of a Failure inside an error chain, and the state
 * changes of a connection. Most expectations compare whole encoded texts, so member order and the
 * choice of which empty members are left out count as much as the values. The mutator test drives
 * a single State through a whole life, so each expectation rests on the steps before it and the
 * steps cannot be reordered.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::core {
namespace {

TEST(Failure, ReadsAsAnErrorAndTravelsInTheChain) {
  Failure f{"A_HTTP_ERROR", "access", "E500", "HTTP 500 boom", "abc"};
  EXPECT_EQ(f.describe(), "A_HTTP_ERROR at access: HTTP 500 boom");
  // An empty text keeps the separator, so the result ends in a colon and a space.
  EXPECT_EQ(Failure({"C_CANCELLED", "handshake", "", "", ""}).describe(), "C_CANCELLED at handshake: ");

  // The added context must not hide the payload: as() has to find the record beneath the wrapping,
  // with all five fields intact.
  base::Error wrapped = base::wrap(f.error(), "core: connect");
  const Failure* found = wrapped.as<Failure>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, f);
}

// Only access, catalog and starting have a stage of their own, and starting is shortened to
// "start". Other phases, even an unknown one, fall back to "handshake".
TEST(State, Phase2StageNamesTheStageOfEachPhase) {
  struct Case {
    std::string_view phase, stage;
  } cases[] = {
      {phase::kAccess, "access"},       {phase::kCatalog, "catalog"},      {phase::kStarting, "start"},
      {phase::kIdle, "handshake"},      {phase::kKnocking, "handshake"},   {phase::kVerifying, "handshake"},
      {phase::kConnected, "handshake"}, {phase::kRecovering, "handshake"}, {phase::kFailed, "handshake"},
      {"something new", "handshake"},
  };
  for (const auto& c : cases) {
    State s;
    s.phase = std::string(c.phase);
    EXPECT_EQ(s.phase2Stage(), c.stage) << c.phase;
  }
}

TEST(Records, ReadingIsLenient) {
  // Unknown members, names in another case, nulls and absent members.
  auto s = decode<State>(
      R"({"PHASE":"knocking","Node_ID":"de-1","port":null,"extra":{"x":[1]},"failure":null,"updated_at":7})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The null port and null failure must leave the defaults, 0 and no failure, just as absent
  // members do.
  State want;
  want.phase = "knocking";
  want.node_id = "de-1";
  want.updated_at = 7;
  EXPECT_EQ(*s, want);

  auto r = decode<Request>(R"({"country":"de","premium":true,"kill_switch":true})");
  ASSERT_TRUE(r.ok());
  // The unknown "premium" is lost on re-encoding, and false flags and the empty entry country are
  // omitted, but started_by is written even when empty.
  EXPECT_EQ(encode(*r), R"({"country":"de","kill_switch":true,"started_by":""})");
  EXPECT_FALSE(r->isChain());
  EXPECT_TRUE(decode<Request>(R"({"entry_country":"nl"})")->isChain());

  // A wrong type anywhere fails the record.
  for (const char* text : {R"({"phase":5})", R"({"port":"443"})", R"({"failure":"boom"})",
                           R"({"failure":{"outcome":1}})", R"({"updated_at":1.5})", R"([])"}) {
    // Nothing is converted: "443" is no port and 1.5 no integer, and a bad member inside the
    // nested failure fails the whole state.
    EXPECT_FALSE(decode<State>(text).ok()) << text;
  }
  EXPECT_FALSE(decode<Request>(R"({"kill_switch":"yes"})").ok());
  // The counters are unsigned, so a negative number has to be refused rather than wrapped to a
  // huge count.
  EXPECT_FALSE(decode<Traffic>(R"({"rx_bytes":-1})").ok());
}

TEST(Marker, CarriesTheOpenAttemptLineWithNothingOfItsClosing) {
  Marker m;
  m.session_id = "s-0a1b2c3d";
  m.started_at = 1700000000;
  m.last_seen_at = 1700000060;
  m.uptime_sec = 60;
  // Without an open attempt, neither the attempt nor the false include_all_networks is written.
  EXPECT_EQ(encode(m),
            R"({"session_id":"s-0a1b2c3d","started_at":1700000000,"last_seen_at":1700000060,"uptime_sec":60})");

  telemetry::Attempt a;
  a.attempt_id = "0123456789abcdef0123456789abcdef";
  a.path = "wg";
  a.path_choice_reason = "probe_pick";
  a.network_type = "wifi";
  m.include_all_networks = true;
  m.attempt = a;
  std::string text = encode(m);
  // The attempt's line, unlike the marker's own members, writes its unset values out, as null, 0,
  // false or an empty string.
  EXPECT_EQ(
      text,
      R"({"session_id":"s-0a1b2c3d","started_at":1700000000,"last_seen_at":1700000060,"uptime_sec":60,)"
      R"("include_all_networks":true,"attempt":{"kind":"","line_id":"","attempt_id":"0123456789abcdef0123456789abcdef",)"
      R"("ts":0,"path":"wg","path_choice_reason":"probe_pick","endpoint":null,"outcome":"","ladder_trace":[],)"
      R"("catalog_version":0,"refreshed_catalog_and_retried":false,"handshake_retries":0,"established_at":null,)"
      R"("alive_60s":null,"network_type":"wifi","app_version":"","os":"","stage":null,"error_code":null,)"
      R"("error_text":null,"kill_switch":false,"stealth":false}})");

  auto back = decode<Marker>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_TRUE(back->attempt);
  EXPECT_EQ(back->attempt->attempt_id, a.attempt_id);
  EXPECT_TRUE(back->include_all_networks);
  // Marker has no operator==, so the round trip is checked by comparing texts.
  EXPECT_EQ(encode(*back), text);

  EXPECT_FALSE(decode<Marker>(R"({"session_id":"s-1","attempt":"x"})").ok());
}

// The state after each step of a connect and a session's life.
TEST(Mutators, FollowTheConnectAndSessionTable) {
  // Starts from the leftovers of a failed connect, so that the first step proves they are cleared:
  // tariff class 9, the old failure and the stale via must all vanish.
  State s;
  s.phase = "failed";
  s.tariff_class = 9;
  s.connected_at = 5;
  s.failure = Failure{"X_UNKNOWN", "node", "", "old", ""};
  s.via = "stale";

  // Changes the shared state and returns its text; updated_at stays 0 because these steps do not
  // stamp it.
  auto step = [&](const Mutator& m) {
    m(s);
    return encode(s);
  };
  EXPECT_EQ(step(mutate::connectStarted("de", "att1")),
            R"({"phase":"catalog","country":"de","attempt_id":"att1","updated_at":0})");
  EXPECT_EQ(step(mutate::catalogReady()), R"({"phase":"access","country":"de","attempt_id":"att1","updated_at":0})");
  EXPECT_EQ(step(mutate::grantReady(3)),
            R"({"phase":"access","country":"de","attempt_id":"att1","tariff_class":3,"updated_at":0})");
  EXPECT_EQ(
      step(mutate::knocking("de-fra-1", "fra", "")),
      R"({"phase":"knocking","country":"de","node_id":"de-fra-1","city":"fra","attempt_id":"att1","tariff_class":3,"updated_at":0})");
  EXPECT_EQ(
      step(mutate::starting("tls", 443)),
      R"({"phase":"starting","country":"de","node_id":"de-fra-1","city":"fra","path":"tls","port":443,"attempt_id":"att1","tariff_class":3,"updated_at":0})");
  // The walk ended on another node than the one last knocked on, so node, city, path and port are
  // all replaced, and "de" becomes "DE".
  EXPECT_EQ(
      step(mutate::verifying("de", "de-ber-2", "ber", "wg", 51820)),
      R"({"phase":"verifying","country":"DE","node_id":"de-ber-2","city":"ber","path":"wg","port":51820,"attempt_id":"att1","tariff_class":3,"updated_at":0})");
  EXPECT_EQ(
      step(mutate::adopted("de-ber-2", "ber", "nl-ams-1", "wg", 51820)),
      R"({"phase":"verifying","country":"DE","node_id":"de-ber-2","city":"ber","via":"nl-ams-1","path":"wg","port":51820,"attempt_id":"att1","tariff_class":3,"updated_at":0})");
  EXPECT_EQ(
      step(mutate::connected(100)),
      R"({"phase":"connected","country":"DE","node_id":"de-ber-2","city":"ber","via":"nl-ams-1","path":"wg","port":51820,"attempt_id":"att1","connected_at":100,"tariff_class":3,"updated_at":0})");
  // The first 24 characters reach just past the phase, to the opening of the next member's name.
  EXPECT_EQ(step(mutate::recovering()).substr(0, 24), R"({"phase":"recovering","c)");
  step(mutate::recovered(std::nullopt));
  EXPECT_EQ(s.phase, "connected");
  EXPECT_EQ(s.connected_at, 100);  // soft: unchanged
  step(mutate::recovered(250));
  EXPECT_EQ(s.connected_at, 250);  // hard: the new tunnel-up time

  Failure f{"S_DIED_WITHIN_60S", "handshake", "", "tunnel stopped before 60 s: dead", "att1"};
  step(mutate::failed(f));
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.failure, f);
  // A failure resets the tunnel-up time, here from 250 to 0.
  EXPECT_EQ(s.connected_at, 0);
  EXPECT_EQ(s.node_id, "de-ber-2");  // the rest stays for the UI to show

  // A later success clears the failure.
  step(mutate::connected(300));
  EXPECT_FALSE(s.failure);

  // A nonzero time shows that stopping resets this field too, leaving only tariff class 3.
  s.updated_at = 42;
  EXPECT_EQ(step(mutate::stopped()), R"({"phase":"idle","tariff_class":3,"updated_at":0})");
}

}  // namespace
}  // namespace orv::core
