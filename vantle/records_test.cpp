/*
 * Runs golden lines and hand-written JSON through the record parsers and checks the parsed fields,
 * the text forms and the kinds of error. The golden tests share one reader, which turns a file of
 * lines into a map from case name to JSON. States, failures and countries are then matched by name
 * against a table here, with a size check so that a case added on one side alone fails. The
 * remaining tests walk tables of small inputs that pin defaults, tolerated oddities and type
 * errors. The last one covers the UTF-8 repair that lets a text with a stray byte still parse.
 */
#include "vantle/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "vantle/utf8.h"

namespace orv::vantle {
namespace {

// The holder goes in as JSON text, not as a nested object, because that is the form fromEvent
// takes. With `blocking` left out the member is absent altogether, which the parser treats
// differently from an explicit false.
Json event(const std::string& system, const std::string& holder, std::optional<bool> blocking = std::nullopt) {
  Json e = {{"system", system}, {"hasProfile", true}, {"holder", holder}};
  if (blocking) e["blocking"] = *blocking;
  return e;
}

// The golden lines the service's encoders are held to: {"case", "json"} each.
std::map<std::string, Json> golden(const std::string& file) {
  std::ifstream in(std::string(ORV_CONTRACT_DIR) + "/" + file);
  // A missing file fails the test here but does not stop the function. The callers that compare
  // sizes then end on the empty map, while the loop over chains simply runs zero times.
  EXPECT_TRUE(in) << file;
  std::map<std::string, Json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Json::parse throws on a broken line, so a damaged golden file ends the test with an
    // exception instead of a failed expectation.
    Json j = Json::parse(line);
    // A repeated case name overwrites the earlier line, and the count then falls short of the
    // expectations.
    out[j["case"].get<std::string>()] = j["json"];
  }
  return out;
}

TEST(GoldenLinesTest, StatesReadAsTheServiceMeantThem) {
  struct Want {
    const char* phase;
    const char* country;
    const char* node;
    const char* via;
    const char* path;
    int64_t connected_at;
    int64_t updated_at;
    const char* failure;  // text form, "" for none
  };
  // Country codes appear in both cases because the state parser keeps them as they were sent. The
  // catalogue is different: it turns its codes to upper case.
  const std::map<std::string, Want> want = {
      {"idle at start", {"idle", "", "", "", "", 0, 0, ""}},
      {"idle after a stop keeps the tariff class", {"idle", "", "", "", "", 0, 1700000300, ""}},
      {"catalog with a country", {"catalog", "de", "", "", "", 0, 1700000000, ""}},
      {"catalog for any country", {"catalog", "", "", "", "", 0, 1700000000, ""}},
      {"access with the grant's tariff class", {"access", "de", "", "", "", 0, 1700000001, ""}},
      {"knocking a chain's exit node", {"knocking", "de", "de-fra-3", "nl-ams-1", "", 0, 1700000002, ""}},
      {"starting on the TLS path", {"starting", "de", "de-fra-3", "", "tls", 0, 1700000003, ""}},
      {"verifying", {"verifying", "DE", "de-fra-3", "", "wg", 0, 1700000004, ""}},
      {"connected with every member", {"connected", "DE", "de-fra-3", "nl-ams-1", "wg", 1700000004, 1700000005, ""}},
      {"recovering", {"recovering", "DE", "de-fra-3", "", "wg", 1700000004, 1700000100, ""}},
      {"failed with a full failure",
       {"failed", "de", "", "", "", 0, 1700000002, "Vpn2Failure(A_ACCESS_DENIED at access: this device is blocked)"}},
      {"failed with a bare failure",
       {"failed", "", "", "", "", 0, 1700000200, "Vpn2Failure(S_REKEY_FAILED at handshake: )"}},
      {"failed with quotes and non-ASCII in the text",
       {"failed", "DE", "de-fra-3", "", "", 0, 1700000300,
        "Vpn2Failure(S_EXTENSION_KILLED at start: tunnel interface lost: \"tun0\" → gone)"}},
  };
  const auto lines = golden("state.jsonl");
  ASSERT_EQ(lines.size(), want.size()) << "a golden state without an expectation here, or the reverse";
  for (const auto& [name, json] : lines) {
    SCOPED_TRACE(name);
    // Equal sizes together with every name being found mean that both maps hold the same names.
    // The check also keeps at() below from throwing.
    ASSERT_TRUE(want.count(name));
    const Want& w = want.at(name);
    // The system value is the same for every line, since only members of the holder are compared
    // here. dump() turns the golden object back into the text that fromEvent expects.
    auto s = Vpn2State::fromEvent(event("connecting", json.dump()));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s.value().phase, w.phase);
    EXPECT_EQ(s.value().country, w.country);
    EXPECT_EQ(s.value().node_id, w.node);
    EXPECT_EQ(s.value().via, w.via);
    EXPECT_EQ(s.value().path, w.path);
    EXPECT_EQ(s.value().connected_at, w.connected_at);
    EXPECT_EQ(s.value().updated_at, w.updated_at);
    // An empty string can stand for no failure because the text form of a failure is never empty:
    // it starts with "Vpn2Failure(" even when all its members are blank.
    EXPECT_EQ(s.value().failure ? s.value().failure->toString() : "", w.failure);
  }
}

