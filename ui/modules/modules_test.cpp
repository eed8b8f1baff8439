/*
 * Checks that setting up a service locator takes effect once, and that the VPN link can be
 * resolved from that same registry. The first test repeats the setup and then reads objects that
 * share one language setting. The second adds minimal implementations of three interfaces,
 * resolves the connection cubit and drives a connect with no platform beneath it. Each test builds
 * its own locator, so no registration carries over between them.
 */
#include <gtest/gtest.h>

#include "ui/core/app_language.h"
#include "ui/core/app_log.h"
#include "ui/core/clock.h"
#include "ui/core/host_channels.h"
#include "ui/core/locator.h"
#include "ui/core/place_names.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/vpn/vpn_module.h"

namespace orv::ui {
namespace {

TEST(ModulesTest, SetupIsOnceAndReadyOnlyAtTheEnd) {
  ServiceLocator loc;
  EXPECT_FALSE(isServiceLocatorReady(loc));
  setupServiceLocator(loc);
  EXPECT_TRUE(isServiceLocatorReady(loc));
  Clock& clock = loc.get<Clock>();
  setupServiceLocator(loc);
  // An unchanged address shows that the second setup returned at its readiness check, before it
  // registered anything again.
  EXPECT_EQ(&loc.get<Clock>(), &clock);

  // The place names read the one app language.
  loc.get<AppLanguage>().set(QStringLiteral("de"));
  EXPECT_EQ(loc.get<CountryNames>().of(QStringLiteral("DE")), QStringLiteral("Deutschland"));
  EXPECT_EQ(loc.get<CityNames>().of(QStringLiteral("muc")), QStringLiteral("München"));
  // The core module registers NoHostMessenger, so a host call has nobody to answer it and comes
  // back as an error.
  EXPECT_NE(AutoProtectHostApi(loc.get<HostMessenger>()).reapply().err(), nullptr);
}

class Settings final : public VpnSettingsSource {
 public:
  Task<VpnSettings> load() override { co_return initialVpnSettings(); }
};
class Prefs final : public ServerPreferences {
 public:
  Task<std::optional<QStringList>> stringList(QString) override { co_return std::nullopt; }
  Task<> setStringList(QString, QStringList) override { co_return; }
  Task<std::optional<QString>> string(QString) override { co_return std::nullopt; }
  Task<> setString(QString, std::optional<QString>) override { co_return; }
};
class Events final : public VpnConnectionEvents {
 public:
  void connectStart(const QString&, const QString&) override {}
  void connected(const QString&, int64_t, const QString&) override {}
  void connectFailed(const QString&, const FailurePtr&) override {}
  void serverSelected(bool, const QString&) override {}
  void disconnected(int64_t) override {}
};

TEST(ModulesTest, TheCoreModuleBringsTheServiceLinkFromOneRegistry) {
  ServiceLocator locator;
  // Setup may run before the three registrations below because the core module's own are lazy: the
  // link looks for these interfaces only once the cubit is requested.
  setupServiceLocator(locator);
  // What the data, settings and analytics modules will provide.
  locator.registerSingleton<VpnSettingsSource>(std::make_shared<Settings>());
  locator.registerSingleton<ServerPreferences>(std::make_shared<Prefs>());
  locator.registerSingleton<VpnConnectionEvents>(std::make_shared<Events>());

  VpnConnectionCubit& cubit = locator.get<VpnConnectionCubit>();
  EXPECT_EQ(&cubit, &locator.get<VpnConnectionCubit>());
  EXPECT_EQ(cubit.state().connection, locator.get<Vpn2VpnRepository>().current());
  // Nothing registered a platform: a connect fails as the service being away, published as such.
  auto result = waitBounded(locator.get<Vpn2VpnRepository>().connect(false, VpnProtocol::kAutomatic, std::nullopt));
  ASSERT_TRUE(result.err());
  EXPECT_EQ(result.err()->failure->tunnelKind(), TunnelFailureKind::kStart);
  EXPECT_EQ(locator.get<Vpn2VpnRepository>().current()->status, VpnStatus::kFailed);
  // The reference points into the registry, so the cubit is closed while the locator still holds
  // it and is not used after reset.
  cubit.close();
  locator.reset();
  // The log's writer must be idle before the process's statics go.
  DiagnosticLog::instance().settle();
}

}  // namespace
}  // namespace orv::ui
