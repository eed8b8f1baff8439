// The app's records of what the service sends: the tunnel state, the
// engine's failure, the catalogue and a traffic reading. Parsing is strict:
// a member of the wrong type fails the whole record.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantle/error.h"

namespace orv::vantle {

// Member order as written matters to the request lines, so JSON keeps it.
using Json = nlohmann::ordered_json;

// Parses `text` after replacing malformed UTF-8; a format error when it is not JSON.
Outcome<Json> parseJson(const std::string& text);

struct Vpn2Failure {
  std::string outcome = "X_UNKNOWN";
  std::string stage;
  std::string text;
  std::string attempt_id;

  static Outcome<Vpn2Failure> fromJson(const Json& object);
  // "Vpn2Failure(<outcome> at <stage>: <text>)"
  std::string toString() const;
  bool operator==(const Vpn2Failure&) const = default;
};

struct Vpn2State {
  std::string system = "invalid";
  bool has_profile = false;
  std::string phase = "idle";
  std::string country;
  std::string node_id;
  std::string city;
  std::string via;
  std::string path;
  int64_t connected_at = 0;  // unix seconds
  std::optional<Vpn2Failure> failure;
  int64_t updated_at = 0;    // unix seconds
  int64_t paused_until = 0;  // unix milliseconds
  bool blocking = false;
  // Set by the service link, never read from the wire: the service could not
  // be reached, so this idle state is a guess.
  bool unreachable = false;
  // Set by the service link, never read from the wire: the idle state it adds
  // when the subscription ends, not one the service sent.
  bool stream_end = false;

  // The event form: "system", "hasProfile", "holder" (the service's state as
  // JSON text), optional "blocking" and "pausedUntil".
  static Outcome<Vpn2State> fromEvent(const Json& event);

  bool isUp() const;
  bool systemActive() const;
  bool isBusy() const;
  bool isPaused() const;
  // "Vpn2State(system=connected phase=connected node=fra-2 path=wg)"
  std::string toString() const;
  bool operator==(const Vpn2State&) const = default;
};

struct Vpn2Country {
  std::string iso;  // upper case
  bool has_free = false;
  std::vector<std::string> cities;

  static Outcome<Vpn2Country> fromJson(const Json& object);
  bool operator==(const Vpn2Country&) const = default;
};

// A two-hop chain; read for its types, kept by nobody.
struct Vpn2Chain {
  std::string entry;
  std::string exit;
  static Outcome<Vpn2Chain> fromJson(const Json& object);
};

struct Vpn2Catalog {
  int64_t version = 0;
  std::vector<Vpn2Country> countries;
  std::map<std::string, int64_t> latency;  // upper-case code → ms
  std::optional<std::string> error;
  // Set by the service link, never read from the wire: the service could not
  // be reached.
  bool unreachable = false;

  static Outcome<Vpn2Catalog> fromJsonString(const std::string& text);
  bool operator==(const Vpn2Catalog&) const = default;
};

struct Vpn2Traffic {
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
  std::string session_id;
  int64_t at = 0;  // unix milliseconds

  // From JSON text or a parsed value: none for empty or malformed text, a
  // value that is no object, or "at" not above 0; a type error for a member
  // of the wrong type.
  static Outcome<std::optional<Vpn2Traffic>> tryParse(const Json& value);
  bool operator==(const Vpn2Traffic&) const = default;
};

}  // namespace orv::vantle
