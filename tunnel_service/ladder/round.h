// A ladder round: one working way into one node. The node's UDP entry points
// are knocked one after the other (the port that worked last on this network
// first); when none answers, a TLS bridge to the node is opened and knocked
// through, with one refresh of the catalogue or the grant when the node's pin
// or the upgrade was refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "catalog/catalog.h"
#include "ladder/bridge.h"
#include "ladder/knock.h"
#include "ladder/memory.h"
#include "logx/logx.h"
#include "telemetry/recorder.h"

namespace orv::ladder {

// One knock or TLS step, as telemetry writes it.
using Trace = telemetry::TraceStep;

// What the refresh hook found: a TLS entry and token to try again with.
struct Refreshed {
  std::optional<catalog::TLSEntry> tls;
  std::string token;
  bool ok = false;
};

struct Round {
  catalog::Node node;
  std::string token;         // the grant's TLS bearer token; empty when none
  Memory* memory = nullptr;  // none for a node reached through another node
  std::string network_key;
  std::shared_ptr<const Prober> prober;  // required
  // Maps an endpoint text to the one to use; none leaves it.
  std::function<std::string(const std::string&)> resolve;
  // Called with the failed stage: "pin" refreshes the catalogue, "upgrade" the grant.
  std::function<Refreshed(const base::Context&, const std::string& stage)> refresh;
  bool only_tls = false;
  // A named telemetry event with text parameters.
  std::function<void(std::string_view name, const std::map<std::string, std::string>& params)> on_event;
  logx::Logger log;              // with the prefix "ladder"
  base::Clock* clock = nullptr;  // ours: times the bridge opening; none = the system clock
};

// Path kinds, transports and reasons of an Outcome.
inline constexpr std::string_view kPathWG = "wg";
inline constexpr std::string_view kPathTLS = "tls";
inline constexpr std::string_view kTransportUDP = "udp";
inline constexpr std::string_view kTransportTCP = "tcp";
inline constexpr std::string_view kReasonProbePick = "probe_pick";
inline constexpr std::string_view kReasonTLSRemembered = "tls_remembered";
inline constexpr std::string_view kReasonTLSAfterUDP = "tls_after_udp";
// Trace step results.
inline constexpr std::string_view kResultOK = "ok";
inline constexpr std::string_view kResultTimeout = "timeout";
inline constexpr std::string_view kResultError = "error";

struct Outcome {
  bool ok = false;             // a knock got an answer
  std::string endpoint;        // for the tunnel: the UDP entry point (resolved) or the bridge's local address
  std::string path;            // "wg" or "tls"
  int64_t port = 0;            // of the UDP entry point or of the TLS entry
  std::string transport;       // "udp" or "tcp"
  std::string reason;          // "probe_pick", "tls_remembered" or "tls_after_udp"
  std::shared_ptr<Link> link;  // the open bridge on the TLS path; the caller owns it
  std::vector<Trace> trace;
  std::vector<std::string> hits;    // "port:ms", or "tls:ms"
  std::vector<std::string> misses;  // silent ports, or "tls"
  std::string error_text;           // why the bridge did not open; else empty
  // A knock or bridge of ours that could not start (no thread to be had):
  // the round ended there, having learned nothing about the node.
  std::optional<base::Error> start_error;

  // "hits=<hits joined by ,>|- miss=<misses joined by ,>|-".
  std::string probeReason() const;
};

// Never fails: a round without an answer returns ok false, one that could
// not start a knock or bridge also `start_error`. Changes nothing but the
// path memory and the bridges it opens; a bridge whose knock went unanswered
// or could not start is closed before it returns.
Outcome run(const base::Context& ctx, const Round& round);

}  // namespace orv::ladder
