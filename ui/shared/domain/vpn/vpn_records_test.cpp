/*
 * Checks the value rules of the tunnel records: what equality and hashing look at, how names and
 * pings are mapped, and what a copy keeps. The cases sit on the edges, such as absent values,
 * wrong capitals and the pings on both sides of a limit.
 */
#include "ui/shared/domain/vpn/vpn_records.h"

#include <gtest/gtest.h>

#include <QHash>

namespace orv::ui {
namespace {

TEST(VpnServerTest, EqualityAndHashSeeOnlyIdAndPing) {
  const VpnServer de_en{"de", "de", "Germany", "Berlin", 40};
  // Differs from the first server in name and city alone, so the two must be equal and share a
  // hash.
  const VpnServer de_fr{"de", "de", "Allemagne", "Berlin, Francfort", 40};
  EXPECT_EQ(de_en, de_fr);
  EXPECT_EQ(qHash(de_en), qHash(de_fr));
  EXPECT_NE(de_en, de_en.copyWith(41));
  EXPECT_NE(de_en, (VpnServer{"fr", "fr", "Germany", "Berlin", 40}));
  // A missing ping is a different value from a measured one, even for the same country.
  EXPECT_NE(de_en, (VpnServer{"de", "de", "Germany", "Berlin", std::nullopt}));
  // A copy never clears a measured ping.
  EXPECT_EQ(de_en.copyWith(std::nullopt).ping, 40);
  EXPECT_EQ(de_en.copyWith(35).ping, 35);
}

TEST(VpnRecordsTest, ProtocolNamesAndPingGrades) {
  // Matching is case-sensitive, so the capital W falls back to automatic.
  EXPECT_EQ(vpnProtocolFromName(QStringLiteral("WireGuard")), VpnProtocol::kAutomatic);
  EXPECT_EQ(vpnProtocolFromName(std::nullopt), VpnProtocol::kAutomatic);
  EXPECT_EQ(vpnProtocolFromName(QStringLiteral("ikev2")), VpnProtocol::kIkev2);
  EXPECT_EQ(vpnProtocolFromName(QStringLiteral("wireGuard")), VpnProtocol::kWireGuard);
  // Both directions use one table, so this round trip would hold even with two entries swapped.
  // The checks against literal names around it are what pin the order.
  for (auto p : {VpnProtocol::kAutomatic, VpnProtocol::kWireGuard, VpnProtocol::kIkev2, VpnProtocol::kOpenVpn}) {
    EXPECT_EQ(vpnProtocolFromName(enumName(p)), p) << "a stored name reads back";
  }
  EXPECT_EQ(enumText(VpnProtocol::kOpenVpn), QStringLiteral("VpnProtocol.openVpn"));
  EXPECT_EQ(enumText(VpnStatus::kDisconnecting), QStringLiteral("VpnStatus.disconnecting"));

  const std::pair<int, PingQuality> grades[] = {{0, PingQuality::kFast},
                                                {80, PingQuality::kFast},
                                                {81, PingQuality::kMedium},
                                                {150, PingQuality::kMedium},
                                                {151, PingQuality::kSlow}};
  for (auto [ms, grade] : grades) EXPECT_EQ(pingQualityOf(ms), grade) << ms;
}

TEST(VpnRecordsTest, CopiesKeepWhatIsNotGiven) {
  const VpnSettings base = initialVpnSettings();
  EXPECT_EQ(base, (VpnSettings{false, false, VpnProtocol::kAutomatic, false, {}}));
  // Members left out stay absent and keep the base's values. Those named must follow the order in
  // which Changes declares them.
  const VpnSettings on = base.copyWith({.kill_switch = true, .excluded_apps = QStringList{"a"}});
  EXPECT_EQ(on, (VpnSettings{true, false, VpnProtocol::kAutomatic, false, {"a"}}));
  // Copies from the changed record, to show that an earlier change survives a later one to another
  // field.
  EXPECT_EQ(on.copyWith({.protocol = VpnProtocol::kIkev2}).excluded_apps, QStringList{"a"});

  const AutoProtectSettings ap = AutoProtectSettings{}.copyWith(true, std::nullopt);
  EXPECT_EQ(ap, (AutoProtectSettings{true, {}}));
  EXPECT_EQ(ap.copyWith(std::nullopt, QStringList{"home"}), (AutoProtectSettings{true, {"home"}}));

  const VpnConnectionPtr a = initialConnection();
  const VpnConnectionPtr b = initialConnection();
  // Compares the pointers, not the contents, which are the same in both records.
  EXPECT_NE(a, b) << "each publication is a record of its own";
  EXPECT_EQ(a->status, VpnStatus::kDisconnected);
  EXPECT_EQ(a->traffic, TrafficStats{});
  EXPECT_FALSE(a->blocking);
  // For the optionals this tests presence, not value: a kill_switch holding false would fail here
  // too.
  EXPECT_FALSE(a->server || a->connected_at || a->failure || a->paused_until || a->kill_switch);
}

}  // namespace
}  // namespace orv::ui