TEST(GoldenLinesTest, FailuresAndTraffic) {
  // The values follow the member order of the struct: outcome, stage, text, attempt_id. Reordering
  // those string members would still compile and would silently shift the expectations.
  const std::map<std::string, Vpn2Failure> want_failures = {
      {"bare", {"X_UNKNOWN", "start", "", ""}},
      {"cancelled", {"C_CANCELLED", "handshake", "user", "0123456789abcdef0123456789abcdef"}},
      {"with a code", {"A_HTTP_ERROR", "access", "HTTP 500 upstream down", "0123456789abcdef0123456789abcdef"}},
      {"catalogue refused",
       {"A_CATALOG_INVALID", "catalog", "no trust root signed a working key", "0123456789abcdef0123456789abcdef"}},
      {"pipe request not JSON", {"C_CONFIG_INVALID", "start", "request is not JSON", ""}},
  };
  const auto failures = golden("failure.jsonl");
  ASSERT_EQ(failures.size(), want_failures.size());
  for (const auto& [name, json] : failures) {
    auto f = Vpn2Failure::fromJson(json);
    ASSERT_TRUE(f.ok()) << name;
    // The defaulted equality compares all four members, so a member added to the record is covered
    // as soon as the table fills it.
    EXPECT_EQ(f.value(), want_failures.at(name)) << name;
  }

  const auto traffic = golden("traffic.jsonl");
  ASSERT_EQ(traffic.size(), 2u);
  // This reading goes in as a parsed value and the next one as JSON text, so both input forms of
  // tryParse are exercised.
  auto none = Vpn2Traffic::tryParse(traffic.at("no session"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value()) << "a reading at 0 is no reading";
  auto running = Vpn2Traffic::tryParse(traffic.at("running session").dump());
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running.value(), (Vpn2Traffic{123456789012, 9876543, "s-0a1b2c3d", 1700000123456}));
}

TEST(GoldenLinesTest, CatalogueSummaries) {
  const std::map<std::string, Vpn2Country> want = {
      {"free and paid with cities", {"DE", true, {"ber", "fra"}}},
      {"paid only without cities", {"US", false, {}}},
  };
  const auto countries = golden("country.jsonl");
  ASSERT_EQ(countries.size(), want.size());
  // Json::array() is needed for the two lists: empty braces would give null, which the catalogue
  // accepts as absent, and push_back would have less to prove.
  Json answer = {{"version", 3}, {"countries", Json::array()}, {"chains", Json::array()}};
  for (const auto& [name, json] : countries) {
    // Each country is first parsed alone and then added to the answer, so a failure of the whole
    // catalogue below points at the assembly and not at a single entry.
    auto c = Vpn2Country::fromJson(json);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().text();
    EXPECT_EQ(c.value(), want.at(name)) << name;
    answer["countries"].push_back(json);
  }
  // Chains have no table of expectations. The catalogue record has no member for them, so all that
  // matters is that their types are accepted.
  for (const auto& [name, json] : golden("chain.jsonl")) {
    ASSERT_TRUE(Vpn2Chain::fromJson(json).ok()) << name;
    answer["chains"].push_back(json);
  }
  // The whole answer as the service puts it together.
  auto catalog = Vpn2Catalog::fromJsonString(answer.dump());
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  EXPECT_EQ(catalog.value().countries.size(), want.size());
}

