#include "core/outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "catalog/catalog.h"
#include "contract/envelope.h"
#include "hub/hub.h"

namespace orv::core {

namespace {
std::string str(std::string_view s) { return std::string(s); }
}  // namespace

Classified classify(const base::Error& err) {
  if (const auto* skew = err.as<hub::ClockSkewError>()) {
    // Whole seconds, cut toward zero, sign kept.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(skew->skew).count();
    return {str(outcome::kClockSkew), str(code::kClockSkew), fmt::format("{}{}s", text::kClockSkewPrefix, secs)};
  }
  if (err.as<hub::TransportError>() != nullptr) {
    return {str(outcome::kAPIUnreachable), "", str(text::kAPIUnreachable)};
  }
  if (const auto* api = err.as<hub::APIError>()) {
    if (api->status == 401) return {str(outcome::kAuthFailed), api->code, api->detail};
    if (api->status == 402 || api->status == 403) return {str(outcome::kAccessDenied), api->code, api->detail};
    return {str(outcome::kHTTPError), api->code, fmt::format("HTTP {} {}", api->status, api->detail)};
  }
  if (const auto* cat = err.as<contract::CatalogError>()) {
    return {str(outcome::kCatalogInvalid), str(code::kCatalogPrefix) + cat->reason, cat->detail};
  }
  if (err.is(hub::errNoTenantKey())) {
    return {str(outcome::kConfigInvalid), str(code::kNoTenantKey), str(text::kNoTenantKey)};
  }
  if (err.is(catalog::errNoNode())) return {str(outcome::kConfigInvalid), str(code::kNoNode), str(text::kNoNode)};
  if (err.is(catalog::errNoChain())) return {str(outcome::kConfigInvalid), str(code::kNoChain), str(text::kNoChain)};
  return {str(outcome::kUnknown), "", err.text()};
}

Classified identityFailed(const base::Error& err) {
  return {str(outcome::kConfigInvalid), str(code::kIdentity), err.text()};
}

Failure walkFailure(const std::optional<base::Error>& tunnel_error, std::string_view last_result,
                    std::string_view last_detail) {
  if (tunnel_error) {
    return Failure{str(outcome::kExtensionStartFailed), str(stage::kStart), str(code::kTUN), tunnel_error->text(), ""};
  }
  if (last_result == "dns_failed") {
    return Failure{str(outcome::kDNSInsideTunnelFailed), str(stage::kDNS), "", str(text::kDNSFailed), ""};
  }
  if (last_result == "handshake") {
    return Failure{str(outcome::kHandshakeTimeout), str(stage::kHandshake), "", str(text::kHandshakeTimeout), ""};
  }
  if (last_result == "no_data") {
    return Failure{str(outcome::kNoDataAfterHandshake), str(stage::kHandshake), "", str(text::kNoData), ""};
  }
  return Failure{str(outcome::kAllUDPExhausted), str(stage::kHandshake), "",
                 last_detail.empty() ? str(text::kNoEntryAnswered) : str(last_detail), ""};
}

Failure requestNotJson() {
  return Failure{str(outcome::kConfigInvalid), str(stage::kStart), "", str(text::kRequestNotJSON), ""};
}

Failure pipeFailure(const base::Error& err) {
  if (const Failure* f = err.as<Failure>()) return *f;
  return Failure{str(outcome::kUnknown), str(stage::kStart), "", err.text(), ""};
}

Failure interfaceLost(std::string_view why) {
  return Failure{str(outcome::kExtensionKilled), str(stage::kStart), "", str(text::kInterfaceLostPrefix) + str(why),
                 ""};
}

Failure rekeyFailed(std::string_view reason) {
  return Failure{str(outcome::kRekeyFailed), str(stage::kHandshake), "", str(reason), ""};
}

Failure diedWithin60s(std::string_view reason) {
  return Failure{str(outcome::kDiedWithin60s), str(stage::kHandshake), "", str(text::kDiedPrefix) + str(reason), ""};
}

Failure stoppedEarly(std::string_view reason) {
  return Failure{str(outcome::kCancelled), str(stage::kHandshake), "", str(reason), ""};
}

Failure noNodeLeft() {
  return Failure{str(outcome::kConfigInvalid), str(stage::kNode), str(code::kNoNode), str(text::kNoNodeLeft), ""};
}

bool rewriteOffline(Failure& f, const std::vector<telemetry::TraceStep>& trace) {
  bool silent = std::all_of(trace.begin(), trace.end(),
                            [](const telemetry::TraceStep& s) { return s.result == "timeout" || s.result == "error"; });
  if (!(f.outcome == outcome::kAPIUnreachable || (f.outcome == outcome::kAllUDPExhausted && silent))) return false;
  f.outcome = str(outcome::kDeviceOffline);
  f.text = str(text::kOfflinePrefix) + f.text;
  return true;
}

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
