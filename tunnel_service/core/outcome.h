// Outcome codes and stages of attempts and failures, the fixed texts that go
// with them, and the classification of errors into them. Every other part of
// the engine names codes from here.
//
// Families by first letter: C the device and the client itself, A the
// backend API, N reaching a node, K the tunnel after its handshake, S a
// running session, X anything unclassified. "OK" closes an attempt whose
// tunnel lived 60 s.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/records.h"
#include "telemetry/recorder.h"
#include "wire/wire_names.h"

namespace orv::core {

namespace outcome {
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kConfigInvalid = wire::outcome::kConfigInvalid;
inline constexpr std::string_view kClockSkew = wire::outcome::kClockSkew;
inline constexpr std::string_view kExtensionStartFailed = "C_EXTENSION_START_FAILED";
inline constexpr std::string_view kDeviceOffline = wire::outcome::kDeviceOffline;
inline constexpr std::string_view kCancelled = wire::outcome::kCancelled;
inline constexpr std::string_view kAppKilled = "C_APP_KILLED";
inline constexpr std::string_view kAPIUnreachable = "A_API_UNREACHABLE";
inline constexpr std::string_view kAuthFailed = "A_AUTH_FAILED";
inline constexpr std::string_view kAccessDenied = "A_ACCESS_DENIED";
inline constexpr std::string_view kHTTPError = "A_HTTP_ERROR";
inline constexpr std::string_view kCatalogInvalid = "A_CATALOG_INVALID";
inline constexpr std::string_view kAllUDPExhausted = "N_ALL_UDP_EXHAUSTED";
inline constexpr std::string_view kHandshakeTimeout = "N_HANDSHAKE_TIMEOUT";
inline constexpr std::string_view kNoDataAfterHandshake = "K_NO_DATA_AFTER_HANDSHAKE";
inline constexpr std::string_view kDNSInsideTunnelFailed = "K_DNS_INSIDE_TUNNEL_FAILED";
inline constexpr std::string_view kDiedWithin60s = "S_DIED_WITHIN_60S";
inline constexpr std::string_view kRekeyFailed = "S_REKEY_FAILED";
inline constexpr std::string_view kExtensionKilled = "S_EXTENSION_KILLED";
inline constexpr std::string_view kUnknown = wire::outcome::kUnknown;
}  // namespace outcome

namespace stage {
inline constexpr std::string_view kCatalog = wire::stage::kCatalog;  // fetching or verifying the catalogue
inline constexpr std::string_view kAccess = wire::stage::kAccess;    // identity or access grant
inline constexpr std::string_view kNode = wire::stage::kNode;        // choosing candidate nodes
inline constexpr std::string_view kStart = wire::stage::kStart;  // tunnel interface or device, or the connect at all
inline constexpr std::string_view kHandshake = wire::stage::kHandshake;  // reaching a node, and the session's life
inline constexpr std::string_view kDNS = wire::stage::kDns;              // the tunnel's resolver
}  // namespace stage

namespace code {
inline constexpr std::string_view kIdentity = "IDENTITY";
inline constexpr std::string_view kNoTenantKey = "NO_TENANT_KEY";
inline constexpr std::string_view kNoNode = "NO_NODE";
inline constexpr std::string_view kNoChain = "NO_CHAIN";
inline constexpr std::string_view kClockSkew = "C_CLOCK_SKEW";
inline constexpr std::string_view kTUN = "TUN";
inline constexpr std::string_view kCatalogPrefix = "CATALOG_";
}  // namespace code

namespace text {
inline constexpr std::string_view kNoTenantKey = "this build carries no tenant key";
inline constexpr std::string_view kNoNode = "the catalog has no node for this country";
inline constexpr std::string_view kNoChain = "the catalog allows no chain between these countries";
inline constexpr std::string_view kNoNodeLeft = "no node of this country is left in the catalog";
inline constexpr std::string_view kRequestNotJSON = "request is not JSON";
inline constexpr std::string_view kClockSkewPrefix = "device clock is off by ";
inline constexpr std::string_view kOfflinePrefix = "the platform reports no network and nothing answered: ";
inline constexpr std::string_view kAppKilled = "the app was updated before the attempt was closed";
inline constexpr std::string_view kAPIUnreachable = "API unreachable by every base URL and address";
inline constexpr std::string_view kNoEntryAnswered = "no entry point answered by ready_deadline";
inline constexpr std::string_view kHandshakeTimeout = "the point answered a knock, the tunnel got no handshake on it";
inline constexpr std::string_view kNoData = "handshake done, no answer through the tunnel";
inline constexpr std::string_view kDNSFailed = "the tunnel is up, its resolver does not answer";
inline constexpr std::string_view kDiedPrefix = "tunnel stopped before 60 s: ";
inline constexpr std::string_view kInterfaceLostPrefix = "tunnel interface lost: ";
inline constexpr std::string_view kHolderKilled = "holder killed without a stop record";
}  // namespace text

// An error put into the outcome table; the stage is the caller's (the step
// that failed).
struct Classified {
  std::string outcome;
  std::string code;
  std::string text;

  Failure at(std::string_view stage, std::string attempt_id = {}) const {
    return Failure{outcome, std::string(stage), code, text, std::move(attempt_id)};
  }
  bool operator==(const Classified&) const = default;
};

// The first rule that matches anywhere in the error's chain: clock skew,
// API unreachable, API refusal by status, catalogue refusal, no tenant key,
// no node, no chain; else X_UNKNOWN with the error's text.
Classified classify(const base::Error& err);

// Reading the identity failed at connect: C_CONFIG_INVALID, code IDENTITY.
Classified identityFailed(const base::Error& err);

// How a node walk that neither came up nor was cancelled ends, in this order:
// a tunnel error, last result "dns_failed", "handshake", "no_data", else all
// entry points silent (the last detail, or the fixed text when none). The
// stage is in the returned Failure.
Failure walkFailure(const std::optional<base::Error>& tunnel_error, std::string_view last_result,
                    std::string_view last_detail);

// Failure records made outside an attempt's closing.
Failure requestNotJson();                      // the pipe's connect arguments did not decode
Failure pipeFailure(const base::Error& err);   // the Failure in the chain, else X_UNKNOWN at "start"
Failure interfaceLost(std::string_view why);   // the tunnel interface vanished under a session
Failure rekeyFailed(std::string_view reason);  // the watchdog declared the tunnel dead
// Outcomes of a session's attempt.
Failure diedWithin60s(std::string_view reason);  // a session that failed or went into hard recovery early
Failure stoppedEarly(std::string_view reason);   // stopped by request before its 60 s mark
Failure noNodeLeft();                            // hard recovery found no node

// While the platform reports no network, an unreachable API or an all-silent
// walk (every trace step "timeout" or "error", or none) becomes
// C_DEVICE_OFFLINE; stage and code stay. True when `f` was rewritten.
bool rewriteOffline(Failure& f, const std::vector<telemetry::TraceStep>& trace);

// "[wg:51820=timeout tls:443=ok]"; "[]" for no steps.
std::string traceSummary(const std::vector<telemetry::TraceStep>& steps);

}  // namespace orv::core
