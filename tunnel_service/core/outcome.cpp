/*
 * Turns errors, node walk results and stop reasons into the engine's outcome records. Errors from
 * the backend, the catalogue and the identity become a Classified, to which the caller adds the
 * stage; the other builders return a complete Failure with an empty attempt id, unless one is
 * passed through from an error chain. The functions share no state, and where several rules could
 * match, the order of the tests decides. A finished Failure may afterwards be rewritten in place
 * as an offline device.
 */
#include "core/outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "catalog/catalog.h"
#include "contract/envelope.h"
#include "hub/hub.h"

namespace orv::core {

// Typed errors are looked up with as<>, fixed sentinel errors with is(). Moving a test changes the
// result for an error whose chain matches more than one.
Classified classify(const base::Error& err) {
  if (const auto* skew = err.as<hub::ClockSkewError>()) {
    // Whole seconds, cut toward zero, sign kept.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(skew->skew).count();
    // A skew of -90.7 s gives "device clock is off by -90s".
    return {std::string(outcome::kClockSkew), std::string(code::kClockSkew),
            fmt::format("{}{}s", text::kClockSkewPrefix, secs)};
  }
  // The underlying error's own text is dropped here in favour of the fixed one.
  if (err.as<hub::TransportError>() != nullptr) {
    return {std::string(outcome::kAPIUnreachable), "", std::string(text::kAPIUnreachable)};
  }
  if (const auto* api = err.as<hub::APIError>()) {
    if (api->status == 401) return {std::string(outcome::kAuthFailed), api->code, api->detail};
    if (api->status == 402 || api->status == 403) return {std::string(outcome::kAccessDenied), api->code, api->detail};
    // Every other status lands here with its number in the text: 503 with detail "busy" gives
    // "HTTP 503 busy". The 401, 402 and 403 cases pass the backend's detail on unchanged.
    return {std::string(outcome::kHTTPError), api->code, fmt::format("HTTP {} {}", api->status, api->detail)};
  }
  if (const auto* cat = err.as<contract::CatalogError>()) {
    // The reason is appended as it stands, so "expired" would give "CATALOG_expired".
    return {std::string(outcome::kCatalogInvalid), std::string(code::kCatalogPrefix) + cat->reason, cat->detail};
  }
  if (err.is(hub::errNoTenantKey())) {
    return {std::string(outcome::kConfigInvalid), std::string(code::kNoTenantKey), std::string(text::kNoTenantKey)};
  }
  if (err.is(catalog::errNoNode()))
    return {std::string(outcome::kConfigInvalid), std::string(code::kNoNode), std::string(text::kNoNode)};
  if (err.is(catalog::errNoChain()))
    return {std::string(outcome::kConfigInvalid), std::string(code::kNoChain), std::string(text::kNoChain)};
  return {std::string(outcome::kUnknown), "", err.text()};
}

// Does not go through classify, so the code stays IDENTITY whatever the chain holds.
Classified identityFailed(const base::Error& err) {
  return {std::string(outcome::kConfigInvalid), std::string(code::kIdentity), err.text()};
}

// A tunnel error wins over any last result. The detail is used only by the final fallback; the
// named results carry fixed texts.
Failure walkFailure(const std::optional<base::Error>& tunnel_error, std::string_view last_result,
                    std::string_view last_detail) {
  if (tunnel_error) {
    return Failure{std::string(outcome::kExtensionStartFailed), std::string(stage::kStart), std::string(code::kTUN),
                   tunnel_error->text(), ""};
  }
  if (last_result == "dns_failed") {
    return Failure{std::string(outcome::kDNSInsideTunnelFailed), std::string(stage::kDNS), "",
                   std::string(text::kDNSFailed), ""};
  }
  if (last_result == "handshake") {
    return Failure{std::string(outcome::kHandshakeTimeout), std::string(stage::kHandshake), "",
                   std::string(text::kHandshakeTimeout), ""};
  }
  if (last_result == "no_data") {
    return Failure{std::string(outcome::kNoDataAfterHandshake), std::string(stage::kHandshake), "",
                   std::string(text::kNoData), ""};
  }
  // Any result not named above ends here, an empty one included.
  return Failure{std::string(outcome::kAllUDPExhausted), std::string(stage::kHandshake), "",
                 last_detail.empty() ? std::string(text::kNoEntryAnswered) : std::string(last_detail), ""};
}

Failure requestNotJson() {
  return Failure{std::string(outcome::kConfigInvalid), std::string(stage::kStart), "",
                 std::string(text::kRequestNotJSON), ""};
}

Failure pipeFailure(const base::Error& err) {
  // A Failure found in the chain is copied whole, keeping its own stage, code and attempt id.
  if (const Failure* f = err.as<Failure>()) return *f;
  return Failure{std::string(outcome::kUnknown), std::string(stage::kStart), "", err.text(), ""};
}

Failure interfaceLost(std::string_view why) {
  return Failure{std::string(outcome::kExtensionKilled), std::string(stage::kStart), "",
                 std::string(text::kInterfaceLostPrefix) + std::string(why), ""};
}

Failure rekeyFailed(std::string_view reason) {
  return Failure{std::string(outcome::kRekeyFailed), std::string(stage::kHandshake), "", std::string(reason), ""};
}

Failure diedWithin60s(std::string_view reason) {
  return Failure{std::string(outcome::kDiedWithin60s), std::string(stage::kHandshake), "",
                 std::string(text::kDiedPrefix) + std::string(reason), ""};
}

Failure stoppedEarly(std::string_view reason) {
  return Failure{std::string(outcome::kCancelled), std::string(stage::kHandshake), "", std::string(reason), ""};
}

Failure noNodeLeft() {
  return Failure{std::string(outcome::kConfigInvalid), std::string(stage::kNode), std::string(code::kNoNode),
                 std::string(text::kNoNodeLeft), ""};
}

// Does not look at the network state itself; the caller must call it only while the platform
// reports no network. A second call on the same record returns false, because its outcome no
// longer matches, so the prefix is not added twice.
bool rewriteOffline(Failure& f, const std::vector<telemetry::TraceStep>& trace) {
  // True for an empty trace as well. A single step with another result, such as "ok", keeps an
  // exhausted walk as it is, while an unreachable API is rewritten whatever the trace holds.
  bool silent = std::all_of(trace.begin(), trace.end(),
                            [](const telemetry::TraceStep& s) { return s.result == "timeout" || s.result == "error"; });
  if (!(f.outcome == outcome::kAPIUnreachable || (f.outcome == outcome::kAllUDPExhausted && silent))) return false;
  f.outcome = std::string(outcome::kDeviceOffline);
  // The earlier text stays behind the prefix, so the original cause can still be read.
  f.text = std::string(text::kOfflinePrefix) + f.text;
  return true;
}

// Keeps only path, port and result of each step; node, transport and the rest are left out.
std::string traceSummary(const std::vector<telemetry::TraceStep>& steps) {
  std::string out = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}:{}={}", steps[i].path, steps[i].port, steps[i].result);
  }
  out += ']';
  return out;
}

}  // namespace orv::core
