/*
 * Builds the data services in a real service locator, with the XDG folders pointed at a temporary
 * home, and checks that they are wired to one another. One test walks through it: interface and
 * implementation are the same object, a value saved through one interface is read through another,
 * the account holder and the statistics start out empty, and connection events arrive at a
 * recording back end. The steps share one locator and its stored preferences, and the teardown at
 * the end has an order of its own.
 */
#include "ui/shared/data/module/data_module.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "ui/core/app_log.h"
#include "ui/core/app_settings.h"
#include "ui/core/place_names.h"
#include "ui/shared/account/account_cubit.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/backend/install_registry.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/protection/protection_stats_repository.h"
#include "ui/shared/data/settings_repository.h"
#include "ui/shared/vpn/server_preferences.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/vpn/vpn_module.h"

namespace orv::ui {
namespace {

// Keeps what reaches the analytics back end, as "name {params}".
class RecordingBackend final : public AnalyticsBackend {
 public:
  void send(const QString& name, const AnalyticsEvent::Params& params) override {
    // The parameters are dumped as JSON text, so one vector comparison checks names, values and
    // the order of events together.
    events.push_back(name + " " + QString::fromStdString(params.dump()));
  }
  void screen(const QString&) override {}
  void setUserProperty(const QString&, const QString&) override {}
  std::vector<QString> events;
};

TEST(DataModule, TheShellGetsRealServicesThatShareOneStore) {
  QTemporaryDir home;
  // Set before the first service is built; otherwise the preferences would land outside the
  // temporary home, which the filePath() check below would catch.
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
  qputenv("XDG_RUNTIME_DIR", home.filePath("run").toUtf8());
  ServiceLocator locator;
  registerCoreModule(locator);
  registerVpnLink(locator);
  registerDataServices(locator);

  // Each interface answers the one instance of its implementation.
  EXPECT_EQ(&locator.get<VpnSettingsRepository>(), &locator.get<VpnSettingsRepositoryImpl>());
  // Addresses are compared, not values: two separate instances could look equal now and drift
  // apart later.
  EXPECT_EQ(&locator.get<AppStateRepository>(), &locator.get<AppStateRepositoryImpl>());
  EXPECT_EQ(&locator.get<DeviceIdRepository>(), &locator.get<DeviceIdRepositoryImpl>());
  EXPECT_EQ(&locator.get<InstallRegistry>(), &locator.get<InstallRegistryImpl>());
  EXPECT_EQ(&locator.get<ProtectionStatsRepository>(), &locator.get<ProtectionStatsRepositoryImpl>());

  // The service link reads the settings and choices the data layer keeps.
  VpnSettings chosen = initialVpnSettings();
  chosen.excluded_apps = {"org.example.mail"};
  chosen.protocol = VpnProtocol::kWireGuard;
  // Saved through the repository and loaded through the interface the service link uses, then
  // compared as a whole.
  waitBounded(locator.get<VpnSettingsRepository>().save(chosen));
  EXPECT_EQ(waitBounded(locator.get<VpnSettingsSource>().load()), chosen);
  // Written through the link's interface and read back from the preferences service, so both must
  // stand on the same store.
  waitBounded(locator.get<ServerPreferences>().setString("selected_server", QString("de")));
  EXPECT_EQ(locator.get<PreferencesService>().getString("selected_server"), QString("de"));
  EXPECT_TRUE(locator.get<PreferencesService>().filePath().startsWith(home.filePath("config")));

  // The account holder and the statistics come up on the real repositories.
  AccountCubit& account = locator.get<AccountCubit>();
  EXPECT_FALSE(account.state().isSignedIn());
  EXPECT_TRUE(account.accountsEnabled());
  EXPECT_EQ(account.supportEmail(), QString::fromUtf8(settings::kSupportEmail));
  ProtectionStatsRepository& stats = locator.get<ProtectionStatsRepository>();
  waitBounded(stats.start());
  EXPECT_EQ(stats.currentStats(), ProtectionStats{});
  // Merely starting the statistics must not store a session entry.
  EXPECT_EQ(locator.get<PreferencesService>().getString("protection_sessions"), std::nullopt);
  EXPECT_EQ(&locator.get<VpnConnectionCubit>(), &locator.get<VpnConnectionCubit>());

  // The connection's events reach analytics in the catalogue's form.
  RecordingBackend backend;
  locator.get<AnalyticsService>().attach(backend);
  VpnConnectionEvents& events = locator.get<VpnConnectionEvents>();
  events.connectStart("automatic", "fastest");
  // The failure's code ends up in the reason, "X_DNS" as "tunnel_X_DNS"; the message "no answer"
  // stays out of the event.
  events.connectFailed("automatic", Failure::tunnel(TunnelFailureKind::kDns, "X_DNS", "no answer"));
  events.disconnected(42);
  EXPECT_EQ(backend.events,
            (std::vector<QString>{R"(vpn_connect_start {"server":"fastest","protocol":"automatic"})",
                                  R"(vpn_connect_failed {"reason":"tunnel_X_DNS","protocol":"automatic"})",
                                  R"(vpn_disconnect {"duration_sec":42})"}));

  // `account` refers to an object the locator handed out, so both holders are closed before
  // reset(). The log settles last, after everything that might still write to it.
  locator.get<VpnConnectionCubit>().close();
  account.close();
  locator.reset();
  DiagnosticLog::instance().settle();
}

}  // namespace
}  // namespace orv::ui