TEST(Vpn2StateTest, ParseRulesAndDefaults) {
  struct Case {
    const char* name;
    Json event;
    bool ok;
    const char* text;  // the text form when ok
    bool blocking;
  };
  // A holder that is missing, malformed, not text or not an object reads as an empty one, but a
  // wrongly typed member inside a good holder fails the event, even one that is not kept, such as
  // "port". Without "blocking", the pair connecting and failed gives true. An explicit false
  // overrides that, and a value that is no boolean, such as "yes", gives false instead of falling
  // back to the derived answer.
  const Case cases[] = {
      {"empty holder", event("disconnected", "{}"), true, "Vpn2State(system=disconnected phase=idle node= path=)",
       false},
      {"no holder", Json{{"system", "disconnected"}}, true, "Vpn2State(system=disconnected phase=idle node= path=)",
       false},
      {"no system", Json{{"holder", "{}"}}, true, "Vpn2State(system=invalid phase=idle node= path=)", false},
      {"malformed holder", event("connected", "{nope"), true, "Vpn2State(system=connected phase=idle node= path=)",
       false},
      {"holder a list", event("connected", "[1]"), true, "Vpn2State(system=connected phase=idle node= path=)", false},
      {"holder not text", Json{{"system", "connected"}, {"holder", 5}}, true,
       "Vpn2State(system=connected phase=idle node= path=)", false},
      {"country a number", event("connected", R"({"country":5})"), false, "", false},
      {"port as text though dropped", event("connected", R"({"port":"51820"})"), false, "", false},
      {"tariff class as text", event("connected", R"({"tariff_class":"1"})"), false, "", false},
      {"failure text a number", event("connected", R"({"failure":{"text":1}})"), false, "", false},
      {"system a number", Json{{"system", 1}}, false, "", false},
      {"failure a string", event("connecting", R"({"phase":"failed","failure":"x"})"), true,
       "Vpn2State(system=connecting phase=failed node= path=)", true},
      {"failure a list", event("disconnected", R"({"failure":[]})"), true,
       "Vpn2State(system=disconnected phase=idle node= path=)", false},
      {"failure without outcome", event("disconnected", R"({"phase":"failed","failure":{"stage":"dns"}})"), true,
       "Vpn2State(system=disconnected phase=failed node= path= failure=Vpn2Failure(X_UNKNOWN at dns: ))", false},
      {"via shown only when set",
       event("connected", R"({"phase":"connected","node_id":"fra-2","via":"ams-1","path":"wg"})"), true,
       "Vpn2State(system=connected phase=connected node=fra-2 via=ams-1 path=wg)", false},
      {"blocking false wins over failed", event("connecting", R"({"phase":"failed"})", false), true,
       "Vpn2State(system=connecting phase=failed node= path=)", false},
      {"blocking true from the service", event("disconnected", R"({"phase":"idle"})", true), true,
       "Vpn2State(system=disconnected phase=idle node= path=)", true},
      {"blocking only when true",
       Json{{"system", "connecting"}, {"holder", R"({"phase":"failed"})"}, {"blocking", "yes"}}, true,
       "Vpn2State(system=connecting phase=failed node= path=)", false},
      {"float times truncated", event("connected", R"({"connected_at":12.9,"updated_at":-3.7})"), true,
       "Vpn2State(system=connected phase=idle node= path=)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Vpn2State::fromEvent(c.event);
    // The message picks value() or error() by the actual outcome, so neither is read from an
    // Outcome that does not hold it.
    ASSERT_EQ(s.ok(), c.ok) << (s.ok() ? s.value().toString() : s.error().text());
    if (!c.ok) {
      EXPECT_EQ(s.error().kind, Error::Kind::kType);
      continue;
    }
    EXPECT_EQ(s.value().toString(), c.text);
    EXPECT_EQ(s.value().blocking, c.blocking);
  }
  // The text form leaves the times out, so the last row of the table only proves that floats are
  // accepted. The numbers are checked here: 12.9 becomes 12, and -3.7 becomes -3 because the cut
  // goes towards zero, where rounding down would give -4.
  auto times = Vpn2State::fromEvent(event("connected", R"({"connected_at":12.9,"updated_at":-3.7})"));
  EXPECT_EQ(times.value().connected_at, 12);
  EXPECT_EQ(times.value().updated_at, -3);
}

TEST(Vpn2StateTest, GettersOverSystemAndPhase) {
  struct Case {
    const char* system;
    const char* phase;
    bool active, up, busy;
  };
  // Disconnected and invalid make every getter false whatever the phase says, so a stale
  // "connected" phase does not count as up. Recovering counts as up and not as busy. A failed
  // phase is not busy under connecting but is under reasserting, while reasserting with a
  // connected phase is up and therefore not busy.
  const Case cases[] = {
      {"connected", "connected", true, true, false},   {"connected", "recovering", true, true, false},
      {"connected", "verifying", true, false, true},   {"connecting", "failed", true, false, false},
      {"connecting", "starting", true, false, true},   {"reasserting", "failed", true, false, true},
      {"reasserting", "connected", true, true, false}, {"disconnected", "connected", false, false, false},
      {"disconnected", "idle", false, false, false},   {"invalid", "connected", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + "/" + c.phase);
    auto s = Vpn2State::fromEvent(event(c.system, Json{{"phase", c.phase}}.dump()));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().systemActive(), c.active);
    EXPECT_EQ(s.value().isUp(), c.up);
    EXPECT_EQ(s.value().isBusy(), c.busy);
    // The event carries no "pausedUntil", so paused_until stays 0 and no row may read as paused.
    EXPECT_FALSE(s.value().isPaused());
  }
}

