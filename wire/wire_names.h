// The names both ends of the local socket spell the same way: the socket
// path, the commands, the members, the event, the phases and the outcome
// codes the app branches on. Constants only: the service and the app each
// keep their own codec.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv::wire {

inline constexpr std::string_view kSocketPath = "/run/orvane/orvane-vpn2.sock";

namespace cmd {
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr std::string_view kCatalog = "catalog";
inline constexpr std::string_view kTraffic = "traffic";
inline constexpr std::string_view kFlush = "flush";
inline constexpr std::string_view kLogTail = "logTail";
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kKillSwitchStatus = "killSwitchStatus";
inline constexpr std::string_view kKillSwitch = "killSwitch";
inline constexpr std::string_view kSubscribe = "subscribe";
}  // namespace cmd

// The request and answer envelopes, and the subscription's event line.
namespace member {
inline constexpr std::string_view kCmd = "cmd";
inline constexpr std::string_view kArgs = "args";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kData = "data";

// The state.
inline constexpr std::string_view kPhase = "phase";
inline constexpr std::string_view kCountry = "country";
inline constexpr std::string_view kNodeId = "node_id";
inline constexpr std::string_view kCity = "city";
inline constexpr std::string_view kVia = "via";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kAttemptId = "attempt_id";
inline constexpr std::string_view kConnectedAt = "connected_at";
inline constexpr std::string_view kTariffClass = "tariff_class";
inline constexpr std::string_view kFailure = "failure";
inline constexpr std::string_view kUpdatedAt = "updated_at";
inline constexpr std::string_view kKsHolding = "ks_holding";

// The failure.
inline constexpr std::string_view kOutcome = "outcome";
inline constexpr std::string_view kStage = "stage";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kText = "text";

// The traffic reading.
inline constexpr std::string_view kRxBytes = "rx_bytes";
inline constexpr std::string_view kTxBytes = "tx_bytes";
inline constexpr std::string_view kSessionId = "session_id";
inline constexpr std::string_view kAt = "at";

// Arguments: connect, disconnect, catalog, logTail, killSwitch. "premium" is
// sent by the app only; the service ignores it.
inline constexpr std::string_view kPremium = "premium";
inline constexpr std::string_view kKillSwitch = "kill_switch";
inline constexpr std::string_view kStartedBy = "started_by";
inline constexpr std::string_view kReason = "reason";
inline constexpr std::string_view kRefresh = "refresh";
inline constexpr std::string_view kMax = "max";
inline constexpr std::string_view kOn = "on";

// The catalogue answer.
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kCountries = "countries";
inline constexpr std::string_view kIso = "iso";
inline constexpr std::string_view kHasFree = "has_free";
inline constexpr std::string_view kHasPaid = "has_paid";
inline constexpr std::string_view kCities = "cities";
inline constexpr std::string_view kNodes = "nodes";
inline constexpr std::string_view kChains = "chains";
inline constexpr std::string_view kEntry = "entry";
inline constexpr std::string_view kExit = "exit";
inline constexpr std::string_view kLatencyMs = "latency_ms";

// The kill-switch status.
inline constexpr std::string_view kBlocking = "blocking";
inline constexpr std::string_view kHolding = "holding";
inline constexpr std::string_view kTunnel = "tunnel";
}  // namespace member

inline constexpr std::string_view kStateEvent = "state";

// The service's refusal of a connect while another one still runs.
inline constexpr std::string_view kSessionRunning = "core: a session is already running";
// The service's answer to every command once its stop has begun.
inline constexpr std::string_view kServiceStopping = "the service is stopping";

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

// Outcome codes and stages the app maps to what it shows.
namespace outcome {
inline constexpr std::string_view kCancelled = "C_CANCELLED";
inline constexpr std::string_view kClockSkew = "C_CLOCK_SKEW";
inline constexpr std::string_view kDeviceOffline = "C_DEVICE_OFFLINE";
inline constexpr std::string_view kVpnPermissionDenied = "C_VPN_PERMISSION_DENIED";
inline constexpr std::string_view kConfigInvalid = "C_CONFIG_INVALID";
inline constexpr std::string_view kUnknown = "X_UNKNOWN";
// Every code of a running session's death starts with this.
inline constexpr std::string_view kSessionPrefix = "S_";
}  // namespace outcome

namespace stage {
inline constexpr std::string_view kCatalog = "catalog";
inline constexpr std::string_view kNode = "node";
inline constexpr std::string_view kAccess = "access";
inline constexpr std::string_view kProfile = "profile";
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kHandshake = "handshake";
inline constexpr std::string_view kDns = "dns";
}  // namespace stage

// The catalogue's "refresh" bits.
namespace refresh {
inline constexpr int64_t kRefresh = 1;
inline constexpr int64_t kForce = 2;
inline constexpr int64_t kLatency = 4;
}  // namespace refresh

// logTail's "max": what the app asks for and what the service allows.
inline constexpr int64_t kLogTailDefault = 1'048'576;
inline constexpr int64_t kLogTailMax = 2'097'152;

}  // namespace orv::wire
