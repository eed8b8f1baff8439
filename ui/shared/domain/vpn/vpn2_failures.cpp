/*
 * Builds the UI's failure values from four sources: a failure the engine reports, a status that is
 * not ready, a stopped service and a failed start. For an engine failure the outcome code is
 * looked at first and the stage decides when no outcome rule fits. The engine's outcome is passed
 * on as the code, whereas the other sources use fixed codes and have no attempt id.
 */
#include "ui/shared/domain/vpn/vpn2_failures.h"

#include <string_view>
#include <utility>

#include "wire/wire_names.h"

namespace orv::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The order is the rule: an outcome that decides by itself wins over the stage. "C_CLOCK_SKEW" at
// stage "handshake" is therefore kClock, not kHandshake.
TunnelFailureKind kindOf(const vantle::Vpn2Failure& f) {
  namespace oc = wire::outcome;
  namespace st = wire::stage;
  if (f.outcome == oc::kClockSkew) return TunnelFailureKind::kClock;
  if (f.outcome == oc::kDeviceOffline) return TunnelFailureKind::kOffline;
  if (f.outcome == oc::kVpnPermissionDenied) return TunnelFailureKind::kPermission;
  if (f.outcome.starts_with(oc::kSessionPrefix)) return TunnelFailureKind::kLost;
  // Two sources lead to kPermission: the denied outcome above and the profile stage here.
  const std::pair<std::string_view, TunnelFailureKind> by_stage[] = {
      {st::kCatalog, TunnelFailureKind::kCatalog}, {st::kNode, TunnelFailureKind::kNode},
      {st::kAccess, TunnelFailureKind::kAccess},   {st::kProfile, TunnelFailureKind::kPermission},
      {st::kStart, TunnelFailureKind::kStart},     {st::kHandshake, TunnelFailureKind::kHandshake},
      {st::kDns, TunnelFailureKind::kDns},
  };
  // The match is exact, so "Handshake" with a capital finds no row and ends as kUnknown.
  for (const auto& [stage, kind] : by_stage) {
    if (f.stage == stage) return kind;
  }
  return TunnelFailureKind::kUnknown;
}

}  // namespace

FailurePtr Vpn2Failures::fromEngine(const vantle::Vpn2Failure& f) {
  // Tested before kindOf, which has no kind for a cancelled dial and would classify it by its
  // stage.
  if (f.outcome == wire::outcome::kCancelled)
    return Failure::cancelled(QStringLiteral("cancelled by a newer dial or a stop"));
  return Failure::tunnel(kindOf(f), q(f.outcome), q(f.stage) + QStringLiteral(": ") + q(f.text), q(f.attempt_id));
}

FailurePtr Vpn2Failures::fromNotReady(const QString& status) {
  // The kind for any status that none of the comparisons below knows, the empty one included.
  TunnelFailureKind kind = TunnelFailureKind::kExtensionApproval;
  if (status == u"serviceUnavailable") kind = TunnelFailureKind::kServiceUnavailable;
  if (status == u"moveToApplications") kind = TunnelFailureKind::kMoveToApplications;
  if (status == u"disabled") kind = TunnelFailureKind::kExtensionDisabled;
  // Shares its kind with "serviceUnavailable" but carries its own code, by which
  // VpnConnection::serviceSilent tells the two apart.
  if (status == u"serviceNotAnswering") {
    return Failure::tunnel(TunnelFailureKind::kServiceUnavailable, QString::fromLatin1(kNotAnsweringCode),
                           QStringLiteral("tunnel holder not ready: ") + status);
  }
  return Failure::tunnel(kind, QStringLiteral("C_EXTENSION_NOT_READY"),
                         QStringLiteral("tunnel holder not ready: ") + status);
}

FailurePtr Vpn2Failures::serviceStopped() {
  return Failure::tunnel(TunnelFailureKind::kLost, QString::fromLatin1(kServiceStoppedCode),
                         QStringLiteral("the tunnel service stopped"));
}

FailurePtr Vpn2Failures::startFailed(const QString& message) {
  return Failure::tunnel(TunnelFailureKind::kStart, QStringLiteral("C_EXTENSION_START_FAILED"), message);
}

}  // namespace orv::ui