TEST(Vpn2CatalogTest, ParseRules) {
  // The adjacent literals join into one document that packs the tolerated oddities together: an
  // unread member of an odd type, a number among the cities, which becomes "1", and null for a
  // code or a list, which reads as empty.
  auto full = Vpn2Catalog::fromJsonString(
      R"({"version":7,"countries":[{"iso":"de","has_free":true,"has_paid":"x","cities":[1,"lyon"],"nodes":3},)"
      R"({"iso":null,"cities":null}],"chains":[{"entry":"nl","exit":"de"}],)"
      R"("latency_ms":{"de":41.9,"fr":"slow","De":40,"it":12}})");
  ASSERT_TRUE(full.ok()) << full.error().text();
  const Vpn2Catalog& c = full.value();
  EXPECT_EQ(c.version, 7);
  ASSERT_EQ(c.countries.size(), 2u);
  EXPECT_EQ(c.countries[0], (Vpn2Country{"DE", true, {"1", "lyon"}}));
  EXPECT_EQ(c.countries[1], (Vpn2Country{"", false, {}}));
  // 41.9 is cut to 41 and "slow" is skipped without failing the catalogue. "de" and "De" share one
  // key after upper-casing, so the result depends on document order. A JSON type that sorts its
  // keys would visit "De" first and leave 41.
  EXPECT_EQ(c.latency, (std::map<std::string, int64_t>{{"DE", 40}, {"IT", 12}})) << "a later key for DE replaces 41";
  EXPECT_FALSE(c.error.has_value());

  struct Case {
    const char* text;
    std::optional<Error::Kind> fails;
  };
  // Text that is not JSON, the empty string included, is a format error, while valid JSON of the
  // wrong shape is a type error. Null for a list, the latency map or the error counts as absent.
  const Case cases[] = {
      {"[]", Error::Kind::kType},
      {"{nope", Error::Kind::kFormat},
      {"", Error::Kind::kFormat},
      {R"({"version":"7"})", Error::Kind::kType},
      {R"({"countries":{}})", Error::Kind::kType},
      {R"({"countries":[1]})", Error::Kind::kType},
      {R"({"countries":[{"iso":3}]})", Error::Kind::kType},
      {R"({"countries":[{"nodes":"3"}]})", Error::Kind::kType},
      {R"({"chains":["x"]})", Error::Kind::kType},
      {R"({"chains":[{"exit":1}]})", Error::Kind::kType},
      {R"({"latency_ms":[]})", Error::Kind::kType},
      {R"({"error":5})", Error::Kind::kType},
      {R"({})", std::nullopt},
      {R"({"countries":null,"chains":null,"latency_ms":null,"error":null})", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto got = Vpn2Catalog::fromJsonString(k.text);
    if (k.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, *k.fails);
    } else {
      ASSERT_TRUE(got.ok());
      // Comparing with a default catalogue also shows that the members set by the service link
      // stay false after parsing.
      EXPECT_EQ(got.value(), Vpn2Catalog{});
    }
  }
  // An error reported inside the answer is not a parse failure: the outcome is ok and carries the
  // text.
  auto errored = Vpn2Catalog::fromJsonString(R"({"error":"no catalog"})");
  EXPECT_EQ(errored.value().error, "no catalog");
}

