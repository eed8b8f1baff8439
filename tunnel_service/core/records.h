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

namespace orv::core {

namespace phase {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kCatalog = "catalog";
inline constexpr std::string_view kAccess = "access";
inline constexpr std::string_view kKnocking = "knocking";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kRecovering = "recovering";
inline constexpr std::string_view kFailed = "failed";
}  // namespace phase

// How a connect or a session failed. Also an error value: error() carries the
// record as its payload, so callers find it with Error::as<Failure>().
struct Failure {
  std::string Outcome;
  std::string Stage;
  std::string Code;       // omitted when empty
  std::string Text;       // omitted when empty
  std::string AttemptID;  // omitted when empty

  // "<outcome> at <stage>: <text>"
  std::string text() const;
  base::Error error() const;

  bool operator==(const Failure&) const = default;
};

struct State {
  std::string Phase;
  std::string Country;
  std::string NodeID;
  std::string City;
  std::string Via;
  std::string Path;
  int Port = 0;
  std::string AttemptID;
  int64_t ConnectedAt = 0;
  int64_t TariffClass = 0;
  std::optional<core::Failure> Failure;
  int64_t UpdatedAt = 0;

  // The stage a failure in this phase belongs to.
  std::string_view Phase2Stage() const;

  bool operator==(const State&) const = default;
};

struct Request {
  std::string Country;
  std::string EntryCountry;  // set: a two-hop chain
  bool KillSwitch = false;
  bool IncludeAllNetworks = false;
  std::string StartedBy;
  bool OnlyTLS = false;

  bool IsChain() const { return !EntryCountry.empty(); }

  bool operator==(const Request&) const = default;
};

struct Traffic {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  std::string SessionID;
  int64_t At = 0;  // unix milliseconds

  bool operator==(const Traffic&) const = default;
};

// "session.json": proof that a session was running, so that the next run can
// report one whose process died without a stop.
struct Marker {
  std::string SessionID;
  int64_t StartedAt = 0;
  int64_t LastSeenAt = 0;
  int64_t UptimeSec = 0;
  bool IncludeAllNetworks = false;
  std::optional<telemetry::Attempt> Attempt;  // the open attempt's line, omitted when none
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
// Each is applied under the state lock by Publisher::Set.
using Mutator = std::function<void(State&)>;
namespace mutate {
// A connect starts: phase "catalog", the requested country as given, the
// attempt id; every other field cleared.
Mutator ConnectStarted(std::string country, std::string attempt_id);
// The catalogue is in hand: phase "access".
Mutator CatalogReady();
// The grant is in hand: its tariff class; the phase stays.
Mutator GrantReady(int64_t tariff_class);
// A ladder round on a node: phase "knocking".
Mutator Knocking(std::string node_id, std::string city, std::string via);
// Before the first tunnel of a session: phase "starting".
Mutator Starting(std::string path, int port);
// A handshake was seen: phase "verifying"; the country is the node's, in
// upper case.
Mutator Verifying(std::string node_country, std::string node_id, std::string city, std::string path, int port);
// A node is adopted; the phase stays.
Mutator Adopted(std::string node_id, std::string city, std::string via, std::string path, int port);
// The connect succeeded: phase "connected", the tunnel-up time, no failure.
Mutator Connected(int64_t connected_at);
Mutator Recovering();
// Recovery succeeded: phase "connected"; a hard recovery also gives the new
// tunnel-up time, a soft one (none) keeps the old.
Mutator Recovered(std::optional<int64_t> connected_at);
// The connect failed or was cancelled, or the session died: phase "failed".
Mutator Failed(core::Failure failure);
// The session stopped: phase "idle", only the tariff class kept.
Mutator Stopped();
}  // namespace mutate

}  // namespace orv::core
