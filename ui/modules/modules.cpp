#include <memory>

#include "ui/core/app_language.h"
#include "ui/core/clock.h"
#include "ui/core/host_channels.h"
#include "ui/core/locator.h"
#include "ui/core/place_names.h"
#include "ui/core/platform.h"
#include "ui/shared/vpn/vpn_module.h"

namespace orv::ui {

void setupServiceLocator(ServiceLocator& locator) {
  if (isServiceLocatorReady(locator)) return;
  registerCoreModule(locator);
  registerOnboardingModule(locator);
  registerAuthModule(locator);
  registerServersModule(locator);
  registerSettingsModule(locator);
  registerProtectionModule(locator);
  registerUpdateModule(locator);
  locator.registerSingleton(std::make_shared<AppConfigMarker>());
}

// The modules gain their registrations as the services, repositories and
// state holders they name are built.
void registerCoreModule(ServiceLocator& locator) {
  // All lazy: the link finds the clock and the place names below at its first lookup.
  registerVpnLink(locator);
  locator.registerLazySingleton<Clock>([] { return std::make_shared<QtClock>(); });
  locator.registerLazySingleton<AppLanguage>([] { return std::make_shared<AppLanguage>(); });
  locator.registerLazySingleton<CountryNames>(
      [&locator] { return std::make_shared<CountryNames>(locator.get<AppLanguage>()); });
  locator.registerLazySingleton<CityNames>(
      [&locator] { return std::make_shared<CityNames>(locator.get<AppLanguage>()); });
  locator.registerLazySingleton<AppHaptics>([] { return std::make_shared<AppHaptics>(kAppPlatform); });
  locator.registerLazySingleton<HostMessenger>([] { return std::make_shared<NoHostMessenger>(); });
}
void registerOnboardingModule(ServiceLocator&) {}
void registerAuthModule(ServiceLocator&) {}
void registerServersModule(ServiceLocator&) {}
void registerSettingsModule(ServiceLocator&) {}
void registerProtectionModule(ServiceLocator&) {}
void registerUpdateModule(ServiceLocator&) {}

}  // namespace orv::ui