TEST(Vpn2TrafficTest, NoneOrValueOrTypeError) {
  struct Case {
    Json value;
    bool type_error;
    std::optional<int64_t> at;
  };
  // Json("...") is a JSON string whose content gets parsed in turn, while Json{{...}} is an object
  // handed over directly. A missing, zero or negative "at" means no reading, but a wrongly typed
  // member is an error even when "at" is good. 5.7 is cut to 5.
  const Case cases[] = {
      {Json(""), false, std::nullopt},
      {Json("{nope"), false, std::nullopt},
      {Json("[1]"), false, std::nullopt},
      {Json(5), false, std::nullopt},
      {Json(nullptr), false, std::nullopt},
      {Json{{"rx_bytes", 1}}, false, std::nullopt},
      {Json{{"at", 0}}, false, std::nullopt},
      {Json{{"at", -5}}, false, std::nullopt},
      {Json{{"at", "5"}}, true, std::nullopt},
      {Json{{"at", 5}, {"rx_bytes", "1"}}, true, std::nullopt},
      {Json{{"at", 5}, {"session_id", 1}}, true, std::nullopt},
      {Json(R"({"at":5.7,"rx_bytes":18446744073709551615})"), false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto t = Vpn2Traffic::tryParse(c.value);
    ASSERT_EQ(!t.ok(), c.type_error);
    if (!t.ok()) continue;
    EXPECT_EQ(t.value().has_value(), c.at.has_value());
    if (c.at) {
      EXPECT_EQ(t.value()->at, *c.at);
    }
  }
  // The counter is 2^64 - 1, the largest unsigned 64-bit value; a plain cast to int64_t would turn
  // it into -1.
  auto huge = Vpn2Traffic::tryParse(Json(R"({"at":5,"rx_bytes":18446744073709551615})"));
  EXPECT_EQ(huge.value()->rx_bytes, INT64_MAX) << "counters past 63 bits are clamped, not wrapped";
}

TEST(Utf8Test, MalformedSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  // A sequence that starts well and is cut short gives one replacement character, so E2 86 becomes
  // a single EF BF BD. Bytes that can never fit together are replaced one by one: after F4 only 80
  // to 8F may follow, so F4 90 80 80 gives four. The literal with FF is split because "b" is a hex
  // digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xE2\x86", "\xEF\xBF\xBD"},                              // cut short at the end
      {"\xE2\x86x", "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeUtf8(c.in), c.out);
  // The parser then reads it instead of failing.
  auto s = Vpn2State::fromEvent(event("connected", "{\"city\":\"K\xF6ln\"}"));
  // F6 cannot start a UTF-8 sequence, so it alone is replaced and the "ln" after it survives.
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().city, "K\xEF\xBF\xBDln");
}

}  // namespace
}  // namespace orv::vantle
