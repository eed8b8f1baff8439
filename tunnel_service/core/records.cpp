/*
 * Turns the core's records into JSON and back, and builds the changes that move a State from phase
 * to phase. A mutate function only returns a closure; the State changes when that is run, which
 * Publisher::set does under its lock before it stamps updated_at. Writers put keys in the order of
 * their statements and leave out many empty values, so a missing key stands for the empty value. A
 * new field needs a line in both the to_json and the read of its type.
 */
#include "core/records.h"

#include <fmt/format.h>

#include <utility>

#include "wire/wire_names.h"

namespace orv::core {

using base::json::Ordered;
using base::json::putOmitempty;
using base::json::Reader;
using base::json::Value;
namespace member = wire::member;

std::string Failure::describe() const { return fmt::format("{} at {}: {}", outcome, stage, text); }

// The error carries a copy of the whole record beside its text, so a caller can get back the code
// and attempt id, which describe() leaves out.
base::Error Failure::error() const { return base::Error::typed(describe(), *this); }

// Phases not named here fall through to handshake: knocking and verifying, but also idle,
// connected, recovering and failed.
std::string_view State::phase2Stage() const {
  if (phase == phase::kAccess) return "access";
  if (phase == phase::kCatalog) return "catalog";
  if (phase == phase::kStarting) return "start";
  return "handshake";
}

Ordered to_json(const Failure& f) {
  Ordered o = Ordered::object();
  o[std::string(member::kOutcome)] = f.outcome;
  o[std::string(member::kStage)] = f.stage;
  putOmitempty(o, member::kCode, f.code);
  putOmitempty(o, member::kText, f.text);
  putOmitempty(o, member::kAttemptId, f.attempt_id);
  return o;
}

// Phase and updated_at are written whatever their value, while a zero port or connected_at is
// dropped: a new Publisher's state gives just phase idle and updated_at 0.
Ordered to_json(const State& s) {
  Ordered o = Ordered::object();
  o[std::string(member::kPhase)] = s.phase;
  putOmitempty(o, member::kCountry, s.country);
  putOmitempty(o, member::kNodeId, s.node_id);
  putOmitempty(o, member::kCity, s.city);
  putOmitempty(o, member::kVia, s.via);
  putOmitempty(o, member::kPath, s.path);
  putOmitempty(o, member::kPort, s.port);
  putOmitempty(o, member::kAttemptId, s.attempt_id);
  putOmitempty(o, member::kConnectedAt, s.connected_at);
  putOmitempty(o, member::kTariffClass, s.tariff_class);
  if (s.failure) o[std::string(member::kFailure)] = to_json(*s.failure);
  o[std::string(member::kUpdatedAt)] = s.updated_at;
  return o;
}

// kill_switch is written even when false; include_all_networks and only_tls appear only when true.
Ordered to_json(const Request& r) {
  Ordered o = Ordered::object();
  o[std::string(member::kCountry)] = r.country;
  putOmitempty(o, "entry_country", r.entry_country);
  o[std::string(member::kKillSwitch)] = r.kill_switch;
  putOmitempty(o, "include_all_networks", r.include_all_networks);
  o[std::string(member::kStartedBy)] = r.started_by;
  putOmitempty(o, "only_tls", r.only_tls);
  return o;
}

// No field is dropped, so zero counters show as 0 and not as missing.
Ordered to_json(const Traffic& t) {
  Ordered o = Ordered::object();
  o[std::string(member::kRxBytes)] = t.rx_bytes;
  o[std::string(member::kTxBytes)] = t.tx_bytes;
  o[std::string(member::kSessionId)] = t.session_id;
  o[std::string(member::kAt)] = t.at;
  return o;
}

Ordered to_json(const Marker& m) {
  Ordered o = Ordered::object();
  o["session_id"] = m.session_id;
  o["started_at"] = m.started_at;
  o["last_seen_at"] = m.last_seen_at;
  o["uptime_sec"] = m.uptime_sec;
  putOmitempty(o, "include_all_networks", m.include_all_networks);
  if (m.attempt) o["attempt"] = telemetry::to_json(*m.attempt);
  return o;
}

base::Status read(const Value& v, Failure& out) {
  return Reader(v)
      .field(member::kOutcome, out.outcome)
      .field(member::kStage, out.stage)
      .field(member::kCode, out.code)
      .field(member::kText, out.text)
      .field(member::kAttemptId, out.attempt_id)
      .status();
}

// Null clears the optional. Anything else is read into a local first, so out keeps its old value
// when the read fails.
base::Status read(const Value& v, std::optional<Failure>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Failure f;
  if (base::Status s = read(v, f); !s.ok()) return s;
  out = std::move(f);
  return {};
}

base::Status read(const Value& v, State& out) {
  return Reader(v)
      .field(member::kPhase, out.phase)
      .field(member::kCountry, out.country)
      .field(member::kNodeId, out.node_id)
      .field(member::kCity, out.city)
      .field(member::kVia, out.via)
      .field(member::kPath, out.path)
      .field(member::kPort, out.port)
      .field(member::kAttemptId, out.attempt_id)
      .field(member::kConnectedAt, out.connected_at)
      .field(member::kTariffClass, out.tariff_class)
      .field(member::kFailure, out.failure)
      .field(member::kUpdatedAt, out.updated_at)
      .status();
}

base::Status read(const Value& v, Request& out) {
  return Reader(v)
      .field(member::kCountry, out.country)
      .field("entry_country", out.entry_country)
      .field(member::kKillSwitch, out.kill_switch)
      .field("include_all_networks", out.include_all_networks)
      .field(member::kStartedBy, out.started_by)
      .field("only_tls", out.only_tls)
      .status();
}

base::Status read(const Value& v, Traffic& out) {
  return Reader(v)
      .field(member::kRxBytes, out.rx_bytes)
      .field(member::kTxBytes, out.tx_bytes)
      .field(member::kSessionId, out.session_id)
      .field(member::kAt, out.at)
      .status();
}

base::Status read(const Value& v, Marker& out) {
  base::Status s = Reader(v)
                       .field("session_id", out.session_id)
                       .field("started_at", out.started_at)
                       .field("last_seen_at", out.last_seen_at)
                       .field("uptime_sec", out.uptime_sec)
                       .field("include_all_networks", out.include_all_networks)
                       .status();
  if (!s.ok()) return s;
  // A missing attempt and a null one both mean none. The reset matters when out already held one.
  const Value* a = base::json::member(v, "attempt");
  if (a == nullptr || a->is_null()) {
    out.attempt.reset();
    return {};
  }
  // Read aside and moved in at the end, so a failure leaves out.attempt as it was, though the
  // fields above have been read into out by then.
  telemetry::Attempt line;
  if (base::Status as = telemetry::read(*a, line); !as.ok()) return base::wrap(as.error(), "field attempt");
  out.attempt = std::move(line);
  return {};
}

namespace mutate {

namespace {
// Changes ASCII letters only, whatever the locale, so de gives DE and UTF-8 bytes stay as they
// are.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}
}  // namespace

// Starts from an empty State, so the failure, node and tariff class of the last session do not
// carry over. The country stays as given, while verifying() upper-cases its own. The closure
// copies its captures and does not move them out, so it can be applied more than once.
Mutator connectStarted(std::string country, std::string attempt_id) {
  return [country = std::move(country), attempt_id = std::move(attempt_id)](State& s) {
    s = State{};
    s.phase = phase::kCatalog;
    s.country = country;
    s.attempt_id = attempt_id;
  };
}

Mutator catalogReady() {
  return [](State& s) { s.phase = phase::kAccess; };
}

Mutator grantReady(int64_t tariff_class) {
  return [tariff_class](State& s) { s.tariff_class = tariff_class; };
}

Mutator knocking(std::string node_id, std::string city, std::string via) {
  return [node_id = std::move(node_id), city = std::move(city), via = std::move(via)](State& s) {
    s.phase = phase::kKnocking;
    s.node_id = node_id;
    s.city = city;
    s.via = via;
  };
}

Mutator starting(std::string path, int port) {
  return [path = std::move(path), port](State& s) {
    s.phase = phase::kStarting;
    s.path = path;
    s.port = port;
  };
}

Mutator verifying(std::string node_country, std::string node_id, std::string city, std::string path, int port) {
  return [country = upper(std::move(node_country)), node_id = std::move(node_id), city = std::move(city),
          path = std::move(path), port](State& s) {
    s.phase = phase::kVerifying;
    s.country = country;
    s.node_id = node_id;
    s.city = city;
    s.path = path;
    s.port = port;
  };
}

// Swaps node and route in place; phase, country and connected_at stay as they were.
Mutator adopted(std::string node_id, std::string city, std::string via, std::string path, int port) {
  return [node_id = std::move(node_id), city = std::move(city), via = std::move(via), path = std::move(path),
          port](State& s) {
    s.node_id = node_id;
    s.city = city;
    s.via = via;
    s.path = path;
    s.port = port;
  };
}

Mutator connected(int64_t connected_at) {
  return [connected_at](State& s) {
    s.phase = phase::kConnected;
    s.connected_at = connected_at;
    s.failure.reset();
  };
}

Mutator recovering() {
  return [](State& s) { s.phase = phase::kRecovering; };
}

// Without a time the old connected_at stays, so the session goes on counting from its earlier
// start.
Mutator recovered(std::optional<int64_t> connected_at) {
  return [connected_at](State& s) {
    s.phase = phase::kConnected;
    if (connected_at) s.connected_at = *connected_at;
  };
}

// A zero connected_at drops out of the JSON. Country, node, path and attempt id stay, so the
// failed state still tells what was tried.
Mutator failed(core::Failure failure) {
  return [failure = std::move(failure)](State& s) {
    s.phase = phase::kFailed;
    s.failure = failure;
    s.connected_at = 0;
  };
}

Mutator stopped() {
  return [](State& s) {
    // Saved before the reset wipes it: unlike connectStarted(), a stop keeps the tariff class and
    // drops the rest, failure included.
    int64_t tariff = s.tariff_class;
    s = State{};
    s.phase = phase::kIdle;
    s.tariff_class = tariff;
  };
}

}  // namespace mutate

}  // namespace orv::core
