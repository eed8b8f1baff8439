/*
 * Turns the service's JSON into typed records, returning an Error instead of throwing when a
 * member has the wrong type. The small readers share one rule: an absent or null member leaves the
 * output at its default, and a wrong type is an error that ORV_TRY passes straight up. Booleans
 * and a few nested parts are more lenient and fall back silently. Some members are read only to
 * check their type and then dropped. Country codes are upper-cased on the way in, so countries and
 * latencies use the same keys.
 */
#include "vantle/records.h"

#include <QString>
#include <cmath>
#include <limits>

#include "vantle/utf8.h"
#include "wire/wire_names.h"

namespace orv::vantle {

namespace m = wire::member;

namespace {

std::string key(std::string_view k) { return std::string(k); }

// A text member: a string, or null or absent for the default.
std::optional<Error> readText(const Json& o, std::string_view k, std::string& out) {
  auto it = o.find(key(k));
  // The output is left untouched here, so the default is whatever the caller put in it beforehand.
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Error::type("\"" + key(k) + "\" is a " + it->type_name() + ", not a string");
  out = it->get<std::string>();
  return std::nullopt;
}

// A JSON number truncated toward zero, clamped to 64 bits.
int64_t truncated(const Json& n) {
  // Unsigned has to be tested first: the library also counts unsigned numbers as integers, and
  // reading one above the signed maximum as int64_t would not keep its value.
  if (n.is_number_unsigned()) {
    const auto u = n.get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  if (n.is_number_integer()) return n.get<int64_t>();
  const double d = std::trunc(n.get<double>());
  // Casting a double outside the 64-bit range is undefined, so the limits sit a little inside
  // 2^63, about 9.223e18. An ordinary value just loses its fraction: -3.7 becomes -3.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// A number member, truncated toward zero; null or absent for the default.
std::optional<Error> readNumber(const Json& o, std::string_view k, int64_t& out) {
  auto it = o.find(key(k));
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return Error::type("\"" + key(k) + "\" is a " + it->type_name() + ", not a number");
  out = truncated(*it);
  return std::nullopt;
}

// A list member: an array, or null or absent for none.
Outcome<const Json*> readList(const Json& o, std::string_view k) {
  // The returned pointer leads into the caller's object and is valid only as long as that object
  // lives unchanged. Null means there is no list, which differs from an empty one.
  auto it = o.find(key(k));
  if (it == o.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_array()) return Error::type("\"" + key(k) + "\" is a " + it->type_name() + ", not a list");
  return &*it;
}

// Never fails: a missing member, null, 1 or the string "true" all read as false.
bool isTrue(const Json& o, std::string_view k) {
  auto it = o.find(key(k));
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string upper(const std::string& s) { return QString::fromStdString(s).toUpper().toStdString(); }

bool oneOf(const std::string& s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// Evaluates the reader once and leaves the enclosing function on an error, which converts
// implicitly to that function's Outcome.
#define ORV_TRY(expr)        \
  if (auto orv_e = (expr)) { \
    return *orv_e;           \
  }

}  // namespace

Outcome<Json> parseJson(const std::string& text) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value that has
  // to be checked before use.
  Json v = Json::parse(sanitizeUtf8(text), nullptr, false);
  if (v.is_discarded()) return Error::format("not JSON: " + text.substr(0, 80));
  return v;
}

Outcome<Vpn2Failure> Vpn2Failure::fromJson(const Json& o) {
  Vpn2Failure f;
  std::string code;
  ORV_TRY(readText(o, m::kOutcome, f.outcome));
  ORV_TRY(readText(o, m::kStage, f.stage));
  // Read for its type alone: a number here rejects the failure, but the text itself is not kept.
  ORV_TRY(readText(o, m::kCode, code));
  ORV_TRY(readText(o, m::kText, f.text));
  ORV_TRY(readText(o, m::kAttemptId, f.attempt_id));
  return f;
}

std::string Vpn2Failure::toString() const { return "Vpn2Failure(" + outcome + " at " + stage + ": " + text + ")"; }

Outcome<Vpn2State> Vpn2State::fromEvent(const Json& event) {
  // Anything but a non-empty text holding an object reads as an empty holder.
  Json holder = Json::object();
  if (auto it = event.find("holder"); it != event.end() && it->is_string() && !it->get<std::string>().empty()) {
    // The holder is JSON inside a JSON string, so it needs a second parse. If that fails, the
    // event is still read, with the holder's fields at their defaults.
    Json parsed = Json::parse(sanitizeUtf8(it->get<std::string>()), nullptr, false);
    if (parsed.is_object()) holder = std::move(parsed);
  }
  Vpn2State s;
  ORV_TRY(readText(event, "system", s.system));
  s.has_profile = isTrue(event, "hasProfile");
  ORV_TRY(readText(holder, m::kPhase, s.phase));
  ORV_TRY(readText(holder, m::kCountry, s.country));
  ORV_TRY(readText(holder, m::kNodeId, s.node_id));
  ORV_TRY(readText(holder, m::kCity, s.city));
  ORV_TRY(readText(holder, m::kVia, s.via));
  ORV_TRY(readText(holder, m::kPath, s.path));
  // Port, attempt id and tariff class go into these throwaways, yet a wrong type in one of them
  // still fails the whole event.
  int64_t dropped_number = 0;
  std::string dropped_text;
  ORV_TRY(readNumber(holder, m::kPort, dropped_number));
  ORV_TRY(readText(holder, m::kAttemptId, dropped_text));
  ORV_TRY(readNumber(holder, m::kConnectedAt, s.connected_at));
  ORV_TRY(readNumber(holder, m::kTariffClass, dropped_number));
  // A failure that is not an object is ignored, but an object with a badly typed member fails the
  // event.
  if (auto it = holder.find(key(m::kFailure)); it != holder.end() && it->is_object()) {
    auto f = Vpn2Failure::fromJson(*it);
    if (!f.ok()) return f.error();
    s.failure = f.value();
  }
  ORV_TRY(readNumber(holder, m::kUpdatedAt, s.updated_at));
  ORV_TRY(readNumber(event, "pausedUntil", s.paused_until));
  // Presence decides, not the value: "blocking": null counts as the service's word and reads as
  // false.
  if (event.contains("blocking")) {
    s.blocking = isTrue(event, "blocking");
  } else {
    // Without the service's word: active at the system level yet failed.
    auto raw = holder.find(key(m::kPhase));
    // The raw member is compared rather than s.phase, so a default phase plays no part. For
    // example, system "connecting" with phase "failed" blocks, while "disconnected" with "failed"
    // does not.
    const bool failed = raw != holder.end() && raw->is_string() && raw->get<std::string>() == wire::phase::kFailed;
    s.blocking = oneOf(s.system, {"connected", "connecting", "reasserting"}) && failed;
  }
  return s;
}

// Both layers must agree: a connected system whose phase is still something else is not up.
bool Vpn2State::isUp() const {
  return oneOf(system, {"connected", "reasserting"}) &&
         oneOf(phase, {wire::phase::kConnected, wire::phase::kRecovering});
}

bool Vpn2State::systemActive() const { return oneOf(system, {"connected", "connecting", "reasserting"}); }

// Covers the time when the system is active but the tunnel is not up. A failed phase ends it,
// except while the system is reasserting: "connected" with "failed" is not busy, "reasserting"
// with "failed" is.
bool Vpn2State::isBusy() const {
  return systemActive() && !isUp() && (phase != wire::phase::kFailed || system == "reasserting");
}

bool Vpn2State::isPaused() const { return system == "paused" && paused_until > 0; }

std::string Vpn2State::toString() const {
  std::string s = "Vpn2State(system=" + system + " phase=" + phase + " node=" + node_id;
  if (!via.empty()) s += " via=" + via;
  s += " path=" + path;
  if (failure) s += " failure=" + failure->toString();
  return s + ")";
}

Outcome<Vpn2Country> Vpn2Country::fromJson(const Json& o) {
  Vpn2Country c;
  ORV_TRY(readText(o, m::kIso, c.iso));
  c.iso = upper(c.iso);
  c.has_free = isTrue(o, m::kHasFree);
  auto cities = readList(o, m::kCities);
  if (!cities.ok()) return cities.error();
  if (const Json* list = cities.value()) {
    // A city that is not a string is kept as its JSON text, so 7 becomes "7" instead of failing
    // the country.
    for (const Json& item : *list) c.cities.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  }
  int64_t nodes = 0;
  ORV_TRY(readNumber(o, m::kNodes, nodes));
  return c;
}

Outcome<Vpn2Chain> Vpn2Chain::fromJson(const Json& o) {
  Vpn2Chain c;
  ORV_TRY(readText(o, m::kEntry, c.entry));
  ORV_TRY(readText(o, m::kExit, c.exit));
  c.entry = upper(c.entry);
  c.exit = upper(c.exit);
  return c;
}

Outcome<Vpn2Catalog> Vpn2Catalog::fromJsonString(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& o = parsed.value();
  if (!o.is_object()) return Error::type(std::string("the catalogue is a ") + o.type_name() + ", not an object");
  Vpn2Catalog cat;
  ORV_TRY(readNumber(o, m::kVersion, cat.version));
  // Chains go through the same checks as countries but are not stored, so one malformed chain
  // still rejects the catalogue.
  for (std::string_view list_key : {m::kCountries, m::kChains}) {
    auto list = readList(o, list_key);
    if (!list.ok()) return list.error();
    if (!list.value()) continue;
    for (const Json& item : *list.value()) {
      if (!item.is_object()) return Error::type("an item of \"" + key(list_key) + "\" is not an object");
      if (list_key == m::kCountries) {
        auto c = Vpn2Country::fromJson(item);
        if (!c.ok()) return c.error();
        cat.countries.push_back(std::move(c.value()));
      } else if (auto chain = Vpn2Chain::fromJson(item); !chain.ok()) {
        return chain.error();
      }
    }
  }
  if (auto it = o.find(key(m::kLatencyMs)); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return Error::type("\"latency_ms\" is not an object");
    for (const auto& [code, ms] : it->items()) {
      // An entry that is not a number is skipped, leaving that code without a latency; "de": 41.9
      // is stored as 41 under "DE".
      if (ms.is_number()) cat.latency[upper(code)] = truncated(ms);
    }
  }
  std::string error;
  // The error is assigned only when the member is present and not null, so an empty string is
  // still stored.
  if (auto it = o.find(key(m::kError)); it != o.end() && !it->is_null()) {
    ORV_TRY(readText(o, m::kError, error));
    cat.error = error;
  }
  return cat;
}

// Has three results: a record, an empty optional when there is no usable sample, and an Error when
// an object has a member of the wrong type.
Outcome<std::optional<Vpn2Traffic>> Vpn2Traffic::tryParse(const Json& value) {
  using None = std::optional<Vpn2Traffic>;
  Json decoded;
  // Points at the argument or at the decoded copy, which is declared outside the branch so that it
  // outlives it.
  const Json* v = &value;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return None();
    decoded = Json::parse(sanitizeUtf8(text), nullptr, false);
    if (decoded.is_discarded()) return None();
    v = &decoded;
  }
  if (!v->is_object()) return None();
  Vpn2Traffic t;
  ORV_TRY(readNumber(*v, m::kAt, t.at));
  // Checked before the counters, so a sample without a positive time is simply absent, even if its
  // other members are malformed.
  if (t.at <= 0) return None();
  ORV_TRY(readNumber(*v, m::kRxBytes, t.rx_bytes));
  ORV_TRY(readNumber(*v, m::kTxBytes, t.tx_bytes));
  ORV_TRY(readText(*v, m::kSessionId, t.session_id));
  return None(std::move(t));
}

}  // namespace orv::vantle
