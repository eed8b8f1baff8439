// The records that cross the engine's boundary (published state, failure,
// connect request, traffic counters) and the session marker, with their JSON
// forms. Reading is lenient: unknown members are ignored, absent ones stay
// zero, names match without regard to case; a wrong type fails the record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "telemetry/recorder.h"
#include "wire/wire_names.h"

namespace orv::core {

namespace phase {
inline constexpr std::string_view kIdle = wire::phase::kIdle;
inline constexpr std::string_view kCatalog = wire::phase::kCatalog;
inline constexpr std::string_view kAccess = wire::phase::kAccess;
inline constexpr std::string_view kKnocking = wire::phase::kKnocking;
inline constexpr std::string_view kStarting = wire::phase::kStarting;
inline constexpr std::string_view kVerifying = wire::phase::kVerifying;
inline constexpr std::string_view kConnected = wire::phase::kConnected;
inline constexpr std::string_view kRecovering = wire::phase::kRecovering;
inline constexpr std::string_view kFailed = wire::phase::kFailed;
}  // namespace phase

// How a connect or a session failed. Also an error value: error() carries the
// record as its payload, so callers find it with Error::as<Failure>().
struct Failure {
  std::string outcome;
  std::string stage;
  std::string code;        // omitted when empty
  std::string text;        // omitted when empty
  std::string attempt_id;  // omitted when empty

  // "<outcome> at <stage>: <text>"
  std::string describe() const;
  base::Error error() const;

  bool operator==(const Failure&) const = default;
};

struct State {
  std::string phase;
  std::string country;
  std::string node_id;
  std::string city;
  std::string via;
  std::string path;
  int port = 0;
  std::string attempt_id;
  int64_t connected_at = 0;
  int64_t tariff_class = 0;
  std::optional<core::Failure> failure;
  int64_t updated_at = 0;

  // The stage a failure in this phase belongs to.
  std::string_view phase2Stage() const;

  bool operator==(const State&) const = default;
};

struct Request {
  std::string country;
  std::string entry_country;  // set: a two-hop chain
  bool kill_switch = false;
  bool include_all_networks = false;
  std::string started_by;
  bool only_tls = false;

  bool isChain() const { return !entry_country.empty(); }

  bool operator==(const Request&) const = default;
};

struct Traffic {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::string session_id;
  int64_t at = 0;  // unix milliseconds

  bool operator==(const Traffic&) const = default;
};

// "session.json": proof that a session was running, so that the next run can
// report one whose process died without a stop.
struct Marker {
  std::string session_id;
  int64_t started_at = 0;
  int64_t last_seen_at = 0;
  int64_t uptime_sec = 0;
  bool include_all_networks = false;
  std::optional<telemetry::Attempt> attempt;  // the open attempt's line, omitted when none
};

base::json::Ordered to_json(const Failure& f);
base::json::Ordered to_json(const State& s);
base::json::Ordered to_json(const Request& r);
base::json::Ordered to_json(const Traffic& t);
base::json::Ordered to_json(const Marker& m);

base::Status read(const base::json::Value& v, Failure& out);
base::Status read(const base::json::Value& v, std::optional<Failure>& out);
base::Status read(const base::json::Value& v, State& out);
base::Status read(const base::json::Value& v, Request& out);
base::Status read(const base::json::Value& v, Traffic& out);
base::Status read(const base::json::Value& v, Marker& out);

// Parses and reads one record from a JSON text.
template <class T>
base::Result<T> decode(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v.ok()) return v.error();
  T out{};
  if (base::Status s = read(*v, out); !s.ok()) return s.error();
  return out;
}

// The compact JSON text of a record.
template <class T>
std::string encode(const T& record) {
  return base::json::dump(to_json(record));
}

// The state changes of a connect and a session, in the order they happen.
// Each is applied under the state lock by Publisher::set().
using Mutator = std::function<void(State&)>;
namespace mutate {
// A connect starts: phase "catalog", the requested country as given, the
// attempt id; every other field cleared.
Mutator connectStarted(std::string country, std::string attempt_id);
// The catalogue is in hand: phase "access".
Mutator catalogReady();
// The grant is in hand: its tariff class; the phase stays.
Mutator grantReady(int64_t tariff_class);
// A ladder round on a node: phase "knocking".
Mutator knocking(std::string node_id, std::string city, std::string via);
// Before the first tunnel of a session: phase "starting".
Mutator starting(std::string path, int port);
// A handshake was seen: phase "verifying"; the country is the node's, in
// upper case.
Mutator verifying(std::string node_country, std::string node_id, std::string city, std::string path, int port);
// A node is adopted; the phase stays.
Mutator adopted(std::string node_id, std::string city, std::string via, std::string path, int port);
// The connect succeeded: phase "connected", the tunnel-up time, no failure.
Mutator connected(int64_t connected_at);
Mutator recovering();
// Recovery succeeded: phase "connected"; a hard recovery also gives the new
// tunnel-up time, a soft one (none) keeps the old.
Mutator recovered(std::optional<int64_t> connected_at);
// The connect failed or was cancelled, or the session died: phase "failed".
Mutator failed(core::Failure failure);
// The session stopped: phase "idle", only the tariff class kept.
Mutator stopped();
}  // namespace mutate

}  // namespace orv::core
