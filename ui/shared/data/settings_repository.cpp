/*
 * Keeps the tunnel settings under five preference keys, read and written in the same order, while
 * the auto-protect side refuses a save with a platform failure.
 */
#include "ui/shared/data/settings_repository.h"

#include "ui/shared/data/preferences.h"

namespace orv::ui {

namespace {

constexpr QLatin1String kKillSwitch("kill_switch");
constexpr QLatin1String kAutoConnect("auto_connect");
constexpr QLatin1String kProtocol("protocol");
constexpr QLatin1String kNotifications("notifications");
constexpr QLatin1String kExcludedApps("excluded_apps");

}  // namespace

Task<VpnSettings> VpnSettingsRepositoryImpl::load() {
  VpnSettings s = initialVpnSettings();
  s.kill_switch = prefs_.getBool(kKillSwitch);
  s.auto_connect = prefs_.getBool(kAutoConnect);
  // The stored name must match exactly: "WireGuard" loads as kAutomatic.
  s.protocol = vpnProtocolFromName(prefs_.getString(kProtocol));
  s.notifications = prefs_.getBool(kNotifications);
  s.excluded_apps = prefs_.getStringList(kExcludedApps);
  co_return s;
}

Task<> VpnSettingsRepositoryImpl::save(VpnSettings settings) {
  // A throw from one setter skips the rest: if the third fails, the first two keys are stored and
  // the last two keep their old values.
  prefs_.setBool(kKillSwitch, settings.kill_switch);
  prefs_.setBool(kAutoConnect, settings.auto_connect);
  prefs_.setString(kProtocol, enumName(settings.protocol));
  prefs_.setBool(kNotifications, settings.notifications);
  prefs_.setStringList(kExcludedApps, settings.excluded_apps);
  co_return;
}

Task<Result<>> AutoProtectRepositoryImpl::save(AutoProtectSettings) {
  co_return Err{Failure::platform(QStringLiteral("auto-protect is iOS only"))};
}

}  // namespace orv::ui
