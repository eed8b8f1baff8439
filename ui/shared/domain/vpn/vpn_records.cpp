/*
 * Implements the copying, hashing, naming and grading of the tunnel records. Copies take optional
 * values, and an absent one keeps what the record had. Names come from tables indexed by the
 * enum's value, which serve both writing a name and reading a protocol back. The two service
 * questions combine the reach the link reported with what a stored failure says.
 */
#include "ui/shared/domain/vpn/vpn_records.h"

#include <QHash>
#include <array>

#include "ui/shared/domain/vpn/vpn2_failures.h"

namespace orv::ui {

VpnServer VpnServer::copyWith(std::optional<int> new_ping) const {
  VpnServer copy = *this;
  if (new_ping) copy.ping = new_ping;
  return copy;
}

// Has to use the same fields as operator==, or equal servers could land in different buckets.
// Hashing has_value as well keeps a missing ping apart from a measured 0.
size_t qHash(const VpnServer& server, size_t seed) {
  return qHashMulti(seed, server.id, server.ping.has_value(), server.ping.value_or(0));
}

VpnConnectionPtr initialConnection() { return std::make_shared<const VpnConnection>(); }

bool VpnConnection::serviceAway() const {
  // The null test comes first because a record may hold no failure. A dial that was never answered
  // has this kind too, so it counts as away as well as silent.
  return service == ServiceReach::kAway || (failure && failure->kind() == FailureKind::kTunnel &&
                                            failure->tunnelKind() == TunnelFailureKind::kServiceUnavailable);
}

bool VpnConnection::serviceSilent() const {
  // Goes by the code, since the kind alone does not separate silent from away.
  return service == ServiceReach::kSilent || (failure && failure->kind() == FailureKind::kTunnel &&
                                              failure->code() == QString::fromLatin1(Vpn2Failures::kNotAnsweringCode));
}

namespace {
// The names must stand in the order of the enumerators: position 2 is kIkev2, thus "ikev2". A new
// enumerator needs its name at the same place, or enumName reads past the end.
constexpr std::array<const char*, 4> kProtocolNames = {"automatic", "wireGuard", "ikev2", "openVpn"};
constexpr std::array<const char*, 5> kStatusNames = {"disconnected", "connecting", "connected", "disconnecting",
                                                     "failed"};
constexpr std::array<const char*, 3> kQualityNames = {"fast", "medium", "slow"};
}  // namespace

VpnProtocol vpnProtocolFromName(const std::optional<QString>& name) {
  if (!name) return VpnProtocol::kAutomatic;
  for (size_t i = 0; i < kProtocolNames.size(); ++i) {
    if (*name == QLatin1String(kProtocolNames[i])) return static_cast<VpnProtocol>(i);
  }
  return VpnProtocol::kAutomatic;
}

VpnSettings VpnSettings::copyWith(const Changes& c) const {
  // Filled by position, so the order must follow the fields; swapped flags would still compile. A
  // given but empty app list clears the old one.
  return {c.kill_switch.value_or(kill_switch), c.auto_connect.value_or(auto_connect), c.protocol.value_or(protocol),
          c.notifications.value_or(notifications), c.excluded_apps.value_or(excluded_apps)};
}

VpnSettings initialVpnSettings() { return {false, false, VpnProtocol::kAutomatic, false, {}}; }

AutoProtectSettings AutoProtectSettings::copyWith(std::optional<bool> enabled_now,
                                                  std::optional<QStringList> trusted_now) const {
  return {enabled_now.value_or(enabled), trusted_now.value_or(trusted)};
}

PingQuality pingQualityOf(int ms) {
  // Both limits belong to the better grade: 80 is fast, 81 and 150 are medium, 151 is slow.
  if (ms <= 80) return PingQuality::kFast;
  if (ms <= 150) return PingQuality::kMedium;
  return PingQuality::kSlow;
}

QString enumName(VpnStatus v) { return QLatin1String(kStatusNames[static_cast<size_t>(v)]); }
QString enumName(VpnProtocol v) { return QLatin1String(kProtocolNames[static_cast<size_t>(v)]); }
QString enumName(PingQuality v) { return QLatin1String(kQualityNames[static_cast<size_t>(v)]); }
// Ignores its argument because the enum has a single value; a second one would need a table as
// above.
QString enumName(VpnConnectionEffect) { return QStringLiteral("lockdown"); }
QString enumText(VpnStatus v) { return QStringLiteral("VpnStatus.") + enumName(v); }
QString enumText(VpnProtocol v) { return QStringLiteral("VpnProtocol.") + enumName(v); }
QString enumText(PingQuality v) { return QStringLiteral("PingQuality.") + enumName(v); }
QString enumText(VpnConnectionEffect v) { return QStringLiteral("VpnConnectionEffect.") + enumName(v); }

}  // namespace orv::ui
